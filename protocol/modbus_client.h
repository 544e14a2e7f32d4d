#pragma once

// One Modbus master engine over three framings. The client holds the generic sequence (send,
// await, check, retry, recover); a framing back end (RTU over a serial line, RTU over a TCP
// stream, MBAP over TCP) holds what differs, the way libmodbus keeps one engine and a table of
// back-end operations.

#include "link/clock.h"
#include "link/serial_port.h"
#include "link/tcp_socket.h"
#include "protocol/modbus_pdu.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kalvenor {

// Every frame as it is on the wire (RTU: address through CRC; TCP: MBAP header + PDU): sent ==
// true for each request sent, false for each frame, or fragment judged as one, received.
using FrameTrace = std::function<void(bool sent, const std::uint8_t* adu, std::size_t n)>;

// What a framing does, behind the client's back (defined in protocol/modbus_framing.h).
class ModbusFraming;

class ModbusClient
{
public:
    explicit ModbusClient(std::unique_ptr<ModbusFraming> framing);
    ~ModbusClient();
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;

    // Sends one request PDU to `unit` and judges the reply into `reply` (cleared first).
    // Unit 0 is a broadcast: only FC05, 06, 15, 16 (any other function is not sent and fails as
    // Malformed), nothing is awaited, and the turnaround pause follows. A Timeout or Malformed
    // result is retried `retries` more times (never an Exception, a Link failure or a
    // broadcast); after either, the stream is flushed (RTU) or, where stale data remain or the
    // connection broke, reconnected (TCP) before the next request. Each attempt waits at most
    // the time-out for its reply.
    Failure request(std::uint8_t unit, const Pdu& request, ModbusReply& reply);

    // FC43/14 with `readCode` (1 basic, 2 regular, 3 extended; 4 fetches the one object
    // `objectId`), following "more follows" from object to object until the device says no
    // more; all objects end up in `all`, in the order received, with the conformity level of
    // the first reply. At most 256 rounds, and a next object id that does not move forward is
    // Malformed, so a device that loops cannot hold the master.
    Failure readDeviceIdentification(
        std::uint8_t unit, std::uint8_t readCode, ModbusReply& all, std::uint8_t objectId = 0);

    void setTrace(FrameTrace trace);
    // Reply time-out of each attempt in milliseconds (default 1000).
    void setTimeoutMs(std::int64_t ms);
    // Further attempts after a Timeout or Malformed reply (default 0).
    void setRetries(int retries);
    // Pause after a broadcast in milliseconds, so slow devices finish before the next request
    // (default 100).
    void setTurnaroundMs(std::int64_t ms);

    std::int64_t timeoutMs() const { return m_timeoutMs; }
    int retries() const { return m_retries; }
    std::int64_t turnaroundMs() const { return m_turnaroundMs; }

private:
    Failure attempt(std::uint8_t unit, const Pdu& request, ModbusReply& reply);

    std::unique_ptr<ModbusFraming> m_framing;
    FrameTrace m_trace;
    std::int64_t m_timeoutMs = 1000;
    int m_retries = 0;
    std::int64_t m_turnaroundMs = 100;
};

// Opens `port` for Modbus RTU. With rs485 the kernel's RS-485 mode is switched on (RTS drives
// the transceiver's direction); where the driver lacks it the open fails. Returns nullptr with
// a Link failure naming the port and the reason ("/dev/ttyUSB0: No such file or directory",
// "RS-485 mode not supported by /dev/pts/3: Inappropriate ioctl for device").
std::unique_ptr<ModbusClient> openRtuClient(const SerialPortConfig& port, bool rs485,
    Failure& failure, SerialPortProvider& ports = posixSerialPorts(), Clock& clock = systemClock());

// Connects to host:port (IPv4) within connectTimeoutMs for Modbus TCP (MBAP header, own
// transaction counter per client). nullptr with a Link failure when it cannot.
std::unique_ptr<ModbusClient> openTcpClient(const std::string& host, int port,
    std::int64_t connectTimeoutMs, Failure& failure, TcpConnector& connector = posixTcpConnector(),
    Clock& clock = systemClock());

// Connects to host:port for RTU frames (address, PDU, CRC) over a TCP stream, as serial to
// Ethernet gateways carry them. nullptr with a Link failure when it cannot.
std::unique_ptr<ModbusClient> openRtuOverTcpClient(const std::string& host, int port,
    std::int64_t connectTimeoutMs, Failure& failure, TcpConnector& connector = posixTcpConnector(),
    Clock& clock = systemClock());

// A client on a port that is already open (tests hand in fakes and their own clock). `config`
// gives the framing the silences are computed from.
std::unique_ptr<ModbusClient> makeRtuClient(
    std::unique_ptr<SerialPort> port, const SerialPortConfig& config, Clock& clock);

} // namespace kalvenor
