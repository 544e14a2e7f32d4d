/*
 * Takes write commands, one JSON object per line, from standard input, a file or a FIFO on a
 * thread of its own. Each line becomes a WriteRequest for the runtime, or an invalid write result
 * published to the sink. open must come before start. stop writes one byte into a wake pipe so the
 * blocking poll returns, then joins the thread. The destructor stops first and closes descriptors
 * after. A line over maxLineBytes is dropped whole and answered with a single invalid result once
 * its newline arrives.
 */
#include "acquire/control.h"

#include "acquire/runtime_clock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvenor::acquire {

namespace {

// A control line longer than this is refused whole; a reader keeps no more than this.
constexpr std::size_t maxLineBytes = 64 * 1024;

std::optional<std::string> text(const nlohmann::json& j, const char* key, std::string& out,
    bool required = true)
{
    auto it = j.find(key);
    if (it == j.end()) {
        if (required)
            return std::string("\"") + key + "\" missing";
        return std::nullopt;
    }
    if (it->is_string())
        out = it->get<std::string>();
    else if (it->is_boolean())
        out = it->get<bool>() ? "true" : "false";
    else if (it->is_number())
        out = it->dump();
    else
        return std::string("\"") + key + "\" is neither a string, a number nor true/false";
    return std::nullopt;
}

} // namespace

std::optional<std::string> parseControlLine(std::string_view line, WriteRequest& out)
{
    // The request is cleared first, so nothing from an earlier line carries over. On failure it
    // keeps whatever was read before the fault, such as the id.
    out = WriteRequest {};
    // Parsing with exceptions off: malformed JSON comes back as a discarded value.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::string("not a JSON object");
    if (auto why = text(j, "id", out.id, false))
        return why;
    auto write = j.find("write");
    if (write == j.end() || !write->is_object())
        return std::string("no \"write\" object (the one command there is)");
    // line, device and point must be JSON strings; unlike value and id, a number is refused here.
    for (auto [key, field] :
        {std::pair {"line", &out.line}, {"device", &out.device}, {"point", &out.point}}) {
        auto it = write->find(key);
        if (it == write->end() || !it->is_string())
            return std::string("\"write\" needs \"") + key + "\" as a string";
        *field = it->get<std::string>();
    }
    return text(*write, "value", out.value);
}

ControlInput::ControlInput(Runtime& runtime, RecordSink& sink, Logger& log)
    : m_runtime(runtime)
    , m_sink(sink)
    , m_log(log)
{
}

ControlInput::~ControlInput()
{
    // The reader thread is joined before m_fd is closed, so it never polls a closed or reused
    // descriptor.
    stop();
    // Standard input (descriptor 0) is never owned, so it is left open.
    if (m_ownFd && m_fd >= 0)
        ::close(m_fd);
    for (int fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool ControlInput::open(const std::string& path, std::string& error)
{
    // The wake pipe is made before the path is opened, because stop relies on it even when reading
    // standard input.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (path == "-") {
        m_fd = 0;
        return true;
    }
    struct stat st {};
    const bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    // Opening the FIFO read-write makes this process a writer too. Outside writers closing never
    // leaves it without one, so read does not report end of file.
    m_fd = ::open(path.c_str(), (fifo ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    m_ownFd = true;
    return true;
}

void ControlInput::start()
{
    // Starts only once, and only after a successful open.
    if (m_fd >= 0 && !m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void ControlInput::stop()
{
    if (!m_thread.joinable())
        return;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
    m_thread.join();
}

void ControlInput::run()
{
    std::string pending;
    bool discarding = false; // inside a line that grew too long
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Blocks with no timeout until input arrives or stop writes the wake byte.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            m_log.error(std::string("control input: ") + std::strerror(errno));
            return;
        }
        // The wake pipe is checked before reading, so stop ends the thread even while input is
        // waiting.
        if (fds[1].revents != 0)
            return;
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so a readable report with no bytes behind it is simply
        // polled again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // At end of file or on a read error, a last line with no newline is still handled, unless
        // it was being discarded.
        if (n <= 0) {
            if (!pending.empty() && !discarding)
                handle(pending);
            m_log.info(n == 0 ? "control input ended"
                              : std::string("control input: ") + std::strerror(errno));
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            // An over-long line is answered here, at its newline, with a result that has no
            // request fields.
            if (c == '\n') {
                if (discarding) {
                    WriteResult result;
                    result.status = WriteStatus::Invalid;
                    result.detail = "control line longer than " + std::to_string(maxLineBytes) + " bytes";
                    result.timeUs = systemRuntimeClock().wallUs();
                    m_log.warning("control: " + result.detail);
                    m_sink.publish(Record {0, std::move(result)});
                } else {
                    handle(pending);
                }
                pending.clear();
                discarding = false;
            } else if (!discarding) {
                pending += c;
                // With a limit of 65536, the 65537th byte of a line drops everything collected so
                // far and frees its memory. Bytes up to the next newline are then skipped.
                if (pending.size() > maxLineBytes) {
                    pending.clear();
                    pending.shrink_to_fit();
                    discarding = true;
                }
            }
        }
    }
}

void ControlInput::handle(std::string_view line)
{
    // Trailing carriage returns and spaces are stripped, so CRLF input parses. A blank or
    // whitespace-only line gets no answer at all.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos)
        return;
    WriteRequest request;
    if (auto why = parseControlLine(line, request)) {
        WriteResult result;
        // The partly read request goes into the result, so an id read before the fault comes back
        // with it.
        result.request = std::move(request);
        result.status = WriteStatus::Invalid;
        result.detail = *why;
        result.timeUs = systemRuntimeClock().wallUs();
        m_log.warning("control: " + *why);
        m_sink.publish(Record {0, std::move(result)});
        return;
    }
    m_runtime.submitWrite(std::move(request));
}

} // namespace kalvenor::acquire
