#include "tests/support/other_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kalvenor::test {

namespace {

void reap(pid_t pid)
{
    // Bounded: a child that does not end within two seconds is killed.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0)
            return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

OtherProcess::OtherProcess(const std::string& holdOpen)
{
    int report[2];
    int control[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(control, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error("pipe failed");
    }
    const char* path = holdOpen.empty() ? nullptr : holdOpen.c_str();
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls from here on: the test may run threads.
        for (int fd = 3; fd < 4096; ++fd) {
            if (fd != report[1] && fd != control[0])
                ::close(fd);
        }
        char status = 1;
        if (path != nullptr && ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK) < 0)
            status = 0;
        (void)!::write(report[1], &status, 1);
        char byte;
        while (::read(control[0], &byte, 1) < 0 && errno == EINTR) { }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(control[0]);
    if (m_pid < 0) {
        ::close(report[0]);
        ::close(control[1]);
        throw std::runtime_error("fork failed");
    }
    m_control = control[1];
    pollfd pfd {report[0], POLLIN, 0};
    char status = 0;
    if (::poll(&pfd, 1, 5000) > 0 && ::read(report[0], &status, 1) == 1)
        m_ready = status == 1;
    ::close(report[0]);
}

OtherProcess::~OtherProcess()
{
    if (m_control >= 0)
        ::close(m_control);
    if (m_pid > 0)
        reap(m_pid);
}

FarEndProcess::FarEndProcess()
{
    int report[2];
    int control[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid == 0) {
        for (int fd = 3; fd < 4096; ++fd) {
            if (fd != report[1] && fd != control[0])
                ::close(fd);
        }
        // The tests that use this run no threads, so the pty calls are safe in the child.
        int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
        const char* name = nullptr;
        if (controller >= 0 && ::grantpt(controller) == 0 && ::unlockpt(controller) == 0)
            name = ::ptsname(controller);
        if (name != nullptr && ::open(name, O_RDWR | O_NOCTTY) >= 0)
            (void)!::write(report[1], name, std::strlen(name));
        ::close(report[1]);
        char byte;
        while (::read(control[0], &byte, 1) < 0 && errno == EINTR) { }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(control[0]);
    if (m_pid < 0) {
        ::close(report[0]);
        ::close(control[1]);
        throw std::runtime_error("fork failed");
    }
    m_control = control[1];
    char name[256] = {};
    std::size_t got = 0;
    for (;;) {
        pollfd pfd {report[0], POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0)
            break;
        ssize_t n = ::read(report[0], name + got, sizeof name - 1 - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    m_path.assign(name, got);
}

FarEndProcess::~FarEndProcess()
{
    if (m_control >= 0)
        ::close(m_control);
    if (m_pid > 0)
        reap(m_pid);
}

pid_t deadProcessId()
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return pid;
}

OpenWatch::OpenWatch(const std::string& path)
    : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd >= 0)
        m_watch = ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
}

OpenWatch::~OpenWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int OpenWatch::opens()
{
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got <= 0)
            return count;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN)
                ++count;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace kalvenor::test
