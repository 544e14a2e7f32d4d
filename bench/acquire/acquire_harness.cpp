/*
 * Starts, watches and measures the processes the acquisition benchmarks use. Child forks and execs
 * a program with optional pipes on its standard input and output and its standard error in a file,
 * then reaps it by polling, escalating to SIGKILL. DeviceFarm and AcquireRun are built on Child:
 * the farm reports its ports and RTU path on stdout until "ready" and takes down/up commands on
 * stdin. AcquireRun pairs the acquire process with a RecordCounter, which tails the growing output
 * file on its own thread, keeping atomic counts by record kind and the first three failed samples
 * under a mutex. The rest reads /proc figures, manages a temporary directory, reads and writes
 * files, and sums the summary lines of a log.
 */
#include "bench/acquire/acquire_harness.h"
#include "bench/support/proc_stat.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kalvenor::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Setting fd to -1 makes a second call harmless, as when stop() and then a destructor both close
// the same descriptor.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// Nearest rank on a sorted copy, with rank = ceil(p/100 * n) counted from 1. For n = 10, p = 50
// gives v[4] and p = 99 gives v[9]; p = 0 gives v[0], and an empty vector gives NaN.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
    const std::size_t at = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    // min keeps p above 100 on the last element.
    return v[std::min(at, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 50); }

double maxOf(const std::vector<double>& v)
{
    // NaN rather than 0 for no data, so a report shows nan instead of an invented figure.
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

const char* verdict(bool met) { return met ? "met" : "not met"; }

// ---------------------------------------------------------------------------------------------

Child::~Child()
{
    // A child still running gets SIGTERM and 2 s before SIGKILL, so it does not outlive its
    // object.
    if (m_pid > 0)
        stop(SIGTERM, 2000);
    closeFd(m_in);
    closeFd(m_out);
}

bool Child::start(const std::vector<std::string>& argv, bool pipeIn, bool pipeOut,
    const std::string& errFile, std::string& error)
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps pipe ends out of this and later children; the ends dup2 places on 0, 1 and 2
    // lose that flag and survive exec.
    if ((pipeIn && ::pipe2(in, O_CLOEXEC) != 0) || (pipeOut && ::pipe2(out, O_CLOEXEC) != 0)) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The pointers refer into argv's strings, which outlive execvp; building them before fork
    // keeps allocation out of the child.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    // In the child, a failing execvp ends it with exit status 127, which reap then reports like
    // any other exit.
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (pipeIn)
            ::dup2(in[0], STDIN_FILENO);
        else
            ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        if (pipeOut)
            ::dup2(out[1], STDOUT_FILENO);
        else
            ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
        // Standard error goes to errFile, created or truncated with mode 0600, or to /dev/null
        // when errFile is empty.
        const int err = ::open(
            errFile.empty() ? "/dev/null" : errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        // A signal mask and ignored signals carry over exec, and main in the benchmark ignores
        // SIGPIPE, so the child gets an empty mask and default SIGPIPE back.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    m_pid = pid;
    // The parent closes the child's ends, so the child sees end of file once m_in is closed, and
    // reads of m_out end when the child exits.
    if (pipeIn) {
        ::close(in[0]);
        m_in = in[1];
    }
    if (pipeOut) {
        ::close(out[1]);
        m_out = out[0];
    }
    return true;
}

// Returns the raw status once waitpid reaps the child, -1 if waitpid fails, and -2 at the
// deadline. On -2, m_pid is kept so the caller can still signal the child.
int Child::reap(int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return status;
        }
        if (r < 0) {
            m_pid = -1;
            return -1;
        }
        if (Clock::now() >= end)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Child::stop(int signal, int timeoutMs)
{
    // Signal 0 sends nothing and only waits, which the mbpoll loop relies on.
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, signal);
    int status = reap(timeoutMs);
    // After SIGKILL a further 5 s; if that also times out, -2 is returned as it is.
    if (status == -2) {
        ::kill(m_pid, SIGKILL);
        status = reap(5000);
    }
    return status;
}

int Child::closeAndWait(int timeoutMs)
{
    // Closing stdin first lets a child that reads its input to the end finish on its own; one
    // still running after timeoutMs goes to stop(SIGTERM) with the default 5 s.
    closeFd(m_in);
    if (m_pid <= 0)
        return -1;
    int status = reap(timeoutMs);
    if (status == -2)
        status = stop(SIGTERM);
    return status;
}

std::string Child::readLine(int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Lines already in the buffer are served without touching the descriptor, so one read that
        // brought several lines gives them one call at a time, without their newlines.
        const std::size_t eol = m_buffer.find('\n');
        if (eol != std::string::npos) {
            std::string line = m_buffer.substr(0, eol);
            m_buffer.erase(0, eol + 1);
            return line;
        }
        // The time left is recomputed on each pass, so timeoutMs bounds the whole call rather than
        // each poll.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p {m_out, POLLIN, 0};
        // Time-out, end of file and read error all return "", so an empty line written by the
        // child looks the same as the end.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return {};
        char buf[4096];
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        // Bytes of an unfinished last line stay in m_buffer when the pipe closes and are never
        // returned.
        if (n <= 0)
            return {};
        m_buffer.append(buf, static_cast<std::size_t>(n));
    }
}

// ---------------------------------------------------------------------------------------------

ProcessFigures processFigures(pid_t pid)
{
    // VmRSS and VmHWM are in kB; atol skips the spaces after the label and stops at " kB". Fields
    // not found stay 0, and so does everything once the process is gone.
    ProcessFigures f;
    const std::string dir = "/proc/" + std::to_string(pid);
    f.cpuS = procCpuSeconds(pid);
    {
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0)
                f.rssKb = std::atol(line.c_str() + 6);
            else if (line.rfind("VmHWM:", 0) == 0)
                f.peakRssKb = std::atol(line.c_str() + 6);
            else if (line.rfind("Threads:", 0) == 0)
                f.threads = std::atoi(line.c_str() + 8);
        }
    }
    // Counts the open descriptors, skipping "." and "..".
    if (DIR* d = ::opendir((dir + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++f.fds;
        ::closedir(d);
    }
    return f;
}

// ---------------------------------------------------------------------------------------------

bool DeviceFarm::start(
    const std::string& program, int tcpCount, const std::string& rtuUnits, std::string& error)
{
    // --tcp is left out for a count of 0, and --rtu-units for an empty list.
    std::vector<std::string> argv {program};
    if (tcpCount > 0)
        argv.insert(argv.end(), {"--tcp", std::to_string(tcpCount)});
    if (!rtuUnits.empty())
        argv.insert(argv.end(), {"--rtu-units", rtuUnits});
    if (!m_child.start(argv, true, true, "", error))
        return false;
    // Each line gets up to 20 s. For "tcp ..." lines, the number after the last space is appended
    // to m_ports in the order given. "rtu <path>" sets the path, other lines are skipped, and an
    // empty result fails the start.
    for (;;) {
        const std::string line = m_child.readLine(20000);
        if (line.empty()) {
            error = "the device farm did not come up";
            return false;
        }
        if (line == "ready")
            return true;
        if (line.rfind("tcp ", 0) == 0)
            m_ports.push_back(std::atoi(line.c_str() + line.rfind(' ') + 1));
        else if (line.rfind("rtu ", 0) == 0)
            m_rtuPath = line.substr(4);
    }
}

void DeviceFarm::down(int endpoint)
{
    // One text command per call on the farm's stdin; the write's result is discarded.
    const std::string cmd = "down " + std::to_string(endpoint) + "\n";
    (void)!::write(m_child.in(), cmd.data(), cmd.size());
}

void DeviceFarm::up(int endpoint)
{
    const std::string cmd = "up " + std::to_string(endpoint) + "\n";
    (void)!::write(m_child.in(), cmd.data(), cmd.size());
}

// ---------------------------------------------------------------------------------------------

RecordCounter::~RecordCounter() { stop(); }

void RecordCounter::start(const std::string& file)
{
    // O_CREAT lets the counter open the file even before the child has created it.
    m_fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    // The eventfd is the stop signal the reading thread polls while it is at the end of the file.
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last, after m_fd and m_wake are set.
    m_thread = std::thread([this] { run(); });
}

// Does nothing if the counter was never started or is already stopped. Otherwise the eventfd write
// wakes the reader, which reads to the end of the file once more before returning, so records
// written before stop are counted.
void RecordCounter::stop()
{
    if (!m_thread.joinable())
        return;
    std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    m_thread.join();
    closeFd(m_wake);
    closeFd(m_fd);
}

// A copy taken under the lock, since the reading thread may append meanwhile.
std::vector<std::string> RecordCounter::firstFailures() const
{
    std::lock_guard lock(m_mutex);
    return m_failures;
}

void RecordCounter::run()
{
    std::string pending;
    // pending holds a partial last line across reads until its newline arrives.
    std::vector<char> buf(1 << 16);
    bool stopping = false;
    for (;;) {
        const ssize_t n = ::read(m_fd, buf.data(), buf.size());
        if (n > 0) {
            bytes += static_cast<std::uint64_t>(n);
            pending.append(buf.data(), static_cast<std::size_t>(n));
            std::size_t from = 0;
            std::size_t eol;
            while ((eol = pending.find('\n', from)) != std::string::npos) {
                take(pending.substr(from, eol - from));
                from = eol + 1;
            }
            // Consumed lines are removed in one erase rather than one per line.
            pending.erase(0, from);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 is the end of the file for now. Once stopping is set, the next 0 ends the
        // thread, after everything written before the wake has been taken.
        if (stopping || n < 0)
            return; // at the end of what the writer left
        // At the end of the file for now: look again shortly, or once more when told to stop.
        pollfd wake {m_wake, POLLIN, 0};
        // The 50 ms time-out is how often an idle file is looked at again; the eventfd is never
        // read, so it stays ready once written.
        if (::poll(&wake, 1, 50) > 0)
            stopping = true;
    }
}

void RecordCounter::take(const std::string& line)
{
    // Every line counts as a record. Kinds are told apart by exact substrings of the JSON, with no
    // space between key and value.
    ++records;
    if (line.find("\"record\":\"sample\"") != std::string::npos) {
        ++samples;
        if (line.find("\"quality\":\"ok\"") != std::string::npos) {
            ++samplesOk;
        } else {
            std::lock_guard lock(m_mutex);
            // At most three failed sample lines are kept.
            if (m_failures.size() < 3)
                m_failures.push_back(line);
        }
    } else if (line.find("\"record\":\"device\"") != std::string::npos) {
        // Device records that are not offline count as online, and link records that are not down
        // count as up.
        if (line.find("\"state\":\"offline\"") != std::string::npos)
            ++deviceOffline;
        else
            ++deviceOnline;
    } else if (line.find("\"record\":\"link\"") != std::string::npos) {
        if (line.find("\"state\":\"down\"") != std::string::npos)
            ++linkDown;
        else
            ++linkUp;
    }
}

// ---------------------------------------------------------------------------------------------

bool AcquireRun::start(const std::string& program, const std::string& planFile,
    const std::string& outputFile, const std::string& logFile, std::string& error)
{
    // The child gets neither a stdin nor a stdout pipe; its records go to outputFile. If it fails
    // to start, no counting thread is left running.
    if (!m_child.start({program, "-o", outputFile, planFile}, false, false, logFile, error))
        return false;
    m_records.start(outputFile);
    return true;
}

int AcquireRun::stop()
{
    // The child stops first, with 10 s before SIGKILL, and the counter after it, so the counter
    // reads all the child wrote up to its exit.
    const int status = m_child.stop(SIGTERM, 10000);
    m_records.stop();
    return status;
}

// ---------------------------------------------------------------------------------------------

TempDir::TempDir()
{
    // mkdtemp fills in XXXXXX in place and creates the directory with mode 0700; on failure m_path
    // stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/kalvenor-bench-acquire-XXXXXX";
    if (::mkdtemp(pattern))
        m_path = pattern;
}

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

std::string readFile(const std::string& path)
{
    // A missing file reads as an empty string.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> grepFile(const std::string& path, const std::string& what)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos)
            lines.push_back(line);
    return lines;
}

// found is set by any line containing "summary: ", even one whose counters are all absent.
SummaryTotals summaryTotals(const std::string& logFile)
{
    SummaryTotals t;
    // "summary: line L device D: polls 10, ok 9, timeout 1, skipped 2"
    const auto number = [](const std::string& line, const std::string& name) -> std::uint64_t {
        // Looks for name followed by a space and parses the digits after it, stopping at the next
        // comma; a missing name counts 0. In "polls 10, ok 9, timeout 1, skipped 2", ", ok" gives
        // 9.
        const std::size_t at = line.find(name + " ");
        return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 1));
    };
    for (const std::string& line : grepFile(logFile, "summary: ")) {
        t.found = true;
        // The records summary line carries only the dropped count; every other summary line is
        // read as a device's counters.
        if (line.find("summary: records ") != std::string::npos) {
            t.dropped += number(line, ", dropped");
            continue;
        }
        t.polls += number(line, ": polls");
        t.ok += number(line, ", ok");
        t.timeouts += number(line, ", timeout");
        t.skipped += number(line, ", skipped");
    }
    return t;
}

} // namespace kalvenor::bench
