#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kalvenor {

// How a run of 16-bit registers is read as values, and values are written as registers.
enum class DataType
{
    U16, // unsigned 16-bit, one register
    S16, // signed 16-bit (two's complement), one register
    Hex, // one register shown as 0x0000..0xFFFF
    Bin, // one register shown as 0b followed by 16 binary digits
    U32, // unsigned 32-bit, two registers
    S32, // signed 32-bit, two registers
    U64, // unsigned 64-bit, four registers
    S64, // signed 64-bit, four registers
    F32, // IEEE 754 single precision, two registers
    F64, // IEEE 754 double precision, four registers
    Ascii, // a string over the whole run, two characters a register
};

// Where the bytes of a value lie in its registers. Write the value's bytes most significant first
// as A B C D (E F G H for 64 bits); the order names the bytes as they follow each other on the
// wire, register after register, high byte first in each:
//   ABCD  registers most significant first, high byte first in each (Modbus's own big-endian)
//   CDAB  registers least significant first, high byte first in each ("word swap")
//   BADC  registers most significant first, the two bytes swapped in each ("byte swap")
//   DCBA  registers least significant first, bytes swapped in each: fully little-endian
// For 64 bits CDAB is GH EF CD AB and DCBA is HG FE DC BA. A one-register value has only the
// byte swap: BADC and DCBA swap its two bytes, CDAB leaves it as ABCD. An ASCII string is a value
// of as many bytes as its registers hold, first character first, so BADC reads strings stored
// low byte first.
enum class WordOrder
{
    ABCD,
    CDAB,
    BADC,
    DCBA,
};

// Names as the command line spells them: "u16", "s16", "hex", "bin", "u32", "s32", "u64", "s64",
// "f32", "f64", "ascii"; orders "ABCD", "CDAB", "BADC", "DCBA". Parsing ignores letter case.
const char* dataTypeName(DataType type);
std::optional<DataType> parseDataType(std::string_view name);
const char* wordOrderName(WordOrder order);
std::optional<WordOrder> parseWordOrder(std::string_view name);

// Registers one value of the type takes: 1, 2 or 4; 0 for Ascii, whose length is the run's.
int registersPerValue(DataType type);

// One decoded value: unsigned integers (u16, u32, u64), signed integers (s16, s32, s64), floats
// (f32 and f64 as double; an f32 is the double nearest to its shortest decimal form, so 0.1f
// prints as 0.1), or text (hex and bin in their written form, ascii strings).
using DataValue = std::variant<std::uint64_t, std::int64_t, double, std::string>;

// Decodes registers as consecutive values of the type. The register count must be a multiple of
// registersPerValue(type); surplus registers at the end are ignored. Ascii gives one string of
// all the run's bytes with trailing NUL bytes removed; bytes outside printable ASCII (0x20..0x7E)
// and the backslash are written as \xHH, so the text is always valid UTF-8 and shows what the
// device holds.
std::vector<DataValue> decodeRegisters(
    const std::vector<std::uint16_t>& registers, DataType type, WordOrder order);

// The value as text for tables and CSV: integers in decimal, floats in the shortest form that
// reads back the same ("nan", "inf", "-inf", "-0" included), text as it is.
std::string formatValue(const DataValue& value);

// Encodes one value given as text and appends its registers to out. Integers take decimal,
// "0x" hexadecimal or "0b" binary with an optional sign; hex and bin also take bare digits.
// Floats take decimal or exponent notation, "nan", "inf" and "-inf". Ascii takes printable
// ASCII and fills asciiRegisters registers (0: as many as the text needs, rounded up; an odd
// length ends with a NUL byte), padded with NUL bytes. On failure out is left as it was and the
// reason is returned: "not a number: 'x'", "out of range for s16 (-32768..32767): '40000'",
// "string too long: 5 characters for 2 registers", "not printable ASCII: byte 3 is 0xC3".
std::optional<std::string> encodeValue(std::string_view text, DataType type, WordOrder order,
    std::vector<std::uint16_t>& out, int asciiRegisters = 0);

} // namespace kalvenor
