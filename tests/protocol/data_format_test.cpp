/*
 * Table-driven checks for turning typed values into 16-bit Modbus registers and back. Each row of
 * `cases` is used in both directions: `encodeValue` must turn the text into exactly those
 * registers, and `decodeRegisters` followed by `formatValue` must turn the registers back into
 * text. The remaining tests cover separate points. They check which variant alternative a decoded
 * value holds and how a run longer than one value is split. They check how ascii padding and odd
 * bytes are shown, and the exact refusal messages, with the output left untouched when a value is
 * refused. They also check that type and word-order names parse and round-trip.
 */
#include "protocol/data_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kalvenor {
namespace {

using Registers = std::vector<std::uint16_t>;

// One row, checked both ways. Encoding `text` must give `registers`. Decoding `registers` must
// give `shown`, or `text` itself when `shown` is empty; for example, u16 "0x00ff" encodes to
// {0x00FF} and reads back as "255".
struct Case
{
    DataType type;
    WordOrder order;
    // Passed to `encodeValue` as it stands, including any sign and any 0x or 0b prefix.
    std::string text; // as written on the command line
    // The registers after the word order's swaps, in the order they travel. For example, u32
    // 0x11223344 in CDAB is {0x3344, 0x1122}, and in BADC it is {0x2211, 0x4433}.
    Registers registers; // as on the wire
    // Empty means decoding must reproduce `text` exactly. It is set only where the input is not in
    // the form the formatter prints, such as a prefix, a '+' sign or an exponent.
    std::string shown; // as read back; empty: the same as text
};

using T = DataType;
using O = WordOrder;

// clang-format off
const std::vector<Case> cases = {
    // One register: only the byte swap applies.
    {T::U16, O::ABCD, "4660",       {0x1234}, ""},
    {T::U16, O::CDAB, "4660",       {0x1234}, ""},
    {T::U16, O::BADC, "4660",       {0x3412}, ""},
    {T::U16, O::DCBA, "4660",       {0x3412}, ""},
    {T::U16, O::ABCD, "65535",      {0xFFFF}, ""},
    {T::U16, O::ABCD, "0x00ff",     {0x00FF}, "255"},
    {T::U16, O::ABCD, "0b101",      {0x0005}, "5"},
    {T::S16, O::ABCD, "-1",         {0xFFFF}, ""},
    {T::S16, O::ABCD, "-32768",     {0x8000}, ""},
    {T::S16, O::ABCD, "32767",      {0x7FFF}, ""},
    {T::S16, O::BADC, "-2",         {0xFEFF}, ""},
    {T::S16, O::ABCD, "-0",         {0x0000}, "0"},
    {T::Hex, O::ABCD, "0x00FF",     {0x00FF}, ""},
    {T::Hex, O::ABCD, "ff",         {0x00FF}, "0x00FF"},
    {T::Hex, O::ABCD, "0b1",        {0x00B1}, "0x00B1"}, // bare hex digits, not a binary prefix
    {T::Hex, O::DCBA, "0x1234",     {0x3412}, ""},
    {T::Bin, O::ABCD, "0b1000000000000001", {0x8001}, ""},
    {T::Bin, O::ABCD, "11",         {0x0003}, "0b0000000000000011"},
    // 32 bits: 0x11223344 in each order.
    {T::U32, O::ABCD, "287454020",  {0x1122, 0x3344}, ""},
    {T::U32, O::CDAB, "287454020",  {0x3344, 0x1122}, ""},
    {T::U32, O::BADC, "287454020",  {0x2211, 0x4433}, ""},
    {T::U32, O::DCBA, "287454020",  {0x4433, 0x2211}, ""},
    {T::U32, O::ABCD, "4294967295", {0xFFFF, 0xFFFF}, ""},
    {T::S32, O::ABCD, "-2147483648", {0x8000, 0x0000}, ""},
    {T::S32, O::CDAB, "-2147483648", {0x0000, 0x8000}, ""},
    {T::S32, O::DCBA, "-2147483648", {0x0000, 0x0080}, ""},
    {T::S32, O::ABCD, "2147483647", {0x7FFF, 0xFFFF}, ""},
    {T::S32, O::BADC, "-2",         {0xFFFF, 0xFEFF}, ""},
    // 64 bits: 0x1122334455667788 in each order.
    {T::U64, O::ABCD, "1234605616436508552", {0x1122, 0x3344, 0x5566, 0x7788}, ""},
    {T::U64, O::CDAB, "1234605616436508552", {0x7788, 0x5566, 0x3344, 0x1122}, ""},
    {T::U64, O::BADC, "1234605616436508552", {0x2211, 0x4433, 0x6655, 0x8877}, ""},
    {T::U64, O::DCBA, "1234605616436508552", {0x8877, 0x6655, 0x4433, 0x2211}, ""},
    {T::U64, O::ABCD, "18446744073709551615", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, ""},
    {T::U64, O::ABCD, "0x1122334455667788", {0x1122, 0x3344, 0x5566, 0x7788}, "1234605616436508552"},
    {T::S64, O::ABCD, "-9223372036854775808", {0x8000, 0x0000, 0x0000, 0x0000}, ""},
    {T::S64, O::DCBA, "-9223372036854775808", {0x0000, 0x0000, 0x0000, 0x0080}, ""},
    {T::S64, O::ABCD, "9223372036854775807", {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}, ""},
    {T::S64, O::CDAB, "-1",         {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, ""},
    // Floats: 1.5f is 0x3FC00000, 1.5 is 0x3FF8000000000000.
    {T::F32, O::ABCD, "1.5",        {0x3FC0, 0x0000}, ""},
    {T::F32, O::CDAB, "1.5",        {0x0000, 0x3FC0}, ""},
    {T::F32, O::BADC, "1.5",        {0xC03F, 0x0000}, ""},
    {T::F32, O::DCBA, "1.5",        {0x0000, 0xC03F}, ""},
    {T::F32, O::ABCD, "0.1",        {0x3DCC, 0xCCCD}, ""}, // shortest float text, not 0.100000001...
    {T::F32, O::ABCD, "-0",         {0x8000, 0x0000}, ""},
    {T::F32, O::ABCD, "+2.5e3",     {0x451C, 0x4000}, "2500"},
    {T::F32, O::ABCD, "inf",        {0x7F80, 0x0000}, ""},
    {T::F32, O::ABCD, "-inf",       {0xFF80, 0x0000}, ""},
    {T::F32, O::ABCD, "nan",        {0x7FC0, 0x0000}, ""},
    {T::F32, O::ABCD, "1e-45",      {0x0000, 0x0001}, ""}, // smallest denormal
    {T::F32, O::ABCD, "3.4028235e+38", {0x7F7F, 0xFFFF}, ""},
    {T::F64, O::ABCD, "1.5",        {0x3FF8, 0x0000, 0x0000, 0x0000}, ""},
    {T::F64, O::CDAB, "1.5",        {0x0000, 0x0000, 0x0000, 0x3FF8}, ""},
    {T::F64, O::BADC, "1.5",        {0xF83F, 0x0000, 0x0000, 0x0000}, ""},
    {T::F64, O::DCBA, "1.5",        {0x0000, 0x0000, 0x0000, 0xF83F}, ""},
    {T::F64, O::ABCD, "0.1",        {0x3FB9, 0x9999, 0x9999, 0x999A}, ""},
    {T::F64, O::ABCD, "-0",         {0x8000, 0x0000, 0x0000, 0x0000}, ""},
    {T::F64, O::ABCD, "5e-324",     {0x0000, 0x0000, 0x0000, 0x0001}, ""},
    {T::F64, O::ABCD, "-inf",       {0xFFF0, 0x0000, 0x0000, 0x0000}, ""},
    // Strings: first character first; the run's byte order as for numbers.
    {T::Ascii, O::ABCD, "Kalv",     {0x4B61, 0x6C76}, ""},
    {T::Ascii, O::BADC, "Kalv",     {0x614B, 0x766C}, ""},
    {T::Ascii, O::CDAB, "Kalv",     {0x6C76, 0x4B61}, ""},
    {T::Ascii, O::DCBA, "Kalv",     {0x766C, 0x614B}, ""},
    {T::Ascii, O::ABCD, "abc",      {0x6162, 0x6300}, ""}, // odd length: NUL in the last low byte
    {T::Ascii, O::BADC, "abc",      {0x6261, 0x0063}, ""},
    {T::Ascii, O::ABCD, "a b",      {0x6120, 0x6200}, ""},
};
// clang-format on

std::string label(const Case& c)
{
    // Names the failing row in messages, for example "u32 CDAB '287454020'".
    return std::string(dataTypeName(c.type)) + " " + wordOrderName(c.order) + " '" + c.text + "'";
}

TEST(DataFormat, EncodesTextToRegistersInEveryOrder)
{
    for (const auto& c : cases) {
        // Starts empty for every row, so the equality below sees everything `encodeValue` produced
        // for this row alone.
        Registers out;
        const auto error = encodeValue(c.text, c.type, c.order, out);
        // `error` holds a message only on refusal; `value_or("")` keeps the stream output empty
        // when there is none.
        EXPECT_FALSE(error) << label(c) << ": " << error.value_or("");
        EXPECT_EQ(out, c.registers) << label(c);
    }
}

TEST(DataFormat, DecodesRegistersToTextInEveryOrder)
{
    for (const auto& c : cases) {
        const auto values = decodeRegisters(c.registers, c.type, c.order);
        // Each row holds exactly one value's worth of registers, so exactly one decoded value must
        // come back.
        ASSERT_EQ(values.size(), 1u) << label(c);
        // A row with no `shown` expects the decoded text to equal the encoded input.
        EXPECT_EQ(formatValue(values[0]), c.shown.empty() ? c.text : c.shown) << label(c);
    }
}

TEST(DataFormat, DecodedValuesKeepTheirKind)
{
    // `std::get` throws if the variant holds another alternative, which fails the test. So these
    // lines pin the kinds: unsigned types decode to `uint64_t`, signed types to `int64_t`, and
    // floats to `double`.
    const auto u64 = decodeRegisters({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, T::U64, O::ABCD);
    EXPECT_EQ(std::get<std::uint64_t>(u64.at(0)), std::numeric_limits<std::uint64_t>::max());
    const auto s32 = decodeRegisters({0x8000, 0x0000}, T::S32, O::ABCD);
    // The s32 value must be sign-extended into the 64-bit alternative, so 0x80000000 reads as
    // -2147483648 and not as 2147483648.
    EXPECT_EQ(std::get<std::int64_t>(s32.at(0)), std::numeric_limits<std::int32_t>::min());
    const auto f32 = decodeRegisters({0x3DCC, 0xCCCD}, T::F32, O::ABCD);
    // The expected value is the double literal 0.1. The decoded f32 must therefore equal it
    // exactly, not the float 0.1f widened to 0.100000001490116...
    EXPECT_EQ(std::get<double>(f32.at(0)), 0.1);
    const auto negativeZero = decodeRegisters({0x8000, 0, 0, 0}, T::F64, O::ABCD);
    // Negative zero compares equal to 0.0, so only `signbit` can tell that the sign survived
    // decoding.
    EXPECT_TRUE(std::signbit(std::get<double>(negativeZero.at(0))));
    // A NaN never compares equal to anything, including itself, so `isnan` is the only usable
    // check.
    const auto nan = decodeRegisters({0x7FF8, 0, 0, 1}, T::F64, O::ABCD);
    EXPECT_TRUE(std::isnan(std::get<double>(nan.at(0))));
    const auto denormal = decodeRegisters({0x0000, 0x0001}, T::F32, O::ABCD);
    // The f32 bit pattern 0x00000001 is about 1.4e-45. The two bounds show it stayed a denormal
    // rather than becoming zero or something larger.
    EXPECT_GT(std::get<double>(denormal.at(0)), 0.0);
    EXPECT_LT(std::get<double>(denormal.at(0)), 2e-45);
}

TEST(DataFormat, DecodesARunIntoConsecutiveValuesAndIgnoresASurplus)
{
    // u32 takes two registers per value. Five registers give two values, and the fifth register
    // (0x0009) is dropped.
    const Registers run = {0x0000, 0x0001, 0x0000, 0x0002, 0x0009};
    const auto values = decodeRegisters(run, T::U32, O::ABCD);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(std::get<std::uint64_t>(values[0]), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(values[1]), 2u);

    // s16 takes one register per value, so three registers give three values.
    const auto words = decodeRegisters({1, 2, 3}, T::S16, O::ABCD);
    EXPECT_EQ(words.size(), 3u);
}

TEST(DataFormat, AsciiShowsTrailingPaddingAsNothingAndOddBytesEscaped)
{
    // clang-format off
    const std::vector<std::pair<Registers, std::string>> rows = {
        {{0x4142, 0x0000, 0x0000}, "AB"},
        {{0x4100, 0x4200},         "A\\x00B"},
        {{0x41C3, 0xA40A},         "A\\xC3\\xA4\\x0A"},
        {{0x5C41},                 "\\x5CA"},
        {{0x0000},                 ""},
    };
    // clang-format on
    for (const auto& [registers, text] : rows)
        EXPECT_EQ(formatValue(decodeRegisters(registers, T::Ascii, O::ABCD).at(0)), text);
}

TEST(DataFormat, AsciiFillsTheGivenRunWithNulBytes)
{
    Registers out;
    // The fifth argument is the register count of the run. "AB" fills the first register, and the
    // other two must come out as NUL bytes.
    EXPECT_FALSE(encodeValue("AB", T::Ascii, O::ABCD, out, 3));
    EXPECT_EQ(out, (Registers {0x4142, 0x0000, 0x0000}));
}

TEST(DataFormat, RefusesValuesWithAPreciseReason)
{
    // clang-format off
    const std::vector<std::tuple<DataType, std::string, int, std::string>> rows = {
        {T::U16, "65536",  0, "out of range for u16 (0..65535): '65536'"},
        {T::U16, "-1",     0, "out of range for u16 (0..65535): '-1'"},
        {T::S16, "32768",  0, "out of range for s16 (-32768..32767): '32768'"},
        {T::S16, "-32769", 0, "out of range for s16 (-32768..32767): '-32769'"},
        {T::Hex, "0x10000", 0, "out of range for hex (0..65535): '0x10000'"},
        {T::U32, "4294967296", 0, "out of range for u32 (0..4294967295): '4294967296'"},
        {T::S32, "-2147483649", 0, "out of range for s32 (-2147483648..2147483647): '-2147483649'"},
        {T::U64, "18446744073709551616", 0,
            "out of range for u64 (0..18446744073709551615): '18446744073709551616'"},
        {T::S64, "9223372036854775808", 0,
            "out of range for s64 (-9223372036854775808..9223372036854775807): '9223372036854775808'"},
        {T::U16, "1.5",    0, "not an integer: '1.5'"},
        {T::U16, "ten",    0, "not a number: 'ten'"},
        {T::U16, "",       0, "not a number: ''"},
        {T::U16, "12 ",    0, "not a number: '12 '"},
        {T::U16, "0x",     0, "not a number: '0x'"},
        {T::Bin, "102",    0, "not a binary number: '102'"},
        {T::Hex, "0xG1",   0, "not a hexadecimal number: '0xG1'"},
        {T::F32, "abc",    0, "not a number: 'abc'"},
        {T::F32, "1.5x",   0, "not a number: '1.5x'"},
        {T::F32, "1e39",   0, "out of range for f32: '1e39'"},
        {T::F64, "1e309",  0, "out of range for f64: '1e309'"},
        {T::F64, "",       0, "not a number: ''"},
        {T::Ascii, "Hello", 2, "string too long: 5 characters for 2 registers"},
        {T::Ascii, "abc",   1, "string too long: 3 characters for 1 register"},
        {T::Ascii, "",      0, "empty string: an ascii value needs at least one character"},
        {T::Ascii, "gr\xC3\xBC\xC3\x9F", 0, "not printable ASCII: byte 3 is 0xC3"},
    };
    // clang-format on
    for (const auto& [type, text, asciiRegisters, reason] : rows) {
        // Prefilled with a marker so that a refused encode which wrote, cleared or appended
        // anything is caught by the check below.
        Registers out = {0xAAAA};
        const auto error = encodeValue(text, type, O::ABCD, out, asciiRegisters);
        // An unexpected success prints as "accepted", so it shows up next to the reason that was
        // expected.
        EXPECT_EQ(error.value_or("accepted"), reason) << dataTypeName(type) << " '" << text << "'";
        EXPECT_EQ(out, Registers {0xAAAA}) << "left as it was";
    }
}

TEST(DataFormat, NamesParseIgnoringCaseAndRoundTrip)
{
    // Every lower-case name must parse and map back to the same spelling through `dataTypeName`.
    for (const char* name :
        {"u16", "s16", "hex", "bin", "u32", "s32", "u64", "s64", "f32", "f64", "ascii"}) {
        const auto type = parseDataType(name);
        ASSERT_TRUE(type) << name;
        EXPECT_STREQ(dataTypeName(*type), name);
    }
    // Parsing ignores case; "float" is not among the accepted names.
    EXPECT_EQ(parseDataType("F32"), T::F32);
    EXPECT_FALSE(parseDataType("float"));
    // `.value()` throws `bad_optional_access` if a name is refused, which fails the test.
    for (const char* name : {"ABCD", "CDAB", "BADC", "DCBA"})
        EXPECT_STREQ(wordOrderName(parseWordOrder(name).value()), name);
    EXPECT_EQ(parseWordOrder("cdab"), O::CDAB);
    // Only the four listed orders are accepted; ACBD is not one of them.
    EXPECT_FALSE(parseWordOrder("ACBD"));
    // 64-bit types take four registers, 32-bit types take two, and bin takes one.
    EXPECT_EQ(registersPerValue(T::F64), 4);
    EXPECT_EQ(registersPerValue(T::S32), 2);
    EXPECT_EQ(registersPerValue(T::Bin), 1);
}

} // namespace
} // namespace kalvenor
