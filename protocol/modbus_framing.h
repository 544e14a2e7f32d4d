#pragma once

// The back-end table of the client: what differs between RTU on a serial line, RTU over a TCP
// stream and MBAP over TCP. The client calls these in the same order for every request:
// prepare, send, receive (not for a broadcast), and markOutOfStep after a failed exchange.

#include "link/clock.h"
#include "link/serial_port.h"
#include "link/tcp_socket.h"
#include "protocol/modbus_client.h"
#include "protocol/modbus_pdu.h"
#include "protocol/tcp_endpoint.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kalvenor {

class ModbusFraming
{
public:
    virtual ~ModbusFraming() = default;

    // Readies the stream for a request: flushes what an earlier exchange left behind, keeps
    // the line silent long enough, reconnects a broken or stale connection. A Link failure when
    // it cannot.
    virtual Failure prepare() = 0;
    // Wraps pdu for unit into one frame and sends it whole; the trace sees the frame. A Link
    // failure when the stream does not take it.
    virtual Failure send(std::uint8_t unit, const Pdu& pdu, const FrameTrace& trace) = 0;
    // Awaits the reply to the request just sent for at most timeoutMs and unwraps its PDU into
    // `reply`. Timeout when nothing came, Malformed for a broken frame (CRC, header, address,
    // cut short), Link when the stream broke.
    virtual Failure receive(std::uint8_t unit, const Pdu& request, std::int64_t timeoutMs,
        Pdu& reply, const FrameTrace& trace)
        = 0;
    // The exchange failed: what is on the stream can no longer be trusted.
    virtual void markOutOfStep() = 0;
    // Waits ms milliseconds after a broadcast, with the line counted as busy until then.
    virtual void pause(std::int64_t ms) = 0;
};

// A byte stream that RTU frames travel on: a serial port or a TCP connection to a gateway.
class RtuStream
{
public:
    virtual ~RtuStream() = default;

    // Reopens a stream that broke; a Link failure when it cannot.
    virtual Failure ensureOpen() = 0;
    // Writes all n bytes; false with the reason in why when the stream did not take them.
    virtual bool write(const std::uint8_t* bytes, std::size_t n, std::string& why) = 0;
    // Waits at most timeoutMs for bytes and takes up to n: the count, 0 when none came in
    // time, -1 when the stream is gone.
    virtual std::int64_t read(std::uint8_t* buffer, std::size_t n, std::int64_t timeoutMs) = 0;
    // Throws away every byte waiting now; returns how many.
    virtual std::size_t drain() = 0;
    // Silence the line needs before a request, microseconds (0 where a gateway keeps it).
    virtual std::int64_t silenceUs() const = 0;
    // How long a silent line ends a reply whose length its structure does not settle.
    virtual std::int64_t frameGapMs() const = 0;
    // Microseconds one character takes on the line (0 for a TCP stream).
    virtual std::int64_t characterUs() const = 0;
};

// RTU frames on a serial port; its waits and pauses run on clock.
std::unique_ptr<RtuStream> serialRtuStream(
    std::unique_ptr<SerialPort> port, const SerialPortConfig& config, Clock& clock);

// RTU frames over a TCP connection to a serial gateway, connected again through endpoint
// after it broke.
std::unique_ptr<RtuStream> tcpRtuStream(
    std::unique_ptr<TcpConnection> connection, TcpEndpoint endpoint, Clock& clock);

// RTU framing (address, PDU, CRC16 low byte first) on a stream, with its silences timed by clock.
std::unique_ptr<ModbusFraming> rtuFraming(std::unique_ptr<RtuStream> stream, Clock& clock);

// MBAP framing over a TCP connection, with its own transaction counter; its time-outs run on
// clock.
std::unique_ptr<ModbusFraming> tcpFraming(
    std::unique_ptr<TcpConnection> connection, TcpEndpoint endpoint, Clock& clock);

} // namespace kalvenor
