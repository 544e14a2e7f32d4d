/*
 * Exercises serialOpen, serialExchange and serialClose against a pseudo-terminal whose other end
 * the test drives as the device. The fixture opens the port in SetUp; answer() starts a thread
 * that waits for the request and sends a canned reply, and exchange() runs one serialExchange,
 * times it, joins that thread and trims the response, so answer() has to come before exchange().
 * DevicePeek keeps a second descriptor for reading the termios the device side sees. The hang-up
 * test builds its own pty with openpty and measures CPU time to tell a blocked wait from a busy
 * loop.
 */
#include "window_rules/serial_link.h"

#include "link/clock.h"
#include "window_rules/result_code.h"
#include "tests/support/pty_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace kalvenor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PtyPair;

// Process CPU time in milliseconds; for example 2 s and 345678901 ns gives 2000 + 345 = 2345.
std::int64_t cpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A second descriptor on the device, opened before Kalvenor takes the port (its TIOCEXCL
// turns later openers away unless they run as root), to see the settings as the device has
// them.
class DevicePeek
{
public:
    // If the open fails the descriptor stays negative, isOpen() reports it and the destructor
    // skips the close; O_NOCTTY keeps the pty from becoming the controlling terminal.
    explicit DevicePeek(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ~DevicePeek()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DevicePeek(const DevicePeek&) = delete;
    DevicePeek& operator=(const DevicePeek&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    termios settings() const
    {
        termios tio {};
        // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
        // void; on failure the zeroed termios is returned.
        EXPECT_EQ(tcgetattr(m_fd, &tio), 0);
        return tio;
    }

private:
    int m_fd;
};

class SerialOnPty : public ::testing::Test
{
protected:
    // Every fixture test starts with the port open; tests needing other settings change fields and
    // call serialOpen again on the open port.
    void SetUp() override
    {
        serial.portName = pty.devicePath();
        ASSERT_TRUE(serialOpen(serial));
    }

    // Plays the device: waits for a request of requestLength bytes, then sends reply.
    void answer(std::size_t requestLength, Bytes reply)
    {
        // The reply is captured by value, so the thread owns its copy; seenRequest is written here
        // and read only after exchange() or TearDown joins. An empty reply only consumes the
        // request.
        device = std::thread([this, requestLength, reply] {
            seenRequest = pty.receive(requestLength, 2000);
            if (!reply.empty())
                pty.send(reply);
        });
    }
    void TearDown() override
    {
        // Joins a device thread left running when a test stopped before exchange() joined it.
        if (device.joinable())
            device.join();
    }

    // The buffer is reset to capacity zeros each call; a negative result is a result code and
    // leaves it at full capacity, while a count trims it to the bytes received.
    std::int64_t exchange(const Bytes& request, std::size_t expected, std::int64_t timeoutMs,
        std::size_t capacity = 513)
    {
        response.assign(capacity, 0);
        const std::int64_t start = monotonicMs();
        const std::int64_t n = serialExchange(
            serial, request.data(), request.size(), expected, response.data(), capacity, timeoutMs);
        // Only the serialExchange call is timed, not the join that follows.
        elapsedMs = monotonicMs() - start;
        if (device.joinable())
            device.join();
        if (n >= 0)
            response.resize(static_cast<std::size_t>(n));
        return n;
    }

    PtyPair pty;
    SerialSettings serial;
    std::thread device;
    Bytes seenRequest;
    Bytes response;
    std::int64_t elapsedMs = 0;
};

TEST_F(SerialOnPty, ControlBytesPassUntouchedBothWays)
{
    // Bytes a terminal in cooked mode or with software flow control would translate or act on; the
    // raw port must pass them unchanged in both directions.
    const Bytes raw = {0x03, 0x0D, 0x11, 0x13, 0x0A, 0x00, 0x7F, 0x1A, 0x04, 0xFF};
    answer(raw.size(), raw);
    ASSERT_EQ(exchange(raw, raw.size(), 2000), static_cast<std::int64_t>(raw.size()));
    EXPECT_EQ(seenRequest, raw);
    EXPECT_EQ(response, raw);
}

TEST_F(SerialOnPty, StaleInputIsDrainedBeforeTheRequest)
{
    // Stale bytes arrive before any request; waitReadable confirms the first is in and the sleep
    // lets the rest land, so the exchange has to discard all three and return only the reply.
    pty.send({0xAA, 0xBB, 0xCC});
    ASSERT_TRUE(serial.handle->waitReadable(1000));
    sleepMs(20);
    answer(2, {0x01, 0x02, 0x03});
    ASSERT_EQ(exchange({0x10, 0x20}, 3, 2000), 3);
    EXPECT_EQ(response, (Bytes {0x01, 0x02, 0x03}));

    // More stale input than one drain read takes (513 bytes) goes as well.
    pty.send(Bytes(2000, 0x55));
    sleepMs(50);
    answer(1, {0x09});
    ASSERT_EQ(exchange({0x10}, 1, 2000), 1);
    EXPECT_EQ(response, Bytes {0x09});
}

TEST_F(SerialOnPty, SilenceEndsAfterTheTimeOutWithNothing)
{
    // No reply to a request expecting 7 bytes gives 0, not an error code, after about the 50 ms
    // time-out; the 45 ms bound leaves room for clock granularity.
    ASSERT_EQ(exchange({0x01, 0x03}, 7, 50), 0);
    EXPECT_GE(elapsedMs, 45);
    EXPECT_LT(elapsedMs, 1000);
}

TEST_F(SerialOnPty, ReplyIsTakenAsSoonAsTheExpectedBytesAreIn)
{
    const Bytes reply = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x38, 0x5B};
    answer(8, reply);
    // Eight request bytes, seven expected: the exchange must return as soon as the seventh is in
    // rather than wait out 3 s.
    ASSERT_EQ(exchange(Bytes(8, 0x01), reply.size(), 3000), 7);
    EXPECT_EQ(response, reply);
    EXPECT_LT(elapsedMs, 1500); // far below the 3 s time-out
}

TEST_F(SerialOnPty, ReplyInPiecesIsCollectedUntilComplete)
{
    device = std::thread([this] {
        seenRequest = pty.receive(1, 2000);
        pty.send({0x01, 0x03});
        sleepMs(30);
        pty.send({0x04, 0x00});
        sleepMs(30);
        pty.send({0x01, 0x00, 0x02, 0xAB, 0xCD});
    });
    // The pieces, 2 + 2 + 5 bytes 30 ms apart, add up to the 9 expected, so collection has to span
    // several reads.
    ASSERT_EQ(exchange({0x01}, 9, 2000), 9);
    EXPECT_EQ(response, (Bytes {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0xAB, 0xCD}));
}

TEST_F(SerialOnPty, LongerReplyIsReturnedWholeButNeverBeyondCapacity)
{
    const Bytes reply = {1, 2, 3, 4, 5, 6, 7, 8};
    answer(1, reply);
    // Expected 3, but all 8 that arrived fit the 513-byte capacity and come back.
    ASSERT_EQ(exchange({0x01}, 3, 2000), 8);
    EXPECT_EQ(response, reply);

    answer(1, reply);
    // Expected 20 with capacity 5: the count is capped at 5 and the other 3 bytes stay queued.
    ASSERT_EQ(exchange({0x01}, 20, 300, 5), 5);
    EXPECT_EQ(response, (Bytes {1, 2, 3, 4, 5}));
    // The rest stayed waiting and is drained by the next exchange.
    answer(1, {0x42});
    ASSERT_EQ(exchange({0x01}, 1, 2000), 1);
    EXPECT_EQ(response, Bytes {0x42});
}

TEST_F(SerialOnPty, WithoutAPortNothingIsWritten)
{
    serialClose(serial);
    EXPECT_EQ(serial.handle, nullptr);
    serialClose(serial); // closing twice is harmless
    // With no handle the exchange reports RC_NO_PORT, and the 50 ms receive shows no request byte
    // reached the device.
    EXPECT_EQ(exchange({0x01, 0x03, 0x00}, 5, 50), RC_NO_PORT);
    EXPECT_TRUE(pty.receiveFor(50).empty());
}

TEST_F(SerialOnPty, StoppedOutputMakesTheWriteGiveUpAfterItsTimeOut)
{
    serial.handshake = HandshakeXonXoff;
    serial.writeTimeoutMs = 100;
    serial.writePerByteMs = 1;
    ASSERT_TRUE(serialOpen(serial));
    pty.send({0x13}); // XOFF from the device
    sleepMs(30);
    // After XOFF the four-byte write cannot finish, so the exchange gives RC_SEND_FAILED after
    // roughly the 100 ms write time-out.
    EXPECT_EQ(exchange({0x01, 0x02, 0x03, 0x04}, 1, 500), RC_SEND_FAILED);
    EXPECT_GE(elapsedMs, 95);
    EXPECT_LT(elapsedMs, 1500);

    pty.send({0x11}); // XON
    sleepMs(30);
    answer(2, {0x07});
    EXPECT_EQ(exchange({0x05, 0x06}, 1, 2000), 1);
}

TEST_F(SerialOnPty, SecondOpenerIsKeptOutUntilTheFirstCloses)
{
    SerialSettings other;
    other.portName = pty.devicePath();
    // The first opener's exclusive hold turns the second away with a null handle; once serial
    // closes, other gets in and serial is now the one refused.
    EXPECT_FALSE(serialOpen(other));
    EXPECT_EQ(other.handle, nullptr);
    serialClose(serial);
    EXPECT_TRUE(serialOpen(other));
    EXPECT_FALSE(serialOpen(serial));
}

TEST_F(SerialOnPty, FailedReopenLeavesNoPortAndFreesTheOldOne)
{
    const std::string good = serial.portName;
    // Each bad name must fail with no handle left; the next pass's ASSERT reopening the good port
    // shows the failed open also released the old one.
    for (const std::string bad : {"COM3", "/dev/kalvenor-no-such-port", "/dev/null", ""}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(serialOpen(serial));
        serial.portName = bad;
        EXPECT_FALSE(serialOpen(serial));
        EXPECT_EQ(serial.handle, nullptr);
        serial.portName = good;
    }
    // A rate no termios constant names fails the open as well.
    serial.baudRate = 12345;
    EXPECT_FALSE(serialOpen(serial));
    EXPECT_EQ(serial.handle, nullptr);
    SerialSettings other;
    other.portName = good;
    EXPECT_TRUE(serialOpen(other));
}

// One row of SettingsReachTheDevice: the fields to set and the termios speed constant the device
// should then report.
struct PortSetting
{
    std::int64_t baud;
    int parity;
    float stopBits;
    int handshake;
    speed_t speed;
};

TEST_F(SerialOnPty, SettingsReachTheDevice)
{
    // A pty keeps the rate, stop bits, flow control and the raw mode it is given; it always
    // reports CS8 without parity, so the framing bits are covered by the termios unit test.
    // clang-format off
        const PortSetting cases[] = {
            {9600,   0, 1.0f, HandshakeNone,         B9600},
            {1200,   1, 2.0f, HandshakeRtsCts,       B1200},
            {115200, 2, 1.0f, HandshakeXonXoff,      B115200},
            {19200,  0, 2.0f, HandshakeRtsActive,    B19200},
            {57600,  0, 1.0f, HandshakeDtrRtsActive, B57600},
        };
    // clang-format on
    serialClose(serial);
    // Opened between serialClose and the first reopen, so this descriptor gets in ahead of the
    // exclusive hold.
    const DevicePeek peek(pty.devicePath());
    ASSERT_TRUE(peek.isOpen());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        serial.baudRate = c.baud;
        serial.parity = c.parity;
        serial.stopBits = c.stopBits;
        serial.handshake = c.handshake;
        ASSERT_TRUE(serialOpen(serial));
        const termios tio = peek.settings();
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        // Only stop bits of exactly 2.0 should set CSTOPB, and only parity 1 PARODD.
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stopBits == 2.0f);
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parity == 1);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.handshake == HandshakeRtsCts);
        // Only HandshakeXonXoff sets IXON or IXOFF, and only HandshakeRtsCts sets CRTSCTS; the RTS
        // and DTR variants set neither.
        EXPECT_EQ((tio.c_iflag & (IXON | IXOFF)) != 0, c.handshake == HandshakeXonXoff);
        if (c.handshake == HandshakeXonXoff) {
            EXPECT_EQ(tio.c_cc[VSTART], 0x11);
            EXPECT_EQ(tio.c_cc[VSTOP], 0x13);
        }
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_iflag & ICRNL, 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    }
}

TEST_F(SerialOnPty, PreviousSettingsComeBackOnClose)
{
    serialClose(serial);
    const DevicePeek peek(pty.devicePath());
    ASSERT_TRUE(peek.isOpen());
    // The device is put into a cooked state at 2400 baud, then read back, since the pty may keep
    // only part of it; the read-back is what close must restore.
    termios before = peek.settings();
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= ICRNL;
    before.c_oflag |= OPOST | ONLCR;
    before.c_cflag |= CSTOPB;
    cfsetospeed(&before, B2400);
    cfsetispeed(&before, B2400);
    ASSERT_EQ(tcsetattr(peek.fd(), TCSANOW, &before), 0);
    before = peek.settings();

    serial.baudRate = 115200;
    serial.stopBits = 1.0f;
    ASSERT_TRUE(serialOpen(serial));
    const termios during = peek.settings();
    // While open the port runs at 115200 in non-canonical mode, so the restore checked below is a
    // real change back.
    EXPECT_EQ(cfgetospeed(&during), B115200);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    serialClose(serial);

    const termios after = peek.settings();
    EXPECT_EQ(cfgetospeed(&after), B2400);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// The controller side goes away mid-exchange, as a USB adapter does when it is pulled.
TEST(SerialHangUp, ExchangeEndsWithinItsTimeOutWithoutSpinning)
{
    // openpty creates both ends; name receives the path of the device end, which becomes the port,
    // and raw keeps that end from translating bytes.
    int controller = -1;
    int device = -1;
    char name[256] = {};
    termios raw {};
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&controller, &device, name, &raw, nullptr), 0);
    SerialSettings serial;
    serial.portName = name;
    ASSERT_TRUE(serialOpen(serial));

    // The peer reads the whole 4-byte request, or stops on a read of 0 or less, then after 20 ms
    // closes both descriptors, hanging up the port while the exchange waits for 7 bytes.
    std::thread peer([&] {
        std::uint8_t request[4];
        std::size_t got = 0;
        while (got < sizeof request) {
            ssize_t n = ::read(controller, request + got, sizeof request - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        sleepMs(20);
        ::close(controller);
        ::close(device);
    });

    const Bytes request = {0x01, 0x03, 0x00, 0x00};
    std::uint8_t response[64];
    const std::int64_t cpuStart = cpuMs();
    const std::int64_t start = monotonicMs();
    const std::int64_t n
        = serialExchange(serial, request.data(), request.size(), 7, response, sizeof response, 500);
    const std::int64_t elapsed = monotonicMs() - start;
    const std::int64_t cpu = cpuMs() - cpuStart;
    // The peer captures locals by reference, so it is joined before they leave scope.
    peer.join();

    EXPECT_EQ(n, 0);
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 2000);
    // Pausing costs a few ms of CPU over the 500 ms; a spinning loop takes a large share of
    // them even on a loaded machine.
    EXPECT_LT(cpu, 80) << "the exchange kept a core busy after the hang-up";

    // The gone device no longer takes a request.
    EXPECT_EQ(
        serialExchange(serial, request.data(), request.size(), 7, response, sizeof response, 100),
        RC_SEND_FAILED);
    serialClose(serial);
}

} // namespace
} // namespace kalvenor
