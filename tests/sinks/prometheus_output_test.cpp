// The /metrics page without its server: values and health from records and transactions,
// label escaping, a reload that forgets what the plan no longer has, and promtool's verdict on
// the whole page.
#include "tests/sinks/promtool.h"

#include "acquire/prometheus_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>

namespace kalvenor::acquire {
namespace {

// Only the name and the unit are set; every other field keeps PointPlan's default.
PointPlan point(const std::string& name, const std::string& unit = {})
{
    PointPlan p;
    p.name = name;
    p.unitOfMeasure = unit;
    return p;
}

// Two lines; the second's names carry every character a label value escapes.
std::shared_ptr<Plan> makePlan()
{
    // The plan is shared because each Sample's place holds the plan itself as well as raw pointers
    // into it.
    auto plan = std::make_shared<Plan>();
    plan->lines.resize(2);
    plan->lines[0].name = "bus1";
    plan->lines[0].devices.resize(1);
    plan->lines[0].devices[0].name = "meter";
    plan->lines[0].devices[0].points = {point("voltage", "V"), point("run"), point("serial"),
        point("energy", "Wh"), point("offset"), point("gone")};
    plan->lines[1].name = "plc \"north\"";
    plan->lines[1].devices.resize(1);
    plan->lines[1].devices[0].name = "a\\b\nc";
    // "°C" is expected on the page unchanged; only the three characters above are escaped.
    plan->lines[1].devices[0].points = {point("t", "°C")};
    return plan;
}

class PrometheusTest : public ::testing::Test
{
protected:
    // The output learns the plan before any record arrives. Records and transactions refer to plan
    // objects by pointer.
    PrometheusTest() { metrics.setPlan(*plan); }

    // The Sample's place points into plan's vectors, so the plan must not be resized while the
    // output may still read those pointers.
    void publish(std::size_t line, std::size_t device, std::size_t p, SampleValue value,
        Quality quality = Quality::Ok)
    {
        Sample s;
        const LinePlan& l = plan->lines[line];
        s.place = {plan, &l, &l.devices[device], &l.devices[device].points[p]};
        s.value = std::move(value);
        s.quality = quality;
        metrics.consume(Record {0, std::move(s)});
    }

    // Every transaction is reported against the line's first device.
    void transact(std::size_t line, FailureKind result, std::int64_t durationUs, bool probe = false,
        std::uint64_t skipped = 0)
    {
        TransactionReport r;
        r.line = &plan->lines[line];
        r.device = &plan->lines[line].devices[0];
        r.result = result;
        r.durationUs = durationUs;
        r.probe = probe;
        r.skipped = skipped;
        metrics.transaction(r);
    }

    // The page's sample lines of one metric family, in order.
    std::vector<std::string> linesOf(const std::string& text, const std::string& name) const
    {
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind(name + "{", 0) == 0 || l.rfind(name + " ", 0) == 0)
                result.push_back(l);
        }
        return result;
    }

    // Members initialise in declaration order: logText before log, and log before metrics, which
    // holds it.
    std::shared_ptr<Plan> plan = makePlan();
    std::ostringstream logText;
    Logger log {logText};
    PrometheusOutput metrics {log};
};

TEST_F(PrometheusTest, LatestNumericValuesAreGaugesWithEscapedLabels)
{
    publish(0, 0, 0, 229.5);
    publish(0, 0, 0, 230.25); // the latest counts
    publish(0, 0, 1, true);
    publish(0, 0, 2, std::string("SN-42")); // text: nothing to show
    publish(0, 0, 3, std::numeric_limits<std::uint64_t>::max()); // exact, not rounded
    publish(0, 0, 4, std::int64_t {-7});
    publish(0, 0, 5, 1.0);
    publish(0, 0, 5, {}, Quality::Timeout); // not known any more: the series goes
    publish(1, 0, 0, 21.5);

    const std::string page = metrics.render();
    // Within a device the series come sorted by point name, not in plan order. serial (text) and
    // gone (Timeout) have no series. true shows as 1, and UINT64_MAX is printed in full.
    EXPECT_EQ(linesOf(page, "kalvenor_point_value"),
        (std::vector<std::string> {
            R"(kalvenor_point_value{line="bus1",device="meter",point="energy",unit="Wh"} 18446744073709551615)",
            R"(kalvenor_point_value{line="bus1",device="meter",point="offset",unit=""} -7)",
            R"(kalvenor_point_value{line="bus1",device="meter",point="run",unit=""} 1)",
            R"(kalvenor_point_value{line="bus1",device="meter",point="voltage",unit="V"} 230.25)",
            R"(kalvenor_point_value{line="plc \"north\"",device="a\\b\nc",point="t",unit="°C"} 21.5)",
        }))
        << page;
    EXPECT_NE(page.find("# TYPE kalvenor_point_value gauge\n"), std::string::npos);
}

// durationUs is in microseconds. The histogram and the busy time turn these into seconds.
TEST_F(PrometheusTest, TransactionsMakeCountersAHistogramAndBusTime)
{
    transact(0, FailureKind::None, 800); // 0.8 ms
    transact(0, FailureKind::None, 3'000); // 3 ms
    transact(0, FailureKind::Timeout, 1'000'000, false, 4); // the time-out, 4 slots skipped
    transact(0, FailureKind::Timeout, 1'000'000, true);
    transact(0, FailureKind::Exception, 2'000);
    transact(0, FailureKind::Link, 100);
    transact(0, FailureKind::None, 20'000'000); // beyond the last bucket
    // A default DeviceEvent counts as offline, and the expected page shows meter with 0. Its place
    // has no point.
    Record offline {0, DeviceEvent {}};
    std::get<DeviceEvent>(offline.body).place = {plan, &plan->lines[0], &plan->lines[0].devices[0], nullptr};
    metrics.consume(offline);
    // Only bus1 receives a link event, so it is the only line with kalvenor_line_up.
    Record up {0, LinkEvent {}};
    std::get<LinkEvent>(up.body).place = {plan, &plan->lines[0], nullptr, nullptr};
    std::get<LinkEvent>(up.body).up = true;
    metrics.consume(up);

    const std::string page = metrics.render();
    // The closing brace is left off so that a kind or le label can be appended.
    const std::string meter = R"({line="bus1",device="meter")";
    // All seven calls count as requests, including the probe, the failures and the 20 s one.
    EXPECT_EQ(linesOf(page, "kalvenor_device_requests_total")[0],
        "kalvenor_device_requests_total" + meter + "} 7");
    // Every device gets all four kinds in the fixed order timeout, exception, malformed, link,
    // with 0 where nothing happened. Timeout is 2 because the probe counts too.
    EXPECT_EQ(linesOf(page, "kalvenor_device_failures_total"),
        (std::vector<std::string> {
            "kalvenor_device_failures_total" + meter + R"(,kind="timeout"} 2)",
            "kalvenor_device_failures_total" + meter + R"(,kind="exception"} 1)",
            "kalvenor_device_failures_total" + meter + R"(,kind="malformed"} 0)",
            "kalvenor_device_failures_total" + meter + R"(,kind="link"} 1)",
            R"(kalvenor_device_failures_total{line="plc \"north\"",device="a\\b\nc",kind="timeout"} 0)",
            R"(kalvenor_device_failures_total{line="plc \"north\"",device="a\\b\nc",kind="exception"} 0)",
            R"(kalvenor_device_failures_total{line="plc \"north\"",device="a\\b\nc",kind="malformed"} 0)",
            R"(kalvenor_device_failures_total{line="plc \"north\"",device="a\\b\nc",kind="link"} 0)",
        }));
    EXPECT_EQ(linesOf(page, "kalvenor_device_probes_total")[0], "kalvenor_device_probes_total" + meter + "} 1");
    EXPECT_EQ(linesOf(page, "kalvenor_device_skipped_polls_total")[0],
        "kalvenor_device_skipped_polls_total" + meter + "} 4");
    // Cumulative buckets: 0.1 ms and 0.8 ms <= 1 ms; 2 ms and 3 ms by 5 ms; both time-outs by
    // 1 s; the 20 s one only in +Inf.
    const std::vector<std::string> buckets = linesOf(page, "kalvenor_device_request_duration_seconds_bucket");
    // There are two devices, and each has one line per bucket plus +Inf.
    ASSERT_EQ(buckets.size(), 2 * (PrometheusDurationBuckets.size() + 1));
    // These are the first device's buckets only. 0.1 and 0.8 ms give 2 at le=0.001; adding 2 ms
    // gives 3 at 0.0025; adding 3 ms gives 4 at 0.005; the two 1 s time-outs give 6 at le=1; the
    // 20 s call gives 7 only at +Inf.
    const std::vector<std::string> expected {
        R"(le="0.001"} 2)", R"(le="0.0025"} 3)", R"(le="0.005"} 4)", R"(le="0.01"} 4)",
        R"(le="0.025"} 4)", R"(le="0.05"} 4)", R"(le="0.1"} 4)", R"(le="0.25"} 4)",
        R"(le="0.5"} 4)", R"(le="1"} 6)", R"(le="2.5"} 6)", R"(le="5"} 6)", R"(le="10"} 6)",
        R"(le="+Inf"} 7)"};
    for (std::size_t b = 0; b < expected.size(); ++b)
        EXPECT_EQ(buckets[b], "kalvenor_device_request_duration_seconds_bucket" + meter + "," + expected[b]);
    EXPECT_EQ(linesOf(page, "kalvenor_device_request_duration_seconds_count")[0],
        "kalvenor_device_request_duration_seconds_count" + meter + "} 7");
    const std::string sum = linesOf(page, "kalvenor_device_request_duration_seconds_sum")[0];
    // 0.0008 + 0.003 + 1 + 1 + 0.002 + 0.0001 + 20 = 22.0059 seconds.
    EXPECT_NEAR(std::stod(sum.substr(sum.rfind(' ') + 1)), 22.0059, 1e-9) << sum;
    EXPECT_EQ(linesOf(page, "kalvenor_line_busy_seconds_total")[0],
        R"(kalvenor_line_busy_seconds_total{line="bus1"} 22.0059)");
    // More busy time than wall time has passed since the plan started: the line is full.
    EXPECT_EQ(linesOf(page, "kalvenor_line_utilisation_ratio")[0], R"(kalvenor_line_utilisation_ratio{line="bus1"} 1)");
    // The second line has had no transactions, so its ratio is 0.
    EXPECT_EQ(linesOf(page, "kalvenor_line_utilisation_ratio")[1],
        R"(kalvenor_line_utilisation_ratio{line="plc \"north\""} 0)");
    EXPECT_EQ(linesOf(page, "kalvenor_device_online"),
        (std::vector<std::string> {"kalvenor_device_online" + meter + "} 0"}))
        << "a device not heard of yet has no state";
    EXPECT_EQ(linesOf(page, "kalvenor_line_up"), (std::vector<std::string> {R"(kalvenor_line_up{line="bus1"} 1)"}));
}

TEST_F(PrometheusTest, UtilisationIsBusyTimeOverWallTime)
{
    // 100 ms of transactions within the first 400 ms or more of the line: at most a quarter.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // 10 × 10,000 µs makes 100 ms of busy time against at least 400 ms of wall time, so the ratio
    // is at most 0.25.
    for (int i = 0; i < 10; ++i)
        transact(0, FailureKind::None, 10'000);
    const std::string line = linesOf(metrics.render(), "kalvenor_line_utilisation_ratio")[0];
    const double ratio = std::stod(line.substr(line.rfind(' ') + 1));
    EXPECT_GT(ratio, 0.0);
    EXPECT_LE(ratio, 0.25);
}

TEST_F(PrometheusTest, AReloadForgetsWhatThePlanNoLongerHasAndKeepsTheRest)
{
    publish(0, 0, 0, 230.0);
    publish(0, 0, 5, 1.0);
    transact(0, FailureKind::None, 1000);
    transact(1, FailureKind::None, 1000);

    // A separate plan object is built. The publish and transact helpers keep pointing into the old
    // plan, which is how the queued records below are made.
    auto next = makePlan();
    next->lines[0].devices[0].points.pop_back(); // "gone" is gone
    // Changing the unit changes voltage's labels, so its old value is dropped and the new series
    // has no value yet.
    next->lines[0].devices[0].points[0].unitOfMeasure = "kV"; // a new series
    next->lines.pop_back(); // and the second line
    metrics.setPlan(*next);
    // Records of the old plan still queued come after the reload: they bring nothing back.
    publish(0, 0, 5, 2.0);
    // This transaction is for the old plan's second line, which the new plan has dropped.
    transact(1, FailureKind::None, 1000);

    const std::string page = metrics.render();
    // Empty because voltage now needs a new value, gone has been removed, and the late record on
    // gone brought nothing back.
    EXPECT_TRUE(linesOf(page, "kalvenor_point_value").empty()) << page;
    EXPECT_EQ(linesOf(page, "kalvenor_device_requests_total"),
        (std::vector<std::string> {R"(kalvenor_device_requests_total{line="bus1",device="meter"} 1)"}));
    EXPECT_EQ(page.find("north"), std::string::npos);
}

TEST_F(PrometheusTest, PromtoolAcceptsTheWholePage)
{
    // A missing promtool fails the test instead of skipping it.
    if (!std::filesystem::exists(test::promtoolPath()))
        GTEST_FAIL() << test::promtoolPath() << " is missing: scripts/install-deps.sh installs it";
    std::ostringstream spoolLog;
    Logger quiet(spoolLog);
    // The process id in the directory name keeps concurrent runs apart.
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir())
        / ("kalvenor-prometheus-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The destructor still runs when an ASSERT returns early, so the directory is always removed.
    struct RemoveAtEnd
    {
        std::filesystem::path dir;
        ~RemoveAtEnd() { std::filesystem::remove_all(dir); }
    } removeAtEnd {dir};
    std::string error;
    std::unique_ptr<Spool> spool = Spool::open((dir / "s.spool").string(), {}, error, &quiet);
    ASSERT_TRUE(spool) << error;
    const std::int64_t nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // One message of the current time in the influx channel, which the page must report as depth
    // 1.
    ASSERT_TRUE(spool->append("influx", {SpooledMessage {0, "", "m v=1 1", nowUs}}));
    RecordStream stream(4);
    InfluxStats influx;
    metrics.setStream(&stream);
    metrics.setSpool(spool.get(), {"influx", "mqtt"});
    metrics.setInflux(&influx);

    publish(0, 0, 0, 230.0);
    publish(0, 0, 1, false);
    // A NaN value is expected on the page as "NaN". The check below finds it on the offset point.
    publish(0, 0, 4, std::numeric_limits<double>::quiet_NaN());
    publish(1, 0, 0, -1e-9);
    transact(0, FailureKind::Timeout, 1'000'000);
    transact(1, FailureKind::None, 1200);
    const std::string page = metrics.render();
    const test::PromtoolResult verdict = test::promtoolCheck(page, dir);
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << page;
    // Empty output as well as status 0, so promtool reports neither errors nor warnings.
    EXPECT_EQ(verdict.output, "") << page;
    EXPECT_NE(page.find("kalvenor_spool_depth{channel=\"influx\"} 1\n"), std::string::npos) << page;
    EXPECT_NE(page.find("kalvenor_point_value{line=\"bus1\",device=\"meter\",point=\"offset\",unit=\"\"} NaN\n"),
        std::string::npos)
        << page;
}

} // namespace
} // namespace kalvenor::acquire
