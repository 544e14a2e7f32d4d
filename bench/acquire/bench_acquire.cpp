// kalvenor-acquire measured as it runs in service: a process on a plan file, its records read
// from its standard output, the devices in processes of their own, serial lines simulated with
// their character timing (tests/support/line_simulator.h), so that what a line costs shows.
//
//   kalvenor-bench-acquire [--only bus|isolation|scale|scale-mqtt|soak]... [--acquire PATH]
//                          [--bus-seconds S] [--isolation-seconds S] [--scale-seconds S]
//                          [--soak-minutes M]
//
// 1. Bus time: 200 points scattered over 4 devices (the demo device's units 1-3 and pymodbus as
//    unit 4) on one line at 19200 8E1. Each cycle's time on the wire, from the first request's
//    start bit to the last reply's stop bit, against the wire limit of the same frames: their
//    characters plus 3.5 characters of silence per transaction. Merged requests and one request
//    per point (no_merge); then the same merged requests through mbpoll (one process per
//    request) and through pymodbus's client in a loop.
// 2. Isolation: 10 devices polled every second on one line, one of them dead (time-out 200 ms):
//    the other nine's intervals as their requests hit the wire, and what the dead one costs.
// 3. Scale on TCP: 1000 devices of 20 points at 1 s behind 10 endpoints, then 200 devices on
//    200 endpoints: kalvenor-acquire's share of one core and its resident memory; then the
//    1000 devices again, every sample also published to a mosquitto of its own at QoS 1.
// 4. Soak: TCP endpoints that go down and come back and serial devices that die and return,
//    for a minute (or --soak-minutes): resident memory and descriptors must stay flat.
#include "acquire/plan_reader.h"
#include "acquire/request_merge.h"
#include "bench/acquire/acquire_harness.h"
#include "tests/sinks/mqtt_support.h"
#include "tests/support/line_simulator.h"
#include "tests/support/pymodbus_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono;
using Clock = steady_clock;
using kalvenor::acquire::Block;
using kalvenor::acquire::Table;
using kalvenor::bench::AcquireRun;
using kalvenor::bench::Child;
using kalvenor::bench::DeviceFarm;
using kalvenor::bench::maxOf;
using kalvenor::bench::median;
using kalvenor::bench::ProcessFigures;
using kalvenor::bench::processFigures;
using kalvenor::bench::TempDir;
using kalvenor::bench::verdict;
using kalvenor::test::LineFraming;
using kalvenor::test::LineSimulator;

struct Options
{
    std::string acquire = KALVENOR_ACQUIRE;
    std::string farm = KALVENOR_DEVICE_FARM;
    std::set<std::string> only;
    int busSeconds = 30;
    int isolationSeconds = 60;
    int scaleSeconds = 30;
    int soakSeconds = 60;

    bool wants(const std::string& part) const { return only.empty() || only.count(part) > 0; }
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "kalvenor-bench-acquire: %s\n", what.c_str());
    std::exit(1);
}

double msOf(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// The machine's load as a section starts: the timings of a line depend on the master and the
// devices getting a processor when their bytes are due, which a busy machine delays.
void printLoad()
{
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1)
        std::printf(
            "(load average %.1f on %ld processors)\n", load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
}

void sleepS(double s) { std::this_thread::sleep_for(duration<double>(s)); }

// Empties the master's pty of bytes a stopped master left unread, so the next one starts clean.
void flushPort(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::tcflush(fd, TCIOFLUSH);
        ::close(fd);
    }
}

// The frames a simulated line carried while recording was on.
class FrameRecorder
{
public:
    void attach(LineSimulator& line)
    {
        line.setFrameObserver([this](const LineSimulator::Frame& f) {
            std::lock_guard lock(m_mutex);
            if (m_on)
                m_frames.push_back(f);
        });
    }
    void start()
    {
        std::lock_guard lock(m_mutex);
        m_frames.clear();
        m_on = true;
    }
    // Stops recording; the frames by start time.
    std::vector<LineSimulator::Frame> stop()
    {
        std::lock_guard lock(m_mutex);
        m_on = false;
        std::vector<LineSimulator::Frame> frames = std::move(m_frames);
        m_frames.clear();
        std::sort(frames.begin(), frames.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });
        return frames;
    }

private:
    std::mutex m_mutex;
    bool m_on = false;
    std::vector<LineSimulator::Frame> m_frames;
};

std::string planLineHeader(const std::string& name, const std::string& link)
{
    return "[[line]]\nname = \"" + name + "\"\n" + link + "\n";
}

std::string point(const std::string& name, const char* table, int address, const char* type)
{
    return "    [[line.device.point]]\n    name = \"" + name + "\"\n    table = \"" + table
        + "\"\n    address = " + std::to_string(address) + "\n    type = \"" + type + "\"\n";
}

std::string device(const std::string& name, int unit)
{
    return "  [[line.device]]\n  name = \"" + name + "\"\n  unit = " + std::to_string(unit) + "\n";
}

// A device's 20 points as a meter's might be: twelve 16-bit values in a row, four floats a
// little further on, four constants of wider types in input registers (3 requests merged).
std::string twentyPoints()
{
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += point("h" + std::to_string(i), "holding", i, i % 3 == 2 ? "s16" : "u16");
    for (int i = 0; i < 4; ++i)
        text += point("f" + std::to_string(i), "holding", 20 + 2 * i, "f32");
    text += point("u32", "input", 100, "u32");
    text += point("s32", "input", 102, "s32");
    text += point("f32", "input", 104, "f32");
    text += point("f64", "input", 106, "f64");
    return text;
}

// Merged read requests of a plan, per line: (unit, block).
std::vector<std::pair<int, Block>> planRequests(const std::string& planText, std::size_t line = 0)
{
    const auto result = kalvenor::acquire::readPlanText(planText, "plan.toml");
    if (!result.ok())
        fail("the benchmark's own plan is refused: "
            + kalvenor::acquire::formatPlanError(result.errors.front()));
    std::vector<std::pair<int, Block>> requests;
    for (const auto& d : result.plan.lines.at(line).devices)
        for (const Block& b : kalvenor::acquire::planBlocks(d))
            requests.emplace_back(d.unit, b);
    return requests;
}

// =============================================================================================
// 1. Bus time

// Cycles on the wire: runs of frames with no more than `quietMs` between them. The first is
// left out (the link opening, devices not yet heard from) and so is the last, which recording
// may have cut.
struct Cycle
{
    double measuredMs = 0; // first request's start to last frame's end
    double wireMs = 0; // the frames' characters + 3.5 per transaction
    int transactions = 0;
    int replies = 0;
    int garbled = 0;
    // Where the rest went: a request's end to its reply's start (the device, and the relay
    // between ptys), a reply's end to the next request's start (the master, 3.5 characters of
    // silence included), by device.
    std::map<int, std::vector<double>> deviceTurnMs;
    std::vector<double> masterTurnMs;
};

std::vector<Cycle> cyclesOf(
    const std::vector<LineSimulator::Frame>& frames, const LineFraming& framing, double quietMs)
{
    const double character = msOf(framing.characterTime());
    std::vector<Cycle> cycles;
    Clock::time_point first;
    Clock::time_point last;
    Cycle current;
    bool open = false;
    const LineSimulator::Frame* previous = nullptr;
    for (const auto& f : frames) {
        const LineSimulator::Frame* before = std::exchange(previous, &f);
        if (open && msOf(f.start - last) > quietMs) {
            current.measuredMs = msOf(last - first);
            cycles.push_back(current);
            open = false;
        }
        if (!open) {
            current = Cycle {};
            first = f.start;
            open = true;
        } else if (before && before->source == LineSimulator::Master
            && f.source != LineSimulator::Master) {
            current.deviceTurnMs[f.source].push_back(msOf(f.start - before->end));
        } else if (before && before->source != LineSimulator::Master
            && f.source == LineSimulator::Master) {
            current.masterTurnMs.push_back(msOf(f.start - before->end));
        }
        last = std::max(last, f.end);
        current.wireMs += character * static_cast<double>(f.bytes);
        if (f.source == LineSimulator::Master) {
            ++current.transactions;
            current.wireMs += 3.5 * character;
        } else {
            ++current.replies;
        }
        current.garbled += f.garbled;
    }
    if (cycles.size() >= 1)
        cycles.erase(cycles.begin());
    return cycles; // the open one, possibly cut, is never added
}

// 200 points over 4 devices in clusters, as devices lay out their maps: ten groups of five
// values a device, one group in input registers, each value one or two registers with 0 to 3
// unused ones between; the groups far apart.
std::string busPlan(const std::string& port, bool merged, int intervalMs)
{
    std::string text = planLineHeader("bus", "rtu = \"" + port + "\"")
        + "baud = 19200\nparity = \"even\"\ntimeout_ms = 300\nretries = 1\ninterval_ms = "
        + std::to_string(intervalMs) + "\nmax_gap = 4\n" + (merged ? "" : "no_merge = true\n");
    static const char* types[] = {"u16", "s16", "u16", "u32", "f32"};
    for (int unit = 1; unit <= 4; ++unit) {
        std::mt19937 random(static_cast<unsigned>(1000 + unit));
        text += device("dev" + std::to_string(unit), unit);
        for (int group = 0; group < 10; ++group) {
            const bool input = group == 0;
            int address = input ? 100 : group * 180 + static_cast<int>(random() % 60);
            for (int k = 0; k < 5; ++k) {
                const char* type = types[random() % 5];
                text += point("g" + std::to_string(group) + "p" + std::to_string(k),
                    input ? "input" : "holding", address, type);
                address += (type[1] == '3' ? 2 : 1) + static_cast<int>(random() % 4);
            }
        }
    }
    return text;
}

struct BusRun
{
    std::vector<Cycle> cycles;
    std::uint64_t samples = 0;
    std::uint64_t samplesOk = 0;
};

BusRun runAcquireOnBus(const Options& o, const TempDir& dir, const std::string& plan,
    const std::string& tag, LineSimulator& line, FrameRecorder& recorder, double quietMs)
{
    const std::string planFile = dir.file(tag + ".toml");
    kalvenor::bench::writeFile(planFile, plan);
    AcquireRun acquire;
    std::string error;
    recorder.start();
    if (!acquire.start(
            o.acquire, planFile, dir.file(tag + ".jsonl"), dir.file(tag + ".log"), error))
        fail(error);
    sleepS(o.busSeconds);
    acquire.stop();
    BusRun run;
    run.cycles = cyclesOf(recorder.stop(), line.framing(), quietMs);
    run.samples = acquire.records().samples;
    run.samplesOk = acquire.records().samplesOk;
    for (const std::string& f : acquire.records().firstFailures())
        std::printf("    failed sample: %s\n", f.c_str());
    sleepS(0.5);
    flushPort(line.masterPath());
    return run;
}

void benchBus(const Options& o)
{
    std::printf("\n== Bus time: 200 points on 4 devices, one line at 19200 8E1 (simulated, "
                "with character timing) ==\n");
    printLoad();
    std::fflush(stdout);
    DeviceFarm farm;
    std::string error;
    if (!farm.start(o.farm, 0, "1-3", error))
        fail(error);
    kalvenor::test::PymodbusDevice pymodbus;
    pymodbus.setUnits("4");
    if (!pymodbus.start(kalvenor::test::PymodbusDevice::Link::Rtu, error))
        fail("pymodbus: " + error);
    const LineFraming framing {19200, 8, 'E', 1};
    LineSimulator line(framing);
    FrameRecorder recorder;
    recorder.attach(line);
    if (line.addDevice(farm.rtuPath(), error) < 0 || line.addDevice(pymodbus.path(), error) < 0
        || !line.start(error))
        fail(error);
    TempDir dir;
    const double character = msOf(framing.characterTime());

    // The interval leaves the line idle between cycles even at one point a request, so each
    // cycle stands apart on the wire: a silence longer than QuietMs ends one. Within a cycle
    // the line is never quiet that long, not even for a time-out (300 ms).
    constexpr int IntervalMs = 4000;
    constexpr double QuietMs = 400;
    const std::string mergedPlan = busPlan(line.masterPath(), true, IntervalMs);
    const auto requests = planRequests(mergedPlan);
    double wireLimitMs = 0;
    for (const auto& [unit, block] : requests) {
        const auto sizes = kalvenor::acquire::rtuReadFrameSizes(block.table, block.count);
        wireLimitMs += character * (sizes.request + sizes.reply + 3.5);
    }
    double wireLimitPerPointMs = 0;
    {
        const auto perPoint = planRequests(busPlan(line.masterPath(), false, IntervalMs));
        for (const auto& [unit, block] : perPoint) {
            const auto sizes = kalvenor::acquire::rtuReadFrameSizes(block.table, block.count);
            wireLimitPerPointMs += character * (sizes.request + sizes.reply + 3.5);
        }
        std::printf("requests per cycle: %zu merged, %zu one per point; wire limit per cycle "
                    "(frames + 3.5 characters a transaction): %.1f ms merged, %.1f ms one per "
                    "point\n",
            requests.size(), perPoint.size(), wireLimitMs, wireLimitPerPointMs);
    }

    const auto report = [&](const char* what, const BusRun& run, double limitMs, bool goal) {
        std::vector<double> measured;
        std::vector<double> ratio;
        std::vector<double> transactions;
        int garbled = 0;
        for (const Cycle& c : run.cycles) {
            measured.push_back(c.measuredMs);
            ratio.push_back(c.measuredMs / c.wireMs);
            transactions.push_back(c.transactions);
            garbled += c.garbled;
        }
        if (run.cycles.empty()) {
            std::printf("  %-28s no complete cycle seen on the wire\n", what);
            return;
        }
        std::printf("  %-28s cycle %.1f ms median (max %.1f) over %zu cycles, %.0f requests a "
                    "cycle, %.3fx its wire limit (max %.3fx; %.1f ms planned); samples %llu, "
                    "ok %llu; garbled frames %d\n",
            what, median(measured), maxOf(measured), run.cycles.size(), median(transactions),
            median(ratio), maxOf(ratio), limitMs, static_cast<unsigned long long>(run.samples),
            static_cast<unsigned long long>(run.samplesOk), garbled);
        std::map<int, std::vector<double>> deviceTurn;
        std::vector<double> masterTurn;
        for (const Cycle& c : run.cycles) {
            for (const auto& [source, turns] : c.deviceTurnMs)
                deviceTurn[source].insert(deviceTurn[source].end(), turns.begin(), turns.end());
            masterTurn.insert(masterTurn.end(), c.masterTurnMs.begin(), c.masterTurnMs.end());
        }
        std::printf("    turnarounds, median (max): master %.2f ms (%.2f; 3.5 characters are %.2f)",
            median(masterTurn), maxOf(masterTurn), 3.5 * msOf(line.framing().characterTime()));
        for (const auto& [source, turns] : deviceTurn)
            std::printf(", %s %.2f ms (%.2f)", source == 0 ? "demo device" : "pymodbus",
                median(turns), maxOf(turns));
        std::printf("\n");
        if (goal)
            std::printf("  goal cycle <= 1.10x the wire limit: median %s, every cycle %s\n",
                verdict(median(ratio) <= 1.10), verdict(maxOf(ratio) <= 1.10));
    };

    std::printf("kalvenor-acquire, interval %d ms, %d s a run:\n", IntervalMs, o.busSeconds);
    std::fflush(stdout);
    const BusRun merged = runAcquireOnBus(o, dir, mergedPlan, "merged", line, recorder, QuietMs);
    report("merged", merged, wireLimitMs, true);
    std::fflush(stdout);
    const BusRun perPoint = runAcquireOnBus(o, dir, busPlan(line.masterPath(), false, IntervalMs),
        "per-point", line, recorder, QuietMs);
    report("one request per point", perPoint, wireLimitPerPointMs, false);
    std::fflush(stdout);

    // The same merged requests through the references, one cycle after the other.
    constexpr int Cycles = 3;
    {
        std::vector<double> cycleMs;
        int failed = 0;
        for (int c = 0; c < Cycles; ++c) {
            const auto started = Clock::now();
            for (const auto& [unit, block] : requests) {
                const char* type = block.table == Table::Holding ? "4"
                    : block.table == Table::Input                ? "3"
                    : block.table == Table::Coil                 ? "0"
                                                                 : "1";
                Child mbpoll;
                if (!mbpoll.start(
                        {"mbpoll", "-m", "rtu", "-b", "19200", "-d", "8", "-s", "1", "-P", "even",
                            "-a", std::to_string(unit), "-t", type, "-0", "-r",
                            std::to_string(block.start), "-c", std::to_string(block.count), "-1",
                            "-o", "0.3", line.masterPath()},
                        false, false, "", error))
                    fail("mbpoll: " + error);
                const int status = mbpoll.stop(0, 10000); // signal 0: only waits
                failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            cycleMs.push_back(msOf(Clock::now() - started));
        }
        std::printf("  %-28s cycle %.1f ms median over %d cycles, %.2fx the wire limit; failed "
                    "reads %d\n",
            "mbpoll, a process a request", median(cycleMs), Cycles, median(cycleMs) / wireLimitMs,
            failed);
        std::fflush(stdout);
    }
    flushPort(line.masterPath());
    {
        std::vector<std::string> argv {"/usr/bin/python3", PYMODBUS_PLAN_LOOP, line.masterPath(),
            "19200", "N", std::to_string(Cycles + 1)}; // see the script on parity and ptys
        for (const auto& [unit, block] : requests)
            argv.push_back(std::to_string(unit) + ":" + kalvenor::acquire::tableName(block.table)
                + ":" + std::to_string(block.start) + ":" + std::to_string(block.count));
        Child python;
        if (!python.start(argv, false, true, dir.file("pymodbus.err"), error))
            fail("pymodbus client: " + error);
        std::vector<double> cycleMs;
        int errors = 0;
        for (std::string l; !(l = python.readLine(120000)).empty();) {
            double ms = 0;
            int e = 0;
            if (std::sscanf(l.c_str(), "cycle %lf errors %d", &ms, &e) == 2) {
                cycleMs.push_back(ms);
                errors += e;
            }
        }
        python.closeAndWait();
        if (!cycleMs.empty())
            cycleMs.erase(cycleMs.begin()); // the first pays for imports and the port's opening
        std::printf("  %-28s cycle %.1f ms median over %zu cycles, %.2fx the wire limit; failed "
                    "reads %d\n",
            "pymodbus client in a loop", median(cycleMs), cycleMs.size(),
            median(cycleMs) / wireLimitMs, errors);
    }
    line.stop();
    farm.stop();
}

// =============================================================================================
// 2. Isolation

void benchIsolation(const Options& o)
{
    constexpr int Devices = 10;
    constexpr int IntervalMs = 1000;
    constexpr int TimeoutMs = 200;
    constexpr std::uint8_t Dead = 1; // polled first in each cycle: the others wait behind it
    std::printf("\n== Isolation: %d devices at %d ms on one line at 19200 8E1 (simulated), unit "
                "%d dead, time-out %d ms, 1 retry, %d s ==\n",
        Devices, IntervalMs, Dead, TimeoutMs, o.isolationSeconds);
    std::fflush(stdout);
    printLoad();
    DeviceFarm farm;
    std::string error;
    if (!farm.start(o.farm, 0, "1-10", error))
        fail(error);
    const LineFraming framing {19200, 8, 'E', 1};
    LineSimulator line(framing);
    FrameRecorder recorder;
    recorder.attach(line);
    if (line.addDevice(farm.rtuPath(), error) < 0 || !line.start(error))
        fail(error);
    line.setUnitAlive(Dead, false);

    std::string plan = planLineHeader("bus", "rtu = \"" + line.masterPath() + "\"")
        + "baud = 19200\nparity = \"even\"\ntimeout_ms = " + std::to_string(TimeoutMs)
        + "\nretries = 1\ninterval_ms = " + std::to_string(IntervalMs) + "\n";
    for (int unit = 1; unit <= Devices; ++unit) {
        plan += device("dev" + std::to_string(unit), unit);
        for (int r = 0; r < 10; ++r)
            plan += point("r" + std::to_string(r), "holding", r, "u16");
    }
    TempDir dir;
    kalvenor::bench::writeFile(dir.file("isolation.toml"), plan);
    AcquireRun acquire;
    recorder.start();
    if (!acquire.start(o.acquire, dir.file("isolation.toml"), dir.file("isolation.jsonl"),
            dir.file("isolation.log"), error))
        fail(error);
    sleepS(o.isolationSeconds);
    const auto frames = recorder.stop();
    acquire.stop();
    line.stop();
    farm.stop();
    if (frames.empty())
        fail("no frame on the line");

    // Requests by unit; a second request within half an interval is a retry, not a poll.
    std::map<int, std::vector<Clock::time_point>> polls;
    for (const auto& f : frames) {
        if (f.source != LineSimulator::Master)
            continue;
        auto& times = polls[f.address];
        if (times.empty() || msOf(f.start - times.back()) > IntervalMs / 2.0)
            times.push_back(f.start);
    }
    std::vector<double> all;
    double worstMedianOff = 0;
    std::string perUnit;
    for (int unit = 1; unit <= Devices; ++unit) {
        if (unit == Dead)
            continue;
        const auto& times = polls[unit];
        std::vector<double> intervals;
        for (std::size_t i = 1; i < times.size(); ++i)
            intervals.push_back(msOf(times[i] - times[i - 1]));
        if (intervals.empty())
            fail("unit " + std::to_string(unit) + " was not polled twice");
        worstMedianOff = std::max(worstMedianOff, std::abs(median(intervals) - IntervalMs));
        char buf[64];
        std::snprintf(
            buf, sizeof buf, "%s%d: %.2f", perUnit.empty() ? "" : ", ", unit, median(intervals));
        perUnit += buf;
        all.insert(all.end(), intervals.begin(), intervals.end());
    }
    const double maxExcess = maxOf(all) - IntervalMs;

    // What the dead unit holds the line for: its request and the time-out after it, or less
    // when the line went on sooner.
    const double character = msOf(framing.characterTime());
    const Clock::time_point begin = frames.front().start;
    const Clock::time_point end = frames.back().end;
    double deadMs = 0;
    double liveMs = 0;
    std::vector<double> deadAt;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        if (f.source != LineSimulator::Master)
            continue;
        const double next = i + 1 < frames.size() ? msOf(frames[i + 1].start - f.start) : 1e9;
        if (f.address == Dead) {
            deadAt.push_back(msOf(f.start - begin) / 1000.0);
            deadMs += std::min(next, character * static_cast<double>(f.bytes) + TimeoutMs);
        } else if (i + 1 < frames.size() && frames[i + 1].source != LineSimulator::Master) {
            liveMs += msOf(frames[i + 1].end - f.start);
        }
    }
    const double runMs = msOf(end - begin);
    std::string deadTimes;
    for (double t : deadAt) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.1f", deadTimes.empty() ? "" : " ", t);
        deadTimes += buf;
    }
    std::printf("the nine live units: %zu intervals, median %.3f ms, p99 %.3f ms, max %.3f ms; "
                "worst unit's median %.3f ms off the schedule\n",
        all.size(), median(all), kalvenor::bench::percentile(all, 99), maxOf(all), worstMedianOff);
    std::printf("  each unit's median interval (ms): %s\n", perUnit.c_str());
    std::printf("  goal median interval within 1 ms of %d ms: the nine together %s, each unit "
                "%s\n",
        IntervalMs, verdict(std::abs(median(all) - IntervalMs) <= 1.0),
        verdict(worstMedianOff <= 1.0));
    std::printf("  goal max interval excess <= one time-out (%d ms): %.1f ms, %s\n", TimeoutMs,
        maxExcess, verdict(maxExcess <= TimeoutMs));
    std::printf("the dead unit: %zu requests, at s %s\n", deadAt.size(), deadTimes.c_str());
    std::printf("  it held the line %.0f ms of %.0f ms (%.2f %% of the time; the nine live units' "
                "transactions %.2f %%)\n",
        deadMs, runMs, 100.0 * deadMs / runMs, 100.0 * liveMs / runMs);
    std::printf("samples %llu, ok %llu (the live units' points: %d a second expected); device "
                "records: %llu offline, %llu online\n",
        static_cast<unsigned long long>(acquire.records().samples.load()),
        static_cast<unsigned long long>(acquire.records().samplesOk.load()), (Devices - 1) * 10,
        static_cast<unsigned long long>(acquire.records().deviceOffline.load()),
        static_cast<unsigned long long>(acquire.records().deviceOnline.load()));
}

// =============================================================================================
// 3. Scale on TCP

struct ScaleFigures
{
    double cpuShare = 0; // of one core
    long rssKb = 0;
    long peakRssKb = 0;
    int threads = 0;
    int fds = 0;
    double samplesPerS = 0;
    double okShare = 0;
    double farmCpuShare = 0; // the devices' process, for comparison
    double brokerCpuShare = 0; // with MQTT
    std::string mqttSummary; // kalvenor-acquire's own count of what it spooled and the broker confirmed
    kalvenor::bench::SummaryTotals totals;
};

// With mqtt, every sample also goes to a mosquitto of its own at QoS 1, through the spool, as
// a plant would run it.
ScaleFigures scaleCase(const Options& o, int endpoints, int devicesPerEndpoint, bool mqtt = false)
{
    kalvenor::test::TempDir brokerDir;
    kalvenor::test::Broker broker(brokerDir);
    DeviceFarm farm;
    std::string error;
    if (!farm.start(o.farm, endpoints, "", error))
        fail(error);
    std::string plan;
    for (int e = 0; e < endpoints; ++e) {
        plan += planLineHeader("ep" + std::to_string(e),
                    "tcp = \"127.0.0.1:" + std::to_string(farm.ports()[static_cast<std::size_t>(e)])
                        + "\"")
            + "timeout_ms = 1000\ninterval_ms = 1000\n";
        for (int d = 1; d <= devicesPerEndpoint; ++d)
            plan += device("d" + std::to_string(d), d) + twentyPoints();
    }
    TempDir dir;
    if (mqtt) {
        if (!broker.start(error))
            fail("mosquitto: " + error);
        plan += "\n[mqtt]\nurl = \"" + broker.url() + "\"\nqos = 1\n[spool]\npath = \""
            + dir.file("scale.spool") + "\"\n";
    }
    kalvenor::bench::writeFile(dir.file("scale.toml"), plan);
    AcquireRun acquire;
    if (!acquire.start(o.acquire, dir.file("scale.toml"), dir.file("scale.jsonl"),
            dir.file("scale.log"), error))
        fail(error);
    constexpr double WarmS = 5;
    sleepS(WarmS);
    const ProcessFigures before = processFigures(acquire.pid());
    const ProcessFigures farmBefore = processFigures(farm.pid());
    const ProcessFigures brokerBefore = mqtt ? processFigures(broker.pid()) : ProcessFigures {};
    const std::uint64_t samples0 = acquire.records().samples;
    const std::uint64_t ok0 = acquire.records().samplesOk;
    const auto t0 = Clock::now();
    sleepS(o.scaleSeconds);
    const ProcessFigures after = processFigures(acquire.pid());
    const ProcessFigures farmAfter = processFigures(farm.pid());
    const ProcessFigures brokerAfter = mqtt ? processFigures(broker.pid()) : ProcessFigures {};
    const double wallS = duration<double>(Clock::now() - t0).count();
    const std::uint64_t samples = acquire.records().samples - samples0;
    const std::uint64_t ok = acquire.records().samplesOk - ok0;
    acquire.stop();
    farm.stop();
    for (const std::string& f : acquire.records().firstFailures())
        std::printf("    failed sample: %s\n", f.c_str());
    ScaleFigures s;
    s.cpuShare = (after.cpuS - before.cpuS) / wallS;
    s.rssKb = after.rssKb;
    s.peakRssKb = after.peakRssKb;
    s.threads = after.threads;
    s.fds = after.fds;
    s.samplesPerS = static_cast<double>(samples) / wallS;
    s.okShare = samples ? static_cast<double>(ok) / static_cast<double>(samples) : 0;
    s.farmCpuShare = (farmAfter.cpuS - farmBefore.cpuS) / wallS;
    s.brokerCpuShare = (brokerAfter.cpuS - brokerBefore.cpuS) / wallS;
    s.totals = kalvenor::bench::summaryTotals(dir.file("scale.log"));
    for (const std::string& line : kalvenor::bench::grepFile(dir.file("scale.log"), "summary: mqtt "))
        s.mqttSummary = line.substr(line.find("summary: mqtt ") + 14);
    broker.stop();
    return s;
}

void benchScale(const Options& o)
{
    std::printf("\n== Scale on TCP: 20 points a device (3 requests merged) at 1 s, the demo "
                "device's endpoints in a process of their own; %d s after 5 s of warm-up ==\n",
        o.scaleSeconds);
    printLoad();
    std::fflush(stdout);
    struct Case
    {
        const char* name;
        int endpoints;
        int devices;
        bool mqtt;
    };
    for (const Case c : {Case {"1000 devices behind 10 endpoints", 10, 100, false},
             Case {"200 devices on 200 endpoints", 200, 1, false},
             Case {"1000 devices behind 10 endpoints, published to MQTT at QoS 1", 10, 100, true}}) {
        if (!c.mqtt && !o.wants("scale"))
            continue;
        const ScaleFigures s = scaleCase(o, c.endpoints, c.devices, c.mqtt);
        const int devices = c.endpoints * c.devices;
        std::printf("%s: %.0f samples/s (%d expected), %.4f ok; CPU %.2f %% of one core, RSS "
                    "%.1f MB (peak %.1f MB), %d threads, %d descriptors\n",
            c.name, s.samplesPerS, devices * 20, s.okShare, 100 * s.cpuShare, s.rssKb / 1024.0,
            s.peakRssKb / 1024.0, s.threads, s.fds);
        std::printf("  whole run: %llu polls, %llu ok, %llu timeouts, %llu slots skipped, %llu "
                    "records dropped; the devices' process took %.1f %% of a core\n",
            static_cast<unsigned long long>(s.totals.polls),
            static_cast<unsigned long long>(s.totals.ok),
            static_cast<unsigned long long>(s.totals.timeouts),
            static_cast<unsigned long long>(s.totals.skipped),
            static_cast<unsigned long long>(s.totals.dropped), 100 * s.farmCpuShare);
        if (c.mqtt) {
            std::printf("  mqtt: %s; mosquitto took %.1f %% of a core\n", s.mqttSummary.c_str(),
                100 * s.brokerCpuShare);
            std::printf("  goal polling and publishing at QoS 1 <= 25 %% of one core: %s\n",
                verdict(s.cpuShare <= 0.25));
        } else {
            std::printf("  goal CPU <= 10 %% of one core: %s; goal RSS <= 64 MB (peak): %s\n",
                verdict(s.cpuShare <= 0.10), verdict(s.peakRssKb <= 64 * 1024));
        }
        std::fflush(stdout);
    }
}

// =============================================================================================
// 4. Soak

void benchSoak(const Options& o)
{
    constexpr int Endpoints = 10;
    constexpr int RtuUnits = 5;
    constexpr int StepS = 3; // an endpoint and a serial unit go down for one step, then return
    std::printf("\n== Soak: %d TCP endpoints of 10 devices and a serial line of %d, one endpoint "
                "and one serial unit down every other %d s, for %d s ==\n",
        Endpoints, RtuUnits, StepS, o.soakSeconds);
    printLoad();
    std::fflush(stdout);
    DeviceFarm farm;
    std::string error;
    if (!farm.start(o.farm, Endpoints, "1-5", error))
        fail(error);
    LineSimulator line({19200, 8, 'E', 1});
    if (line.addDevice(farm.rtuPath(), error) < 0 || !line.start(error))
        fail(error);
    std::string plan;
    for (int e = 0; e < Endpoints; ++e) {
        plan += planLineHeader("ep" + std::to_string(e),
                    "tcp = \"127.0.0.1:" + std::to_string(farm.ports()[static_cast<std::size_t>(e)])
                        + "\"")
            + "timeout_ms = 500\nconnect_timeout_ms = 1000\ninterval_ms = 1000\n"
              "backoff_min_ms = 500\nbackoff_max_ms = 2000\n";
        for (int d = 1; d <= 10; ++d)
            plan += device("d" + std::to_string(d), d) + twentyPoints();
    }
    plan += planLineHeader("serial", "rtu = \"" + line.masterPath() + "\"")
        + "baud = 19200\nparity = \"even\"\ntimeout_ms = 200\ninterval_ms = 1000\n"
          "backoff_min_ms = 500\nbackoff_max_ms = 2000\n";
    for (int u = 1; u <= RtuUnits; ++u) {
        plan += device("s" + std::to_string(u), u);
        for (int r = 0; r < 10; ++r)
            plan += point("r" + std::to_string(r), "holding", r, "u16");
    }
    TempDir dir;
    kalvenor::bench::writeFile(dir.file("soak.toml"), plan);
    AcquireRun acquire;
    if (!acquire.start(
            o.acquire, dir.file("soak.toml"), dir.file("soak.jsonl"), dir.file("soak.log"), error))
        fail(error);

    struct Sample
    {
        double t;
        ProcessFigures f;
    };
    std::vector<Sample> samples;
    const auto t0 = Clock::now();
    int step = 0;
    int downEndpoint = -1;
    int deadUnit = -1;
    auto nextStep = t0 + seconds(StepS);
    while (Clock::now() - t0 < seconds(o.soakSeconds)) {
        if (Clock::now() >= nextStep) {
            // Odd steps take one endpoint and one unit away, even ones bring them back.
            if (downEndpoint >= 0) {
                farm.up(downEndpoint);
                line.setUnitAlive(static_cast<std::uint8_t>(deadUnit), true);
                downEndpoint = -1;
            } else {
                downEndpoint = step % Endpoints;
                deadUnit = step % RtuUnits + 1;
                farm.down(downEndpoint);
                line.setUnitAlive(static_cast<std::uint8_t>(deadUnit), false);
                ++step;
            }
            nextStep += seconds(StepS);
        }
        samples.push_back(
            {duration<double>(Clock::now() - t0).count(), processFigures(acquire.pid())});
        sleepS(1);
    }
    if (downEndpoint >= 0) {
        farm.up(downEndpoint);
        line.setUnitAlive(static_cast<std::uint8_t>(deadUnit), true);
    }
    acquire.stop();
    line.stop();
    farm.stop();

    // The first 10 s are warm-up (connections, buffers reaching their size); the rest is split
    // into quarters, and the last is held against the first.
    std::vector<Sample> run;
    for (const Sample& s : samples)
        if (s.t >= 10)
            run.push_back(s);
    if (run.size() < 8)
        fail("the soak is too short to judge; give it a minute or more");
    const std::size_t q = run.size() / 4;
    const auto maxOver = [&run](std::size_t from, std::size_t to, auto field) {
        double m = 0;
        for (std::size_t i = from; i < to; ++i)
            m = std::max(m, static_cast<double>(field(run[i].f)));
        return m;
    };
    const auto rss = [](const ProcessFigures& f) { return f.rssKb; };
    const auto fds = [](const ProcessFigures& f) { return f.fds; };
    const auto threads = [](const ProcessFigures& f) { return f.threads; };
    const double rssFirst = maxOver(0, q, rss);
    const double rssLast = maxOver(run.size() - q, run.size(), rss);
    const double fdsFirst = maxOver(0, q, fds);
    const double fdsLast = maxOver(run.size() - q, run.size(), fds);
    std::printf("%d outages of an endpoint and of a serial unit; records: link %llu down, %llu up; "
                "device %llu offline, %llu online; samples %llu, ok %llu\n",
        step, static_cast<unsigned long long>(acquire.records().linkDown.load()),
        static_cast<unsigned long long>(acquire.records().linkUp.load()),
        static_cast<unsigned long long>(acquire.records().deviceOffline.load()),
        static_cast<unsigned long long>(acquire.records().deviceOnline.load()),
        static_cast<unsigned long long>(acquire.records().samples.load()),
        static_cast<unsigned long long>(acquire.records().samplesOk.load()));
    std::printf("RSS after warm-up: first quarter max %.0f kB, last quarter max %.0f kB (%+.0f "
                "kB), peak %ld kB; descriptors %.0f then %.0f; threads %.0f then %.0f\n",
        rssFirst, rssLast, rssLast - rssFirst, run.back().f.peakRssKb, fdsFirst, fdsLast,
        maxOver(0, q, threads), maxOver(run.size() - q, run.size(), threads));
    std::printf("  goal memory flat (last quarter within 256 kB of the first): %s; goal "
                "descriptors flat (last quarter no more than the first): %s\n",
        verdict(rssLast - rssFirst <= 256), verdict(fdsLast <= fdsFirst));
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--only" && value)
            o.only.insert(argv[++i]);
        else if (arg == "--acquire" && value)
            o.acquire = argv[++i];
        else if (arg == "--bus-seconds" && value)
            o.busSeconds = std::atoi(argv[++i]);
        else if (arg == "--isolation-seconds" && value)
            o.isolationSeconds = std::atoi(argv[++i]);
        else if (arg == "--scale-seconds" && value)
            o.scaleSeconds = std::atoi(argv[++i]);
        else if (arg == "--soak-minutes" && value)
            o.soakSeconds = static_cast<int>(std::atof(argv[++i]) * 60);
        else {
            std::fprintf(stderr,
                "usage: kalvenor-bench-acquire [--only bus|isolation|scale|scale-mqtt|soak]... [--acquire "
                "PATH] [--bus-seconds S] [--isolation-seconds S] [--scale-seconds S] "
                "[--soak-minutes M]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (::access(o.acquire.c_str(), X_OK) != 0)
        fail(o.acquire + " is not there; build the kalvenor-acquire target");
    std::printf("kalvenor-acquire benchmark: %s\n", o.acquire.c_str());
    if (o.wants("bus"))
        benchBus(o);
    if (o.wants("isolation"))
        benchIsolation(o);
    if (o.wants("scale") || o.wants("scale-mqtt"))
        benchScale(o);
    if (o.wants("soak"))
        benchSoak(o);
    return 0;
}
