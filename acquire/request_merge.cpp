/*
 * Merges a device's points into read blocks and prices a line's polling. planBlocks buckets points
 * by table and interval, sorts each bucket by address and grows blocks greedily while the gap, the
 * size limit and the noMerge barriers allow. estimateCycle runs it for every device and, on timed
 * lines, prices each block and each point through rtuReadUs, which builds on rtuReadFrameSizes.
 */
#include "acquire/request_merge.h"

#include "protocol/line_timing.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace kalvenor::acquire {

namespace {

struct Span
{
    std::size_t index;
    int start;
    int end; // one past the last register or bit
};

} // namespace

std::vector<Block> planBlocks(const DevicePlan& device)
{
    const std::vector<PointPlan>& points = device.points;
    // Points by table and interval, in that order; the registers no block may read over.
    std::map<std::pair<Table, std::int64_t>, std::vector<Span>> groups;
    // The noMerge points of each table across all intervals: a block of any interval must keep off
    // their registers.
    std::map<Table, std::vector<Span>> lonely;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const PointPlan& p = points[i];
        // A count below 1 is taken as 1, so every span covers at least one register or bit:
        // address 40 with count 2 gives 40..42.
        const Span span { i, p.address, p.address + std::max(1, p.count) };
        groups[{ p.table, p.intervalMs }].push_back(span);
        if (p.noMerge)
            lonely[p.table].push_back(span);
    }

    std::vector<Block> blocks;
    for (auto& [key, spans] : groups) {
        const auto [table, intervalMs] = key;
        const int limit = isBitTable(table) ? device.timing.maxBits : device.timing.maxRegisters;
        const std::vector<Span>& barriers = lonely[table];
        // Sorting by start, then end, then index lets the greedy pass below see points in address
        // order, with ties in a fixed order.
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
            return std::tie(a.start, a.end, a.index) < std::tie(b.start, b.end, b.index);
        });
        auto readsOverLonely = [&](int start, int end) {
            return std::any_of(barriers.begin(), barriers.end(),
                [&](const Span& b) { return b.start < end && start < b.end; });
        };

        bool open = false; // the last block takes more points
        int end = 0;
        for (const Span& span : spans) {
            // A noMerge point becomes a block of its own and closes the open block, so the next
            // point starts fresh.
            if (points[span.index].noMerge) {
                blocks.push_back({ table, static_cast<std::uint16_t>(span.start),
                    static_cast<std::uint16_t>(span.end - span.start), intervalMs,
                    { span.index } });
                open = false;
                continue;
            }
            if (open) {
                Block& block = blocks.back();
                const int newEnd = std::max(end, span.end);
                // For an overlapping point span.start - end is negative and always within the gap.
                // With maxGap 2 and limit 125, block 100..104 takes a point at 106..108 (gap 2,
                // size 8) but not one at 107 (gap 3).
                if (span.start - end <= device.timing.maxGap && newEnd - block.start <= limit
                    && !readsOverLonely(block.start, newEnd)) {
                    end = newEnd;
                    block.count = static_cast<std::uint16_t>(end - block.start);
                    block.points.push_back(span.index);
                    continue;
                }
            }
            blocks.push_back({ table, static_cast<std::uint16_t>(span.start),
                static_cast<std::uint16_t>(span.end - span.start), intervalMs, { span.index } });
            end = span.end;
            open = true;
        }
    }
    // Blocks of one group are already in start order; the sort puts the groups in table and
    // interval order.
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
        return std::tie(a.table, a.intervalMs, a.start) < std::tie(b.table, b.intervalMs, b.start);
    });
    return blocks;
}

FrameSizes rtuReadFrameSizes(Table table, int count)
{
    // Bits are packed eight to a byte, rounded up: 10 coils give 2 data bytes, a reply of 7; 10
    // registers give 20, a reply of 25.
    const int data = isBitTable(table) ? (count + 7) / 8 : 2 * count;
    return { 8, 5 + data };
}

double rtuReadUs(const SerialPortConfig& serial, Table table, int count, std::int64_t gapMs)
{
    const FrameSizes frames = rtuReadFrameSizes(table, count);
    const double characterUs = serialCharacterBits(serial) * 1e6 / static_cast<double>(serial.baudRate);
    return (frames.request + frames.reply) * characterUs
        + 2.0 * static_cast<double>(rtuSilenceUs(serial)) + 1000.0 * static_cast<double>(gapMs);
}

CycleEstimate estimateCycle(const LinePlan& line)
{
    CycleEstimate estimate;
    // Only a serial side with a known baud rate can be priced; other lines get their request
    // counts, and their times stay zero.
    estimate.timed = line.serial.baudRate > 0
        && (line.kind == LinkKind::Rtu
            || (line.kind == LinkKind::RtuOverTcp && line.gatewaySerialKnown));
    double cycleUsMerged = 0;
    double cycleUsPerPoint = 0;
    for (const DevicePlan& device : line.devices) {
        for (const Block& block : planBlocks(device)) {
            // The interval is taken as at least 1 ms, so 0 counts as 1000 requests a second.
            const double perSecond = 1000.0 / static_cast<double>(std::max<std::int64_t>(1, block.intervalMs));
            estimate.requestsMerged += 1;
            estimate.requestsPerSecondMerged += perSecond;
            if (estimate.timed) {
                const double us = rtuReadUs(line.serial, block.table, block.count, device.timing.gapMs);
                cycleUsMerged += us;
                // Load is seconds per read times reads per second: a 30 ms block every 100 ms adds
                // 0.3.
                estimate.loadMerged += us / 1e6 * perSecond;
            }
        }
        // The same figures as if each point were a request of its own, to set beside the merged
        // ones.
        for (const PointPlan& point : device.points) {
            const double perSecond = 1000.0 / static_cast<double>(std::max<std::int64_t>(1, point.intervalMs));
            estimate.requestsPerPoint += 1;
            estimate.requestsPerSecondPerPoint += perSecond;
            if (estimate.timed) {
                const double us = rtuReadUs(line.serial, point.table, std::max(1, point.count),
                    device.timing.gapMs);
                cycleUsPerPoint += us;
                estimate.loadPerPoint += us / 1e6 * perSecond;
            }
        }
    }
    estimate.cycleMsMerged = cycleUsMerged / 1000.0;
    estimate.cycleMsPerPoint = cycleUsPerPoint / 1000.0;
    return estimate;
}

} // namespace kalvenor::acquire
