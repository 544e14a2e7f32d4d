// The client against an independent Modbus implementation, the demo device (libmodbus): RTU on
// its pseudo-terminal, Modbus TCP on loopback, and RTU over TCP through a small bridge that
// relays a loopback socket to the device's pseudo-terminal, as a serial-to-Ethernet gateway
// would. Plus what only a real line shows: silences measured on a pty, and the open failures.

#include "demo/demo_device.h"
#include "protocol/crc16.h"
#include "protocol/modbus_client.h"
#include "tests/support/pty_pair.h"
#include "tests/support/tcp_serial_gateway.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <numeric>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kalvenor {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `since`, truncated by `duration_cast`.
std::int64_t elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

enum class LinkKind
{
    Rtu,
    Tcp,
    RtuOverTcp
};

// Gives the parameterised instances readable suffixes (/Rtu, /Tcp, /RtuOverTcp) instead of /0, /1,
// /2. The final return covers a value outside the enumerators.
std::string linkName(const ::testing::TestParamInfo<LinkKind>& info)
{
    switch (info.param) {
    case LinkKind::Rtu:
        return "Rtu";
    case LinkKind::Tcp:
        return "Tcp";
    case LinkKind::RtuOverTcp:
        return "RtuOverTcp";
    }
    return "Unknown";
}

// Runs every TEST_P once per link kind. `SetUp` starts the demo device with the matching transport
// and opens the client on it; `TearDown` stops them again.
class ClientInterop : public ::testing::TestWithParam<LinkKind>
{
protected:
    void SetUp() override
    {
        std::string error;
        Failure failure;
        switch (GetParam()) {
        // The demo device's pty is opened at 115200 baud. The `false` asks for no RS-485 mode, as
        // the RtuOpen test shows `true` does.
        case LinkKind::Rtu: {
            ASSERT_TRUE(device.startRtu(error)) << error;
            SerialPortConfig config;
            config.name = device.rtuPath();
            config.baudRate = 115200;
            client = openRtuClient(config, false, failure);
            break;
        }
        case LinkKind::Tcp:
            // Port 0 here; the port the device ends up on is read back with `tcpPort()`.
            ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
            client = openTcpClient("127.0.0.1", device.tcpPort(), 1000, failure);
            break;
        case LinkKind::RtuOverTcp:
            ASSERT_TRUE(device.startRtu(error)) << error;
            // The client frames RTU but talks over a loopback socket, and the gateway relays it to
            // the device's pty.
            gateway = std::make_unique<test::TcpSerialGateway>();
            ASSERT_TRUE(gateway->start(device.rtuPath(), error)) << error;
            client = openRtuOverTcpClient("127.0.0.1", gateway->port(), 1000, failure);
            break;
        }
        // A fatal failure in `SetUp` keeps the test body from running, so the body never sees a
        // null client.
        ASSERT_TRUE(client) << failure.detail;
        // This 2000 ms time-out is what the exception test measures against.
        client->setTimeoutMs(2000);
    }
    void TearDown() override
    {
        // The client is closed first, then the gateway in its path, then the device at the far
        // end.
        client.reset();
        gateway.reset();
        device.stop();
    }

    demo::DemoDevice device;
    std::unique_ptr<test::TcpSerialGateway> gateway;
    std::unique_ptr<ModbusClient> client;
};

TEST_P(ClientInterop, ReadsAndWritesLandWhereTheyShould)
{
    ModbusReply reply;
    // The demo device's holding registers are expected to hold their own address, so addresses
    // 100..104 read back as 100..104.
    Failure failure = client->request(1, pduReadRegisters(fcReadHoldingRegisters, 100, 5), reply);
    ASSERT_FALSE(failure) << failure.detail;
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {100, 101, 102, 103, 104}));

    // 125 registers ending at 9999 is the largest read a function 03 request may ask for.
    failure = client->request(1, pduReadRegisters(fcReadHoldingRegisters, 9875, 125), reply);
    ASSERT_FALSE(failure) << failure.detail;
    ASSERT_EQ(reply.registers.size(), 125u);
    EXPECT_EQ(reply.registers.front(), 9875);
    EXPECT_EQ(reply.registers.back(), 9999);

    failure = client->request(1, pduReadRegisters(fcReadInputRegisters, 0, 3), reply);
    ASSERT_FALSE(failure) << failure.detail;
    ASSERT_EQ(reply.registers.size(), 3u);
    // Input register 2 is expected never to exceed 2000.
    EXPECT_LE(reply.registers[2], 2000); // the slow wave

    failure = client->request(1, pduWriteSingleRegister(7, 0xBEEF), reply);
    ASSERT_FALSE(failure) << failure.detail;
    EXPECT_EQ(device.holdingRegister(7), 0xBEEF);

    // The values run from 0xF000 upward. Address 322 = 200 + 122 is the 123rd register written, so
    // it must hold 0xF000 + 122.
    std::vector<std::uint16_t> written(maxWriteRegisters);
    std::iota(written.begin(), written.end(), std::uint16_t {0xF000});
    failure = client->request(1, pduWriteMultipleRegisters(200, written), reply);
    ASSERT_FALSE(failure) << failure.detail;
    EXPECT_EQ(device.holdingRegister(200), 0xF000);
    EXPECT_EQ(device.holdingRegister(322), 0xF000 + 122);

    // Reads the written block back through the protocol, not only through the device's own
    // accessor.
    failure = client->request(1, pduReadRegisters(fcReadHoldingRegisters, 200, 3), reply);
    ASSERT_FALSE(failure) << failure.detail;
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {0xF000, 0xF001, 0xF002}));
}

TEST_P(ClientInterop, AnExceptionComesBackAtOnceAndTheNextRequestWorks)
{
    ModbusReply reply;
    const auto start = Clock::now();
    // Two registers from 9999 run past the last readable address, so the device answers with
    // exception 2.
    const Failure failure
        = client->request(1, pduReadRegisters(fcReadHoldingRegisters, 9999, 2), reply);
    const std::int64_t took = elapsedMs(start);
    EXPECT_EQ(failure.kind, FailureKind::Exception);
    EXPECT_EQ(failure.exceptionCode, 2);
    EXPECT_EQ(failure.detail, "ILLEGAL DATA ADDRESS");
    // The reply's own length ended the wait, not the 2000 ms time-out.
    EXPECT_LT(took, 1000);

    // The same connection must still work after the exception: no bytes of the exception reply may
    // be left over.
    const Failure next = client->request(1, pduReadRegisters(fcReadHoldingRegisters, 1, 1), reply);
    ASSERT_FALSE(next) << next.detail;
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {1}));
}

TEST_P(ClientInterop, TheTraceSeesEveryFrameWhole)
{
    std::vector<std::pair<bool, std::vector<std::uint8_t>>> frames;
    // The callback receives every frame, with `sent` true for the request and false for the reply.
    client->setTrace([&frames](bool sent, const std::uint8_t* adu, std::size_t n) {
        frames.emplace_back(sent, std::vector<std::uint8_t>(adu, adu + n));
    });
    ModbusReply reply;
    ASSERT_FALSE(client->request(1, pduReadRegisters(fcReadHoldingRegisters, 3, 2), reply));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].first);
    EXPECT_FALSE(frames[1].first);
    // The expected reply PDU: function 03, byte count 4, then registers 3 and 4, each holding its
    // own address.
    const std::vector<std::uint8_t> pdu {0x03, 0x04, 0x00, 0x03, 0x00, 0x04};
    const auto& received = frames[1].second;
    if (GetParam() == LinkKind::Tcp) {
        // Modbus TCP puts a 7-byte MBAP header before the PDU. Byte 1 is the low byte of the
        // transaction id, which the reply must echo.
        ASSERT_EQ(received.size(), 7u + pdu.size());
        EXPECT_TRUE(std::equal(pdu.begin(), pdu.end(), received.begin() + 7));
        EXPECT_EQ(frames[0].second[1], received[1]); // the same transaction id
    } else {
        // An RTU frame is the unit id 1, then the PDU, then a 2-byte CRC.
        ASSERT_EQ(received.size(), 1u + pdu.size() + 2u);
        EXPECT_EQ(received[0], 1);
        EXPECT_TRUE(std::equal(pdu.begin(), pdu.end(), received.begin() + 1));
        EXPECT_EQ(crc16(received.data(), received.size()), 0); // CRC over frame + CRC is 0
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ClientInterop,
    ::testing::Values(LinkKind::Rtu, LinkKind::Tcp, LinkKind::RtuOverTcp), linkName);

// The device side of a pty, answering FC06 by echo and noting when each request came in and
// when each reply had been handed to the line.
TEST(RtuLine, TheNextRequestFollowsTheReplyOnlyAfterTheSilence)
{
    // The test itself plays the device on the far side of the pty.
    test::PtyPair pty;
    constexpr int rounds = 5;
    std::vector<Clock::time_point> requestSeen(rounds), replySent(rounds);
    std::thread device([&] {
        for (int i = 0; i < rounds; ++i) {
            const std::vector<std::uint8_t> request = pty.receive(8, 3000);
            requestSeen[i] = Clock::now();
            // A short or missing request ends the thread early, so `join` cannot hang; later
            // rounds keep their default time points.
            if (request.size() != 8)
                return;
            pty.send(request); // FC06 echoes its request
            replySent[i] = Clock::now();
        }
    });
    SerialPortConfig config;
    config.name = pty.devicePath();
    config.baudRate = 9600; // 3.5 characters of 10 bits: 3646 us
    Failure failure;
    auto client = openRtuClient(config, false, failure);
    ASSERT_TRUE(client) << failure.detail;
    ModbusReply reply;
    for (int i = 0; i < rounds; ++i) {
        failure
            = client->request(1, pduWriteSingleRegister(static_cast<std::uint16_t>(i), 1), reply);
        EXPECT_FALSE(failure) << failure.detail;
    }
    device.join();
    // Starts at round 1, because round 0 has no earlier reply. The silence runs from handing a
    // reply to the pty to seeing the next request: 3.5 × 10 bits / 9600 baud = 3645.8 µs, rounded
    // up to 3646.
    for (int i = 1; i < rounds; ++i) {
        const auto silence = std::chrono::duration_cast<std::chrono::microseconds>(
            requestSeen[i] - replySent[i - 1]);
        EXPECT_GE(silence.count(), 3646) << "round " << i;
    }
}

TEST(RtuOpen, FailuresNameThePortAndTheReason)
{
    SerialPortConfig config;
    config.name = "/dev/kalvenor-no-such-port";
    Failure failure;
    // The detail is the port name followed by the system error text.
    EXPECT_FALSE(openRtuClient(config, false, failure));
    EXPECT_EQ(failure.kind, FailureKind::Link);
    EXPECT_EQ(failure.detail, "/dev/kalvenor-no-such-port: No such file or directory");

    // A pty has no RS-485 mode; the open says so instead of going on without it.
    test::PtyPair pty;
    config.name = pty.devicePath();
    // `true` asks for RS-485 mode, which a pty cannot provide.
    EXPECT_FALSE(openRtuClient(config, true, failure));
    EXPECT_EQ(failure.kind, FailureKind::Link);
    EXPECT_EQ(failure.detail,
        "RS-485 mode not supported by " + pty.devicePath() + ": Inappropriate ioctl for device");
    // ... and the port is free again for an open without it.
    EXPECT_TRUE(openRtuClient(config, false, failure)) << failure.detail;

    // 12345 is not a standard baud rate. `rfind` with position 0 checks only that the detail
    // starts with the given prefix.
    config.baudRate = 12345;
    EXPECT_FALSE(openRtuClient(config, false, failure));
    EXPECT_EQ(
        failure.detail.rfind(pty.devicePath() + ": settings not supported (12345 baud", 0), 0u)
        << failure.detail;
}

TEST(TcpOpen, ARefusedConnectionSaysSo)
{
    // A port that was just free: nobody listens there.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel pick a free port, and `getsockname` reads it back; closing
    // the socket then leaves nobody listening there.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    ::close(probe);

    Failure failure;
    EXPECT_FALSE(openTcpClient("127.0.0.1", port, 1000, failure));
    EXPECT_EQ(failure.kind, FailureKind::Link);
    EXPECT_EQ(failure.detail, "127.0.0.1:" + std::to_string(port) + ": Connection refused");
    // The RTU-over-TCP opener must report the refusal with the same detail as the plain TCP one.
    EXPECT_FALSE(openRtuOverTcpClient("127.0.0.1", port, 1000, failure));
    EXPECT_EQ(failure.detail, "127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

} // namespace
} // namespace kalvenor
