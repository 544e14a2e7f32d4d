/*
 * Turns any ResultCode into the German text the operator sees. resultMessage tries an exact match
 * in the fixed table first, then the three exception bands, and otherwise shows the number. A band
 * hit recovers the device's exception byte as base minus code and passes it to exceptionText,
 * which takes the name from the shared exception table or falls back to decimal.
 */
#include "window_rules/result_code.h"

#include "protocol/modbus_exceptions.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

namespace kalvenor {

namespace {

// Pairs one fixed code with its text; the table is scanned front to back, so with a duplicate code
// the first entry wins.
struct FixedMessage
{
    ResultCode code;
    std::string_view text;
};

// clang-format off
constexpr std::array<FixedMessage, 27> fixedMessages { {
    { RC_NO_PORT,               "Kein geöffneter Port." },
    { RC_SEND_FAILED,           "Senden fehlgeschlagen." },
    { RC_BAD_READ_COUNT,        "Ungültige Anzahl Register (1..125)." },
    { RC_FC0304_SHORT,          "Antwort zu kurz / Timeout (FC03/04)." },
    { RC_FC0304_CRC,            "CRC-Fehler (FC03/04)." },
    { RC_FC0304_LENGTH,         "Unerwartete Länge (FC03/04)." },
    { RC_FC0304_BYTE_COUNT,     "ByteCount passt nicht." },
    { RC_FC06_SHORT,            "Antwort zu kurz / Timeout (FC06)." },
    { RC_FC06_CRC,              "CRC-Fehler (FC06)." },
    { RC_FC06_LENGTH,           "Unerwartete Länge (FC06)." },
    { RC_BAD_WRITE_COUNT,       "Ungültige Anzahl Register (1..123)." },
    { RC_FC16_SHORT,            "Antwort zu kurz / Timeout (FC16)." },
    { RC_FC16_CRC,              "CRC-Fehler (FC16)." },
    { RC_FC16_LENGTH,           "Unerwartete Länge (FC16)." },
    { RC_RTU_BAD_EXCEPTION,     "RTU: Ungültiger Exceptioncode – Stream unsynchron." },
    { RC_TCP_NOT_CONNECTED,     "TCP: Keine Verbindung offen." },
    { RC_TCP_SEND_FAILED,       "TCP: Senden fehlgeschlagen." },
    { RC_TCP_TIMEOUT,           "TCP: Timeout / Antwort zu kurz." },
    { RC_TCP_PROTOCOL_ID,       "TCP: ProtocolID ungleich 0." },
    { RC_TCP_MBAP_LENGTH,       "TCP: MBAP-Länge unplausibel." },
    { RC_TCP_CONNECTION_LOST,   "TCP: Verbindung abgebrochen." },
    { RC_TCP_TRANSACTION_ID,    "TCP: Transaction-ID passt nicht (falsche/alte Antwort?)." },
    { RC_TCP_BAD_EXCEPTION,     "TCP: Ungültiger Exceptioncode – Stream unsynchron." },
    { RC_TCP_UNIT_ID,           "TCP: Unit/Slave-ID passt nicht." },
    { RC_TCP_FC0304_BYTE_COUNT, "TCP (FC03/04): ByteCount passt nicht." },
    { RC_TCP_FC06_LENGTH,       "TCP (FC06): Unerwartete Antwortlänge." },
    { RC_TCP_FC16_LENGTH,       "TCP (FC16): Unerwartete Antwortlänge." },
} };

// clang-format on

// Each band is 256 codes wide, one for every possible exception byte.
struct Band
{
    ResultCode base;
    std::string_view prefix;
};
// The bases lie 256 apart, so the bands -256..-511, -512..-767 and -768..-1023 never overlap.
constexpr std::array<Band, 3> bands {{
    {RC_EXCEPTION_FC0304, "Modbus-Exception: "},
    {RC_EXCEPTION_FC06, "Modbus-Exception (FC06): "},
    {RC_EXCEPTION_FC16, "Modbus-Exception (FC16): "},
}};

} // namespace

std::string resultMessage(ResultCode code)
{
    // The fixed codes -1000 .. -1020 lie inside the FC16 band, so they are looked up first.
    for (const auto& fixed : fixedMessages) {
        if (fixed.code == code)
            return std::string(fixed.text);
    }
    for (const auto& band : bands) {
        // Example: -258 falls in the FC03/04 band (-258 <= -256 and -258 > -512), so e = -256 -
        // (-258) = 2 and the text is that band's prefix plus exceptionText(2).
        if (code <= band.base && code > band.base - 256)
            return std::string(band.prefix) + exceptionText(static_cast<int>(band.base - code));
    }
    // Reached by any unlisted code, including zero and positive success counts, e.g. -1050 gives
    // "Fehler -1050".
    return "Fehler " + std::to_string(code);
}

std::string exceptionText(int exceptionCode)
{
    const ModbusException* entry = findModbusException(exceptionCode);
    if (entry == nullptr)
        return "EXC " + std::to_string(exceptionCode);
    char code[8];
    // Two uppercase hex digits, e.g. 2 becomes " (02)"; the 8-byte buffer holds that for any byte
    // value 0..255.
    std::snprintf(code, sizeof code, " (%02X)", static_cast<unsigned>(exceptionCode));
    return entry->classicName + std::string(code);
}

} // namespace kalvenor
