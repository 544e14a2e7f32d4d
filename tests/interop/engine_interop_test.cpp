// The engine's ModbusClient against two independent devices, function code by function code:
// the demo device (libmodbus) and pymodbus's server, over Modbus TCP, RTU on a pseudo-terminal
// and RTU over TCP. The demo device has no RTU over TCP of its own; a serial-to-Ethernet gateway
// in the test carries its pty to a TCP port, as one would carry a real serial device.
#include "demo/demo_device.h"
#include "protocol/modbus_client.h"
#include "protocol/modbus_pdu.h"
#include "tests/support/pymodbus_device.h"
#include "tests/support/tcp_serial_gateway.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kalvenor;
using kalvenor::test::PymodbusDevice;

enum class Peer
{
    Demo,
    Pymodbus
};

enum class Link
{
    Tcp,
    Rtu,
    RtuOverTcp
};

struct Setup
{
    Peer peer;
    Link link;
};

// Builds the parameter's test name by joining the peer and link words, e.g. {Pymodbus, RtuOverTcp}
// gives "PymodbusRtuOverTcp"; each of the six instantiated setups gets a distinct name.
std::string setupName(const ::testing::TestParamInfo<Setup>& info)
{
    std::string name = info.param.peer == Peer::Demo ? "Demo" : "Pymodbus";
    return name
        + (info.param.link == Link::Tcp        ? "Tcp"
                : info.param.link == Link::Rtu ? "Rtu"
                                               : "RtuOverTcp");
}

// The objects both devices hold (basic and regular), then each one's extended objects.
const std::vector<std::pair<std::uint8_t, std::string>> regularObjects = {
    {0x00, "Kalvenor"},
    {0x01, "KLV-DEMO"},
    {0x02, "1.0.2"},
    {0x03, "https://kalvenor.example.org"},
    {0x04, "Kalvenor demo device"},
    {0x05, "KLV-DEMO-1"},
    {0x06, "kalvenor-demo-device"},
};

// The demo device holds the regular objects plus 0x80 and 0x81. Pymodbus also holds three
// 80-character objects, 0x82 to 0x84, which make its extended answer large enough to need a second
// request.
std::vector<std::pair<std::uint8_t, std::string>> extendedObjects(Peer peer)
{
    auto objects = regularObjects;
    objects.push_back({0x80, "SN 0000-0042"});
    objects.push_back({0x81, "Built for tests and demos"});
    if (peer == Peer::Pymodbus) {
        objects.push_back({0x82, std::string(80, 'A')});
        objects.push_back({0x83, std::string(80, 'B')});
        objects.push_back({0x84, std::string(80, 'C')});
    }
    return objects;
}

// Keeps the reply's order, so comparing against an expected list checks both content and order.
std::vector<std::pair<std::uint8_t, std::string>> objectsOf(const ModbusReply& reply)
{
    std::vector<std::pair<std::uint8_t, std::string>> got;
    for (const DeviceIdObject& o : reply.objects)
        got.push_back({o.id, o.value});
    return got;
}

// Every test gets all three device members, but SetUp starts only the peer its parameter names and
// opens one client over the chosen link. The client's trace feeds framesSent, and TearDown takes
// the client down before any device.
class EngineInterop : public ::testing::TestWithParam<Setup>
{
protected:
    void SetUp() override
    {
        std::string error;
        int port = 0;
        std::string path;
        if (GetParam().peer == Peer::Demo) {
            // Port 0 lets the system pick a free port, which tcpPort reports afterwards. The demo
            // device always serves both TCP and RTU, whatever link the test uses.
            ASSERT_TRUE(demo.startTcp("127.0.0.1", 0, error)) << error;
            ASSERT_TRUE(demo.startRtu(error)) << error;
            port = demo.tcpPort();
            path = demo.rtuPath();
            // The gateway carries the demo's pty to a TCP port, so the client connects to the
            // gateway's port instead of the device's own.
            if (GetParam().link == Link::RtuOverTcp) {
                ASSERT_TRUE(gateway.start(path, error)) << error;
                port = gateway.port();
            }
        } else {
            const auto link = GetParam().link == Link::Tcp ? PymodbusDevice::Link::Tcp
                : GetParam().link == Link::Rtu             ? PymodbusDevice::Link::Rtu
                                                           : PymodbusDevice::Link::RtuOverTcp;
            ASSERT_TRUE(pymodbus.start(link, error)) << error;
            port = pymodbus.port();
            path = pymodbus.path();
        }
        // Every link opens with a 2000 ms time-out. A failure fills in failure.detail for the
        // assertion below.
        Failure failure;
        if (GetParam().link == Link::Tcp) {
            client = openTcpClient("127.0.0.1", port, 2000, failure);
        } else if (GetParam().link == Link::RtuOverTcp) {
            client = openRtuOverTcpClient("127.0.0.1", port, 2000, failure);
        } else {
            SerialPortConfig config;
            config.name = path;
            config.baudRate = 115200;
            client = openRtuClient(config, false, failure);
        }
        // A fatal failure in SetUp keeps gtest from running the test body.
        ASSERT_TRUE(client) << failure.detail;
        // Generous: pymodbus is a Python program on a machine that may be busy.
        client->setTimeoutMs(2000);
        // Counts only outgoing frames. Each one is a request, so the FC43 test can compare
        // framesSent with the number of requests a split answer takes.
        client->setTrace([this](bool sent, const std::uint8_t*, std::size_t) {
            if (sent)
                ++framesSent;
        });
    }

    void TearDown() override
    {
        // Resetting the client first closes its connection or port before the devices behind it
        // stop.
        client.reset();
        gateway.stop();
        pymodbus.stop();
        demo.stop();
    }

    // One request that must succeed.
    ModbusReply ok(const Pdu& pdu, std::uint8_t unit = 1)
    {
        // Returns the reply even after a failure, so the caller's own checks still run and report
        // what came back. The unit is 1 unless given.
        ModbusReply reply;
        Failure f = client->request(unit, pdu, reply);
        EXPECT_FALSE(f) << failureKindName(f.kind) << ": " << f.detail;
        return reply;
    }

    // One request that must fail with the exception code given.
    void refused(const Pdu& pdu, int code)
    {
        // Always asks unit 1. Code 2 in the callers is the Modbus ILLEGAL DATA ADDRESS exception.
        ModbusReply reply;
        Failure f = client->request(1, pdu, reply);
        EXPECT_EQ(f.kind, FailureKind::Exception) << failureKindName(f.kind) << ": " << f.detail;
        EXPECT_EQ(f.exceptionCode, code) << f.detail;
    }

    bool isPymodbus() const { return GetParam().peer == Peer::Pymodbus; }

    demo::DemoDevice demo;
    test::TcpSerialGateway gateway;
    PymodbusDevice pymodbus;
    std::unique_ptr<ModbusClient> client;
    int framesSent = 0;
};

TEST_P(EngineInterop, Fc01ReadCoils)
{
    // Both devices set every coil whose address is a multiple of 3. The read from 1997 gives
    // false, true, false, because only 1998 is a multiple. A read of 2 coils from 1999 reaches
    // 2000, past the last coil.
    ModbusReply all = ok(pduReadBits(fcReadCoils, 0, maxReadBits));
    ASSERT_EQ(all.bits.size(), maxReadBits);
    for (std::size_t i = 0; i < all.bits.size(); ++i)
        ASSERT_EQ(all.bits[i], i % 3 == 0) << "coil " << i;
    EXPECT_EQ(ok(pduReadBits(fcReadCoils, 1997, 3)).bits, (std::vector<bool> {false, true, false}));
    refused(pduReadBits(fcReadCoils, 1999, 2), 2);
}

TEST_P(EngineInterop, Fc02ReadDiscreteInputs)
{
    // Discrete inputs are the odd addresses, so 7 reads true. Address 2000 is the first one
    // outside the map.
    ModbusReply all = ok(pduReadBits(fcReadDiscreteInputs, 0, maxReadBits));
    ASSERT_EQ(all.bits.size(), maxReadBits);
    for (std::size_t i = 0; i < all.bits.size(); ++i)
        ASSERT_EQ(all.bits[i], i % 2 == 1) << "discrete input " << i;
    EXPECT_EQ(ok(pduReadBits(fcReadDiscreteInputs, 7, 1)).bits, (std::vector<bool> {true}));
    refused(pduReadBits(fcReadDiscreteInputs, 2000, 1), 2);
}

TEST_P(EngineInterop, Fc03ReadHoldingRegisters)
{
    // Each holding register holds its own address, so the check is start + i. A read of 2
    // registers from 9999 reaches 10000 and is refused.
    for (std::uint16_t start : {0, 4711, 9875}) {
        ModbusReply r = ok(pduReadRegisters(fcReadHoldingRegisters, start, maxReadRegisters));
        ASSERT_EQ(r.registers.size(), maxReadRegisters);
        for (std::size_t i = 0; i < r.registers.size(); ++i)
            ASSERT_EQ(r.registers[i], start + i);
    }
    refused(pduReadRegisters(fcReadHoldingRegisters, 9999, 2), 2);
}

TEST_P(EngineInterop, Fc04ReadInputRegisters)
{
    // clang-format off
    const std::vector<std::uint16_t> constants = {
        0x075B, 0xCD15,                         // uint32 123456789
        0xFFFE, 0x1DC0,                         // int32 -123456
        0x4049, 0x0FDB,                         // float32 3.14159274
        0x4005, 0xBF0A, 0x8B14, 0x5769,         // float64 2.718281828459045
        0xFFFF, 0xFEE0, 0x8E04, 0xFB35,         // int64 -1234567890123
        0x0FDB, 0x4049,                         // float32, CDAB
        0, 0, 0, 0,
        0x4B61, 0x6C76, 0x656E, 0x6F72, 0x2064, 0x656D, 0x6F20, 0x2020, // "Kalvenor demo   "
    };
    // clang-format on
    EXPECT_EQ(ok(pduReadRegisters(fcReadInputRegisters, 100, 28)).registers, constants);
    // This input register answers with the unit id the request was sent to, here 1.
    EXPECT_EQ(ok(pduReadRegisters(fcReadInputRegisters, demo::InputUnitId, 1)).registers,
        (std::vector<std::uint16_t> {1}));
    // Two registers from 127 include 128, and the request is refused as a whole.
    refused(pduReadRegisters(fcReadInputRegisters, 127, 2), 2);
}

TEST_P(EngineInterop, Fc05WriteSingleCoil)
{
    ok(pduWriteSingleCoil(100, false)); // a multiple of 3: ON before
    ok(pduWriteSingleCoil(101, true));
    // Reading 99 to 102 brackets both writes. 99 and 102 are multiples of 3 and stay on, while 100
    // and 101 show the written values.
    EXPECT_EQ(
        ok(pduReadBits(fcReadCoils, 99, 4)).bits, (std::vector<bool> {true, false, true, true}));
    refused(pduWriteSingleCoil(2000, true), 2);
}

TEST_P(EngineInterop, Fc06WriteSingleRegister)
{
    // 0xBEEF sits between neighbours that still hold their addresses. Writing 0 at 9999 shows the
    // last register is writable, and 10000 lies past the map.
    ok(pduWriteSingleRegister(4321, 0xBEEF));
    ok(pduWriteSingleRegister(9999, 0x0000));
    EXPECT_EQ(ok(pduReadRegisters(fcReadHoldingRegisters, 4320, 3)).registers,
        (std::vector<std::uint16_t> {4320, 0xBEEF, 4322}));
    EXPECT_EQ(ok(pduReadRegisters(fcReadHoldingRegisters, 9999, 1)).registers,
        (std::vector<std::uint16_t> {0}));
    refused(pduWriteSingleRegister(10000, 1), 2);
}

TEST_P(EngineInterop, Fc15WriteMultipleCoils)
{
    std::vector<bool> pattern(maxWriteCoils);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = i % 5 == 0;
    ok(pduWriteMultipleCoils(32, pattern));
    // Starting one coil early checks that the write did not spill backwards: coil 31 is not a
    // multiple of 3 and stays off.
    ModbusReply r = ok(pduReadBits(fcReadCoils, 31, maxWriteCoils + 1));
    ASSERT_EQ(r.bits.size(), maxWriteCoils + 1u);
    EXPECT_FALSE(r.bits[0]) << "coil 31 is as before";
    for (std::size_t i = 0; i < pattern.size(); ++i)
        ASSERT_EQ(r.bits[i + 1], pattern[i]) << "coil " << 32 + i;
    // Six coils from 1995 reach 2000, one past the end.
    refused(pduWriteMultipleCoils(1995, std::vector<bool>(6, true)), 2);
}

TEST_P(EngineInterop, Fc16WriteMultipleRegisters)
{
    std::vector<std::uint16_t> values(maxWriteRegisters);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<std::uint16_t>(0xA000 + i);
    ok(pduWriteMultipleRegisters(9877, values));
    EXPECT_EQ(
        ok(pduReadRegisters(fcReadHoldingRegisters, 9877, maxWriteRegisters)).registers, values);
    // The register just below the written block keeps its own address as its value.
    EXPECT_EQ(ok(pduReadRegisters(fcReadHoldingRegisters, 9876, 1)).registers,
        (std::vector<std::uint16_t> {9876}));
    // Two registers from 9999 reach 10000, so the device refuses the write.
    refused(pduWriteMultipleRegisters(9999, {1, 2}), 2);
}

TEST_P(EngineInterop, Fc23ReadWriteMultipleRegisters)
{
    // The request reads 599 to 603 and writes 600 to 602 in one step. The middle three come back
    // as written, while 599 and 603 keep their addresses.
    ModbusReply r = ok(pduReadWriteMultipleRegisters(599, 5, 600, {0xAAAA, 0x5555, 0x0D0A}));
    EXPECT_EQ(r.registers, (std::vector<std::uint16_t> {599, 0xAAAA, 0x5555, 0x0D0A, 603}))
        << "written before it is read";
    // The read part is valid, but the out-of-range write part makes the device refuse the whole
    // request.
    refused(pduReadWriteMultipleRegisters(0, 1, 9999, {1, 2}), 2);
}

TEST_P(EngineInterop, Fc43ReadDeviceIdentificationFollowsMoreFollows)
{
    struct Case
    {
        std::uint8_t readCode;
        std::vector<std::pair<std::uint8_t, std::string>> objects;
        int demoRequests; // the demo device splits after 40 bytes, pymodbus after 247
        int pymodbusRequests;
    };
    const Case cases[] = {
        {deviceIdBasic, {regularObjects.begin(), regularObjects.begin() + 3}, 1, 1},
        {deviceIdRegular, regularObjects, 4, 1},
        {deviceIdExtended, extendedObjects(GetParam().peer), 5, 2},
    };
    for (const Case& c : cases) {
        // The read code is widened to int so the trace prints a number rather than a character.
        SCOPED_TRACE(int {c.readCode});
        // Reset for each case, so the count covers only this call's requests, including the
        // follow-ups that chase a split answer.
        framesSent = 0;
        ModbusReply all;
        Failure f = client->readDeviceIdentification(1, c.readCode, all);
        ASSERT_FALSE(f) << failureKindName(f.kind) << ": " << f.detail;
        EXPECT_EQ(objectsOf(all), c.objects);
        EXPECT_EQ(all.conformityLevel, 0x83);
        EXPECT_EQ(framesSent, isPymodbus() ? c.pymodbusRequests : c.demoRequests);
    }
    // One object by itself.
    ModbusReply one;
    // The object-id argument is used with the specific read code and asks for the single object
    // 0x04.
    Failure f = client->readDeviceIdentification(1, deviceIdSpecific, one, 0x04);
    ASSERT_FALSE(f) << f.detail;
    EXPECT_EQ(objectsOf(one),
        (std::vector<std::pair<std::uint8_t, std::string>> {{0x04, "Kalvenor demo device"}}));
}

TEST_P(EngineInterop, Fc43UnknownObjectIsIllegalDataAddress)
{
    if (isPymodbus())
        GTEST_SKIP() << "pymodbus 3.0.0rc1 answers read code 4 for an object it does not hold "
                        "with that object, empty, instead of ILLEGAL DATA ADDRESS";
    // The demo device holds neither object: 0x07 is unused, and 0x82 exists only on pymodbus.
    refused(pduReadDeviceIdentification(deviceIdSpecific, 0x07), 2);
    refused(pduReadDeviceIdentification(deviceIdSpecific, 0x82), 2);
}

TEST_P(EngineInterop, UnitsOneToThreeAnswerAndOthersStaySilent)
{
    // In this one setup, units 4 and 200 are answered as well, and the register echoes the asked
    // unit back.
    if (GetParam().peer == Peer::Demo && GetParam().link == Link::Tcp) {
        // Over TCP the demo device answers every unit id, and says which it was asked as.
        for (std::uint8_t unit : {4, 200}) {
            EXPECT_EQ(
                ok(pduReadRegisters(fcReadInputRegisters, demo::InputUnitId, 1), unit).registers,
                (std::vector<std::uint16_t> {unit}));
        }
        return;
    }
    // Units 2 and 3 answer on every other setup, each echoing its own id.
    for (std::uint8_t unit : {2, 3}) {
        EXPECT_EQ(ok(pduReadRegisters(fcReadInputRegisters, demo::InputUnitId, 1), unit).registers,
            (std::vector<std::uint16_t> {unit}));
    }
    // A short time-out keeps the expected silence from unit 4 from slowing the test.
    client->setTimeoutMs(300);
    ModbusReply reply;
    // No peer answers unit 4 here, so the client gives up with a time-out rather than another
    // failure kind.
    Failure f = client->request(4, pduReadRegisters(fcReadInputRegisters, 3, 1), reply);
    EXPECT_EQ(f.kind, FailureKind::Timeout) << f.detail;
    // The silence costs the next request nothing.
    EXPECT_EQ(ok(pduReadRegisters(fcReadInputRegisters, demo::InputUnitId, 1), 3).registers,
        (std::vector<std::uint16_t> {3}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Devices, EngineInterop,
    ::testing::Values(
        Setup {Peer::Demo, Link::Tcp}, Setup {Peer::Demo, Link::Rtu},
        Setup {Peer::Demo, Link::RtuOverTcp},
        Setup {Peer::Pymodbus, Link::Tcp}, Setup {Peer::Pymodbus, Link::Rtu},
        Setup {Peer::Pymodbus, Link::RtuOverTcp}),
    setupName);
// clang-format on

// The helper itself: the script is gone once the helper is, and its port with it.
TEST(PymodbusDeviceHelper, StopEndsTheScript)
{
    // Checks the helper on its own: after stop, port() reports 0 and the former port refuses
    // connections.
    PymodbusDevice device;
    std::string error;
    ASSERT_TRUE(device.start(PymodbusDevice::Link::Tcp, error)) << error;
    const int port = device.port();
    ASSERT_GT(port, 0);
    device.stop();
    EXPECT_EQ(device.port(), 0);
    // A fresh loopback connection attempt to the old port must fail, which shows the script no
    // longer listens.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << "nothing listens any more";
    ::close(fd);
}

} // namespace
