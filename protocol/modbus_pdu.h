#pragma once

// The generic request/reply layer: Modbus PDUs (function code + data, without address, CRC or
// MBAP header) built, measured and judged with no I/O at all. Every framing (RTU, TCP, RTU over
// TCP) carries these same PDUs.

#include "protocol/modbus_exceptions.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalvenor {

// Function codes.
inline constexpr std::uint8_t fcReadCoils = 0x01;
inline constexpr std::uint8_t fcReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t fcReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t fcReadInputRegisters = 0x04;
inline constexpr std::uint8_t fcWriteSingleCoil = 0x05;
inline constexpr std::uint8_t fcWriteSingleRegister = 0x06;
inline constexpr std::uint8_t fcWriteMultipleCoils = 0x0F;
inline constexpr std::uint8_t fcWriteMultipleRegisters = 0x10;
inline constexpr std::uint8_t fcReadWriteMultipleRegisters = 0x17;
inline constexpr std::uint8_t fcEncapsulatedInterface = 0x2B; // with MEI type 0x0E below
inline constexpr std::uint8_t meiReadDeviceIdentification = 0x0E;

// A device's four data tables, each read by its own function code.
enum class ModbusTable
{
    Coil, // FC01 read, FC05/15 write
    Discrete, // FC02, read-only
    Holding, // FC03 read, FC06/16 write
    Input, // FC04, read-only
};

// Coils and discrete inputs are read as bits, holding and input registers as 16-bit registers.
constexpr bool isBitTable(ModbusTable table)
{
    return table == ModbusTable::Coil || table == ModbusTable::Discrete;
}

constexpr std::uint8_t readFunctionOf(ModbusTable table)
{
    switch (table) {
    case ModbusTable::Coil:
        return fcReadCoils;
    case ModbusTable::Discrete:
        return fcReadDiscreteInputs;
    case ModbusTable::Holding:
        return fcReadHoldingRegisters;
    case ModbusTable::Input:
        break;
    }
    return fcReadInputRegisters;
}

// Quantity limits of the protocol, inclusive (the least is 1 everywhere).
inline constexpr std::uint16_t maxReadBits = 2000; // FC01, FC02
inline constexpr std::uint16_t maxReadRegisters = 125; // FC03, FC04
inline constexpr std::uint16_t maxWriteCoils = 1968; // FC15
inline constexpr std::uint16_t maxWriteRegisters = 123; // FC16
inline constexpr std::uint16_t maxReadWriteReadRegisters = 125; // FC23, read part
inline constexpr std::uint16_t maxReadWriteWriteRegisters = 121; // FC23, write part

// Read device identification codes (FC43/14).
inline constexpr std::uint8_t deviceIdBasic = 1; // objects 0x00..0x02, stream access
inline constexpr std::uint8_t deviceIdRegular = 2; // objects 0x00..0x7F, stream access
inline constexpr std::uint8_t deviceIdExtended = 3; // objects 0x00..0xFF, stream access
inline constexpr std::uint8_t deviceIdSpecific = 4; // one object, individual access

// The largest PDU a Modbus frame carries (RTU: 256 - address - CRC; TCP alike).
inline constexpr std::size_t maxPduLength = 253;

using Pdu = std::vector<std::uint8_t>;

// Builders. Values go out big-endian; the caller keeps to the limits above (a quantity outside
// them builds a PDU a device will refuse, nothing worse).
// FC01 / FC02: function, start, quantity (1..2000). 5 bytes.
Pdu pduReadBits(std::uint8_t functionCode, std::uint16_t start, std::uint16_t quantity);
// FC03 / FC04: function, start, quantity (1..125). 5 bytes.
Pdu pduReadRegisters(std::uint8_t functionCode, std::uint16_t start, std::uint16_t quantity);
// FC05: address, 0xFF00 for on or 0x0000 for off. 5 bytes.
Pdu pduWriteSingleCoil(std::uint16_t address, bool on);
// FC06: address, value. 5 bytes.
Pdu pduWriteSingleRegister(std::uint16_t address, std::uint16_t value);
// FC15: start, quantity (1..1968 = values.size()), byte count, bits packed LSB first.
Pdu pduWriteMultipleCoils(std::uint16_t start, const std::vector<bool>& values);
// FC16: start, quantity (1..123 = values.size()), byte count, values.
Pdu pduWriteMultipleRegisters(std::uint16_t start, const std::vector<std::uint16_t>& values);
// FC23: read start, read quantity (1..125), write start, write quantity (1..121 =
// values.size()), byte count, values. The device writes before it reads.
Pdu pduReadWriteMultipleRegisters(std::uint16_t readStart, std::uint16_t readQuantity,
    std::uint16_t writeStart, const std::vector<std::uint16_t>& values);
// FC43/14: 0x2B, 0x0E, read code (1 basic, 2 regular, 3 extended, 4 one object), object id
// (where a stream starts, or the one object for code 4). 4 bytes.
Pdu pduReadDeviceIdentification(std::uint8_t readCode, std::uint8_t objectId);

// Returned by pduReplyLength when the bytes cannot start a reply to the request (another
// function code, an unknown MEI type): no length can be told, judge the reply as it is.
inline constexpr std::size_t pduLengthUnknown = static_cast<std::size_t>(-1);

// The whole reply PDU's length judged from its first `have` bytes (only those are read): 0 while
// more bytes are needed to tell, pduLengthUnknown when they cannot be a reply to `request`.
// An exception reply (function | 0x80, code) is 2 bytes; FC01-04 and FC23 are 2 + their byte
// count; FC05, 06, 15, 16 are 5; FC43/14 is measured object by object as the bytes arrive.
std::size_t pduReplyLength(const Pdu& request, const std::uint8_t* reply, std::size_t have);

enum class FailureKind
{
    None, // success
    Link, // the link could not be opened, was lost, or would not take the request
    Timeout, // no reply at all within the time-out
    Malformed, // a reply came but is wrong: CRC, length, header, echo, byte count, cut short
    Exception, // the device answered with a Modbus exception
};

// What went wrong, for people and for scripts alike.
struct Failure
{
    FailureKind kind = FailureKind::None;
    int exceptionCode = 0; // for Exception: the code the device sent
    // English, one line, precise: "CRC mismatch: got 0x1234, computed 0xABCD", "byte count 7 for
    // 3 registers", "no reply within 1000 ms", for an exception exceptionName(code).
    std::string detail;

    // True when something failed.
    explicit operator bool() const { return kind != FailureKind::None; }
};

// The two failures the engine's parts build most: the link, and a reply that is not one.
inline Failure linkFailure(std::string detail) { return {FailureKind::Link, 0, std::move(detail)}; }
inline Failure malformed(std::string detail)
{
    return {FailureKind::Malformed, 0, std::move(detail)};
}

// "ok", "link", "timeout", "malformed", "exception".
const char* failureKindName(FailureKind kind);

struct DeviceIdObject
{
    std::uint8_t id = 0;
    std::string value; // the bytes as the device sent them
};

// What a checked reply carried; which fields are filled depends on the function.
struct ModbusReply
{
    std::vector<std::uint16_t> registers; // FC03, FC04, FC23
    std::vector<bool> bits; // FC01, FC02: exactly the quantity asked for
    // FC43/14
    std::uint8_t conformityLevel = 0;
    bool moreFollows = false;
    std::uint8_t nextObjectId = 0;
    std::vector<DeviceIdObject> objects;
};

// Judges a whole reply PDU of `length` bytes against the request, as a careful master does:
// function echo, exception (→ Exception with its code), exact length, byte count against the
// quantity asked for, the echoes of address, value and quantity for writes, and the 43/14
// structure (MEI type, read code, conformity level, more-follows flag, object lengths). On
// success fills `out` (cleared first) and returns no failure; otherwise Malformed or Exception.
Failure checkReplyPdu(
    const Pdu& request, const std::uint8_t* reply, std::size_t length, ModbusReply& out);

// True for the functions a device may be sent as a broadcast (unit 0): FC05, 06, 15, 16.
bool isBroadcastFunction(std::uint8_t functionCode);

} // namespace kalvenor
