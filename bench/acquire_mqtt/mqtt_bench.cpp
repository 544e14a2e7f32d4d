// What the MQTT output costs and how fast it delivers, against a mosquitto of its own on
// loopback. Prints its figures; not a test.
//
//   kalvenor-bench-mqtt [--long] [--only rate|latency|drain|scale]
//
//   rate     samples a second at QoS 1 through the spool to the broker, and processor time per
//            1000 samples, beside mosquitto_pub -l and a paho-mqtt (Python) loop publishing
//            the same number of messages of the same size at QoS 1 in the same run
//   latency  kalvenor-acquire polling the demo device: from the reply (the sample's time) to a
//            subscriber, p50 and p99
//   drain    an outage at 1000 samples a second (30 s; 10 minutes with --long): the spool's
//            depth and size on disk, then the time to deliver the backlog while new samples
//            keep coming
//   scale    1000 devices x 20 points every second at QoS 1 through the record stream, as the
//            program runs it: the share of one core the output takes (the goal is 25 % at most)

#include "acquire/mqtt_output.h"
#include "acquire/record_stream.h"
#include "bench/support/proc_stat.h"
#include "demo/demo_device.h"
#include "tests/sinks/mqtt_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kalvenor;
using namespace kalvenor::acquire;
using namespace kalvenor::test;
using Clock = std::chrono::steady_clock;

// Converts a steady-clock span to fractional seconds.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system processor seconds of the whole process, all its threads included.
double ownCpu()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor seconds of the calling thread only. Feeder uses it so that the cost of making samples
// can be taken out of the process total.
double threadCpu()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The three load averages as text, printed with each bench so that a busy machine can be told
// apart from a slow result.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A plan of lines x devices x points, only for the names and places the samples carry.
std::shared_ptr<const Plan> makePlan(int devices, int points)
{
    // One line "bus1" holds devices dev0 onward, each with points p0 onward at addresses 0 upward,
    // all in V. A 50 x 20 plan gives 1000 places.
    auto plan = std::make_shared<Plan>();
    plan->file = "bench.toml";
    LinePlan line;
    line.name = "bus1";
    for (int d = 0; d < devices; ++d) {
        DevicePlan device;
        device.name = "dev" + std::to_string(d);
        for (int p = 0; p < points; ++p) {
            PointPlan point;
            point.name = "p" + std::to_string(p);
            point.address = static_cast<std::uint16_t>(p);
            point.unitOfMeasure = "V";
            device.points.push_back(point);
        }
        line.devices.push_back(std::move(device));
    }
    plan->lines.push_back(std::move(line));
    return plan;
}

// One place per point, in plan order. Each holds pointers into plan's lines, devices and points,
// so the plan must stay unchanged while the places are in use.
std::vector<PlanPlace> placesOf(const std::shared_ptr<const Plan>& plan)
{
    std::vector<PlanPlace> out;
    for (const LinePlan& line : plan->lines)
        for (const DevicePlan& device : line.devices)
            for (const PointPlan& point : device.points)
                out.push_back({plan, &line, &device, &point});
    return out;
}

// A sample of the given value, stamped with the current wall-clock time in microseconds; its other
// fields keep the Sample defaults.
Record sampleRecord(const PlanPlace& place, double value)
{
    Sample sample;
    sample.place = place;
    sample.value = value;
    sample.timeUs = wallUsNow();
    Record record;
    record.body = std::move(sample);
    return record;
}

// Points the output at the bench's own broker on loopback with QoS 1, matching the -q 1 and qos=1
// of the two anchors.
MqttPlan settingsFor(const Broker& broker)
{
    MqttPlan settings;
    settings.url = broker.url();
    settings.host = "127.0.0.1";
    settings.port = broker.port();
    settings.instance = "bench";
    settings.qos = 1;
    return settings;
}

// True once the output's stats report a connection within the timeout; waitUntil evaluates the
// condition repeatedly until then.
bool waitConnected(const MqttOutput& output, int timeoutMs)
{
    return waitUntil([&] { return output.stats().connected; }, timeoutMs);
}

// Wall seconds from before the fork, the child's own processor seconds as wait4 reports them, and
// its wait status, which stays -1 until the child is waited for.
struct ChildRun
{
    double wall = 0;
    double cpu = 0;
    int status = -1;
};

// A program with stdin from a file and stdout/stderr to /dev/null; its own processor time.
ChildRun runChild(const std::vector<std::string>& args, const std::string& input)
{
    // The strings are copied because execvp takes non-const char pointers. copies outlives the
    // fork, so the pointers in argv stay valid in the child.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    // Runs only in the child. A 127 exit status is reached only when execvp fails, which is the
    // status shells use for a command that cannot be run.
    if (pid == 0) {
        const int in = ::open(input.c_str(), O_RDONLY);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ChildRun run;
    rusage usage {};
    // The rusage from wait4 belongs to the child alone, so the bench's own time never enters cpu.
    wait4(pid, &run.status, 0, &usage);
    run.wall = seconds(Clock::now() - start);
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

void benchRate(bool longMode)
{
    // 200000 samples, or one million with --long.
    const int n = longMode ? 1'000'000 : 200'000;
    std::printf("\n== rate: %d samples at QoS 1 to mosquitto on loopback (load %s)\n", n, loadAverage().c_str());
    TempDir dir;
    Broker broker(dir);
    std::string error;
    if (!broker.start(error)) {
        std::printf("broker: %s\n", error.c_str());
        return;
    }
    Logger quiet(std::cerr, LogLevel::Warning);
    auto spool = Spool::open(dir.file("spool.db"), {}, error, &quiet);
    // 50 x 20 gives 1000 places, so the samples cycle over 1000 different points rather than
    // repeating one.
    auto plan = makePlan(50, 20);
    const std::vector<PlanPlace> places = placesOf(plan);
    MqttOutput output(settingsFor(broker), "", *spool, quiet);
    output.setPlan(plan);
    output.start();
    if (!waitConnected(output, 5000)) {
        std::printf("not connected\n");
        return;
    }
    // Rendered once so that both anchors send messages of the same size as one of kalvenor's JSON
    // samples.
    std::string payloadSample;
    {
        Sample s;
        s.value = 230.1;
        s.timeUs = wallUsNow();
        payloadSample = *mqttSamplePayload(s, MqttPayload::Json, 12345);
    }
    const double cpu0 = ownCpu();
    // The broker's processor time is read for its pid before and after each client. This puts the
    // broker's cost per 1000 samples beside each client's.
    const double broker0 = kalvenor::bench::procCpuSeconds(broker.pid());
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        output.consume(sampleRecord(places[static_cast<std::size_t>(i) % places.size()], 230.1));
        // idle is called after every 256th record (i = 255, 511, ...) and once more after the
        // loop.
        if (i % 256 == 255)
            output.idle();
    }
    output.idle();
    // Allows up to 600000 ms for the broker to confirm all n. The wall time thus covers delivery
    // and not only consuming, and the confirmed column shows how many got through if the limit was
    // hit.
    waitUntil([&] { return output.stats().confirmed >= static_cast<std::uint64_t>(n); }, 600'000, 5);
    const double wall = seconds(Clock::now() - start);
    const double cpu = ownCpu() - cpu0;
    const double brokerCpu = kalvenor::bench::procCpuSeconds(broker.pid()) - broker0;
    output.stop();
    const MqttStats stats = output.stats();
    std::printf("%-28s %10s %14s %18s %14s\n", "", "samples/s", "CPU ms/1000", "broker CPU ms/1000", "confirmed");
    // Processor milliseconds per 1000 samples is seconds x 1e6 / n: 4 s for 200000 samples prints
    // 20.00.
    std::printf("%-28s %10.0f %14.2f %18.2f %14llu\n", "kalvenor (spool + publish)", n / wall, cpu * 1e6 / n,
        brokerCpu * 1e6 / n, static_cast<unsigned long long>(stats.confirmed));

    // The anchors: the same count, the same payload size, QoS 1, 100 in flight.
    std::string lines;
    // One payload per line, because mosquitto_pub -l publishes each input line as its own message.
    for (int i = 0; i < n; ++i)
        lines += payloadSample + "\n";
    dir.write("lines.txt", lines);
    const double brokerA = kalvenor::bench::procCpuSeconds(broker.pid());
    // -M 100 allows 100 messages in flight, as the heading comment states. The child's time comes
    // from wait4, and the broker's from the readings around it.
    const ChildRun pub = runChild({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                      "-q", "1", "-t", "bench/anchor/mosquitto_pub", "-l", "-M", "100"},
        dir.file("lines.txt"));
    const double brokerPub = kalvenor::bench::procCpuSeconds(broker.pid()) - brokerA;
    std::printf("%-28s %10.0f %14.2f %18.2f %14s\n", "mosquitto_pub -l (C)", n / pub.wall, pub.cpu * 1e6 / n,
        brokerPub * 1e6 / n, pub.status == 0 ? "exit 0" : "FAILED");

    // Waits up to 10 s for the connection and then starts its clocks, so connecting is not
    // counted. It keeps at most 1000 publishes outstanding, blocking on the oldest, and finally
    // prints its wall and processor seconds on one line.
    dir.write("anchor.py", R"(import collections, sys, threading, time, resource
import paho.mqtt.client as mqtt
port, n, payload = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
connected = threading.Event()
c = mqtt.Client(client_id="anchor-paho", clean_session=True)
c.on_connect = lambda *args: connected.set()
c.max_inflight_messages_set(100)
c.connect("127.0.0.1", port)
c.loop_start()
connected.wait(10)
r0 = resource.getrusage(resource.RUSAGE_SELF)
t0 = time.monotonic()
window = collections.deque()
for _ in range(n):
    window.append(c.publish("bench/anchor/paho", payload, qos=1))
    if len(window) >= 1000:
        window.popleft().wait_for_publish()
while window:
    window.popleft().wait_for_publish()
wall = time.monotonic() - t0
r1 = resource.getrusage(resource.RUSAGE_SELF)
cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
c.disconnect()
c.loop_stop()
print(wall, cpu)
)");
    // The payload is passed to the script as one shell argument inside single quotes.
    const std::string command = "/usr/bin/python3 " + dir.file("anchor.py") + " " + std::to_string(broker.port()) + " "
        + std::to_string(n) + " '" + payloadSample + "'";
    const double brokerB = kalvenor::bench::procCpuSeconds(broker.pid());
    FILE* pipe = popen(command.c_str(), "r");
    double pahoWall = 0;
    double pahoCpu = 0;
    if (pipe) {
        // If the script prints anything other than two numbers, pahoWall stays at 0 and the Python
        // row is left out.
        if (std::fscanf(pipe, "%lf %lf", &pahoWall, &pahoCpu) != 2)
            pahoWall = 0;
        pclose(pipe);
    }
    const double brokerPaho = kalvenor::bench::procCpuSeconds(broker.pid()) - brokerB;
    if (pahoWall > 0)
        std::printf("%-28s %10.0f %14.2f %18.2f %14s\n", "paho-mqtt loop (Python)", n / pahoWall, pahoCpu * 1e6 / n,
            brokerPaho * 1e6 / n, "all published");
    std::printf("payload %zu bytes; kalvenor's figure includes making the records, the JSON, the spool's "
                "SQLite commits and deletes\n",
        payloadSample.size());
}

// Runs the kalvenor-acquire program itself against a demo device, with a subscriber on the broker.
// Latency runs from each sample's own time field to the moment the subscriber received it.
void benchLatency(bool longMode)
{
    const int seconds_ = longMode ? 60 : 10;
    std::printf("\n== latency: kalvenor-acquire, demo device, 20 points every 100 ms for %d s (load %s)\n", seconds_,
        loadAverage().c_str());
    TempDir dir;
    Broker broker(dir);
    std::string error;
    demo::DemoDevice device;
    if (!broker.start(error) || !device.startTcp("127.0.0.1", 0, error)) {
        std::printf("setup: %s\n", error.c_str());
        return;
    }
    std::string points;
    // Twenty holding points at addresses 0 to 19, each with no_merge set.
    for (int p = 0; p < 20; ++p)
        points += "    [[line.device.point]]\n    name = \"p" + std::to_string(p) + "\"\n    table = \"holding\"\n"
            + "    address = " + std::to_string(p) + "\n    no_merge = true\n";
    // The configuration polls the demo device every 100 ms, publishes to the bench broker and
    // keeps its spool in the temporary directory.
    dir.write("bench.toml", "[[line]]\nname = \"bus1\"\ntcp = \"127.0.0.1:" + std::to_string(device.tcpPort())
            + "\"\ninterval_ms = 100\n  [[line.device]]\n  name = \"meter\"\n  unit = 1\n" + points + "[mqtt]\nurl = \""
            + broker.url() + "\"\n[spool]\npath = \"" + dir.file("spool.db") + "\"\n");
    Subscriber subscriber(broker.port(), "bench-latency", {"kalvenor/bus1/#"});
    subscriber.waitConnected(5000);
    AcquireProcess acquire(KALVENOR_ACQUIRE_PATH, {dir.file("bench.toml"), "-o", "none"}, dir.file("out"),
        dir.file("log"));
    std::this_thread::sleep_for(std::chrono::seconds(seconds_));
    // Only the messages received before SIGTERM are measured.
    acquire.stop(SIGTERM);
    std::vector<double> ms;
    for (const ReceivedMessage& m : subscriber.messages()) {
        // Parsing with exceptions off gives a discarded value for a malformed payload. That value
        // is not an object, so the message is skipped.
        const nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
        if (!j.is_object() || !j.contains("time"))
            continue;
        std::tm tm {};
        int milli = 0;
        // The time is read as UTC in the form year-month-dayThour:minute:second.millisZ; a message
        // whose time does not give all seven fields is skipped.
        if (sscanf(j["time"].get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &milli)
            != 7)
            continue;
        // struct tm counts years from 1900 and months from 0; timegm reads the result as UTC.
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        // Seconds x 1000 plus milliseconds, then x 1000 to get microseconds, so it can be compared
        // with receivedUs.
        const std::int64_t sampleUs = (static_cast<std::int64_t>(timegm(&tm)) * 1000 + milli) * 1000;
        ms.push_back(static_cast<double>(m.receivedUs - sampleUs) / 1000.0);
    }
    if (ms.empty()) {
        std::printf("nothing received\n%s\n", acquire.log().c_str());
        return;
    }
    std::sort(ms.begin(), ms.end());
    // Nearest rank: the index is q x size, truncated and capped at the last element. With 1000
    // values, p50 is ms[500] and p99 is ms[990].
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
    std::printf("samples %zu: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms (the sample's time has "
                "millisecond resolution, truncated: figures read up to 1 ms high)\n",
        ms.size(), at(0.50), at(0.90), at(0.99), ms.back());
}

// Feeds the output `perSecond` samples a second over the given places, in slices every 10 ms,
// through a record stream and its pump, as the program does.
class Feeder
{
public:
    // The thread starts in the constructor body, after every member is initialized, so feeding
    // begins as soon as the Feeder exists.
    Feeder(RecordStream& stream, std::vector<PlanPlace> places, int perSecond)
        : m_stream(stream)
        , m_places(std::move(places))
        , m_perSecond(perSecond)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Feeder() { stop(); }
    // May be called more than once: the destructor calls it again, and the join is skipped once
    // the thread is no longer joinable.
    void stop()
    {
        m_run = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    double cpu() const { return m_cpu.load(); }
    std::uint64_t fed() const { return m_fed.load(); }

private:
    void run()
    {
        const double cpu0 = threadCpu();
        const auto start = Clock::now();
        std::size_t next = 0;
        for (int slice = 0; m_run; ++slice) {
            // The running total due after slice s is perSecond x (s + 1) / 100, so at 1000/s each
            // 10 ms slice adds 10, and at 20000/s it adds 200. Computing the total rather than a
            // per-slice count keeps rounding from piling up for rates not divisible by 100.
            const std::uint64_t due = static_cast<std::uint64_t>(m_perSecond) * static_cast<std::uint64_t>(slice + 1) / 100;
            while (m_fed < due) {
                m_stream.publish(sampleRecord(m_places[next], 230.1));
                next = (next + 1) % m_places.size();
                ++m_fed;
            }
            // Stored after each slice so that the benches can subtract the feeder's own processor
            // time from the process total at any moment.
            m_cpu = threadCpu() - cpu0;
            // Sleeps until an absolute deadline counted from start, so time spent publishing does
            // not shift later slices. A late slice is made up next time, because due is
            // cumulative.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (slice + 1)));
        }
    }

    RecordStream& m_stream;
    std::vector<PlanPlace> m_places;
    const int m_perSecond;
    // Atomic because stop writes it from another thread while run reads it.
    std::atomic<bool> m_run {true};
    std::atomic<double> m_cpu {0};
    std::atomic<std::uint64_t> m_fed {0};
    std::thread m_thread;
};

// A mosquitto of its own and the MQTT output publishing to it through a spool on disk, fed
// from a record stream by its pump, as the program runs them.
struct PublishingRig
{
    explicit PublishingRig(LogLevel level)
        : log(std::cerr, level)
    {
    }
    // The pump is finished before the output is stopped. The members are then destroyed in reverse
    // declaration order: pump first, broker and dir last.
    ~PublishingRig()
    {
        if (pump)
            pump->finish();
        if (output)
            output->stop();
    }

    // The broker, then the output on a plan of devices x points, connected; false (told) when
    // the broker does not start.
    bool start(int devices, int points)
    {
        std::string error;
        if (!broker.start(error)) {
            std::printf("broker: %s\n", error.c_str());
            return false;
        }
        spool = Spool::open(dir.file("spool.db"), {}, error, &log);
        plan = makePlan(devices, points);
        output = std::make_unique<MqttOutput>(settingsFor(broker), "", *spool, log);
        output->setPlan(plan);
        // The output is the pump's only consumer. The pump is started before the output.
        pump = std::make_unique<StreamPump>(stream, std::vector<RecordConsumer*> {output.get()});
        pump->start();
        output->start();
        waitConnected(*output, 5000);
        return true;
    }

    // Declared before broker, whose initializer takes dir; members are built in declaration order.
    TempDir dir;
    Broker broker {dir};
    Logger log;
    std::unique_ptr<Spool> spool;
    std::shared_ptr<const Plan> plan;
    std::unique_ptr<MqttOutput> output;
    RecordStream stream;
    std::unique_ptr<StreamPump> pump;
};

void benchDrain(bool longMode)
{
    // A 30 s outage, or 600 s with --long.
    const int outageS = longMode ? 600 : 30;
    std::printf("\n== drain: %d s outage at 1000 samples/s, QoS 1 (load %s)\n", outageS, loadAverage().c_str());
    PublishingRig rig(LogLevel::Error);
    if (!rig.start(10, 100))
        return;
    MqttOutput& output = *rig.output;
    Broker& broker = rig.broker;
    Spool* spool = rig.spool.get();
    RecordStream& stream = rig.stream;
    const std::shared_ptr<const Plan>& plan = rig.plan;
    std::string error;
    Feeder feeder(stream, placesOf(plan), 1000);
    // Two seconds of normal publishing pass before the broker is stopped.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    broker.stop();
    std::this_thread::sleep_for(std::chrono::seconds(outageS));
    // The enqueued count when the outage ends. The drain counts as done when confirmed reaches it,
    // even though samples fed after this point keep adding to the queue.
    const std::uint64_t spooledAtEnd = output.stats().enqueued;
    const std::int64_t depth = spool->depth(MqttOutput::Channel);
    const std::int64_t fileBytes = spool->fileBytes();
    // Bytes per sample is the file size divided by the depth, or 0 when nothing is waiting.
    std::printf("outage over: %lld samples waiting, spool %.1f MB on disk (%.0f bytes a sample), %.1f MB counted\n",
        static_cast<long long>(depth), static_cast<double>(fileBytes) / 1e6,
        depth ? static_cast<double>(fileBytes) / static_cast<double>(depth) : 0.0,
        static_cast<double>(spool->bytes()) / 1e6);
    const auto start = Clock::now();
    if (!broker.start(error)) {
        std::printf("broker again: %s\n", error.c_str());
        return;
    }
    const std::uint64_t connects = output.stats().connects;
    // A reconnect shows as the connect counter rising above its value from just before the broker
    // restarted.
    waitUntil([&] { return output.stats().connects > connects; }, 3'600'000, 10);
    const auto connected = Clock::now();
    // The feeder thread's time is subtracted at both ends. The drain's processor figure is thus
    // (own2 - feeder2) - (own1 - feeder1), the output's work alone.
    const double cpuConnected = ownCpu() - feeder.cpu();
    const bool drained = waitUntil([&] { return output.stats().confirmed >= spooledAtEnd; }, 3'600'000, 10);
    const double wall = seconds(Clock::now() - connected);
    const double cpu = ownCpu() - feeder.cpu() - cpuConnected;
    std::printf("reconnected %.1f s after the broker came back (the back-off had grown during the outage; at "
                "most reconnect_max_s)\n",
        seconds(connected - start));
    // The rate divides the depth at the end of the outage by the drain time: 30000 samples drained
    // in 10 s prints 3000 samples/s.
    std::printf("backlog %s %.1f s after reconnecting (%.0f samples/s, new samples still coming at 1000/s); "
                "output CPU %.0f %% of one core meanwhile\n",
        drained ? "delivered" : "NOT delivered", wall, static_cast<double>(depth) / wall, cpu / wall * 100);
    // The later reading shows whether the spool's depth and file shrink back, and whether anything
    // was dropped.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::printf("6 s later: %lld waiting, spool %.2f MB on disk, dropped %llu\n",
        static_cast<long long>(spool->depth(MqttOutput::Channel)), static_cast<double>(spool->fileBytes()) / 1e6,
        static_cast<unsigned long long>(spool->dropped(MqttOutput::Channel)));
    feeder.stop();
}

void benchScale(bool longMode)
{
    // 20 s of feeding, or 120 s with --long. 1000 x 20 points each second is 20000 samples/s, fed
    // as 200 per 10 ms slice.
    const int runS = longMode ? 120 : 20;
    std::printf("\n== scale: 1000 devices x 20 points every 1 s, QoS 1, %d s (load %s)\n", runS, loadAverage().c_str());
    PublishingRig rig(LogLevel::Warning);
    if (!rig.start(1000, 20))
        return;
    MqttOutput& output = *rig.output;
    Broker& broker = rig.broker;
    Spool* spool = rig.spool.get();
    RecordStream& stream = rig.stream;
    const std::shared_ptr<const Plan>& plan = rig.plan;
    const double cpu0 = ownCpu();
    const double broker0 = kalvenor::bench::procCpuSeconds(broker.pid());
    const auto start = Clock::now();
    Feeder feeder(stream, placesOf(plan), 20000);
    std::this_thread::sleep_for(std::chrono::seconds(runS));
    feeder.stop();
    const std::uint64_t fed = feeder.fed();
    // Stops waiting once every fed sample is either confirmed or dropped by the stream, or after
    // 60 s.
    waitUntil([&] { return output.stats().confirmed + stream.dropped() >= fed; }, 60'000, 5);
    const double wall = seconds(Clock::now() - start);
    // The feeder thread's time is left out. wall also includes the wait after feeding stopped, so
    // the share is spread over that tail.
    const double cpu = ownCpu() - cpu0 - feeder.cpu();
    const double brokerCpu = kalvenor::bench::procCpuSeconds(broker.pid()) - broker0;
    const MqttStats stats = output.stats();
    std::printf("samples %llu, confirmed %llu, dropped by the stream %llu, spool left %lld\n",
        static_cast<unsigned long long>(fed), static_cast<unsigned long long>(stats.confirmed),
        static_cast<unsigned long long>(stream.dropped()), static_cast<long long>(spool->depth(MqttOutput::Channel)));
    // The share of one core is cpu / wall x 100: 5 s over 20 s prints 25.0 %.
    std::printf("output (pump + spool + publish): %.1f %% of one core (goal <= 25 %%), %.3f ms per 1000 samples; "
                "broker %.1f %%; feeder thread %.1f %% (not counted)\n",
        cpu / wall * 100, cpu * 1e6 / static_cast<double>(fed), brokerCpu / wall * 100, feeder.cpu() / wall * 100);
}

} // namespace

int main(int argc, char** argv)
{
    bool longMode = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0)
            longMode = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--long] [--only rate|latency|drain|scale]\n", argv[0]);
            return 2;
        }
    }
    // The processor count is printed because the shares of one core mean more alongside it.
    std::printf("kalvenor-bench-mqtt (%s mode), %ld processors\n", longMode ? "long" : "short", sysconf(_SC_NPROCESSORS_ONLN));
    // With no --only, every bench runs in this order; a name after --only that is not one of the
    // four runs none.
    if (only.empty() || only == "rate")
        benchRate(longMode);
    if (only.empty() || only == "latency")
        benchLatency(longMode);
    if (only.empty() || only == "drain")
        benchDrain(longMode);
    if (only.empty() || only == "scale")
        benchScale(longMode);
    return 0;
}
