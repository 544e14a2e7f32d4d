/*
 * Converts between Modbus register words and typed values. The Types table gives each DataType its
 * name and register count, decodeRegisters turns words into DataValue variants (unsigned, signed,
 * double or text), formatValue prints them, and encodeValue parses text back into words through
 * the integer, float or ASCII encoder. Every conversion goes through the word order: CDAB and DCBA
 * reverse the register order, and BADC and DCBA swap the two bytes inside each register. Encoders
 * append to out and return an error message, or nullopt on success.
 */
#include "protocol/data_format.h"

#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kalvenor {

namespace {

// One row of Types; registers is the count per value, and 0 for ascii, whose length comes from the
// data read or from asciiRegisters.
struct TypeInfo
{
    DataType type;
    const char* name;
    int registers;
};

// clang-format off
constexpr std::array<TypeInfo, 11> Types = {{
    {DataType::U16,   "u16",   1},
    {DataType::S16,   "s16",   1},
    {DataType::Hex,   "hex",   1},
    {DataType::Bin,   "bin",   1},
    {DataType::U32,   "u32",   2},
    {DataType::S32,   "s32",   2},
    {DataType::U64,   "u64",   4},
    {DataType::S64,   "s64",   4},
    {DataType::F32,   "f32",   2},
    {DataType::F64,   "f64",   4},
    {DataType::Ascii, "ascii", 0},
}};
// The position of each name is the WordOrder value: wordOrderName and parseWordOrder cast between
// index and enumerator, so this order has to follow the enum's.
constexpr std::array<const char*, 4> OrderNames = {"ABCD", "CDAB", "BADC", "DCBA"};
// clang-format on

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Strings of different lengths never match; letters are compared through tolower, so "U16" and
    // "u16" name the same type.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i]))
            != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// DCBA is the one order that does both: registers reversed and bytes swapped.
bool wordsReversed(WordOrder order) { return order == WordOrder::CDAB || order == WordOrder::DCBA; }
bool bytesSwapped(WordOrder order) { return order == WordOrder::BADC || order == WordOrder::DCBA; }

// The value's bytes, most significant first, spread over count registers in the given order.
void bytesToRegisters(
    const std::uint8_t* bytes, std::size_t count, WordOrder order, std::vector<std::uint16_t>& out)
{
    // Example for a u32 with bytes 12 34 56 78: CDAB gives registers 0x5678 then 0x1234, BADC
    // gives 0x3412 then 0x7856.
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t word = wordsReversed(order) ? count - 1 - i : i;
        std::uint8_t high = bytes[2 * word];
        std::uint8_t low = bytes[2 * word + 1];
        if (bytesSwapped(order))
            std::swap(high, low);
        out.push_back(static_cast<std::uint16_t>(high << 8 | low));
    }
}

// The inverse: count registers back to the value's bytes, most significant first.
std::vector<std::uint8_t> registersToBytes(
    const std::uint16_t* registers, std::size_t count, WordOrder order)
{
    // Register i is written back to the byte slots it was taken from, so running bytesToRegisters
    // and then this with the same order returns the original bytes.
    std::vector<std::uint8_t> bytes(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t word = wordsReversed(order) ? count - 1 - i : i;
        std::uint8_t high = static_cast<std::uint8_t>(registers[i] >> 8);
        std::uint8_t low = static_cast<std::uint8_t>(registers[i] & 0xFF);
        if (bytesSwapped(order))
            std::swap(high, low);
        bytes[2 * word] = high;
        bytes[2 * word + 1] = low;
    }
    return bytes;
}

// The registers of one value as one integer, in the given order, without a vector on the heap:
// decoding runs once for every value of every poll.
std::uint64_t registersToInteger(const std::uint16_t* registers, std::size_t count, WordOrder order)
{
    // Each register is shifted in below the previous ones. Example: registers 0x1234, 0x5678 give
    // 0x12345678 under ABCD and 0x56781234 under CDAB; four registers fill all 64 bits.
    std::uint64_t v = 0;
    for (std::size_t w = 0; w < count; ++w) {
        auto word = registers[wordsReversed(order) ? count - 1 - w : w];
        if (bytesSwapped(order))
            word = static_cast<std::uint16_t>(word << 8 | word >> 8);
        v = v << 16 | word;
    }
    return v;
}

void integerToRegisters(
    std::uint64_t value, int registers, WordOrder order, std::vector<std::uint16_t>& out)
{
    // Only the low 2 * registers bytes of value are kept, most significant first, in the front of
    // the array, and any higher bytes are dropped. Example: 0x0102 with one register gives bytes
    // 01 02.
    std::array<std::uint8_t, 8> bytes {};
    const int n = 2 * registers;
    for (int i = n - 1; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    bytesToRegisters(bytes.data(), static_cast<std::size_t>(registers), order, out);
}

std::string hexText(std::uint16_t v)
{
    // Always four upper-case digits after the prefix: 171 gives "0x00AB".
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 12; shift >= 0; shift -= 4)
        s += digits[(v >> shift) & 0xF];
    return s;
}

std::string binText(std::uint16_t v)
{
    // Always sixteen digits, leading zeros included.
    std::string s = "0b";
    for (int bit = 15; bit >= 0; --bit)
        s += (v >> bit) & 1 ? '1' : '0';
    return s;
}

std::string asciiText(const std::vector<std::uint8_t>& bytes)
{
    // Only the trailing NUL padding is cut; a NUL earlier in the text stays and is escaped. The
    // backslash is escaped as well, so a literal one cannot be read as the start of an escape.
    // Example: A B 0x01 0 0 gives "AB\x01".
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0)
        --end;
    std::string s;
    for (std::size_t i = 0; i < end; ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= 0x20 && b <= 0x7E && b != '\\') {
            s += static_cast<char>(b);
        } else {
            static const char digits[] = "0123456789ABCDEF";
            s += "\\x";
            s += digits[b >> 4];
            s += digits[b & 0xF];
        }
    }
    return s;
}

// The double nearest to the float's shortest decimal form, so that an f32 holding 0.1f reads
// as 0.1 in every output and not as 0.100000001490116.
double floatAsDouble(float f)
{
    // NaN and the infinities are passed through unchanged. Finite values go through to_chars,
    // which writes the shortest text that reads back as the same float, and that text is then read
    // as a double.
    if (!std::isfinite(f))
        return static_cast<double>(f);
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, f);
    double d = 0;
    std::from_chars(buffer, written.ptr, d);
    return d;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Parses an integer with optional sign and "0x"/"0b" prefix into sign and magnitude; bareRadix
// is the radix of digits without prefix. False when the text is not such an integer or the
// magnitude does not fit 64 bits (overflow is set then).
bool parseInteger(
    std::string_view text, int bareRadix, bool& negative, std::uint64_t& magnitude, bool& overflow)
{
    overflow = false;
    negative = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int radix = bareRadix;
    // A prefix counts only when at least one digit follows it. Under radix 16, "0b" is no prefix
    // because b is a hex digit, so "0b1" reads as 0xB1.
    if (text.size() - i > 2 && text[i] == '0') {
        const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
        if (p == 'x' || (p == 'b' && bareRadix != 16)) {
            radix = p == 'x' ? 16 : 2;
            i += 2;
        }
    }
    // Empty text or a bare sign has no digits and fails here.
    if (i == text.size())
        return false;
    const auto result
        = std::from_chars(text.data() + i, text.data() + text.size(), magnitude, radix);
    // Trailing characters are checked before overflow, so a long number with junk after it is
    // reported as not a number rather than out of range. from_chars for an unsigned type takes no
    // sign, so a second sign such as "+-5" also fails.
    if (result.ptr != text.data() + text.size())
        return false;
    if (result.ec == std::errc::result_out_of_range) {
        overflow = true;
        return false;
    }
    return result.ec == std::errc();
}

std::optional<std::string> encodeInteger(
    std::string_view text, DataType type, WordOrder order, std::vector<std::uint16_t>& out)
{
    const bool isSigned = type == DataType::S16 || type == DataType::S32 || type == DataType::S64;
    const int registers = registersPerValue(type);
    const int bits = 16 * registers;
    const int bareRadix = type == DataType::Hex ? 16 : type == DataType::Bin ? 2 : 10;

    // The 64-bit case is set apart because shifting a 64-bit value by 64 is undefined. Example for
    // s16: unsignedMax 65535, positiveMax 32767, negativeMax 32768.
    const std::uint64_t unsignedMax
        = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t {1} << bits) - 1;
    const std::uint64_t positiveMax = isSigned ? unsignedMax >> 1 : unsignedMax;
    const std::uint64_t negativeMax = isSigned ? positiveMax + 1 : 0; // magnitude of the minimum

    auto rangeError = [&] {
        std::string range;
        if (isSigned)
            range = "-" + std::to_string(negativeMax) + ".." + std::to_string(positiveMax);
        else
            range = "0.." + std::to_string(unsignedMax);
        return "out of range for " + std::string(dataTypeName(type)) + " (" + range
            + "): " + quoted(text);
    };

    bool negative = false;
    bool overflow = false;
    std::uint64_t magnitude = 0;
    if (!parseInteger(text, bareRadix, negative, magnitude, overflow)) {
        if (overflow)
            return rangeError();
        if (type == DataType::Hex)
            return "not a hexadecimal number: " + quoted(text);
        if (type == DataType::Bin)
            return "not a binary number: " + quoted(text);
        // Text that reads fully as a floating-point number, such as "1.5", gets the "not an
        // integer" message; anything else, such as "abc", gets "not a number".
        double ignored = 0;
        const auto f = std::from_chars(text.data(), text.data() + text.size(), ignored);
        if (!text.empty() && f.ptr == text.data() + text.size())
            return "not an integer: " + quoted(text);
        return "not a number: " + quoted(text);
    }
    if (negative && magnitude == 0)
        negative = false; // "-0" is 0
    // For unsigned types negativeMax is 0, so "-5" is out of range while "-0" passes as 0.
    if (negative ? magnitude > negativeMax : magnitude > positiveMax)
        return rangeError();
    // Example: "-1" as s16 has magnitude 1, negation gives all 64 bits set, and the mask leaves
    // 0xFFFF.
    const std::uint64_t value = negative ? ~magnitude + 1 : magnitude; // two's complement
    integerToRegisters(value & unsignedMax, registers, order, out);
    return std::nullopt;
}

std::optional<std::string> encodeFloat(
    std::string_view text, DataType type, WordOrder order, std::vector<std::uint16_t>& out)
{
    std::string_view digits = text;
    // A leading '+' is removed because from_chars does not accept it; a bare "+" leaves nothing
    // and is reported as not a number.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    const char* begin = digits.data();
    const char* end = digits.data() + digits.size();
    if (type == DataType::F32) {
        float f = 0;
        const auto r = std::from_chars(begin, end, f);
        if (digits.empty() || r.ptr != end || r.ec == std::errc::invalid_argument)
            return "not a number: " + quoted(text);
        // from_chars reports out of range when the value does not fit the target type, for example
        // 1e39 as f32.
        if (r.ec == std::errc::result_out_of_range)
            return "out of range for f32: " + quoted(text);
        integerToRegisters(std::bit_cast<std::uint32_t>(f), 2, order, out);
        return std::nullopt;
    }
    double d = 0;
    const auto r = std::from_chars(begin, end, d);
    if (digits.empty() || r.ptr != end || r.ec == std::errc::invalid_argument)
        return "not a number: " + quoted(text);
    if (r.ec == std::errc::result_out_of_range)
        return "out of range for f64: " + quoted(text);
    integerToRegisters(std::bit_cast<std::uint64_t>(d), 4, order, out);
    return std::nullopt;
}

std::optional<std::string> encodeAscii(
    std::string_view text, WordOrder order, std::vector<std::uint16_t>& out, int asciiRegisters)
{
    // Printability is checked before length; the byte number in the message counts from 1.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) {
            static const char digits[] = "0123456789ABCDEF";
            return std::string("not printable ASCII: byte ") + std::to_string(i + 1) + " is 0x"
                + digits[c >> 4] + digits[c & 0xF];
        }
    }
    // Without a fixed count the text takes one register per two characters, rounded up: "ABC"
    // takes two registers, padded with one NUL. A fixed count pads shorter text with NULs, which
    // asciiText drops again on decode.
    const std::size_t registers
        = asciiRegisters > 0 ? static_cast<std::size_t>(asciiRegisters) : (text.size() + 1) / 2;
    if (text.size() > 2 * registers) {
        return "string too long: " + std::to_string(text.size()) + " characters for "
            + std::to_string(registers) + (registers == 1 ? " register" : " registers");
    }
    // This is reached only with empty text and no fixed register count.
    if (registers == 0)
        return std::string("empty string: an ascii value needs at least one character");
    std::vector<std::uint8_t> bytes(2 * registers, 0);
    std::memcpy(bytes.data(), text.data(), text.size());
    bytesToRegisters(bytes.data(), registers, order, out);
    return std::nullopt;
}

} // namespace

const char* dataTypeName(DataType type)
{
    for (const auto& t : Types) {
        if (t.type == type)
            return t.name;
    }
    // "?" is returned for a value missing from Types.
    return "?";
}

std::optional<DataType> parseDataType(std::string_view name)
{
    for (const auto& t : Types) {
        if (equalsIgnoringCase(name, t.name))
            return t.type;
    }
    return std::nullopt;
}

// The enumerator value indexes OrderNames directly.
const char* wordOrderName(WordOrder order) { return OrderNames[static_cast<std::size_t>(order)]; }

std::optional<WordOrder> parseWordOrder(std::string_view name)
{
    for (std::size_t i = 0; i < OrderNames.size(); ++i) {
        if (equalsIgnoringCase(name, OrderNames[i]))
            return static_cast<WordOrder>(i);
    }
    return std::nullopt;
}

int registersPerValue(DataType type)
{
    for (const auto& t : Types) {
        if (t.type == type)
            return t.registers;
    }
    // An unlisted type counts as one register. Ascii yields 0, so callers have to handle it before
    // dividing or stepping by this count.
    return 1;
}

std::vector<DataValue> decodeRegisters(
    const std::vector<std::uint16_t>& registers, DataType type, WordOrder order)
{
    std::vector<DataValue> values;
    // All registers become one text value. This has to come before per is used, because per is 0
    // for ascii and the loop below would never advance.
    if (type == DataType::Ascii) {
        values.emplace_back(asciiText(registersToBytes(registers.data(), registers.size(), order)));
        return values;
    }
    const auto per = static_cast<std::size_t>(registersPerValue(type));
    values.reserve(registers.size() / per);
    // Registers left over that do not fill a whole value are ignored: five registers read as u32
    // give two values.
    for (std::size_t i = 0; i + per <= registers.size(); i += per) {
        const std::uint64_t raw = registersToInteger(&registers[i], per, order);
        switch (type) {
        case DataType::U16:
        case DataType::U32:
        case DataType::U64:
            values.emplace_back(raw);
            break;
        case DataType::S16:
            // The cast to int16_t sign-extends, so 0xFFFF reads as -1.
            values.emplace_back(std::int64_t {static_cast<std::int16_t>(raw)});
            break;
        case DataType::S32:
            values.emplace_back(std::int64_t {static_cast<std::int32_t>(raw)});
            break;
        case DataType::S64:
            values.emplace_back(static_cast<std::int64_t>(raw));
            break;
        case DataType::Hex:
            values.emplace_back(hexText(static_cast<std::uint16_t>(raw)));
            break;
        case DataType::Bin:
            values.emplace_back(binText(static_cast<std::uint16_t>(raw)));
            break;
        case DataType::F32:
            // An f32 is stored as a double, by way of floatAsDouble.
            values.emplace_back(
                floatAsDouble(std::bit_cast<float>(static_cast<std::uint32_t>(raw))));
            break;
        case DataType::F64:
            values.emplace_back(std::bit_cast<double>(raw));
            break;
        // Never reached, since ascii returned above; the case keeps the switch complete.
        case DataType::Ascii:
            break;
        }
    }
    return values;
}

std::string formatValue(const DataValue& value)
{
    if (const auto* u = std::get_if<std::uint64_t>(&value))
        return std::to_string(*u);
    if (const auto* s = std::get_if<std::int64_t>(&value))
        return std::to_string(*s);
    // NaN and the infinities are spelled out; other doubles print in the shortest form that reads
    // back to the same value, so 0.1 prints as "0.1".
    if (const auto* d = std::get_if<double>(&value)) {
        if (std::isnan(*d))
            return "nan";
        if (std::isinf(*d))
            return *d < 0 ? "-inf" : "inf";
        char buffer[64];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, *d);
        return std::string(buffer, written.ptr);
    }
    return std::get<std::string>(value);
}

std::optional<std::string> encodeValue(std::string_view text, DataType type, WordOrder order,
    std::vector<std::uint16_t>& out, int asciiRegisters)
{
    switch (type) {
    case DataType::F32:
    case DataType::F64:
        return encodeFloat(text, type, order, out);
    case DataType::Ascii:
        return encodeAscii(text, order, out, asciiRegisters);
    // The integer path covers u16, s16, hex, bin and the 32- and 64-bit integers; asciiRegisters
    // matters only for ascii.
    default:
        return encodeInteger(text, type, order, out);
    }
}

} // namespace kalvenor
