/*
 * Turns a block's reply into point values and decides which of them go out. decodePoint slices the
 * point's bit or registers out of the reply, decodes them and passes numbers through scaled.
 * takeForPublishing compares a new sample with the PublishState kept for the point, and updates
 * that state only when it publishes.
 */
#include "acquire/samples.h"

#include "protocol/data_format.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace kalvenor::acquire {

namespace {

// Exact comparison: only scale 1 and offset 0 leave integers as integers.
bool isIdentity(const PointPlan& point) { return point.scale == 1.0 && point.offset == 0.0; }

// The value as a double, for the deadband; false for bits and text.
bool numeric(const SampleValue& value, double& out)
{
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        out = static_cast<double>(*u);
        return true;
    }
    if (const auto* s = std::get_if<std::int64_t>(&value)) {
        out = static_cast<double>(*s);
        return true;
    }
    if (const auto* d = std::get_if<double>(&value)) {
        out = *d;
        return true;
    }
    return false;
}

bool movedBeyondDeadband(const SampleValue& before, const SampleValue& now, double deadband)
{
    double a = 0;
    double b = 0;
    // Different alternatives, bits and text compare by equality, so any change counts as moved.
    if (before.index() != now.index() || !numeric(before, a) || !numeric(now, b))
        return before != now;
    // Both NaN counts as unchanged; a number turning into NaN, or back, counts as changed.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) != std::isnan(b);
    // Needed because with a deadband of 0 the test below would count equal values as moved.
    if (before == now)
        return false;
    // With deadband 0.5 from 10.0, 10.4 stays and 10.5 moves.
    return std::fabs(b - a) >= deadband;
}

} // namespace

SampleValue scaled(const PointPlan& point, SampleValue raw)
{
    if (isIdentity(point))
        return raw;
    // Raw 1234 with scale 0.1 and offset -10 gives the double 113.4.
    if (const auto* u = std::get_if<std::uint64_t>(&raw))
        return static_cast<double>(*u) * point.scale + point.offset;
    if (const auto* s = std::get_if<std::int64_t>(&raw))
        return static_cast<double>(*s) * point.scale + point.offset;
    if (const auto* d = std::get_if<double>(&raw))
        return *d * point.scale + point.offset;
    // Bits and text come back as they came.
    return raw;
}

SampleValue decodePoint(const PointPlan& point, const Block& block, const ModbusReply& reply)
{
    // Index of the point in the block: address 105 in a block starting at 100 reads element 5.
    const std::size_t at = static_cast<std::size_t>(point.address - block.start);
    if (isBitTable(point.table)) {
        // A reply too short for the point yields an empty SampleValue instead of reading past its
        // end.
        if (at >= reply.bits.size())
            return {};
        return static_cast<bool>(reply.bits[at]);
    }
    // A count below 1 is read as one register.
    const std::size_t count = static_cast<std::size_t>(point.count < 1 ? 1 : point.count);
    if (at + count > reply.registers.size())
        return {};
    // The field comes from the first register only: offset 4 and width 3 give mask 7, and register
    // 0x00F0 gives (0xF0 >> 4) & 7 = 7.
    if (point.bitWidth > 0) {
        const unsigned mask = (1u << point.bitWidth) - 1u;
        const unsigned field = (static_cast<unsigned>(reply.registers[at]) >> point.bitOffset) & mask;
        return scaled(point, static_cast<std::uint64_t>(field));
    }
    // Every point of a block is decoded on every poll: a fixed-size buffer per worker thread
    // spares an allocation for each.
    thread_local std::vector<std::uint16_t> slice;
    slice.assign(reply.registers.begin() + static_cast<std::ptrdiff_t>(at),
        reply.registers.begin() + static_cast<std::ptrdiff_t>(at + count));
    const std::vector<DataValue> values = decodeRegisters(slice, point.type, point.order);
    if (values.empty())
        return {};
    // Only the first decoded value is used; text passes through unscaled.
    return std::visit(
        [&point](const auto& v) -> SampleValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return v;
            else
                return scaled(point, v);
        },
        values.front());
}

bool takeForPublishing(const PointPlan& point, PublishState& state, Quality quality,
    const SampleValue& value, std::int64_t nowUs)
{
    // The first sample, a changed quality or EveryPoll publish outright; otherwise an ok value
    // must clear the deadband, and a bad one can only go out as a heartbeat.
    bool publish = !state.any || quality != state.quality || point.publish == PublishMode::EveryPoll;
    if (!publish && quality == Quality::Ok)
        publish = movedBeyondDeadband(state.value, value, point.deadband);
    // A maxAgeMs of 60000 republishes once 60,000,000 µs have passed since atUs, even with no
    // change.
    if (!publish && point.maxAgeMs > 0)
        publish = nowUs - state.atUs >= point.maxAgeMs * 1000;
    if (!publish)
        return false;
    state.any = true;
    state.quality = quality;
    state.value = value;
    state.atUs = nowUs;
    return true;
}

} // namespace kalvenor::acquire
