// What each line of kalvenor-acquire costs the process: 200 TCP endpoints (each line a
// connection of its own to the demo device, in a child process) polled once a second, with the
// runtime's small thread stacks and with glibc's default stacks. Prints threads, memory,
// descriptors and processor time per endpoint, and what is left after the runtime stops.
#include "acquire/runtime.h"
#include "bench/support/device_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <malloc.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace kalvenor;
using namespace kalvenor::acquire;
using Clock = std::chrono::steady_clock;

// Figures of the whole process at one moment, used only as differences between two readings:
// threads, resident and virtual size in KiB as /proc/self/status reports them, open descriptors,
// and user plus system processor seconds so far.
struct ProcessFigures
{
    long threads = 0;
    long rssKiB = 0;
    long vmKiB = 0;
    long fds = 0;
    double cpuS = 0;
};

// A key missing from the status file leaves its field at zero. The descriptor count also takes in
// the "." and ".." entries and the descriptor opendir holds while listing. These are the same in
// every reading, so they cancel out in the differences printed.
ProcessFigures measure()
{
    ProcessFigures f;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "Threads:")
            in >> f.threads;
        else if (key == "VmRSS:")
            in >> f.rssKiB;
        else if (key == "VmSize:")
            in >> f.vmKiB;
    }
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++f.fds;
        closedir(dir);
    }
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed separately and then joined. For example, 1 s 600000 µs
    // of user time plus 0 s 500000 µs of system time gives 1 + 1.1 = 2.1 s.
    f.cpuS = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return f;
}

// Counts samples per line; nothing is kept.
class CountingSink final : public RecordSink
{
public:
    // Records other than samples are ignored. Every sample counts toward the rate. Only a good one
    // marks its line as read, and each other one counts as failed, so a line stays unread until it
    // has answered well at least once.
    void publish(Record&& record) override
    {
        if (const Sample* s = std::get_if<Sample>(&record.body)) {
            ++samples;
            if (s->quality == Quality::Ok) {
                std::lock_guard<std::mutex> guard(mutex);
                // The set keeps each line once however many samples it yields, so its size reaches
                // the line count only when every endpoint has answered.
                linesRead.insert(s->place.line);
            } else {
                ++failed;
            }
        }
    }
    std::atomic<long> samples {0};
    std::atomic<long> failed {0};
    std::mutex mutex;
    // Keyed by the address of the line in the plan given to the runtime, and guarded by mutex,
    // which run also takes to read the size.
    std::set<const LinePlan*> linesRead;
};

std::shared_ptr<const Plan> planOf(int lines, const std::vector<int>& ports)
{
    auto plan = std::make_shared<Plan>();
    plan->file = "bench";
    for (int l = 0; l < lines; ++l) {
        LinePlan line;
        line.name = "endpoint" + std::to_string(l);
        line.kind = LinkKind::Tcp;
        line.host = "127.0.0.1";
        line.port = ports[static_cast<std::size_t>(l) % ports.size()];
        DevicePlan device;
        device.name = "d";
        device.unit = 1;
        for (int p = 0; p < 4; ++p) {
            PointPlan point;
            point.name = "h" + std::to_string(p);
            point.address = static_cast<std::uint16_t>(10 + p);
            point.intervalMs = 1000;
            device.points.push_back(point);
        }
        line.devices.push_back(device);
        plan->lines.push_back(line);
    }
    return plan;
}

// The baseline is taken before the runtime exists. The steady figures therefore show what the
// running lines cost, and the figures after the inner scope show what stopping left behind.
void run(const char* label, std::size_t stackBytes, int lines, const std::vector<int>& ports,
    int seconds)
{
    std::ostringstream logText;
    // Warnings go to a string, so connection messages stay out of the printed table.
    Logger log(logText, LogLevel::Warning);
    CountingSink sink;
    RuntimeOptions options;
    options.stackBytes = stackBytes;
    const ProcessFigures before = measure();
    {
        // Lives in an inner scope so that its destructor has run before the "after stop"
        // measurement.
        Runtime runtime(sink, log, options);
        const auto started = Clock::now();
        runtime.start(planOf(lines, ports));
        // Polls every 20 ms until every line has given a good sample. After 30 s it prints how
        // many answered and measures anyway.
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(sink.mutex);
                if (static_cast<int>(sink.linesRead.size()) == lines)
                    break;
            }
            if (Clock::now() - started > std::chrono::seconds(30)) {
                std::printf("%s: only %zu of %d endpoints answered\n", label, sink.linesRead.size(), lines);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double allUpS = std::chrono::duration<double>(Clock::now() - started).count();
        // Samples are counted only once all lines are up, so the rate covers the steady phase
        // alone: 200 lines of 4 points at 1 s give about 800 samples/s.
        const long samplesBefore = sink.samples.load();
        const ProcessFigures steadyStart = measure();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const ProcessFigures steady = measure();
        const long samples = sink.samples.load() - samplesBefore;
        const auto stopping = Clock::now();
        runtime.stop();
        const double stopS = std::chrono::duration<double>(Clock::now() - stopping).count();
        // Processor seconds per wall second over the steady window. For example, 0.2 s over 5 s
        // prints 40 ms/s, which is 0.200 ms/s for each of 200 endpoints.
        const double cpuPerS = (steady.cpuS - steadyStart.cpuS) / seconds;
        std::printf("%-22s %4d endpoints: all read after %.2f s; %ld threads, +%ld KiB resident "
                    "(%.1f KiB each), +%ld KiB virtual (%.0f KiB each), +%ld descriptors; "
                    "%.0f samples/s, %ld not ok; CPU %.1f ms/s (%.3f ms/s each); stop %.0f ms\n",
            label, lines, allUpS, steady.threads - before.threads, steady.rssKiB - before.rssKiB,
            static_cast<double>(steady.rssKiB - before.rssKiB) / lines, steady.vmKiB - before.vmKiB,
            static_cast<double>(steady.vmKiB - before.vmKiB) / lines, steady.fds - before.fds,
            static_cast<double>(samples) / seconds, sink.failed.load(), cpuPerS * 1000,
            cpuPerS * 1000 / lines, stopS * 1000);
    }
    const ProcessFigures after = measure();
    std::printf("%-22s after stop: %+ld threads, %+ld descriptors, %+ld KiB resident against "
                "before the start\n",
        label, after.threads - before.threads, after.fds - before.fds, after.rssKiB - before.rssKiB);
}

} // namespace

int main(int argc, char** argv)
{
    // As kalvenor-acquire does: its line threads share a few malloc arenas.
    mallopt(M_ARENA_MAX, 2);
    const int lines = argc > 1 ? std::atoi(argv[1]) : 200;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    // The demo device listens with a backlog of 16: spread the endpoints so that their
    // simultaneous connects at the start do not overflow it. Forked before any thread.
    std::vector<bench::DeviceInfo> devices;
    std::vector<int> ports;
    // One device process for every 12 endpoints, rounded up, and at least one: 200 lines give 17
    // processes, and 12 lines give 1.
    for (int i = 0; i < std::max(1, (lines + 11) / 12); ++i) {
        devices.push_back(bench::startDeviceProcess());
        ports.push_back(devices.back().port);
    }
    // Line buffering makes each result appear as soon as it is printed, even when output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("kalvenor-acquire runtime, %d TCP endpoints (on %zu demo device processes) of 1 "
                "device with 4 points each, polled every second, measured for %d s after all "
                "answered\n",
        lines, devices.size(), seconds);
    // The runtime's stacks run both before and after glibc's 8 MiB stacks. A figure that depends
    // on the order of the runs rather than on the stack size then shows as a difference between
    // the first and third rows.
    run("runtime stacks", 0, lines, ports, seconds);
    run("8 MiB stacks (glibc)", 8 * 1024 * 1024, lines, ports, seconds);
    run("runtime stacks again", 0, lines, ports, seconds);
    // Each device process holds the control pipes of those forked before it: the last one
    // forked goes first.
    for (auto device = devices.rbegin(); device != devices.rend(); ++device)
        bench::stopDeviceProcess(*device);
    return 0;
}
