/*
 * Turns a value given in published units into what a Modbus device takes for a point: a coil
 * state, a list of 16-bit registers, or a bit-field value to merge into a register that is read
 * first. prepareWrite refuses discrete inputs, input registers and non-writable points, then takes
 * one of four paths: coil words; non-numeric types handed to the encoder as text; numbers with
 * scale 1 and offset 0, encoded as written and range-checked on their decoded value; and scaled
 * numbers, with offset and scale undone before encoding. writeRequest turns a Coil or Registers
 * result into a request, and withField splices a BitField result into the register's current
 * contents. out is reset first, and every refusal comes back as a reason string.
 */
#include "acquire/writes.h"

#include "protocol/data_format.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>

namespace kalvenor::acquire {

namespace {

// Casting to unsigned char keeps bytes above 127 from reaching isspace as negative values.
std::string trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

// Lowers each byte, so "ON" and "True" match the coil words.
std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Accepts only text that strtod consumes to the end, so empty text or "3.5V" gives nullopt; "inf"
// and "nan" do parse, and the range and finiteness checks later deal with them.
std::optional<double> parseNumber(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size())
        return std::nullopt;
    return value;
}

// The shortest text that reads back as the same double: "30", "0.1", "1e+20".
std::string shortest(double value)
{
    char text[64];
    // to_chars with no format gives the shortest text that reads back exactly; 64 characters hold
    // any double.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

bool isIntegerType(DataType type)
{
    switch (type) {
    case DataType::U16:
    case DataType::S16:
    case DataType::U32:
    case DataType::S32:
    case DataType::U64:
    case DataType::S64:
        return true;
    default:
        return false;
    }
}

bool isFloatType(DataType type) { return type == DataType::F32 || type == DataType::F64; }

// With no bound set, any value passes, NaN included; with a bound, NaN is refused by name because
// it compares false against both bounds. Example: max 100 and value 120 give "above max 100: 120".
std::optional<std::string> checkRange(const PointPlan& point, double value, const std::string& text)
{
    if (!point.writeMin && !point.writeMax)
        return std::nullopt;
    if (std::isnan(value))
        return "not a number within the write range: '" + text + "'";
    if (point.writeMin && value < *point.writeMin)
        return "below min " + shortest(*point.writeMin) + ": " + text;
    if (point.writeMax && value > *point.writeMax)
        return "above max " + shortest(*point.writeMax) + ": " + text;
    return std::nullopt;
}

// Registers {10, 11} give "0x000A 0x000B".
std::string registersText(const std::vector<std::uint16_t>& registers)
{
    std::string text;
    for (std::uint16_t r : registers) {
        char word[8];
        std::snprintf(word, sizeof word, "0x%04X", r);
        text += (text.empty() ? "" : " ") + std::string(word);
    }
    return text;
}

} // namespace

std::optional<std::string> prepareWrite(
    const PointPlan& point, std::string_view value, PreparedWrite& out)
{
    // Clears anything a reused out held from an earlier write.
    out = PreparedWrite {};
    // Discrete inputs and input registers cannot be written over Modbus, so they are refused
    // before the writable flag is checked.
    if (point.table == Table::Discrete || point.table == Table::Input)
        return std::string("point is read-only (") + tableName(point.table) + ")";
    if (!point.writable)
        return std::string("point is not writable");
    const std::string text = trimmed(value);

    if (point.table == Table::Coil) {
        const std::string word = lowered(text);
        // Only these six words are taken, after trimming and lowering; "yes" or "2" is refused and
        // quoted as given.
        if (word == "true" || word == "on" || word == "1")
            out.coil = true;
        else if (word == "false" || word == "off" || word == "0")
            out.coil = false;
        else
            return "not a coil state (true/false, on/off, 1/0): '" + text + "'";
        out.kind = PreparedWrite::Kind::Coil;
        // raw is "on" or "off" whichever accepted word was given.
        out.raw = out.coil ? "on" : "off";
        return std::nullopt;
    }

    // Exact comparisons: only scale exactly 1 with offset exactly 0 takes the as-written path
    // below.
    const bool identity = point.scale == 1.0 && point.offset == 0.0;
    const bool numericType = point.bitWidth > 0 || isIntegerType(point.type) || isFloatType(point.type);
    if (!numericType) {
        // hex, bin and ascii go to the device as written.
        std::vector<std::uint16_t> registers;
        // Only ASCII passes the point's count to the encoder; the other non-numeric types pass 0.
        if (auto why = encodeValue(text, point.type, point.order, registers,
                point.type == DataType::Ascii ? point.count : 0))
            return why;
        out.registers = std::move(registers);
        out.raw = registersText(out.registers);
        return std::nullopt;
    }

    if (identity && point.bitWidth == 0) {
        // The text goes to the encoder as written, so 64-bit integers stay exact and 0x/0b
        // forms work; the range is checked on the value read back from the registers.
        std::vector<std::uint16_t> registers;
        std::string exact = text;
        if (auto why = encodeValue(exact, point.type, point.order, registers)) {
            // A whole number written the way floats are ("1000.0", "1e3", as JSON tools
            // like to) is still that integer; anything else keeps the encoder's reason.
            const std::optional<double> number = parseNumber(text);
            // The fallback applies only to integer types and to text strtod reads fully with no
            // fractional part and magnitude at most 2^53, where doubles still hold every integer.
            // "1e3" becomes "1000"; "1.5" keeps the encoder's first reason.
            if (!isIntegerType(point.type) || !number || std::nearbyint(*number) != *number
                || std::fabs(*number) > 9007199254740992.0)
                return why;
            char whole[48];
            // %.0f prints without an exponent, and adding 0.0 makes "-0.0" print as "0".
            std::snprintf(whole, sizeof whole, "%.0f", *number + 0.0);
            exact = whole;
            if (auto still = encodeValue(exact, point.type, point.order, registers))
                return still;
        }
        // The range is checked on the value the registers hold, so a 0x or 0b form is judged by
        // its number: "0x10" for a u16 with max 10 decodes to 16 and is refused. A string value or
        // an empty decode leaves 0 to be checked.
        const std::vector<DataValue> back = decodeRegisters(registers, point.type, point.order);
        double number = 0;
        if (!back.empty()) {
            std::visit(
                [&number](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (!std::is_same_v<T, std::string>)
                        number = static_cast<double>(v);
                },
                back.front());
        }
        if (auto why = checkRange(point, number, text))
            return why;
        out.registers = std::move(registers);
        // raw is the text actually encoded, which is the whole-number form when the fallback was
        // used.
        out.raw = exact;
        return std::nullopt;
    }

    // On the scaled path the range applies to the published value, before offset and scale are
    // undone.
    const std::optional<double> published = parseNumber(text);
    if (!published)
        return "not a number: '" + text + "'";
    if (auto why = checkRange(point, *published, text))
        return why;
    // Without this check, the division below would give infinity or NaN.
    if (point.scale == 0.0)
        return std::string("scale 0 cannot be undone");

    // What the device holds: (published - offset) / scale, whole for integers and bit fields.
    double raw = (*published - point.offset) / point.scale;
    std::string rawText;
    const bool whole = point.bitWidth > 0 || isIntegerType(point.type);
    if (whole) {
        // Float types skip this check and go to the encoder as shortest() prints them.
        if (!std::isfinite(raw))
            return "not a finite number: '" + text + "'";
        // Rounding is needed: published 23.5 with scale 0.1 and offset 0 divides to
        // 234.99999999999997, which becomes 235 and prints as "235".
        raw = std::nearbyint(raw) + 0.0; // + 0.0 turns -0 into 0
        char exact[48];
        std::snprintf(exact, sizeof exact, "%.0f", raw);
        rawText = exact;
    } else {
        rawText = shortest(raw);
    }

    if (point.bitWidth > 0) {
        // A 4-bit field has limit 15, so raw -1 or 16 is refused with "0..15".
        const double limit = static_cast<double>((1u << point.bitWidth) - 1u);
        if (raw < 0 || raw > limit)
            return "as raw " + rawText + ": out of range for a " + std::to_string(point.bitWidth)
                + "-bit field (0.." + shortest(limit) + ")";
        out.kind = PreparedWrite::Kind::BitField;
        // raw is whole and within 0..limit here, so the cast keeps its value; it is stored
        // unshifted.
        out.field = static_cast<std::uint16_t>(raw);
        out.raw = rawText;
        return std::nullopt;
    }

    std::vector<std::uint16_t> registers;
    // The prefix shows the number after scaling, because the encoder's reason refers to that
    // number rather than to what the caller typed.
    if (auto why = encodeValue(rawText, point.type, point.order, registers))
        return "as raw " + rawText + ": " + *why;
    out.registers = std::move(registers);
    out.raw = rawText;
    return std::nullopt;
}

Pdu writeRequest(const PointPlan& point, const PreparedWrite& write)
{
    if (write.kind == PreparedWrite::Kind::Coil)
        return pduWriteSingleCoil(point.address, write.coil);
    // Both requests use the point's address. One register goes as a single-register write;
    // otherwise the registers go as a multiple-register write.
    if (write.registers.size() == 1)
        return pduWriteSingleRegister(point.address, write.registers.front());
    return pduWriteMultipleRegisters(point.address, write.registers);
}

std::uint16_t withField(const PointPlan& point, std::uint16_t current, std::uint16_t field)
{
    // With bitOffset 4 and bitWidth 3 the mask is 0x0070. Field 5 is placed as 0x0050, and any
    // field bits above the width are cut off by the mask. A current value of 0xFFFF becomes
    // 0xFFDF.
    const unsigned mask = ((1u << point.bitWidth) - 1u) << point.bitOffset;
    const unsigned placed = (static_cast<unsigned>(field) << point.bitOffset) & mask;
    return static_cast<std::uint16_t>((current & ~mask) | placed);
}

} // namespace kalvenor::acquire
