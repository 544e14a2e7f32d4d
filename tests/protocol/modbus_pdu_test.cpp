/*
 * Checks the PDU layer by itself. Builders must give the exact bytes for each function.
 * pduReplyLength must measure a reply from any prefix: 0 while more bytes are needed, the full
 * length once it is known, and pduLengthUnknown when the bytes cannot answer the request.
 * checkReplyPdu must validate a whole reply against its request, decode registers, bits or
 * identification objects into a ModbusReply, and report Malformed or Exception with exact detail
 * text. validCases feeds both the measuring and the exception tests, so each function listed there
 * meets both.
 */
#include "protocol/modbus_pdu.h"
#include "tests/support/hex_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kalvenor {
namespace {

using test::Bytes;
using test::hexBytes;

// Appends the raw characters of text with no length byte. The callers push the length themselves.
Bytes withText(Bytes bytes, const std::string& text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

TEST(ModbusPduBuild, EveryFunctionBuildsTheBytesOfTheProtocol)
{
    struct Case
    {
        const char* name;
        Pdu built;
        Bytes expected;
    };
    // Ten entries give the quantity 0x000A and a byte count of 02, since 10 bits need 2 bytes.
    const std::vector<bool> coils {true, false, true, true, false, false, true, true, true, false};
    // clang-format off
    const std::vector<Case> cases {
        {"FC01", pduReadBits(fcReadCoils, 0x0013, 0x0025), hexBytes("01 0013 0025")},
        {"FC02", pduReadBits(fcReadDiscreteInputs, 0x00C4, 0x0016), hexBytes("02 00C4 0016")},
        {"FC03", pduReadRegisters(fcReadHoldingRegisters, 0x006B, 3), hexBytes("03 006B 0003")},
        {"FC04", pduReadRegisters(fcReadInputRegisters, 0xFFFF, 125), hexBytes("04 FFFF 007D")},
        {"FC05 on", pduWriteSingleCoil(0x00AC, true), hexBytes("05 00AC FF00")},
        {"FC05 off", pduWriteSingleCoil(0x00AC, false), hexBytes("05 00AC 0000")},
        {"FC06", pduWriteSingleRegister(0x0001, 0xABCD), hexBytes("06 0001 ABCD")},
        // 10 coils: CD 01, first coil in the lowest bit
        {"FC15", pduWriteMultipleCoils(0x0013, coils), hexBytes("0F 0013 000A 02 CD 01")},
        {"FC15 eight", pduWriteMultipleCoils(7, std::vector<bool>(8, true)), hexBytes("0F 0007 0008 01 FF")},
        {"FC16", pduWriteMultipleRegisters(0x0001, {0x000A, 0x0102}), hexBytes("10 0001 0002 04 000A 0102")},
        {"FC23", pduReadWriteMultipleRegisters(0x0003, 6, 0x000E, {0x00FF, 0x00FF, 0x00FF}),
            hexBytes("17 0003 0006 000E 0003 06 00FF 00FF 00FF")},
        {"FC43/14 basic", pduReadDeviceIdentification(deviceIdBasic, 0), hexBytes("2B 0E 01 00")},
        {"FC43/14 one", pduReadDeviceIdentification(deviceIdSpecific, 0x81), hexBytes("2B 0E 04 81")},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(ModbusPduBuild, TheLargestWritesFitOneFrame)
{
    // FC15 and FC16 carry a 6-byte header: function, two start bytes, two quantity bytes and a
    // byte count. coils[5] is that byte count, and 246 is what maxWriteCoils packs to.
    const Pdu coils = pduWriteMultipleCoils(0, std::vector<bool>(maxWriteCoils, true));
    EXPECT_EQ(coils.size(), 6u + 246u);
    EXPECT_EQ(coils[5], 246);
    EXPECT_EQ(coils.back(), 0xFF);
    const Pdu registers
        = pduWriteMultipleRegisters(0, std::vector<std::uint16_t>(maxWriteRegisters, 0x1234));
    // 246 data bytes here are 123 registers of 2 bytes each.
    EXPECT_EQ(registers.size(), 6u + 246u);
    const Pdu both = pduReadWriteMultipleRegisters(
        0, maxReadWriteReadRegisters, 0, std::vector<std::uint16_t>(maxReadWriteWriteRegisters));
    // FC23 has a 10-byte header: function, read start and quantity, write start and quantity, and
    // byte count. That leaves 242 bytes, 121 registers.
    EXPECT_EQ(both.size(), 10u + 242u);
    for (const Pdu* pdu : {&coils, &registers, &both})
        EXPECT_LE(pdu->size(), maxPduLength);
}

// registers and bits hold what the decode must give. The write cases expect both empty.
struct ValidCase
{
    const char* name;
    Pdu request;
    Bytes reply;
    std::vector<std::uint16_t> registers;
    std::vector<bool> bits;
};

std::vector<ValidCase> validCases()
{
    // In the FC23 case, byte count 0x0C is 12 bytes, six registers. The FC15 and FC16 replies echo
    // only start and quantity.
    const std::vector<bool> coils {true, false, true, true, false, false, true, true, true, false};
    // clang-format off
    return {
        // 19 coils: CD 6B 05 -> 1011 0011, 1101 0110, 101
        {"FC01", pduReadBits(fcReadCoils, 0x13, 19), hexBytes("01 03 CD 6B 05"), {},
            {true, false, true, true, false, false, true, true, true, true, false, true, false,
                true, true, false, true, false, true}},
        {"FC02", pduReadBits(fcReadDiscreteInputs, 0xC4, 1), hexBytes("02 01 01"), {}, {true}},
        {"FC03", pduReadRegisters(fcReadHoldingRegisters, 0x6B, 3), hexBytes("03 06 022B 0000 0064"),
            {0x022B, 0x0000, 0x0064}, {}},
        {"FC04", pduReadRegisters(fcReadInputRegisters, 8, 1), hexBytes("04 02 000A"), {0x000A}, {}},
        {"FC05", pduWriteSingleCoil(0xAC, true), hexBytes("05 00AC FF00"), {}, {}},
        {"FC06", pduWriteSingleRegister(1, 3), hexBytes("06 0001 0003"), {}, {}},
        {"FC15", pduWriteMultipleCoils(0x13, coils), hexBytes("0F 0013 000A"), {}, {}},
        {"FC16", pduWriteMultipleRegisters(1, {10, 258}), hexBytes("10 0001 0002"), {}, {}},
        {"FC23", pduReadWriteMultipleRegisters(3, 6, 14, {255, 255, 255}),
            hexBytes("17 0C 00FE 0ACD 0001 0003 000D 00FF"), {0x00FE, 0x0ACD, 1, 3, 0x0D, 0xFF}, {}},
    };
    // clang-format on
}

TEST(ModbusPduReply, ValidRepliesAreMeasuredAndDecoded)
{
    for (const ValidCase& c : validCases()) {
        ModbusReply out;
        const Failure failure = checkReplyPdu(c.request, c.reply.data(), c.reply.size(), out);
        EXPECT_FALSE(failure) << c.name << ": " << failure.detail;
        EXPECT_EQ(out.registers, c.registers) << c.name;
        EXPECT_EQ(out.bits, c.bits) << c.name;
        // Every prefix either needs more bytes or already tells the whole length.
        for (std::size_t have = 1; have <= c.reply.size(); ++have) {
            const std::size_t length = pduReplyLength(c.request, c.reply.data(), have);
            EXPECT_TRUE(length == 0 || length == c.reply.size())
                << c.name << " after " << have << " bytes: " << length;
        }
        EXPECT_EQ(pduReplyLength(c.request, c.reply.data(), c.reply.size()), c.reply.size())
            << c.name;
    }
}

TEST(ModbusPduReply, ExceptionsOfEveryFunctionEndAfterTwoBytes)
{
    for (const ValidCase& c : validCases()) {
        // The exception function is the request's with 0x80 set. A single byte then already fixes
        // the length at 2.
        const Bytes reply {static_cast<std::uint8_t>(c.request[0] | 0x80), 0x02};
        EXPECT_EQ(pduReplyLength(c.request, reply.data(), 1), 2u) << c.name;
        ModbusReply out;
        const Failure failure = checkReplyPdu(c.request, reply.data(), reply.size(), out);
        EXPECT_EQ(failure.kind, FailureKind::Exception) << c.name;
        EXPECT_EQ(failure.exceptionCode, 2) << c.name;
        EXPECT_EQ(failure.detail, "ILLEGAL DATA ADDRESS") << c.name;
    }
    const Pdu request = pduReadRegisters(fcReadHoldingRegisters, 0, 1);
    // 0x13 is code 19, which has no name, so the detail falls back to the number.
    const Bytes odd = hexBytes("83 13");
    ModbusReply out;
    const Failure failure = checkReplyPdu(request, odd.data(), odd.size(), out);
    EXPECT_EQ(failure.kind, FailureKind::Exception);
    EXPECT_EQ(failure.exceptionCode, 0x13);
    EXPECT_EQ(failure.detail, "EXCEPTION 19");
}

TEST(ModbusPduReply, MalformedRepliesNameWhatIsWrong)
{
    struct Case
    {
        Pdu request;
        Bytes reply;
        std::string detail; // the whole detail text
    };
    // fc03 asks for 3 registers, so the byte count must be 6 and the whole reply 8 bytes. fc01
    // asks for 10 coils, which need 2 bytes.
    const Pdu fc03 = pduReadRegisters(fcReadHoldingRegisters, 0x6B, 3);
    const Pdu fc01 = pduReadBits(fcReadCoils, 0, 10);
    // clang-format off
    const std::vector<Case> cases {
        {fc03, {}, "empty reply"},
        {fc03, hexBytes("04 06 022B 0000 0064"), "function 0x04 in reply, expected 0x03"},
        {fc03, hexBytes("03"), "reply cut short: 1 bytes"},
        {fc03, hexBytes("03 04 022B 0000"), "byte count 4 for 3 registers (expected 6)"},
        {fc03, hexBytes("03 06 022B 0000"), "reply of 6 bytes, byte count says 8"},
        {fc03, hexBytes("03 06 022B 0000 0064 00"), "reply of 9 bytes, byte count says 8"},
        {fc03, hexBytes("83 02 00"), "exception reply of 3 bytes, expected 2"},
        {fc03, hexBytes("83"), "exception reply of 1 bytes, expected 2"},
        {fc01, hexBytes("01 01 FF"), "byte count 1 for 10 bits (expected 2)"},
        {pduReadWriteMultipleRegisters(0, 2, 0, {1}), hexBytes("17 02 0001"),
            "byte count 2 for 2 registers (expected 4)"},
        {pduWriteSingleRegister(1, 3), hexBytes("06 0002 0003"), "address 0x0002 in reply, sent 0x0001"},
        {pduWriteSingleRegister(1, 3), hexBytes("06 0001 0004"), "value 0x0004 in reply, sent 0x0003"},
        {pduWriteSingleRegister(1, 3), hexBytes("06 0001 00"), "reply of 4 bytes, expected 5"},
        {pduWriteSingleCoil(7, true), hexBytes("05 0007 0000"), "value 0x0000 in reply, sent 0xFF00"},
        {pduWriteMultipleRegisters(1, {1, 2}), hexBytes("10 0001 0003"),
            "quantity 0x0003 in reply, sent 0x0002"},
        {pduWriteMultipleCoils(0x13, {true}), hexBytes("0F 0014 0001"), "start 0x0014 in reply, sent 0x0013"},
    };
    // clang-format on
    for (const Case& c : cases) {
        ModbusReply out;
        out.registers = {1}; // a failed check leaves nothing behind from before
        const Failure failure = checkReplyPdu(c.request, c.reply.data(), c.reply.size(), out);
        EXPECT_EQ(failure.kind, FailureKind::Malformed) << c.detail;
        EXPECT_EQ(failure.detail, c.detail);
        EXPECT_TRUE(out.registers.empty()) << c.detail;
    }
}

TEST(ModbusPduReply, AnotherFunctionCannotBeMeasured)
{
    const Pdu fc03 = pduReadRegisters(fcReadHoldingRegisters, 0, 1);
    const Bytes wrong = hexBytes("04 02 0001");
    // A first byte of 04 can never answer FC03, so the measure gives up at once. With no bytes at
    // all it is only 0, meaning more are needed.
    EXPECT_EQ(pduReplyLength(fc03, wrong.data(), 1), pduLengthUnknown);
    EXPECT_EQ(pduReplyLength(fc03, wrong.data(), 0), 0u);
    const Bytes fc03Start = hexBytes("03");
    EXPECT_EQ(pduReplyLength(fc03, fc03Start.data(), 1), 0u); // the byte count is still to come
}

// 43/14: 2B 0E, read code, conformity level, more follows, next object id, object count, then
// per object: id, length, value.
Bytes deviceIdReply(std::uint8_t readCode, std::uint8_t more, std::uint8_t next,
    const std::vector<std::pair<std::uint8_t, std::string>>& objects)
{
    // The 7-byte header uses conformity level 0x81. Each object then adds its id, a length byte
    // and its text.
    Bytes reply {0x2B, 0x0E, readCode, 0x81, more, next, static_cast<std::uint8_t>(objects.size())};
    for (const auto& [id, value] : objects) {
        reply.push_back(id);
        reply.push_back(static_cast<std::uint8_t>(value.size()));
        reply = withText(reply, value);
    }
    return reply;
}

TEST(ModbusPduDeviceId, ObjectsAreMeasuredOneByOneAsTheyArrive)
{
    const Pdu request = pduReadDeviceIdentification(deviceIdBasic, 0);
    const Bytes reply = deviceIdReply(1, 0x00, 0x00, {{0, "Kalvenor"}, {1, "KV-1"}, {2, "V1.0"}});
    // Values of 8, 4 and 4 characters each gain an id and a length byte: 10, 6 and 6.
    ASSERT_EQ(reply.size(), 7u + 10u + 6u + 6u);
    for (std::size_t have = 1; have < 7; ++have)
        EXPECT_EQ(pduReplyLength(request, reply.data(), have), 0u) << have;
    // Header and first object header in: the second object's header is still missing.
    EXPECT_EQ(pduReplyLength(request, reply.data(), 9), 0u);
    // 17 bytes cover the header and the whole first object, but the second object's header is not
    // in yet.
    EXPECT_EQ(pduReplyLength(request, reply.data(), 17), 0u);
    // 25 = 7 + 10 + 6 + 2. Once the last object's id and length are in, the full 29 is known.
    EXPECT_EQ(pduReplyLength(request, reply.data(), 25), reply.size());
    EXPECT_EQ(pduReplyLength(request, reply.data(), reply.size()), reply.size());

    ModbusReply out;
    const Failure failure = checkReplyPdu(request, reply.data(), reply.size(), out);
    ASSERT_FALSE(failure) << failure.detail;
    EXPECT_EQ(out.conformityLevel, 0x81);
    EXPECT_FALSE(out.moreFollows);
    ASSERT_EQ(out.objects.size(), 3u);
    EXPECT_EQ(out.objects[0].id, 0);
    EXPECT_EQ(out.objects[0].value, "Kalvenor");
    EXPECT_EQ(out.objects[2].value, "V1.0");

    const Bytes empty = deviceIdReply(1, 0x00, 0x00, {});
    // With no objects, the header alone gives a length of 7.
    EXPECT_EQ(pduReplyLength(request, empty.data(), empty.size()), 7u);
}

TEST(ModbusPduDeviceId, MoreFollowsAndTheNextObjectAreReported)
{
    const Pdu request = pduReadDeviceIdentification(deviceIdRegular, 0);
    // More follows is 0xFF and the next object is 0x03, and both must reach the ModbusReply.
    const Bytes reply = deviceIdReply(2, 0xFF, 0x03, {{0, "A"}, {1, "B"}, {2, "C"}});
    ModbusReply out;
    ASSERT_FALSE(checkReplyPdu(request, reply.data(), reply.size(), out));
    EXPECT_TRUE(out.moreFollows);
    EXPECT_EQ(out.nextObjectId, 3);
}

TEST(ModbusPduDeviceId, BrokenStructuresAreMalformed)
{
    const Pdu request = pduReadDeviceIdentification(deviceIdBasic, 0);
    Bytes runsPast = deviceIdReply(1, 0, 0, {{0, "Kalvenor"}});
    // Byte 7 is the first object's id and byte 8 its length. Measured by its claim, this reply is
    // 7 + 2 + 30 = 39 bytes.
    runsPast[8] = 30; // the object claims 30 bytes, 8 follow
    Bytes missing = deviceIdReply(1, 0, 0, {{0, "A"}, {1, "B"}});
    // Byte 6 is the object count.
    missing[6] = 3;
    Bytes trailing = deviceIdReply(1, 0, 0, {{0, "A"}});
    trailing.push_back(0x00);
    Bytes badMei = deviceIdReply(1, 0, 0, {});
    // Byte 1 is the MEI type.
    badMei[1] = 0x0D;
    // Read code 2 answers a request that the expected detail gives as read code 1.
    Bytes badCode = deviceIdReply(2, 0, 0, {});
    Bytes badLevel = deviceIdReply(1, 0, 0, {});
    badLevel[3] = 0x04;
    Bytes badMore = deviceIdReply(1, 0x12, 0, {});
    struct Case
    {
        Bytes reply;
        std::string detail;
    };
    const std::vector<Case> cases {
        {runsPast, "object 0x00 of 30 bytes runs past the end of the reply"},
        {missing, "object 3 of 3 missing"},
        {trailing, "1 bytes after the last object"},
        {badMei, "MEI type 0x0D in reply, expected 0x0E"},
        {badCode, "read code 2 in reply, sent 1"},
        {badLevel, "conformity level 0x04"},
        {badMore, "more follows 0x12 (0x00 or 0xFF)"},
        {hexBytes("2B 0E 01 81"), "reply cut short: 4 bytes"},
    };
    for (const Case& c : cases) {
        ModbusReply out;
        const Failure failure = checkReplyPdu(request, c.reply.data(), c.reply.size(), out);
        EXPECT_EQ(failure.kind, FailureKind::Malformed) << c.detail;
        EXPECT_EQ(failure.detail, c.detail);
        EXPECT_TRUE(out.objects.empty()) << c.detail;
    }
    // Objects that together run past the largest PDU: measured as far as the limit, refused.
    Bytes oversized = deviceIdReply(1, 0, 0, {{0, std::string(249, 'x')}, {1, "KV"}});
    ModbusReply out;
    // 7 + 2 + 249 = 258: measuring stops after the first object, short of the full 262 that the
    // second object's 2 + 2 bytes would make.
    EXPECT_EQ(pduReplyLength(request, oversized.data(), oversized.size()), 7u + 2u + 249u);
    const Failure tooLong = checkReplyPdu(request, oversized.data(), oversized.size(), out);
    EXPECT_EQ(tooLong.kind, FailureKind::Malformed);
    EXPECT_EQ(tooLong.detail, "reply of 262 bytes, longer than any frame carries");

    // The length an object claims is what the framing waits for; a wrong MEI type cannot be
    // measured at all.
    EXPECT_EQ(pduReplyLength(request, runsPast.data(), runsPast.size()), 7u + 2u + 30u);
    EXPECT_EQ(pduReplyLength(request, badMei.data(), badMei.size()), pduLengthUnknown);
}

TEST(ModbusPduNames, KindsAndExceptionsHaveTheirNames)
{
    EXPECT_STREQ(failureKindName(FailureKind::None), "ok");
    EXPECT_STREQ(failureKindName(FailureKind::Link), "link");
    EXPECT_STREQ(failureKindName(FailureKind::Timeout), "timeout");
    EXPECT_STREQ(failureKindName(FailureKind::Malformed), "malformed");
    EXPECT_STREQ(failureKindName(FailureKind::Exception), "exception");
    // Codes without a name, here 0, 7 and 255, give "EXCEPTION" followed by the number.
    const std::vector<std::pair<int, std::string>> names {{1, "ILLEGAL FUNCTION"},
        {2, "ILLEGAL DATA ADDRESS"}, {3, "ILLEGAL DATA VALUE"}, {4, "SERVER DEVICE FAILURE"},
        {5, "ACKNOWLEDGE"}, {6, "SERVER DEVICE BUSY"}, {7, "EXCEPTION 7"},
        {8, "MEMORY PARITY ERROR"}, {10, "GATEWAY PATH UNAVAILABLE"},
        {11, "GATEWAY TARGET DEVICE FAILED TO RESPOND"}, {0, "EXCEPTION 0"},
        {255, "EXCEPTION 255"}};
    for (const auto& [code, name] : names)
        EXPECT_EQ(exceptionName(code), name);
    // A default Failure tests false and one with a kind tests true, which is why the client tests
    // assert false on success.
    EXPECT_FALSE(Failure {});
    EXPECT_TRUE((Failure {FailureKind::Timeout, 0, "x"}));
    // FC15 may be broadcast, while reads, FC23 included, may not.
    EXPECT_TRUE(isBroadcastFunction(fcWriteMultipleCoils));
    EXPECT_FALSE(isBroadcastFunction(fcReadHoldingRegisters));
    EXPECT_FALSE(isBroadcastFunction(fcReadWriteMultipleRegisters));
}

} // namespace
} // namespace kalvenor
