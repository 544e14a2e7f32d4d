/*
 * Runs a program as a child through fork and execv, with standard input on /dev/null and standard
 * output and error on pipes. A reader thread started in the constructor appends both pipes to
 * m_out and m_err under m_mutex until both reach end of file. Callers poll those buffers through
 * waitFor and waitForErr or copy them with out() and err(), send signals, and collect the exit
 * status with waitExit. An m_status of -2 marks a child not yet reaped; signal and the destructor
 * act on the child only in that state. The destructor kills and reaps a running child before
 * joining the reader, which ends only once the child's pipe ends close.
 */
#include "tests/support/acquire_program.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kalvenor::test {

AcquireProgram::AcquireProgram(const std::string& path, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env)
{
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipe descriptors out of the executed program; dup2 does not copy the
    // flag, so descriptors 1 and 2 stay open across execv.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    // argv points into these local copies, because execv needs writable char pointers that outlive
    // the loop.
    std::vector<std::string> copies = args;
    std::string program = path;
    std::vector<char*> argv {program.data()};
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        const int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    m_reader = std::thread([this, o = out[0], e = err[0]] { gather(o, e); });
}

AcquireProgram::~AcquireProgram()
{
    if (m_pid > 0 && m_status == -2) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable())
        m_reader.join();
}

void AcquireProgram::signal(int sig)
{
    if (m_pid > 0 && m_status == -2)
        ::kill(m_pid, sig);
}

int AcquireProgram::waitExit(std::chrono::milliseconds limit)
{
    if (m_status != -2)
        return m_status;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Polls every 10 ms. Past the limit the child is killed and reaped, so the reader can still
    // finish.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_status = -1;
            m_reader.join();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A death by signal gives -1, the same value as a timeout.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_reader.join();
    return m_status;
}

bool AcquireProgram::ended()
{
    siginfo_t info {};
    // WNOWAIT leaves the child unreaped for waitExit. With WNOHANG and no ended child, waitid
    // returns 0 with si_pid 0, so the pid comparison is needed.
    return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
        && info.si_pid == m_pid;
}

bool AcquireProgram::waitFor(
    const std::function<bool(const std::string&, const std::string&)>& pred, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // pred runs under the lock and sees buffers that do not grow mid-call; it must not
            // call out() or err(), which would take the same mutex again.
            if (pred(m_out, m_err))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool AcquireProgram::waitForErr(const std::string& text, std::chrono::milliseconds limit)
{
    return waitFor([&](const std::string&, const std::string& e) { return e.find(text) != std::string::npos; },
        limit);
}

std::string AcquireProgram::out()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_out;
}

std::string AcquireProgram::err()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_err;
}

void AcquireProgram::gather(int out, int err)
{
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        // A timeout or an error such as EINTR just polls again.
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            char buffer[8192];
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            // End of file or a read error retires that pipe, and the loop ends when both are
            // retired.
            if (n <= 0) {
                ::close(p.fd);
                p.fd = -1;
                --open;
                continue;
            }
            std::lock_guard<std::mutex> guard(m_mutex);
            (&p == &fds[0] ? m_out : m_err).append(buffer, static_cast<std::size_t>(n));
        }
    }
}

int countOf(const std::string& haystack, const std::string& text)
{
    int n = 0;
    // Searching again from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa". An
    // empty text matches at every position, giving haystack.size() + 1.
    for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
        ++n;
    return n;
}

} // namespace kalvenor::test
