/*
 * Formats each record of the stream as one JSON line, appending the pieces straight into a reused
 * buffer, and writes those lines to standard output or a file. appendJsonLine picks the record's
 * kind with std::visit and writes the head that samples, device and link records share through
 * appendHead. It then adds that kind's own keys. Write records build their own head.
 * JsonLinesOutput gathers lines in m_lines, hands them to stdio in WriteChunk pieces, flushes when
 * the stream runs dry, and honours a reopen request before the next record. After the first failed
 * write or flush it writes nothing more and keeps that first reason.
 */
#include "acquire/json_lines.h"

#include "protocol/data_format.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <nlohmann/json.hpp>

namespace kalvenor::acquire {

namespace {

using Json = nlohmann::ordered_json;

// Every record of a busy plan passes through here, so a line is written straight into one
// buffer rather than built as a JSON object first. What needs JSON's own rules (escaping,
// invalid UTF-8, the shortest form of a double) still goes through nlohmann, so the text
// stays what it always was.

bool plainText(std::string_view text)
{
    // Plain means every byte is printable ASCII other than a double quote or backslash, so the
    // text can sit between quotes unchanged; empty text counts as plain.
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// Plain text skips the JSON library entirely; anything else (control characters, non-ASCII,
// quotes) goes through nlohmann for escaping.
void appendString(std::string& out, std::string_view text)
{
    if (plainText(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Text from a device (an ascii point) may hold anything; replace what is not UTF-8 rather
    // than throw in the middle of a service.
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// 24 characters are more than the 20 that the widest 64-bit integer needs, sign included, so
// to_chars cannot run out of room for such types.
template <typename Integer>
void appendInteger(std::string& out, Integer value)
{
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

// The comma is written before the key, so this may only follow something already inside the
// object; appendHead's opening "record" key makes that hold for every later key.
void appendKey(std::string& out, const char* key)
{
    out += ",\"";
    out += key;
    out += "\":";
}

// NaN and the infinities are not JSON numbers, so they go out as the strings "nan", "inf" and
// "-inf". Other doubles use nlohmann's shortest form. Any alternative not named here is written as
// an integer.
void appendValue(std::string& out, const SampleValue& value)
{
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(v))
                    out += "\"nan\"";
                else if (std::isinf(v))
                    out += v > 0 ? "\"inf\"" : "\"-inf\"";
                else
                    out += Json(v).dump();
            } else if constexpr (std::is_same_v<T, std::string>) {
                appendString(out, v);
            } else {
                appendInteger(out, v);
            }
        },
        value);
}

// Coil and discrete-input tables are checked first, so a bit table reads "bool" whatever its type;
// a nonzero bitWidth then gives "bits".
const char* typeName(const PointPlan& point)
{
    if (isBitTable(point.table))
        return "bool";
    if (point.bitWidth > 0)
        return "bits";
    return dataTypeName(point.type);
}

// "2026-12-13T03:51:26.123Z". Records come in bursts that share their second, so the date and
// time of day are formatted once a second per thread.
void appendTime(std::string& out, std::int64_t wallUs)
{
    // The division truncates toward zero, so a negative remainder is moved into the previous
    // second: wallUs -1 gives second -1 and microsecond 999999.
    std::int64_t seconds = wallUs / 1000000;
    std::int64_t us = wallUs % 1000000;
    if (us < 0) {
        us += 1000000;
        --seconds;
    }
    // The cache starts at the lowest second, so the first call on each thread always formats;
    // being thread_local, it needs no lock.
    thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
    thread_local char cachedText[80];
    thread_local int cachedLength = 0;
    if (seconds != cachedSecond) {
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm {};
        gmtime_r(&t, &tm);
        // Only the part up to whole seconds is cached; cachedLength keeps how much of the buffer
        // it fills.
        cachedLength = std::snprintf(cachedText, sizeof cachedText, "%04d-%02d-%02dT%02d:%02d:%02d",
            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cachedSecond = seconds;
    }
    // Milliseconds 0 to 999 always become three digits: us 123456 gives ms 123 and ".123Z", us
    // 7000 gives ".007Z".
    const int ms = static_cast<int>(us / 1000);
    const char tail[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
        static_cast<char>('0' + ms % 10), 'Z'};
    out += '"';
    out.append(cachedText, static_cast<std::size_t>(cachedLength));
    out.append(tail, sizeof tail);
    out += '"';
}

void appendHead(std::string& out, const char* kind, const Record& record, std::int64_t timeUs,
    const PlanPlace& place)
{
    // The object is opened here and left open; line, device and point appear only for the parts of
    // the place that are set.
    out += "{\"record\":\"";
    out += kind;
    out += '"';
    appendKey(out, "seq");
    appendInteger(out, record.sequence);
    appendKey(out, "time");
    appendTime(out, timeUs);
    if (place.line) {
        appendKey(out, "line");
        appendString(out, place.line->name);
    }
    if (place.device) {
        appendKey(out, "device");
        appendString(out, place.device->name);
    }
    if (place.point) {
        appendKey(out, "point");
        appendString(out, place.point->name);
    }
}

} // namespace

void appendJsonLine(std::string& out, const Record& record)
{
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, Sample>) {
                appendHead(out, "sample", record, body.timeUs, body.place);
                appendKey(out, "quality");
                appendString(out, qualityName(body.quality));
                appendKey(out, "value");
                appendValue(out, body.value);
                // Type and unit need the point's plan, so a sample without a point has neither.
                if (body.place.point) {
                    appendKey(out, "type");
                    appendString(out, typeName(*body.place.point));
                    if (!body.place.point->unitOfMeasure.empty()) {
                        appendKey(out, "unit");
                        appendString(out, body.place.point->unitOfMeasure);
                    }
                }
                // The exception code is written only for that quality, even if exceptionCode holds
                // something else.
                if (body.quality == Quality::Exception) {
                    appendKey(out, "exception");
                    appendInteger(out, body.exceptionCode);
                }
                if (!body.detail.empty()) {
                    appendKey(out, "detail");
                    appendString(out, body.detail);
                }
            } else if constexpr (std::is_same_v<T, DeviceEvent>) {
                appendHead(out, "device", record, body.timeUs, body.place);
                appendKey(out, "state");
                appendString(out, body.online ? "online" : "offline");
                // An offline event always carries its cause and detail keys, even when detail is
                // empty; an online one carries neither.
                if (!body.online) {
                    appendKey(out, "quality");
                    appendString(out, qualityName(body.cause));
                    appendKey(out, "detail");
                    appendString(out, body.detail);
                }
            } else if constexpr (std::is_same_v<T, LinkEvent>) {
                appendHead(out, "link", record, body.timeUs, body.place);
                appendKey(out, "state");
                appendString(out, body.up ? "up" : "down");
                appendKey(out, "link");
                appendString(out, body.link);
                if (!body.up) {
                    appendKey(out, "detail");
                    appendString(out, body.detail);
                }
            } else {
                // Write records have no plan place: line, device, point and value are the
                // request's own strings, always written, even when empty.
                out += "{\"record\":\"write\"";
                appendKey(out, "seq");
                appendInteger(out, record.sequence);
                appendKey(out, "time");
                appendTime(out, body.timeUs);
                if (!body.request.id.empty()) {
                    appendKey(out, "id");
                    appendString(out, body.request.id);
                }
                appendKey(out, "line");
                appendString(out, body.request.line);
                appendKey(out, "device");
                appendString(out, body.request.device);
                appendKey(out, "point");
                appendString(out, body.request.point);
                appendKey(out, "value");
                appendString(out, body.request.value);
                appendKey(out, "status");
                appendString(out, writeStatusName(body.status));
                if (body.status == WriteStatus::Exception) {
                    appendKey(out, "exception");
                    appendInteger(out, body.exceptionCode);
                }
                if (!body.detail.empty()) {
                    appendKey(out, "detail");
                    appendString(out, body.detail);
                }
            }
        },
        record.body);
    // One closing brace ends the object for every kind.
    out += '}';
}

// Same split into seconds as appendTime, but formatted anew on each call without the per-thread
// cache.
std::string isoTimeUtc(std::int64_t wallUs)
{
    std::int64_t seconds = wallUs / 1000000;
    std::int64_t us = wallUs % 1000000;
    if (us < 0) {
        us += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us / 1000));
    return text;
}

std::string toJsonLine(const Record& record)
{
    std::string line;
    appendJsonLine(line, record);
    return line;
}

JsonLinesOutput::JsonLinesOutput() = default;

// Pending lines go out first. A file is closed; standard output is only flushed, never closed.
JsonLinesOutput::~JsonLinesOutput()
{
    writeLines();
    if (m_out && m_out != stdout)
        std::fclose(m_out);
    else if (m_out)
        std::fflush(m_out);
}

bool JsonLinesOutput::openFile(const std::string& path, std::string& error)
{
    // "a" appends and creates a missing file; the "e" flag asks glibc for close-on-exec.
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The old file is closed only once the new one is open, so a failed open leaves the previous
    // stream and path in place.
    if (m_out && m_out != stdout)
        std::fclose(m_out);
    m_out = file;
    m_path = path;
    return true;
}

void JsonLinesOutput::reopenIfAsked()
{
    // exchange clears the request, so one request causes one reopen; with no path (standard
    // output) the request is dropped.
    if (!m_reopen.exchange(false) || m_path.empty())
        return;
    // Lines already formatted are written and flushed to the old file before the switch, so none
    // land in the new file out of order.
    writeLines();
    std::string why;
    std::fflush(m_out);
    if (!openFile(m_path, why))
        fail(why);
}

void JsonLinesOutput::consume(const Record& record)
{
    reopenIfAsked();
    // Once failed, records are dropped here rather than buffered without end.
    if (m_failed)
        return;
    appendJsonLine(m_lines, record);
    m_lines += '\n';
    if (m_lines.size() >= WriteChunk)
        writeLines();
}

void JsonLinesOutput::writeLines()
{
    if (m_lines.empty())
        return;
    // A short write fails the output; the buffer is cleared either way, so it cannot grow after a
    // failure.
    if (!m_failed && std::fwrite(m_lines.data(), 1, m_lines.size(), m_out) != m_lines.size())
        fail(std::string("output: ") + std::strerror(errno));
    m_lines.clear();
}

void JsonLinesOutput::idle()
{
    reopenIfAsked();
    writeLines();
    if (!m_failed && std::fflush(m_out) != 0)
        fail(std::string("output: ") + std::strerror(errno));
}

// Only the first reason is kept; the mutex is needed because error() may be read from another
// thread.
void JsonLinesOutput::fail(const std::string& why)
{
    std::lock_guard<std::mutex> guard(m_errorMutex);
    if (m_error.empty())
        m_error = why;
    m_failed = true;
}

std::string JsonLinesOutput::error() const
{
    std::lock_guard<std::mutex> guard(m_errorMutex);
    return m_error;
}

} // namespace kalvenor::acquire
