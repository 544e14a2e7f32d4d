/*
 * Builds request PDUs, measures a reply PDU's length as its bytes arrive, and checks a finished
 * reply against the request that asked for it, all on plain byte buffers. The builders append each
 * 16-bit field through putWord. pduReplyLength tells a framing layer when a reply is whole.
 * checkReplyPdu then judges that reply and unpacks its bits, registers or device-identification
 * objects into a ModbusReply. The helpers read the request by fixed offsets: the function code at
 * 0, the start or address at 1, and the quantity or value at 3.
 */
#include "protocol/modbus_pdu.h"

#include "protocol/byte_order.h"

#include <cstdio>

namespace kalvenor {

namespace {


// Appends highByte and then lowByte, so 0x1234 adds 0x12 followed by 0x34.
void putWord(Pdu& pdu, std::uint16_t value)
{
    pdu.push_back(highByte(value));
    pdu.push_back(lowByte(value));
}

// The request's 16-bit field at offset, 0 when the request is too short to hold it.
std::uint16_t requestWord(const Pdu& request, std::size_t offset)
{
    // A request too short to hold the field yields 0 instead of a read past its end.
    return request.size() >= offset + 2 ? bigEndianWord(request.data() + offset) : 0;
}

std::string hex8(unsigned value)
{
    char text[8];
    // Masking to the low byte limits the output to "0x" plus two digits and the terminator, which
    // fits the 8-byte buffer. hex16 does the same with four digits.
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

std::string hex16(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
    return text;
}

// 43/14 reply: 0x2B, 0x0E, read code, conformity level, more follows, next object id, number
// of objects, then per object its id, its length and that many bytes.
constexpr std::size_t deviceIdHeaderLength = 7;

// Length of a 43/14 reply from its first `have` bytes; 0 while more are needed.
std::size_t deviceIdReplyLength(const std::uint8_t* reply, std::size_t have)
{
    // An MEI type other than 0x0E cannot start a 43/14 reply. This is seen as soon as the second
    // byte is in, before the header is complete.
    if (have >= 2 && reply[1] != meiReadDeviceIdentification)
        return pduLengthUnknown;
    if (have < deviceIdHeaderLength)
        return 0;
    // Walks the objects as far as the bytes allow. For example, with reply[6] = 2, a first length
    // of 3 and a second of 5, at goes 7 → 12 → 19, and each length needs have ≥ 9 and then have ≥
    // 14 before it can be read.
    std::size_t at = deviceIdHeaderLength;
    for (unsigned object = 0; object < reply[6]; ++object) {
        if (at + 2 > have)
            return 0;
        at += 2 + reply[at + 1];
        // Beyond the largest frame no device can mean it: stop here and let the check say so.
        if (at > maxPduLength)
            return at;
    }
    return at;
}

// Rounds up to whole bytes: 10 bits need 2 bytes, 16 need 2, and 17 need 3.
std::size_t bitBytes(std::size_t bits) { return (bits + 7) / 8; }

Failure checkByteCount(const std::uint8_t* reply, std::size_t length, std::size_t expectedBytes,
    std::size_t quantity, const char* what)
{
    // The byte count must be present before it is compared, and the total length is checked last.
    // A reply for 10 coils must therefore say 2 and be exactly 4 bytes long.
    if (length < 2)
        return malformed("reply cut short: " + std::to_string(length) + " bytes");
    if (reply[1] != expectedBytes)
        return malformed("byte count " + std::to_string(reply[1]) + " for "
            + std::to_string(quantity) + " " + what + " (expected " + std::to_string(expectedBytes)
            + ")");
    if (length != 2 + expectedBytes)
        return malformed("reply of " + std::to_string(length) + " bytes, byte count says "
            + std::to_string(2 + expectedBytes));
    return {};
}

Failure checkEcho(const Pdu& request, const std::uint8_t* reply, std::size_t length,
    const char* firstName, const char* secondName)
{
    // An echo reply is the function byte plus two words, each compared with the request's words at
    // offsets 1 and 3.
    if (length != 5)
        return malformed("reply of " + std::to_string(length) + " bytes, expected 5");
    const std::uint16_t first = requestWord(request, 1);
    const std::uint16_t second = requestWord(request, 3);
    if (bigEndianWord(reply + 1) != first)
        return malformed(std::string(firstName) + " " + hex16(bigEndianWord(reply + 1)) + " in reply, sent "
            + hex16(first));
    if (bigEndianWord(reply + 3) != second)
        return malformed(std::string(secondName) + " " + hex16(bigEndianWord(reply + 3)) + " in reply, sent "
            + hex16(second));
    return {};
}

bool validConformityLevel(std::uint8_t level)
{
    // The top bit is masked off before the range test, so 0x01–0x03 and 0x81–0x83 pass, while
    // 0x00, 0x04 and 0x84 fail.
    const std::uint8_t base = level & 0x7F;
    return base >= 1 && base <= 3;
}

Failure checkDeviceId(
    const Pdu& request, const std::uint8_t* reply, std::size_t length, ModbusReply& out)
{
    // Every field is checked before out is touched, so on any failure out stays as checkReplyPdu
    // cleared it.
    if (length < 2 || reply[1] != meiReadDeviceIdentification)
        return malformed(length < 2 ? "reply cut short: 1 byte"
                                    : "MEI type " + hex8(reply[1]) + " in reply, expected 0x0E");
    if (length < deviceIdHeaderLength)
        return malformed("reply cut short: " + std::to_string(length) + " bytes");
    const std::uint8_t readCode = request.size() > 2 ? request[2] : 0;
    if (reply[2] != readCode)
        return malformed("read code " + std::to_string(reply[2]) + " in reply, sent "
            + std::to_string(readCode));
    if (!validConformityLevel(reply[3]))
        return malformed("conformity level " + hex8(reply[3]));
    if (reply[4] != 0x00 && reply[4] != 0xFF)
        return malformed("more follows " + hex8(reply[4]) + " (0x00 or 0xFF)");
    std::vector<DeviceIdObject> objects;
    std::size_t at = deviceIdHeaderLength;
    for (unsigned index = 0; index < reply[6]; ++index) {
        // Unlike deviceIdReplyLength, which waits for more bytes, this treats a complete reply
        // that runs out here as malformed.
        if (at + 2 > length)
            return malformed("object " + std::to_string(index + 1) + " of "
                + std::to_string(reply[6]) + " missing");
        const std::size_t valueLength = reply[at + 1];
        if (at + 2 + valueLength > length)
            return malformed("object " + hex8(reply[at]) + " of " + std::to_string(valueLength)
                + " bytes runs past the end of the reply");
        objects.push_back(
            {reply[at], std::string(reinterpret_cast<const char*>(reply + at + 2), valueLength)});
        at += 2 + valueLength;
    }
    // Bytes left after the announced number of objects are rejected, not ignored.
    if (at != length)
        return malformed(std::to_string(length - at) + " bytes after the last object");
    out.conformityLevel = reply[3];
    out.moreFollows = reply[4] == 0xFF;
    out.nextObjectId = reply[5];
    out.objects = std::move(objects);
    return {};
}

void unpackBits(const std::uint8_t* bytes, std::size_t quantity, std::vector<bool>& bits)
{
    bits.resize(quantity);
    // Bits are read LSB first: bit i is bit i % 8 of byte i / 8, so bit 10 comes from bit 2 of the
    // second byte. Padding bits in the last byte are dropped.
    for (std::size_t i = 0; i < quantity; ++i)
        bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
}

void unpackRegisters(
    const std::uint8_t* bytes, std::size_t quantity, std::vector<std::uint16_t>& registers)
{
    registers.resize(quantity);
    for (std::size_t i = 0; i < quantity; ++i)
        registers[i] = bigEndianWord(bytes + 2 * i);
}

} // namespace

Pdu pduReadBits(std::uint8_t functionCode, std::uint16_t start, std::uint16_t quantity)
{
    Pdu pdu {functionCode};
    putWord(pdu, start);
    putWord(pdu, quantity);
    return pdu;
}

Pdu pduReadRegisters(std::uint8_t functionCode, std::uint16_t start, std::uint16_t quantity)
{
    // Reading registers uses the same layout as reading bits; only the function code differs.
    return pduReadBits(functionCode, start, quantity);
}

Pdu pduWriteSingleCoil(std::uint16_t address, bool on)
{
    Pdu pdu {fcWriteSingleCoil};
    putWord(pdu, address);
    putWord(pdu, on ? 0xFF00 : 0x0000);
    return pdu;
}

Pdu pduWriteSingleRegister(std::uint16_t address, std::uint16_t value)
{
    Pdu pdu {fcWriteSingleRegister};
    putWord(pdu, address);
    putWord(pdu, value);
    return pdu;
}

Pdu pduWriteMultipleCoils(std::uint16_t start, const std::vector<bool>& values)
{
    Pdu pdu {fcWriteMultipleCoils};
    putWord(pdu, start);
    putWord(pdu, static_cast<std::uint16_t>(values.size()));
    // Bits are packed LSB first into zeroed bytes. For example, 10 coils take 2 bytes, and coil 9
    // sets bit 1 of the second byte.
    const std::size_t bytes = bitBytes(values.size());
    pdu.push_back(static_cast<std::uint8_t>(bytes));
    const std::size_t data = pdu.size();
    pdu.resize(data + bytes, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i])
            pdu[data + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return pdu;
}

Pdu pduWriteMultipleRegisters(std::uint16_t start, const std::vector<std::uint16_t>& values)
{
    Pdu pdu {fcWriteMultipleRegisters};
    putWord(pdu, start);
    putWord(pdu, static_cast<std::uint16_t>(values.size()));
    // The byte count is two per register. Three values give 6, making a 12-byte PDU.
    pdu.push_back(static_cast<std::uint8_t>(2 * values.size()));
    for (std::uint16_t value : values)
        putWord(pdu, value);
    return pdu;
}

Pdu pduReadWriteMultipleRegisters(std::uint16_t readStart, std::uint16_t readQuantity,
    std::uint16_t writeStart, const std::vector<std::uint16_t>& values)
{
    Pdu pdu {fcReadWriteMultipleRegisters};
    putWord(pdu, readStart);
    putWord(pdu, readQuantity);
    putWord(pdu, writeStart);
    putWord(pdu, static_cast<std::uint16_t>(values.size()));
    pdu.push_back(static_cast<std::uint8_t>(2 * values.size()));
    for (std::uint16_t value : values)
        putWord(pdu, value);
    return pdu;
}

Pdu pduReadDeviceIdentification(std::uint8_t readCode, std::uint8_t objectId)
{
    return {fcEncapsulatedInterface, meiReadDeviceIdentification, readCode, objectId};
}

std::size_t pduReplyLength(const Pdu& request, const std::uint8_t* reply, std::size_t have)
{
    // Returns 0, the "need more bytes" answer, when there are no bytes yet or the request is
    // empty.
    if (have == 0 || request.empty())
        return 0;
    const std::uint8_t function = request[0];
    // An exception reply is recognised from its first byte alone. After an FC03 request, a first
    // byte of 0x83 gives a length of 2.
    if (reply[0] == (function | 0x80))
        return 2; // function | 0x80, exception code
    if (reply[0] != function)
        return pduLengthUnknown;
    switch (function) {
    case fcReadCoils:
    case fcReadDiscreteInputs:
    case fcReadHoldingRegisters:
    case fcReadInputRegisters:
    case fcReadWriteMultipleRegisters:
        // function, byte count, data
        return have < 2 ? 0 : 2 + std::size_t {reply[1]};
    case fcWriteSingleCoil:
    case fcWriteSingleRegister:
    case fcWriteMultipleCoils:
    case fcWriteMultipleRegisters:
        return 5; // function, address or start, value or quantity
    case fcEncapsulatedInterface:
        // The result can exceed maxPduLength when the object lengths run past it; checkReplyPdu
        // rejects such a length.
        return deviceIdReplyLength(reply, have);
    default:
        return pduLengthUnknown;
    }
}

const char* failureKindName(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None:
        return "ok";
    case FailureKind::Link:
        return "link";
    case FailureKind::Timeout:
        return "timeout";
    case FailureKind::Malformed:
        return "malformed";
    case FailureKind::Exception:
        return "exception";
    }
    // Reached only for a value outside the five enumerators.
    return "unknown";
}

Failure checkReplyPdu(
    const Pdu& request, const std::uint8_t* reply, std::size_t length, ModbusReply& out)
{
    // Cleared first, so nothing from an earlier reply survives a failure or a different function.
    out = ModbusReply {};
    if (request.empty())
        return malformed("empty request");
    if (length == 0)
        return malformed("empty reply");
    if (length > maxPduLength)
        return malformed(
            "reply of " + std::to_string(length) + " bytes, longer than any frame carries");
    const std::uint8_t function = request[0];
    if (reply[0] == (function | 0x80)) {
        if (length != 2)
            return malformed("exception reply of " + std::to_string(length) + " bytes, expected 2");
        // The exception code fills both exceptionCode and, through exceptionName, the detail.
        return {FailureKind::Exception, reply[1], exceptionName(reply[1])};
    }
    if (reply[0] != function)
        return malformed("function " + hex8(reply[0]) + " in reply, expected " + hex8(function));

    switch (function) {
    case fcReadCoils:
    case fcReadDiscreteInputs: {
        const std::uint16_t quantity = requestWord(request, 3);
        if (Failure failure = checkByteCount(reply, length, bitBytes(quantity), quantity, "bits"))
            return failure;
        unpackBits(reply + 2, quantity, out.bits);
        return {};
    }
    case fcReadHoldingRegisters:
    case fcReadInputRegisters:
    case fcReadWriteMultipleRegisters: {
        // For FC23, offset 3 holds the read quantity, and that is what the reply returns.
        const std::uint16_t quantity = requestWord(request, 3);
        if (Failure failure
            = checkByteCount(reply, length, 2 * std::size_t {quantity}, quantity, "registers"))
            return failure;
        unpackRegisters(reply + 2, quantity, out.registers);
        return {};
    }
    case fcWriteSingleCoil:
    case fcWriteSingleRegister:
        // Single writes echo the whole request, so both words must match exactly.
        return checkEcho(request, reply, length, "address", "value");
    case fcWriteMultipleCoils:
    case fcWriteMultipleRegisters:
        // Multiple writes echo only start and quantity, never the written data.
        return checkEcho(request, reply, length, "start", "quantity");
    case fcEncapsulatedInterface:
        return checkDeviceId(request, reply, length, out);
    default:
        return malformed("function " + hex8(function) + " is not supported");
    }
}

bool isBroadcastFunction(std::uint8_t functionCode)
{
    // Only these four write functions qualify; reads and 43/14 do not.
    return functionCode == fcWriteSingleCoil || functionCode == fcWriteSingleRegister
        || functionCode == fcWriteMultipleCoils || functionCode == fcWriteMultipleRegisters;
}

} // namespace kalvenor
