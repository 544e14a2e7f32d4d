// kalvenor-acquire with its InfluxDB and Prometheus outputs, as a service runs it against the
// demo device over TCP: a real influxd frozen, stopped and started again while samples keep
// coming (every one of them must be in the server in the end), a wrong password, line protocol
// to a file, and the /metrics page of the running program through promtool.
#include "tests/support/acquire_program.h"
#include "tests/sinks/influx_server.h"
#include "tests/sinks/promtool.h"

#include "demo/demo_device.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kalvenor::test::AcquireProgram;
using kalvenor::test::countOf;
using kalvenor::test::InfluxServer;

// Samples in JSON Lines: all of them, and those with quality ok.
struct SampleCount
{
    // all counts every record whose "record" field is "sample"; ok counts only those whose
    // "quality" is also "ok".
    long long all = 0;
    long long ok = 0;
};

// Parses the program's standard output one JSON object per line and skips any record whose
// "record" field is not "sample"; empty input gives {0, 0}.
SampleCount samplesIn(const std::string& jsonLines)
{
    SampleCount n;
    std::istringstream in(jsonLines);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json record = nlohmann::json::parse(line); // throws, failing the test, if broken
        if (record["record"] != "sample")
            continue;
        ++n.all;
        // The comparison adds 1 or 0.
        n.ok += record["quality"] == "ok";
    }
    return n;
}

// Reads the integer right after the first occurrence of before, or gives -1 if before never
// occurs. For example, "summary: influx samples written 412, ..." with before "summary: influx
// samples written " gives 412. It also reads metric values off the /metrics page.
long long summaryNumber(const std::string& log, const std::string& before)
{
    const std::size_t at = log.find(before);
    if (at == std::string::npos)
        return -1;
    return std::stoll(log.substr(at + before.size()));
}

// Checks once more after the deadline, so a condition that became true during the last 20 ms sleep
// still counts.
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

class TsdbProgram : public ::testing::Test
{
protected:
    // Port 0 lets the system pick a free port, which lines() reads back through tcpPort(). The
    // directory is named by pid and test name, and is cleared first, so every test starts with an
    // empty spool and empty files.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
        dir = std::filesystem::path(::testing::TempDir())
            / ("kalvenor-tsdb-program-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        planPath = (dir / "plan.toml").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Two holding registers read in one request and a coil, every 50 ms: 60 samples a second.
    std::string lines() const
    {
        // One line "plc" with three points on unit 1. The tests below expect h10 to read 10, h11
        // to read 11 with unit V, and c3 to read 1.
        return "[[line]]\nname = \"plc\"\ntcp = \"127.0.0.1:" + std::to_string(device.tcpPort())
            + "\"\ninterval_ms = 50\n"
              "  [[line.device]]\n  name = \"demo\"\n  unit = 1\n"
              "    [[line.device.point]]\n    name = \"h10\"\n    table = \"holding\"\n    address = 10\n"
              "    [[line.device.point]]\n    name = \"h11\"\n    table = \"holding\"\n    address = 11\n"
              "    unit_of_measure = \"V\"\n"
              "    [[line.device.point]]\n    name = \"c3\"\n    table = \"coil\"\n    address = 3\n\n";
    }

    // The extra settings land inside [influxdb], before [spool]. Because the spool path is fixed
    // per test, a second program run in the same test picks up what the first run left behind.
    std::string influxTable(const InfluxServer& server, const std::string& extra = {}) const
    {
        return "[influxdb]\nurl = \"" + server.url() + "\"\ndatabase = \"plant\"\nbatch_ms = 200\n"
            + "timeout_ms = 1000\n" + extra + "\n[spool]\npath = \"" + (dir / "acquire.spool").string()
            + "\"\n";
    }

    // The temporary stream is flushed and closed at the end of the statement, so the plan is
    // complete before a program reads it.
    void writePlan(const std::string& text) const { std::ofstream(planPath) << text; }

    // This uses ADD_FAILURE and returns nullptr instead of ASSERT, because gtest's ASSERT macros
    // only work in void functions. The caller's ASSERT_TRUE(server) then ends the test.
    std::unique_ptr<InfluxServer> startInflux(bool auth = false)
    {
        if (!std::filesystem::exists(InfluxServer::programPath())) {
            ADD_FAILURE() << InfluxServer::programPath() << " is missing: scripts/install-deps.sh installs it";
            return nullptr;
        }
        auto server = std::make_unique<InfluxServer>(dir / "influxd", auth);
        std::string error;
        if (!server->start(error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        return server;
    }

    kalvenor::demo::DemoDevice device;
    std::filesystem::path dir;
    std::string planPath;
};

TEST_F(TsdbProgram, NoSampleIsLostWhileInfluxdIsFrozenStoppedAndStartedAgain)
{
    auto server = startInflux();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->createDatabase("plant"));
    writePlan(lines() + influxTable(*server));
    AcquireProgram program(KALVENOR_ACQUIRE_PATH, {planPath});
    const std::string count = "SELECT count(\"quality\") FROM \"modbus\"";
    // Waits for the first batch to arrive, so both outages begin while data is flowing.
    ASSERT_TRUE(eventually([&] { return server->number(count, "plant") > 0; })) << program.err();

    // Frozen: connections are taken but never answered; each write ends at timeout_ms.
    server->freeze();
    // With timeout_ms 1000, the 5 s allow for several timed-out writes.
    ASSERT_TRUE(program.waitForErr("no answer (read failed or timed out)", 5s)) << program.err();
    std::this_thread::sleep_for(1s);
    server->thaw();
    ASSERT_TRUE(program.waitForErr("takes samples again after", 10s)) << program.err();

    // Gone: connections are refused, for two seconds, then it is back on the same port and data.
    server->stop();
    ASSERT_TRUE(program.waitForErr("cannot connect (refused or unreachable)", 5s)) << program.err();
    std::this_thread::sleep_for(2s);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    // influxd gets a moment to accept connections before the stop is requested.
    std::this_thread::sleep_for(500ms);
    // Stopping cuts the back-off short: what the spool still holds is sent before the end.
    program.signal(SIGTERM);
    ASSERT_EQ(program.waitExit(), 0) << program.err();

    const SampleCount produced = samplesIn(program.out());
    const std::string log = program.err();
    // count("quality") counts every stored sample, whereas count("value") skips samples stored
    // without a value.
    const long long stored = server->number(count, "plant");
    const long long values = server->number("SELECT count(\"value\") FROM \"modbus\"", "plant");
    const long long failed = summaryNumber(log, "failed attempts ");
    std::cout << "outage: " << produced.all << " samples produced, " << stored
              << " in influxd; " << failed << " failed attempts\n";
    EXPECT_GT(produced.all, 150) << "polling went on through both outages";
    // Equality catches both kinds of error: samples lost and samples stored twice after a write
    // that timed out but may have arrived.
    EXPECT_EQ(stored, produced.all) << log;
    EXPECT_EQ(values, produced.ok) << "every ok sample has its value";
    EXPECT_EQ(summaryNumber(log, "summary: influx samples written "), produced.all) << log;
    // At least one failed attempt from the freeze and one from the stop.
    EXPECT_GE(failed, 2) << log;
    EXPECT_EQ(log.find("stay in the spool"), std::string::npos) << log;
    // The "<N>" prefixes are syslog priorities; "<3>" is the error level, while the outages log
    // only warnings ("<4>").
    EXPECT_EQ(log.find("<3>"), std::string::npos) << "no error on the way\n" << log;
}

TEST_F(TsdbProgram, AWrongPasswordIsToldClearlyRetriedNeverShownAndCostsNoSample)
{
    auto server = startInflux(true);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->createAdmin("admin", "right-Secret-1234"));
    ASSERT_TRUE(server->createDatabase("plant", "admin", "right-Secret-1234"));
    const std::string wrong = "wrong-Secret-4711";
    // The password comes from an environment variable named in the plan, so the plan file never
    // holds it.
    writePlan(lines() + influxTable(*server, "username = \"admin\"\npassword_env = \"KALVENOR_TEST_INFLUX_PASSWORD\"\n"));
    long long first = 0;
    {
        // The debug level widens the check at the next assertion to debug output as well.
        AcquireProgram program(KALVENOR_ACQUIRE_PATH, {planPath, "--log-level", "debug"},
            {{"KALVENOR_TEST_INFLUX_PASSWORD", wrong}});
        // Two 401 answers show that the write was retried and not abandoned.
        ASSERT_TRUE(program.waitFor([](const std::string&, const std::string& err) {
            return countOf(err, "HTTP 401") >= 2;
        })) << program.err();
        program.signal(SIGTERM);
        ASSERT_EQ(program.waitExit(), 0) << "no crash, a clean stop\n" << program.err();
        const std::string log = program.err();
        EXPECT_EQ(log.find(wrong), std::string::npos) << "the password is never in the log";
        EXPECT_NE(log.find("<4>influx: " + server->url() + " database plant: HTTP 401: authorization failed "
                           "(check username, password_file or password_env and the user's write rights)"),
            std::string::npos)
            << log;
        // The first run wrote nothing, so all of these samples must still be in the spool.
        first = samplesIn(program.out()).all;
        EXPECT_GT(first, 0);
        EXPECT_NE(log.find("samples not yet written stay in the spool"), std::string::npos) << log;
    }
    EXPECT_EQ(server->number("SELECT count(\"quality\") FROM \"modbus\"", "plant"), -1)
        << "nothing got in";

    // The right password, the same spool: what the first run kept arrives with the new samples.
    AcquireProgram program(KALVENOR_ACQUIRE_PATH, {planPath},
        {{"KALVENOR_TEST_INFLUX_PASSWORD", "right-Secret-1234"}});
    // The second run reports the first run's spooled samples on start.
    ASSERT_TRUE(program.waitForErr("(" + std::to_string(first) + " samples waiting)")) << program.err();
    // Six sample records means at least two polls of three points each.
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) {
        return countOf(out, "\"record\":\"sample\"") >= 6;
    })) << program.err();
    program.signal(SIGTERM);
    ASSERT_EQ(program.waitExit(), 0) << program.err();
    const long long second = samplesIn(program.out()).all;
    EXPECT_EQ(server->number("SELECT count(\"quality\") FROM \"modbus\"", "plant"), -1)
        << "the query needs the user as well";
    const nlohmann::json answer
        = server->query("SELECT count(\"quality\") FROM \"modbus\"", "plant", "admin", "right-Secret-1234");
    // In the InfluxQL JSON answer, a count row is [time, count], so the count is values[0][1].
    ASSERT_TRUE(answer["results"][0].contains("series")) << answer.dump();
    // Every sample of both runs, the spooled ones included, arrives exactly once.
    EXPECT_EQ(answer["results"][0]["series"][0]["values"][0][1].get<long long>(), first + second)
        << program.err();
}

TEST_F(TsdbProgram, LineProtocolToAFileHasALineForEverySample)
{
    const std::string file = (dir / "samples.lp").string();
    writePlan(lines() + "[influxdb]\nfile = \"" + file + "\"\nmeasurement = \"plant floor\"\n");
    AcquireProgram program(KALVENOR_ACQUIRE_PATH, {planPath});
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) {
        // Thirty samples are ten polls.
        return countOf(out, "\"record\":\"sample\"") >= 30;
    })) << program.err();
    program.signal(SIGTERM);
    ASSERT_EQ(program.waitExit(), 0) << program.err();

    std::ifstream in(file);
    std::vector<std::string> written;
    for (std::string line; std::getline(in, line);)
        written.push_back(line);
    // One line per sample. Since every accepted prefix carries quality "ok", this also requires
    // every sample to have been ok.
    EXPECT_EQ(static_cast<long long>(written.size()), samplesIn(program.out()).all);
    ASSERT_FALSE(written.empty());
    for (const std::string& line : written) {
        // rfind(prefix, 0) == 0 is a starts-with test, so the timestamp after the last space is
        // not compared. Only h11 carries a unit tag; points without a unit get none.
        const bool known = line.rfind("plant\\ floor,line=plc,device=demo,point=h10 value=10,quality=\"ok\" ", 0) == 0
            || line.rfind("plant\\ floor,line=plc,device=demo,point=h11,unit=V value=11,quality=\"ok\" ", 0) == 0
            || line.rfind("plant\\ floor,line=plc,device=demo,point=c3 value=1,quality=\"ok\" ", 0) == 0;
        EXPECT_TRUE(known) << line;
    }
}

TEST_F(TsdbProgram, TheMetricsPageOfTheRunningProgramPassesPromtool)
{
    const int port = kalvenor::test::freeLoopbackPort();
    writePlan(lines() + "[prometheus]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n");
    AcquireProgram program(KALVENOR_ACQUIRE_PATH, {planPath, "-o", "none"});
    ASSERT_TRUE(program.waitForErr("prometheus: serving /metrics on 127.0.0.1:" + std::to_string(port)))
        << program.err();
    httplib::Client client("127.0.0.1", port);
    std::string page;
    // The coil and the registers are two requests: the page is complete once both answered.
    ASSERT_TRUE(eventually([&] {
        auto result = client.Get("/metrics");
        page = result && result->status == 200 ? result->body : "";
        // A failed request leaves result empty and a non-200 status gives an empty page. The
        // leading newline counts only sample lines, not "# HELP" or "# TYPE" lines; exactly three
        // means one per point.
        return countOf(page, "\nkalvenor_point_value{") == 3;
    })) << page
        << program.err();
    // Unlike line protocol, a point without a unit still gets the label, with an empty value.
    EXPECT_NE(page.find("kalvenor_point_value{line=\"plc\",device=\"demo\",point=\"c3\",unit=\"\"} 1\n"),
        std::string::npos)
        << page;
    const kalvenor::test::PromtoolResult verdict = kalvenor::test::promtoolCheck(page, dir);
    EXPECT_EQ(verdict.status, 0) << verdict.output << page;
    // Empty output means promtool raised not even a warning.
    EXPECT_EQ(verdict.output, "") << page;
    for (const std::string& line : {
             std::string("kalvenor_point_value{line=\"plc\",device=\"demo\",point=\"h10\",unit=\"\"} 10\n"),
             std::string("kalvenor_point_value{line=\"plc\",device=\"demo\",point=\"h11\",unit=\"V\"} 11\n"),
             std::string("kalvenor_device_online{line=\"plc\",device=\"demo\"} 1\n"),
             std::string("kalvenor_line_up{line=\"plc\"} 1\n"),
             std::string("kalvenor_records_dropped_total 0\n"),
         })
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
    const long long requests
        = summaryNumber(page, "kalvenor_device_requests_total{line=\"plc\",device=\"demo\"} ");
    EXPECT_GT(requests, 0) << page;
    // Equal counts mean each request was timed exactly once in the duration histogram.
    EXPECT_EQ(summaryNumber(page, "kalvenor_device_request_duration_seconds_count{line=\"plc\",device=\"demo\"} "),
        requests);

    // The device goes away: offline on the page, its values gone stale. The line's, the
    // device's and the points' records arrive one after the other, so a scrape may fall
    // between them; the page must settle on all three.
    device.stop();
    ASSERT_TRUE(eventually([&] {
        auto result = client.Get("/metrics");
        page = result ? result->body : "";
        // All three conditions must hold in the same scrape.
        return page.find("kalvenor_line_up{line=\"plc\"} 0\n") != std::string::npos
            && page.find("kalvenor_device_online{line=\"plc\",device=\"demo\"} 0\n") != std::string::npos
            && page.find("kalvenor_point_value{") == std::string::npos;
    })) << page;
    EXPECT_NE(page.find("kalvenor_device_online{line=\"plc\",device=\"demo\"} 0\n"), std::string::npos) << page;
    EXPECT_EQ(page.find("kalvenor_point_value{"), std::string::npos) << page;
    program.signal(SIGTERM);
    // Losing the device must not turn into a failing exit.
    EXPECT_EQ(program.waitExit(), 0) << program.err();
}

} // namespace
