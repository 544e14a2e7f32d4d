/*
 * Pins down how resultMessage turns a ResultCode into display text and how exceptionText names a
 * Modbus exception code. Each code in the fixed table maps to its own distinct text. Three bands
 * of 256 codes, starting at -256, -512 and -768, map to an exception text built from the offset
 * into the band. Any other value prints as "Fehler" followed by its decimal number. A fixed code
 * inside a band keeps its own text, so the fixed lookup has to win over the band arithmetic.
 */
#include "window_rules/result_code.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kalvenor {
namespace {

// clang-format off
const std::vector<std::pair<ResultCode, std::string>> fixedCodes = {
    { -1,    "Kein geöffneter Port." },
    { -2,    "Senden fehlgeschlagen." },
    { -10,   "Ungültige Anzahl Register (1..125)." },
    { -20,   "Antwort zu kurz / Timeout (FC03/04)." },
    { -21,   "CRC-Fehler (FC03/04)." },
    { -22,   "Unerwartete Länge (FC03/04)." },
    { -23,   "ByteCount passt nicht." },
    { -30,   "Antwort zu kurz / Timeout (FC06)." },
    { -31,   "CRC-Fehler (FC06)." },
    { -32,   "Unerwartete Länge (FC06)." },
    { -40,   "Ungültige Anzahl Register (1..123)." },
    { -41,   "Antwort zu kurz / Timeout (FC16)." },
    { -42,   "CRC-Fehler (FC16)." },
    { -43,   "Unerwartete Länge (FC16)." },
    { -52,   "RTU: Ungültiger Exceptioncode \u2013 Stream unsynchron." },
    { -1000, "TCP: Keine Verbindung offen." },
    { -1001, "TCP: Senden fehlgeschlagen." },
    { -1010, "TCP: Timeout / Antwort zu kurz." },
    { -1011, "TCP: ProtocolID ungleich 0." },
    { -1012, "TCP: MBAP-Länge unplausibel." },
    { -1013, "TCP: Verbindung abgebrochen." },
    { -1014, "TCP: Transaction-ID passt nicht (falsche/alte Antwort?)." },
    { -1015, "TCP: Ungültiger Exceptioncode \u2013 Stream unsynchron." },
    { -1016, "TCP: Unit/Slave-ID passt nicht." },
    { -1020, "TCP (FC03/04): ByteCount passt nicht." },
    { -1030, "TCP (FC06): Unerwartete Antwortlänge." },
    { -1040, "TCP (FC16): Unerwartete Antwortlänge." },
};
// clang-format on

TEST(ResultMessage, EveryFixedCodeHasItsOwnText)
{
    // Collecting each returned text in a set catches two codes that share one text, because
    // duplicates collapse and the set ends up smaller than the table.
    std::set<std::string> texts;
    for (const auto& [code, text] : fixedCodes) {
        // Streaming the code into the failure output shows which row broke, since the loop
        // otherwise reports only the assertion.
        EXPECT_EQ(resultMessage(code), text) << code;
        texts.insert(resultMessage(code));
    }
    // The 27 table rows must yield 27 distinct strings.
    EXPECT_EQ(texts.size(), fixedCodes.size()) << "two fixed codes share a text";
}

// Also fixes the three exception band bases -256, -512 and -768, which have no row in fixedCodes
// because their text comes from the band rule.
TEST(ResultMessage, NamedConstantsCarryTheirValues)
{
    // The names are what producers use; a swapped pair would show the wrong text.
    const std::vector<std::pair<ResultCode, ResultCode>> pairs = {
        {RC_NO_PORT, -1},
        {RC_SEND_FAILED, -2},
        {RC_BAD_READ_COUNT, -10},
        {RC_FC0304_SHORT, -20},
        {RC_FC0304_CRC, -21},
        {RC_FC0304_LENGTH, -22},
        {RC_FC0304_BYTE_COUNT, -23},
        {RC_FC06_SHORT, -30},
        {RC_FC06_CRC, -31},
        {RC_FC06_LENGTH, -32},
        {RC_BAD_WRITE_COUNT, -40},
        {RC_FC16_SHORT, -41},
        {RC_FC16_CRC, -42},
        {RC_FC16_LENGTH, -43},
        {RC_RTU_BAD_EXCEPTION, -52},
        {RC_TCP_NOT_CONNECTED, -1000},
        {RC_TCP_SEND_FAILED, -1001},
        {RC_TCP_TIMEOUT, -1010},
        {RC_TCP_PROTOCOL_ID, -1011},
        {RC_TCP_MBAP_LENGTH, -1012},
        {RC_TCP_CONNECTION_LOST, -1013},
        {RC_TCP_TRANSACTION_ID, -1014},
        {RC_TCP_BAD_EXCEPTION, -1015},
        {RC_TCP_UNIT_ID, -1016},
        {RC_TCP_FC0304_BYTE_COUNT, -1020},
        {RC_TCP_FC06_LENGTH, -1030},
        {RC_TCP_FC16_LENGTH, -1040},
        {RC_EXCEPTION_FC0304, -256},
        {RC_EXCEPTION_FC06, -512},
        {RC_EXCEPTION_FC16, -768},
    };
    for (const auto& [constant, value] : pairs)
        EXPECT_EQ(constant, value);
}

// The exception number is the band base minus the code, so -266 is -256 minus 10 and reads as
// GATEWAY PATH UNAVAILABLE (0A). Likewise -1017 gives -768 - (-1017) = 249. The first band carries
// no function tag, FC06 spans -512..-767 and FC16 spans -768..-1023. Numbers without a name take
// exceptionText's "EXC n" form.
TEST(ResultMessage, ExceptionBandsAndTheirEdges)
{
    // clang-format off
    const std::vector<std::pair<ResultCode, std::string>> cases = {
        { -256,  "Modbus-Exception: EXC 0" },
        { -257,  "Modbus-Exception: ILLEGAL FUNCTION (01)" },
        { -258,  "Modbus-Exception: ILLEGAL DATA ADDRESS (02)" },
        { -259,  "Modbus-Exception: ILLEGAL DATA VALUE (03)" },
        { -260,  "Modbus-Exception: SLAVE DEVICE FAILURE (04)" },
        { -261,  "Modbus-Exception: ACKNOWLEDGE (05)" },
        { -262,  "Modbus-Exception: SLAVE DEVICE BUSY (06)" },
        { -264,  "Modbus-Exception: MEMORY PARITY ERROR (08)" },
        { -266,  "Modbus-Exception: GATEWAY PATH UNAVAILABLE (0A)" },
        { -267,  "Modbus-Exception: GATEWAY TARGET FAILED (0B)" },
        { -263,  "Modbus-Exception: EXC 7" },
        { -511,  "Modbus-Exception: EXC 255" },
        { -512,  "Modbus-Exception (FC06): EXC 0" },
        { -513,  "Modbus-Exception (FC06): ILLEGAL FUNCTION (01)" },
        { -514,  "Modbus-Exception (FC06): ILLEGAL DATA ADDRESS (02)" },
        { -518,  "Modbus-Exception (FC06): SLAVE DEVICE BUSY (06)" },
        { -522,  "Modbus-Exception (FC06): GATEWAY PATH UNAVAILABLE (0A)" },
        { -519,  "Modbus-Exception (FC06): EXC 7" },
        { -767,  "Modbus-Exception (FC06): EXC 255" },
        { -768,  "Modbus-Exception (FC16): EXC 0" },
        { -771,  "Modbus-Exception (FC16): ILLEGAL DATA VALUE (03)" },
        { -776,  "Modbus-Exception (FC16): MEMORY PARITY ERROR (08)" },
        { -779,  "Modbus-Exception (FC16): GATEWAY TARGET FAILED (0B)" },
        { -1023, "Modbus-Exception (FC16): EXC 255" },
        // Gaps between the fixed codes inside the FC16 band still read as exceptions.
        { -1017, "Modbus-Exception (FC16): EXC 249" },
        { -999,  "Modbus-Exception (FC16): EXC 231" },
    };
    // clang-format on
    for (const auto& [code, text] : cases)
        EXPECT_EQ(resultMessage(code), text) << code;
}

// -1010, -1020 and -1000 all lie inside -768..-1023, so the fixed codes must be tried before the
// band arithmetic, which would read -1010 as FC16 exception 242.
TEST(ResultMessage, FixedCodesInsideTheFc16BandKeepTheirOwnText)
{
    EXPECT_EQ(resultMessage(-1010), "TCP: Timeout / Antwort zu kurz.");
    EXPECT_EQ(resultMessage(-1020), "TCP (FC03/04): ByteCount passt nicht.");
    EXPECT_EQ(resultMessage(-1000), "TCP: Keine Verbindung offen.");
}

// Values just outside the bands (-255 above the first, -1024 below the last), gaps between fixed
// codes (-3, -11, -1031), zero and positive values all fall back. The 64-bit extremes show the
// number printed at full width with its sign.
TEST(ResultMessage, AnyOtherCodeShowsItsNumber)
{
    // clang-format off
    const std::vector<std::pair<ResultCode, std::string>> cases = {
        { -3,    "Fehler -3" },
        { -11,   "Fehler -11" },
        { -255,  "Fehler -255" },
        { -1024, "Fehler -1024" },
        { -1031, "Fehler -1031" },
        { 0,     "Fehler 0" },
        { 5,     "Fehler 5" },
        { INT64_MIN, "Fehler -9223372036854775808" },
        { INT64_MAX, "Fehler 9223372036854775807" },
    };
    // clang-format on
    for (const auto& [code, text] : cases)
        EXPECT_EQ(resultMessage(code), text) << code;
}

// Only 1-6, 8, 10 and 11 have names, each followed by its value as two hex digits (10 shows as
// 0A). Every other int, including 0, 7, 9, 255 and negatives, prints as EXC with its decimal
// value.
TEST(ExceptionText, NamedCodesAndTheFallback)
{
    // clang-format off
    const std::vector<std::pair<int, std::string>> cases = {
        { 1,  "ILLEGAL FUNCTION (01)" },
        { 2,  "ILLEGAL DATA ADDRESS (02)" },
        { 3,  "ILLEGAL DATA VALUE (03)" },
        { 4,  "SLAVE DEVICE FAILURE (04)" },
        { 5,  "ACKNOWLEDGE (05)" },
        { 6,  "SLAVE DEVICE BUSY (06)" },
        { 8,  "MEMORY PARITY ERROR (08)" },
        { 10, "GATEWAY PATH UNAVAILABLE (0A)" },
        { 11, "GATEWAY TARGET FAILED (0B)" },
        { 0,  "EXC 0" },
        { 7,  "EXC 7" },
        { 9,  "EXC 9" },
        { 12, "EXC 12" },
        { 255, "EXC 255" },
        { -1, "EXC -1" },
    };
    // clang-format on
    for (const auto& [code, text] : cases)
        EXPECT_EQ(exceptionText(code), text) << code;
}

} // namespace
} // namespace kalvenor
