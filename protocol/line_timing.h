#pragma once

#include "link/serial_port.h"

#include <cstdint>

namespace kalvenor {

// The silence an RTU line needs between frames: 3.5 character times for the port's framing
// (start bit, data bits, parity bit, stop bits), a fixed 1750 us above 19200 baud. Microseconds.
std::int64_t rtuSilenceUs(const SerialPortConfig& port);

} // namespace kalvenor
