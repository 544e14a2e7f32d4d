#pragma once

// The two ways a PDU travels: an RTU frame (address, PDU, CRC16 low byte first) and an MBAP
// frame (a 7-byte header, then the PDU). Byte work only, no I/O: the window's transactions and
// the engine's framings build and read their frames here.

#include <cstddef>
#include <cstdint>

namespace kalvenor {

// address + the largest PDU + CRC
inline constexpr std::size_t maxRtuFrameLength = 256;

// Writes unit and the pdu's bytes into frame and appends the CRC; returns the frame's length
// (pduLength + 3). frame must hold that many bytes.
std::size_t rtuBuildFrame(
    std::uint8_t unit, const std::uint8_t* pdu, std::size_t pduLength, std::uint8_t* frame);

// Appends the CRC of the first length bytes, low byte first; returns the new length.
std::size_t rtuAppendCrc(std::uint8_t* frame, std::size_t length);

// The CRC carried in the last two of the n bytes, and the one computed over the bytes before
// them (n >= 2).
std::uint16_t rtuCarriedCrc(const std::uint8_t* frame, std::size_t n);
std::uint16_t rtuComputedCrc(const std::uint8_t* frame, std::size_t n);

// True when the last two of the n bytes are the CRC of the bytes before them (n >= 2).
bool rtuCrcMatches(const std::uint8_t* frame, std::size_t n);

// MBAP header, 7 bytes, big-endian: transaction id (2), protocol id (2), length (2), unit id (1).
struct MbapHeader
{
    std::uint16_t transactionId = 0;
    std::uint16_t protocolId = 0;
    std::uint16_t length = 0; // unit id + PDU
    std::uint8_t unitId = 0;
};

inline constexpr std::size_t mbapHeaderLength = 7;

// Reads the first 7 bytes of header.
MbapHeader parseMbapHeader(const std::uint8_t* header);

// Writes the header for a request of pduLength bytes (protocol id 0) into the first 7 bytes
// of frame.
void writeMbapHeader(std::uint8_t* frame, std::uint16_t transactionId, std::uint8_t unitId,
    std::size_t pduLength);

} // namespace kalvenor
