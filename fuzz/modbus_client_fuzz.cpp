// Feeds arbitrary replies through the generic reply layer and through the client's receive
// paths: RTU on a serial line, MBAP over TCP and RTU over TCP.
//
// Input layout: byte 0, low 4 bits, the request (modulo 10: FC01, 02, 03, 04, 05, 06, 15, 16,
// 23, 43/14), bits 4..5 the framing (RTU, TCP, RTU over TCP, none: the pure layer only), bits
// 6..7 the unit (1, 2, 0 for a broadcast, 247); byte 1 how the stream is cut into reads (0 all
// at once, else 1..255 bytes per read); bytes 2 and 3 the quantity, big-endian, used as is;
// everything after is what the peer sends back. Two requests go out one after the other, so
// whatever the first leaves on the stream meets the second. Time is a counter that moves only
// when something waits, so no run waits for real.

#include "protocol/modbus_client.h"
#include "protocol/modbus_framing.h"
#include "protocol/modbus_pdu.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace kalvenor;

class CountingClock : public Clock
{
public:
    std::int64_t now = 0;
    std::int64_t nowUs() override { return now; }
    void sleepUs(std::int64_t us) override { now += std::max<std::int64_t>(us, 0); }
};

// Serves the stream once the first request is written, `chunk` bytes per read at most; a wait
// with nothing left moves the clock by the whole wait.
class StreamPort : public SerialPort
{
public:
    StreamPort(const std::uint8_t* bytes, std::size_t size, std::size_t chunk, CountingClock& clock)
        : m_bytes(bytes)
        , m_size(size)
        , m_chunk(chunk)
        , m_clock(clock)
    {
    }
    void setTimeouts(const SerialTimeouts&) override { }
    std::size_t waitingCount() override { return m_written ? m_size - m_position : 0; }
    std::size_t read(std::uint8_t* buffer, std::size_t n) override
    {
        const std::size_t count = std::min({n, m_chunk, waitingCount()});
        if (count > 0)
            std::memcpy(buffer, m_bytes + m_position, count);
        m_position += count;
        return count;
    }
    std::size_t write(const std::uint8_t*, std::size_t n) override
    {
        m_written = true;
        return n;
    }
    bool waitReadable(std::int64_t timeoutMs) override
    {
        if (waitingCount() > 0)
            return true;
        m_clock.now += std::max<std::int64_t>(timeoutMs, 0) * 1000;
        return false;
    }

private:
    const std::uint8_t* m_bytes;
    std::size_t m_size;
    std::size_t m_chunk;
    CountingClock& m_clock;
    std::size_t m_position = 0;
    bool m_written = false;
};

// The same over TCP; past the end of the stream the peer has closed its side.
class StreamConnection : public TcpConnection
{
public:
    StreamConnection(const std::uint8_t* bytes, std::size_t size, std::size_t chunk)
        : m_bytes(bytes)
        , m_size(size)
        , m_chunk(chunk)
    {
    }
    std::int64_t send(const std::uint8_t*, std::size_t n) override
    {
        return static_cast<std::int64_t>(n);
    }
    std::int64_t receive(std::uint8_t* buffer, std::size_t n, std::int64_t) override
    {
        if (m_position == m_size) {
            m_closed = true;
            return 0;
        }
        const std::size_t count = std::min({n, m_chunk, m_size - m_position});
        std::memcpy(buffer, m_bytes + m_position, count);
        m_position += count;
        return static_cast<std::int64_t>(count);
    }
    bool peerClosed() const override { return m_closed; }

private:
    const std::uint8_t* m_bytes;
    std::size_t m_size;
    std::size_t m_chunk;
    std::size_t m_position = 0;
    bool m_closed = false;
};

// Hands out the one connection; a reconnect finds nobody listening.
class OnceConnector : public TcpConnector
{
public:
    std::unique_ptr<TcpConnection> first;
    std::unique_ptr<TcpConnection> connect(const std::string&, std::int64_t, std::int64_t) override
    {
        return std::move(first);
    }
};

Pdu requestFor(int choice, std::uint16_t quantity)
{
    const std::vector<bool> bits(std::min<std::size_t>(quantity, 1968), true);
    const std::vector<std::uint16_t> words(std::min<std::size_t>(quantity, 123), 0xA55A);
    switch (choice) {
    case 0:
        return pduReadBits(fcReadCoils, 0x10, quantity);
    case 1:
        return pduReadBits(fcReadDiscreteInputs, 0x10, quantity);
    case 2:
        return pduReadRegisters(fcReadHoldingRegisters, 0x10, quantity);
    case 3:
        return pduReadRegisters(fcReadInputRegisters, 0x10, quantity);
    case 4:
        return pduWriteSingleCoil(0x10, quantity & 1);
    case 5:
        return pduWriteSingleRegister(0x10, quantity);
    case 6:
        return pduWriteMultipleCoils(0x10, bits);
    case 7:
        return pduWriteMultipleRegisters(0x10, words);
    case 8:
        return pduReadWriteMultipleRegisters(0x10, quantity, 0x20,
            std::vector<std::uint16_t>(std::min<std::size_t>(quantity, 121), 1));
    default:
        return pduReadDeviceIdentification(
            static_cast<std::uint8_t>(1 + quantity % 4), static_cast<std::uint8_t>(quantity >> 8));
    }
}

// What an accepted reply must hold, whichever way it came.
void checkAccepted(const Pdu& request, const ModbusReply& reply)
{
    const std::uint16_t quantity
        = request.size() >= 5 ? static_cast<std::uint16_t>(request[3] << 8 | request[4]) : 0;
    switch (request[0]) {
    case fcReadCoils:
    case fcReadDiscreteInputs:
        if (reply.bits.size() != quantity)
            std::abort();
        break;
    case fcReadHoldingRegisters:
    case fcReadInputRegisters:
    case fcReadWriteMultipleRegisters:
        if (reply.registers.size() != quantity)
            std::abort();
        break;
    default:
        break;
    }
}

// The pure layer on a heap block of exactly the reply's size, so any read past it is caught.
void checkPure(const Pdu& request, const std::uint8_t* data, std::size_t size)
{
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size + 1]);
    std::memcpy(exact.get(), data, size);
    const std::uint8_t* reply = exact.get();
    // Once a length is told, more bytes never change it.
    std::size_t told = 0;
    for (std::size_t have = 1; have <= size; ++have) {
        const std::size_t length = pduReplyLength(request, reply, have);
        if (told != 0 && length != told)
            std::abort();
        told = length;
    }
    ModbusReply out;
    const Failure failure = checkReplyPdu(request, reply, size, out);
    if (failure.kind == FailureKind::Link || failure.kind == FailureKind::Timeout)
        std::abort(); // the pure layer knows nothing of links and time
    if (!failure) {
        // A reply the check accepts is exactly as long as its first bytes say.
        if (pduReplyLength(request, reply, size) != size)
            std::abort();
        checkAccepted(request, out);
    }
}

void traceCheck(bool, const std::uint8_t* adu, std::size_t n)
{
    // Touch every byte handed out, so a frame that runs past its buffer is caught.
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum = static_cast<std::uint8_t>(sum + adu[i]);
    if (n > 2 * (7 + maxPduLength))
        std::abort();
}

void runClient(ModbusClient& client, std::uint8_t unit, const Pdu& request)
{
    client.setTrace(traceCheck);
    client.setTimeoutMs(100);
    client.setRetries(1);
    client.setTurnaroundMs(0);
    for (int round = 0; round < 2; ++round) {
        ModbusReply reply;
        const Failure failure = request[0] == fcEncapsulatedInterface && round == 1
            ? client.readDeviceIdentification(unit, request[2], reply, request[3])
            : client.request(unit, request, reply);
        if (!failure && request[0] != fcEncapsulatedInterface && unit != 0)
            checkAccepted(request, reply);
        if (failure.kind == FailureKind::Exception && failure.detail.empty())
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const int choice = (data[0] & 0x0F) % 10;
    const int framing = data[0] >> 4 & 0x03;
    constexpr std::uint8_t units[] = {1, 2, 0, 247};
    const std::uint8_t unit = units[data[0] >> 6];
    const std::size_t chunk = data[1] == 0 ? SIZE_MAX : data[1];
    const auto quantity = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    const std::uint8_t* stream = data + 4;
    const std::size_t streamSize = size - 4;
    const Pdu request = requestFor(choice, quantity);

    if (framing == 3) {
        checkPure(request, stream, streamSize);
        return 0;
    }
    CountingClock clock;
    if (framing == 0) {
        SerialPortConfig config;
        config.baudRate = 19200;
        auto client = makeRtuClient(
            std::make_unique<StreamPort>(stream, streamSize, chunk, clock), config, clock);
        runClient(*client, unit, request);
        return 0;
    }
    OnceConnector connector;
    connector.first = std::make_unique<StreamConnection>(stream, streamSize, chunk);
    Failure failure;
    auto client = framing == 1 ? openTcpClient("127.0.0.1", 502, 10, failure, connector)
                               : openRtuOverTcpClient("127.0.0.1", 502, 10, failure, connector);
    if (!client)
        std::abort();
    runClient(*client, unit, request);
    return 0;
}
