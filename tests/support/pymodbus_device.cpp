#include "tests/support/pymodbus_device.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef KALVENOR_PYMODBUS_DEVICE
#error "KALVENOR_PYMODBUS_DEVICE must name tests/peers/pymodbus_device.py"
#endif

namespace kalvenor::test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to timeout for the child to exit; true once it has been reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

PymodbusDevice::~PymodbusDevice() { stop(); }

bool PymodbusDevice::start(Link link, std::string& error, int timeoutMs)
{
    if (m_pid > 0) {
        error = "already started";
        return false;
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    const char* linkName = link == Link::Tcp ? "tcp" : link == Link::Rtu ? "rtu" : "rtu-over-tcp";
    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the test may have threads.
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        // A pending SIGTERM mask or ignored SIGPIPE from the test must not reach the script.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (m_units.empty())
            ::execl("/usr/bin/python3", "python3", KALVENOR_PYMODBUS_DEVICE, linkName,
                static_cast<char*>(nullptr));
        else
            ::execl("/usr/bin/python3", "python3", KALVENOR_PYMODBUS_DEVICE, linkName, "--units",
                m_units.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_pid = pid;
    m_stdin = in[1];

    // Waits for the line "ready <port-or-path>"; what comes before it (a warning, a traceback)
    // goes into the error should it never come.
    m_stdout = out[0];
    std::string text;
    std::string where;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t at = text.rfind("ready ", 0) == 0 ? 0 : text.find("\nready ");
        if (at != std::string::npos) {
            const std::size_t from = at == 0 ? 6 : at + 7;
            const std::size_t eol = text.find('\n', from);
            if (eol != std::string::npos) {
                where = text.substr(from, eol - from);
                break;
            }
        }
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p {m_stdout, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            error = "no ready line within " + std::to_string(timeoutMs) + " ms: " + text;
            stop();
            return false;
        }
        char buf[512];
        ssize_t n = ::read(m_stdout, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "the script ended: " + text;
            stop();
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (link == Link::Rtu)
        m_path = where;
    else
        m_port = std::atoi(where.c_str());
    return true;
}

void PymodbusDevice::stop()
{
    if (m_stdin >= 0) {
        ::close(m_stdin);
        m_stdin = -1;
    }
    if (m_pid > 0) {
        if (!reap(m_pid, std::chrono::milliseconds(3000))) {
            ::kill(m_pid, SIGTERM);
            if (!reap(m_pid, std::chrono::milliseconds(2000))) {
                ::kill(m_pid, SIGKILL);
                (void)reap(m_pid, std::chrono::milliseconds(2000));
            }
        }
        m_pid = -1;
    }
    // Held open until the child is gone, so a late line of its never meets a closed pipe.
    if (m_stdout >= 0) {
        ::close(m_stdout);
        m_stdout = -1;
    }
    m_port = 0;
    m_path.clear();
}

} // namespace kalvenor::test
