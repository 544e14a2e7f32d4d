#pragma once

// Scripted streams for the client: a serial line on a clock the test controls, and TCP
// connections that play a device from a responder function.

#include "link/serial_port.h"
#include "link/tcp_socket.h"
#include "protocol/crc16.h"
#include "protocol/modbus_client.h"
#include "tests/support/hex_bytes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kalvenor::test {

// unit + pdu + CRC, low byte first.
inline Bytes rtuFrame(std::uint8_t unit, const Bytes& pdu)
{
    Bytes frame {unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

inline Bytes mbapFrame(std::uint16_t transactionId, std::uint8_t unit, const Bytes& pdu)
{
    const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    Bytes frame {static_cast<std::uint8_t>(transactionId >> 8),
        static_cast<std::uint8_t>(transactionId & 0xFF), 0, 0,
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF), unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

// Time that moves only when someone waits.
class FakeLineClock : public Clock
{
public:
    std::int64_t now = 1'000'000;
    std::vector<std::int64_t> sleeps;

    std::int64_t nowUs() override { return now; }
    void sleepUs(std::int64_t us) override
    {
        if (us <= 0)
            return;
        sleeps.push_back(us);
        now += us;
    }
};

// A serial line on a FakeLineClock: bytes arrive at set times, waits move the clock forward to
// the next arrival or by the whole wait. The responder sees each request with the time its
// write ended and schedules what the device sends back.
class TimedSerialPort : public SerialPort
{
public:
    struct Arrival
    {
        std::int64_t atUs;
        Bytes bytes;
    };
    struct Write
    {
        std::int64_t atUs;
        Bytes bytes;
    };
    using Responder = std::function<void(TimedSerialPort& port, const Bytes& request)>;

    explicit TimedSerialPort(FakeLineClock& clock)
        : m_clock(clock)
    {
    }

    Responder responder;
    std::vector<Write> writes;
    std::int64_t lastArrivalTakenUs = 0; // when the last byte handed out had arrived
    std::size_t readCalls = 0;

    // Bytes that reach the port at the clock time atUs.
    void arrive(std::int64_t atUs, Bytes bytes)
    {
        auto at = std::find_if(m_arrivals.begin(), m_arrivals.end(),
            [&](const Arrival& arrival) { return arrival.atUs > atUs; });
        m_arrivals.insert(at, Arrival {atUs, std::move(bytes)});
    }

    void setTimeouts(const SerialTimeouts&) override { }
    std::size_t waitingCount() override
    {
        std::size_t count = 0;
        for (const Arrival& arrival : m_arrivals) {
            if (arrival.atUs <= m_clock.now)
                count += arrival.bytes.size();
        }
        return count;
    }
    std::size_t read(std::uint8_t* buffer, std::size_t n) override
    {
        ++readCalls;
        std::size_t taken = 0;
        while (taken < n && !m_arrivals.empty() && m_arrivals.front().atUs <= m_clock.now) {
            Arrival& first = m_arrivals.front();
            const std::size_t count = std::min(n - taken, first.bytes.size());
            std::memcpy(buffer + taken, first.bytes.data(), count);
            taken += count;
            lastArrivalTakenUs = first.atUs;
            first.bytes.erase(first.bytes.begin(), first.bytes.begin() + static_cast<long>(count));
            if (first.bytes.empty())
                m_arrivals.pop_front();
        }
        return taken;
    }
    std::size_t write(const std::uint8_t* bytes, std::size_t n) override
    {
        writes.push_back({m_clock.now, Bytes(bytes, bytes + n)});
        if (responder)
            responder(*this, writes.back().bytes);
        return n;
    }
    bool waitReadable(std::int64_t timeoutMs) override
    {
        if (waitingCount() > 0)
            return true;
        const std::int64_t end = m_clock.now + timeoutMs * 1000;
        if (!m_arrivals.empty() && m_arrivals.front().atUs <= end) {
            m_clock.now = m_arrivals.front().atUs;
            return true;
        }
        m_clock.now = end;
        return false;
    }

    std::int64_t now() const { return m_clock.now; }

private:
    FakeLineClock& m_clock;
    std::deque<Arrival> m_arrivals;
};

// A TCP connection whose peer answers from a responder: each request's answer is queued at
// once; with `late` set, the answer only shows up after the wait that missed it. An empty
// queue waits real time (tests keep their time-outs short), or moves `clock` when one is set.
class ScriptedPeer : public TcpConnection
{
public:
    using Responder = std::function<Bytes(const Bytes& request)>;
    Responder responder;
    std::size_t chunk = 1 << 16; // at most this many bytes per receive
    bool closed = false; // the peer has closed its side
    bool late = false; // the next answer arrives only after the wait for it ran out
    FakeLineClock* clock = nullptr; // where waits pass, instead of real time
    std::vector<Bytes> sent;

    std::int64_t send(const std::uint8_t* bytes, std::size_t n) override
    {
        sent.emplace_back(bytes, bytes + n);
        if (closed)
            return -1;
        if (responder) {
            Bytes answer = responder(sent.back());
            Bytes& to = late ? m_late : m_pending;
            to.insert(to.end(), answer.begin(), answer.end());
        }
        return static_cast<std::int64_t>(n);
    }
    std::int64_t receive(std::uint8_t* buffer, std::size_t n, std::int64_t timeoutMs) override
    {
        if (m_pending.empty()) {
            if (closed) {
                m_sawClose = true;
                return 0;
            }
            if (clock != nullptr)
                clock->sleepUs(timeoutMs * 1000);
            else
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)));
            if (!m_late.empty()) {
                m_pending = std::move(m_late);
                m_late.clear();
                late = false;
            }
            return 0;
        }
        const std::size_t count = std::min({n, chunk, m_pending.size()});
        std::memcpy(buffer, m_pending.data(), count);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(count));
        return static_cast<std::int64_t>(count);
    }
    bool peerClosed() const override { return m_sawClose; }

    // Bytes that arrive without a request.
    void push(const Bytes& bytes) { m_pending.insert(m_pending.end(), bytes.begin(), bytes.end()); }

private:
    Bytes m_pending;
    Bytes m_late;
    bool m_sawClose = false;
};

// Hands out ScriptedPeers made by `make`; keeps a pointer to each so tests can look at them.
class ScriptedConnector : public TcpConnector
{
public:
    std::function<std::unique_ptr<ScriptedPeer>()> make;
    std::vector<ScriptedPeer*> peers;
    bool refuse = false;

    std::unique_ptr<TcpConnection> connect(const std::string&, std::int64_t, std::int64_t) override
    {
        if (refuse)
            return nullptr;
        std::unique_ptr<ScriptedPeer> peer = make();
        peers.push_back(peer.get());
        return peer;
    }
};

} // namespace kalvenor::test
