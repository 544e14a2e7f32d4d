// The InfluxDB output against a real influxd 1.6: what it writes reads back as it was meant,
// a batch the server refuses for good is dropped while the samples behind it go on, and the
// spool keeps what an absent server could not take.
#include "tests/sinks/influx_server.h"

#include "acquire/influx_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

namespace kalvenor::acquire {
namespace {

using namespace std::chrono_literals;

// Microseconds since the epoch from the system clock, the unit of Sample::timeUs; a query
// multiplies it by 1000 to match the nanoseconds the server stores.
std::int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Polls every 20 ms until the limit passes, then checks once more, so a condition that came true
// during the last sleep still counts. Writes show up some time after publishing, so the tests
// await stats instead of reading them at once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class InfluxOutputTest : public ::testing::Test
{
protected:
    // Fails rather than skips when influxd is absent. Each test gets a directory named by process
    // id and test name, cleared first so leftovers from an earlier run of the same test cannot
    // leak in; both the server's data and the spool live in it.
    void SetUp() override
    {
        if (!std::filesystem::exists(test::InfluxServer::programPath()))
            GTEST_FAIL() << test::InfluxServer::programPath() << " is missing: scripts/install-deps.sh installs it";
        dir = std::filesystem::path(::testing::TempDir())
            / ("kalvenor-influx-test-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        server = std::make_unique<test::InfluxServer>(dir / "influxd");
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
        ASSERT_TRUE(server->createDatabase("plant"));
        // The spool gets the same logger as the output, so messages from both end up in logText.
        spool = Spool::open((dir / "out.spool").string(), {}, error, &log);
        ASSERT_TRUE(spool) << error;
    }

    // Freed in reverse order of dependence: the output was built over *spool and log, so it goes
    // first, then the spool, then the server, and only then the directory.
    void TearDown() override
    {
        output.reset();
        spool.reset();
        server.reset();
        std::filesystem::remove_all(dir);
    }

    // Short batch, retry and time-out settings keep every test inside the eventually limits;
    // validating first makes a bad URL from the server fail here instead of later.
    void makeOutput(InfluxValues values = InfluxValues::Float)
    {
        InfluxSettings settings;
        settings.url = server->url();
        settings.database = "plant";
        settings.values = values;
        settings.batchMs = 50;
        settings.retryMinMs = 100;
        settings.retryMaxMs = 400;
        settings.timeoutMs = 2000;
        std::string error;
        ASSERT_TRUE(InfluxHttpOutput::validate(settings, error)) << error;
        output = std::make_unique<InfluxHttpOutput>(settings, *spool, log);
        output->start();
    }

    // A plan of one line and device with the given points.
    std::shared_ptr<Plan> planOf(const std::string& line, const std::string& device,
        const std::vector<std::pair<std::string, std::string>>& points)
    {
        // Points keep the order given, so publish's point argument is a position in that list.
        auto plan = std::make_shared<Plan>();
        plan->lines.emplace_back();
        plan->lines[0].name = line;
        plan->lines[0].devices.emplace_back();
        plan->lines[0].devices[0].name = device;
        for (const auto& [name, unit] : points) {
            PointPlan p;
            p.name = name;
            p.unitOfMeasure = unit;
            plan->lines[0].devices[0].points.push_back(p);
        }
        return plan;
    }

    // Wraps the sample in a Record with 0 as its first member and hands it to consume; the place
    // points into plan, which stays alive through the shared pointer stored in the sample.
    void publish(const std::shared_ptr<Plan>& plan, std::size_t point, SampleValue value,
        std::int64_t timeUs, Quality quality = Quality::Ok)
    {
        Sample s;
        s.place = {plan, &plan->lines[0], &plan->lines[0].devices[0], &plan->lines[0].devices[0].points[point]};
        s.value = std::move(value);
        s.quality = quality;
        s.timeUs = timeUs;
        output->consume(Record {0, std::move(s)});
    }

    std::filesystem::path dir;
    // logText is declared before log, and members are built in declaration order, so the stream
    // exists when the logger is made on it; tests search it for messages and print it on failure.
    std::ostringstream logText;
    Logger log {logText, LogLevel::Debug};
    std::unique_ptr<test::InfluxServer> server;
    std::unique_ptr<Spool> spool;
    std::unique_ptr<InfluxHttpOutput> output;
};

// One sample per point, each a different kind of value and all at time t; GROUP BY * returns one
// series per distinct tag set, so six points give six series.
TEST_F(InfluxOutputTest, NamesAndValuesReadBackAsTheyWere)
{
    makeOutput();
    // Every character the line protocol escapes, in every place it can stand.
    const std::string line = "bus 1, north";
    const std::string device = "meter=\"A\",x";
    auto plan = planOf(line, device,
        {{"voltage L1", "V"}, {"run", ""}, {"serial", ""}, {"energy,total", "k W h"},
            {"a\\b", "°C"}, {"gone", ""}});
    const std::int64_t t = wallUs();
    publish(plan, 0, 230.5, t);
    publish(plan, 1, true, t);
    publish(plan, 2, std::string("S/N \"7\" \\x, y=z"), t);
    publish(plan, 3, std::uint64_t {4'000'000'000}, t);
    publish(plan, 4, std::int64_t {-40}, t);
    publish(plan, 5, {}, t, Quality::Timeout);
    output->idle();
    ASSERT_TRUE(eventually([&] { return output->stats().written == 6; })) << logText.str();

    const nlohmann::json answer
        = server->query("SELECT \"value\",\"text\",\"quality\" FROM \"modbus\" GROUP BY *", "plant");
    const nlohmann::json& series = answer["results"][0]["series"];
    ASSERT_EQ(series.size(), 6u) << answer.dump(1);
    std::map<std::string, nlohmann::json> byPoint;
    for (const nlohmann::json& s : series) {
        EXPECT_EQ(s["tags"]["line"], line);
        EXPECT_EQ(s["tags"]["device"], device);
        byPoint[s["tags"]["point"].get<std::string>()] = s;
    }
    // Row 0 of each series is the single sample written for that point.
    auto valueOf = [&](const std::string& point, int column) { return byPoint.at(point)["values"][0][column]; };
    // Columns: time, value, text, quality.
    EXPECT_EQ(valueOf("voltage L1", 1), 230.5);
    EXPECT_EQ(byPoint.at("voltage L1")["tags"]["unit"], "V");
    // In the float mapping the boolean reads back as 1.0, the unsigned 4000000000 as 4e9 and the
    // signed -40 as -40.0, all in the value column.
    EXPECT_EQ(valueOf("run", 1), 1.0);
    EXPECT_EQ(byPoint.at("run")["tags"]["unit"], "") << "no unit, no tag";
    EXPECT_TRUE(valueOf("serial", 1).is_null());
    EXPECT_EQ(valueOf("serial", 2), "S/N \"7\" \\x, y=z");
    EXPECT_EQ(valueOf("energy,total", 1), 4e9);
    EXPECT_EQ(byPoint.at("energy,total")["tags"]["unit"], "k W h");
    EXPECT_EQ(valueOf("a\\b", 1), -40.0);
    EXPECT_EQ(byPoint.at("a\\b")["tags"]["unit"], "°C");
    EXPECT_TRUE(valueOf("gone", 1).is_null());
    EXPECT_EQ(valueOf("gone", 3), "timeout");
    EXPECT_EQ(valueOf("voltage L1", 3), "ok");
    // Nanoseconds from the sample's microseconds.
    const nlohmann::json ns = server->query("SELECT count(\"value\") FROM \"modbus\" WHERE time = "
            + std::to_string(t * 1000),
        "plant");
    // Matching at exactly t times 1000 shows the microseconds were scaled to nanoseconds; a value
    // written at any other time would not be counted.
    EXPECT_EQ(ns["results"][0]["series"][0]["values"][0][1], 4) << ns.dump() << ": all but text and timeout";
    EXPECT_EQ(spool->depth(InfluxHttpOutput::Channel), 0);
}

// Each publish is awaited before the next, so each sample travels in its own batch and the refusal
// hits only the float. Typed mapping makes the first write the integer 1i, which fixes the field's
// type.
TEST_F(InfluxOutputTest, ABatchRefusedForGoodIsDroppedAndTheSamplesBehindItGoOn)
{
    makeOutput(InfluxValues::Typed);
    auto plan = planOf("bus1", "plc", {{"count", ""}, {"level", ""}});
    const std::int64_t t = wallUs();
    publish(plan, 0, std::uint64_t {1}, t);
    output->idle();
    ASSERT_TRUE(eventually([&] { return output->stats().written == 1; })) << logText.str();
    // An integer is the `value` field's type in this measurement now: a float is refused, with
    // HTTP 400, and would be for ever.
    publish(plan, 1, 0.5, t + 1000);
    output->idle();
    ASSERT_TRUE(eventually([&] { return output->stats().rejected == 1; })) << logText.str();
    publish(plan, 0, std::uint64_t {2}, t + 2000);
    output->idle();
    ASSERT_TRUE(eventually([&] { return output->stats().written == 2; })) << logText.str();

    // A spool depth of 0 shows the refused batch was not kept for later either.
    EXPECT_EQ(output->stats().failedPosts, 0u) << "never tried again";
    EXPECT_EQ(spool->depth(InfluxHttpOutput::Channel), 0);
    // The refusal is logged with the <3> prefix and the server's HTTP 400 text, which here names
    // the field type conflict.
    EXPECT_NE(logText.str().find("<3>influx: batch refused and dropped: HTTP 400: "), std::string::npos)
        << logText.str();
    EXPECT_NE(logText.str().find("field type conflict"), std::string::npos) << logText.str();
    // Only the integers 1 and 2 are in the server; the float never landed.
    EXPECT_EQ(server->number("SELECT count(\"value\") FROM \"modbus\"", "plant"), 2);
}

// Three phases: 100 samples with the server up, 300 with it stopped, 200 with it back but frozen,
// then thawed; all 600 must reach the server and the spool must end empty.
TEST_F(InfluxOutputTest, AnAbsentServerCostsABacklogNotSamples)
{
    makeOutput();
    auto plan = planOf("bus1", "meter", {{"v", ""}});
    const std::int64_t t = wallUs();
    int published = 0;
    // published numbers every sample across the phases and sets both its value and time, so the
    // 600 samples lie 1 ms apart; two samples of one series at the same time would leave a single
    // point in the server and the count of 600 would fail.
    auto some = [&](int n) {
        for (int i = 0; i < n; ++i, ++published)
            publish(plan, 0, static_cast<double>(published), t + published * 1000);
        output->idle();
    };
    some(100);
    ASSERT_TRUE(eventually([&] { return output->stats().written == 100; })) << logText.str();

    server->stop();
    some(300);
    // At least two failed posts show retries kept going while the server was down, and all 300
    // samples of this phase wait in the spool.
    ASSERT_TRUE(eventually([&] { return output->stats().failedPosts >= 2; })) << logText.str();
    EXPECT_EQ(spool->depth(InfluxHttpOutput::Channel), 300);
    // A hung server (stopped, not gone) answers nothing: the time-out ends each attempt.
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    // Frozen, the server answers nothing, so the 2 s time-out from makeOutput ends each post; the
    // wait is for one failure more than before this phase.
    server->freeze();
    some(200);
    const std::uint64_t before = output->stats().failedPosts;
    ASSERT_TRUE(eventually([&] { return output->stats().failedPosts > before; })) << logText.str();
    server->thaw();

    // A longer limit than the default 10 s, since the 500 waiting samples can only drain after the
    // thaw and the failed attempts before it.
    ASSERT_TRUE(eventually([&] { return output->stats().written == 600; }, 20s)) << logText.str();
    EXPECT_EQ(server->number("SELECT count(\"value\") FROM \"modbus\"", "plant"), 600);
    EXPECT_EQ(spool->depth(InfluxHttpOutput::Channel), 0);
    const std::string text = logText.str();
    // A connection failure is logged with the <4> prefix, the URL and the database, and a later
    // message reports that samples are taken again.
    EXPECT_NE(text.find("<4>influx: " + server->url() + " database plant: cannot connect"), std::string::npos) << text;
    EXPECT_NE(text.find("takes samples again after"), std::string::npos) << text;
}

} // namespace
} // namespace kalvenor::acquire
