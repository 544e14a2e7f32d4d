// MBAP framing over TCP: a 7-byte header (transaction id, protocol id 0, length of unit id +
// PDU, unit id) before the PDU. The header's length tells where a response ends. A response
// with another transaction id answers an earlier request that timed out: it is skipped and the
// right one awaited. A header that is plainly wrong leaves no way to find the next frame, so
// the connection is dropped and made anew before the next request, as it is when bytes are
// found waiting before a request or the peer has gone.

#include "protocol/modbus_framing.h"

#include "link/clock.h"
#include "protocol/modbus_adu.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kalvenor {

namespace {

// An MBAP response that claims more than unit id + the largest PDU is not one.
constexpr std::size_t maxMbapLength = 1 + maxPduLength;
// Responses to earlier requests skipped while awaiting one reply, at most.
constexpr int maxSkipped = 16;
// A connection idle this long may have been closed by the peer: look before sending.
constexpr std::int64_t idleProbeMs = 500;

class TcpFraming final : public ModbusFraming
{
public:
    TcpFraming(std::unique_ptr<TcpConnection> connection, TcpEndpoint endpoint, Clock& clock)
        : m_connection(std::move(connection))
        , m_endpoint(std::move(endpoint))
        , m_clock(clock)
        , m_lastExchangeMs(clock.nowMs())
    {
    }

    Failure prepare() override
    {
        // Bytes left in our buffer, or waiting on the socket, answer no request of ours. Looking
        // costs a system call, so it is done only when something went wrong before or the
        // connection sat idle long enough for the peer to have closed it.
        if (m_connection && !m_broken) {
            if (m_have > 0)
                m_broken = true;
            else if (m_outOfStep || m_clock.nowMs() - m_lastExchangeMs >= idleProbeMs) {
                std::array<std::uint8_t, 64> scratch;
                const std::int64_t got = m_connection->receive(scratch.data(), scratch.size(), 0);
                if (got != 0 || m_connection->peerClosed())
                    m_broken = true;
            }
        }
        m_outOfStep = false;
        if (m_connection && !m_broken)
            return {};
        m_have = 0;
        if (Failure failure = m_endpoint.reconnect(m_connection))
            return failure;
        m_broken = false;
        return {};
    }

    Failure send(std::uint8_t unit, const Pdu& pdu, const FrameTrace& trace) override
    {
        if (pdu.empty() || pdu.size() > maxPduLength)
            return malformed("request of " + std::to_string(pdu.size()) + " bytes not sent");
        ++m_transactionId; // wraps 65535 -> 0
        std::array<std::uint8_t, mbapHeaderLength + maxPduLength> frame;
        writeMbapHeader(frame.data(), m_transactionId, unit, pdu.size());
        std::copy(pdu.begin(), pdu.end(), frame.begin() + mbapHeaderLength);
        const std::size_t total = mbapHeaderLength + pdu.size();

        // Bounded: a peer that stopped reading must not hold the master.
        const std::int64_t sent = tcpSendAll(*m_connection, frame.data(), total, 1000, m_clock);
        if (sent != static_cast<std::int64_t>(total)) {
            m_broken = true;
            return linkFailure(sent < 0 ? "connection lost while sending"
                                        : "the peer took " + std::to_string(sent) + " of "
                        + std::to_string(total) + " bytes");
        }
        if (trace)
            trace(true, frame.data(), total);
        return {};
    }

    Failure receive(std::uint8_t unit, const Pdu&, std::int64_t timeoutMs, Pdu& reply,
        const FrameTrace& trace) override
    {
        reply.clear();
        const Deadline deadline(std::max<std::int64_t>(timeoutMs, 0), m_clock);
        for (int skipped = 0;; ++skipped) {
            if (Failure failure = fill(mbapHeaderLength, deadline, timeoutMs))
                return failure;
            const MbapHeader header = parseMbapHeader(m_buffer.data());
            if (header.protocolId != 0) {
                dropConnection(trace);
                return malformed(
                    "protocol id " + std::to_string(header.protocolId) + ", expected 0");
            }
            if (header.length < 2 || header.length > maxMbapLength) {
                dropConnection(trace);
                return malformed("MBAP length " + std::to_string(header.length) + " (2.."
                    + std::to_string(maxMbapLength) + ")");
            }
            const std::size_t frame = mbapHeaderLength - 1 + header.length;
            if (Failure failure = fill(frame, deadline, timeoutMs))
                return failure;
            if (trace)
                trace(false, m_buffer.data(), frame);
            if (header.transactionId != m_transactionId) {
                consume(frame);
                if (skipped + 1 >= maxSkipped) {
                    m_outOfStep = true;
                    return malformed(std::to_string(maxSkipped)
                        + " responses to earlier requests, none to this one");
                }
                continue; // the answer to an earlier request
            }
            reply.assign(m_buffer.begin() + mbapHeaderLength,
                m_buffer.begin() + static_cast<std::ptrdiff_t>(frame));
            consume(frame);
            m_lastExchangeMs = m_clock.nowMs();
            if (header.unitId != unit) {
                reply.clear();
                return malformed("unit id " + std::to_string(header.unitId) + ", expected "
                    + std::to_string(unit));
            }
            return {};
        }
    }

    void markOutOfStep() override { m_outOfStep = true; }

    void pause(std::int64_t ms) override { m_clock.sleepMs(ms); }

private:
    // Receives until `need` bytes are buffered or the deadline passes.
    Failure fill(std::size_t need, const Deadline& deadline, std::int64_t timeoutMs)
    {
        while (m_have < need) {
            const std::int64_t left = deadline.leftMs();
            const std::int64_t got
                = m_connection->receive(m_buffer.data() + m_have, m_buffer.size() - m_have, left);
            if (got > 0) {
                m_have += static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 || m_connection->peerClosed()) {
                m_broken = true;
                return linkFailure(got < 0 ? "connection lost while awaiting the reply"
                                           : "connection closed by the peer");
            }
            if (deadline.expired()) {
                if (m_have == 0)
                    return {FailureKind::Timeout, 0,
                        "no reply within " + std::to_string(timeoutMs) + " ms"};
                m_outOfStep = true;
                return malformed("reply cut short: " + std::to_string(m_have) + " of "
                    + std::to_string(need) + " bytes within " + std::to_string(timeoutMs) + " ms");
            }
            // Nothing yet with time left: a spurious wake-up. Do not spin on it.
            if (left > 0)
                m_clock.sleepMs(1);
        }
        return {};
    }

    void consume(std::size_t n)
    {
        std::memmove(m_buffer.data(), m_buffer.data() + n, m_have - n);
        m_have -= n;
    }

    // A header that makes no sense: the stream cannot be followed any more.
    void dropConnection(const FrameTrace& trace)
    {
        if (trace)
            trace(false, m_buffer.data(), m_have);
        m_have = 0;
        m_broken = true;
    }

    std::unique_ptr<TcpConnection> m_connection;
    TcpEndpoint m_endpoint;
    Clock& m_clock;
    std::uint16_t m_transactionId = 0;
    bool m_broken = false;
    bool m_outOfStep = false;
    std::int64_t m_lastExchangeMs;
    // Received but not yet taken: at most one frame being assembled and what came after it.
    std::array<std::uint8_t, 2 * (mbapHeaderLength + maxPduLength)> m_buffer {};
    std::size_t m_have = 0;
};

} // namespace

std::unique_ptr<ModbusFraming> tcpFraming(
    std::unique_ptr<TcpConnection> connection, TcpEndpoint endpoint, Clock& clock)
{
    return std::make_unique<TcpFraming>(std::move(connection), std::move(endpoint), clock);
}

} // namespace kalvenor
