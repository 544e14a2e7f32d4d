#pragma once

// A Prometheus /metrics page: the latest value of every numeric point, and the health of each
// line and device (requests and failures by kind, request durations, bus time, online and
// link state), the record stream's losses and the spool's backlog. Bound to 127.0.0.1 unless
// the plan says otherwise: the page names every device of the plant.
//
// Three kinds of thread feed it: the stream's pump (consume: values, online and link state),
// every line (transaction: counters, durations, bus time) and the HTTP server's (the scrape).
// One mutex covers the lot; each holds it for a few map look-ups, a scrape for one pass over
// pre-escaped label sets.

#include "acquire/influx_output.h"
#include "acquire/log.h"
#include "acquire/plan.h"
#include "acquire/record_stream.h"
#include "acquire/records.h"
#include "acquire/scheduler.h"
#include "acquire/spool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalvenor::acquire {

// A label value as the exposition format writes it: backslash, double quote and line feed
// escaped.
std::string prometheusLabelValue(std::string_view text);

// Request durations are counted into these buckets (seconds): a TCP device on a LAN answers in
// a millisecond or two, an RTU device at 9600 baud in tens of them, a dead one at its time-out.
inline constexpr std::array<double, 13> PrometheusDurationBuckets {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

class PrometheusOutput final : public RecordConsumer, public TransactionObserver
{
public:
    explicit PrometheusOutput(Logger& log);
    ~PrometheusOutput() override;
    PrometheusOutput(const PrometheusOutput&) = delete;
    PrometheusOutput& operator=(const PrometheusOutput&) = delete;

    // Where the other figures come from, read at each scrape; each may stay unset. They must
    // outlive the output (or its stop()).
    void setStream(const RecordStream* stream) { m_stream = stream; }
    void setSpool(const Spool* spool, std::vector<std::string> channels);
    void setInflux(const InfluxStats* stats) { m_influx = stats; }

    // The plan about to run: its lines, devices and points are shown from now on, and what it
    // no longer has is forgotten, so a service reloaded for months keeps only what it polls.
    // Records and transactions of anything else (an old plan's, still queued) are ignored.
    void setPlan(const Plan& plan);

    // Binds "host:port" ("127.0.0.1:9464", "[::1]:9464", port 0 for any free one) and serves
    // /metrics from a thread of its own. False with the reason when it cannot bind.
    bool start(const std::string& listen, std::string& error);
    // The port bound, once started.
    int port() const { return m_port; }
    void stop();

    // The page as a scrape gets it.
    std::string render() const;

    void consume(const Record& record) override;
    void transaction(const TransactionReport& report) override;

private:
    struct PointEntry
    {
        std::string labels; // line="..",device="..",point="..",unit=".."
        bool hasValue = false;
        double value = 0;
        // Integers keep their digits: a 64-bit counter is printed exactly, not rounded.
        bool integer = false;
        std::int64_t signedValue = 0;
        std::uint64_t unsignedValue = 0;
        bool isSigned = false;
    };
    struct DeviceEntry
    {
        std::string labels; // line="..",device=".."
        int online = -1; // not known yet
        std::uint64_t requests = 0;
        std::uint64_t probes = 0;
        std::uint64_t writes = 0;
        std::uint64_t skipped = 0;
        std::array<std::uint64_t, 4> failures {}; // timeout, exception, malformed, link
        std::array<std::uint64_t, PrometheusDurationBuckets.size()> buckets {};
        std::uint64_t durationCount = 0;
        double durationSum = 0;
    };
    struct LineEntry
    {
        std::string labels; // line=".."
        int up = -1;
        std::int64_t busyUs = 0;
        // Busy microseconds per second of the last minute, for the utilisation gauge.
        std::array<std::int64_t, 60> busyBySecond {};
        std::array<std::int64_t, 60> secondOfSlot {};
        std::int64_t sinceUs = 0; // steady clock, when the entry was made
    };
    class Server;

    static std::string key(std::string_view a, std::string_view b = {}, std::string_view c = {});

    Logger& m_log;
    const RecordStream* m_stream = nullptr;
    const Spool* m_spool = nullptr;
    std::vector<std::string> m_spoolChannels;
    const InfluxStats* m_influx = nullptr;

    mutable std::mutex m_mutex;
    std::map<std::string, PointEntry> m_points;
    std::map<std::string, DeviceEntry> m_devices;
    std::map<std::string, LineEntry> m_lines;
    mutable std::size_t m_lastSize = 0;

    std::unique_ptr<Server> m_server;
    int m_port = 0;
};

} // namespace kalvenor::acquire
