#pragma once

// The request merger: the points of one device become as few read requests as the device's
// limits allow. Pure functions, no I/O.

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
    std::uint16_t count = 0;
    std::int64_t intervalMs = 1000;
    std::vector<std::size_t> points; // indices into DevicePlan::points, by address
};

// Merges a device's points into blocks, ordered by table, interval and start.
std::vector<Block> planBlocks(const DevicePlan& device);

} // namespace kalvenor::acquire
