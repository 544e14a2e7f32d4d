// A write ends when its bytes have left the port. A pty drains at once, so the timing is checked
// on a line whose output queue empties on a clock the test moves: bytes leave at a given rate,
// or stop leaving as behind a stopped handshake.

#include "window_rules/serial_link.h"
#include "link/serial_write.h"
#include "window_rules/result_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace kalvenor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Time that passes only when someone sleeps.
class ManualClock : public Clock
{
public:
    std::int64_t nowUs() override { return now * 1000; }
    void sleepUs(std::int64_t us) override
    {
        if (us > 0)
            now += (us + 999) / 1000;
    }
    std::int64_t now = 0; // milliseconds
};

constexpr std::int64_t at1200Baud = 8334; // µs per character, 8N1 (10 bits)
constexpr std::size_t never = std::numeric_limits<std::size_t>::max();

// A driver buffer of `capacity` bytes in front of a line that sends one byte every usPerByte,
// until `leaveLimit` bytes have left (a handshake that stops the line). The put after
// `failAfterPuts` successful ones fails, as on a port that was unplugged.
class FakeLine : public OutputQueue
{
public:
    FakeLine(ManualClock& clock, std::int64_t usPerByte, std::size_t capacity,
        std::size_t leaveLimit = never, std::size_t failAfterPuts = never)
        : m_clock(clock)
        , m_usPerByte(usPerByte)
        , m_capacity(capacity)
        , m_leaveLimit(leaveLimit)
        , m_failAfterPuts(failAfterPuts)
    {
    }

    std::ptrdiff_t put(const std::uint8_t*, std::size_t n) override
    {
        advance();
        if (m_puts == m_failAfterPuts)
            return -1;
        const std::size_t k = std::min(n, m_capacity - m_queued);
        if (k > 0) {
            ++m_puts;
            if (m_queued == 0)
                m_nextLeaveUs = nowUs() + m_usPerByte;
            m_queued += k;
        }
        return static_cast<std::ptrdiff_t>(k);
    }

    bool waitForRoom(std::int64_t ms) override
    {
        advance();
        if (m_queued < m_capacity)
            return true;
        const std::int64_t end = m_clock.now + ms;
        if (m_queued > 0 && !stopped()) // until the next byte leaves
            m_clock.now = std::min(end, (m_nextLeaveUs + 999) / 1000);
        else
            m_clock.now = end;
        advance();
        return true;
    }

    std::int64_t unsent() override
    {
        advance();
        // Looking without sleeping in between would never let this clock move: stop a loop
        // that spins instead of letting the test hang.
        if (++looks > 100000) {
            ADD_FAILURE() << "the write keeps looking at the queue without waiting";
            return 0;
        }
        return static_cast<std::int64_t>(m_queued);
    }

    void discardUnsent() override
    {
        advance();
        discarded += m_queued;
        m_queued = 0;
    }

    // When the last byte that left reached the end of the line, in µs.
    std::int64_t lastLeftUs() const { return m_lastLeftUs; }

    std::size_t sent = 0;
    std::size_t discarded = 0;
    int looks = 0;

private:
    std::int64_t nowUs() const { return m_clock.now * 1000; }
    bool stopped() const { return sent >= m_leaveLimit; }
    void advance()
    {
        while (m_queued > 0 && !stopped() && m_nextLeaveUs <= nowUs()) {
            --m_queued;
            ++sent;
            m_lastLeftUs = m_nextLeaveUs;
            m_nextLeaveUs += m_usPerByte;
        }
    }

    ManualClock& m_clock;
    std::int64_t m_usPerByte;
    std::size_t m_capacity;
    std::size_t m_leaveLimit;
    std::size_t m_failAfterPuts;
    std::size_t m_queued = 0;
    std::size_t m_puts = 0;
    std::int64_t m_nextLeaveUs = 0;
    std::int64_t m_lastLeftUs = 0;
};

struct WriteCase
{
    const char* label;
    std::size_t capacity;
    std::size_t leaveLimit;
    std::size_t failAfterPuts;
    std::size_t returned; // what the write reports as gone out
    std::int64_t minEndMs; // when it returns, on the test's clock
    std::int64_t maxEndMs;
    std::size_t discarded;
};

TEST(WriteUntilSent, ReturnsWhenTheQueueHasEmptiedOrTheBudgetIsSpent)
{
    // 255 bytes at 1200 baud are 2125 ms on the line; the budget is 10 ms a byte + 200 ms.
    constexpr std::size_t n = 255;
    constexpr std::int64_t budget = 10 * 255 + 200;
    // clang-format off
    const WriteCase cases[] = {
        {"the whole request fits the driver",  4096, never, never, 255, 2125, 2127,   0},
        {"fed in as the driver makes room",      64, never, never, 255, 2125, 2127,   0},
        {"line stops after 100 bytes",         4096,   100, never, 100, budget, budget, 155},
        {"line stops before the first byte",     64,     0, never,   0, budget, budget,  64},
        {"driver takes nothing at all",           0, never, never,   0, budget, budget,   0},
        {"port fails after the first put",       64, never,     1,   0,      0,      0,  64},
    };
    // clang-format on
    const Bytes request(n, 0x5A);
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.label);
        ManualClock clock;
        FakeLine line(clock, at1200Baud, c.capacity, c.leaveLimit, c.failAfterPuts);
        EXPECT_EQ(writeUntilSent(line, clock, request.data(), n, budget, at1200Baud), c.returned);
        EXPECT_GE(clock.now, c.minEndMs);
        EXPECT_LE(clock.now, c.maxEndMs);
        EXPECT_EQ(line.discarded, c.discarded);
        EXPECT_EQ(line.sent, c.returned);
        // Nothing more leaves after the write gave up: what it reported is what went out.
        clock.now += 10000;
        EXPECT_EQ(line.unsent(), 0);
        EXPECT_EQ(line.sent, c.returned);
    }
}

TEST(WriteUntilSent, SleepsThroughTheLineTimeInsteadOfPolling)
{
    ManualClock clock;
    FakeLine line(clock, at1200Baud, 4096);
    const Bytes request(255, 0x01);
    ASSERT_EQ(writeUntilSent(line, clock, request.data(), request.size(), 2750, at1200Baud), 255u);
    // One look finds 255 bytes queued, the wait covers their line time, one more finds none
    // left; a few more would be fine, a poll every millisecond (2000 looks) is not.
    EXPECT_LE(line.looks, 5);
}

TEST(WaitUntilSent, GivesUpAfterItsBoundAndReportsIt)
{
    ManualClock clock;
    FakeLine line(clock, at1200Baud, 4096, 3);
    const Bytes bytes(10, 0x01);
    ASSERT_EQ(line.put(bytes.data(), bytes.size()), 10);
    EXPECT_FALSE(waitUntilSent(line, clock, 300, at1200Baud));
    EXPECT_EQ(clock.now, 300);
    EXPECT_EQ(line.unsent(), 7); // left for the caller to decide

    ManualClock freeClock;
    FakeLine freeLine(freeClock, at1200Baud, 4096);
    ASSERT_EQ(freeLine.put(bytes.data(), bytes.size()), 10);
    EXPECT_TRUE(waitUntilSent(freeLine, freeClock, 300, at1200Baud));
    EXPECT_GE(freeClock.now, 83);
    EXPECT_LE(freeClock.now, 85);
}

// A serial port on the fake line, with a device that answers replyDelayMs after the last byte
// of the request has left.
class SlowLinePort : public SerialPort
{
public:
    SlowLinePort(ManualClock& clock, std::size_t leaveLimit, Bytes reply, std::int64_t replyDelayMs)
        : m_clock(clock)
        , m_line(clock, at1200Baud, 4096, leaveLimit)
        , m_reply(std::move(reply))
        , m_replyDelayMs(replyDelayMs)
    {
    }

    void setTimeouts(const SerialTimeouts& timeouts) override { m_timeouts = timeouts; }
    std::size_t waitingCount() override { return replyDue() ? m_reply.size() - m_taken : 0; }
    std::size_t read(std::uint8_t* buffer, std::size_t n) override
    {
        if (!replyDue())
            return 0;
        const std::size_t k = std::min(n, m_reply.size() - m_taken);
        std::memcpy(buffer, m_reply.data() + m_taken, k);
        m_taken += k;
        return k;
    }
    std::size_t write(const std::uint8_t* bytes, std::size_t n) override
    {
        const std::int64_t budget = m_timeouts.writeTotalPerByteMs * static_cast<std::int64_t>(n)
            + m_timeouts.writeTotalConstantMs;
        const std::size_t sent = writeUntilSent(m_line, m_clock, bytes, n, budget, at1200Baud);
        writeReturnedAtMs = m_clock.now;
        if (sent == n)
            m_replyAtMs = (m_line.lastLeftUs() + 999) / 1000 + m_replyDelayMs;
        return sent;
    }
    bool waitReadable(std::int64_t timeoutMs) override
    {
        ++waits;
        if (firstWaitAtMs < 0)
            firstWaitAtMs = m_clock.now;
        if (m_replyAtMs < 0 || m_clock.now + timeoutMs < m_replyAtMs) {
            m_clock.now += timeoutMs;
            return false;
        }
        m_clock.now = std::max(m_clock.now, m_replyAtMs);
        return true;
    }

    std::int64_t writeReturnedAtMs = -1;
    std::int64_t firstWaitAtMs = -1;
    int waits = 0;

private:
    bool replyDue() const { return m_replyAtMs >= 0 && m_clock.now >= m_replyAtMs; }

    ManualClock& m_clock;
    FakeLine m_line;
    Bytes m_reply;
    std::int64_t m_replyDelayMs;
    std::int64_t m_replyAtMs = -1;
    std::size_t m_taken = 0;
    SerialTimeouts m_timeouts;
};

class ExchangeOnSlowLine : public ::testing::Test
{
protected:
    SlowLinePort& connect(std::size_t leaveLimit, std::int64_t replyDelayMs)
    {
        auto port = std::make_unique<SlowLinePort>(clock, leaveLimit, reply, replyDelayMs);
        SlowLinePort& ref = *port;
        serial.handle = std::move(port);
        serial.clock = &clock;
        serialApplyTimeouts(serial);
        return ref;
    }

    ManualClock clock;
    SerialSettings serial;
    const Bytes request = Bytes(255, 0x10); // the longest FC16 request
    const Bytes reply = {0x01, 0x10, 0x00, 0x00, 0x00, 0x7B, 0x00, 0x00};
    std::uint8_t response[513] = {};
};

TEST_F(ExchangeOnSlowLine, TheReplyTimeOutStartsWhenTheLastByteIsOnTheLine)
{
    // At 1200 baud the request needs 2.1 s on the line, far more than the 800 ms reply time-out;
    // the device answers 700 ms after it has the whole request.
    SlowLinePort& port = connect(never, 700);
    const std::int64_t got = serialExchange(serial, request.data(), request.size(), reply.size(),
        response, sizeof response, serial.rxTimeoutMs);
    ASSERT_EQ(got, static_cast<std::int64_t>(reply.size()));
    EXPECT_EQ(Bytes(response, response + got), reply);
    EXPECT_GE(port.writeReturnedAtMs, 2125);
    EXPECT_LE(port.writeReturnedAtMs, 2127);
    EXPECT_EQ(port.firstWaitAtMs, port.writeReturnedAtMs);
    EXPECT_LE(clock.now, port.writeReturnedAtMs + 701);
}

TEST_F(ExchangeOnSlowLine, AStoppedLineEndsInTheShortWriteCodeWhenTheWriteBudgetIsSpent)
{
    SlowLinePort& port = connect(100, 0);
    const std::int64_t got = serialExchange(serial, request.data(), request.size(), reply.size(),
        response, sizeof response, serial.rxTimeoutMs);
    EXPECT_EQ(got, RC_SEND_FAILED);
    EXPECT_EQ(clock.now, 10 * 255 + 200); // the write budget, not a reply time-out on top
    EXPECT_EQ(port.waits, 0);
}

} // namespace
} // namespace kalvenor
