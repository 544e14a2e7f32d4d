#pragma once

// kalvenor-acquire in a child process, as a service manager runs it: its standard output and
// error gathered by a thread, signals by pid, the exit status.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace kalvenor::test {

class AcquireProgram
{
public:
    // path: the program; env: extra NAME=VALUE pairs for it.
    AcquireProgram(const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& env = {});
    ~AcquireProgram();
    AcquireProgram(const AcquireProgram&) = delete;
    AcquireProgram& operator=(const AcquireProgram&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int sig);
    // The exit status; -1 for a death by signal or when it outlived the limit (then killed).
    int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // True once the process has ended (without reaping it).
    bool ended();
    // Waits until pred(stdout, stderr) holds.
    bool waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool waitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string out();
    std::string err();

private:
    void gather(int out, int err);

    pid_t m_pid = -1;
    int m_status = -2; // not yet waited for
    std::thread m_reader;
    std::mutex m_mutex;
    std::string m_out;
    std::string m_err;
};

// Occurrences of text in haystack.
int countOf(const std::string& haystack, const std::string& text);

} // namespace kalvenor::test
