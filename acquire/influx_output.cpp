/*
 * Turns samples into InfluxDB line protocol and delivers it either to a file or standard output,
 * or in batches over HTTP to a server's /write endpoint. Both outputs skip records that are not
 * samples. Both build each line with appendInfluxLine from the escaped measurement, tags for line,
 * device, point and unit, value and quality fields, and a nanosecond time. The file output writes
 * at once and flushes on idle. The HTTP output's consume and idle, called on the pump's side, only
 * put batches into a spool channel. A sender thread peeks batches from the spool, posts them,
 * acknowledges them, and backs off on failure. m_mutex and its condition variables carry the stop,
 * new-data and done flags between the two threads.
 */
#include "acquire/influx_output.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace kalvenor::acquire {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The steady clock is unaffected by wall-clock changes, so batch ages, back-offs and drain
// deadlines cannot jump.
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch())
        .count();
}

// Escapes `special` with a backslash and turns control characters into (escaped) spaces.
//
// The server's parser reads a backslash as escaping whatever follows it and stores the other
// backslashes as they are, so a backslash in a name is written as it is, except where it
// would swallow the next separator: at the end of the name or just before a character that
// is escaped itself. There InfluxDB has no way to read it back, and it becomes a slash.
std::string escapeWith(std::string_view text, std::string_view special)
{
    // Bytes below 0x20 and 0x7f become spaces before any escaping, so a tab or newline in a name
    // never splits a line.
    auto mapped = [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    };
    std::string out;
    out.reserve(text.size() + 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = mapped(text[i]);
        if (c == '\\') {
            const bool last = i + 1 == text.size();
            out += last || special.find(mapped(text[i + 1])) != std::string_view::npos ? '/' : c;
            continue;
        }
        if (special.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

void appendDouble(std::string& out, double v)
{
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    // to_chars without a format gives the shortest text that reads back to the same double, which
    // fits the buffer. If the conversion fails, nothing is appended.
    out.append(buffer, ec == std::errc() ? end : buffer);
}

template <typename T>
void appendInteger(std::string& out, T v)
{
    // 24 bytes hold the longest 64-bit integer, 20 digits, plus a sign.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

void appendTag(std::string& out, std::string_view key, std::string_view value)
{
    // The server refuses an empty tag value: an absent tag says the same.
    if (value.empty())
        return;
    out += ',';
    out += key;
    out += '=';
    // Tag values take key escaping: commas, equals signs and spaces.
    out += influxEscapeKey(value);
}

// The value field, with its leading "value=" or "text=", or nothing (false) when line protocol
// has no way to write it.
bool appendValue(std::string& out, const SampleValue& value, InfluxValues mode)
{
    // The result is false, with out untouched, for an empty value or a non-finite double, so the
    // caller writes only the quality field. In Typed mode booleans are true/false, strings go
    // under "value" and integers carry the i suffix. In Float mode booleans are 1/0, integers are
    // written as doubles and strings go to a separate "text" field, so "value" never holds a
    // string in that mode.
    return std::visit(
        [&](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return false;
            } else if constexpr (std::is_same_v<T, bool>) {
                out += "value=";
                if (mode == InfluxValues::Typed)
                    out += v ? "true" : "false";
                else
                    out += v ? '1' : '0';
                return true;
            } else if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(v))
                    return false;
                out += "value=";
                appendDouble(out, v);
                return true;
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += mode == InfluxValues::Typed ? "value=" : "text=";
                out += influxFieldString(v);
                return true;
            } else {
                out += "value=";
                if (mode == InfluxValues::Float) {
                    appendDouble(out, static_cast<double>(v));
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    // Integers on the server are signed 64-bit.
                    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        appendDouble(out, static_cast<double>(v));
                    } else {
                        appendInteger(out, v);
                        out += 'i';
                    }
                } else {
                    appendInteger(out, v);
                    out += 'i';
                }
                return true;
            }
        },
        value);
}

std::string percentEncode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Unreserved characters are kept and every other byte becomes %XX in upper case: "my db"
        // gives "my%20db" and "a&b" gives "a%26b".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct ParsedUrl
{
    std::string schemeHostPort; // "http://host:8086"
    std::string prefix; // "" or "/influx", no trailing slash
};

bool parseUrl(const std::string& url, ParsedUrl& parsed, std::string& error)
{
    // Without "://" the scheme is empty and refused, so the hostStart arithmetic below is reached
    // only when the separator was found.
    const std::size_t schemeEnd = url.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
    if (scheme != "http" && scheme != "https") {
        error = "url must start with http:// or https://";
        return false;
    }
    const std::size_t hostStart = schemeEnd + 3;
    std::size_t pathStart = url.find('/', hostStart);
    if (pathStart == std::string::npos)
        pathStart = url.size();
    const std::string authority = url.substr(hostStart, pathStart - hostStart);
    if (authority.empty()) {
        error = "url has no host";
        return false;
    }
    if (authority.find('@') != std::string::npos) {
        // Logs name the URL; a password in it would end up there.
        error = "url must not hold credentials: give username and password_file or password_env";
        return false;
    }
    // The search starts at the path, so only a path's query or fragment is caught. A "?" inside
    // the authority is not seen here.
    if (url.find_first_of("?#", pathStart) != std::string::npos) {
        error = "url must not have a query or fragment: the database goes in `database`";
        return false;
    }
    parsed.schemeHostPort = scheme + "://" + authority;
    parsed.prefix = url.substr(pathStart);
    while (!parsed.prefix.empty() && parsed.prefix.back() == '/')
        parsed.prefix.pop_back();
    return true;
}

std::string errorText(httplib::Error error)
{
    switch (error) {
    case httplib::Error::Connection:
        return "cannot connect (refused or unreachable)";
    case httplib::Error::ConnectionTimeout:
        return "connection timed out";
    case httplib::Error::Read:
        return "no answer (read failed or timed out)";
    case httplib::Error::Write:
        return "could not send the request";
    case httplib::Error::Canceled:
        return "cancelled";
    case httplib::Error::SSLConnection:
        return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
        return "TLS: cannot load the CA certificates";
    case httplib::Error::SSLServerVerification:
        return "TLS: the server's certificate is not trusted";
    default:
        break;
    }
    // Errors not listed above are named by the library's own text.
    return "request failed (" + httplib::to_string(error) + ")";
}

// The server's reason out of its answer: InfluxDB sends {"error":"..."}, others plain text.
std::string serverReason(const httplib::Response& response)
{
    std::string reason;
    if (!response.body.empty()) {
        // Parsed without exceptions. A body that is not JSON, or JSON without a string "error", is
        // used whole as the reason.
        const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
        if (body.is_object() && body.contains("error") && body["error"].is_string())
            reason = body["error"].get<std::string>();
        else
            reason = response.body;
    }
    // Long reasons are cut to 300 characters before trailing whitespace is trimmed, so a log line
    // stays short.
    if (reason.size() > 300)
        reason = reason.substr(0, 300) + "...";
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back())))
        reason.pop_back();
    return reason;
}

} // namespace

const char* influxValuesName(InfluxValues values)
{
    // Any value other than Typed is named "float".
    return values == InfluxValues::Typed ? "typed" : "float";
}

std::optional<InfluxValues> parseInfluxValues(std::string_view text)
{
    if (text == "float")
        return InfluxValues::Float;
    if (text == "typed")
        return InfluxValues::Typed;
    return std::nullopt;
}

std::string influxEscapeMeasurement(std::string_view text) { return escapeWith(text, ", "); }

std::string influxEscapeKey(std::string_view text) { return escapeWith(text, ",= "); }

// A field string is quoted, with quotes and backslashes escaped and control characters turned to
// spaces: a"b gives "a\"b".
std::string influxFieldString(std::string_view text)
{
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool appendInfluxLine(
    std::string& out, const Sample& sample, std::string_view escapedMeasurement, InfluxValues values)
{
    const PlanPlace& place = sample.place;
    // A sample missing its line, device or point yields no line and false; both outputs skip it.
    if (!place.line || !place.device || !place.point)
        return false;
    out += escapedMeasurement;
    appendTag(out, "line", place.line->name);
    appendTag(out, "device", place.device->name);
    appendTag(out, "point", place.point->name);
    appendTag(out, "unit", place.point->unitOfMeasure);
    out += ' ';
    // A value is written only for quality Ok and only when appendValue can write it. The quality
    // field always follows, so every line has at least one field.
    if (sample.quality == Quality::Ok && appendValue(out, sample.value, values))
        out += ',';
    out += "quality=\"";
    out += qualityName(sample.quality);
    out += '"';
    if (sample.quality == Quality::Exception) {
        out += ",exception=";
        appendInteger(out, sample.exceptionCode);
        out += 'i';
    }
    out += ' ';
    // Microseconds times 1000 give the nanoseconds that precision=ns in the write path expects, so
    // timeUs 5 becomes 5000.
    appendInteger(out, sample.timeUs * 1000);
    return true;
}

// ---------------------------------------------------------------------------------------------

InfluxFileOutput::InfluxFileOutput(std::string measurement, InfluxValues values)
    : m_measurement(influxEscapeMeasurement(measurement))
    , m_values(values)
{
}

InfluxFileOutput::~InfluxFileOutput()
{
    if (m_out)
        std::fflush(m_out);
    if (m_ownsFile && m_out)
        std::fclose(m_out);
}

bool InfluxFileOutput::open(const std::string& path, std::string& error)
{
    if (path == "-") {
        m_out = stdout;
        m_ownsFile = false;
        m_path.clear();
        return true;
    }
    // The file is opened in append mode, and the "e" flag asks for close-on-exec.
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The new file is opened before the old one is closed. If that open fails, m_out still refers
    // to the old file.
    if (m_ownsFile && m_out)
        std::fclose(m_out);
    m_out = file;
    m_ownsFile = true;
    m_path = path;
    return true;
}

void InfluxFileOutput::consume(const Record& record)
{
    const Sample* sample = std::get_if<Sample>(&record.body);
    if (!sample || !m_out || m_failed)
        return;
    // exchange clears the request, so each request reopens at most once. Standard output ignores
    // it, though the flag is still cleared. Flushing first sends buffered lines to the old file
    // before the switch.
    if (m_reopen.exchange(false) && m_ownsFile) {
        std::string why;
        std::fflush(m_out);
        if (!open(m_path, why)) {
            fail("influx line protocol output: " + why);
            return;
        }
    }
    m_line.clear();
    if (!appendInfluxLine(m_line, *sample, m_measurement, m_values))
        return;
    m_line += '\n';
    // After a failed write or flush, m_failed stops all further output, and the reason stays
    // readable through error().
    if (std::fwrite(m_line.data(), 1, m_line.size(), m_out) != m_line.size())
        fail(std::string("influx line protocol output: write failed: ") + std::strerror(errno));
}

void InfluxFileOutput::idle()
{
    // Lines are buffered by stdio until idle flushes them; a failing flush ends output like a
    // failed write.
    if (m_out && !m_failed && std::fflush(m_out) != 0)
        fail(std::string("influx line protocol output: write failed: ") + std::strerror(errno));
}

std::string InfluxFileOutput::error() const
{
    std::lock_guard<std::mutex> guard(m_errorMutex);
    return m_error;
}

void InfluxFileOutput::fail(const std::string& why)
{
    {
        // The reason is set under m_errorMutex because error() locks the same mutex to read it.
        std::lock_guard<std::mutex> guard(m_errorMutex);
        m_error = why;
    }
    m_failed = true;
}

// ---------------------------------------------------------------------------------------------

struct InfluxHttpOutput::Target
{
    Target(const ParsedUrl& url, const InfluxSettings& settings)
        : client(url.schemeHostPort)
        , writePath(url.prefix + "/write?db=" + percentEncode(settings.database) + "&precision=ns")
        , where(url.schemeHostPort + url.prefix + " database " + settings.database)
    {
        // A zero or negative timeout becomes 1 ms, and the same value bounds connecting, reading
        // and writing.
        const auto timeout = std::chrono::milliseconds(std::max<std::int64_t>(settings.timeoutMs, 1));
        client.set_connection_timeout(timeout);
        client.set_read_timeout(timeout);
        client.set_write_timeout(timeout);
        client.set_keep_alive(true);
        // Basic authentication is set only when a username or password is given.
        if (!settings.username.empty() || !settings.password.empty())
            client.set_basic_auth(settings.username, settings.password);
    }

    httplib::Client client;
    std::string writePath;
    std::string where; // for the log: never the credentials
};

InfluxHttpOutput::InfluxHttpOutput(InfluxSettings settings, Spool& spool, Logger& log)
    : m_settings(std::move(settings))
    , m_measurement(influxEscapeMeasurement(m_settings.measurement))
    , m_spool(spool)
    , m_log(log)
{
    // Limits are clamped so the loop cannot stall or spin. The batch holds at least 1 sample and
    // the retry minimum is at least 1 ms. The retry maximum is never below the minimum, so
    // settings of 0 and 0 become 1 and 1.
    m_settings.batchSize = std::max<std::size_t>(m_settings.batchSize, 1);
    m_settings.retryMinMs = std::max<std::int64_t>(m_settings.retryMinMs, 1);
    m_settings.retryMaxMs = std::max(m_settings.retryMaxMs, m_settings.retryMinMs);
    ParsedUrl url;
    std::string error;
    // A bad URL leaves m_target null, so start does nothing, although consume still spools
    // samples. validate is what reports the reason.
    if (parseUrl(m_settings.url, url, error))
        m_target = std::make_unique<Target>(url, m_settings);
}

InfluxHttpOutput::~InfluxHttpOutput() { stop(); }

bool InfluxHttpOutput::validate(const InfluxSettings& settings, std::string& error)
{
    ParsedUrl url;
    if (!parseUrl(settings.url, url, error))
        return false;
    if (settings.database.empty()) {
        error = "no database";
        return false;
    }
    // A leading # would make the server read each line as a comment.
    if (settings.measurement.empty() || settings.measurement.front() == '#') {
        error = "measurement must not be empty nor start with #";
        return false;
    }
    return true;
}

void InfluxHttpOutput::start()
{
    // Without a target, or with a sender already running, nothing starts.
    if (!m_target || m_sender.joinable())
        return;
    m_log.info("influx: writing to " + m_target->where + ", batches of up to "
        + std::to_string(m_settings.batchSize) + " samples every "
        + std::to_string(m_settings.batchMs) + " ms"
        + (m_settings.username.empty() ? "" : ", as user " + m_settings.username));
    m_sender = std::thread([this] { run(); });
}

void InfluxHttpOutput::stop()
{
    if (!m_sender.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // A request in flight to a server that hangs would hold the program past its drain time:
    // once that has passed, the socket is shut under it.
    const std::int64_t deadline = steadyMs() + std::max<std::int64_t>(m_settings.drainMs, 0) + 200;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_senderDone && steadyMs() < deadline)
            m_senderEnded.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Stopping the client shuts its socket, so a Post blocked on a silent server returns with an
    // error and the sender can finish.
    if (!m_senderDone)
        m_target->client.stop();
    m_sender.join();
    // Counted after the join, when no sender is taking from the spool any more.
    const std::int64_t left = m_spool.depth(Channel);
    if (left > 0) {
        m_log.warning("influx: " + std::to_string(left)
            + " samples not yet written stay in the spool");
    }
}

void InfluxHttpOutput::consume(const Record& record)
{
    const Sample* sample = std::get_if<Sample>(&record.body);
    if (!sample)
        return;
    m_line.clear();
    if (!appendInfluxLine(m_line, *sample, m_measurement, m_settings.values))
        return;
    SpooledMessage message;
    message.payload = m_line;
    message.timeUs = sample->timeUs;
    // The line is copied into the message, so m_line can be reused for the next sample.
    m_batch.push_back(std::move(message));
    // The pump calls idle() at least every 256 records; this only bounds a batch when
    // batchSize is smaller.
    if (m_batch.size() >= m_settings.batchSize)
        flushBatch();
}

void InfluxHttpOutput::idle() { flushBatch(); }

void InfluxHttpOutput::flushBatch()
{
    if (m_batch.empty())
        return;
    // On a failed append, every sample of the batch counts as lost; the batch is cleared either
    // way.
    if (!m_spool.append(Channel, m_batch))
        m_stats.spoolFailures += m_batch.size(); // the spool has logged why
    m_batch.clear();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // m_newData wakes a sender waiting on an empty spool or on a partial batch.
        m_newData = true;
    }
    m_wake.notify_all();
}

bool InfluxHttpOutput::waitFor(std::int64_t ms, bool wakeOnData)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns early on stop, or on new data when wakeOnData is set. The flag is cleared either
    // way. Back-off waits pass false, so new samples do not shorten them.
    m_wake.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)),
        [&] { return m_stopping || (wakeOnData && m_newData); });
    m_newData = false;
    return !m_stopping;
}

InfluxHttpOutput::Outcome InfluxHttpOutput::post(
    const std::string& body, std::size_t lines, std::string& why)
{
    httplib::Result result
        = m_target->client.Post(m_target->writePath, body, "text/plain; charset=utf-8");
    if (!result) {
        why = errorText(result.error());
        return Outcome::Retry;
    }
    const int status = result->status;
    // Any 2xx is sent. A transport failure, 401, 403, 404, 408, 429, any 5xx and any other status
    // keep the batch for a retry. Only the remaining 4xx drop it.
    if (status >= 200 && status < 300)
        return Outcome::Sent;
    const std::string reason = serverReason(*result);
    const std::string said = "HTTP " + std::to_string(status) + (reason.empty() ? "" : ": " + reason);
    switch (status) {
    case 401:
    case 403:
        // Fixed by the operator (the user's password or rights), not by the samples: keep them.
        why = said + " (check username, password_file or password_env and the user's write rights)";
        return Outcome::Retry;
    case 404:
        // InfluxDB answers 404 while the database does not exist; it may be created any time.
        why = said;
        return Outcome::Retry;
    case 408:
    case 429:
        why = said;
        return Outcome::Retry;
    default:
        break;
    }
    if (status >= 400 && status < 500) {
        // Any other 4xx is about the lines themselves (a malformed line, a field whose type
        // the measurement already has another of, a body too large): the same batch would be
        // refused the same way for ever and hold up everything behind it, so it is dropped.
        // InfluxDB stores the good lines of a batch with a bad one ("partial write").
        why = said + " (" + std::to_string(lines) + " samples)";
        return Outcome::Rejected;
    }
    why = said;
    return Outcome::Retry;
}

void InfluxHttpOutput::run()
{
    // The back-off doubles after each failed post, up to the maximum. With 1000 and 30000 ms the
    // waits are 1000, 2000, 4000, 8000, 16000 and then 30000.
    std::int64_t backoffMs = m_settings.retryMinMs;
    std::int64_t partialSinceMs = -1;
    std::uint64_t failuresInRow = 0;
    std::string lastWhy;
    std::string body;
    std::vector<std::int64_t> ids;
    bool stopping = false;
    std::int64_t drainUntilMs = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // The first time stop is seen, a drain window of drainMs opens; posting goes on until
            // the spool is empty or the window ends.
            if (m_stopping && !stopping) {
                stopping = true;
                drainUntilMs = steadyMs() + m_settings.drainMs;
            }
        }
        // With a drainMs of 0 the loop ends at once, leaving everything in the spool.
        if (stopping && steadyMs() >= drainUntilMs)
            break;
        const std::int64_t depth = m_spool.depth(Channel);
        if (depth == 0) {
            partialSinceMs = -1;
            if (stopping)
                break;
            waitFor(1000, true);
            continue;
        }
        // A partial batch waits until batchMs have passed since it was first seen partial; once
        // stopping, it goes at once. With batchSize 500, batchMs 1000 and 40 waiting, the sender
        // waits up to 1 s, or less if 500 gather first.
        if (static_cast<std::size_t>(depth) < m_settings.batchSize && !stopping) {
            const std::int64_t now = steadyMs();
            if (partialSinceMs < 0)
                partialSinceMs = now;
            const std::int64_t remaining = partialSinceMs + m_settings.batchMs - now;
            if (remaining > 0) {
                waitFor(remaining, true);
                continue;
            }
        }
        // Up to batchSize messages are read from the front without removing them. Their ids are
        // kept, so acknowledge removes exactly what was posted.
        const std::vector<SpooledMessage> messages = m_spool.peek(Channel, 0, m_settings.batchSize);
        if (messages.empty()) {
            // The limits dropped what depth() had counted a moment ago.
            continue;
        }
        body.clear();
        ids.clear();
        for (const SpooledMessage& message : messages) {
            body += message.payload;
            body += '\n';
            ids.push_back(message.id);
        }
        std::string why;
        const Outcome outcome = post(body, messages.size(), why);
        // A rejected batch is acknowledged too, so it cannot block the queue. Both outcomes reset
        // the back-off and the partial-batch timer.
        if (outcome == Outcome::Sent || outcome == Outcome::Rejected) {
            m_spool.acknowledge(Channel, ids);
            partialSinceMs = -1;
            backoffMs = m_settings.retryMinMs;
            // Recovery after failures is logged once, with the count and the backlog.
            if (failuresInRow > 0) {
                m_log.info("influx: " + m_target->where + " takes samples again after "
                    + std::to_string(failuresInRow) + " failed attempt"
                    + (failuresInRow == 1 ? "" : "s") + "; "
                    + std::to_string(m_spool.depth(Channel)) + " samples waiting");
                failuresInRow = 0;
                lastWhy.clear();
            }
        }
        if (outcome == Outcome::Sent) {
            m_stats.written += messages.size();
            continue;
        }
        if (outcome == Outcome::Rejected) {
            m_stats.rejected += messages.size();
            m_log.error("influx: batch refused and dropped: " + why);
            continue;
        }
        ++m_stats.failedPosts;
        ++failuresInRow;
        // The first failure and a new reason are worth a warning; the same one every back-off
        // period through an outage of hours is not.
        m_log.log(why != lastWhy ? LogLevel::Warning : LogLevel::Debug,
            "influx: " + m_target->where + ": " + why + "; "
                + std::to_string(m_spool.depth(Channel)) + " samples waiting, next try in "
                + std::to_string(backoffMs) + " ms");
        lastWhy = why;
        // While stopping, a failed post ends the drain, and its samples stay in the spool.
        if (stopping)
            break;
        waitFor(backoffMs, false);
        // The doubled back-off applies to the next failure; a success resets it.
        backoffMs = std::min(backoffMs * 2, m_settings.retryMaxMs);
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    // Set under the mutex so stop's wait loop sees it before its deadline.
    m_senderDone = true;
    m_senderEnded.notify_all();
}

} // namespace kalvenor::acquire
