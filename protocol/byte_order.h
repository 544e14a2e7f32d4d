#pragma once

#include <cstdint>

namespace kalvenor {

// Modbus puts every 16-bit field on the wire high byte first.
constexpr std::uint8_t highByte(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }
constexpr std::uint8_t lowByte(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value & 0xFF);
}
constexpr std::uint16_t bigEndianWord(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

} // namespace kalvenor
