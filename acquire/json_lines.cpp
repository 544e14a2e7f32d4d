#include "acquire/json_lines.h"

#include "protocol/data_format.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace kalvenor::acquire {

namespace {

using Json = nlohmann::ordered_json;

Json valueJson(const SampleValue& value)
{
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(v))
                    return "nan";
                if (std::isinf(v))
                    return v > 0 ? "inf" : "-inf";
                return v;
            } else {
                return v;
            }
        },
        value);
}

const char* typeName(const PointPlan& point)
{
    if (isBitTable(point.table))
        return "bool";
    if (point.bitWidth > 0)
        return "bits";
    return dataTypeName(point.type);
}

void head(Json& j, const char* kind, const Record& record, std::int64_t timeUs, const PlanPlace& place)
{
    j["record"] = kind;
    j["seq"] = record.sequence;
    j["time"] = isoTimeUtc(timeUs);
    if (place.line)
        j["line"] = place.line->name;
    if (place.device)
        j["device"] = place.device->name;
    if (place.point)
        j["point"] = place.point->name;
}

Json toJson(const Record& record)
{
    Json j;
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, Sample>) {
                head(j, "sample", record, body.timeUs, body.place);
                j["quality"] = qualityName(body.quality);
                j["value"] = valueJson(body.value);
                if (body.place.point) {
                    j["type"] = typeName(*body.place.point);
                    if (!body.place.point->unitOfMeasure.empty())
                        j["unit"] = body.place.point->unitOfMeasure;
                }
                if (body.quality == Quality::Exception)
                    j["exception"] = body.exceptionCode;
                if (!body.detail.empty())
                    j["detail"] = body.detail;
            } else if constexpr (std::is_same_v<T, DeviceEvent>) {
                head(j, "device", record, body.timeUs, body.place);
                j["state"] = body.online ? "online" : "offline";
                if (!body.online) {
                    j["quality"] = qualityName(body.cause);
                    j["detail"] = body.detail;
                }
            } else if constexpr (std::is_same_v<T, LinkEvent>) {
                head(j, "link", record, body.timeUs, body.place);
                j["state"] = body.up ? "up" : "down";
                j["link"] = body.link;
                if (!body.up)
                    j["detail"] = body.detail;
            } else {
                j["record"] = "write";
                j["seq"] = record.sequence;
                j["time"] = isoTimeUtc(body.timeUs);
                if (!body.request.id.empty())
                    j["id"] = body.request.id;
                j["line"] = body.request.line;
                j["device"] = body.request.device;
                j["point"] = body.request.point;
                j["value"] = body.request.value;
                j["status"] = writeStatusName(body.status);
                if (body.status == WriteStatus::Exception)
                    j["exception"] = body.exceptionCode;
                if (!body.detail.empty())
                    j["detail"] = body.detail;
            }
        },
        record.body);
    return j;
}

} // namespace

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
    // Text from a device (an ascii point) may hold anything; replace what is not UTF-8 rather
    // than throw in the middle of a service.
    return toJson(record).dump(-1, ' ', false, Json::error_handler_t::replace);
}

JsonLinesOutput::JsonLinesOutput() = default;

JsonLinesOutput::~JsonLinesOutput()
{
    if (m_out && m_out != stdout)
        std::fclose(m_out);
    else if (m_out)
        std::fflush(m_out);
}

bool JsonLinesOutput::openFile(const std::string& path, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (m_out && m_out != stdout)
        std::fclose(m_out);
    m_out = file;
    m_path = path;
    return true;
}

void JsonLinesOutput::reopenIfAsked()
{
    if (!m_reopen.exchange(false) || m_path.empty())
        return;
    std::string why;
    std::fflush(m_out);
    if (!openFile(m_path, why))
        fail(why);
}

void JsonLinesOutput::consume(const Record& record)
{
    reopenIfAsked();
    if (m_failed)
        return;
    m_line = toJsonLine(record);
    m_line += '\n';
    if (std::fwrite(m_line.data(), 1, m_line.size(), m_out) != m_line.size())
        fail(std::string("output: ") + std::strerror(errno));
}

void JsonLinesOutput::idle()
{
    reopenIfAsked();
    if (!m_failed && std::fflush(m_out) != 0)
        fail(std::string("output: ") + std::strerror(errno));
}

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
