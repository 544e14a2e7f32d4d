// The simulated RS-485 line the acquisition benchmarks run on: that bytes take their character
// time at the line's framing, that two transmitters at once garble what is received, that a
// dead device or unit is silent until it comes back, and that the engine's RTU client reads
// real devices (the demo device, pymodbus) through it. Timing bounds are generous on the slow
// side: they prove the pacing, not the speed of a loaded machine.

#include "demo/demo_device.h"
#include "protocol/crc16.h"
#include "protocol/modbus_client.h"
#include "tests/support/line_simulator.h"
#include "tests/support/pty_pair.h"
#include "tests/support/pymodbus_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kalvenor::test {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms(std::chrono::nanoseconds d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The master's end of the line, opened raw the way a master program opens its port.
class RawPort
{
public:
    explicit RawPort(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        termios raw {};
        ::tcgetattr(m_fd, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(m_fd, TCSANOW, &raw);
    }
    ~RawPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

void writeAll(int fd, const Bytes& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            FAIL() << "write: " << std::strerror(errno);
    }
}

// Bytes as they arrive, each with the time its read returned.
struct Arrivals
{
    Bytes bytes;
    std::vector<Clock::time_point> times;

    Clock::time_point first() const { return times.front(); }
    Clock::time_point last() const { return times.back(); }
};

// Reads fd until n bytes are in or timeoutMs have passed.
Arrivals receive(int fd, std::size_t n, int timeoutMs)
{
    Arrivals in;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (in.bytes.size() < n && Clock::now() < end) {
        pollfd p {fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        std::uint8_t chunk[512];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        const auto now = Clock::now();
        for (ssize_t i = 0; i < got; ++i) {
            in.bytes.push_back(chunk[i]);
            in.times.push_back(now);
        }
    }
    return in;
}

Bytes withCrc(Bytes frame)
{
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// The frames a test saw go over the line, taken from the relay thread.
class FrameLog
{
public:
    void attach(LineSimulator& line)
    {
        line.setFrameObserver([this](const LineSimulator::Frame& f) {
            std::lock_guard lock(m_mutex);
            m_frames.push_back(f);
        });
    }
    std::vector<LineSimulator::Frame> frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LineSimulator::Frame> m_frames;
};

TEST(LineFramingTest, ParsesTheUsualFramingsAndRefusesOthers)
{
    struct Case
    {
        const char* text;
        bool ok;
        int bits;
    };
    const Case cases[] = {
        {"8N1", true, 10},
        {"8E1", true, 11},
        {"8o2", true, 12},
        {"7E1", true, 10},
        {"7N2", true, 10},
        {"9N1", false, 0},
        {"8X1", false, 0},
        {"8N3", false, 0},
        {"8N", false, 0},
        {"8N1 ", false, 0},
    };
    for (const Case& c : cases) {
        LineFraming framing;
        EXPECT_EQ(parseFraming(c.text, framing), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(framing.bitsPerCharacter(), c.bits) << c.text;
        }
    }
}

// A frame of n bytes in either direction reaches the far side over n character times, byte by
// byte, not in one lump after a delay, and unchanged on a quiet line.
TEST(LineSimulatorTest, BytesTakeTheirCharacterTimeAtEachFraming)
{
    const LineFraming framings[] = {
        {9600, 8, 'N', 1}, // 10 bits, 1.04 ms a character
        {19200, 8, 'E', 1}, // 11 bits, 573 us
        {9600, 7, 'E', 2}, // 11 bits, 1.15 ms
        {57600, 8, 'N', 2}, // 11 bits, 191 us
    };
    constexpr std::size_t N = 40;
    Bytes frame(N);
    for (std::size_t i = 0; i < N; ++i)
        frame[i] = static_cast<std::uint8_t>(0x30 + i);

    for (const LineFraming& framing : framings) {
        for (const bool fromMaster : {true, false}) {
            SCOPED_TRACE(std::to_string(framing.baudRate) + " baud, "
                + std::to_string(framing.bitsPerCharacter()) + " bits, "
                + (fromMaster ? "master to device" : "device to master"));
            PtyPair device;
            LineSimulator line(framing);
            std::string error;
            ASSERT_GE(line.addDevice(device.devicePath(), error), 0) << error;
            ASSERT_TRUE(line.start(error)) << error;
            RawPort master(line.masterPath());

            const int from = fromMaster ? master.fd() : device.controllerFd();
            const int to = fromMaster ? device.controllerFd() : master.fd();
            const double character = ms(framing.characterTime());
            const double wire = character * N;
            const auto sent = Clock::now();
            writeAll(from, frame);
            const Arrivals in = receive(to, N, static_cast<int>(wire) + 2000);

            ASSERT_EQ(in.bytes, frame);
            // Byte i is never there before its i + 1 characters have passed (a lump after a
            // delay would break this for the early bytes), and the last is not much later.
            for (std::size_t i = 0; i < N; ++i)
                EXPECT_GE(
                    msBetween(sent, in.times[i]), character * static_cast<double>(i + 1) - 0.01)
                    << "byte " << i;
            EXPECT_LE(msBetween(sent, in.last()), wire * 1.3 + 20);
            // And it comes in pieces as the characters end; a late reader may take a few at
            // once, but not the frame in one or two lumps.
            std::set<Clock::time_point> reads(in.times.begin(), in.times.end());
            EXPECT_GE(reads.size(), 5u);
        }
    }
}

// The demo device's reply starts only after the whole request has been on the wire, and takes
// its own length in character times.
TEST(LineSimulatorTest, RequestAndReplyTakeTheirCharacterTimes)
{
    demo::DemoDevice demo;
    std::string error;
    ASSERT_TRUE(demo.startRtu(error)) << error;
    const LineFraming framing {19200, 8, 'E', 1};
    LineSimulator line(framing);
    FrameLog log;
    log.attach(line);
    ASSERT_GE(line.addDevice(demo.rtuPath(), error), 0) << error;
    ASSERT_TRUE(line.start(error)) << error;
    RawPort master(line.masterPath());

    // Unit 1, read holding registers 0..9: an 8-byte request, a 25-byte reply.
    const Bytes request = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
    Bytes expected {0x01, 0x03, 0x14};
    for (std::uint8_t n = 0; n < 10; ++n)
        expected.insert(expected.end(), {0x00, n});
    expected = withCrc(expected);
    const double character = ms(framing.characterTime());

    const auto sent = Clock::now();
    writeAll(master.fd(), request);
    const Arrivals reply = receive(master.fd(), expected.size(), 2000);
    ASSERT_EQ(reply.bytes, expected);
    EXPECT_GE(msBetween(sent, reply.first()), character * (request.size() + 1) * 0.99);
    const double wire = character * static_cast<double>(request.size() + expected.size());
    EXPECT_GE(msBetween(sent, reply.last()), wire * 0.99);
    EXPECT_LE(msBetween(sent, reply.last()), wire * 1.3 + 30);

    // What the line saw: the request, then, without overlap, the reply, each as long on the
    // wire as its bytes.
    std::vector<LineSimulator::Frame> frames;
    for (int i = 0; i < 100 && (frames = log.frames()).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].source, LineSimulator::Master);
    EXPECT_EQ(frames[0].bytes, request.size());
    EXPECT_EQ(frames[1].source, 0);
    EXPECT_EQ(frames[1].address, 1);
    EXPECT_EQ(frames[1].bytes, expected.size());
    EXPECT_GE(frames[1].start, frames[0].end);
    for (const auto& f : frames) {
        EXPECT_FALSE(f.garbled);
        EXPECT_NEAR(ms(f.end - f.start), character * static_cast<double>(f.bytes), 0.01);
    }
    const LineSimulator::Stats stats = line.stats();
    EXPECT_EQ(stats.masterBytes, request.size());
    EXPECT_EQ(stats.deviceBytes, expected.size());
    EXPECT_NEAR(ms(stats.busy), wire, 0.01);
}

// Two transmitters on the wire at once: what is received is neither frame, and the line is
// clean again for the next transaction.
TEST(LineSimulatorTest, TwoTransmittersAtOnceGarbleWhatIsReceived)
{
    const Bytes replyOf1 = withCrc({0x01, 0x03, 0x02, 0x00, 0x01});
    const Bytes replyOf2 = withCrc({0x02, 0x03, 0x02, 0x00, 0x02});
    const LineFraming framing {19200, 8, 'E', 1};

    {
        SCOPED_TRACE("two devices answer at once");
        PtyPair a;
        PtyPair b;
        LineSimulator line(framing);
        FrameLog log;
        log.attach(line);
        std::string error;
        ASSERT_GE(line.addDevice(a.devicePath(), error), 0) << error;
        ASSERT_GE(line.addDevice(b.devicePath(), error), 0) << error;
        ASSERT_TRUE(line.start(error)) << error;
        RawPort master(line.masterPath());

        a.send(replyOf1);
        b.send(replyOf2);
        const Arrivals in = receive(master.fd(), 2 * replyOf1.size(), 300);
        // One receiver on one wire: about one frame's worth of bytes, matching neither.
        EXPECT_GE(in.bytes.size(), replyOf1.size());
        EXPECT_LT(in.bytes.size(), 2 * replyOf1.size());
        EXPECT_NE(in.bytes, replyOf1);
        EXPECT_NE(in.bytes, replyOf2);
        EXPECT_GE(line.stats().garbledBytes, 2 * replyOf1.size());
        const auto frames = log.frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_TRUE(frames[0].garbled && frames[1].garbled);

        // Once both are done the line carries a frame intact again.
        a.send(replyOf1);
        EXPECT_EQ(receive(master.fd(), replyOf1.size(), 1000).bytes, replyOf1);
    }
    {
        SCOPED_TRACE("a device answers into the master's request");
        PtyPair a;
        LineSimulator line(framing);
        std::string error;
        ASSERT_GE(line.addDevice(a.devicePath(), error), 0) << error;
        ASSERT_TRUE(line.start(error)) << error;
        RawPort master(line.masterPath());

        const Bytes request(30, 0x5A);
        const Bytes early(6, 0xA5);
        writeAll(master.fd(), request);
        // The device starts talking as soon as the first request byte reaches it, 29
        // characters before the request ends.
        Arrivals heard = receive(a.controllerFd(), 1, 1000);
        ASSERT_EQ(heard.bytes.size(), 1u);
        a.send(early);
        const Arrivals rest = receive(a.controllerFd(), request.size() - 1, 1000);
        heard.bytes.insert(heard.bytes.end(), rest.bytes.begin(), rest.bytes.end());
        const Arrivals atMaster = receive(master.fd(), early.size(), 1000);

        EXPECT_EQ(heard.bytes.size(), request.size());
        EXPECT_NE(heard.bytes, request);
        EXPECT_EQ(heard.bytes[0], 0x5A) << "the first byte was on the wire alone";
        EXPECT_EQ(atMaster.bytes.size(), early.size());
        EXPECT_NE(atMaster.bytes, early);
    }
}

// A device or a single unit switched dead is silent to the engine's client, and answers again
// once alive. Unit 2 and its neighbours are all served by one demo device.
TEST(LineSimulatorTest, ADeadDeviceOrUnitIsSilentAndComesBack)
{
    enum class Switch
    {
        Device,
        Unit
    };
    for (const Switch what : {Switch::Device, Switch::Unit}) {
        SCOPED_TRACE(what == Switch::Device ? "device switched" : "unit switched");
        demo::DemoDevice demo;
        std::string error;
        ASSERT_TRUE(demo.startRtu(error)) << error;
        LineSimulator line({19200, 8, 'E', 1});
        const int device = line.addDevice(demo.rtuPath(), error);
        ASSERT_GE(device, 0) << error;
        ASSERT_TRUE(line.start(error)) << error;

        SerialPortConfig port;
        port.name = line.masterPath();
        port.baudRate = 19200;
        port.parity = 2;
        Failure failure;
        auto client = openRtuClient(port, false, failure);
        ASSERT_TRUE(client) << failure.detail;
        client->setTimeoutMs(200);
        const auto read = [&client](std::uint8_t unit) {
            ModbusReply reply;
            return client->request(unit, pduReadRegisters(0x03, 0, 4), reply).kind;
        };

        ASSERT_EQ(read(2), FailureKind::None);
        if (what == Switch::Device)
            line.setDeviceAlive(device, false);
        else
            line.setUnitAlive(2, false);
        EXPECT_EQ(read(2), FailureKind::Timeout);
        // The unit's neighbours on the same device go down with the device only.
        EXPECT_EQ(read(1), what == Switch::Device ? FailureKind::Timeout : FailureKind::None);
        const LineSimulator::Stats dead = line.stats();
        EXPECT_EQ(dead.undeliveredFrames, what == Switch::Unit ? 1u : 0u);

        if (what == Switch::Device)
            line.setDeviceAlive(device, true);
        else
            line.setUnitAlive(2, true);
        EXPECT_EQ(read(2), FailureKind::None);
        EXPECT_EQ(read(1), FailureKind::None);
        EXPECT_EQ(line.stats().garbledBytes, 0u);
    }
}

// Several independent devices on one bus, read by the engine's RTU client: the demo device
// answering units 1, 2, 3 and 10, pymodbus answering unit 4 on a pty of its own. Each unit's
// map tells it apart (input register 3 holds the unit asked), and no one answers unit 5.
TEST(LineSimulatorTest, EngineReadsSeveralDevicesOnOneBus)
{
    demo::DemoDevice demo;
    demo.setRtuUnits({1, 2, 3, 10});
    std::string error;
    ASSERT_TRUE(demo.startRtu(error)) << error;
    PymodbusDevice pymodbus;
    pymodbus.setUnits("4");
    ASSERT_TRUE(pymodbus.start(PymodbusDevice::Link::Rtu, error)) << error;

    const LineFraming framing {19200, 8, 'E', 1};
    LineSimulator line(framing);
    ASSERT_GE(line.addDevice(demo.rtuPath(), error), 0) << error;
    ASSERT_GE(line.addDevice(pymodbus.path(), error), 0) << error;
    ASSERT_TRUE(line.start(error)) << error;

    SerialPortConfig port;
    port.name = line.masterPath();
    port.baudRate = 19200;
    port.parity = 2;
    Failure failure;
    auto client = openRtuClient(port, false, failure);
    ASSERT_TRUE(client) << failure.detail;
    client->setTimeoutMs(1000); // pymodbus in Python on a busy machine

    for (const std::uint8_t unit : {1, 2, 3, 4, 10}) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        ModbusReply reply;
        const auto started = Clock::now();
        Failure f = client->request(unit, pduReadRegisters(0x03, 100, 20), reply);
        const double took = msBetween(started, Clock::now());
        ASSERT_FALSE(f) << f.detail;
        ASSERT_EQ(reply.registers.size(), 20u);
        for (std::size_t i = 0; i < 20; ++i)
            EXPECT_EQ(reply.registers[i], 100 + i);
        // 8 bytes out, 45 back: never faster than the wire.
        EXPECT_GE(took, ms(framing.characterTime()) * (8 + 45) * 0.99);

        f = client->request(unit, pduReadRegisters(0x04, demo::InputUnitId, 1), reply);
        ASSERT_FALSE(f) << f.detail;
        EXPECT_EQ(reply.registers.at(0), unit);
    }
    client->setTimeoutMs(200);
    ModbusReply reply;
    EXPECT_EQ(client->request(5, pduReadRegisters(0x03, 0, 1), reply).kind, FailureKind::Timeout);
    EXPECT_EQ(line.stats().garbledBytes, 0u);
}

} // namespace
} // namespace kalvenor::test
