// The client over scripted streams: replies a real device would not send, out-of-step streams,
// and the timing of an RTU line on a clock the test controls.

#include "protocol/line_timing.h"
#include "protocol/modbus_client.h"
#include "protocol/modbus_framing.h"
#include "tests/protocol/modbus_streams.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kalvenor::test {
namespace {

// Keeps every frame the client reports through its trace hook, in order, as a flag and a copy of
// the bytes. sentCount reads the flag as marking bytes written.
struct TraceLog
{
    std::vector<std::pair<bool, Bytes>> frames;
    // The callback captures this, so the log must stay at its address for as long as the client
    // may call it. Each call copies the n bytes at adu into the log instead of keeping the
    // pointer.
    FrameTrace trace()
    {
        return [this](bool sent, const std::uint8_t* adu, std::size_t n) {
            frames.emplace_back(sent, Bytes(adu, adu + n));
        };
    }
    // Counts only entries flagged as sent, so each retry counts as a write of its own while
    // replies and flushed fragments are left out.
    std::size_t sentCount() const
    {
        std::size_t count = 0;
        for (const auto& frame : frames)
            count += frame.first ? 1 : 0;
        return count;
    }
};

// The remaining SerialPortConfig fields keep their defaults, which the timing numbers in these
// tests take to be 8N1.
SerialPortConfig line9600()
{
    SerialPortConfig config;
    config.name = "/dev/fake";
    config.baudRate = 9600; // 8N1: 10 bits a character, 3.5 characters = 3646 us
    return config;
}

// Answers every FC03 request to unit 1 with registers holding their address, `delayUs` after
// the request, optionally followed by `trailer` in the same burst.
TimedSerialPort::Responder registerDevice(std::int64_t delayUs, Bytes trailer = {})
{
    return [delayUs, trailer](TimedSerialPort& port, const Bytes& request) {
        // Anything shorter than an 8-byte RTU read (unit, function, two address bytes, two
        // quantity bytes, two CRC bytes) or with a function other than 0x03 gets no arrival at
        // all, so the client meets silence.
        if (request.size() < 8 || request[1] != 0x03)
            return;
        const int start = request[2] << 8 | request[3];
        const int quantity = request[4] << 8 | request[5];
        // Each register holds its own address. For example, start 100 and quantity 2 give the PDU
        // 03 04 0064 0065.
        Bytes pdu {0x03, static_cast<std::uint8_t>(2 * quantity)};
        for (int i = 0; i < quantity; ++i) {
            pdu.push_back(static_cast<std::uint8_t>((start + i) >> 8));
            pdu.push_back(static_cast<std::uint8_t>((start + i) & 0xFF));
        }
        Bytes reply = rtuFrame(request[0], pdu);
        // The trailer joins the same arrival, so it reaches the client in the same burst as the
        // reply.
        reply.insert(reply.end(), trailer.begin(), trailer.end());
        port.arrive(port.now() + delayUs, reply);
    };
}

// Each test gets a fresh virtual clock, port and client with a 500 ms time-out and a trace into
// log.
struct RtuFixture : ::testing::Test
{
    FakeLineClock clock;
    TimedSerialPort* port = nullptr;
    std::unique_ptr<ModbusClient> client;
    TraceLog log;

    void SetUp() override
    {
        auto owned = std::make_unique<TimedSerialPort>(clock);
        // The raw pointer is taken before ownership moves into the client. It stays valid only
        // while client holds the port, and lets tests script replies and inspect writes.
        port = owned.get();
        client = makeRtuClient(std::move(owned), line9600(), clock);
        client->setTrace(log.trace());
        client->setTimeoutMs(500);
    }
};

// The worked numbers show the value is rounded up. At 9600 baud, 3.5 characters of 10 bits take
// 3645.8 us, reported as 3646. Above 19200 baud one fixed time is used whatever the character
// size.
TEST(RtuSilence, ThreePointFiveCharactersOrTheFixedTimeAbove19200Baud)
{
    SerialPortConfig config;
    config.baudRate = 9600;
    // 3.5 × 10 / 9600 s is 3645.8 us, and the expected 3646 shows the value is rounded up rather
    // than to the nearest.
    EXPECT_EQ(rtuSilenceUs(config), 3646); // 10 bits
    config.parity = 2;
    // Parity 2 adds one bit per character: 3.5 × 11 / 9600 s is 4010.4 us, rounded up to 4011.
    EXPECT_EQ(rtuSilenceUs(config), 4011); // 11 bits
    config.baudRate = 19200;
    config.parity = 0;
    config.stopBits = 2.0f;
    // At 19200 itself the time is still computed. Parity goes back to 0, so only the second stop
    // bit makes the 11th bit: 3.5 × 11 / 19200 s is 2005.2 us, rounded up to 2006.
    EXPECT_EQ(rtuSilenceUs(config), 2006); // 11 bits
    config.baudRate = 38400;
    // Above 19200 the fixed 1750 us applies even though the two stop bits are still set.
    EXPECT_EQ(rtuSilenceUs(config), 1750);
    config.baudRate = 115200;
    EXPECT_EQ(rtuSilenceUs(config), 1750);
}

// With registerDevice(5000), each reply arrives 5 ms after its request.
TEST_F(RtuFixture, EachRequestWaitsForSilenceAfterTheLastByteSeen)
{
    port->responder = registerDevice(5000);
    ModbusReply reply;
    // request returns a Failure that tests false on success, so ASSERT_FALSE means a good reply.
    // Since registers hold their addresses, 100 and 101 prove the right range was decoded.
    ASSERT_FALSE(client->request(1, pduReadRegisters(fcReadHoldingRegisters, 100, 2), reply));
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {100, 101}));
    // The time the port records for the last byte the client took, which is where the next silence
    // should start counting.
    const std::int64_t replyEnd = port->lastArrivalTakenUs;

    // A stray byte turns up 2 ms after the reply: the silence starts over from it.
    port->arrive(replyEnd + 2000, {0x55});
    ASSERT_FALSE(client->request(1, pduReadRegisters(fcReadHoldingRegisters, 7, 1), reply));
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {7}));
    ASSERT_EQ(port->writes.size(), 2u);
    // The gap is measured from the stray byte. A master that timed the silence from the reply end
    // would write at replyEnd + 3646, only 1646 us after the stray byte, and fail the lower bound.
    const std::int64_t gap = port->writes[1].atUs - (replyEnd + 2000);
    EXPECT_GE(gap, 3646);
    // ... and not much more: the master waits for the silence, not for good measure.
    EXPECT_LE(gap, 2 * 3646 + 100);

    // Back to back: the write follows the last reply byte after the silence and no later.
    const std::int64_t secondEnd = port->lastArrivalTakenUs;
    // No stray byte this time, so the gap runs from the end of the second reply and must land
    // within 100 us of the 3646 us silence.
    ASSERT_FALSE(client->request(1, pduReadRegisters(fcReadHoldingRegisters, 8, 1), reply));
    EXPECT_GE(port->writes[2].atUs - secondEnd, 3646);
    EXPECT_LE(port->writes[2].atUs - secondEnd, 3646 + 100);
}

TEST_F(RtuFixture, AnExceptionReplyEndsAfterItsFiveBytes)
{
    // 0x83 is function 0x03 with the exception bit set, and 0x02 is the code. The RTU exception
    // frame is unit, function, code and two CRC bytes, five in all.
    port->responder = [](TimedSerialPort& p, const Bytes&) {
        p.arrive(p.now() + 3000, rtuFrame(1, {0x83, 0x02}));
    };
    // The elapsed virtual time covers sending, the 3 ms device delay and the read. Staying under
    // 20 ms shows the read ended once the five bytes were in rather than at the 500 ms time-out.
    const std::int64_t start = clock.now;
    ModbusReply reply;
    const Failure failure
        = client->request(1, pduReadRegisters(fcReadHoldingRegisters, 9999, 2), reply);
    EXPECT_EQ(failure.kind, FailureKind::Exception);
    EXPECT_EQ(failure.exceptionCode, 2);
    EXPECT_EQ(failure.detail, "ILLEGAL DATA ADDRESS");
    // 8 request bytes on the wire, 3 ms for the device: far from the 500 ms time-out.
    EXPECT_LT(clock.now - start, 20'000);
}

TEST_F(RtuFixture, AReplySplitAcrossReadsIsJoined)
{
    // The three pieces arrive 1, 3 and 9 ms after the request. The 6 ms pause before the last
    // piece is longer than the 3646 us silence, so a client that closed the frame at the first
    // silence would miss the last piece.
    port->responder = [](TimedSerialPort& p, const Bytes&) {
        const Bytes reply = rtuFrame(1, hexBytes("03 06 0001 0002 0003"));
        p.arrive(p.now() + 1000, Bytes(reply.begin(), reply.begin() + 1));
        p.arrive(p.now() + 3000, Bytes(reply.begin() + 1, reply.begin() + 4));
        p.arrive(p.now() + 9000, Bytes(reply.begin() + 4, reply.end()));
    };
    ModbusReply reply;
    const Failure failure
        = client->request(1, pduReadRegisters(fcReadHoldingRegisters, 1, 3), reply);
    ASSERT_FALSE(failure) << failure.detail;
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {1, 2, 3}));
    // Each piece arrives separately, so joining them takes at least one read per piece.
    EXPECT_GE(port->readCalls, 3u);
}

TEST_F(RtuFixture, FailuresOfTheFrameAreToldApart)
{
    struct Case
    {
        const char* name;
        Bytes reply; // as the device sends it; empty: silence
        FailureKind kind;
        std::string detail;
    };
    // Flipping every bit of the last byte, the high CRC byte, keeps the frame's length intact, so
    // only the CRC check can fail.
    Bytes badCrc = rtuFrame(1, hexBytes("03 02 0007"));
    badCrc.back() ^= 0xFF;
    // The expected text takes the received CRC low byte first from bytes 5 and 6. The computed CRC
    // covers the 5 bytes before them: unit, function, byte count and one register.
    const std::uint16_t computed = crc16(badCrc.data(), badCrc.size() - 2);
    char crcText[80];
    std::snprintf(crcText, sizeof crcText, "CRC mismatch: got 0x%04X, computed 0x%04X",
        badCrc[5] | badCrc[6] << 8, computed);
    // The full frame is 7 bytes: unit, function, byte count 02, two data bytes and two CRC bytes.
    // Keeping 4 gives "4 of 7", where the 7 follows from the byte count.
    const Bytes cut = rtuFrame(1, hexBytes("03 02 0007"));
    const std::vector<Case> cases {
        {"silence", {}, FailureKind::Timeout, "no reply within 500 ms"},
        {"crc", badCrc, FailureKind::Malformed, crcText},
        {"other unit", rtuFrame(2, hexBytes("03 02 0007")), FailureKind::Malformed,
            "reply from unit 2, expected 1"},
        {"other function", rtuFrame(1, hexBytes("04 02 0007")), FailureKind::Malformed,
            "function 0x04 in reply, expected 0x03"},
        {"cut short", Bytes(cut.begin(), cut.begin() + 4), FailureKind::Malformed,
            "reply cut short: 4 of 7 bytes within 500 ms"},
        {"byte count", rtuFrame(1, hexBytes("03 04 0007 0008")), FailureKind::Malformed,
            "byte count 4 for 1 registers (expected 2)"},
    };
    // The clock, port and client are made anew for each case and shadow the fixture's, so no case
    // inherits the time, leftover bytes or settings of another.
    for (const Case& c : cases) {
        FakeLineClock clock;
        auto owned = std::make_unique<TimedSerialPort>(clock);
        TimedSerialPort* port = owned.get();
        const Bytes reply = c.reply;
        // An empty reply means the responder stays silent, which the client reports as a time-out
        // after 500 ms.
        port->responder = [reply](TimedSerialPort& p, const Bytes&) {
            if (!reply.empty())
                p.arrive(p.now() + 2000, reply);
        };
        auto client = makeRtuClient(std::move(owned), line9600(), clock);
        client->setTimeoutMs(500);
        ModbusReply out;
        const Failure failure
            = client->request(1, pduReadRegisters(fcReadHoldingRegisters, 7, 1), out);
        EXPECT_EQ(failure.kind, c.kind) << c.name;
        EXPECT_EQ(failure.detail, c.detail) << c.name;

        // Whatever went wrong, the next request on the same line works.
        port->responder = registerDevice(2000);
        // This uses the same client and port with a well-behaved responder. The request must
        // succeed whatever the failed one left on the line or in the client.
        const Failure next
            = client->request(1, pduReadRegisters(fcReadHoldingRegisters, 7, 1), out);
        EXPECT_FALSE(next) << c.name << ": " << next.detail;
        EXPECT_EQ(out.registers, (std::vector<std::uint16_t> {7})) << c.name;
    }
}

TEST_F(RtuFixture, JunkAfterAReplyIsFlushedBeforeTheNextRequest)
{
    // A device (or a line) that adds bytes after each reply.
    port->responder = registerDevice(2000, {0x01, 0x03, 0x02});
    ModbusReply reply;
    // The trailer 01 03 02 reads like the start of a reply from unit 1 to FC03 with byte count 2.
    // Left in the buffer, it would be taken as the next reply's header and the wrong register
    // decoded.
    for (std::uint16_t address : {10, 20, 30}) {
        const Failure failure
            = client->request(1, pduReadRegisters(fcReadHoldingRegisters, address, 1), reply);
        ASSERT_FALSE(failure) << failure.detail;
        EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {address}));
    }
    // The trace shows each reply, then the junk behind it as a fragment of its own.
    ASSERT_GE(log.frames.size(), 3u);
    // frames[0] is the first request and frames[1] its reply. frames[2] being the trailer alone
    // shows it was traced as a separate fragment before the second request went out.
    EXPECT_EQ(log.frames[2].second, (Bytes {0x01, 0x03, 0x02}));
}

TEST_F(RtuFixture, RetriesAreSentAgainAndShowInTheTrace)
{
    // Two retries allow up to three attempts per request.
    client->setRetries(2);
    int asked = 0;
    // asked is captured by reference and counts every attempt. The answer is the request without
    // its unit byte and CRC, the echo that a write single register gets.
    port->responder = [&asked](TimedSerialPort& p, const Bytes& request) {
        // Silent twice, then an answer.
        if (++asked == 3)
            p.arrive(p.now() + 2000, rtuFrame(1, Bytes(request.begin() + 1, request.end() - 2)));
    };
    ModbusReply reply;
    const Failure failure = client->request(1, pduWriteSingleRegister(5, 0x1234), reply);
    EXPECT_FALSE(failure) << failure.detail;
    // Three writes: two silent attempts and the one that got the answer.
    EXPECT_EQ(log.sentCount(), 3u);

    // A device that stays silent: the failure says how often it was asked.
    port->responder = nullptr;
    // With no responder, every attempt times out. The detail adds the attempt count, and three
    // more writes bring the total to 6.
    const Failure silent = client->request(1, pduWriteSingleRegister(5, 0x1234), reply);
    EXPECT_EQ(silent.kind, FailureKind::Timeout);
    EXPECT_EQ(silent.detail, "no reply within 500 ms (3 attempts)");
    EXPECT_EQ(log.sentCount(), 6u);

    // An exception is an answer: no retry.
    port->responder = [](TimedSerialPort& p, const Bytes&) {
        p.arrive(p.now() + 2000, rtuFrame(1, {0x86, 0x03}));
    };
    // 0x86 is 0x06 with the exception bit set. Only one more write, for a total of 7, shows the
    // exception was not retried.
    EXPECT_EQ(
        client->request(1, pduWriteSingleRegister(5, 0x1234), reply).kind, FailureKind::Exception);
    EXPECT_EQ(log.sentCount(), 7u);
}

TEST_F(RtuFixture, AnAbsentUnitCostsItsTimeOutAndLittleMore)
{
    // As a scan meets them: unit after unit that never answers, then one that does.
    client->setTimeoutMs(50);
    // Only unit 9 answers; requests to units 2 through 8 meet silence.
    port->responder = [](TimedSerialPort& p, const Bytes& request) {
        if (request[0] == 9)
            p.arrive(p.now() + 2000, rtuFrame(9, hexBytes("03 02 0007")));
    };
    ModbusReply reply;
    const std::int64_t start = clock.now;
    // Seven units each end in a time-out. In the bound, 8334 us is 8 bytes × 10 bits at 9600 baud,
    // 8333.3 us rounded up, and the final 1000 us is slack shared by all seven.
    for (std::uint8_t unit = 2; unit < 9; ++unit)
        EXPECT_EQ(client->request(unit, pduReadRegisters(fcReadHoldingRegisters, 7, 1), reply).kind,
            FailureKind::Timeout);
    // Per unit: 8 request bytes on the line (8.3 ms), the time-out, the silence (3.6 ms).
    EXPECT_LE(clock.now - start, 7 * (8334 + 50'000 + 3646) + 1000);
    // After seven time-outs in a row, the client still reads from the unit that answers.
    EXPECT_FALSE(client->request(9, pduReadRegisters(fcReadHoldingRegisters, 7, 1), reply));
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {7}));
}

TEST_F(RtuFixture, ABroadcastAwaitsNothingAndPausesForTheTurnaround)
{
    client->setTurnaroundMs(100);
    const std::int64_t start = clock.now;
    ModbusReply reply;
    // Unit 0 is a broadcast: no reply is awaited, yet request reports no failure.
    EXPECT_FALSE(client->request(0, pduWriteSingleRegister(1, 2), reply));
    ASSERT_EQ(port->writes.size(), 1u);
    EXPECT_EQ(port->writes[0].bytes, rtuFrame(0, hexBytes("06 0001 0002")));
    // took covers the 8 request bytes (about 8.3 ms) and the 100 ms turnaround. Staying under 150
    // ms shows the client waited neither for a reply nor for the 500 ms time-out.
    const std::int64_t took = clock.now - start;
    EXPECT_GE(took, 100'000);
    EXPECT_LT(took, 150'000);

    // A read addressed to unit 0 is refused before anything is written, so writes stays at 1.
    const Failure read = client->request(0, pduReadRegisters(fcReadHoldingRegisters, 0, 1), reply);
    EXPECT_EQ(read.kind, FailureKind::Malformed);
    EXPECT_EQ(read.detail, "function 0x03 cannot be broadcast to unit 0");
    EXPECT_EQ(port->writes.size(), 1u);
}

// Answers 43/14 from a table of objects, `perReply` objects at a time.
TimedSerialPort::Responder identificationDevice(
    std::vector<std::pair<std::uint8_t, std::string>> objects, std::size_t perReply,
    bool loop = false)
{
    // The request is an RTU frame, so request[3] is the read code and request[4] the first object
    // id asked for. The table must be sorted by id, since the search skips to the first object
    // whose id is not below that.
    return [objects, perReply, loop](TimedSerialPort& port, const Bytes& request) {
        const std::uint8_t first = request[4];
        std::size_t index = 0;
        while (index < objects.size() && objects[index].first < first)
            ++index;
        // At most perReply objects are sent from index, and more follows is 0xFF while any object
        // remains after them.
        const std::size_t end = std::min(objects.size(), index + perReply);
        const bool more = end < objects.size();
        // The next object id is that of the first object not sent. With loop it echoes the id
        // asked for, so following it would repeat the same request forever.
        Bytes pdu {0x2B, 0x0E, request[3], 0x81, static_cast<std::uint8_t>(more ? 0xFF : 0),
            static_cast<std::uint8_t>(more ? (loop ? first : objects[end].first) : 0),
            static_cast<std::uint8_t>(end - index)};
        for (std::size_t i = index; i < end; ++i) {
            pdu.push_back(objects[i].first);
            pdu.push_back(static_cast<std::uint8_t>(objects[i].second.size()));
            pdu.insert(pdu.end(), objects[i].second.begin(), objects[i].second.end());
        }
        port.arrive(port.now() + 2000, rtuFrame(request[0], pdu));
    };
}

TEST_F(RtuFixture, DeviceIdentificationFollowsMoreFollows)
{
    // With four objects at two per reply, the first reply carries ids 0 and 1 with next id 2. The
    // second carries 2 and 0x80 with more follows cleared.
    port->responder
        = identificationDevice({{0, "Kalvenor"}, {1, "KV-1"}, {2, "1.0"}, {0x80, "extra"}}, 2);
    ModbusReply all;
    const Failure failure = client->readDeviceIdentification(1, deviceIdExtended, all);
    ASSERT_FALSE(failure) << failure.detail;
    EXPECT_EQ(port->writes.size(), 2u);
    ASSERT_EQ(all.objects.size(), 4u);
    EXPECT_EQ(all.objects[0].value, "Kalvenor");
    EXPECT_EQ(all.objects[3].id, 0x80);
    EXPECT_EQ(all.objects[3].value, "extra");
    EXPECT_EQ(all.conformityLevel, 0x81);
    // The second request asks, under read code 3, from object 0x02, the next id the first reply
    // gave.
    EXPECT_EQ(port->writes[1].bytes, rtuFrame(1, hexBytes("2B 0E 03 02")));
}

TEST_F(RtuFixture, ADeviceWhoseMoreFollowsLoopsIsStopped)
{
    // One object per reply, and the next id always echoes the one asked, 0x00.
    port->responder = identificationDevice({{0, "A"}, {1, "B"}, {2, "C"}}, 1, true);
    ModbusReply all;
    const Failure failure = client->readDeviceIdentification(1, deviceIdBasic, all);
    EXPECT_EQ(failure.kind, FailureKind::Malformed);
    EXPECT_EQ(failure.detail, "more follows, but the next object id 0x00 does not move past 0x00");
    // Only one write shows the client stopped instead of asking for object 0x00 again.
    EXPECT_EQ(port->writes.size(), 1u);
}

TEST_F(RtuFixture, ABrokenIdentificationReplyEndsAtLineSilence)
{
    // The object count promises three objects; one comes, then the line falls silent.
    port->responder = [](TimedSerialPort& p, const Bytes&) {
        // The object count is 03, but only object 00 of length 01 with the value 0x41 follows. The
        // reply's length stays unknown while object headers are missing, so the read can only end
        // when the line goes quiet.
        p.arrive(p.now() + 2000, rtuFrame(1, hexBytes("2B 0E 01 81 00 00 03 00 01 41")));
    };
    // The elapsed time must stay far below the 500 ms time-out.
    const std::int64_t start = clock.now;
    ModbusReply all;
    const Failure failure = client->readDeviceIdentification(1, deviceIdBasic, all);
    EXPECT_EQ(failure.kind, FailureKind::Malformed);
    EXPECT_NE(failure.detail.find("reply cut short"), std::string::npos) << failure.detail;
    // The frame gap (20 ms here), not the 500 ms time-out, ended the wait.
    EXPECT_LT(clock.now - start, 100'000);
}

// --- TCP -------------------------------------------------------------------------------------

// A Modbus TCP device: answers FC03 with registers holding their address, echoes writes.
Bytes tcpDeviceAnswer(const Bytes& request)
{
    // The MBAP header holds the transaction id in bytes 0-1 and the unit in byte 6, and the PDU
    // starts at byte 7. The reply reuses the id and unit, so it matches the request.
    const auto transactionId = static_cast<std::uint16_t>(request[0] << 8 | request[1]);
    const std::uint8_t unit = request[6];
    const Bytes pdu(request.begin() + 7, request.end());
    if (pdu[0] == 0x03) {
        const int start = pdu[1] << 8 | pdu[2];
        const int quantity = pdu[3] << 8 | pdu[4];
        Bytes reply {0x03, static_cast<std::uint8_t>(2 * quantity)};
        for (int i = 0; i < quantity; ++i) {
            reply.push_back(static_cast<std::uint8_t>((start + i) >> 8));
            reply.push_back(static_cast<std::uint8_t>((start + i) & 0xFF));
        }
        return mbapFrame(transactionId, unit, reply);
    }
    // Any other function gets its first 5 PDU bytes back, the echo of a single write. This assumes
    // the PDU has at least 5 bytes.
    return mbapFrame(transactionId, unit, Bytes(pdu.begin(), pdu.begin() + 5));
}

struct TcpFixture : ::testing::Test
{
    ScriptedConnector connector;
    std::unique_ptr<ModbusClient> client;
    TraceLog log;
    std::function<Bytes(const Bytes&)> answer = tcpDeviceAnswer;

    void SetUp() override
    {
        // Every connection the client opens gets a new ScriptedPeer. Its responder calls the
        // fixture's answer at request time, so replacing answer also changes what later
        // connections reply.
        connector.make = [this] {
            auto peer = std::make_unique<ScriptedPeer>();
            peer->responder = [this](const Bytes& request) { return answer(request); };
            return peer;
        };
        Failure failure;
        // SetUp opens one connection, so peers already holds one entry when each test begins.
        client = openTcpClient("device", 502, 100, failure, connector);
        ASSERT_TRUE(client) << failure.detail;
        client->setTrace(log.trace());
        client->setTimeoutMs(60);
    }

    // Reads one holding register from unit 1. With tcpDeviceAnswer, the value equals the address.
    Failure read(std::uint16_t address, ModbusReply& reply)
    {
        return client->request(1, pduReadRegisters(fcReadHoldingRegisters, address, 1), reply);
    }
};

TEST_F(TcpFixture, EachRequestHasItsOwnTransactionId)
{
    ModbusReply reply;
    ASSERT_FALSE(read(40, reply));
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {40}));
    ASSERT_FALSE(read(41, reply));
    ASSERT_EQ(connector.peers.size(), 1u);
    const auto& sent = connector.peers[0]->sent;
    ASSERT_EQ(sent.size(), 2u);
    // Transaction ids start at 1 and rise by one per request. 0x0028 and 0x0029 are the addresses
    // 40 and 41.
    EXPECT_EQ(sent[0], mbapFrame(1, 1, hexBytes("03 0028 0001")));
    EXPECT_EQ(sent[1], mbapFrame(2, 1, hexBytes("03 0029 0001")));
}

TEST_F(TcpFixture, AStaleResponseIsSkippedAndTheRightOneAwaited)
{
    // For a request with id n, the stream first holds a reply under id n-1 (0 for the first
    // request), then the matching one. The stale reply carries 0xBEEF, which would fail the check
    // for register 77.
    answer = [](const Bytes& request) {
        const auto id = static_cast<std::uint16_t>(request[0] << 8 | request[1]);
        // The answer to an earlier request comes first, cut into small pieces with it.
        Bytes stream = mbapFrame(static_cast<std::uint16_t>(id - 1), 1, hexBytes("03 02 BEEF"));
        const Bytes right = tcpDeviceAnswer(request);
        stream.insert(stream.end(), right.begin(), right.end());
        return stream;
    };
    ModbusReply reply;
    const Failure failure = read(77, reply);
    ASSERT_FALSE(failure) << failure.detail;
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {77}));
    // Skipped frame and the answer both traced.
    ASSERT_EQ(log.frames.size(), 3u);
    // Entries are the request, the stale frame and the answer. The skipped frame is traced too,
    // not dropped unseen.
    EXPECT_EQ(log.frames[1].second, mbapFrame(0, 1, hexBytes("03 02 BEEF")));
}

TEST_F(TcpFixture, ALateResponseAfterATimeOutIsNotTakenForTheNextOne)
{
    connector.peers.front()->late = true; // the first answer misses its time-out
    ModbusReply reply;
    const Failure first = read(5, reply);
    EXPECT_EQ(first.kind, FailureKind::Timeout);
    EXPECT_EQ(first.detail, "no reply within 60 ms");
    // Taking the late answer as this read's reply would show register 5, not 6.
    const Failure second = read(6, reply);
    ASSERT_FALSE(second) << second.detail;
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {6}));
}

TEST_F(TcpFixture, ABrokenHeaderDropsTheConnectionAndTheNextRequestReconnects)
{
    struct Case
    {
        Bytes response;
        std::string detail;
    };
    // Case 1: protocol id 1 instead of 0. Case 2: MBAP length 1, below the least of 2. Case 3:
    // length 0x0200 = 512, above 254.
    const std::vector<Case> cases {
        {hexBytes("0001 0001 0005 01 03 02 0000"), "protocol id 1, expected 0"},
        {hexBytes("0001 0000 0001 01"), "MBAP length 1 (2..254)"},
        {hexBytes("0001 0000 0200 01"), "MBAP length 512 (2..254)"},
    };
    // connects starts from the one connection SetUp made, and each case must add exactly one.
    std::size_t connects = connector.peers.size();
    for (const Case& c : cases) {
        const Bytes response = c.response;
        answer = [response](const Bytes&) { return response; };
        ModbusReply reply;
        const Failure failure = read(1, reply);
        EXPECT_EQ(failure.kind, FailureKind::Malformed);
        EXPECT_EQ(failure.detail, c.detail);
        // The good answer is restored before the next read, so that read tests only the reconnect.
        answer = tcpDeviceAnswer;
        const Failure next = read(2, reply);
        EXPECT_FALSE(next) << c.detail << ": " << next.detail;
        EXPECT_EQ(connector.peers.size(), ++connects) << c.detail;
    }
}

TEST_F(TcpFixture, RepliesThatFitNoRequestAreMalformed)
{
    struct Case
    {
        std::function<Bytes(const Bytes&)> answer;
        FailureKind kind;
        std::string detail;
    };
    // mbapFrame(r[1], ...) takes only the low byte of the transaction id, which matches while ids
    // stay below 256. In the third case the MBAP length completes the frame, but byte count 2
    // calls for 2 + 2 = 4 PDU bytes against the 3 sent.
    const std::vector<Case> cases {
        {[](const Bytes& r) { return mbapFrame(r[1], 9, hexBytes("03 02 0001")); },
            FailureKind::Malformed, "unit id 9, expected 1"},
        {[](const Bytes& r) { return mbapFrame(r[1], 1, hexBytes("83 02")); },
            FailureKind::Exception, "ILLEGAL DATA ADDRESS"},
        {[](const Bytes& r) { return mbapFrame(r[1], 1, hexBytes("03 02 00")); },
            FailureKind::Malformed, "reply of 3 bytes, byte count says 4"},
        {[](const Bytes& r) {
             // 7 MBAP bytes plus 03 02 0001 make 11. Dropping the last byte leaves 10, so the
             // client waits out the 60 ms time-out.
             Bytes cut = mbapFrame(r[1], 1, hexBytes("03 02 0001"));
             cut.pop_back();
             return cut;
         },
            FailureKind::Malformed, "reply cut short: 10 of 11 bytes within 60 ms"},
    };
    for (const Case& c : cases) {
        answer = c.answer;
        ModbusReply reply;
        const Failure failure = read(1, reply);
        EXPECT_EQ(failure.kind, c.kind) << c.detail;
        EXPECT_EQ(failure.detail, c.detail);
        answer = tcpDeviceAnswer;
        // After each failure, the very next read of address 3 must succeed.
        EXPECT_FALSE(read(3, reply)) << c.detail;
        EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {3})) << c.detail;
    }
}

TEST_F(TcpFixture, AClosedConnectionIsALinkFailureAndIsMadeAnew)
{
    // Once the first peer is closed, the read fails as Link, and the next read opens a second
    // connection.
    connector.peers.front()->closed = true;
    ModbusReply reply;
    const Failure failure = read(1, reply);
    EXPECT_EQ(failure.kind, FailureKind::Link);
    const Failure next = read(2, reply);
    ASSERT_FALSE(next) << next.detail;
    EXPECT_EQ(connector.peers.size(), 2u);

    connector.peers.back()->closed = true;
    // The second peer is closed and new connections are refused. The read that finds the
    // connection gone fails as Link, then the refused reconnect fails as Link too and names host
    // and port.
    connector.refuse = true;
    EXPECT_EQ(read(3, reply).kind, FailureKind::Link);
    const Failure refused = read(4, reply);
    EXPECT_EQ(refused.kind, FailureKind::Link);
    EXPECT_NE(refused.detail.find("device:502"), std::string::npos) << refused.detail;
}

// The MBAP framing's waits run on the clock it is given: a time-out of half a minute and the
// look at a connection left idle pass in virtual time.
TEST(TcpVirtualTime, TimeOutsAndTheIdleLookRunOnTheInjectedClock)
{
    FakeLineClock clock;
    ScriptedConnector connector;
    // The peer and the client share one virtual clock, so the 600 ms idle and the 30 s time-out
    // pass without real waiting.
    connector.make = [&clock] {
        auto peer = std::make_unique<ScriptedPeer>();
        peer->clock = &clock;
        peer->responder = tcpDeviceAnswer;
        return peer;
    };
    Failure failure;
    auto client = openTcpClient("device", 502, 100, failure, connector, clock);
    ASSERT_TRUE(client) << failure.detail;
    client->setTimeoutMs(30000);
    const auto read = [&](std::uint16_t address, ModbusReply& reply) {
        return client->request(1, pduReadRegisters(fcReadHoldingRegisters, address, 1), reply);
    };

    // A peer that closed the connection while it sat idle is found by the look before the next
    // request, and a new connection carries it.
    ModbusReply reply;
    ASSERT_FALSE(read(6, reply));
    connector.peers.front()->closed = true;
    // The peer stays closed through 600 ms of idle virtual time before the next request.
    clock.sleepUs(600'000);
    const Failure afterIdle = read(7, reply);
    ASSERT_FALSE(afterIdle) << afterIdle.detail;
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {7}));
    ASSERT_EQ(connector.peers.size(), 2u);

    connector.peers.back()->late = true;
    const std::int64_t before = clock.now;
    const Failure timedOut = read(5, reply);
    EXPECT_EQ(timedOut.kind, FailureKind::Timeout);
    EXPECT_EQ(timedOut.detail, "no reply within 30000 ms");
    // The read must advance the clock by exactly the 30 s time-out, with nothing added on top.
    EXPECT_EQ(clock.now - before, 30'000'000);
}

TEST(TcpOpen, ARefusedConnectionNamesHostAndReason)
{
    ScriptedConnector connector;
    connector.refuse = true;
    Failure failure;
    EXPECT_FALSE(openTcpClient("127.0.0.1", 1502, 100, failure, connector));
    EXPECT_EQ(failure.kind, FailureKind::Link);
    // rfind at position 0 checks only that the detail begins with host and port, leaving the
    // reason text free.
    EXPECT_EQ(failure.detail.rfind("127.0.0.1:1502: ", 0), 0u) << failure.detail;
    // 70000 lies outside 1..65535 and gets its own detail naming host and port.
    EXPECT_FALSE(openRtuOverTcpClient("127.0.0.1", 70000, 100, failure, connector));
    EXPECT_EQ(failure.detail, "127.0.0.1:70000: port outside 1..65535");
}

// --- RTU over TCP ----------------------------------------------------------------------------

Bytes rtuDeviceAnswer(const Bytes& request)
{
    // Always answers as FC03 with one register holding the start address, whatever quantity was
    // asked. The second cast keeps the low byte.
    const int start = request[2] << 8 | request[3];
    return rtuFrame(request[0],
        {0x03, 0x02, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start)});
}

TEST(RtuOverTcp, FramesCarryAddressAndCrcAndJunkIsDrained)
{
    ScriptedConnector connector;
    Bytes trailer;
    // trailer is captured by reference, so changing it later alters what the peer appends, even on
    // a connection already open.
    connector.make = [&trailer] {
        auto peer = std::make_unique<ScriptedPeer>();
        peer->chunk = 3; // the gateway hands the frame over in pieces
        peer->responder = [&trailer](const Bytes& request) {
            Bytes answer = rtuDeviceAnswer(request);
            answer.insert(answer.end(), trailer.begin(), trailer.end());
            return answer;
        };
        return peer;
    };
    Failure failure;
    auto client = openRtuOverTcpClient("gateway", 4001, 100, failure, connector);
    ASSERT_TRUE(client) << failure.detail;
    client->setTimeoutMs(60);
    ModbusReply reply;
    ASSERT_FALSE(client->request(7, pduReadRegisters(fcReadHoldingRegisters, 0x1234, 1), reply));
    EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {0x1234}));
    // The request goes out as a plain RTU frame (unit 7, PDU, CRC) with no MBAP header.
    EXPECT_EQ(connector.peers[0]->sent[0], rtuFrame(7, hexBytes("03 1234 0001")));

    // From here, every answer ends with DE AD. Three good reads on the same single connection show
    // the junk is drained instead of spoiling the next reply.
    trailer = {0xDE, 0xAD};
    for (std::uint16_t address : {1, 2, 3}) {
        const Failure f
            = client->request(7, pduReadRegisters(fcReadHoldingRegisters, address, 1), reply);
        ASSERT_FALSE(f) << f.detail;
        EXPECT_EQ(reply.registers, (std::vector<std::uint16_t> {address}));
    }
    EXPECT_EQ(connector.peers.size(), 1u);

    // The gateway goes away: a Link failure, then a new connection for the next request.
    connector.peers[0]->closed = true;
    EXPECT_EQ(client->request(7, pduReadRegisters(fcReadHoldingRegisters, 1, 1), reply).kind,
        FailureKind::Link);
    // The trailer is cleared, so the new connection gives clean answers.
    trailer.clear();
    EXPECT_FALSE(client->request(7, pduReadRegisters(fcReadHoldingRegisters, 1, 1), reply));
    EXPECT_EQ(connector.peers.size(), 2u);
}

} // namespace
} // namespace kalvenor::test
