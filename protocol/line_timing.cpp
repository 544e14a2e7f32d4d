#include "protocol/line_timing.h"

namespace kalvenor {

std::int64_t rtuSilenceUs(const SerialPortConfig& port)
{
    if (port.baudRate > 19200 || port.baudRate <= 0)
        return 1750;
    // 3.5 characters = bits * 7e6 / (2 * baud) microseconds, rounded up.
    const std::int64_t twiceBaud = 2 * port.baudRate;
    return (serialCharacterBits(port) * 7'000'000 + twiceBaud - 1) / twiceBaud;
}

} // namespace kalvenor
