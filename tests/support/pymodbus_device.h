#pragma once

#include <string>
#include <sys/types.h>

namespace kalvenor::test {

// pymodbus's server (tests/peers/pymodbus_device.py under /usr/bin/python3) as an independent
// device in a child process, serving one link. The destructor ends it: it closes the child's
// standard input, which the script takes as its end, and sends SIGTERM and then SIGKILL to
// the child's id if it lingers, so no test leaves it running.
class PymodbusDevice
{
public:
    enum class Link
    {
        Tcp, // Modbus TCP on 127.0.0.1
        Rtu, // Modbus RTU on a pseudo-terminal
        RtuOverTcp, // RTU frames over a TCP stream on 127.0.0.1
    };

    PymodbusDevice() = default;
    ~PymodbusDevice();
    PymodbusDevice(const PymodbusDevice&) = delete;
    PymodbusDevice& operator=(const PymodbusDevice&) = delete;

    // Starts the script and waits at most timeoutMs for its "ready" line. False with the
    // reason (and what the script printed) in error when it does not come.
    [[nodiscard]] bool start(Link link, std::string& error, int timeoutMs = 15000);
    // Ends the child (see the destructor); safe to call twice.
    void stop();
    // The unit ids served instead of 1, 2 and 3 ("4" or "4,5"), for a bus shared with other
    // devices. Set before start().
    void setUnits(const std::string& units) { m_units = units; }

    // The TCP port listened on (TCP links), 0 otherwise.
    int port() const { return m_port; }
    // The pty path a master opens (RTU), empty otherwise.
    const std::string& path() const { return m_path; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1; // our end of the child's standard input
    int m_stdout = -1; // our end of the child's standard output and error
    int m_port = 0;
    std::string m_path;
    std::string m_units;
};

} // namespace kalvenor::test
