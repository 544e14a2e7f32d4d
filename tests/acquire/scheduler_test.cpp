// The line worker on a virtual clock: hours of polling in milliseconds, with transaction
// times, time-outs and outages that a fake line plays exactly.
#include "tests/acquire/fake_line.h"

#include "acquire/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace kalvenor::acquire {
namespace {

using test::CaptureSink;
using test::FakeLine;
using test::Transaction;

constexpr std::int64_t ms = 1000; // in microseconds

PointPlan holding(const std::string& name, std::uint16_t address)
{
    PointPlan p;
    p.name = name;
    p.table = Table::Holding;
    p.address = address;
    return p;
}

DevicePlan device(const std::string& name, std::uint8_t unit, std::int64_t intervalMs)
{
    DevicePlan d;
    d.name = name;
    d.unit = unit;
    d.timing.intervalMs = intervalMs;
    d.timing.timeoutMs = 500;
    d.timing.retries = 0;
    d.points.push_back(holding("value", 10));
    d.points.back().intervalMs = intervalMs;
    return d;
}

// One block per device, over its one point.
Block blockOf(const DevicePlan& d)
{
    Block b;
    b.table = Table::Holding;
    b.start = d.points[0].address;
    b.count = 1;
    b.intervalMs = d.timing.intervalMs;
    b.points = {0};
    return b;
}

class LineWorkerTest : public ::testing::Test
{
protected:
    LineWorkerTest()
    {
        plan = std::make_shared<Plan>();
        plan->file = "test.toml";
        plan->lines.emplace_back();
        plan->lines[0].name = "bus";
        plan->lines[0].timing.backoffMinMs = 1000;
        plan->lines[0].timing.backoffMaxMs = 8000;
    }

    DevicePlan& add(DevicePlan d)
    {
        d.timing.backoffMinMs = 1000;
        d.timing.backoffMaxMs = 8000;
        plan->lines[0].devices.push_back(std::move(d));
        line.unit(plan->lines[0].devices.back().unit);
        return plan->lines[0].devices.back();
    }

    void start()
    {
        std::vector<std::vector<Block>> blocks;
        for (const DevicePlan& d : plan->lines[0].devices)
            blocks.push_back({blockOf(d)});
        worker = std::make_unique<LineWorker>(plan, 0, std::move(blocks), line, clock, sink, log);
    }

    // Steps the worker until the clock reaches endMs, jumping over the waits.
    void runUntil(std::int64_t endMs)
    {
        const std::int64_t end = endMs * ms;
        for (int guard = 0; clock.nowUs() < end; ++guard) {
            ASSERT_LT(guard, 10'000'000) << "the worker makes no progress";
            const std::int64_t next = worker->step();
            if (next > clock.nowUs())
                clock.setUs(std::min(next, end));
        }
    }

    const DeviceCounters& counters(std::size_t d) const { return worker->counters(d); }

    std::vector<DeviceEvent> eventsOf(const std::string& name) const
    {
        std::vector<DeviceEvent> result;
        for (const DeviceEvent& e : sink.all<DeviceEvent>()) {
            if (e.place.device->name == name)
                result.push_back(e);
        }
        return result;
    }

    std::shared_ptr<Plan> plan;
    ManualClock clock {0};
    FakeLine line {clock};
    CaptureSink sink;
    std::ostringstream logText;
    Logger log {logText, LogLevel::Debug};
    std::unique_ptr<LineWorker> worker;
};

TEST_F(LineWorkerTest, PollsStayOnTheirAbsoluteGridWhateverEachTransactionTakes)
{
    add(device("fast", 1, 250));
    add(device("slow", 2, 1000));
    line.unit(1).latencyUs = 7 * ms;
    line.unit(2).latencyUs = 13 * ms;
    start();
    runUntil(100'000);

    // 7 ms and 13 ms a poll would push a relative schedule 2.8 s and 1.3 s off in 100 s.
    const auto fast = line.to(1);
    const auto slow = line.to(2);
    ASSERT_EQ(fast.size(), 400u);
    ASSERT_EQ(slow.size(), 100u);
    for (std::size_t n = 0; n < fast.size(); ++n)
        ASSERT_EQ(fast[n].startUs, static_cast<std::int64_t>(n) * 250 * ms) << "poll " << n;
    // On the full seconds both are due; the device listed first goes first, the other follows
    // at once.
    for (std::size_t n = 0; n < slow.size(); ++n)
        ASSERT_EQ(slow[n].startUs, static_cast<std::int64_t>(n) * 1000 * ms + 7 * ms) << "poll " << n;
    EXPECT_EQ(counters(0).skipped, 0u);
    EXPECT_EQ(counters(1).skipped, 0u);
    EXPECT_EQ(counters(0).ok, 400u);
}

TEST_F(LineWorkerTest, SlotsOverrunByABusyLineAreSkippedAndCountedNotMadeUp)
{
    add(device("steady", 1, 100));
    add(device("sluggish", 2, 10'000));
    line.unit(1).latencyUs = 5 * ms;
    line.unit(2).latencyUs = 3000 * ms; // one reply that holds the line for 3 s
    plan->lines[0].devices[1].timing.timeoutMs = 5000;
    start();
    runUntil(4000);

    const auto steady = line.to(1);
    ASSERT_GE(steady.size(), 2u);
    EXPECT_EQ(steady[0].startUs, 0);
    // The sluggish reply ran from 5 ms to 3005 ms: slots 1..29 passed meanwhile. Slot 30 is
    // polled late, right after it, and then the grid goes on: no burst to catch up.
    EXPECT_EQ(steady[1].startUs, 3005 * ms);
    for (std::size_t n = 2; n < steady.size(); ++n)
        ASSERT_EQ(steady[n].startUs, static_cast<std::int64_t>(29 + n) * 100 * ms) << "poll " << n;
    EXPECT_EQ(counters(0).skipped, 29u);
    EXPECT_EQ(counters(0).polls + counters(0).skipped, 40u) << "every slot until 4 s is accounted for";
}

TEST_F(LineWorkerTest, AStarvedLineSkipsSlotsEveryRoundAndCountsThem)
{
    add(device("overloaded", 1, 100));
    line.unit(1).latencyUs = 250 * ms; // each poll takes two and a half periods
    start();
    runUntil(10'000);

    const auto polls = line.to(1);
    ASSERT_EQ(polls.size(), 40u);
    for (std::size_t n = 0; n < polls.size(); ++n) {
        // Back to back, each the latest slot due when it started: never ahead of its slot,
        // never a whole period behind it.
        ASSERT_EQ(polls[n].startUs, static_cast<std::int64_t>(n) * 250 * ms);
    }
    // The last poll started at 9750 ms, slot 97: 98 slots, 40 polled, 58 skipped.
    EXPECT_EQ(counters(0).skipped, 58u);
}

// What metrics are made of: each transaction reported once, as the line saw it.
TEST_F(LineWorkerTest, TheObserverHearsOfEveryTransactionWithItsOutcomeTimeAndSkippedSlots)
{
    struct Observer final : TransactionObserver
    {
        void transaction(const TransactionReport& r) override { reports.push_back(r); }
        std::vector<TransactionReport> reports;
    } observer;
    add(device("drive", 1, 100)).points[0].writable = true;
    add(device("dead", 2, 100));
    add(device("refuses", 3, 100));
    line.unit(1).latencyUs = 150 * ms; // longer than its period: slots are skipped
    line.unit(2).answers = false;
    line.unit(3).exception = 2;
    start();
    worker->setObserver(&observer);
    runUntil(3000);
    PreparedWrite write;
    ASSERT_FALSE(prepareWrite(plan->lines[0].devices[0].points[0], "7", write));
    ASSERT_TRUE(worker->queueWrite(0, 0, write, {"w", "bus", "drive", "value", "7"}, {}));
    runUntil(3500);

    ASSERT_EQ(observer.reports.size(), line.log.size());
    std::uint64_t skipped = 0;
    int writes = 0;
    for (std::size_t n = 0; n < line.log.size(); ++n) {
        const Transaction& t = line.log[n];
        const TransactionReport& r = observer.reports[n];
        ASSERT_EQ(r.line, &plan->lines[0]);
        ASSERT_EQ(r.device->unit, t.unit) << n;
        EXPECT_EQ(r.result, t.result) << n;
        EXPECT_EQ(r.durationUs, t.endUs - t.startUs) << n;
        EXPECT_EQ(r.write, t.function == fcWriteSingleRegister) << n;
        writes += r.write;
        skipped += r.skipped;
        if (r.probe) {
            EXPECT_EQ(t.unit, 2) << "only the dead device is probed";
        }
    }
    EXPECT_EQ(writes, 1);
    EXPECT_GT(counters(0).skipped, 0u);
    EXPECT_EQ(skipped, counters(0).skipped + counters(1).skipped + counters(2).skipped);
    const auto results = [&](FailureKind kind) {
        return std::count_if(observer.reports.begin(), observer.reports.end(),
            [kind](const TransactionReport& r) { return r.result == kind; });
    };
    EXPECT_EQ(static_cast<std::uint64_t>(results(FailureKind::Timeout)), counters(1).timeouts);
    EXPECT_EQ(static_cast<std::uint64_t>(results(FailureKind::Exception)), counters(2).exceptions);
}

TEST_F(LineWorkerTest, ADeadDeviceIsProbedWithBackoffWhileTheOthersKeepTheirSlots)
{
    add(device("a", 1, 1000));
    add(device("dead", 2, 1000)).timing.retries = 2;
    add(device("b", 3, 1000));
    line.unit(1).latencyUs = 10 * ms;
    line.unit(2).answers = false;
    line.unit(3).latencyUs = 10 * ms;
    start();
    runUntil(60'000);

    // The dead device: one poll with its retries (3 x 500 ms), then single probes, each one
    // time-out, after 1, 2, 4, 8, 8, ... s.
    const auto dead = line.to(2);
    ASSERT_GE(dead.size(), 8u);
    EXPECT_EQ(dead[0].retries, 2);
    EXPECT_EQ(dead[0].endUs - dead[0].startUs, 1500 * ms);
    std::int64_t backoff = 1000;
    for (std::size_t n = 1; n < dead.size(); ++n) {
        EXPECT_EQ(dead[n].retries, 0) << "probe " << n;
        EXPECT_EQ(dead[n].endUs - dead[n].startUs, 500 * ms) << "probe " << n;
        const std::int64_t wait = dead[n].startUs - dead[n - 1].endUs;
        // A poll of a or b may hold the line for its 10 ms when the probe is due.
        EXPECT_GE(wait, backoff * ms) << "probe " << n;
        EXPECT_LE(wait, backoff * ms + 20 * ms) << "probe " << n;
        backoff = std::min<std::int64_t>(backoff * 2, 8000);
    }
    EXPECT_EQ(counters(1).probes, dead.size() - 1);

    // The others: every slot polled (b's first one lost to the dead device's retries), each
    // at most one probe's time-out late.
    for (std::uint8_t unit : {1, 3}) {
        const auto polls = line.to(unit);
        for (const Transaction& t : polls) {
            if (t.startUs < 2000 * ms)
                continue;
            const std::int64_t lateness = t.startUs % (1000 * ms);
            EXPECT_LT(lateness, 520 * ms) << "unit " << int(unit) << " at " << t.startUs;
        }
    }
    EXPECT_EQ(counters(0).skipped, 0u);
    EXPECT_EQ(counters(0).polls, 60u);
    EXPECT_EQ(counters(2).skipped, 1u);
    EXPECT_EQ(counters(2).polls + counters(2).skipped, 60u);

    // One offline event for the dead device and its point's timeout sample; a and b online.
    const auto events = eventsOf("dead");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].online);
    EXPECT_EQ(events[0].cause, Quality::Timeout);
    const auto samples = sink.samplesOf("dead", "value");
    ASSERT_EQ(samples.size(), 1u) << "failed probes repeat no sample";
    EXPECT_EQ(samples[0].quality, Quality::Timeout);
    EXPECT_EQ(eventsOf("a").size(), 1u);
    EXPECT_TRUE(eventsOf("a")[0].online);
    EXPECT_EQ(sink.samplesOf("a", "value").size(), 60u);
}

TEST_F(LineWorkerTest, ADeviceThatAnswersAgainIsOnlineAtItsNextProbeAndBackOnItsGrid)
{
    add(device("flaky", 1, 1000));
    line.unit(1).answers = false;
    start();
    runUntil(10'000); // offline at 0.5 s; probes at 1.5, 4, 8.5 s; the next one due at 17 s
    EXPECT_FALSE(worker->deviceOnline(0));
    line.unit(1).answers = true;
    runUntil(20'000);

    const auto polls = line.to(1);
    // 0 (fails), probes at 1.5, 4, 8.5 (fail), 17 (answers), then the grid: 18 and 19 s.
    ASSERT_EQ(polls.size(), 7u);
    EXPECT_EQ(polls[3].startUs, 8'500 * ms);
    EXPECT_EQ(polls[4].startUs, 17'000 * ms);
    EXPECT_EQ(polls[4].result, FailureKind::None);
    EXPECT_EQ(polls[5].startUs, 18'000 * ms);
    EXPECT_EQ(polls[6].startUs, 19'000 * ms);
    EXPECT_TRUE(worker->deviceOnline(0));
    const auto events = eventsOf("flaky");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].online);
    EXPECT_TRUE(events[1].online);
    const auto samples = sink.samplesOf("flaky", "value");
    ASSERT_EQ(samples.size(), 4u); // the timeout, then three ok samples
    EXPECT_EQ(samples[1].quality, Quality::Ok);
    EXPECT_EQ(std::get<std::uint64_t>(samples[1].value), 10u);
}

TEST_F(LineWorkerTest, AnExceptionIsAnAnswerNotAFailure)
{
    add(device("refuses", 1, 1000));
    line.unit(1).exception = 2;
    start();
    runUntil(10'000);

    EXPECT_EQ(line.to(1).size(), 10u) << "no back-off for a device that answers";
    EXPECT_EQ(counters(0).exceptions, 10u);
    EXPECT_EQ(counters(0).probes, 0u);
    EXPECT_TRUE(worker->deviceOnline(0));
    const auto samples = sink.samplesOf("refuses", "value");
    ASSERT_EQ(samples.size(), 10u) << "the point publishes every poll";
    EXPECT_EQ(samples[0].quality, Quality::Exception);
    EXPECT_EQ(samples[0].exceptionCode, 2);
    EXPECT_EQ(samples[0].detail, "ILLEGAL DATA ADDRESS");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(samples[0].value));
}

TEST_F(LineWorkerTest, ALostLinkIsReopenedWithBackoffAndReadingsResume)
{
    add(device("meter", 1, 1000));
    add(device("relay", 2, 1000));
    start();
    runUntil(5'000);
    ASSERT_EQ(line.opens, 1);

    // The adapter is pulled at 5 s and plugged back at 20 s.
    line.brokenLink = "/dev/ttyUSB0: write failed: Input/output error";
    line.openError = "/dev/ttyUSB0: No such file or directory";
    runUntil(20'000);
    line.brokenLink.clear();
    line.openError.clear();
    runUntil(40'000);

    // Lost at 5 s; reopen attempts 1, 2, 4, 8 s apart: 6, 8, 12, 20 s, the last one works.
    ASSERT_EQ(line.openTimesUs.size(), 5u) << ::testing::PrintToString(line.openTimesUs) << logText.str();
    const std::int64_t expected[] = {0, 6000, 8000, 12000, 20000};
    for (std::size_t n = 1; n < 5; ++n) {
        EXPECT_GE(line.openTimesUs[n], expected[n] * ms) << "open " << n;
        EXPECT_LE(line.openTimesUs[n], expected[n] * ms + 5 * ms) << "open " << n;
    }
    EXPECT_EQ(worker->lineCounters().losses, 1u);
    EXPECT_EQ(worker->lineCounters().openFailures, 3u);

    const auto links = sink.all<LinkEvent>();
    ASSERT_EQ(links.size(), 3u) << "up, down once for the whole outage, up";
    EXPECT_TRUE(links[0].up);
    EXPECT_FALSE(links[1].up);
    EXPECT_EQ(links[1].detail, "/dev/ttyUSB0: write failed: Input/output error");
    EXPECT_TRUE(links[2].up);

    // The clock's wall time equals its monotonic time here, so sample times read as both.
    for (const char* name : {"meter", "relay"}) {
        const auto samples = sink.samplesOf(name, "value");
        int linkSamples = 0;
        std::int64_t backAtUs = -1;
        for (const Sample& s : samples) {
            if (s.quality == Quality::Link)
                ++linkSamples;
            if (s.quality == Quality::Ok && s.timeUs > 20'000 * ms && backAtUs < 0)
                backAtUs = s.timeUs;
        }
        EXPECT_EQ(linkSamples, 1) << name;
        // Readings resume right after the reopen, well within one back-off period.
        EXPECT_GT(backAtUs, 0) << name;
        EXPECT_LT(backAtUs, 20'100 * ms) << name;
        const auto events = eventsOf(name);
        ASSERT_EQ(events.size(), 3u) << name; // online, offline (link), online
        EXPECT_EQ(events[1].cause, Quality::Link);
        EXPECT_TRUE(events[2].online);
    }
    // From 21 s on, every second again.
    EXPECT_GE(counters(0).ok, 5u + 19u);
    EXPECT_NE(logText.str().find("<4>line bus: link lost (fake): /dev/ttyUSB0: write failed"),
        std::string::npos)
        << logText.str();
    EXPECT_NE(logText.str().find("<6>line bus: link open (fake) after 3 failed attempts"),
        std::string::npos)
        << logText.str();
}

TEST_F(LineWorkerTest, GapAndConnectPauseKeepTheLineQuiet)
{
    plan->lines[0].timing.connectPauseMs = 300;
    add(device("a", 1, 100)).timing.gapMs = 40;
    add(device("b", 2, 100)).timing.gapMs = 40;
    start();
    runUntil(2000);

    ASSERT_EQ(line.openTimesUs.size(), 1u);
    ASSERT_FALSE(line.log.empty());
    EXPECT_GE(line.log[0].startUs, line.openTimesUs[0] + 300 * ms);
    for (std::size_t n = 1; n < line.log.size(); ++n)
        ASSERT_GE(line.log[n].startUs - line.log[n - 1].endUs, 40 * ms) << "transaction " << n;
}

TEST_F(LineWorkerTest, WritesGoAheadOfDuePollsAndTheirQueueIsBounded)
{
    DevicePlan& d = add(device("drive", 1, 100));
    d.points[0].writable = true;
    d.points.push_back(holding("speed", 20));
    d.points.back().writable = true;
    d.points.back().type = DataType::U32;
    d.points.back().count = 2;
    std::vector<std::vector<Block>> blocks {{blockOf(d)}};
    worker = std::make_unique<LineWorker>(plan, 0, std::move(blocks), line, clock, sink, log, 2);
    runUntil(1);

    std::vector<WriteResult> results;
    auto keep = [&results](const WriteResult& r) { results.push_back(r); };
    PreparedWrite one;
    ASSERT_FALSE(prepareWrite(d.points[0], "1234", one));
    PreparedWrite two;
    ASSERT_FALSE(prepareWrite(d.points[1], "70000", two));
    EXPECT_TRUE(worker->queueWrite(0, 0, one, {"w1", "bus", "drive", "value", "1234"}, keep));
    EXPECT_TRUE(worker->queueWrite(0, 1, two, {"w2", "bus", "drive", "speed", "70000"}, keep));
    EXPECT_FALSE(worker->queueWrite(0, 0, one, {"w3", "bus", "drive", "value", "1"}, keep))
        << "a third write does not fit a queue of two";

    clock.setUs(500 * ms); // polls of slots 1..5 are due as well
    runUntil(700);
    auto first = std::find_if(line.log.begin(), line.log.end(),
        [](const Transaction& t) { return t.startUs >= 500 * ms; });
    ASSERT_LE(std::distance(first, line.log.end()), 4);
    ASSERT_GE(std::distance(first, line.log.end()), 3);
    EXPECT_EQ(first[0].function, fcWriteSingleRegister);
    EXPECT_EQ(first[1].function, fcWriteMultipleRegisters);
    EXPECT_EQ(first[2].function, fcReadHoldingRegisters);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, WriteStatus::Ok);
    EXPECT_EQ(results[0].request.id, "w1");
    EXPECT_EQ(results[0].detail, "FC06 1234");
    EXPECT_EQ(results[1].detail, "FC16 70000");
    EXPECT_EQ(line.unit(1).registers[10], 1234);
    EXPECT_EQ(line.unit(1).registers[20], 1); // 70000 = 0x0001 0x1170
    EXPECT_EQ(line.unit(1).registers[21], 0x1170);
    EXPECT_EQ(sink.all<WriteResult>().size(), 2u) << "each result is a record as well";
    // The poll after the write reads the new value.
    EXPECT_EQ(std::get<std::uint64_t>(sink.samplesOf("drive", "value").back().value), 1234u);
}

TEST_F(LineWorkerTest, WritesFailAtOnceWhileTheLinkIsDownAndAreCancelledOnStop)
{
    DevicePlan& d = add(device("drive", 1, 1000));
    d.points[0].writable = true;
    line.openError = "connect to 10.0.0.9:502: Connection refused";
    start();
    runUntil(100);
    std::vector<WriteResult> results;
    auto keep = [&results](const WriteResult& r) { results.push_back(r); };
    PreparedWrite w;
    ASSERT_FALSE(prepareWrite(d.points[0], "5", w));
    ASSERT_TRUE(worker->queueWrite(0, 0, w, {"", "bus", "drive", "value", "5"}, keep));
    runUntil(200);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, WriteStatus::Link);
    EXPECT_EQ(results[0].detail, "link down: connect to 10.0.0.9:502: Connection refused");

    ASSERT_TRUE(worker->queueWrite(0, 0, w, {"", "bus", "drive", "value", "5"}, keep));
    worker->shutdown();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].status, WriteStatus::Cancelled);
}

// At start-up a write can reach a line before its thread first ran: it waits for that first
// attempt to open the link, and fails at once only if the attempt does.
struct FirstOpenCase
{
    const char* name;
    const char* openError;
    WriteStatus status;
    const char* detail;
};

class WriteBeforeFirstOpen : public LineWorkerTest, public ::testing::WithParamInterface<FirstOpenCase>
{
};

TEST_P(WriteBeforeFirstOpen, WaitsForTheAttempt)
{
    const FirstOpenCase& c = GetParam();
    DevicePlan& d = add(device("drive", 1, 1000));
    d.points[0].writable = true;
    line.openError = c.openError;
    start();
    std::vector<WriteResult> results;
    auto keep = [&results](const WriteResult& r) { results.push_back(r); };
    PreparedWrite w;
    ASSERT_FALSE(prepareWrite(d.points[0], "5", w));
    ASSERT_TRUE(worker->queueWrite(0, 0, w, {"", "bus", "drive", "value", "5"}, keep));
    runUntil(100);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, c.status);
    EXPECT_EQ(results[0].detail, c.detail);
}

INSTANTIATE_TEST_SUITE_P(LineWorker, WriteBeforeFirstOpen,
    ::testing::Values(FirstOpenCase {"opens", "", WriteStatus::Ok, "FC06 5"},
        FirstOpenCase {"refused", "connect to 10.0.0.9:502: Connection refused", WriteStatus::Link,
            "link down: connect to 10.0.0.9:502: Connection refused"}),
    [](const ::testing::TestParamInfo<FirstOpenCase>& info) { return std::string(info.param.name); });

TEST_F(LineWorkerTest, ABitFieldWriteKeepsTheRegistersOtherBits)
{
    DevicePlan& d = add(device("io", 1, 1000));
    PointPlan field = holding("mode", 30);
    field.bitOffset = 4;
    field.bitWidth = 3;
    field.writable = true;
    d.points.push_back(field);
    line.unit(1).registers[30] = 0xFF0F;
    start();
    runUntil(10);
    PreparedWrite w;
    ASSERT_FALSE(prepareWrite(d.points[1], "5", w));
    std::vector<WriteResult> results;
    ASSERT_TRUE(worker->queueWrite(0, 1, w, {"", "bus", "io", "mode", "5"},
        [&results](const WriteResult& r) { results.push_back(r); }));
    runUntil(100);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, WriteStatus::Ok) << results[0].detail;
    EXPECT_EQ(line.unit(1).registers[30], 0xFF5F);
}

} // namespace
} // namespace kalvenor::acquire
