// What the time-series outputs cost: samples written to a real influxd on loopback (samples a
// second, processor time per 1000 samples on our side and on the server's), line protocol
// formatting alone, and a scrape of a /metrics page of 20,000 points. Prints its figures; not
// a test.
//
//   kalvenor-bench-tsdb [--samples N] [--points N] [--scrapes N]

#include "tests/sinks/influx_server.h"

#include "acquire/influx_output.h"
#include "acquire/prometheus_output.h"
#include "bench/support/proc_stat.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kalvenor::acquire;
using Clock = std::chrono::steady_clock;

// Converts a steady_clock span to fractional seconds; every elapsed and per-render timing below
// goes through it.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of this process, user and system, in seconds.
double ownCpu()
{
    // Covers every thread of this process. A failed call leaves the zeroed struct, so it reads as
    // 0 seconds.
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed apart. A microsecond sum over one million still comes
    // out right after the division: 600000 + 500000 adds 1.1 s.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Uses the system clock, not steady_clock, so sample times are real microseconds since the epoch.
std::int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// devices x pointsPerDevice f32-like points on one line, with units.
std::shared_ptr<Plan> makePlan(int devices, int pointsPerDevice)
{
    // Holds a single line named "bench". Every device gets the same number of points, which lets
    // callers take the point count from device 0.
    auto plan = std::make_shared<Plan>();
    plan->lines.emplace_back();
    plan->lines[0].name = "bench";
    for (int d = 0; d < devices; ++d) {
        DevicePlan device;
        device.name = "device-" + std::to_string(d);
        for (int p = 0; p < pointsPerDevice; ++p) {
            PointPlan point;
            point.name = "point_" + std::to_string(p);
            // Odd point indexes get "V" and even ones "kWh", so both units appear on every device.
            point.unitOfMeasure = p % 2 ? "V" : "kWh";
            device.points.push_back(point);
        }
        plan->lines[0].devices.push_back(std::move(device));
    }
    return plan;
}

// The place holds raw pointers into the plan's line, device and point vectors. The plan must be
// complete, and must not grow, before any record is made.
Record sampleRecord(const std::shared_ptr<Plan>& plan, std::size_t device, std::size_t point,
    double value, std::int64_t timeUs)
{
    Sample s;
    const LinePlan& line = plan->lines[0];
    s.place = {plan, &line, &line.devices[device], &line.devices[device].points[point]};
    s.value = value;
    s.timeUs = timeUs;
    return Record {0, std::move(s)};
}

void formatting(const std::shared_ptr<Plan>& plan, int samples)
{
    const std::string measurement = influxEscapeMeasurement("modbus");
    const std::size_t points = plan->lines[0].devices[0].points.size();
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(samples));
    const std::int64_t t0 = wallUs();
    for (int i = 0; i < samples; ++i) {
        const std::size_t n = static_cast<std::size_t>(i);
        // n / points picks the device, wrapped by the device count, and n % points picks the
        // point. With 50 points and 100 devices, i = 5123 gives device 102 % 100 = 2 and point 23.
        // Values rise 0.001 and times 1 us per sample.
        records.push_back(sampleRecord(plan, (n / points) % plan->lines[0].devices.size(), n % points,
            230.0 + i * 0.001, t0 + i));
    }
    // Records are built before the clock starts, so only appendInfluxLine is timed.
    std::string out;
    std::size_t bytes = 0;
    const double cpu0 = ownCpu();
    const auto start = Clock::now();
    for (const Record& r : records) {
        out.clear();
        appendInfluxLine(out, std::get<Sample>(r.body), measurement, InfluxValues::Float);
        // The extra byte per line stands for the newline that separates lines of line protocol.
        bytes += out.size() + 1;
    }
    const double elapsed = seconds(Clock::now() - start);
    const double cpu = ownCpu() - cpu0;
    // cpu * 1e6 / samples is milliseconds per 1000 samples. For example, 0.4 s over 200000 samples
    // prints 2.00.
    std::printf("line protocol formatting: %d samples in %.3f s: %.0f samples/s, %.1f bytes a line, "
                "%.2f ms CPU per 1000 samples\n",
        samples, elapsed, samples / elapsed, static_cast<double>(bytes) / samples, cpu * 1e6 / samples);
}

bool influxThroughput(const std::shared_ptr<Plan>& plan, int samples, const std::filesystem::path& dir)
{
    kalvenor::test::InfluxServer server(dir / "influxd");
    std::string error;
    if (!server.start(error) || !server.createDatabase("bench")) {
        std::fprintf(stderr, "influxd: %s\n", error.c_str());
        return false;
    }
    std::ostringstream logText;
    Logger log(logText, LogLevel::Warning);
    // The output below takes its batches from this on-disk spool, so the spool must outlive the
    // output.
    std::unique_ptr<Spool> spool = Spool::open((dir / "bench.spool").string(), {}, error, &log);
    if (!spool) {
        std::fprintf(stderr, "spool: %s\n", error.c_str());
        return false;
    }
    InfluxSettings settings;
    settings.url = server.url();
    settings.database = "bench";
    InfluxHttpOutput output(settings, *spool, log);
    // Started before any consume(); samples are fed in by this thread.
    output.start();

    const std::size_t points = plan->lines[0].devices[0].points.size();
    const std::size_t devices = plan->lines[0].devices.size();
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(samples));
    // Subtracting the sample count ends the run of stamps near the present rather than in the
    // future.
    const std::int64_t t0 = wallUs() - samples; // one microsecond apart: none overwrites another
    for (int i = 0; i < samples; ++i) {
        const std::size_t n = static_cast<std::size_t>(i);
        records.push_back(sampleRecord(plan, (n / points) % devices, n % points, 230.0 + i * 0.001, t0 + i));
    }
    // A pid of 0 or less makes the server's CPU figures print as 0.
    const pid_t influxd = server.pid();

    const double cpu0 = ownCpu();
    const double serverCpu0 = influxd > 0 ? kalvenor::bench::procCpuSeconds(influxd) : 0;
    const auto start = Clock::now();
    // As the stream's pump hands them over: batches of 256, idle() when the queue runs dry.
    for (std::size_t i = 0; i < records.size(); ++i) {
        output.consume(records[i]);
        // Calls idle() after records 255, 511 and so on, that is, after every 256th record.
        if (i % 256 == 255)
            output.idle();
    }
    // Covers the tail. With 200000 samples, 781 full batches leave 64 records after the last
    // idle() in the loop.
    output.idle();
    // Marks when every record has been handed over. Writing goes on after this, so the loop below
    // polls the written counter every 2 ms against a five-minute limit counted from start.
    const auto fed = Clock::now();
    while (output.stats().written < static_cast<std::uint64_t>(samples)) {
        if (Clock::now() - start > std::chrono::minutes(5)) {
            std::fprintf(stderr, "influx: only %llu of %d written after 5 minutes\n%s",
                static_cast<unsigned long long>(output.stats().written.load()), samples, logText.str().c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double elapsed = seconds(Clock::now() - start);
    const double cpu = ownCpu() - cpu0;
    const double serverCpu = influxd > 0 ? kalvenor::bench::procCpuSeconds(influxd) - serverCpu0 : 0;
    // Stopped only after the figures are taken, so shutdown is not timed.
    output.stop();
    // Counts what influxd actually holds. The success result compares this count, not the output's
    // own written counter, with the number sent.
    const long long stored = server.number("SELECT count(\"value\") FROM \"modbus\"", "bench");
    std::printf("influx over loopback (batches of %zu, spool on disk): %d samples in %.3f s "
                "(fed into the spool in %.3f s): %.0f samples/s\n",
        settings.batchSize, samples, elapsed, seconds(fed - start), samples / elapsed);
    std::printf("  CPU per 1000 samples: kalvenor %.2f ms (format, spool, HTTP), influxd %.2f ms; "
                "%llu POSTs retried; influxd counts %lld values\n",
        cpu * 1e6 / samples, serverCpu * 1e6 / samples,
        static_cast<unsigned long long>(output.stats().failedPosts.load()), stored);
    return stored == samples;
}

void scrape(int pointsTotal, int scrapes)
{
    // Devices are pointsTotal / 200, at least 1. 20000 gives 100 devices. 150 gives one device of
    // 200 points, which is why the report prints devices * perDevice rather than pointsTotal.
    const int perDevice = 200;
    const int devices = std::max(1, pointsTotal / perDevice);
    auto plan = makePlan(devices, perDevice);
    std::ostringstream logText;
    Logger log(logText, LogLevel::Warning);
    PrometheusOutput metrics(log);
    metrics.setPlan(*plan);
    const std::int64_t t = wallUs();
    // Each point gets one distinct value, d * 1000 + p * 0.125, and each device ten transaction
    // reports of 1500 us, so the page carries both kinds of series.
    for (int d = 0; d < devices; ++d) {
        for (int p = 0; p < perDevice; ++p)
            metrics.consume(sampleRecord(plan, static_cast<std::size_t>(d), static_cast<std::size_t>(p),
                d * 1000.0 + p * 0.125, t));
        TransactionReport report;
        report.line = &plan->lines[0];
        report.device = &plan->lines[0].devices[static_cast<std::size_t>(d)];
        report.durationUs = 1500;
        for (int i = 0; i < 10; ++i)
            metrics.transaction(report);
    }
    std::string error;
    // Port 0 lets the system choose a free port; the client below reads it back through port().
    if (!metrics.start("127.0.0.1:0", error)) {
        std::fprintf(stderr, "prometheus: %s\n", error.c_str());
        return;
    }
    // render() alone, then whole scrapes over HTTP as Prometheus makes them.
    std::vector<double> render;
    std::size_t size = 0;
    for (int i = 0; i < scrapes; ++i) {
        const auto start = Clock::now();
        // Only the last size is kept; it gives the KiB-a-page figure.
        size = metrics.render().size();
        render.push_back(seconds(Clock::now() - start) * 1000);
    }
    httplib::Client client("127.0.0.1", metrics.port());
    client.set_keep_alive(true);
    std::vector<double> http;
    // RUSAGE_SELF counts every thread of this process, so this CPU includes whatever work metrics
    // does in this process to answer the scrapes, not only the client.
    const double cpu0 = ownCpu();
    for (int i = 0; i < scrapes; ++i) {
        const auto start = Clock::now();
        auto result = client.Get("/metrics");
        if (!result || result->status != 200) {
            std::fprintf(stderr, "scrape failed\n");
            return;
        }
        http.push_back(seconds(Clock::now() - start) * 1000);
    }
    const double cpu = ownCpu() - cpu0;
    metrics.stop();
    // Takes its vector by value so that sorting leaves the caller's order alone. For an even count
    // it picks the upper middle: 50 scrapes give index 25.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("/metrics with %d points on %d devices: %.1f KiB a page; render %.2f ms median "
                "(%.2f worst); scrape over HTTP %.2f ms median (%.2f worst), %.2f ms CPU a scrape, "
                "%d scrapes\n",
        devices * perDevice, devices, static_cast<double>(size) / 1024, median(render), worst(render),
        median(http), worst(http), cpu * 1000 / scrapes, scrapes);
}

} // namespace

int main(int argc, char** argv)
{
    int samples = 200000;
    int points = 20000;
    int scrapes = 50;
    // Flags are read in pairs. A last flag without a value is ignored, and an unknown flag is
    // skipped together with the word after it. A non-numeric value makes atoi give 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--samples") == 0)
            samples = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--points") == 0)
            points = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--scrapes") == 0)
            scrapes = std::atoi(argv[i + 1]);
    }
    // The process id keeps concurrent runs apart; the directory is removed at the end.
    const std::filesystem::path dir = std::filesystem::temp_directory_path()
        / ("kalvenor-bench-tsdb-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The machine is shared: the figures mean little without the load they were taken under.
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    // The first three fields of /proc/loadavg are the 1-, 5- and 15-minute load averages.
    loadavg >> one >> five >> fifteen;
    std::printf("load average %s %s %s on %ld processors\n", one.c_str(), five.c_str(),
        fifteen.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    // The same plan serves formatting and the influx run, so their bytes per line and CPU figures
    // describe identical samples.
    auto plan = makePlan(100, 50); // 5000 points
    formatting(plan, samples);
    const bool ok = influxThroughput(plan, samples, dir);
    scrape(points, scrapes);
    std::filesystem::remove_all(dir);
    // Only the influx run decides the exit status; formatting and scrape problems leave it at 0.
    return ok ? 0 : 1;
}
