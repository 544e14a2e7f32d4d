#pragma once

#include "cli/options.h"

#include <csignal>
#include <cstdint>
#include <iosfwd>

namespace kalvenor::cli {

// Time-out for one unit id of a scan, in ms, where none is given: the probe's request (8 bytes),
// its longest ordinary reply (7 bytes) and the silence after it (3.5 characters), 18.5 character
// times in all, at the line's bits per character (start, data, parity, stop), rounded up, plus
// 50 ms for the device to turn round, plus 100 ms over a network link to a gateway:
//   ceil(18.5 * bits * 1000 / baud) + 50 [+ 100]
// 9600 baud 8N1 on a serial line: 20 + 50 = 70 ms an id; all 247 ids in about 17 s.
std::int64_t scanTimeoutMs(const SerialPortConfig& line, bool overNetwork);

// Tries each unit id (over each baud rate and parity asked for) with a read of holding
// register 0; any reply, even an exception, counts as a device, which is then asked for its
// identification (43/14 basic). Returns 0 when a device was found, 4 when none answered, 3 when
// the link could not be opened.
int runScan(const Options& options, std::ostream& out, std::ostream& err,
    const volatile std::sig_atomic_t& stop);

} // namespace kalvenor::cli
