/*
 * Parses log level names and writes each log line whole, with its syslog level prefix, under a
 * mutex.
 */
#include "acquire/log.h"

#include <algorithm>
#include <cctype>

namespace kalvenor::acquire {

// Case is ignored, so "Warning" parses; the digits are the syslog levels, and anything else, such
// as "5", gives nullopt.
std::optional<LogLevel> parseLogLevel(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "error" || lower == "3")
        return LogLevel::Error;
    if (lower == "warning" || lower == "4")
        return LogLevel::Warning;
    if (lower == "info" || lower == "6")
        return LogLevel::Info;
    if (lower == "debug" || lower == "7")
        return LogLevel::Debug;
    return std::nullopt;
}

Logger::Logger(std::ostream& out, LogLevel threshold)
    : m_out(out)
    , m_threshold(threshold)
{
}

// The line is built and cleaned outside the lock; only the write and flush hold the mutex, so
// lines from different threads never interleave.
void Logger::log(LogLevel level, std::string_view message)
{
    if (!enabled(level))
        return;
    std::string line = "<" + std::to_string(static_cast<int>(level)) + ">";
    line.reserve(line.size() + message.size() + 1);
    for (char c : message)
        line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    line += '\n';
    std::lock_guard<std::mutex> guard(m_mutex);
    m_out.write(line.data(), static_cast<std::streamsize>(line.size()));
    m_out.flush();
}

} // namespace kalvenor::acquire
