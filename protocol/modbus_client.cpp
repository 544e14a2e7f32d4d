/*
 * ModbusClient drives one framing back end through prepare, send, receive and a reply check. It
 * retries Timeout and Malformed results, and calls markOutOfStep on the framing between attempts
 * so the next one starts in step. A broadcast to unit 0 is sent once, no reply is awaited, and a
 * pause follows. readDeviceIdentification repeats request over advancing object ids. The factory
 * functions open a serial or TCP link and wrap it in RTU or MBAP framing, and connectClient holds
 * the TCP connect step they share.
 */
#include "protocol/modbus_client.h"

#include "protocol/modbus_framing.h"

#include <algorithm>
#include <cstdio>

namespace kalvenor {

namespace {

std::string hex8(unsigned value)
{
    char text[8];
    // The mask keeps only the low byte, so the text is always four characters plus NUL and fits
    // the buffer: 0x1FF prints as "0xFF".
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

} // namespace

ModbusClient::ModbusClient(std::unique_ptr<ModbusFraming> framing)
    : m_framing(std::move(framing))
{
}

ModbusClient::~ModbusClient() = default;

void ModbusClient::setTrace(FrameTrace trace) { m_trace = std::move(trace); }
// Negative settings are clamped to 0 here, and the same holds for retries and turnaround.
void ModbusClient::setTimeoutMs(std::int64_t ms) { m_timeoutMs = std::max<std::int64_t>(ms, 0); }
void ModbusClient::setRetries(int retries) { m_retries = std::max(retries, 0); }
void ModbusClient::setTurnaroundMs(std::int64_t ms)
{
    m_turnaroundMs = std::max<std::int64_t>(ms, 0);
}

Failure ModbusClient::request(std::uint8_t unit, const Pdu& request, ModbusReply& reply)
{
    // The reply is cleared before any early return, so a failure never leaves a previous reply
    // behind.
    reply = ModbusReply {};
    if (request.empty())
        return malformed("empty request not sent");
    // A broadcast has no receive step and no retry loop.
    if (unit == 0) {
        if (!isBroadcastFunction(request[0]))
            return malformed("function " + hex8(request[0]) + " cannot be broadcast to unit 0");
        if (Failure failure = m_framing->prepare())
            return failure;
        if (Failure failure = m_framing->send(0, request, m_trace))
            return failure;
        m_framing->pause(m_turnaroundMs);
        return {};
    }
    // With retries 2 there are 3 attempts, and last keeps the failure of the final one.
    Failure last;
    const int attempts = 1 + m_retries;
    for (int attemptNo = 1; attemptNo <= attempts; ++attemptNo) {
        last = attempt(unit, request, reply);
        // Success, an Exception reply and a Link failure end the loop at once, so only Timeout and
        // Malformed reach the retry.
        if (!last || last.kind == FailureKind::Exception || last.kind == FailureKind::Link)
            return last;
        m_framing->markOutOfStep();
        // Whatever the failed attempt judged into reply is dropped before the next attempt.
        reply = ModbusReply {};
    }
    if (attempts > 1)
        last.detail += " (" + std::to_string(attempts) + " attempts)";
    return last;
}

Failure ModbusClient::attempt(std::uint8_t unit, const Pdu& request, ModbusReply& reply)
{
    if (Failure failure = m_framing->prepare())
        return failure;
    if (Failure failure = m_framing->send(unit, request, m_trace))
        return failure;
    Pdu pdu;
    if (Failure failure = m_framing->receive(unit, request, m_timeoutMs, pdu, m_trace))
        return failure;
    // The received PDU is judged against the request, and that judgment fills reply.
    return checkReplyPdu(request, pdu.data(), pdu.size(), reply);
}

Failure ModbusClient::readDeviceIdentification(
    std::uint8_t unit, std::uint8_t readCode, ModbusReply& all, std::uint8_t objectId)
{
    all = ModbusReply {};
    std::uint8_t next = objectId;
    // Object ids only move forward, so 256 rounds see every object there can be.
    for (int round = 0; round < 256; ++round) {
        ModbusReply part;
        if (Failure failure = request(unit, pduReadDeviceIdentification(readCode, next), part))
            return failure;
        // Only the first round sets the conformity level. Objects from every round are appended in
        // order.
        if (round == 0)
            all.conformityLevel = part.conformityLevel;
        all.objects.insert(all.objects.end(), part.objects.begin(), part.objects.end());
        // A specific-object read stops after one round, whatever moreFollows says.
        if (!part.moreFollows || readCode == deviceIdSpecific)
            return {};
        // Ids must strictly increase: if next is 0x03 and the device answers 0x03 again, the
        // result is Malformed.
        if (part.nextObjectId <= next)
            return malformed("more follows, but the next object id " + hex8(part.nextObjectId)
                + " does not move past " + hex8(next));
        next = part.nextObjectId;
    }
    return malformed("more follows after 256 rounds");
}

std::unique_ptr<ModbusClient> openRtuClient(const SerialPortConfig& port, bool rs485,
    Failure& failure, SerialPortProvider& ports, Clock& clock)
{
    failure = {};
    SerialOpenResult opened = ports.openExplained(port);
    if (!opened.port) {
        // The port's name is prefixed to the open error, giving texts such as "/dev/ttyUSB0: No
        // such file or directory".
        failure = linkFailure(port.name + ": " + opened.why);
        return nullptr;
    }
    if (rs485) {
        std::string why;
        if (!opened.port->enableRs485(why)) {
            // Returning here destroys the opened port along with opened.
            failure = linkFailure("RS-485 mode not supported by " + port.name + ": " + why);
            return nullptr;
        }
    }
    return makeRtuClient(std::move(opened.port), port, clock);
}

std::unique_ptr<ModbusClient> makeRtuClient(
    std::unique_ptr<SerialPort> port, const SerialPortConfig& config, Clock& clock)
{
    return std::make_unique<ModbusClient>(
        rtuFraming(serialRtuStream(std::move(port), config, clock), clock));
}

namespace {

// Connects to host:port and builds the client's framing on the connection; null with the
// failure when the connection cannot be made.
template <typename MakeFraming>
std::unique_ptr<ModbusClient> connectClient(const std::string& host, int port,
    std::int64_t connectTimeoutMs, Failure& failure, TcpConnector& connector,
    MakeFraming makeFraming)
{
    // The endpoint keeps connector, host, port and time-out, and it is handed on to the framing
    // together with the connection.
    TcpEndpoint endpoint {connector, host, port, connectTimeoutMs};
    std::unique_ptr<TcpConnection> connection = endpoint.connect(failure);
    // endpoint.connect has already set failure.
    if (!connection)
        return nullptr;
    return std::make_unique<ModbusClient>(makeFraming(std::move(connection), std::move(endpoint)));
}

} // namespace

std::unique_ptr<ModbusClient> openTcpClient(const std::string& host, int port,
    std::int64_t connectTimeoutMs, Failure& failure, TcpConnector& connector, Clock& clock)
{
    return connectClient(host, port, connectTimeoutMs, failure, connector,
        [&clock](std::unique_ptr<TcpConnection> connection, TcpEndpoint endpoint) {
            // MBAP framing sits directly on the connection.
            return tcpFraming(std::move(connection), std::move(endpoint), clock);
        });
}

std::unique_ptr<ModbusClient> openRtuOverTcpClient(const std::string& host, int port,
    std::int64_t connectTimeoutMs, Failure& failure, TcpConnector& connector, Clock& clock)
{
    return connectClient(host, port, connectTimeoutMs, failure, connector,
        [&clock](std::unique_ptr<TcpConnection> connection, TcpEndpoint endpoint) {
            // The same RTU framing as on serial lines runs over a stream carried by the TCP
            // connection.
            return rtuFraming(
                tcpRtuStream(std::move(connection), std::move(endpoint), clock), clock);
        });
}

} // namespace kalvenor
