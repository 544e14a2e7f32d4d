#pragma once

// What the acquisition benchmarks share: child processes (kalvenor-acquire, the device farm,
// mbpoll) and what /proc says about them, the records kalvenor-acquire writes, counted as they
// come, and small figures helpers.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kalvenor::bench {

double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);
double maxOf(const std::vector<double>& v);

// A child process with its standard input and output on pipes (either may be left out), its
// standard error into a file.
class Child
{
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False with the reason in error when it cannot start.
    bool start(const std::vector<std::string>& argv, bool pipeIn, bool pipeOut,
        const std::string& errFile, std::string& error);
    pid_t pid() const { return m_pid; }
    int in() const { return m_in; }
    int out() const { return m_out; }
    // Sends signal and waits at most timeoutMs; SIGKILL after that. Exit status as waitpid
    // gives it, -1 if there was none.
    int stop(int signal, int timeoutMs = 5000);
    // Closes its standard input and waits as stop() does.
    int closeAndWait(int timeoutMs = 5000);
    // Reads one line from its standard output; empty at the end or after timeoutMs.
    std::string readLine(int timeoutMs);

private:
    int reap(int timeoutMs);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// What /proc tells of a process.
struct ProcessFigures
{
    double cpuS = 0; // user + system since it started
    long rssKb = 0;
    long peakRssKb = 0; // VmHWM
    int fds = 0;
    int threads = 0;
};
ProcessFigures processFigures(pid_t pid);

// The demo devices of kalvenor-bench-device-farm: TCP endpoints and one RTU pty.
class DeviceFarm
{
public:
    bool start(
        const std::string& program, int tcpCount, const std::string& rtuUnits, std::string& error);
    void down(int endpoint);
    void up(int endpoint);
    void stop() { m_child.closeAndWait(); }
    const std::vector<int>& ports() const { return m_ports; }
    const std::string& rtuPath() const { return m_rtuPath; }
    pid_t pid() const { return m_child.pid(); }

private:
    Child m_child;
    std::vector<int> m_ports;
    std::string m_rtuPath;
};

// kalvenor-acquire's records, read from its output file as it grows (as `tail -f` would) on a
// thread of this process, and counted by kind; nothing is kept but the counts and the first
// few failed samples. A file, as the service writes, rather than a pipe: a reader that falls
// behind on a loaded machine must not hold the writer up and make it drop records.
class RecordCounter
{
public:
    ~RecordCounter();
    void start(const std::string& file);
    // Reads what is left in the file, then stops.
    void stop();

    std::atomic<std::uint64_t> records {0};
    std::atomic<std::uint64_t> samples {0};
    std::atomic<std::uint64_t> samplesOk {0};
    std::atomic<std::uint64_t> deviceOffline {0};
    std::atomic<std::uint64_t> deviceOnline {0};
    std::atomic<std::uint64_t> linkDown {0};
    std::atomic<std::uint64_t> linkUp {0};
    std::atomic<std::uint64_t> bytes {0};
    std::vector<std::string> firstFailures() const;

private:
    void run();
    void take(const std::string& line);

    int m_fd = -1;
    int m_wake = -1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_failures;
};

// kalvenor-acquire on a plan file, its records into outputFile and counted, its log into
// logFile.
class AcquireRun
{
public:
    bool start(const std::string& program, const std::string& planFile,
        const std::string& outputFile, const std::string& logFile, std::string& error);
    // SIGTERM, as a service manager stops it; its exit status.
    int stop();
    pid_t pid() const { return m_child.pid(); }
    RecordCounter& records() { return m_records; }

private:
    Child m_child;
    RecordCounter m_records;
};

// A fresh directory under /tmp for plans and logs; removed by the destructor.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
// Lines of a log file that contain `what`.
std::vector<std::string> grepFile(const std::string& path, const std::string& what);

// The counters kalvenor-acquire logs in its summary when it stops, added up over its devices.
struct SummaryTotals
{
    std::uint64_t polls = 0;
    std::uint64_t ok = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t skipped = 0; // slots passed over because the line was busy
    std::uint64_t dropped = 0; // records the output queue let go
    bool found = false;
};
SummaryTotals summaryTotals(const std::string& logFile);

const char* verdict(bool met);

} // namespace kalvenor::bench
