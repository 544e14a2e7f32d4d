#pragma once

#include <string>
#include <thread>

namespace kalvenor::test {

// A serial-to-Ethernet gateway in a thread: a TCP listener on 127.0.0.1 whose client's bytes go
// to a serial device (a pty's path) and back, unchanged, the way such gateways carry RTU frames
// over TCP. One client at a time; a new one takes the line over. Destroying it stops it.
class TcpSerialGateway
{
public:
    TcpSerialGateway() = default;
    ~TcpSerialGateway();
    TcpSerialGateway(const TcpSerialGateway&) = delete;
    TcpSerialGateway& operator=(const TcpSerialGateway&) = delete;

    // Opens serialPath raw and listens on a free port. False with the reason in error.
    [[nodiscard]] bool start(const std::string& serialPath, std::string& error);
    void stop();
    int port() const { return m_port; }

private:
    void run();

    int m_listen = -1;
    int m_serial = -1;
    int m_wake = -1;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace kalvenor::test
