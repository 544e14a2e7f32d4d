// The demo device checked with libmodbus's own client, so that the transaction tests beside it
// rest on a device known to answer like a real one.
#include "demo/demo_device.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kalvenor::demo::DemoDevice;

// A libmodbus client context that frees itself.
struct Client
{
    // Owned libmodbus context; it is null once std::exchange has handed it to another Client, so
    // that Client's destructor leaves it alone.
    modbus_t* ctx = nullptr;
    explicit Client(modbus_t* c)
        : ctx(c)
    {
    }
    // Closes the connection before freeing, because modbus_free releases the context that
    // modbus_close still needs.
    ~Client()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }
    // With copy deleted and no move declared, Client is returned from tcpClient and rtuClient only
    // through C++17's guaranteed elision of prvalues.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
};

class DemoDeviceTest : public ::testing::Test
{
protected:
    // Runs before each test on a freshly built fixture. Port 0 lets the system pick a free port,
    // which tests read back through tcpPort(). A failed ASSERT here stops the test before its body
    // runs.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
        ASSERT_TRUE(device.startRtu(error)) << error;
    }

    // A failed connect is recorded as a test failure, but the client is still returned. The
    // pointer is moved out with std::exchange so that the local c is destroyed holding null and
    // does not close the context being returned.
    Client tcpClient()
    {
        Client c(modbus_new_tcp("127.0.0.1", device.tcpPort()));
        modbus_set_slave(c.ctx, 1);
        EXPECT_EQ(modbus_connect(c.ctx), 0) << modbus_strerror(errno);
        return Client(std::exchange(c.ctx, nullptr));
    }

    // The timeout is split into seconds and microseconds, with everything in the microseconds
    // part: 500 ms becomes 0 s and 500000 µs. Tests that expect silence pass 150 so ETIMEDOUT
    // arrives quickly.
    Client rtuClient(int responseTimeoutMs = 500)
    {
        // 115200 baud, no parity, 8 data bits and 1 stop bit on the pseudo-terminal path the
        // device reports.
        Client c(modbus_new_rtu(device.rtuPath().c_str(), 115200, 'N', 8, 1));
        modbus_set_slave(c.ctx, 1);
        modbus_set_response_timeout(c.ctx, 0, static_cast<std::uint32_t>(responseTimeoutMs) * 1000);
        EXPECT_EQ(modbus_connect(c.ctx), 0) << modbus_strerror(errno);
        return Client(std::exchange(c.ctx, nullptr));
    }

    // A new device per test, since gtest builds a new fixture for each TEST_F, so writes from one
    // test never reach another.
    DemoDevice device;
};

// One read to try against the device's map, and the result it must give.
struct MapCase
{
    const char* name;
    // Any value other than 3 or 4 is sent as a coil read by checkMap.
    int function; // 1, 3 or 4
    int address;
    int count;
    // EMBXILADD is libmodbus's errno for an "illegal data address" exception reply.
    int expectedErrno; // 0: the read succeeds
};

// clang-format off
const MapCase mapCases[] = {
    {"holding start",            3, 0,    10,  0},
    {"holding end",              3, 9990, 10,  0},
    {"holding largest read",     3, 9875, 125, 0},
    {"holding past end",         3, 9999, 2,   EMBXILADD},
    {"holding wholly outside",   3, 10000, 1,  EMBXILADD},
    {"input registers",          4, 0,    4,   0},
    {"input into the gap",       4, 3,    2,   EMBXILADD},
    {"input across the gap",     4, 0,    125, EMBXILADD},
    {"input gap's last",         4, 99,   1,   EMBXILADD},
    {"input constants",          4, 100,  28,  0},
    {"input past end",           4, 127,  2,   EMBXILADD},
    {"coils, all of them",       1, 0,    2000, 0},
    {"coils past end",           1, 1999, 2,   EMBXILADD},
};
// clang-format on

void checkMap(modbus_t* ctx, const char* link)
{
    // Both buffers are sized to the count, but only the one matching the function is filled. An
    // ASSERT failure returns from checkMap alone and skips the remaining cases.
    for (const MapCase& c : mapCases) {
        SCOPED_TRACE(std::string(link) + ": " + c.name);
        std::vector<std::uint16_t> regs(static_cast<std::size_t>(c.count));
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(c.count));
        // Function 3 reads holding registers, 4 reads input registers, and anything else reads
        // coils.
        int rc = c.function == 3 ? modbus_read_registers(ctx, c.address, c.count, regs.data())
            : c.function == 4    ? modbus_read_input_registers(ctx, c.address, c.count, regs.data())
                                 : modbus_read_bits(ctx, c.address, c.count, bits.data());
        if (c.expectedErrno == 0) {
            ASSERT_EQ(rc, c.count) << modbus_strerror(errno);
            // Holding registers start out holding their own address: "holding end" reads
            // 9990..9999 and expects 9990..9999. Input-register and coil values are not checked
            // here.
            if (c.function == 3) {
                for (int i = 0; i < c.count; ++i)
                    EXPECT_EQ(regs[static_cast<std::size_t>(i)], c.address + i);
            }
        } else {
            // A refused read returns -1 and leaves the exception in errno.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.expectedErrno) << modbus_strerror(errno);
        }
    }
}

TEST_F(DemoDeviceTest, BothLinksServeTheSameMapAndRefuseAddressesOutsideIt)
{
    EXPECT_GT(device.tcpPort(), 0);
    // rfind with position 0 only matches at the start, so this checks that the RTU link is a
    // /dev/pts pseudo-terminal.
    EXPECT_EQ(device.rtuPath().rfind("/dev/pts/", 0), 0u) << device.rtuPath();
    Client tcp = tcpClient();
    // The same table runs over both links, so they must agree on every boundary.
    checkMap(tcp.ctx, "tcp");
    Client rtu = rtuClient();
    checkMap(rtu.ctx, "rtu");
}

TEST_F(DemoDeviceTest, WritesOnOneLinkAreReadOnTheOther)
{
    Client tcp = tcpClient();
    Client rtu = rtuClient();
    const std::uint16_t values[] = {0xFFFF, 0x0000, 0x0D0A, 0x1113};
    // Registers 500..503 are written through TCP and 9999 through RTU. The reads below cross the
    // links, showing that both serve one store.
    ASSERT_EQ(modbus_write_registers(tcp.ctx, 500, 4, values), 4) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_register(rtu.ctx, 9999, 0x0303), 1) << modbus_strerror(errno);

    std::uint16_t back[4] = {};
    ASSERT_EQ(modbus_read_registers(rtu.ctx, 500, 4, back), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(back[i], values[i]);
    ASSERT_EQ(modbus_read_registers(tcp.ctx, 9999, 1, back), 1);
    EXPECT_EQ(back[0], 0x0303);
    EXPECT_EQ(device.holdingRegister(9999), 0x0303);
    // 501 is the second value written, 0x0000, which is also what an untouched zero register would
    // read; 500..503 are compared through RTU above.
    EXPECT_EQ(device.holdingRegister(501), 0x0000);
    // 504 is the first register after the written block, so it must keep its initial value, which
    // equals its address.
    EXPECT_EQ(device.holdingRegister(504), 504) << "a write must not spill past its quantity";

    // 10000 is one past the last holding register, 9999.
    EXPECT_EQ(modbus_write_register(tcp.ctx, 10000, 1), -1);
    EXPECT_EQ(errno, EMBXILADD);
}

TEST_F(DemoDeviceTest, InputRegistersMoveWhileTheDeviceRuns)
{
    Client tcp = tcpClient();
    std::uint16_t first[3] = {};
    std::uint16_t second[3] = {};
    // The two reads are back to back with nothing in between. The counter must therefore step by
    // exactly one; the cast makes 65535 followed by 0 pass.
    ASSERT_EQ(modbus_read_input_registers(tcp.ctx, 0, 3, first), 3);
    ASSERT_EQ(modbus_read_input_registers(tcp.ctx, 0, 3, second), 3);
    // The device started in SetUp moments ago, so its uptime is still small.
    EXPECT_LE(first[kalvenor::demo::InputUptimeSeconds], 5);
    EXPECT_EQ(second[kalvenor::demo::InputRequestCounter],
        static_cast<std::uint16_t>(first[kalvenor::demo::InputRequestCounter] + 1));
    EXPECT_LE(first[kalvenor::demo::InputSine], 2000);
    // Near t = 0 the wave sits at its mid value.
    EXPECT_NEAR(first[kalvenor::demo::InputSine], 1000, 200);
}

TEST_F(DemoDeviceTest, RtuRequestForAnotherSlaveDoesNotCostTheNextRequest)
{
    // A short timeout keeps the expected silence for slave 4 brief.
    Client rtu = rtuClient(150);
    std::uint16_t regs[2] = {};
    modbus_set_slave(rtu.ctx, 4);
    EXPECT_EQ(modbus_read_registers(rtu.ctx, 0, 2, regs), -1) << "slave 4 must stay silent";
    EXPECT_EQ(errno, ETIMEDOUT);
    modbus_set_slave(rtu.ctx, 1);
    // If the ignored frame for slave 4 had left bytes in the device's receive state, this request
    // would be misread. Getting 7 and 8 back shows that it was not.
    ASSERT_EQ(modbus_read_registers(rtu.ctx, 7, 2, regs), 2) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 7);
    EXPECT_EQ(regs[1], 8);
}

// Modbus RTU CRC-16: start at 0xFFFF, XOR each byte into the low bits, then shift right eight
// times, XORing 0xA001 after each shift that drops a set bit.
std::uint16_t crc(const std::vector<std::uint8_t>& bytes)
{
    std::uint16_t c = 0xFFFF;
    for (std::uint8_t b : bytes) {
        c ^= b;
        for (int i = 0; i < 8; ++i)
            c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    }
    return c;
}

// The CRC is appended low byte first, as RTU frames carry it.
std::vector<std::uint8_t> withCrc(std::vector<std::uint8_t> bytes)
{
    std::uint16_t c = crc(bytes);
    bytes.push_back(c & 0xFF);
    bytes.push_back(c >> 8);
    return bytes;
}

// Opens the device's pty path raw, as a master's serial port would be.
int openRaw(const std::string& path)
{
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. cfmakeraw turns off
    // echo and line editing so that frame bytes pass unchanged. Returns -1 if the open fails.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        termios t {};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Always waits the full time, even after a reply arrives, so the result also shows that nothing
// extra followed. Poll timeouts and empty reads simply loop until the deadline.
std::vector<std::uint8_t> readFor(int fd, int ms)
{
    std::vector<std::uint8_t> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The remaining time is recomputed each round, so the total wait never exceeds ms however
        // many reads happen.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return got;
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0) {
            std::uint8_t buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
    }
}

TEST_F(DemoDeviceTest, RtuFramingRecoversFromDamagedAndForeignFrames)
{
    // Slave 1, function 3, address 10, quantity 2. The reply carries byte count 4 and the values
    // 10 and 11, since holding registers start equal to their address.
    const std::vector<std::uint8_t> read2 = withCrc({0x01, 0x03, 0x00, 0x0A, 0x00, 0x02});
    const std::vector<std::uint8_t> reply2 = withCrc({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B});
    std::vector<std::uint8_t> badCrc = read2;
    // Inverting the last CRC byte makes the frame fail its check while keeping its length.
    badCrc.back() ^= 0xFF;
    struct Case
    {
        const char* name;
        // Empty means read2 is the first thing on the line.
        std::vector<std::uint8_t> before; // sent, then a pause, then read2
        // Silence between the junk and read2. The FC16 case has none, so read2 follows it directly
        // and the device must find that frame's end from its own byte count.
        int pauseMs;
    };
    const Case cases[] = {
        {"nothing before", {}, 0},
        {"a fragment, then silence", {0x01, 0x03, 0x00}, 60},
        {"a damaged frame", badCrc, 60},
        {"an FC16 for slave 5", withCrc({0x05, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x12, 0x34}), 0},
        {"an unknown function for slave 5", withCrc({0x05, 0x41, 0x01}), 60},
    };
    int fd = openRaw(device.rtuPath());
    ASSERT_GE(fd, 0);
    // Each case must produce exactly reply2 within 150 ms: no answer to the junk, and no leftover
    // bytes merged into read2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.before.empty()) {
            // Comparing against the size catches short writes, which would leave the frame
            // incomplete.
            ASSERT_EQ(::write(fd, c.before.data(), c.before.size()),
                static_cast<ssize_t>(c.before.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        ASSERT_EQ(::write(fd, read2.data(), read2.size()), static_cast<ssize_t>(read2.size()));
        EXPECT_EQ(readFor(fd, 150), reply2);
    }
    ::close(fd);
}

TEST_F(DemoDeviceTest, RtuRefusesWhatItCannotDoAtOnce)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> request;
        std::vector<std::uint8_t> reply;
    };
    // Each exception reply is the function code with 0x80 set, followed by code 01 (illegal
    // function) or 03 (illegal data value).
    const Case cases[] = {
        {"unknown function", withCrc({0x01, 0x41, 0x01}), withCrc({0x01, 0xC1, 0x01})},
        {"read exception status", withCrc({0x01, 0x07}), withCrc({0x01, 0x87, 0x01})},
        {"read of 0 registers", withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x00}),
            withCrc({0x01, 0x83, 0x03})},
        {"write of 124 registers", withCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x7C, 0x00}),
            withCrc({0x01, 0x90, 0x03})},
    };
    int fd = openRaw(device.rtuPath());
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::write(fd, c.request.data(), c.request.size()),
            static_cast<ssize_t>(c.request.size()));
        std::vector<std::uint8_t> got;
        // Reads in 10 ms slices and stops once the reply's length is in, so the elapsed time below
        // reflects when the answer came rather than a fixed wait.
        while (got.size() < c.reply.size()
            && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400)) {
            std::vector<std::uint8_t> more = readFor(fd, 10);
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(got, c.reply);
        // libmodbus would pause half a second before these answers; the device does not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    }
    ::close(fd);
}

TEST_F(DemoDeviceTest, PtyStaysUsableAcrossMastersClosingAndReopening)
{
    // Each round opens and closes a fresh master on the same pty path.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Client rtu = rtuClient();
        std::uint16_t reg = 0;
        ASSERT_EQ(modbus_read_registers(rtu.ctx, 1234, 1, &reg), 1) << modbus_strerror(errno);
        EXPECT_EQ(reg, 1234);
    }
    // A master that sends and leaves before reading its reply; the next master, which flushes
    // on opening, is served as usual.
    int fd = openRaw(device.rtuPath());
    const std::vector<std::uint8_t> read1 = withCrc({0x01, 0x03, 0x00, 0x01, 0x00, 0x01});
    ASSERT_EQ(::write(fd, read1.data(), read1.size()), static_cast<ssize_t>(read1.size()));
    // The 50 ms give the device time to write its reply into the pty before this master closes
    // without reading it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(fd);
    Client rtu = rtuClient();
    // Drops the stale reply to read1 left in the pty, so the next read gets its own answer for
    // 4321.
    modbus_flush(rtu.ctx);
    std::uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(rtu.ctx, 4321, 1, &reg), 1) << modbus_strerror(errno);
    EXPECT_EQ(reg, 4321);
}

TEST_F(DemoDeviceTest, ServesSeveralTcpClientsAtOnce)
{
    Client a = tcpClient();
    // Both connections stay open while each is served, so the device holds two TCP clients at
    // once.
    Client b = tcpClient();
    std::uint16_t ra = 0;
    std::uint16_t rb = 0;
    ASSERT_EQ(modbus_read_registers(a.ctx, 11, 1, &ra), 1);
    ASSERT_EQ(modbus_read_registers(b.ctx, 22, 1, &rb), 1);
    EXPECT_EQ(ra, 11);
    EXPECT_EQ(rb, 22);
    // Any unit identifier is answered, as a gateway-less TCP device does.
    modbus_set_slave(a.ctx, 247);
    ASSERT_EQ(modbus_read_registers(a.ctx, 33, 1, &ra), 1) << modbus_strerror(errno);
    EXPECT_EQ(ra, 33);
}

TEST_F(DemoDeviceTest, CoilsAndDiscreteInputsFollowTheirPatternsAndCoilsAreWritable)
{
    Client tcp = tcpClient();
    Client rtu = rtuClient();
    for (modbus_t* ctx : {tcp.ctx, rtu.ctx}) {
        SCOPED_TRACE(ctx == tcp.ctx ? "tcp" : "rtu");
        // Default patterns: coil i is ON when i is divisible by 3, and discrete input i equals i %
        // 2.
        std::vector<std::uint8_t> bits(2000);
        ASSERT_EQ(modbus_read_bits(ctx, 0, 2000, bits.data()), 2000) << modbus_strerror(errno);
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(bits[static_cast<std::size_t>(i)], i % 3 == 0 ? 1 : 0) << "coil " << i;
        ASSERT_EQ(modbus_read_input_bits(ctx, 0, 2000, bits.data()), 2000)
            << modbus_strerror(errno);
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(bits[static_cast<std::size_t>(i)], i % 2) << "discrete input " << i;
        // 1990 + 11 ends at 2000, one past the last discrete input 1999.
        EXPECT_EQ(modbus_read_input_bits(ctx, 1990, 11, bits.data()), -1);
        EXPECT_EQ(errno, EMBXILADD);
        EXPECT_EQ(modbus_write_bit(ctx, 2000, 1), -1);
        EXPECT_EQ(errno, EMBXILADD);
    }

    // Written on one link, read on the other and beside the bus.
    ASSERT_EQ(modbus_write_bit(tcp.ctx, 1, 1), 1) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_bit(rtu.ctx, 3, 0), 1) << modbus_strerror(errno);
    const std::uint8_t pattern[10] = {1, 1, 0, 0, 1, 0, 1, 0, 1, 1};
    ASSERT_EQ(modbus_write_bits(rtu.ctx, 1990, 10, pattern), 10) << modbus_strerror(errno);
    std::uint8_t back[12] = {};
    // Coil 0 is ON by default, 1 was written ON, 2 is OFF by default, and 3 was cleared, giving 1,
    // 1, 0, 0.
    ASSERT_EQ(modbus_read_bits(rtu.ctx, 0, 4, back), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 4), (std::vector<std::uint8_t> {1, 1, 0, 0}));
    ASSERT_EQ(modbus_read_bits(tcp.ctx, 1988, 12, back), 12);
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 12),
        (std::vector<std::uint8_t> {0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1}))
        << "the coils before the write keep their pattern (1989 = 3 * 663)";
    // device.coil reads the store directly, off the bus. Coil 6 was never written and keeps its
    // default ON.
    EXPECT_TRUE(device.coil(1));
    EXPECT_FALSE(device.coil(3));
    EXPECT_TRUE(device.coil(1999));
    EXPECT_TRUE(device.coil(6));
}

TEST_F(DemoDeviceTest, ReadWriteMultipleRegistersWritesBeforeItReads)
{
    Client tcp = tcpClient();
    Client rtu = rtuClient();
    const std::uint16_t values[3] = {0xAAAA, 0x5555, 0x0D0A};
    std::uint16_t read[5] = {};
    // Writes 600..602 and reads 599..603. Seeing the new values in the middle of the read shows
    // that the write took effect first, while 599 and 603 keep their addresses.
    ASSERT_EQ(modbus_write_and_read_registers(tcp.ctx, 600, 3, values, 599, 5, read), 5)
        << modbus_strerror(errno);
    const std::uint16_t expected[5] = {599, 0xAAAA, 0x5555, 0x0D0A, 603};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read[i], expected[i]) << i;
    // The one-register write at 9999 lands before the read of 9998..9999, so the second value read
    // is 0xAAAA.
    ASSERT_EQ(modbus_write_and_read_registers(rtu.ctx, 9999, 1, values, 9998, 2, read), 2)
        << modbus_strerror(errno);
    EXPECT_EQ(read[0], 9998);
    EXPECT_EQ(read[1], 0xAAAA);
    // Writing two registers from 9999 runs past the end, so the whole request is refused. Register
    // 9999 still holding 0xAAAA from the previous call shows that no partial write happened.
    EXPECT_EQ(modbus_write_and_read_registers(rtu.ctx, 9999, 2, values, 0, 1, read), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(device.holdingRegister(9999), 0xAAAA) << "a refused request writes nothing";
}

TEST_F(DemoDeviceTest, RtuSlavesOneToThreeAnswerAndTellWhoTheyAre)
{
    Client rtu = rtuClient(150);
    // Slaves 4 and 247 must time out. Slave 2 is asked again at the end to show that the silences
    // left the link working.
    for (int slave : {1, 2, 3, 4, 247, 2}) {
        SCOPED_TRACE(slave);
        modbus_set_slave(rtu.ctx, slave);
        std::uint16_t reg = 0;
        // Slaves 1..3 each report their own number in the InputUnitId register.
        if (slave <= 3) {
            ASSERT_EQ(modbus_read_input_registers(rtu.ctx, kalvenor::demo::InputUnitId, 1, &reg), 1)
                << modbus_strerror(errno);
            EXPECT_EQ(reg, slave);
        } else {
            EXPECT_EQ(
                modbus_read_input_registers(rtu.ctx, kalvenor::demo::InputUnitId, 1, &reg), -1);
            EXPECT_EQ(errno, ETIMEDOUT);
        }
    }
    // Over TCP the unit id asked is the one answered.
    Client tcp = tcpClient();
    modbus_set_slave(tcp.ctx, 77);
    std::uint16_t reg = 0;
    ASSERT_EQ(modbus_read_input_registers(tcp.ctx, kalvenor::demo::InputUnitId, 1, &reg), 1);
    EXPECT_EQ(reg, 77);
}

// A raw connection to the device's TCP port, for frames libmodbus's client cannot send.
struct RawTcp
{
    // Stays -1 if the connect fails; tests check it before use.
    int fd = -1;
    // Incremented before each send, so the first exchange uses 0x1201. Tests predict the id as
    // transactionId + 1.
    std::uint16_t transactionId = 0x1200;
    explicit RawTcp(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawTcp()
    {
        if (fd >= 0)
            ::close(fd);
    }
    RawTcp(const RawTcp&) = delete;
    RawTcp& operator=(const RawTcp&) = delete;

    // Sends pdu to unit and returns the reply's whole ADU (bounded wait).
    std::vector<std::uint8_t> exchange(std::uint8_t unit, const std::vector<std::uint8_t>& pdu)
    {
        // Builds the MBAP header: transaction id big-endian, protocol id 0, length high byte 0,
        // length low byte = PDU size + 1 for the unit byte. The PDU must therefore be under 255
        // bytes.
        ++transactionId;
        std::vector<std::uint8_t> adu {static_cast<std::uint8_t>(transactionId >> 8),
            static_cast<std::uint8_t>(transactionId & 0xFF), 0, 0, 0,
            static_cast<std::uint8_t>(pdu.size() + 1), unit};
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send
        // returns an empty reply.
        if (::send(fd, adu.data(), adu.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(adu.size()))
            return {};
        return readAdu(fd, [](const std::vector<std::uint8_t>& got) {
            // Until 7 header bytes are in, SIZE_MAX keeps reading. After that, the total is 6 plus
            // the length field in bytes 4..5; a length of 5 gives an 11-byte ADU.
            return got.size() >= 7 ? 6 + std::size_t(got[4] << 8 | got[5]) : SIZE_MAX;
        });
    }

    // Reads until whole(got) bytes are in, or 500 ms have passed.
    template <typename Whole> static std::vector<std::uint8_t> readAdu(int fd, Whole whole)
    {
        // Stops at the wanted size, at the 500 ms deadline, on a poll timeout or error, or at end
        // of stream. The result may be short, or longer if one read brings more than wanted;
        // callers compare it whole.
        std::vector<std::uint8_t> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (got.size() < whole(got)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now())
                            .count();
            pollfd p {fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            std::uint8_t buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
};

// The text is appended without its terminating NUL.
std::vector<std::uint8_t> bytesOf(std::initializer_list<std::uint8_t> head, const char* text = "")
{
    std::vector<std::uint8_t> v(head);
    v.insert(v.end(), text, text + std::strlen(text));
    return v;
}

// Takes a by value and appends b to it, so reply tables can be built by concatenation.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RawCase
{
    const char* name;
    // Without unit byte, MBAP header or CRC; each link adds its own framing.
    std::vector<std::uint8_t> request; // PDU
    std::vector<std::uint8_t> reply; // PDU
};

// Request and reply PDUs, the same on both links.
std::vector<RawCase> rawCases()
{
    // Each object is its id, its length and its bytes. The length byte must equal the text's
    // length, or the parse in the more-follows test stops adding up.
    const auto vendor = bytesOf({0x00, 0x08}, "Kalvenor");
    const auto code = bytesOf({0x01, 0x08}, "KLV-DEMO");
    const auto revision = bytesOf({0x02, 0x05}, "1.0.2");
    const auto url = bytesOf({0x03, 0x1C}, "https://kalvenor.example.org");
    const auto product = bytesOf({0x04, 0x14}, "Kalvenor demo device");
    const auto model = bytesOf({0x05, 0x0A}, "KLV-DEMO-1");
    const auto application = bytesOf({0x06, 0x14}, "kalvenor-demo-device");
    const auto serial = bytesOf({0x80, 0x0C}, "SN 0000-0042");
    const auto note = bytesOf({0x81, 0x19}, "Built for tests and demos");
    // Header after 2B 0E: read code, conformity level, more follows, next object id, number of
    // objects. Read code 1 fits in one answer, so more follows and next id are 00.
    const auto basic
        = bytesOf({0x2B, 0x0E, 0x01, 0x83, 0x00, 0x00, 0x03}) + vendor + code + revision;
    // More follows 0xFF with next id 03: the regular category's objects are split over several
    // answers, and this is the first.
    const auto regularStart
        = bytesOf({0x2B, 0x0E, 0x02, 0x83, 0xFF, 0x03, 0x03}) + vendor + code + revision;
    // Cases run in order on one device. "coils written" reads back coils 100..109 set by the two
    // cases before it. Every write sets the same values again, so the RTU pass after the TCP pass
    // gets the same replies.
    return {
        // Coils 0..9: 0, 3, 6, 9 are ON -> 0b01001001, then bit 1 of the second byte.
        {"read coils", {0x01, 0x00, 0x00, 0x00, 0x0A}, {0x01, 0x02, 0x49, 0x02}},
        {"read discrete inputs", {0x02, 0x00, 0x00, 0x00, 0x0A}, {0x02, 0x02, 0xAA, 0x02}},
        {"read discrete inputs 1999", {0x02, 0x07, 0xCF, 0x00, 0x01}, {0x02, 0x01, 0x01}},
        {"read 2001 coils", {0x01, 0x00, 0x00, 0x07, 0xD1}, {0x81, 0x03}},
        {"write single coil ON", {0x05, 0x00, 0x64, 0xFF, 0x00}, {0x05, 0x00, 0x64, 0xFF, 0x00}},
        {"write single coil, bad value", {0x05, 0x00, 0x64, 0x12, 0x34}, {0x85, 0x03}},
        {"write multiple coils", {0x0F, 0x00, 0x64, 0x00, 0x0A, 0x02, 0xFF, 0x00},
            {0x0F, 0x00, 0x64, 0x00, 0x0A}},
        {"coils written", {0x01, 0x00, 0x64, 0x00, 0x0A}, {0x01, 0x02, 0xFF, 0x00}},
        {"uint32, int32, float32", {0x04, 0x00, 0x64, 0x00, 0x06},
            {0x04, 0x0C, 0x07, 0x5B, 0xCD, 0x15, 0xFF, 0xFE, 0x1D, 0xC0, 0x40, 0x49, 0x0F, 0xDB}},
        {"float64, int64, float32 CDAB", {0x04, 0x00, 0x6A, 0x00, 0x0A},
            {0x04, 0x14, 0x40, 0x05, 0xBF, 0x0A, 0x8B, 0x14, 0x57, 0x69, 0xFF, 0xFF, 0xFE, 0xE0,
                0x8E, 0x04, 0xFB, 0x35, 0x0F, 0xDB, 0x40, 0x49}},
        {"text", {0x04, 0x00, 0x78, 0x00, 0x08}, bytesOf({0x04, 0x10}, "Kalvenor demo   ")},
        {"read/write multiple registers",
            {0x17, 0x00, 0x09, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x01, 0x02, 0xBE, 0xEF},
            {0x17, 0x04, 0x00, 0x09, 0xBE, 0xEF}},
        {"id basic", {0x2B, 0x0E, 0x01, 0x00}, basic},
        {"id basic from an object of another category", {0x2B, 0x0E, 0x01, 0x04}, basic},
        {"id regular", {0x2B, 0x0E, 0x02, 0x00}, regularStart},
        {"id regular from 0x80", {0x2B, 0x0E, 0x02, 0x80}, regularStart},
        {"id regular, second", {0x2B, 0x0E, 0x02, 0x03},
            bytesOf({0x2B, 0x0E, 0x02, 0x83, 0xFF, 0x04, 0x01}) + url},
        {"id regular, third", {0x2B, 0x0E, 0x02, 0x04},
            bytesOf({0x2B, 0x0E, 0x02, 0x83, 0xFF, 0x06, 0x02}) + product + model},
        {"id regular, last", {0x2B, 0x0E, 0x02, 0x06},
            bytesOf({0x2B, 0x0E, 0x02, 0x83, 0x00, 0x00, 0x01}) + application},
        {"id extended from 0x06", {0x2B, 0x0E, 0x03, 0x06},
            bytesOf({0x2B, 0x0E, 0x03, 0x83, 0xFF, 0x81, 0x02}) + application + serial},
        {"id extended, last", {0x2B, 0x0E, 0x03, 0x81},
            bytesOf({0x2B, 0x0E, 0x03, 0x83, 0x00, 0x00, 0x01}) + note},
        {"id one object", {0x2B, 0x0E, 0x04, 0x05},
            bytesOf({0x2B, 0x0E, 0x04, 0x83, 0x00, 0x00, 0x01}) + model},
        {"id one private object", {0x2B, 0x0E, 0x04, 0x80},
            bytesOf({0x2B, 0x0E, 0x04, 0x83, 0x00, 0x00, 0x01}) + serial},
        {"id one unknown object", {0x2B, 0x0E, 0x04, 0x07}, {0xAB, 0x02}},
        {"id one unknown private object", {0x2B, 0x0E, 0x04, 0x82}, {0xAB, 0x02}},
        {"id read code 0", {0x2B, 0x0E, 0x00, 0x00}, {0xAB, 0x03}},
        {"id read code 5", {0x2B, 0x0E, 0x05, 0x00}, {0xAB, 0x03}},
    };
}

// Each reply is compared whole, including the MBAP header or CRC the device builds around it.
TEST_F(DemoDeviceTest, NewFunctionsAnswerByteForByteOnBothLinks)
{
    RawTcp tcp(device.tcpPort());
    ASSERT_GE(tcp.fd, 0);
    for (const RawCase& c : rawCases()) {
        SCOPED_TRACE(std::string("tcp: ") + c.name);
        // exchange increments the id before sending, so the reply must echo the next value.
        const std::uint16_t id = tcp.transactionId + 1;
        std::vector<std::uint8_t> expected {static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id & 0xFF), 0, 0, 0,
            static_cast<std::uint8_t>(c.reply.size() + 1), 0x09};
        expected.insert(expected.end(), c.reply.begin(), c.reply.end());
        // Unit 9 is echoed back in the reply's MBAP header.
        EXPECT_EQ(tcp.exchange(0x09, c.request), expected);
    }

    int fd = openRaw(device.rtuPath());
    ASSERT_GE(fd, 0);
    for (const RawCase& c : rawCases()) {
        SCOPED_TRACE(std::string("rtu: ") + c.name);
        // Over RTU the same PDUs go to slave 2, with CRCs on both request and reply.
        const auto request = withCrc(bytesOf({0x02}) + c.request);
        const auto expected = withCrc(bytesOf({0x02}) + c.reply);
        ASSERT_EQ(
            ::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        // Reads exactly the expected length, so a short or wrong reply fails the comparison
        // instead of spilling into the next case.
        EXPECT_EQ(RawTcp::readAdu(fd, [&](const auto&) { return expected.size(); }), expected);
    }
    // Another MEI type has no known request length: the device takes the frame's end from line
    // silence and refuses it.
    const auto canopen = withCrc({0x03, 0x2B, 0x0D, 0x00, 0x00});
    // The expected answer is 0xAB with exception 01, illegal function.
    ASSERT_EQ(::write(fd, canopen.data(), canopen.size()), static_cast<ssize_t>(canopen.size()));
    EXPECT_EQ(readFor(fd, 200), withCrc({0x03, 0xAB, 0x01}));
    // A read device identification for an absent slave and as a broadcast go unanswered.
    for (std::uint8_t unit : {0x04, 0x00}) {
        const auto silent = withCrc({unit, 0x2B, 0x0E, 0x01, 0x00});
        ASSERT_EQ(::write(fd, silent.data(), silent.size()), static_cast<ssize_t>(silent.size()));
        EXPECT_TRUE(readFor(fd, 100).empty()) << int {unit};
    }
    ::close(fd);
}

TEST_F(DemoDeviceTest, FollowingMoreFollowsCollectsEveryObjectOfTheCategory)
{
    RawTcp tcp(device.tcpPort());
    ASSERT_GE(tcp.fd, 0);
    struct Case
    {
        std::uint8_t readCode;
        std::vector<std::uint8_t> ids;
        int requests;
    };
    // Basic fits in one request, regular needs 4 and extended 5 under the device's reply limit.
    const Case cases[] = {
        {1, {0x00, 0x01, 0x02}, 1},
        {2, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 4},
        {3, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x80, 0x81}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int {c.readCode});
        std::vector<std::uint8_t> ids;
        std::uint8_t next = 0;
        int requests = 0;
        // Capped at 20 requests so that a device never clearing more follows cannot loop the test
        // forever.
        for (bool more = true; more && requests < 20; ++requests) {
            const auto reply = tcp.exchange(1, {0x2B, 0x0E, c.readCode, next});
            // 14 bytes are the 7 MBAP bytes plus 7 header bytes ahead of the first object.
            ASSERT_GE(reply.size(), 14u);
            // MBAP (7), 2B 0E, read code, conformity, more follows, next id, count, objects
            ASSERT_EQ(reply[7], 0x2B);
            // Object list: each entry is id, length and value, so the next entry starts 2 + length
            // further on.
            std::size_t at = 14;
            for (int k = 0; k < reply[13]; ++k) {
                ASSERT_LT(at + 1, reply.size());
                ids.push_back(reply[at]);
                at += 2 + reply[at + 1];
            }
            EXPECT_EQ(at, reply.size()) << "object lengths add up to the reply";
            EXPECT_LE(at - 14, kalvenor::demo::DeviceIdReplyLimit);
            // 0xFF in more follows means another request is needed, starting from the next id in
            // byte 12.
            more = reply[11] == 0xFF;
            next = reply[12];
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(requests, c.requests);
    }
}

TEST(DemoDeviceLifecycle, StopsPromptlyWithClientsAttachedAndReleasesItsPort)
{
    // A local device rather than the fixture, so stop() can be timed and the port reused while
    // this test runs.
    DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    ASSERT_TRUE(device.startRtu(error)) << error;
    const int port = device.tcpPort();
    const std::string path = device.rtuPath();

    modbus_t* tcp = modbus_new_tcp("127.0.0.1", port);
    ASSERT_EQ(modbus_connect(tcp), 0);
    int pty = openRaw(path);
    ASSERT_GE(pty, 0);
    // A half-sent request on each link.
    const std::uint8_t partialTcp[] = {0x00, 0x01, 0x00, 0x00};
    // Four bytes of a 7-byte MBAP header, so the device is mid-frame on TCP when stop() runs.
    ASSERT_EQ(::send(modbus_get_socket(tcp), partialTcp, sizeof partialTcp, 0), 4);
    const std::uint8_t partialRtu[] = {0x01, 0x03};
    // Slave and function code only, leaving an RTU frame unfinished too.
    ASSERT_EQ(::write(pty, partialRtu, sizeof partialRtu), 2);

    auto start = std::chrono::steady_clock::now();
    device.stop();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
    // tcpPort() reads 0 once stopped.
    EXPECT_EQ(device.tcpPort(), 0);

    // The listening port is free again: a second device can take it.
    DemoDevice again;
    // Binding the very port again shows that stop() closed the listening socket.
    EXPECT_TRUE(again.startTcp("127.0.0.1", port, error)) << error;
    // A stopped device starts afresh; a running link is not started twice.
    EXPECT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    // A second start on a running TCP link must fail.
    EXPECT_FALSE(device.startTcp("127.0.0.1", 0, error));

    ::close(pty);
    // Cleaned up by hand, since no Client owns this context.
    modbus_close(tcp);
    modbus_free(tcp);
}

TEST(DemoDeviceLifecycle, ReportsAnAddressItCannotBind)
{
    DemoDevice first;
    DemoDevice second;
    std::string error;
    ASSERT_TRUE(first.startTcp("127.0.0.1", 0, error)) << error;
    // The port is held by first, so binding fails and the error carries the system's text for
    // EADDRINUSE.
    EXPECT_FALSE(second.startTcp("127.0.0.1", first.tcpPort(), error));
    EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
    // A host name that cannot be resolved also fails, and tcpPort() stays 0 after both failed
    // starts.
    EXPECT_FALSE(second.startTcp("no.such.address", 0, error));
    EXPECT_EQ(second.tcpPort(), 0);
}

} // namespace
