#pragma once

#include <cstddef>
#include <cstdint>

namespace kalvenor {

// CRC-16/MODBUS over the first length bytes (start 0xFFFF, polynomial 0xA001 reflected, no final
// XOR). Sent low byte first.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length);

} // namespace kalvenor
