#pragma once

// The request merger: the points of one device become as few read requests as the device's
// limits allow, and what a cycle of them costs on the line. Pure functions, no I/O.

#include "acquire/plan.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalvenor::acquire {

// One read request of a device: a table's run of registers (or bits) polled at one interval,
// and the points it serves.
struct Block
{
    Table table = Table::Holding;
    std::uint16_t start = 0;
    std::uint16_t count = 0; // registers, or bits for coil and discrete
    std::int64_t intervalMs = 1000;
    std::vector<std::size_t> points; // indices into DevicePlan::points, by address
};

// Merges a device's points into blocks, ordered by table, interval and start. Points of one
// table and interval share a block when the block stays within maxRegisters (maxBits for coil
// and discrete) and bridges at most maxGap unused registers (bits) between them; overlapping
// points share one as far as the limit allows. A noMerge point is a block of its own, and no
// block of its table reads over its registers.
std::vector<Block> planBlocks(const DevicePlan& device);

// Characters of one read on an RTU line: the request (address, function, start, count, CRC:
// 8) and its reply (address, function, byte count, data, CRC: 5 + 2 a register or 1 per 8 bits).
struct FrameSizes
{
    int request = 0;
    int reply = 0;
};
FrameSizes rtuReadFrameSizes(Table table, int count);

// The wire time of one read on an RTU line in microseconds: both frames at the line's
// framing, the 3.5-character silence after each (rtuSilenceUs), and the device's gap_ms.
// The device's own time to answer is not known and not counted.
double rtuReadUs(const SerialPortConfig& serial, Table table, int count, std::int64_t gapMs);

// What polling a line costs: every block once (a cycle), and at the points' intervals.
struct CycleEstimate
{
    std::size_t requestsMerged = 0; // blocks of all devices: one request each
    std::size_t requestsPerPoint = 0; // as if every point were read on its own
    double requestsPerSecondMerged = 0; // at the blocks' intervals
    double requestsPerSecondPerPoint = 0;
    bool timed = false; // an RTU line, or RTU over TCP with the gateway's serial side given
    double cycleMsMerged = 0; // bus time of one cycle (timed only)
    double cycleMsPerPoint = 0;
    double loadMerged = 0; // share of the line's time the intervals take, 1 = all (timed only)
    double loadPerPoint = 0;
};
CycleEstimate estimateCycle(const LinePlan& line);

} // namespace kalvenor::acquire
