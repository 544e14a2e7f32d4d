/*
 * Builds the Prometheus text exposition page on demand and serves it over HTTP. setPlan rebuilds
 * three maps of pre-escaped label sets, keyed by line, device and point names, and carries over
 * the state of entries the new plan keeps. consume updates point values and online or link state
 * from records, and transaction adds counters, histogram buckets and per-second bus time. One
 * mutex guards the maps; render reads the spool before taking it. start parses host:port and
 * launches a Server whose /metrics handler calls render on a pool thread, and stop, which the
 * destructor also runs, joins that server's thread.
 */
#include "acquire/prometheus_output.h"

#include "link/clock.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kalvenor::acquire {

namespace {

// NaN and the infinities get the exposition format's own spellings. Other values use the shortest
// to_chars form that reads back the same, so 0.0025 prints as 0.0025; if to_chars fails, nothing
// is appended.
void appendDouble(std::string& out, double v)
{
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

template <typename T>
void appendInteger(std::string& out, T v)
{
    // 24 bytes hold any 64-bit integer: at most 20 digits plus a minus sign.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

// Writes the HELP and TYPE lines that head a metric family. The help text is written unescaped,
// and the texts passed here contain no backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// name{labels,extra} value
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view extra)
{
    out += name;
    // Braces appear only when there is some label: empty labels and extra give "x ", while a="1"
    // and b="2" give x{a="1",b="2"} followed by a space.
    if (!labels.empty() || !extra.empty()) {
        out += '{';
        out += labels;
        if (!labels.empty() && !extra.empty())
            out += ',';
        out += extra;
        out += '}';
    }
    // The trailing space separates the sample from the value that the caller appends next.
    out += ' ';
}

void sampleInteger(std::string& out, std::string_view name, std::string_view labels,
    std::uint64_t value, std::string_view extra = {})
{
    sample(out, name, labels, extra);
    appendInteger(out, value);
    out += '\n';
}

void sampleDouble(std::string& out, std::string_view name, std::string_view labels, double value,
    std::string_view extra = {})
{
    sample(out, name, labels, extra);
    appendDouble(out, value);
    out += '\n';
}

std::string label(std::string_view name, std::string_view value)
{
    // Only the value is escaped; the names passed here are fixed identifiers.
    return std::string(name) + "=\"" + prometheusLabelValue(value) + "\"";
}

// The order matches failureIndex and the failures array of each device entry.
constexpr std::array<const char*, 4> failureKinds {"timeout", "exception", "malformed", "link"};

int failureIndex(FailureKind kind)
{
    switch (kind) {
    case FailureKind::Timeout:
        return 0;
    case FailureKind::Exception:
        return 1;
    case FailureKind::Malformed:
        return 2;
    case FailureKind::Link:
        return 3;
    case FailureKind::None:
        break;
    }
    // FailureKind::None lands here, and -1 tells transaction to count no failure.
    return -1;
}

constexpr std::int64_t usPerSecond = 1'000'000;
// Length of the utilisation window, which matches the 60 slots of busyBySecond and secondOfSlot.
constexpr std::int64_t windowSeconds = 60;

} // namespace

std::string prometheusLabelValue(std::string_view text)
{
    std::string out;
    // The reserve assumes nothing needs escaping; escapes grow the string past it. Example: a"b\c
    // becomes a\"b\\c. Other control characters pass through unchanged.
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

class PrometheusOutput::Server
{
public:
    // The /metrics handler captures the output by reference. The output's destructor stops the
    // server, so the handler does not run after the output is gone.
    explicit Server(const PrometheusOutput& output)
    {
        // Two threads are plenty for a scraper or two, and the machine is small.
        m_http.new_task_queue = [] { return new httplib::ThreadPool(2); };
        // Five-second read and write timeouts keep a stalled client from holding one of the two
        // pool threads. The body is capped at 64 KiB because only GET is served.
        m_http.set_read_timeout(5, 0);
        m_http.set_write_timeout(5, 0);
        m_http.set_keep_alive_max_count(100);
        m_http.set_payload_max_length(64 * 1024);
        // render runs on a pool thread and takes the output's mutex, so a scrape briefly holds up
        // consume and transaction.
        m_http.Get("/metrics", [&output](const httplib::Request&, httplib::Response& response) {
            response.set_content(output.render(), "text/plain; version=0.0.4; charset=utf-8");
        });
        m_http.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("kalvenor-acquire: metrics at /metrics\n", "text/plain; charset=utf-8");
        });
    }

    ~Server() { stop(); }

    bool bind(const std::string& host, int port, int& bound, std::string& error)
    {
        // Port 0 lets the library pick a free port and return it, or -1 on failure. A fixed port
        // is reported back as itself when the bind succeeds.
        if (port == 0) {
            bound = m_http.bind_to_any_port(host);
        } else {
            bound = m_http.bind_to_port(host, port) ? port : -1;
        }
        if (bound < 0) {
            error = "cannot listen on " + host + ":" + std::to_string(port)
                + " (address in use, or not an address of this machine)";
            return false;
        }
        // Listening starts on its own thread only after the bind succeeded, so start learns of a
        // failure before returning.
        m_thread = std::thread([this] { m_http.listen_after_bind(); });
        return true;
    }

    void stop()
    {
        // Stopping the server makes listen_after_bind return, so the join ends. After the first
        // join, joinable is false and later calls skip it.
        m_http.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    httplib::Server m_http;
    std::thread m_thread;
};

PrometheusOutput::PrometheusOutput(Logger& log)
    : m_log(log)
{
}

// Stops the server before the maps are destroyed, because its handler reads them through render.
PrometheusOutput::~PrometheusOutput() { stop(); }

std::string PrometheusOutput::key(std::string_view a, std::string_view b, std::string_view c)
{
    // Names are any text; a unit separator keeps ("a", "bc") apart from ("ab", "c").
    std::string k(a);
    k += '\x1f';
    k += b;
    k += '\x1f';
    k += c;
    return k;
}

void PrometheusOutput::setSpool(const Spool* spool, std::vector<std::string> channels)
{
    m_spool = spool;
    // The channel names serve both as the spool queries and as the channel label values in render,
    // in this order.
    m_spoolChannels = std::move(channels);
}

void PrometheusOutput::setPlan(const Plan& plan)
{
    // New maps are built beside the old ones and swapped in at the end, so whatever the new plan
    // lacks leaves with the old maps. Entries the plan keeps are moved over with their counters,
    // online state and utilisation window.
    std::map<std::string, PointEntry> points;
    std::map<std::string, DeviceEntry> devices;
    std::map<std::string, LineEntry> lines;
    // The lock covers the whole rebuild, so consume and transaction cannot update an entry while
    // it is being moved out.
    std::lock_guard<std::mutex> guard(m_mutex);
    const std::int64_t now = systemClock().nowUs();
    for (const LinePlan& line : plan.lines) {
        const std::string lineLabel = label("line", line.name);
        const std::string lineKey = key(line.name);
        auto oldLine = m_lines.find(lineKey);
        LineEntry& l = lines[lineKey];
        if (oldLine != m_lines.end()) {
            l = std::move(oldLine->second);
        } else {
            l.labels = lineLabel;
            // A new line starts its wall-clock measure now, and -1 marks every slot as holding no
            // second yet.
            l.sinceUs = now;
            l.secondOfSlot.fill(-1);
        }
        for (const DevicePlan& device : line.devices) {
            const std::string deviceLabels = lineLabel + "," + label("device", device.name);
            const std::string deviceKey = key(line.name, device.name);
            auto oldDevice = m_devices.find(deviceKey);
            DeviceEntry& d = devices[deviceKey];
            if (oldDevice != m_devices.end())
                d = std::move(oldDevice->second);
            else
                d.labels = deviceLabels;
            for (const PointPlan& point : device.points) {
                const std::string pointKey = key(line.name, device.name, point.name);
                // Example: line L, device D, point P and unit V give
                // line="L",device="D",point="P",unit="V". Because the unit is part of this string,
                // comparing whole label strings detects a changed unit.
                const std::string labels = deviceLabels + "," + label("point", point.name) + ","
                    + label("unit", point.unitOfMeasure);
                auto oldPoint = m_points.find(pointKey);
                PointEntry& p = points[pointKey];
                // A changed unit is a new series; so is a point the old plan did not have.
                if (oldPoint != m_points.end() && oldPoint->second.labels == labels)
                    p = std::move(oldPoint->second);
                else
                    p.labels = labels;
            }
        }
    }
    // swap leaves the old maps in the locals, which are freed when the function returns.
    m_points.swap(points);
    m_devices.swap(devices);
    m_lines.swap(lines);
}

bool PrometheusOutput::start(const std::string& listen, std::string& error)
{
    // A second start while running returns true without binding again.
    if (m_server)
        return true;
    // rfind takes the last colon, so [::1]:9464 keeps its inner colons as part of the host. A
    // leading colon, meaning an empty host, is refused.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "listen must be host:port, such as 127.0.0.1:9464: " + listen;
        return false;
    }
    std::string host = listen.substr(0, colon);
    // The brackets are stripped for the library: [::1] becomes ::1.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string portText = listen.substr(colon + 1);
    int port = -1;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars must consume the whole text, so "9464x" and an empty port are refused, as is any
    // number outside 0 to 65535.
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
        error = "listen: not a port: " + portText;
        return false;
    }
    // The server is kept only once bound. On failure the unique_ptr destroys it, and its stop
    // finds no thread to join.
    auto server = std::make_unique<Server>(*this);
    int bound = -1;
    if (!server->bind(host, port, bound, error))
        return false;
    m_server = std::move(server);
    m_port = bound;
    // IPv6 hosts are logged in brackets again, so the logged address reads as host:port.
    m_log.info("prometheus: serving /metrics on " + (host.find(':') != std::string::npos ? "[" + host + "]" : host)
        + ":" + std::to_string(bound));
    return true;
}

void PrometheusOutput::stop()
{
    if (m_server) {
        m_server->stop();
        m_server.reset();
    }
}

void PrometheusOutput::consume(const Record& record)
{
    if (const Sample* s = std::get_if<Sample>(&record.body)) {
        const PlanPlace& place = s->place;
        // Samples without a full place are ignored, and so are points the current plan does not
        // have.
        if (!place.line || !place.device || !place.point)
            return;
        // The key is built before taking the lock, so the locked section covers only the lookup
        // and the update.
        const std::string k = key(place.line->name, place.device->name, place.point->name);
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_points.find(k);
        if (it == m_points.end())
            return;
        PointEntry& p = it->second;
        // The previous value is cleared first. A sample that is not Ok, or a text value, therefore
        // drops the point from the page until a good numeric sample arrives.
        p.hasValue = false;
        p.integer = false;
        if (s->quality != Quality::Ok)
            return; // no value while it is not known: the series goes stale
        std::visit(
            [&p](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // Booleans become 1 or 0 as doubles. Unsigned and signed 64-bit values keep their
                // exact integer form, which render prints through appendInteger.
                if constexpr (std::is_same_v<T, bool>) {
                    p.hasValue = true;
                    p.value = v ? 1 : 0;
                } else if constexpr (std::is_same_v<T, double>) {
                    p.hasValue = true;
                    p.value = v;
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    p.hasValue = true;
                    p.integer = true;
                    p.isSigned = false;
                    p.unsignedValue = v;
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    p.hasValue = true;
                    p.integer = true;
                    p.isSigned = true;
                    p.signedValue = v;
                }
                // Text points have no number to show.
            },
            s->value);
        return;
    }
    if (const DeviceEvent* e = std::get_if<DeviceEvent>(&record.body)) {
        if (!e->place.line || !e->place.device)
            return;
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_devices.find(key(e->place.line->name, e->place.device->name));
        // online goes from -1 (unknown) to 1 or 0 on the first event, and from then on render
        // shows the gauge.
        if (it != m_devices.end())
            it->second.online = e->online ? 1 : 0;
        return;
    }
    if (const LinkEvent* e = std::get_if<LinkEvent>(&record.body)) {
        if (!e->place.line)
            return;
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_lines.find(key(e->place.line->name));
        if (it != m_lines.end())
            it->second.up = e->up ? 1 : 0;
    }
}

void PrometheusOutput::transaction(const TransactionReport& report)
{
    // A report counts only when both its device and its line are in the current plan; reports from
    // a replaced plan are dropped.
    if (!report.line || !report.device)
        return;
    const std::int64_t now = systemClock().nowUs();
    const std::string deviceKey = key(report.line->name, report.device->name);
    const std::string lineKey = key(report.line->name);
    std::lock_guard<std::mutex> guard(m_mutex);
    auto d = m_devices.find(deviceKey);
    auto l = m_lines.find(lineKey);
    if (d == m_devices.end() || l == m_lines.end())
        return;
    DeviceEntry& device = d->second;
    ++device.requests;
    device.probes += report.probe;
    device.writes += report.write;
    device.skipped += report.skipped;
    if (const int f = failureIndex(report.result); f >= 0)
        ++device.failures[static_cast<std::size_t>(f)];
    // Example: 3200 µs is 0.0032 s and is counted in the 0.005 bucket, the first bound it does not
    // exceed. Durations above 10 s fall into no bucket and show only in the +Inf count and the
    // sum.
    const double seconds = static_cast<double>(report.durationUs) / usPerSecond;
    for (std::size_t b = 0; b < PrometheusDurationBuckets.size(); ++b) {
        if (seconds <= PrometheusDurationBuckets[b]) {
            ++device.buckets[b]; // cumulated when rendered
            break;
        }
    }
    ++device.durationCount;
    device.durationSum += seconds;

    LineEntry& line = l->second;
    line.busyUs += report.durationUs;
    // The 60 slots form a ring indexed by second modulo 60. A slot that still holds an earlier
    // second is reset before adding: at second 125 the slot is 5, and if it held second 65, its
    // busy time is zeroed first.
    const std::int64_t second = now / usPerSecond;
    const std::size_t slot = static_cast<std::size_t>(second % windowSeconds);
    if (line.secondOfSlot[slot] != second) {
        line.secondOfSlot[slot] = second;
        line.busyBySecond[slot] = 0;
    }
    line.busyBySecond[slot] += report.durationUs;
}

std::string PrometheusOutput::render() const
{
    // The spool's figures first: it may be in the middle of a write, and the lines must not
    // wait for that on this output's mutex.
    struct ChannelFigures
    {
        std::int64_t depth;
        std::uint64_t dropped;
    };
    // The spool is queried before m_mutex is taken, and the figures are kept here for the later
    // spool families.
    std::vector<ChannelFigures> channels;
    std::int64_t spoolBytes = 0;
    if (m_spool) {
        for (const std::string& channel : m_spoolChannels)
            channels.push_back({m_spool->depth(channel), m_spool->dropped(channel)});
        spoolBytes = m_spool->bytes();
    }
    std::string out;
    const std::int64_t now = systemClock().nowUs();
    std::lock_guard<std::mutex> guard(m_mutex);
    // The reserve is the previous page size plus an eighth plus 4 KiB, so a page of steady size
    // usually grows without reallocating.
    out.reserve(m_lastSize + m_lastSize / 8 + 4096);

    family(out, "kalvenor_point_value", "gauge",
        "Latest value of each numeric point whose last sample was ok (coils and discrete inputs "
        "1 or 0; scale and offset applied).");
    for (const auto& [k, p] : m_points) {
        // A point with no good numeric sample writes no line, so Prometheus marks its series
        // stale.
        if (!p.hasValue)
            continue;
        sample(out, "kalvenor_point_value", p.labels, {});
        if (!p.integer)
            appendDouble(out, p.value);
        else if (p.isSigned)
            appendInteger(out, p.signedValue);
        else
            appendInteger(out, p.unsignedValue);
        out += '\n';
    }

    family(out, "kalvenor_device_online", "gauge",
        "1 while the device answers, 0 while it is offline; absent until it was first polled.");
    for (const auto& [k, d] : m_devices) {
        // -1 means no event has arrived yet, and the gauge is left out rather than shown as 0.
        if (d.online >= 0)
            sampleInteger(out, "kalvenor_device_online", d.labels, static_cast<std::uint64_t>(d.online));
    }
    family(out, "kalvenor_device_requests_total", "counter",
        "Transactions with the device: polls, probes while offline, and writes.");
    for (const auto& [k, d] : m_devices)
        sampleInteger(out, "kalvenor_device_requests_total", d.labels, d.requests);
    family(out, "kalvenor_device_failures_total", "counter",
        "Transactions that failed after their retries, by kind: timeout, exception (the device "
        "answered with a Modbus exception), malformed (a reply that is not an answer), link.");
    for (const auto& [k, d] : m_devices) {
        // Every kind is written for every device, zeros included, so a rate for each kind exists
        // from the first scrape.
        for (std::size_t f = 0; f < failureKinds.size(); ++f) {
            sampleInteger(out, "kalvenor_device_failures_total", d.labels, d.failures[f],
                std::string("kind=\"") + failureKinds[f] + "\"");
        }
    }
    family(out, "kalvenor_device_probes_total", "counter",
        "Requests sent to the device while it was offline, to see whether it is back.");
    for (const auto& [k, d] : m_devices)
        sampleInteger(out, "kalvenor_device_probes_total", d.labels, d.probes);
    family(out, "kalvenor_device_writes_total", "counter", "Writes sent to the device.");
    for (const auto& [k, d] : m_devices)
        sampleInteger(out, "kalvenor_device_writes_total", d.labels, d.writes);
    family(out, "kalvenor_device_skipped_polls_total", "counter",
        "Poll slots passed over because the line was still busy when they came: the line is "
        "asked for more than it can carry.");
    for (const auto& [k, d] : m_devices)
        sampleInteger(out, "kalvenor_device_skipped_polls_total", d.labels, d.skipped);
    family(out, "kalvenor_device_request_duration_seconds", "histogram",
        "Time from a request to its answer or failure, retries included.");
    for (const auto& [k, d] : m_devices) {
        // Buckets hold counts per bucket, and the running sum turns them into the cumulative le
        // counts the format requires. Example: counts 2, 0 and 3 give 2 for le 0.001, 2 for le
        // 0.0025 and 5 for le 0.005.
        std::uint64_t cumulated = 0;
        for (std::size_t b = 0; b < PrometheusDurationBuckets.size(); ++b) {
            cumulated += d.buckets[b];
            std::string le = "le=\"";
            appendDouble(le, PrometheusDurationBuckets[b]);
            le += '"';
            sampleInteger(out, "kalvenor_device_request_duration_seconds_bucket", d.labels, cumulated, le);
        }
        // The +Inf bucket uses the total count, so durations above the last bound are included.
        sampleInteger(out, "kalvenor_device_request_duration_seconds_bucket", d.labels,
            d.durationCount, "le=\"+Inf\"");
        sampleDouble(out, "kalvenor_device_request_duration_seconds_sum", d.labels, d.durationSum);
        sampleInteger(out, "kalvenor_device_request_duration_seconds_count", d.labels, d.durationCount);
    }

    family(out, "kalvenor_line_up", "gauge",
        "1 while the line's link (serial port or TCP connection) is open, 0 while it is down.");
    for (const auto& [k, l] : m_lines) {
        if (l.up >= 0)
            sampleInteger(out, "kalvenor_line_up", l.labels, static_cast<std::uint64_t>(l.up));
    }
    family(out, "kalvenor_line_busy_seconds_total", "counter",
        "Time the line spent in transactions; its rate is the share of time the bus is busy.");
    for (const auto& [k, l] : m_lines)
        sampleDouble(out, "kalvenor_line_busy_seconds_total", l.labels,
            static_cast<double>(l.busyUs) / usPerSecond);
    family(out, "kalvenor_line_utilisation_ratio", "gauge",
        "Busy time over wall time of the line during the last minute (or since it started): near "
        "1 the line cannot take more polls.");
    // The window covers the current second and the 59 before it. Slots whose stored second is
    // older are skipped, not cleared.
    const std::int64_t second = now / usPerSecond;
    const std::int64_t windowStart = (second - windowSeconds + 1) * usPerSecond;
    for (const auto& [k, l] : m_lines) {
        std::int64_t busy = 0;
        for (std::size_t s = 0; s < l.busyBySecond.size(); ++s) {
            if (l.secondOfSlot[s] > second - windowSeconds)
                busy += l.busyBySecond[s];
        }
        // Wall time starts at the window start or at the entry's creation, whichever is later. A
        // line made 10 s ago is therefore measured over 10 s, not 60, and 6 s busy gives 0.6.
        const std::int64_t wall = now - std::max(windowStart, l.sinceUs);
        const double ratio = wall > 0 ? static_cast<double>(busy) / static_cast<double>(wall) : 0.0;
        // The ratio is capped at 1 because a transaction's whole duration is added to the second
        // in which it is reported.
        sampleDouble(out, "kalvenor_line_utilisation_ratio", l.labels, std::min(ratio, 1.0));
    }

    // The stream, spool and InfluxDB families appear only when their sources were set.
    if (m_stream) {
        family(out, "kalvenor_records_total", "counter",
            "Records (samples, device and link events, write results) made for the outputs.");
        sampleInteger(out, "kalvenor_records_total", {}, m_stream->published());
        family(out, "kalvenor_records_dropped_total", "counter",
            "Records dropped because the outputs did not keep up with the lines.");
        sampleInteger(out, "kalvenor_records_dropped_total", {}, m_stream->dropped());
    }
    if (m_spool) {
        family(out, "kalvenor_spool_depth", "gauge",
            "Samples waiting in the spool for their server, by output channel.");
        for (std::size_t c = 0; c < channels.size(); ++c) {
            // A negative depth is shown as 0, because the sample is written unsigned.
            sampleInteger(out, "kalvenor_spool_depth", {},
                static_cast<std::uint64_t>(std::max<std::int64_t>(channels[c].depth, 0)),
                label("channel", m_spoolChannels[c]));
        }
        family(out, "kalvenor_spool_dropped_total", "counter",
            "Samples the spool dropped, oldest first, to stay within its size and age limits.");
        for (std::size_t c = 0; c < channels.size(); ++c) {
            sampleInteger(out, "kalvenor_spool_dropped_total", {}, channels[c].dropped,
                label("channel", m_spoolChannels[c]));
        }
        family(out, "kalvenor_spool_bytes", "gauge",
            "Bytes the spool holds, as counted against its limits, all channels together.");
        sampleInteger(out, "kalvenor_spool_bytes", {},
            static_cast<std::uint64_t>(std::max<std::int64_t>(spoolBytes, 0)));
    }
    if (m_influx) {
        family(out, "kalvenor_influx_samples_written_total", "counter",
            "Samples the InfluxDB server confirmed.");
        sampleInteger(out, "kalvenor_influx_samples_written_total", {}, m_influx->written.load());
        family(out, "kalvenor_influx_samples_rejected_total", "counter",
            "Samples in batches the InfluxDB server refused for good (4xx) and that were dropped.");
        sampleInteger(out, "kalvenor_influx_samples_rejected_total", {}, m_influx->rejected.load());
        family(out, "kalvenor_influx_write_failures_total", "counter",
            "Writes to InfluxDB that failed and were tried again later.");
        sampleInteger(out, "kalvenor_influx_write_failures_total", {}, m_influx->failedPosts.load());
    }
    // The size is kept under the lock for the next call's reserve; m_lastSize is mutable so that
    // the const render can update it.
    m_lastSize = out.size();
    return out;
}

} // namespace kalvenor::acquire
