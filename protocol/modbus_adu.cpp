/*
 * Builds and reads Modbus frames as plain byte work. An RTU frame is the unit address, the PDU and
 * a CRC16 appended low byte first. A received RTU frame is checked by comparing the CRC it carries
 * with one computed over the bytes before it. MBAP headers are read and written big-endian.
 */
#include "protocol/modbus_adu.h"

#include "protocol/byte_order.h"
#include "protocol/crc16.h"

#include <cstring>

namespace kalvenor {

std::size_t rtuBuildFrame(
    std::uint8_t unit, const std::uint8_t* pdu, std::size_t pduLength, std::uint8_t* frame)
{
    frame[0] = unit;
    // Skipping the copy for an empty PDU means memcpy is never handed a pdu pointer that may be
    // null.
    if (pduLength > 0)
        std::memcpy(frame + 1, pdu, pduLength);
    return rtuAppendCrc(frame, 1 + pduLength);
}

std::size_t rtuAppendCrc(std::uint8_t* frame, std::size_t length)
{
    const std::uint16_t crc = crc16(frame, length);
    frame[length] = lowByte(crc);
    frame[length + 1] = highByte(crc);
    return length + 2;
}

std::uint16_t rtuCarriedCrc(const std::uint8_t* frame, std::size_t n)
{
    // Low byte at n-2 and high byte at n-1, the same order rtuAppendCrc writes them in.
    return static_cast<std::uint16_t>(frame[n - 2] | frame[n - 1] << 8);
}

std::uint16_t rtuComputedCrc(const std::uint8_t* frame, std::size_t n)
{
    return crc16(frame, n - 2);
}

bool rtuCrcMatches(const std::uint8_t* frame, std::size_t n)
{
    return rtuCarriedCrc(frame, n) == rtuComputedCrc(frame, n);
}

MbapHeader parseMbapHeader(const std::uint8_t* header)
{
    MbapHeader parsed;
    parsed.transactionId = bigEndianWord(header);
    parsed.protocolId = bigEndianWord(header + 2);
    parsed.length = bigEndianWord(header + 4);
    parsed.unitId = header[6];
    return parsed;
}

void writeMbapHeader(std::uint8_t* frame, std::uint16_t transactionId, std::uint8_t unitId,
    std::size_t pduLength)
{
    // The MBAP length counts the unit id byte plus the PDU, so a 5-byte PDU gives 6.
    const auto length = static_cast<std::uint16_t>(pduLength + 1);
    frame[0] = highByte(transactionId);
    frame[1] = lowByte(transactionId);
    frame[2] = 0; // protocol id 0: Modbus
    frame[3] = 0;
    frame[4] = highByte(length);
    frame[5] = lowByte(length);
    frame[6] = unitId;
}

} // namespace kalvenor
