// The record stream's JSON form, and the bounded queue between the line workers and the
// outputs.
#include "acquire/json_lines.h"
#include "acquire/record_stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <thread>

namespace kalvenor::acquire {
namespace {

using nlohmann::json;

std::shared_ptr<Plan> onePointPlan()
{
    auto plan = std::make_shared<Plan>();
    plan->lines.emplace_back();
    LinePlan& line = plan->lines[0];
    line.name = "bus1";
    line.devices.emplace_back();
    line.devices[0].name = "meter";
    line.devices[0].points.emplace_back();
    PointPlan& p = line.devices[0].points[0];
    p.name = "voltage";
    p.type = DataType::U16;
    p.unitOfMeasure = "V";
    return plan;
}

// 2026-12-13T03:51:26.123456Z
constexpr std::int64_t wall = 1797133886123456;

struct SampleCase
{
    const char* name;
    SampleValue value;
    Quality quality;
    int code;
    const char* detail;
    const char* expected;
};

// clang-format off
const SampleCase sampleCases[] = {
    {"integer", std::uint64_t {230}, Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":230,"type":"u16","unit":"V"})j"},
    {"large integer stays exact", std::uint64_t {18446744073709551615u}, Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":18446744073709551615,"type":"u16","unit":"V"})j"},
    {"float, shortest form", 230.1, Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":230.1,"type":"u16","unit":"V"})j"},
    {"NaN as a string", std::numeric_limits<double>::quiet_NaN(), Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":"nan","type":"u16","unit":"V"})j"},
    {"minus infinity", -std::numeric_limits<double>::infinity(), Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":"-inf","type":"u16","unit":"V"})j"},
    {"exception", std::monostate {}, Quality::Exception, 2, "ILLEGAL DATA ADDRESS",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"exception","value":null,"type":"u16","unit":"V","exception":2,"detail":"ILLEGAL DATA ADDRESS"})j"},
    {"timeout", std::monostate {}, Quality::Timeout, 0, "no reply within 1000 ms",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"timeout","value":null,"type":"u16","unit":"V","detail":"no reply within 1000 ms"})j"},
    {"negative integer", std::int64_t {-32768}, Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":-32768,"type":"u16","unit":"V"})j"},
    {"coil", true, Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":true,"type":"u16","unit":"V"})j"},
    {"whole float keeps its point", 230.0, Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":230.0,"type":"u16","unit":"V"})j"},
    {"large float with an exponent", 1e20, Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":1e+20,"type":"u16","unit":"V"})j"},
    {"small float", -1.5e-7, Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":-1.5e-07,"type":"u16","unit":"V"})j"},
    {"text with quotes and control characters", std::string("a\"b\\c\n\x01\x7f"), Quality::Ok, 0, "",
     R"j({"record":"sample","seq":7,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"voltage","quality":"ok","value":"a\"b\\c\n\u0001)j" "\x7f" R"j(","type":"u16","unit":"V"})j"},
    {"text from a device, not UTF-8", std::string("ab\xff"), Quality::Ok, 0, "",
     "{\"record\":\"sample\",\"seq\":7,\"time\":\"2026-12-13T03:51:26.123Z\",\"line\":\"bus1\",\"device\":\"meter\",\"point\":\"voltage\",\"quality\":\"ok\",\"value\":\"ab\xEF\xBF\xBD\",\"type\":\"u16\",\"unit\":\"V\"}"},
};
// clang-format on

TEST(JsonLines, Samples)
{
    // Each row reuses this one-point plan, so every expected line carries "type":"u16" and
    // "unit":"V" from the plan, whatever value the row holds. Only the value, quality, exception
    // code and detail change from row to row.
    auto plan = onePointPlan();
    for (const SampleCase& c : sampleCases) {
        SCOPED_TRACE(c.name);
        Sample s;
        // A PlanPlace holds the shared plan next to raw pointers into its lines, device and point.
        // The plan is not changed after this, so the pointers stay valid for the whole loop.
        s.place = {plan, &plan->lines[0], &plan->lines[0].devices[0], &plan->lines[0].devices[0].points[0]};
        s.value = c.value;
        s.quality = c.quality;
        s.exceptionCode = c.code;
        s.detail = c.detail;
        // The output carries milliseconds only. The microsecond part .123456 of this time prints
        // as .123, cut short rather than rounded.
        s.timeUs = wall;
        // The record number given here is what appears as "seq":7. The comparison is exact string
        // equality, so key order, number formatting and escaping must all match the table byte for
        // byte.
        EXPECT_EQ(toJsonLine(Record {7, s}), c.expected);
    }
}

// Covers the three record kinds other than samples: device state changes, link state changes and
// write results. It shows which keys appear and which are left out when a field is empty.
TEST(JsonLines, EventsAndWriteResults)
{
    const std::shared_ptr<const Plan> plan = onePointPlan();
    const LinePlan* line = &plan->lines[0];
    // A place with a device but no point. The device record it produces has "line" and "device"
    // but no "point" key.
    const PlanPlace atDevice {plan, line, &line->devices[0], nullptr};
    // A place with neither device nor point. The link record names only the line.
    const PlanPlace atLine {plan, line, nullptr, nullptr};
    // Going offline with a timeout writes state, quality and detail together.
    DeviceEvent offline {atDevice, false, Quality::Timeout, "no reply within 1000 ms (2 attempts)", wall};
    EXPECT_EQ(toJsonLine(Record {1, offline}),
        R"j({"record":"device","seq":1,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","state":"offline","quality":"timeout","detail":"no reply within 1000 ms (2 attempts)"})j");
    // Coming online with Ok quality and an empty detail writes only "state":"online", with no
    // quality or detail key. Compare the offline record above.
    DeviceEvent online {atDevice, true, Quality::Ok, "", wall};
    EXPECT_EQ(toJsonLine(Record {2, online}),
        R"j({"record":"device","seq":2,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","state":"online"})j");
    // A link going down carries the link's own description under "link" and the error text under
    // "detail".
    LinkEvent down {atLine, false, "rtu /dev/ttyUSB0 9600 8N1",
        "/dev/ttyUSB0: No such file or directory", wall};
    EXPECT_EQ(toJsonLine(Record {3, down}),
        R"j({"record":"link","seq":3,"time":"2026-12-13T03:51:26.123Z","line":"bus1","state":"down","link":"rtu /dev/ttyUSB0 9600 8N1","detail":"/dev/ttyUSB0: No such file or directory"})j");
    // The first field of the request is its id, written as "id":"7". Status Ok with code 0 writes
    // no "exception" key.
    WriteResult ok {{"7", "bus1", "meter", "setpoint", "21.5"}, WriteStatus::Ok, 0, "FC06 215", wall};
    EXPECT_EQ(toJsonLine(Record {4, ok}),
        R"j({"record":"write","seq":4,"time":"2026-12-13T03:51:26.123Z","id":"7","line":"bus1","device":"meter","point":"setpoint","value":"21.5","status":"ok","detail":"FC06 215"})j");
    // An empty id leaves the "id" key out entirely. Exception status with code 3 adds
    // "exception":3 before the detail.
    WriteResult refused {{"", "bus1", "meter", "setpoint", "9"}, WriteStatus::Exception, 3,
        "ILLEGAL DATA VALUE", wall};
    EXPECT_EQ(toJsonLine(Record {5, refused}),
        R"j({"record":"write","seq":5,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter","point":"setpoint","value":"9","status":"exception","exception":3,"detail":"ILLEGAL DATA VALUE"})j");
}

// Names come from the plan file, which may give them any text.
TEST(JsonLines, NamesAreEscapedAndUtf8PassesThrough)
{
    auto plan = onePointPlan();
    plan->lines[0].name = "bus \"A\"";
    plan->lines[0].devices[0].name = "m\\eter\t1";
    plan->lines[0].devices[0].points[0].name = "température";
    plan->lines[0].devices[0].points[0].unitOfMeasure = "°C";
    Sample s;
    s.place = {plan, &plan->lines[0], &plan->lines[0].devices[0], &plan->lines[0].devices[0].points[0]};
    s.value = std::uint64_t {21};
    s.timeUs = wall;
    const std::string line = toJsonLine(Record {9, s});
    EXPECT_EQ(line,
        R"j({"record":"sample","seq":9,"time":"2026-12-13T03:51:26.123Z","line":"bus \"A\"","device":"m\\eter\t1","point":"température","quality":"ok","value":21,"type":"u16","unit":"°C"})j");
    // Parsing the line back with a real JSON parser shows the escaped names come back exactly as
    // they were set.
    const json parsed = json::parse(line);
    EXPECT_EQ(parsed["line"], "bus \"A\"");
    EXPECT_EQ(parsed["device"], "m\\eter\t1");
}

// One line after another in the same thread, across seconds and back: no time is left over
// from the line before.
TEST(JsonLines, SuccessiveLinesEachCarryTheirOwnTime)
{
    auto plan = onePointPlan();
    const PlanPlace atLine {plan, &plan->lines[0], nullptr, nullptr};
    // Each row pairs a wall time in microseconds with the UTC text expected for it.
    const struct
    {
        std::int64_t wallUs;
        const char* time;
    } cases[] = {
        {wall, "2026-12-13T03:51:26.123Z"},
        {wall + 876544, "2026-12-13T03:51:27.000Z"},
        {wall + 5000, "2026-12-13T03:51:26.128Z"},
        {-1000, "1969-12-31T23:59:59.999Z"},
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400999999, "2000-02-29T00:00:00.999Z"},
    };
    // Each time goes through both toJsonLine and isoTimeUtc. The rows move forward across a second
    // boundary and then back within the same second, so a formatter that kept state from the line
    // before would print a wrong second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        // Worked numbers for the rows: wall + 876544 lands exactly on .000 of the next second,
        // because .123456 + .876544 makes a whole second. Then wall + 5000 gives .128456, which
        // prints .128. Next, -1000 is one millisecond before zero and prints .999 of the second
        // before, so negative times round down, not toward zero. Finally ...999999 prints .999,
        // cut short, not carried into the next second.
        const LinkEvent up {atLine, true, "tcp 127.0.0.1:502", "", c.wallUs};
        EXPECT_EQ(json::parse(toJsonLine(Record {1, up}))["time"], c.time);
        EXPECT_EQ(isoTimeUtc(c.wallUs), c.time);
    }
}

// The same three edge values as above, checked directly: zero, a time whose last microseconds must
// be cut short, and a negative time.
TEST(JsonLines, TimesAreUtcWithMilliseconds)
{
    EXPECT_EQ(isoTimeUtc(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(isoTimeUtc(951782400999999), "2000-02-29T00:00:00.999Z");
    EXPECT_EQ(isoTimeUtc(-1000), "1969-12-31T23:59:59.999Z");
}

TEST(RecordStream, AFullQueueDropsAndCountsAndLeavesAGapInTheSequence)
{
    // A queue with room for three records.
    RecordStream stream(3);
    // Sequence 0 is passed in, but the stream numbers records itself. These five get 1..5 whether
    // or not they are kept.
    for (int i = 0; i < 5; ++i)
        stream.publish(Record {0, WriteResult {}});
    // published() counts every record offered, the two dropped ones included.
    EXPECT_EQ(stream.published(), 5u);
    EXPECT_EQ(stream.dropped(), 2u);
    std::vector<Record> taken;
    // A zero timeout still returns true and hands over everything queued at once, three records
    // here.
    ASSERT_TRUE(stream.take(taken, 0));
    ASSERT_EQ(taken.size(), 3u);
    // The records kept are the first three, numbered 1..3. A full queue refuses the newest records
    // and keeps the older ones.
    EXPECT_EQ(taken[2].sequence, 3u);
    // The next record is numbered 6. The dropped records 4 and 5 used up their numbers, so a
    // reader can see the gap.
    stream.publish(Record {0, WriteResult {}});
    ASSERT_TRUE(stream.take(taken, 0));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].sequence, 6u) << "records 4 and 5 were dropped";
    // highWater() is the deepest the queue got. Here that is its full capacity of three.
    EXPECT_EQ(stream.highWater(), 3u);
    stream.close();
    // Once closed and drained, take returns false at once instead of waiting out the 1000 ms.
    EXPECT_FALSE(stream.take(taken, 1000)) << "closed and empty ends at once";
}

TEST(RecordStream, ABatchIsNumberedInOrderAndWhatDoesNotFitIsDropped)
{
    // Capacity 4 with one record already queued leaves room for three.
    RecordStream stream(4);
    stream.publish(Record {0, WriteResult {}});
    std::vector<Record> batch(5);
    // Worked numbers: 1 + 5 = 6 published. Three of the batch fit, so 2 are dropped.
    stream.publishBatch(batch);
    EXPECT_EQ(stream.published(), 6u);
    EXPECT_EQ(stream.dropped(), 2u);
    std::vector<Record> taken;
    ASSERT_TRUE(stream.take(taken, 0));
    ASSERT_EQ(taken.size(), 4u);
    // The queued record and the three batch records that fit come out numbered 1..4. A batch is
    // numbered in its own order, right after what came before.
    for (std::size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(taken[i].sequence, i + 1);
    EXPECT_EQ(stream.highWater(), 4u);
    stream.close();
    std::vector<Record> late(2);
    // After close, every record offered is dropped and counted, so 2 more makes 4 in all.
    stream.publishBatch(late);
    EXPECT_EQ(stream.dropped(), 4u) << "a closed stream takes nothing";
}

// The default capacity is two seconds' worth of the plan's samples, kept between 10000 and 100000.
// Worked numbers: 2 devices × 10 points at 1 s is 20 per second, or 40 in two seconds, so the
// floor of 10000 applies. 1000 × 20 at 1 s is 20000 per second, giving 40000. At 2 s it is 10000
// per second, giving 20000. At 100 ms it is 200000 per second, giving 400000, so the cap of 100000
// applies.
TEST(RecordStream, TheDefaultQueueHoldsTwoSecondsOfThePlanWithinBounds)
{
    struct Case
    {
        const char* name;
        int devices;
        int points;
        std::int64_t intervalMs;
        std::size_t expected;
    };
    const Case cases[] = {
        {"small plan: the least", 2, 10, 1000, 10000},
        {"1000 devices of 20 points at 1 s", 1000, 20, 1000, 40000},
        {"half as often, half as many", 1000, 20, 2000, 20000},
        {"100 ms polls: the most", 1000, 20, 100, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan plan;
        plan.lines.emplace_back();
        plan.lines[0].devices.resize(static_cast<std::size_t>(c.devices));
        for (DevicePlan& device : plan.lines[0].devices) {
            // Only each point's intervalMs is set. The capacity is worked out from points and
            // their intervals, with device timing left at its defaults.
            device.points.resize(static_cast<std::size_t>(c.points));
            for (PointPlan& point : device.points)
                point.intervalMs = c.intervalMs;
        }
        EXPECT_EQ(defaultQueueCapacity(plan), c.expected);
    }
}

// Records that arrive while the pump gathers a burst are delivered in order and flushed once
// the stream has gone quiet, without waiting for another record.
class CountingConsumer final : public RecordConsumer
{
public:
    // Called from the pump's thread while the test thread may be reading, so the list is guarded
    // by the mutex.
    void consume(const Record& record) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        sequences.push_back(record.sequence);
    }
    // Marks every record consumed so far as flushed and wakes the test thread that waits on
    // flushedUpTo.
    void idle() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        flushedUpTo = sequences.size();
        flushed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable flushed;
    std::vector<std::uint64_t> sequences;
    // How many sequences had arrived at the last idle() call. It only moves forward.
    std::size_t flushedUpTo = 0;
};

TEST(RecordStream, ThePumpFlushesABurstOnceTheStreamGoesQuiet)
{
    // Capacity 100000 is far above the 14000 records sent, so a drop here would show a fault in
    // the stream, not a full queue.
    RecordStream stream(100000);
    CountingConsumer consumer;
    StreamPump pump(stream, {&consumer});
    pump.start();
    std::vector<std::thread> lines;
    // Four threads each publish 500 batches of 7, 14000 records in all, racing for the stream.
    for (int l = 0; l < 4; ++l) {
        lines.emplace_back([&stream] {
            for (int i = 0; i < 500; ++i) {
                std::vector<Record> block(7);
                stream.publishBatch(block);
            }
        });
    }
    for (std::thread& t : lines)
        t.join();
    {
        std::unique_lock<std::mutex> lock(consumer.mutex);
        // Waits up to 10 s for an idle() that covers all 14000 records. No record is published
        // after the threads join, so only the pump noticing the quiet queue can bring that idle()
        // about.
        EXPECT_TRUE(consumer.flushed.wait_for(
            lock, std::chrono::seconds(10), [&] { return consumer.flushedUpTo == 4u * 500 * 7; }))
            << "flushed " << consumer.flushedUpTo;
    }
    pump.finish();
    EXPECT_EQ(stream.dropped(), 0u);
    ASSERT_EQ(consumer.sequences.size(), 4u * 500 * 7);
    // Records come out numbered 1..14000 with no gap or repeat, even though four threads published
    // at once.
    for (std::size_t i = 0; i < consumer.sequences.size(); ++i)
        ASSERT_EQ(consumer.sequences[i], i + 1);
}

// Many lines polling out of step make a steady trickle of records that never leaves the queue
// dry for the whole gathering time: the pump must still flush every few milliseconds, not
// only once the trickle stops.
TEST(RecordStream, ASteadyTrickleIsFlushedWhileItLasts)
{
    RecordStream stream(100000);
    CountingConsumer consumer;
    // The third argument is the flush period in milliseconds that the comment below counts on: a
    // flush every 5 ms.
    StreamPump pump(stream, {&consumer}, 5);
    pump.start();
    std::size_t flushedWhileTrickling = 0;
    std::size_t flushes = 0;
    std::size_t lastSeen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Publishes about one record per millisecond for 300 ms. After each record it looks at
    // flushedUpTo and counts every change it sees as one flush made while the trickle lasts.
    while (std::chrono::steady_clock::now() < end) {
        stream.publish(Record {0, WriteResult {}});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The lock keeps this read from racing the pump thread's update in idle().
        std::lock_guard<std::mutex> guard(consumer.mutex);
        if (consumer.flushedUpTo != lastSeen) {
            lastSeen = consumer.flushedUpTo;
            ++flushes;
            flushedWhileTrickling = consumer.flushedUpTo;
        }
    }
    pump.finish();
    // Some 300 records in 300 ms: a flush every 5 ms would make about 50; a pump that waits
    // for a quiet queue makes none until the end.
    EXPECT_GE(flushes, 5u) << flushedWhileTrickling << " records flushed while trickling";
}

// A consumer that stalls until released, as a pipe nobody reads does.
class StalledConsumer final : public RecordConsumer
{
public:
    // Blocks the pump's thread inside the first record until go is set. Each later record passes
    // straight through once released.
    void consume(const Record& record) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [this] { return go; });
        sequences.push_back(record.sequence);
    }
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    std::vector<std::uint64_t> sequences;
};

TEST(RecordStream, AStalledOutputCostsRecordsNotMemoryAndGetsTheRestOnFinish)
{
    // A queue of 100 records in front of a consumer that never returns, until released.
    RecordStream stream(100);
    StalledConsumer consumer;
    StreamPump pump(stream, {&consumer});
    pump.start();
    // With the pump stuck on its first record, almost all of these 100000 records have nowhere to
    // go.
    for (int i = 0; i < 100000; ++i)
        stream.publish(Record {0, WriteResult {}});
    // The queue never grows past its capacity, however long the output stalls.
    EXPECT_LE(stream.highWater(), 100u);
    // Everything beyond the 100 queued records is dropped. The check leaves 256 records of slack
    // for those the pump took out of the queue before it stalled.
    EXPECT_GE(stream.dropped(), 100000u - 100u - 256u);
    {
        std::lock_guard<std::mutex> guard(consumer.mutex);
        // go is set under the mutex and then notified, so the wait in consume cannot miss the
        // change.
        consumer.go = true;
    }
    consumer.released.notify_all();
    // After release, finish hands the consumer whatever is still queued or held by the pump.
    pump.finish();
    // Every record that was not dropped reaches the consumer exactly once.
    EXPECT_EQ(consumer.sequences.size(), 100000u - stream.dropped());
    // Drops leave gaps but never reorder: what arrives is still in ascending sequence.
    EXPECT_TRUE(std::is_sorted(consumer.sequences.begin(), consumer.sequences.end()));
}

} // namespace
} // namespace kalvenor::acquire
