#pragma once

// The service's log: one line per event on stderr, each opened by the syslog level in angle
// brackets ("<4>line bus1: link lost: ...") so that systemd's journal files it under that level
// and strips the prefix. Several threads log at once; each line is written whole.

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kalvenor::acquire {

enum class LogLevel : int
{
    Error = 3,
    Warning = 4,
    Info = 6,
    Debug = 7,
};

// "error", "warning", "info", "debug"; also the digits 3, 4, 6, 7.
std::optional<LogLevel> parseLogLevel(std::string_view text);

class Logger
{
public:
    // Lines at `threshold` or more important go to out.
    explicit Logger(std::ostream& out, LogLevel threshold = LogLevel::Info);

    bool enabled(LogLevel level) const { return static_cast<int>(level) <= static_cast<int>(m_threshold); }
    // One line; control characters in message (a newline in a name from the plan) become
    // spaces, so one event can never pass for two.
    void log(LogLevel level, std::string_view message);

    void error(std::string_view message) { log(LogLevel::Error, message); }
    void warning(std::string_view message) { log(LogLevel::Warning, message); }
    void info(std::string_view message) { log(LogLevel::Info, message); }
    void debug(std::string_view message) { log(LogLevel::Debug, message); }

private:
    std::ostream& m_out;
    LogLevel m_threshold;
    std::mutex m_mutex;
};

} // namespace kalvenor::acquire
