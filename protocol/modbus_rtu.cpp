// RTU framing: address, PDU, CRC16 (low byte first), frames told apart by silence on the line.
// The reply's end is known from its function code as the bytes arrive (libmodbus's way), so an
// exception reply ends after its 5 bytes; only a 43/14 reply whose structure never closes falls
// back to line silence. Before each request the line must have been silent for 3.5 character
// times, counted from the last byte sent or seen, and whatever is waiting then is thrown away.

#include "protocol/modbus_framing.h"

#include "link/clock.h"
#include "link/serial_io.h"
#include "protocol/line_timing.h"
#include "protocol/modbus_adu.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

namespace kalvenor {

namespace {

// address + PDU + CRC
constexpr std::size_t maxRtuFrame = maxRtuFrameLength;
static_assert(maxRtuFrame == 1 + maxPduLength + 2);

std::string hex(unsigned value, int digits)
{
    char text[12];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

class SerialRtuStream final : public RtuStream
{
public:
    SerialRtuStream(
        std::unique_ptr<SerialPort> port, const SerialPortConfig& config, Clock& clock)
        : m_port(std::move(port))
        , m_receiver(*m_port, clock)
        , m_silenceUs(rtuSilenceUs(config))
        , m_characterUs(serialCharacterUs(config))
    {
    }

    Failure ensureOpen() override { return {}; }

    bool write(const std::uint8_t* bytes, std::size_t n, std::string& why) override
    {
        const std::size_t taken = m_port->write(bytes, n);
        if (taken == n)
            return true;
        why = "the port took " + std::to_string(taken) + " of " + std::to_string(n) + " bytes";
        return false;
    }

    std::int64_t read(std::uint8_t* buffer, std::size_t n, std::int64_t timeoutMs) override
    {
        return std::max<std::int64_t>(m_receiver.receive(buffer, n, timeoutMs), 0);
    }

    std::size_t drain() override { return serialDrain(*m_port); }

    std::int64_t silenceUs() const override { return m_silenceUs; }
    std::int64_t frameGapMs() const override
    {
        // A USB adapter's latency timer holds received bytes back for up to 16 ms, so a gap
        // shorter than that would cut a reply that is still coming.
        return std::max<std::int64_t>((m_silenceUs + 999) / 1000, 20);
    }
    std::int64_t characterUs() const override { return m_characterUs; }

private:
    std::unique_ptr<SerialPort> m_port;
    SerialReceiver m_receiver;
    std::int64_t m_silenceUs;
    std::int64_t m_characterUs;
};

class TcpRtuStream final : public RtuStream
{
public:
    TcpRtuStream(std::unique_ptr<TcpConnection> connection, TcpEndpoint endpoint, Clock& clock)
        : m_connection(std::move(connection))
        , m_endpoint(std::move(endpoint))
        , m_clock(clock)
    {
    }

    Failure ensureOpen() override
    {
        if (m_connection && !m_broken && !m_connection->peerClosed())
            return {};
        if (Failure failure = m_endpoint.reconnect(m_connection))
            return failure;
        m_broken = false;
        return {};
    }

    bool write(const std::uint8_t* bytes, std::size_t n, std::string& why) override
    {
        if (!m_connection) {
            why = "not connected";
            return false;
        }
        // Bounded: a peer that stopped reading must not hold the master.
        const std::int64_t sent = tcpSendAll(*m_connection, bytes, n, 1000, m_clock);
        if (sent == static_cast<std::int64_t>(n))
            return true;
        m_broken = true;
        why = sent < 0 ? "connection lost while sending"
                       : "the peer took " + std::to_string(sent) + " of " + std::to_string(n)
                + " bytes";
        return false;
    }

    std::int64_t read(std::uint8_t* buffer, std::size_t n, std::int64_t timeoutMs) override
    {
        if (!m_connection)
            return -1;
        const std::int64_t got = m_connection->receive(buffer, n, timeoutMs);
        if (got < 0 || (got == 0 && m_connection->peerClosed())) {
            m_broken = true;
            return -1;
        }
        return got;
    }

    std::size_t drain() override
    {
        if (!m_connection)
            return 0;
        std::array<std::uint8_t, 512> scratch;
        std::size_t dropped = 0;
        for (int round = 0; round < 64; ++round) {
            const std::int64_t got = m_connection->receive(scratch.data(), scratch.size(), 0);
            if (got <= 0) {
                if (got < 0 || m_connection->peerClosed())
                    m_broken = true;
                break;
            }
            dropped += static_cast<std::size_t>(got);
        }
        return dropped;
    }

    // The gateway keeps the serial side's silences; the TCP side needs none.
    std::int64_t silenceUs() const override { return 0; }
    // TCP segments of one frame may be a little apart on a busy network.
    std::int64_t frameGapMs() const override { return 50; }
    std::int64_t characterUs() const override { return 0; }

private:
    std::unique_ptr<TcpConnection> m_connection;
    TcpEndpoint m_endpoint;
    Clock& m_clock;
    bool m_broken = false;
};

class RtuFraming final : public ModbusFraming
{
public:
    RtuFraming(std::unique_ptr<RtuStream> stream, Clock& clock)
        : m_stream(std::move(stream))
        , m_clock(clock)
        , m_lastActivityUs(clock.nowUs())
    {
    }

    Failure prepare() override
    {
        if (Failure failure = m_stream->ensureOpen())
            return failure;
        if (m_outOfStep) {
            // The rest of a bad reply may still be on its way: let it arrive and drop it,
            // until the line has been quiet for a frame gap.
            for (int round = 0; round < 64; ++round) {
                std::int64_t got
                    = m_stream->read(m_buffer.data(), m_buffer.size(), m_stream->frameGapMs());
                if (got <= 0)
                    break;
                m_lastActivityUs = m_clock.nowUs();
            }
            m_outOfStep = false;
        }
        // Bytes on the line now answer nothing we asked: drop them, and the silence starts
        // over from when they were seen.
        const std::int64_t silence = m_stream->silenceUs();
        for (int round = 0; round < 64; ++round) {
            if (m_stream->drain() > 0)
                m_lastActivityUs = m_clock.nowUs();
            const std::int64_t wait = m_lastActivityUs + silence - m_clock.nowUs();
            if (wait <= 0)
                break;
            m_clock.sleepUs(wait);
        }
        return {};
    }

    Failure send(std::uint8_t unit, const Pdu& pdu, const FrameTrace& trace) override
    {
        if (pdu.empty() || pdu.size() > maxPduLength)
            return malformed("request of " + std::to_string(pdu.size()) + " bytes not sent");
        std::array<std::uint8_t, maxRtuFrame> frame;
        const std::size_t length = rtuBuildFrame(unit, pdu.data(), pdu.size(), frame.data());

        const std::int64_t startUs = m_clock.nowUs();
        std::string why;
        const bool written = m_stream->write(frame.data(), length, why);
        // A write may return while the bytes are still leaving the UART; the line is busy at
        // least until the last of them is out.
        m_lastActivityUs = std::max(
            m_clock.nowUs(), startUs + static_cast<std::int64_t>(length) * m_stream->characterUs());
        if (!written) {
            m_outOfStep = true;
            return linkFailure("request not sent: " + why);
        }
        if (trace)
            trace(true, frame.data(), length);
        return {};
    }

    Failure receive(std::uint8_t unit, const Pdu& request, std::int64_t timeoutMs, Pdu& reply,
        const FrameTrace& trace) override
    {
        reply.clear();
        m_receivedInExchange = false;
        const Collected collected = collect(request, timeoutMs);
        return judge(unit, request, timeoutMs, collected, reply, trace);
    }

    // Only bytes seen can have a rest still on its way; after plain silence the drain and the
    // silence before the next request are enough, which keeps a scan over absent units at one
    // time-out per unit.
    void markOutOfStep() override
    {
        if (m_receivedInExchange)
            m_outOfStep = true;
    }

    void pause(std::int64_t ms) override
    {
        m_clock.sleepUs(ms * 1000);
        m_lastActivityUs = std::max(m_lastActivityUs, m_clock.nowUs());
    }

private:
    // What arrived for one request, in m_buffer.
    struct Collected
    {
        std::size_t bytes = 0;
        std::size_t total = 0; // whole frame length once the reply's first bytes tell it
        std::size_t announcedPdu = 0; // a PDU length beyond any RTU frame, when one was told
        bool unknown = false; // the bytes cannot start a reply to this request
        bool lost = false; // the stream broke while waiting
    };

    // Reads until the reply is whole by its structure, the time-out ends, its first bytes show
    // it cannot be one, or, for a 43/14 reply, the line falls silent.
    Collected collect(const Pdu& request, std::int64_t timeoutMs)
    {
        Collected in;
        // The time-out runs from the moment the request's last byte is out.
        const std::int64_t endUs = std::max(m_clock.nowUs(), m_lastActivityUs) + timeoutMs * 1000;
        const bool settledBySilence = !request.empty() && request[0] == fcEncapsulatedInterface;
        const std::int64_t gapMs = m_stream->frameGapMs();
        for (;;) {
            const std::int64_t leftUs = endUs - m_clock.nowUs();
            if (leftUs <= 0)
                break;
            std::int64_t waitMs = (leftUs + 999) / 1000;
            // A 43/14 structure that does not close reads the CRC as more of itself, so its
            // length is trusted only as far as the line keeps talking.
            const bool byGap
                = settledBySilence && in.bytes > 0 && (in.total == 0 || in.bytes < in.total);
            if (byGap)
                waitMs = std::min(waitMs, gapMs);
            const std::int64_t got
                = m_stream->read(m_buffer.data() + in.bytes, m_buffer.size() - in.bytes, waitMs);
            if (got < 0) {
                in.lost = true;
                return in;
            }
            if (got == 0) {
                if (byGap && m_clock.nowUs() - m_lastActivityUs >= gapMs * 1000)
                    break;
                continue;
            }
            in.bytes += static_cast<std::size_t>(got);
            m_receivedInExchange = true;
            m_lastActivityUs = m_clock.nowUs();
            if (in.total == 0 && in.bytes >= 2) {
                const std::size_t pduLength
                    = pduReplyLength(request, m_buffer.data() + 1, in.bytes - 1);
                if (pduLength == pduLengthUnknown) {
                    in.unknown = true;
                    return in;
                }
                if (pduLength > maxPduLength) {
                    in.announcedPdu = pduLength;
                    return in;
                }
                if (pduLength > 0)
                    in.total = 1 + pduLength + 2;
            }
            if ((in.total > 0 && in.bytes >= in.total) || in.bytes == m_buffer.size())
                return in;
        }
        return in;
    }

    // Judges what was collected, in this order: a broken stream, nothing at all, a length no
    // frame can have, a function that answers something else, a frame cut short, the CRC, and
    // the address. A good frame's PDU goes into reply.
    Failure judge(std::uint8_t unit, const Pdu& request, std::int64_t timeoutMs,
        const Collected& in, Pdu& reply, const FrameTrace& trace)
    {
        if (in.lost) {
            m_outOfStep = true;
            traceReceived(trace, in.bytes, in.bytes);
            return linkFailure("connection lost while awaiting the reply");
        }
        if (in.announcedPdu > 0) {
            m_outOfStep = true;
            traceReceived(trace, in.bytes, in.bytes);
            return malformed("reply of " + std::to_string(in.announcedPdu + 3)
                + " bytes announced, longer than any RTU frame");
        }
        if (in.bytes == 0)
            return {
                FailureKind::Timeout, 0, "no reply within " + std::to_string(timeoutMs) + " ms"};
        const std::size_t frame = in.total > 0 ? std::min(in.total, in.bytes) : in.bytes;
        traceReceived(trace, frame, in.bytes);
        if (in.bytes > frame)
            m_outOfStep = true; // junk after the reply: flushed before the next request
        if (in.unknown) {
            m_outOfStep = true;
            return malformed("function " + hex(m_buffer[1], 2) + " in reply, expected "
                + hex(request.empty() ? 0 : request[0], 2));
        }
        if (in.total == 0 || in.bytes < in.total) {
            m_outOfStep = true;
            return malformed("reply cut short: " + std::to_string(in.bytes)
                + (in.total > 0 ? " of " + std::to_string(in.total) : std::string())
                + " bytes within " + std::to_string(timeoutMs) + " ms");
        }
        if (!rtuCrcMatches(m_buffer.data(), frame)) {
            m_outOfStep = true;
            return malformed("CRC mismatch: got " + hex(rtuCarriedCrc(m_buffer.data(), frame), 4)
                + ", computed " + hex(rtuComputedCrc(m_buffer.data(), frame), 4));
        }
        if (m_buffer[0] != unit)
            return malformed("reply from unit " + std::to_string(m_buffer[0]) + ", expected "
                + std::to_string(unit));
        reply.assign(
            m_buffer.begin() + 1, m_buffer.begin() + static_cast<std::ptrdiff_t>(frame - 2));
        return {};
    }

    // Hands the frame, then anything after it, to the trace.
    void traceReceived(const FrameTrace& trace, std::size_t frame, std::size_t collected) const
    {
        if (!trace)
            return;
        if (frame > 0)
            trace(false, m_buffer.data(), frame);
        if (collected > frame)
            trace(false, m_buffer.data() + frame, collected - frame);
    }

    std::unique_ptr<RtuStream> m_stream;
    Clock& m_clock;
    std::int64_t m_lastActivityUs; // when the last byte was sent or seen on the line
    bool m_outOfStep = false;
    bool m_receivedInExchange = false; // the last receive saw at least one byte
    // Room for a whole frame and then some, so junk after a reply shows up as such.
    std::array<std::uint8_t, 2 * maxRtuFrame> m_buffer {};
};

} // namespace

std::unique_ptr<RtuStream> serialRtuStream(
    std::unique_ptr<SerialPort> port, const SerialPortConfig& config, Clock& clock)
{
    return std::make_unique<SerialRtuStream>(std::move(port), config, clock);
}

std::unique_ptr<RtuStream> tcpRtuStream(
    std::unique_ptr<TcpConnection> connection, TcpEndpoint endpoint, Clock& clock)
{
    return std::make_unique<TcpRtuStream>(std::move(connection), std::move(endpoint), clock);
}

std::unique_ptr<ModbusFraming> rtuFraming(std::unique_ptr<RtuStream> stream, Clock& clock)
{
    return std::make_unique<RtuFraming>(std::move(stream), clock);
}

} // namespace kalvenor
