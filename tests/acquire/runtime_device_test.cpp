// The acquisition runtime, threads and all, against real devices: the demo device on loopback
// TCP and on a pty, pymodbus's server on both, a USB adapter pulled and plugged back (the pty
// vanishes, then a new one appears under the same name) and a TCP device restarted.
#include "acquire/plan_reader.h"
#include "acquire/runtime.h"
#include "demo/demo_device.h"
#include "tests/support/line_simulator.h"
#include "tests/support/other_process.h"
#include "tests/support/pymodbus_device.h"
#include "tests/support/tcp_serial_gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace kalvenor::acquire {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps every record, and lets the test wait for the one it expects.
class Collector final : public RecordSink
{
public:
    // The sequence is assigned under the same lock as the push, so sequence numbers rise in the
    // vector's order even when several runtime threads publish at once.
    void publish(Record&& record) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            record.sequence = ++m_sequence;
            m_records.push_back(std::move(record));
        }
        // Notifies after releasing the lock, so a woken waiter can take it at once. Each new
        // record re-runs every waiting predicate.
        m_changed.notify_all();
    }

    // Waits until pred holds for the records so far, at most timeout.
    bool waitFor(const std::function<bool(const std::vector<Record>&)>& pred,
        std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate runs under the mutex against the live vector, so it must not call
        // records() or size(), which lock again. The result is false only if the timeout passes
        // with the predicate still false.
        return m_changed.wait_for(lock, timeout, [&] { return pred(m_records); });
    }

    std::vector<Record> records()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Returns a copy, so callers can scan and keep pointers into it without holding the lock
        // while the runtime keeps publishing.
        return m_records;
    }

    std::size_t size()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_records.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Record> m_records;
    std::uint64_t m_sequence = 0;
};

// Scans to the end and keeps the last match, giving the newest sample. The pointer points into the
// vector passed in and lives only as long as that vector. `from` lets a caller ignore records from
// before some event.
const Sample* lastSample(const std::vector<Record>& records, const std::string& line,
    const std::string& device, const std::string& point, std::size_t from = 0)
{
    const Sample* found = nullptr;
    for (std::size_t i = from; i < records.size(); ++i) {
        const Sample* s = std::get_if<Sample>(&records[i].body);
        if (s && s->place.line->name == line && s->place.device->name == device
            && s->place.point->name == point)
            found = s;
    }
    return found;
}

// Unlike lastSample, stops at the first Ok sample, so an earlier success counts even if later
// samples of the point failed.
bool hasOk(const std::vector<Record>& records, const std::string& line, const std::string& device,
    const std::string& point, std::size_t from = 0)
{
    for (std::size_t i = from; i < records.size(); ++i) {
        const Sample* s = std::get_if<Sample>(&records[i].body);
        if (s && s->quality == Quality::Ok && s->place.line->name == line
            && s->place.device->name == device && s->place.point->name == point)
            return true;
    }
    return false;
}

// Generic search over one record body type, used for DeviceEvent, LinkEvent and WriteResult.
template <typename T>
bool any(const std::vector<Record>& records, const std::function<bool(const T&)>& pred,
    std::size_t from = 0)
{
    for (std::size_t i = from; i < records.size(); ++i) {
        if (const T* body = std::get_if<T>(&records[i].body); body && pred(*body))
            return true;
    }
    return false;
}

std::shared_ptr<const Plan> planFrom(const std::string& text)
{
    PlanReadResult result = readPlanText(text, "test.toml");
    std::string errors;
    for (const PlanError& e : result.errors)
        errors += formatPlanError(e) + "\n";
    // EXPECT rather than ASSERT, because this helper returns a value. A bad plan is reported with
    // its errors and text, and the test goes on with whatever plan was read.
    EXPECT_TRUE(result.ok()) << errors << text;
    return std::make_shared<const Plan>(std::move(result.plan));
}

// The demo device's (and pymodbus's) map as points: one of each type and table, a bit field,
// a scaled register, a register past the map, and points to write.
std::string mapPoints()
{
    // The same block of points is pasted under several devices, so every line and device reads the
    // same addresses. The setpoint and relay points are writable and are checked by the write
    // tests.
    return R"(
    [[line.device.point]]
    name = "h10"
    table = "holding"
    address = 10
    [[line.device.point]]
    name = "h20_scaled"
    table = "holding"
    address = 20
    scale = 0.1
    unit_of_measure = "V"
    [[line.device.point]]
    name = "h255_bits"
    table = "holding"
    address = 255
    type = "bits"
    bit = 4
    bits = 3
    [[line.device.point]]
    name = "u32"
    table = "input"
    address = 100
    type = "u32"
    [[line.device.point]]
    name = "s32"
    table = "input"
    address = 102
    type = "s32"
    [[line.device.point]]
    name = "f32"
    table = "input"
    address = 104
    type = "f32"
    [[line.device.point]]
    name = "f64"
    table = "input"
    address = 106
    type = "f64"
    [[line.device.point]]
    name = "s64"
    table = "input"
    address = 110
    type = "s64"
    [[line.device.point]]
    name = "f32_cdab"
    table = "input"
    address = 114
    type = "f32"
    order = "CDAB"
    [[line.device.point]]
    name = "text"
    table = "input"
    address = 120
    type = "ascii"
    count = 8
    [[line.device.point]]
    name = "coil3"
    table = "coil"
    address = 3
    [[line.device.point]]
    name = "coil4"
    table = "coil"
    address = 4
    [[line.device.point]]
    name = "discrete1"
    table = "discrete"
    address = 1
    [[line.device.point]]
    name = "setpoint"
    table = "holding"
    address = 500
    writable = true
    min = 0
    max = 1000
    [[line.device.point]]
    name = "relay"
    table = "coil"
    address = 7
    writable = true
)";
}

void expectMapValues(const std::vector<Record>& records, const std::string& line,
    const std::string& device)
{
    SCOPED_TRACE(line + "/" + device);
    // On a missing sample it records a failure and returns an empty SampleValue, so the
    // comparisons below fail too but the remaining points are still checked.
    auto value = [&](const char* point) -> SampleValue {
        const Sample* s = lastSample(records, line, device, point);
        if (!s) {
            ADD_FAILURE() << "no sample of " << point;
            return {};
        }
        EXPECT_EQ(s->quality, Quality::Ok) << point << ": " << s->detail;
        return s->value;
    };
    EXPECT_EQ(value("h10"), SampleValue(std::uint64_t {10}));
    EXPECT_EQ(value("h20_scaled"), SampleValue(2.0));
    EXPECT_EQ(value("h255_bits"), SampleValue(std::uint64_t {7})); // 0x00FF: bits 4..6
    EXPECT_EQ(value("u32"), SampleValue(std::uint64_t {123456789}));
    EXPECT_EQ(value("s32"), SampleValue(std::int64_t {-123456}));
    EXPECT_EQ(value("f32"), SampleValue(3.1415927));
    EXPECT_EQ(value("f64"), SampleValue(2.718281828459045));
    EXPECT_EQ(value("s64"), SampleValue(std::int64_t {-1234567890123}));
    EXPECT_EQ(value("f32_cdab"), SampleValue(3.1415927));
    EXPECT_EQ(value("text"), SampleValue(std::string("Kalvenor demo   ")));
    EXPECT_EQ(value("coil3"), SampleValue(true));
    EXPECT_EQ(value("coil4"), SampleValue(false));
    EXPECT_EQ(value("discrete1"), SampleValue(true));
}

// Includes the two writable points as well as the ones expectMapValues checks, so allPointsRead
// also waits for setpoint and relay to be read Ok.
const char* mapPointNames[] = {"h10", "h20_scaled", "h255_bits", "u32", "s32", "f32", "f64", "s64",
    "f32_cdab", "text", "coil3", "coil4", "discrete1", "setpoint", "relay"};

std::function<bool(const std::vector<Record>&)> allPointsRead(std::string line, std::string device)
{
    // Captures line and device by value, because the returned predicate is called long after this
    // function has returned.
    return [line, device](const std::vector<Record>& records) {
        for (const char* point : mapPointNames) {
            if (!hasOk(records, line, device, point))
                return false;
        }
        return true;
    };
}

struct WriteWaiter
{
    std::mutex mutex;
    std::condition_variable done;
    std::vector<WriteResult> results;

    // The callback captures this, so each test stops the runtime before its WriteWaiter goes out
    // of scope.
    WriteCallback callback()
    {
        return [this](const WriteResult& r) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                results.push_back(r);
            }
            done.notify_all();
        };
    }
    bool waitFor(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for at least n results, in whatever order they come. Tests match them by request
        // id or take the only one.
        return done.wait_for(lock, 5s, [&] { return results.size() >= n; });
    }
};

class RuntimeDevices : public ::testing::Test
{
protected:
    // The logger writes into this stream at Debug level, so tests can search the exact warning and
    // info lines the runtime emitted.
    std::ostringstream logText;
    Logger log {logText, LogLevel::Debug};
    Collector records;
};

TEST_F(RuntimeDevices, DemoDeviceOnTcpAndRtuAtOnceEveryTypeAndTable)
{
    demo::DemoDevice device;
    std::string error;
    // Port 0 lets the system pick a free port, which tcpPort() then supplies to the plan.
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    ASSERT_TRUE(device.startRtu(error)) << error;
    const auto plan = planFrom(R"(
[[line]]
name = "tcp"
tcp = "127.0.0.1:)" + std::to_string(device.tcpPort()) + R"("
timeout_ms = 500
interval_ms = 100
  [[line.device]]
  name = "demo"
  unit = 1
)" + mapPoints() + R"(
    [[line.device.point]]
    name = "past_the_map"
    table = "holding"
    address = 10000
[[line]]
name = "rtu"
rtu = ")" + device.rtuPath() + R"("
baud = 115200
timeout_ms = 150
retries = 0
interval_ms = 100
backoff_min_ms = 200
backoff_max_ms = 400
  [[line.device]]
  name = "unit2"
  unit = 2
)" + mapPoints() + R"(
    [[line.device.point]]
    name = "unit_id"
    table = "input"
    address = 3
  [[line.device]]
  name = "ghost"
  unit = 9
    [[line.device.point]]
    name = "h0"
    table = "holding"
    address = 0
)");
    Runtime runtime(records, log);
    runtime.start(plan);
    // One wait covers both lines, the unit id, and the ghost unit going offline. Nothing answers
    // unit 9, so its offline event is what ends the wait for it.
    ASSERT_TRUE(records.waitFor([](const std::vector<Record>& r) {
        return allPointsRead("tcp", "demo")(r) && allPointsRead("rtu", "unit2")(r)
            && hasOk(r, "rtu", "unit2", "unit_id")
            && any<DeviceEvent>(r, [](const DeviceEvent& e) {
                   return e.place.device->name == "ghost" && !e.online;
               });
    })) << records.size() << " records";
    // Stopping before taking the records means the runtime publishes nothing further, so `all` is
    // final.
    runtime.stop();
    const auto all = records.records();
    expectMapValues(all, "tcp", "demo");
    expectMapValues(all, "rtu", "unit2");
    EXPECT_EQ(lastSample(all, "rtu", "unit2", "unit_id")->value, SampleValue(std::uint64_t {2}));

    const Sample* past = lastSample(all, "tcp", "demo", "past_the_map");
    ASSERT_NE(past, nullptr);
    // Exception code 2 is Modbus's illegal data address: the device answered for address 10000
    // with an exception rather than data.
    EXPECT_EQ(past->quality, Quality::Exception);
    EXPECT_EQ(past->exceptionCode, 2);
    // A device that replies with an exception is still answering, so it must not produce an
    // offline event.
    EXPECT_FALSE(any<DeviceEvent>(all, [](const DeviceEvent& e) {
        return e.place.device->name == "demo" && !e.online;
    })) << "an exception leaves the device online";

    const Sample* ghost = lastSample(all, "rtu", "ghost", "h0");
    ASSERT_NE(ghost, nullptr);
    EXPECT_EQ(ghost->quality, Quality::Timeout);
    // The sample's time is when the reply came: now, give or take the test's few seconds.
    const Sample* h10 = lastSample(all, "tcp", "demo", "h10");
    // Sample times are wall-clock microseconds since the epoch. The sample must not be in the
    // future and must be within 10 s of now.
    const auto wallNow = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                             .count();
    EXPECT_LT(wallNow - h10->timeUs, 10'000'000);
    EXPECT_GE(wallNow, h10->timeUs);
    // The leading <4> is the priority prefix of a warning. The 150 ms is the line's timeout_ms
    // from the plan.
    EXPECT_NE(logText.str().find("<4>line rtu device ghost: offline: timeout: no reply within 150 ms"),
        std::string::npos)
        << logText.str();
}

TEST_F(RuntimeDevices, WritesReachTheDemoDeviceAndBadOnesAreRefusedBeforeSending)
{
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    ASSERT_TRUE(device.startRtu(error)) << error;
    const auto plan = planFrom(R"(
[[line]]
name = "tcp"
tcp = "127.0.0.1:)" + std::to_string(device.tcpPort()) + R"("
interval_ms = 100
  [[line.device]]
  name = "demo"
  unit = 1
)" + mapPoints() + R"(
[[line]]
name = "rtu"
rtu = ")" + device.rtuPath() + R"("
baud = 115200
interval_ms = 100
  [[line.device]]
  name = "unit1"
  unit = 1
    [[line.device.point]]
    name = "scaled"
    table = "holding"
    address = 600
    type = "f32"
    scale = 2
    offset = 1
    writable = true
)");
    Runtime runtime(records, log);
    runtime.start(plan);
    // Writes are submitted only once the TCP device has been read in full, so the line is up when
    // they arrive.
    ASSERT_TRUE(records.waitFor(allPointsRead("tcp", "demo")));

    WriteWaiter writes;
    runtime.submitWrite({"a", "tcp", "demo", "setpoint", "42"}, writes.callback());
    runtime.submitWrite({"b", "tcp", "demo", "relay", "on"}, writes.callback());
    runtime.submitWrite({"c", "rtu", "unit1", "scaled", "4"}, writes.callback());
    // Writes d, e and f are each invalid in a different way: above the point's max, an unknown
    // point, and an input-table point. Their results are Invalid, with the reasons checked below.
    runtime.submitWrite({"d", "tcp", "demo", "setpoint", "1001"}, writes.callback());
    runtime.submitWrite({"e", "tcp", "demo", "nonesuch", "1"}, writes.callback());
    runtime.submitWrite({"f", "tcp", "demo", "u32", "1"}, writes.callback());
    // All six results must come back, the refused ones included, before anything is checked.
    ASSERT_TRUE(writes.waitFor(6));
    const std::size_t afterWrites = records.size();
    // Only samples published after every result came back count, so 42 must come from a poll after
    // the write and not from before it.
    ASSERT_TRUE(records.waitFor([afterWrites](const std::vector<Record>& r) {
        const Sample* s = lastSample(r, "tcp", "demo", "setpoint", afterWrites);
        return s && s->value == SampleValue(std::uint64_t {42});
    })) << "the next poll reads the written value";
    runtime.stop();

    // Indexed by request id, because results may arrive in any order.
    std::map<std::string, WriteResult> byId;
    for (const WriteResult& r : writes.results)
        byId[r.request.id] = r;
    EXPECT_EQ(byId["a"].status, WriteStatus::Ok) << byId["a"].detail;
    // The detail names the function code used: FC06 for one register, FC05 for a coil, and FC16
    // for the two registers of an f32.
    EXPECT_EQ(byId["a"].detail, "FC06 42");
    EXPECT_EQ(device.holdingRegister(500), 42);
    EXPECT_EQ(byId["b"].status, WriteStatus::Ok) << byId["b"].detail;
    EXPECT_EQ(byId["b"].detail, "FC05 on");
    EXPECT_TRUE(device.coil(7));
    // (4 - 1) / 2 = 1.5 as an f32: 0x3FC0 0x0000, with FC16.
    EXPECT_EQ(byId["c"].status, WriteStatus::Ok) << byId["c"].detail;
    EXPECT_EQ(byId["c"].detail, "FC16 1.5");
    EXPECT_EQ(device.holdingRegister(600), 0x3FC0);
    EXPECT_EQ(device.holdingRegister(601), 0x0000);
    EXPECT_EQ(byId["d"].status, WriteStatus::Invalid);
    EXPECT_EQ(byId["d"].detail, "above max 1000: 1001");
    EXPECT_EQ(byId["e"].status, WriteStatus::Invalid);
    EXPECT_EQ(byId["e"].detail, "no point 'nonesuch' on device 'demo'");
    EXPECT_EQ(byId["f"].status, WriteStatus::Invalid);
    EXPECT_EQ(byId["f"].detail, "point is read-only (input)");
    EXPECT_EQ(device.holdingRegister(501), 501) << "nothing written past the point";
    // Each result is in the stream as well.
    const auto all = records.records();
    // Each write result also appears in the record stream, the refused ones included.
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        EXPECT_TRUE(any<WriteResult>(all, [id](const WriteResult& r) { return r.request.id == id; }))
            << id;
    }
}

TEST_F(RuntimeDevices, PymodbusOverTcpAndRtuOnAPty)
{
    test::PymodbusDevice tcp;
    test::PymodbusDevice rtu;
    std::string error;
    ASSERT_TRUE(tcp.start(test::PymodbusDevice::Link::Tcp, error)) << error;
    ASSERT_TRUE(rtu.start(test::PymodbusDevice::Link::Rtu, error)) << error;
    const auto plan = planFrom(R"(
[[line]]
name = "tcp"
tcp = "127.0.0.1:)" + std::to_string(tcp.port()) + R"("
interval_ms = 100
  [[line.device]]
  name = "py"
  unit = 1
)" + mapPoints() + R"(
[[line]]
name = "rtu"
rtu = ")" + rtu.path() + R"("
baud = 115200
timeout_ms = 1000
interval_ms = 100
  [[line.device]]
  name = "py3"
  unit = 3
)" + mapPoints() + R"(
    [[line.device.point]]
    name = "unit_id"
    table = "input"
    address = 3
)");
    Runtime runtime(records, log);
    runtime.start(plan);
    // The wait is not asserted yet. The write below still runs and the runtime is stopped first,
    // so a failed read is reported together with the full log.
    const bool read = records.waitFor(
        [](const std::vector<Record>& r) {
            return allPointsRead("tcp", "py")(r) && allPointsRead("rtu", "py3")(r)
                && hasOk(r, "rtu", "py3", "unit_id");
        },
        10s);
    WriteWaiter writes;
    runtime.submitWrite({"", "rtu", "py3", "setpoint", "777"}, writes.callback());
    // Writes to unit 3 on the RTU line; its status is checked after the stop.
    ASSERT_TRUE(writes.waitFor(1));
    runtime.stop();
    ASSERT_TRUE(read) << records.size() << " records\n" << logText.str();
    const auto all = records.records();
    expectMapValues(all, "tcp", "py");
    expectMapValues(all, "rtu", "py3");
    EXPECT_EQ(lastSample(all, "rtu", "py3", "unit_id")->value, SampleValue(std::uint64_t {3}));
    EXPECT_EQ(writes.results[0].status, WriteStatus::Ok) << writes.results[0].detail;
}

TEST_F(RuntimeDevices, DevicesBehindASerialGatewayShareItsOneEndpoint)
{
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startRtu(error)) << error;
    test::TcpSerialGateway gateway;
    // The gateway relays a TCP endpoint to the demo device's pty, so both units in the plan are
    // reached through one rtu_tcp address.
    ASSERT_TRUE(gateway.start(device.rtuPath(), error)) << error;
    const auto plan = planFrom(R"(
[[line]]
name = "gateway"
rtu_tcp = "127.0.0.1:)" + std::to_string(gateway.port()) + R"("
timeout_ms = 300
interval_ms = 100
  [[line.device]]
  name = "unit1"
  unit = 1
)" + mapPoints() + R"(
  [[line.device]]
  name = "unit3"
  unit = 3
    [[line.device.point]]
    name = "unit_id"
    table = "input"
    address = 3
)");
    Runtime runtime(records, log);
    runtime.start(plan);
    ASSERT_TRUE(records.waitFor([](const std::vector<Record>& r) {
        return allPointsRead("gateway", "unit1")(r) && hasOk(r, "gateway", "unit3", "unit_id");
    })) << records.size() << " records";
    WriteWaiter writes;
    runtime.submitWrite({"", "gateway", "unit1", "setpoint", "321"}, writes.callback());
    ASSERT_TRUE(writes.waitFor(1));
    runtime.stop();
    const auto all = records.records();
    expectMapValues(all, "gateway", "unit1");
    EXPECT_EQ(lastSample(all, "gateway", "unit3", "unit_id")->value, SampleValue(std::uint64_t {3}));
    EXPECT_EQ(writes.results[0].status, WriteStatus::Ok) << writes.results[0].detail;
    EXPECT_EQ(device.holdingRegister(500), 321);
    // Gathers every LinkEvent of the run, up or down.
    const auto links = [&] {
        std::vector<LinkEvent> up;
        for (const Record& r : all) {
            if (const LinkEvent* e = std::get_if<LinkEvent>(&r.body))
                up.push_back(*e);
        }
        return up;
    }();
    // Exactly one LinkEvent in the whole run means both units went over one connection and that
    // connection never dropped.
    ASSERT_EQ(links.size(), 1u) << "one connection serves both units";
    EXPECT_EQ(links[0].link, "rtu_tcp 127.0.0.1:" + std::to_string(gateway.port()));
}

// The whole runtime on an RS-485 line with its character timing: the demo device answering
// units 1-3 and pymodbus answering unit 4 on one bus at 19200 8E1. Every value arrives; unit 2
// is switched dead and alive again: it goes offline, is probed only at its back-off, the
// others keep polling meanwhile, and it is online at its first answer. Throughout, the master
// keeps 3.5 characters of silence before each request and never talks into a reply.
TEST_F(RuntimeDevices, SimulatedRs485LineWithAUnitSwitchedDeadAndAlive)
{
    demo::DemoDevice demo;
    demo.setRtuUnits({1, 2, 3});
    std::string error;
    ASSERT_TRUE(demo.startRtu(error)) << error;
    test::PymodbusDevice pymodbus;
    pymodbus.setUnits("4");
    ASSERT_TRUE(pymodbus.start(test::PymodbusDevice::Link::Rtu, error)) << error;
    const test::LineFraming framing {19200, 8, 'E', 1};
    test::LineSimulator line(framing);
    ASSERT_GE(line.addDevice(demo.rtuPath(), error), 0) << error;
    ASSERT_GE(line.addDevice(pymodbus.path(), error), 0) << error;

    // Each request to unit 2 as it went on the wire, and the shortest silence before a request.
    std::mutex framesMutex;
    std::vector<Clock::time_point> unit2Requests;
    Clock::time_point lastEnd {};
    Clock::duration shortestSilence = Clock::duration::max();
    // Runs on the simulator's thread, hence the mutex. lastEnd is updated for every frame, replies
    // included, so the silence before a master request is measured from the end of whatever was
    // last on the wire.
    line.setFrameObserver([&](const test::LineSimulator::Frame& frame) {
        std::lock_guard<std::mutex> guard(framesMutex);
        if (frame.source == test::LineSimulator::Master) {
            if (frame.address == 2)
                unit2Requests.push_back(frame.start);
            // The first frame has no predecessor, so it is skipped while lastEnd is still the
            // default time point.
            if (lastEnd != Clock::time_point {})
                shortestSilence = std::min(shortestSilence, frame.start - lastEnd);
        }
        lastEnd = frame.end;
    });
    ASSERT_TRUE(line.start(error)) << error;

    const auto plan = planFrom(R"(
[[line]]
name = "bus"
rtu = ")" + line.masterPath() + R"("
baud = 19200
parity = "even"
timeout_ms = 150
retries = 0
interval_ms = 200
backoff_min_ms = 400
backoff_max_ms = 800
  [[line.device]]
  name = "u1"
  unit = 1
  interval_ms = 1000
)" + mapPoints() + R"(
  [[line.device]]
  name = "u2"
  unit = 2
    [[line.device.point]]
    name = "unit_id"
    table = "input"
    address = 3
  [[line.device]]
  name = "u3"
  unit = 3
    [[line.device.point]]
    name = "unit_id"
    table = "input"
    address = 3
  [[line.device]]
  name = "py4"
  unit = 4
  interval_ms = 1000
  timeout_ms = 1000
)" + mapPoints() + R"(
    [[line.device.point]]
    name = "unit_id"
    table = "input"
    address = 3
)");
    Runtime runtime(records, log);
    runtime.start(plan);
    ASSERT_TRUE(records.waitFor(
        [](const std::vector<Record>& r) {
            return allPointsRead("bus", "u1")(r) && allPointsRead("bus", "py4")(r)
                && hasOk(r, "bus", "u2", "unit_id") && hasOk(r, "bus", "u3", "unit_id");
        },
        10s))
        << records.size() << " records\n"
        << logText.str();

    // Adding the boolean counts one for each Ok sample of the device from `from` onwards.
    auto okCount = [](const std::vector<Record>& r, const char* device, std::size_t from) {
        std::size_t n = 0;
        for (std::size_t i = from; i < r.size(); ++i) {
            const Sample* s = std::get_if<Sample>(&r[i].body);
            n += s && s->quality == Quality::Ok && s->place.device->name == device;
        }
        return n;
    };
    // Builds a predicate for the device's first online or offline event after `from`. The inner
    // lambda reads the outer lambda's copied device and online.
    auto deviceEvent = [](const char* device, bool online, std::size_t from) {
        return [=](const std::vector<Record>& r) {
            return any<DeviceEvent>(
                r,
                [&](const DeviceEvent& e) { return e.place.device->name == device && e.online == online; },
                from);
        };
    };

    // Silences unit 2 on the simulated bus. Records published from now on are where its offline
    // event must appear.
    line.setUnitAlive(2, false);
    const std::size_t deadFrom = records.size();
    ASSERT_TRUE(records.waitFor(deviceEvent("u2", false, deadFrom), 3s)) << logText.str();
    const std::size_t offlineAt = records.size();
    std::size_t unit2RequestsBefore = 0;
    {
        std::lock_guard<std::mutex> guard(framesMutex);
        // Probes are counted only from the offline event on, so the requests that timed out before
        // it do not count.
        unit2RequestsBefore = unit2Requests.size();
    }
    constexpr auto DeadFor = 2400ms;
    // While unit 2 is dead, unit 3's Ok samples and the requests to unit 2 are measured over the
    // same 2.4 s.
    std::this_thread::sleep_for(DeadFor);
    const std::size_t u3WhileDead = okCount(records.records(), "u3", offlineAt);
    std::size_t probes = 0;
    {
        std::lock_guard<std::mutex> guard(framesMutex);
        probes = unit2Requests.size() - unit2RequestsBefore;
    }

    line.setUnitAlive(2, true);
    const std::size_t aliveFrom = records.size();
    // The time to come back online is measured from the moment the unit answers again, not from
    // its last probe.
    const auto revived = Clock::now();
    ASSERT_TRUE(records.waitFor(deviceEvent("u2", true, aliveFrom), 3s)) << logText.str();
    const auto onlineAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - revived);
    ASSERT_TRUE(records.waitFor(
        [&](const std::vector<Record>& r) { return hasOk(r, "bus", "u2", "unit_id", aliveFrom); }));

    WriteWaiter writes;
    runtime.submitWrite({"", "bus", "u1", "setpoint", "444"}, writes.callback());
    ASSERT_TRUE(writes.waitFor(1));
    runtime.stop();
    line.stop();

    const auto all = records.records();
    expectMapValues(all, "bus", "u1");
    expectMapValues(all, "bus", "py4");
    // Each unit reports its own unit id from input 3, which shows that the replies on the shared
    // bus went to the right device.
    for (const auto& [device, unit] : {std::pair {"u2", 2u}, {"u3", 3u}, {"py4", 4u}})
        EXPECT_EQ(lastSample(all, "bus", device, "unit_id")->value, SampleValue(std::uint64_t {unit})) << device;
    EXPECT_EQ(writes.results[0].status, WriteStatus::Ok) << writes.results[0].detail;
    EXPECT_EQ(demo.holdingRegister(500), 444);

    // Polled every 200 ms, unit 2 would have had 12 requests while dead; backing off from
    // 400 ms to 800 ms it gets 3 or 4.
    EXPECT_GE(probes, 2u);
    EXPECT_LE(probes, 5u);
    // Unit 3's 12 slots meanwhile: at most a slot or two lost to the probes' time-outs.
    EXPECT_GE(u3WhileDead, 9u) << "unit 3 kept its cadence";
    // Online at the first probe after it came back: within the longest back-off, plus the
    // probe's reply and a busy machine's delays.
    EXPECT_LT(onlineAfter.count(), 1500);
    EXPECT_FALSE(any<DeviceEvent>(all,
        [](const DeviceEvent& e) { return !e.online && e.place.device->name != "u2"; }))
        << "only unit 2 went offline";

    const double character = std::chrono::duration<double, std::micro>(framing.characterTime()).count();
    const double silence = std::chrono::duration<double, std::micro>(shortestSilence).count();
    // At 19200 8E1 a character is 11 bits, 572.92 us, so every request must follow at least about
    // 2005 us after the previous frame ended.
    EXPECT_GE(silence, 3.5 * character);
    std::printf("unit 2 dead for 2.4 s: %zu requests to it, %zu samples of unit 3; online %lld ms "
                "after it was back; shortest silence before a request %.0f us (3.5 characters: %.0f)\n",
        probes, u3WhileDead, static_cast<long long>(onlineAfter.count()), silence, 3.5 * character);
    EXPECT_EQ(line.stats().garbledBytes, 0u);
}

// How long after `since` the first ok sample of line/device/point arrived, from `from` on.
std::chrono::milliseconds resumedAfter(Collector& records, Clock::time_point since,
    const std::string& line, const std::string& device, const std::string& point, std::size_t from)
{
    // Waits up to 10 s. On timeout it returns milliseconds::max(), so the caller's upper bound
    // fails clearly.
    if (!records.waitFor(
            [&](const std::vector<Record>& r) { return hasOk(r, line, device, point, from); }, 10s))
        return std::chrono::milliseconds::max();
    // The time is taken when the wait returns, so it includes the waiting thread's wake-up.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
}

TEST_F(RuntimeDevices, APulledAdapterIsReopenedWhenItIsBackAndReadingsResumeWithinOneBackoff)
{
    // The plan names the adapter by a stable link, as udev's /dev/serial/by-id/... does; the
    // pty behind it goes away and a new one comes, as a USB adapter pulled and plugged back.
    const std::string link = ::testing::TempDir() + "kalvenor-acquire-adapter-" + std::to_string(getpid());
    // Clears a leftover link from an earlier run. The process id in the name keeps concurrent runs
    // apart.
    std::filesystem::remove(link);
    auto device = std::make_unique<demo::DemoDevice>();
    std::string error;
    ASSERT_TRUE(device->startRtu(error)) << error;
    std::filesystem::create_symlink(device->rtuPath(), link);
    const auto plan = planFrom(R"(
[[line]]
name = "usb"
rtu = ")" + link + R"("
baud = 115200
timeout_ms = 200
retries = 0
interval_ms = 100
backoff_min_ms = 250
backoff_max_ms = 1000
  [[line.device]]
  name = "meter"
  unit = 1
    [[line.device.point]]
    name = "h10"
    table = "holding"
    address = 10
)");
    Runtime runtime(records, log);
    runtime.start(plan);
    ASSERT_TRUE(records.waitFor(
        [](const std::vector<Record>& r) { return hasOk(r, "usb", "meter", "h10"); }));

    // Destroying the demo device removes its pty, and removing the link makes opens fail with "No
    // such file or directory", as the log check below expects.
    device.reset();
    std::filesystem::remove(link);
    ASSERT_TRUE(records.waitFor([](const std::vector<Record>& r) {
        return any<LinkEvent>(r, [](const LinkEvent& e) { return !e.up; });
    })) << "the link is seen lost";
    // Gone for a few back-off periods: the reopen attempts find no port meanwhile.
    std::this_thread::sleep_for(2000ms);
    device = std::make_unique<demo::DemoDevice>();
    // The new device is started before the link is made, so the port is usable the moment the link
    // appears. The clock starts just before the link is created.
    ASSERT_TRUE(device->startRtu(error)) << error;
    const std::size_t from = records.size();
    const auto plugged = Clock::now();
    std::filesystem::create_symlink(device->rtuPath(), link);
    const auto took = resumedAfter(records, plugged, "usb", "meter", "h10", from);
    runtime.stop();
    std::filesystem::remove(link);

    // The longest back-off is 1 s; the reopen, the first poll and a loaded machine get 1 s more.
    EXPECT_LT(took.count(), 2000) << logText.str();
    const auto all = records.records();
    // The last sample with Link quality shows the point itself published the outage, not only the
    // line.
    const Sample* during = nullptr;
    for (const Record& r : all) {
        const Sample* s = std::get_if<Sample>(&r.body);
        if (s && s->quality == Quality::Link)
            during = s;
    }
    ASSERT_NE(during, nullptr) << "the point published the outage";
    const std::string text = logText.str();
    // The three log lines follow the outage in order: lost while sending, unable to reopen, then
    // reopened at info level (<6>). The line is described with its default 8N1 framing.
    EXPECT_NE(text.find("<4>line usb: link lost (rtu " + link + " 115200 8N1): request not sent"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("<4>line usb: cannot open (rtu " + link + " 115200 8N1): " + link
                  + ": No such file or directory"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("<6>line usb: link open (rtu " + link + " 115200 8N1) after"), std::string::npos)
        << text;
}

TEST_F(RuntimeDevices, ARestartedTcpDeviceIsReadAgainWithinOneBackoff)
{
    auto device = std::make_unique<demo::DemoDevice>();
    std::string error;
    ASSERT_TRUE(device->startTcp("127.0.0.1", 0, error)) << error;
    // The port is remembered so the restarted device can listen on the same one the plan names.
    const int port = device->tcpPort();
    const auto plan = planFrom(R"(
[[line]]
name = "plc"
tcp = "127.0.0.1:)" + std::to_string(port) + R"("
connect_timeout_ms = 500
timeout_ms = 300
interval_ms = 100
backoff_min_ms = 250
backoff_max_ms = 1000
  [[line.device]]
  name = "unit1"
  unit = 1
    [[line.device.point]]
    name = "h10"
    table = "holding"
    address = 10
  [[line.device]]
  name = "unit7"
  unit = 7
    [[line.device.point]]
    name = "h11"
    table = "holding"
    address = 11
)");
    Runtime runtime(records, log);
    runtime.start(plan);
    ASSERT_TRUE(records.waitFor([](const std::vector<Record>& r) {
        return hasOk(r, "plc", "unit1", "h10") && hasOk(r, "plc", "unit7", "h11");
    }));

    device.reset();
    ASSERT_TRUE(records.waitFor([](const std::vector<Record>& r) {
        return any<LinkEvent>(r, [](const LinkEvent& e) { return !e.up; });
    }));
    // Two seconds with nothing listening give refused connects, which the log check below expects.
    std::this_thread::sleep_for(2000ms);
    device = std::make_unique<demo::DemoDevice>();
    const std::size_t from = records.size();
    const auto restarted = Clock::now();
    ASSERT_TRUE(device->startTcp("127.0.0.1", port, error)) << error;
    const auto took = resumedAfter(records, restarted, "plc", "unit7", "h11", from);
    runtime.stop();
    EXPECT_LT(took.count(), 2000) << logText.str();
    // Both units behind the one TCP connection must be read again, not only the one whose
    // resumption was timed.
    EXPECT_TRUE(hasOk(records.records(), "plc", "unit1", "h10", from));
    EXPECT_NE(logText.str().find("Connection refused"), std::string::npos) << logText.str();
}

TEST_F(RuntimeDevices, APortHeldByAnotherProgramIsReportedAndTakenOnceFree)
{
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startRtu(error)) << error;
    // Another process holds the demo device's pty open, so the runtime's first opens are refused.
    auto holder = std::make_unique<test::OtherProcess>(device.rtuPath());
    ASSERT_TRUE(holder->ready());
    const auto plan = planFrom(R"(
[[line]]
name = "bus"
rtu = ")" + device.rtuPath() + R"("
baud = 115200
interval_ms = 100
backoff_min_ms = 200
backoff_max_ms = 500
  [[line.device]]
  name = "meter"
  unit = 1
    [[line.device.point]]
    name = "h10"
    table = "holding"
    address = 10
)");
    Runtime runtime(records, log);
    runtime.start(plan);
    ASSERT_TRUE(records.waitFor([](const std::vector<Record>& r) {
        return any<LinkEvent>(r, [](const LinkEvent& e) { return !e.up; });
    }));
    // A few attempts while it is held: each finds it taken, and says so once.
    std::this_thread::sleep_for(700ms);
    holder.reset();
    ASSERT_TRUE(records.waitFor(
        [](const std::vector<Record>& r) { return hasOk(r, "bus", "meter", "h10"); }));
    runtime.stop();

    const auto all = records.records();
    const LinkEvent* down = nullptr;
    for (const Record& r : all) {
        // Only the first down event is kept, because its detail must carry the reason the port
        // could not be opened.
        if (const LinkEvent* e = std::get_if<LinkEvent>(&r.body); e && !e->up && !down)
            down = e;
    }
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->detail, device.rtuPath() + ": in use by another program");
    const std::string text = logText.str();
    const std::string warning = "<4>line bus: cannot open (rtu " + device.rtuPath()
        + " 115200 8N1): " + device.rtuPath() + ": in use by another program";
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    // find equal to rfind means the warning appears exactly once, although several opens failed
    // for the same reason.
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "the same reason is a warning only once\n"
                                                       << text;
}

} // namespace
} // namespace kalvenor::acquire
