/*
 * Checks the Modbus TCP reply checks and the transaction layer built on them. The free-standing
 * tests feed tcpCheckHeader, parseMbapHeader and the PDU checks hand-made input and pin which code
 * each malformed case reports. The fixture tests run tcpReadRegisters, the two write calls and
 * tcpTransact over a ScriptedTcpConnection whose stream holds the server's bytes and whose sent,
 * receives and unread() show what the client did. response() and operator+ build those streams,
 * and ModbusState carries the transaction counter and the tx, rx and response buffers the tests
 * inspect afterwards.
 */
#include "window_rules/tcp_reply_checks.h"
#include "window_rules/tcp_transaction.h"
#include "scripted_links.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kalvenor {
namespace {

using test::Bytes;
using test::ScriptedTcpConnection;

// One response frame: MBAP header with the given fields, then the PDU.
Bytes response(
    std::uint16_t id, const Bytes& pdu, std::uint8_t unit = 1, std::uint16_t protocol = 0)
{
    // MBAP length counts the unit byte plus the PDU; readTwoPdu's 6 bytes give 7 and a 13-byte
    // frame.
    const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    // Big-endian fields, high byte first: id 0x0102 becomes 0x01, 0x02.
    Bytes frame {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
        static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

// Concatenates frames into one stream; a is taken by value and returned extended.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Function 3, byte count 4, then the values 0x000A and 0x0014, which the checks decode as 10 and
// 20.
const Bytes readTwoPdu {0x03, 0x04, 0x00, 0x0A, 0x00, 0x14};

// tcpCheckHeader gets expected id 7, unit 1 and a 513-byte PDU capacity; headers are written {id,
// protocol, length, unit}. The order is protocol id, then length, then transaction id, then unit,
// each reported only if the earlier ones passed. Length 1 is an empty PDU and 514 exactly 513 PDU
// bytes; 0 and 515 fail.
TEST(MbapHeader, ChecksRunInTheirOrder)
{
    struct Case
    {
        std::string name;
        MbapHeader header;
        ResultCode expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        { "accepted",                    { 7, 0, 6, 1 },   0 },
        { "protocol id before all else", { 8, 1, 0, 2 },   RC_TCP_PROTOCOL_ID },
        { "length 0",                    { 7, 0, 0, 1 },   RC_TCP_MBAP_LENGTH },
        { "length 1 (no PDU)",           { 7, 0, 1, 1 },   0 },
        { "length 514 fits 513",         { 7, 0, 514, 1 }, 0 },
        { "length 515",                  { 7, 0, 515, 1 }, RC_TCP_MBAP_LENGTH },
        { "length before id",            { 8, 0, 0, 2 },   RC_TCP_MBAP_LENGTH },
        { "wrong id before unit",        { 8, 0, 6, 2 },   RC_TCP_TRANSACTION_ID },
        { "wrong unit",                  { 7, 0, 6, 2 },   RC_TCP_UNIT_ID },
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(tcpCheckHeader(c.header, 7, 1, 513), c.expected) << c.name;
}

TEST(MbapHeader, ParsesBigEndianFields)
{
    // Each two-byte field is read high byte first, and the seventh byte is the unit id.
    const Bytes bytes {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    const MbapHeader h = parseMbapHeader(bytes.data());
    EXPECT_EQ(h.transactionId, 0x1234);
    EXPECT_EQ(h.protocolId, 0x5678);
    EXPECT_EQ(h.length, 0x9ABC);
    EXPECT_EQ(h.unitId, 0xDE);
}

struct PduCase
{
    std::string name;
    Bytes pdu;
    // Either the success count or a result code, depending on the case.
    ResultCode expected;
};

// The check is told function 3 and quantity 2. Exceptions 1 to 6, 8, 10 and 11 map to -256 minus
// the code; a missing code or 7, 9 and 12 give RC_TCP_BAD_EXCEPTION, and any function code with
// the top bit set counts as an exception. The byte count is checked before the length, and a PDU
// one byte longer than 2 plus the byte count is rejected as short, like a short one.
TEST(TcpReadResponse, MalformedPdusYieldTheirCodes)
{
    // clang-format off
    const std::vector<PduCase> cases = {
        { "good",                        readTwoPdu,                          2 },
        { "empty PDU",                   {},                                  RC_FC0304_SHORT },
        { "exception without its code",  { 0x83 },                            RC_TCP_BAD_EXCEPTION },
        { "exception 1",                 { 0x83, 0x01 },                      -257 },
        { "exception 2",                 { 0x83, 0x02 },                      -258 },
        { "exception 3",                 { 0x83, 0x03 },                      -259 },
        { "exception 4",                 { 0x83, 0x04 },                      -260 },
        { "exception 5",                 { 0x83, 0x05 },                      -261 },
        { "exception 6",                 { 0x83, 0x06 },                      -262 },
        { "exception 8",                 { 0x83, 0x08 },                      -264 },
        { "exception 10",                { 0x83, 0x0A },                      -266 },
        { "exception 11",                { 0x83, 0x0B },                      -267 },
        { "exception 7",                 { 0x83, 0x07 },                      RC_TCP_BAD_EXCEPTION },
        { "exception 9",                 { 0x83, 0x09 },                      RC_TCP_BAD_EXCEPTION },
        { "exception 12",                { 0x83, 0x0C },                      RC_TCP_BAD_EXCEPTION },
        { "any fc with bit 7",           { 0xFF, 0x02 },                      -258 },
        { "fc 4 to a read of 3",         { 0x04, 0x04, 0, 0x0A, 0, 0x14 },    RC_FC0304_LENGTH },
        { "only the function code",      { 0x03 },                            RC_FC0304_SHORT },
        { "byte count wrong",            { 0x03, 0x02, 0, 0x0A },             RC_TCP_FC0304_BYTE_COUNT },
        { "byte count before length",    { 0x03, 0x06, 0, 0x0A },             RC_TCP_FC0304_BYTE_COUNT },
        { "one value short",             { 0x03, 0x04, 0, 0x0A },             RC_FC0304_SHORT },
        { "one byte too many",           readTwoPdu + Bytes { 0 },            RC_FC0304_SHORT },
    };
    // clang-format on
    for (const auto& c : cases) {
        std::vector<std::uint16_t> values;
        EXPECT_EQ(tcpCheckReadResponse(c.pdu.data(), c.pdu.size(), 3, 2, values), c.expected)
            << c.name;
        // The expected 2 doubles as the success count, so only that case may fill values; every
        // failure must leave them empty.
        if (c.expected == 2)
            EXPECT_EQ(values, (std::vector<std::uint16_t> {10, 20})) << c.name;
        else
            EXPECT_TRUE(values.empty()) << c.name;
    }
}

// FC06 replies must be exactly five bytes starting with 6, and any echoed address and value give
// 1. FC16 returns the quantity passed in, 3, even when the echoed start and quantity differ.
// Exceptions map to -512 minus the code for FC06 and -768 minus it for FC16; 7 or a missing code
// give RC_TCP_BAD_EXCEPTION, and a wrong function code reports the length code.
TEST(TcpWriteResponses, MalformedPdusYieldTheirCodes)
{
    // clang-format off
    const std::vector<PduCase> single = {
        { "echo",                       { 0x06, 0x00, 0x01, 0x00, 0x03 },       1 },
        { "other address and value",    { 0x06, 0x12, 0x34, 0x56, 0x78 },       1 },
        { "empty PDU",                  {},                                     RC_TCP_FC06_LENGTH },
        { "exception without its code", { 0x86 },                               RC_TCP_BAD_EXCEPTION },
        { "exception 1",                { 0x86, 0x01 },                         -513 },
        { "exception 2",                { 0x86, 0x02 },                         -514 },
        { "exception 3",                { 0x86, 0x03 },                         -515 },
        { "exception 4",                { 0x86, 0x04 },                         -516 },
        { "exception 5",                { 0x86, 0x05 },                         -517 },
        { "exception 6",                { 0x86, 0x06 },                         -518 },
        { "exception 8",                { 0x86, 0x08 },                         -520 },
        { "exception 10",               { 0x86, 0x0A },                         -522 },
        { "exception 11",               { 0x86, 0x0B },                         -523 },
        { "exception 7",                { 0x86, 0x07 },                         RC_TCP_BAD_EXCEPTION },
        { "wrong function code",        { 0x10, 0x00, 0x01, 0x00, 0x03 },       RC_TCP_FC06_LENGTH },
        { "four bytes",                 { 0x06, 0x00, 0x01, 0x00 },             RC_TCP_FC06_LENGTH },
        { "six bytes",                  { 0x06, 0x00, 0x01, 0x00, 0x03, 0x00 }, RC_TCP_FC06_LENGTH },
    };
    const std::vector<PduCase> multiple = {
        { "echo",                       { 0x10, 0x00, 0x00, 0x00, 0x03 },       3 },
        { "other start and quantity",   { 0x10, 0x00, 0x09, 0x00, 0x01 },       3 },
        { "empty PDU",                  {},                                     RC_TCP_FC16_LENGTH },
        { "exception without its code", { 0x90 },                               RC_TCP_BAD_EXCEPTION },
        { "exception 1",                { 0x90, 0x01 },                         -769 },
        { "exception 2",                { 0x90, 0x02 },                         -770 },
        { "exception 3",                { 0x90, 0x03 },                         -771 },
        { "exception 4",                { 0x90, 0x04 },                         -772 },
        { "exception 5",                { 0x90, 0x05 },                         -773 },
        { "exception 6",                { 0x90, 0x06 },                         -774 },
        { "exception 8",                { 0x90, 0x08 },                         -776 },
        { "exception 10",               { 0x90, 0x0A },                         -778 },
        { "exception 11",               { 0x90, 0x0B },                         -779 },
        { "exception 7",                { 0x90, 0x07 },                         RC_TCP_BAD_EXCEPTION },
        { "wrong function code",        { 0x06, 0x00, 0x00, 0x00, 0x03 },       RC_TCP_FC16_LENGTH },
        { "four bytes",                 { 0x10, 0x00, 0x00, 0x00 },             RC_TCP_FC16_LENGTH },
    };
    // clang-format on
    for (const auto& c : single)
        EXPECT_EQ(tcpCheckWriteSingleResponse(c.pdu.data(), c.pdu.size()), c.expected)
            << "FC06 " << c.name;
    for (const auto& c : multiple)
        EXPECT_EQ(tcpCheckWriteMultipleResponse(c.pdu.data(), c.pdu.size(), 3), c.expected)
            << "FC16 " << c.name;
}

// Through tcpTransact, with a scripted server behind the connection.
class TcpTransaction : public ::testing::Test
{
protected:
    // The raw pointer outlives the move because state.tcp now owns the object; it stays valid
    // while state does. The 40 ms time-out keeps failing exchanges short.
    TcpTransaction()
    {
        auto owned = std::make_unique<ScriptedTcpConnection>();
        connection = owned.get();
        state.tcp.connection = std::move(owned);
        state.tcp.timeoutMs = 40;
    }
    ResultCode read2(std::vector<std::uint16_t>& values)
    {
        return tcpReadRegisters(state, 3, 0, 2, values);
    }
    // Only the first tcpTxLength bytes of tcpTxFrame belong to the last built request.
    Bytes txFrame() const
    {
        return Bytes(state.tcpTxFrame.begin(),
            state.tcpTxFrame.begin() + static_cast<std::ptrdiff_t>(state.tcpTxLength));
    }
    ModbusState state;
    ScriptedTcpConnection* connection;
};

TEST_F(TcpTransaction, FirstRequestCarriesIdOneAndTheExampleBytes)
{
    connection->stream = response(1, readTwoPdu);
    std::vector<std::uint16_t> values;
    EXPECT_EQ(read2(values), 2);
    EXPECT_EQ(values, (std::vector<std::uint16_t> {10, 20}));
    // MBAP id 1, protocol 0, length 6, unit 1, then function 3, start 0, quantity 2; this is both
    // what was sent and what stays in tcpTxFrame.
    const Bytes request {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    ASSERT_EQ(connection->sent.size(), 1u);
    EXPECT_EQ(connection->sent[0], request);
    EXPECT_EQ(txFrame(), request);
    // The whole 13-byte frame is kept in tcpRxFrame, while responseBuffer receives only its 6-byte
    // PDU.
    EXPECT_EQ(state.tcpRxLength, 13u);
    EXPECT_EQ(
        Bytes(state.tcpRxFrame.begin(), state.tcpRxFrame.begin() + 13), response(1, readTwoPdu));
    EXPECT_EQ(Bytes(state.responseBuffer.begin(), state.responseBuffer.begin() + 6), readTwoPdu);
}

TEST_F(TcpTransaction, WriteFramesCarryTheirPdus)
{
    state.slaveId = 0x11;
    // Both replies carry unit 0x11 to match slaveId, and ids 1 and 2 because each frame advances
    // the counter.
    connection->stream = response(1, {0x06, 0x00, 0x01, 0x00, 0x03}, 0x11)
        + response(2, {0x10, 0x00, 0x00, 0x00, 0x03}, 0x11);
    EXPECT_EQ(tcpWriteSingleRegister(state, 1, 3), 1);
    EXPECT_EQ(tcpWriteMultipleRegisters(state, 0, {10, 20, 30}, 3), 3);
    ASSERT_EQ(connection->sent.size(), 2u);
    EXPECT_EQ(connection->sent[0],
        (Bytes {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x11, 0x06, 0x00, 0x01, 0x00, 0x03}));
    // MBAP length 0x0D is unit, function, start, quantity and byte count (7 bytes) plus 6 data
    // bytes for 10, 20 and 30.
    EXPECT_EQ(connection->sent[1],
        (Bytes {0x00, 0x02, 0x00, 0x00, 0x00, 0x0D, 0x11, 0x10, 0x00, 0x00, 0x00, 0x03, 0x06, 0x00,
            0x0A, 0x00, 0x14, 0x00, 0x1E}));
}

TEST_F(TcpTransaction, LargestWriteIs259Bytes)
{
    connection->stream = response(1, {0x10, 0x00, 0x00, 0x00, 123});
    EXPECT_EQ(
        tcpWriteMultipleRegisters(state, 0, std::vector<std::uint16_t>(123, 0xBEEF), 123), 123);
    ASSERT_EQ(connection->sent.size(), 1u);
    // 7 MBAP bytes plus a 252-byte PDU (function, start, quantity, byte count, 246 data bytes)
    // make 259; the last byte is the low half of 0xBEEF.
    EXPECT_EQ(connection->sent[0].size(), 259u);
    EXPECT_EQ(connection->sent[0][5], 253); // MBAP length: unit + 252 PDU bytes
    EXPECT_EQ(connection->sent[0].back(), 0xEF);
}

TEST_F(TcpTransaction, AStaleResponseIsReadToItsEndAndSkippedOnce)
{
    // A late answer with a longer PDU than ours: if its body were not discarded, the next
    // header would be read from the middle of it.
    const Bytes stale = response(0, {0x03, 0x06, 1, 2, 3, 4, 5, 6});
    // The stale frame has id 0 and MBAP length 9, so 8 body bytes follow its header before the
    // real reply with id 1.
    connection->stream = stale + response(1, readTwoPdu);
    state.tcp.timeoutMs = 3000;
    std::vector<std::uint16_t> values;
    EXPECT_EQ(read2(values), 2);
    EXPECT_EQ(values, (std::vector<std::uint16_t> {10, 20}));
    EXPECT_EQ(connection->unread(), 0u);
    // The discard waits its own 50 ms, not the full receive time-out.
    ASSERT_GE(connection->receives.size(), 3u);
    // receives[0] is the stale header, [1] the discard of its 8-byte body, [2] the next header
    // with the full 3000 ms.
    EXPECT_EQ(connection->receives[1].asked, 8u);
    EXPECT_LE(connection->receives[1].timeoutMs, 50);
    EXPECT_GT(connection->receives[2].timeoutMs, 50);
}

// At most one frame with a wrong id or wrong unit is skipped per request; a second mismatch of
// either kind returns its own code even when a correct frame follows, and a protocol id error
// after a skip reports as such.
TEST_F(TcpTransaction, SkipsAtMostOneForeignResponse)
{
    struct Case
    {
        std::string name;
        Bytes stream;
        ResultCode expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        { "two wrong ids",            response(9, readTwoPdu) + response(8, readTwoPdu),       RC_TCP_TRANSACTION_ID },
        { "wrong unit, then right",   response(1, readTwoPdu, 2) + response(1, readTwoPdu),    2 },
        { "two wrong units",          response(1, readTwoPdu, 2) + response(1, readTwoPdu, 3), RC_TCP_UNIT_ID },
        { "wrong id, then wrong unit", response(9, readTwoPdu) + response(1, readTwoPdu, 2),   RC_TCP_UNIT_ID },
        { "wrong unit, then wrong id", response(1, readTwoPdu, 2) + response(9, readTwoPdu),   RC_TCP_TRANSACTION_ID },
        { "wrong id, then bad protocol", response(9, readTwoPdu) + response(1, readTwoPdu, 1, 1), RC_TCP_PROTOCOL_ID },
        { "third would be right",     response(9, readTwoPdu) + response(8, readTwoPdu) + response(1, readTwoPdu), RC_TCP_TRANSACTION_ID },
    };
    // clang-format on
    for (const auto& c : cases) {
        // A fresh state per case restarts the counter, so the request carries id 1 and the frames
        // with id 1 match.
        ModbusState fresh;
        auto owned = std::make_unique<ScriptedTcpConnection>();
        owned->stream = c.stream;
        fresh.tcp.connection = std::move(owned);
        fresh.tcp.timeoutMs = 40;
        std::vector<std::uint16_t> values;
        EXPECT_EQ(tcpReadRegisters(fresh, 3, 0, 2, values), c.expected) << c.name;
    }
}

TEST_F(TcpTransaction, HeaderFailuresEndAtOnceAndLeaveTheRestUnread)
{
    struct Case
    {
        std::string name;
        Bytes stream;
        ResultCode expected;
        // Stream bytes left after the call: only the 7-byte header was taken, so the 6-byte PDU or
        // the 514 bytes remain.
        std::size_t unread;
    };
    // Zeroing bytes 4 and 5 sets the MBAP length to 0 in an otherwise good frame; length515
    // carries 514 PDU bytes, so its length field reads 515.
    Bytes lengthZero = response(1, readTwoPdu);
    lengthZero[4] = 0;
    lengthZero[5] = 0;
    Bytes length515 = response(1, Bytes(514, 0));
    // clang-format off
    const std::vector<Case> cases = {
        // Protocol id 1 with a wrong transaction id: the protocol id decides.
        { "protocol id 1",  response(5, readTwoPdu, 1, 1), RC_TCP_PROTOCOL_ID, 6 },
        { "MBAP length 0",  lengthZero,                    RC_TCP_MBAP_LENGTH, 6 },
        { "MBAP length 515", length515,                    RC_TCP_MBAP_LENGTH, 514 },
    };
    // clang-format on
    for (const auto& c : cases) {
        ModbusState fresh;
        auto owned = std::make_unique<ScriptedTcpConnection>();
        owned->stream = c.stream;
        ScriptedTcpConnection* peer = owned.get();
        fresh.tcp.connection = std::move(owned);
        fresh.tcp.timeoutMs = 40;
        std::vector<std::uint16_t> values;
        EXPECT_EQ(tcpReadRegisters(fresh, 3, 0, 2, values), c.expected) << c.name;
        EXPECT_EQ(peer->unread(), c.unread) << c.name;
    }
}

TEST_F(TcpTransaction, TheLargestAcceptedResponseFillsTheBuffer)
{
    // 513 bytes, the most the header check admits; i * 7 truncated to a byte makes a shifted or
    // partial copy show.
    Bytes pdu(513);
    for (std::size_t i = 0; i < pdu.size(); ++i)
        pdu[i] = static_cast<std::uint8_t>(i * 7);
    connection->stream = response(1, pdu);
    const std::uint8_t request[] = {0x03, 0x00, 0x00, 0x00, 0x01};
    // A raw request PDU passed straight to tcpTransact, whose result is the received PDU length.
    EXPECT_EQ(tcpTransact(state, request, sizeof request, state.responseBuffer.data(),
                  state.responseBuffer.size()),
        513);
    EXPECT_EQ(Bytes(state.responseBuffer.begin(), state.responseBuffer.end()), pdu);
    // 7 header bytes plus the 513-byte PDU.
    EXPECT_EQ(state.tcpRxLength, 520u);
}

TEST_F(TcpTransaction, AnEmptyOrCodelessPduEndsInAFailure)
{
    struct Case
    {
        std::string name;
        int function; // 3, 6 or 16
        Bytes pdu;
        ResultCode expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        { "read, no PDU",              3,  {},       RC_FC0304_SHORT },
        { "FC06, no PDU",              6,  {},       RC_TCP_FC06_LENGTH },
        { "FC16, no PDU",              16, {},       RC_TCP_FC16_LENGTH },
        { "read, bare exception",      3,  { 0x83 }, RC_TCP_BAD_EXCEPTION },
        { "FC06, bare exception",      6,  { 0x86 }, RC_TCP_BAD_EXCEPTION },
        { "FC16, bare exception",      16, { 0x90 }, RC_TCP_BAD_EXCEPTION },
    };
    // clang-format on
    for (const auto& c : cases) {
        ModbusState fresh;
        auto owned = std::make_unique<ScriptedTcpConnection>();
        owned->stream = response(1, c.pdu);
        fresh.tcp.connection = std::move(owned);
        fresh.tcp.timeoutMs = 40;
        // Leave an exception with a valid code in the buffer, as an earlier exchange could,
        // so that reading a byte this response did not carry would show.
        fresh.responseBuffer.fill(0x02);
        fresh.responseBuffer[0] = 0x83;
        std::vector<std::uint16_t> values;
        ResultCode result = 0;
        // Each function goes through its own call, with one register read or written.
        if (c.function == 3)
            result = tcpReadRegisters(fresh, 3, 0, 1, values);
        else if (c.function == 6)
            result = tcpWriteSingleRegister(fresh, 0, 0);
        else
            result = tcpWriteMultipleRegisters(fresh, 0, {0}, 1);
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST_F(TcpTransaction, ReceiveFailuresPassThrough)
{
    struct Case
    {
        std::string name;
        Bytes stream;
        bool errorAtEnd;
        // With errorAtEnd set the same partial streams must give RC_TCP_CONNECTION_LOST instead of
        // RC_TCP_TIMEOUT; the last case skips the id-0 frame, then times out waiting for the real
        // one.
        ResultCode expected;
    };
    const Bytes good = response(1, readTwoPdu);
    // clang-format off
    const std::vector<Case> cases = {
        { "silence",                {},                           false, RC_TCP_TIMEOUT },
        { "half a header",          Bytes(good.begin(), good.begin() + 3), false, RC_TCP_TIMEOUT },
        { "body short",             Bytes(good.begin(), good.end() - 1),   false, RC_TCP_TIMEOUT },
        { "error in the header",    Bytes(good.begin(), good.begin() + 3), true,  RC_TCP_CONNECTION_LOST },
        { "error in the body",      Bytes(good.begin(), good.end() - 1),   true,  RC_TCP_CONNECTION_LOST },
        { "stale, then silence",    response(0, readTwoPdu),      false, RC_TCP_TIMEOUT },
    };
    // clang-format on
    for (const auto& c : cases) {
        ModbusState fresh;
        auto owned = std::make_unique<ScriptedTcpConnection>();
        owned->stream = c.stream;
        owned->errorAtEnd = c.errorAtEnd;
        fresh.tcp.connection = std::move(owned);
        fresh.tcp.timeoutMs = 30;
        std::vector<std::uint16_t> values;
        EXPECT_EQ(tcpReadRegisters(fresh, 3, 0, 2, values), c.expected) << c.name;
    }
}

TEST_F(TcpTransaction, CounterAdvancesBeforeEveryFrameAndWraps)
{
    std::vector<std::uint16_t> values;
    // The counter advances before each frame: from 65534 the requests carry 65535, then 0 after
    // the wrap, then 1, where the counter ends.
    state.tcp.transactionId = 65534;
    connection->stream
        = response(65535, readTwoPdu) + response(0, readTwoPdu) + response(1, readTwoPdu);
    EXPECT_EQ(read2(values), 2);
    EXPECT_EQ(read2(values), 2); // carries 0 after 65535
    EXPECT_EQ(read2(values), 2);
    ASSERT_EQ(connection->sent.size(), 3u);
    EXPECT_EQ(connection->sent[0][0], 0xFF);
    EXPECT_EQ(connection->sent[0][1], 0xFF);
    EXPECT_EQ(connection->sent[1][0], 0x00);
    EXPECT_EQ(connection->sent[1][1], 0x00);
    EXPECT_EQ(connection->sent[2][1], 0x01);
    EXPECT_EQ(state.tcp.transactionId, 1);
}

TEST_F(TcpTransaction, ARejectedQuantityLeavesTheCounterAndSendsNothing)
{
    state.tcp.transactionId = 41;
    const std::vector<std::uint16_t> many(124, 1);
    std::vector<std::uint16_t> values;
    // Read quantities 0 and 126, and write quantities 0, 124 and 3 with only two values, are all
    // rejected before a frame is built: the counter stays 41, nothing is sent and tcpTxLength
    // stays 0.
    EXPECT_EQ(tcpReadRegisters(state, 3, 0, 0, values), RC_BAD_READ_COUNT);
    EXPECT_EQ(tcpReadRegisters(state, 4, 0, 126, values), RC_BAD_READ_COUNT);
    EXPECT_EQ(tcpWriteMultipleRegisters(state, 0, many, 0), RC_BAD_WRITE_COUNT);
    EXPECT_EQ(tcpWriteMultipleRegisters(state, 0, many, 124), RC_BAD_WRITE_COUNT);
    EXPECT_EQ(tcpWriteMultipleRegisters(state, 0, {1, 2}, 3), RC_BAD_WRITE_COUNT);
    EXPECT_EQ(state.tcp.transactionId, 41);
    EXPECT_TRUE(connection->sent.empty());
    EXPECT_EQ(state.tcpTxLength, 0u);
}

TEST_F(TcpTransaction, AFailedSendStillAdvancesTheCounterAndKeepsTheFrame)
{
    // With sendLimit 5 and then -1 the sends must fail, yet the counter still reaches 1 and then 2
    // and the built frame stays in tcpTxFrame.
    connection->sendLimit = 5;
    std::vector<std::uint16_t> values;
    EXPECT_EQ(read2(values), RC_TCP_SEND_FAILED);
    EXPECT_EQ(state.tcp.transactionId, 1);
    EXPECT_EQ(txFrame(),
        (Bytes {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));

    connection->sendLimit = -1;
    EXPECT_EQ(tcpWriteSingleRegister(state, 1, 3), RC_TCP_SEND_FAILED);
    EXPECT_EQ(state.tcp.transactionId, 2);
    EXPECT_EQ(txFrame(),
        (Bytes {0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x01, 0x00, 0x03}));
    // No receive is attempted after a failed send.
    EXPECT_TRUE(connection->receives.empty());
}

TEST(TcpTransactionWithoutConnection, NothingIsBuiltOrCounted)
{
    ModbusState state;
    state.tcp.transactionId = 7;
    std::vector<std::uint16_t> values;
    // Without a connection every call returns RC_TCP_NOT_CONNECTED and the counter keeps 7.
    EXPECT_EQ(tcpReadRegisters(state, 3, 0, 2, values), RC_TCP_NOT_CONNECTED);
    EXPECT_EQ(tcpWriteSingleRegister(state, 0, 0), RC_TCP_NOT_CONNECTED);
    EXPECT_EQ(tcpWriteMultipleRegisters(state, 0, {1}, 1), RC_TCP_NOT_CONNECTED);
    EXPECT_EQ(state.tcp.transactionId, 7);
}

} // namespace
} // namespace kalvenor
