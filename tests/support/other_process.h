#pragma once

#include <string>
#include <sys/types.h>

namespace kalvenor::test {

// A second process, as another serial program would be: it holds a device open (the way
// minicom or a pyserial script does: no lock file, no TIOCEXCL, no flock), or holds nothing and
// just lives, so that a lock file can name it. It keeps none of the test's descriptors. Ends
// when the object goes.
class OtherProcess
{
public:
    explicit OtherProcess(const std::string& holdOpen = {});
    ~OtherProcess();
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // True once the process reported the device open (or, with no device, that it runs).
    bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_control = -1; // closing it tells the process to end
    bool m_ready = false;
};

// A process that creates a pty pair and keeps both ends open, as a simulated device (or socat)
// does: the far end of the line, which does not make the port taken.
class FarEndProcess
{
public:
    FarEndProcess();
    ~FarEndProcess();
    FarEndProcess(const FarEndProcess&) = delete;
    FarEndProcess& operator=(const FarEndProcess&) = delete;

    // The pty's device side; empty when the process could not create it.
    const std::string& devicePath() const { return m_path; }

private:
    pid_t m_pid = -1;
    int m_control = -1;
    std::string m_path;
};

// A process id that no process has any more (a child that has ended and was reaped).
pid_t deadProcessId();

// Counts the opens of one file, seen through inotify: proof that code left a device alone.
class OpenWatch
{
public:
    explicit OpenWatch(const std::string& path);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool watching() const { return m_watch >= 0; }
    // Opens seen since the watch began (or since the last call).
    int opens();

private:
    int m_fd = -1;
    int m_watch = -1;
};

} // namespace kalvenor::test
