/*
 * Computes the checksum bit by bit with no lookup table: each byte is XORed into the low end, then
 * shifted right eight times, XORing 0xA001 whenever a 1 drops out.
 */
#include "protocol/crc16.h"

namespace kalvenor {

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            if (crc & 1)
                crc = static_cast<std::uint16_t>((crc >> 1) ^ 0xA001);
            else
                crc = static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

} // namespace kalvenor
