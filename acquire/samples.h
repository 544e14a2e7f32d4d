#pragma once

// From a block's reply to the samples of its points: decoding (type, word order, bit field,
// scale and offset) and the publishing rule (every poll, or on change beyond the deadband
// with a heartbeat). Pure functions, no I/O.

#include "acquire/plan.h"
#include "acquire/records.h"
#include "acquire/request_merge.h"
#include "protocol/modbus_pdu.h"

#include <cstdint>

namespace kalvenor::acquire {

// The point's published value out of the reply to `block`, which must cover the point.
// Integers stay integers while scale is 1 and offset 0; otherwise, and for floats, the value
// is raw * scale + offset as a double. A bit field is an unsigned integer before scaling.
SampleValue decodePoint(const PointPlan& point, const Block& block, const ModbusReply& reply);

// raw * scale + offset as the point publishes it (integers untouched at scale 1, offset 0).
SampleValue scaled(const PointPlan& point, SampleValue raw);

// What a point last published, for the on-change rule.
struct PublishState
{
    bool any = false; // nothing published yet
    Quality quality = Quality::Ok;
    SampleValue value;
    std::int64_t atUs = 0; // monotonic time of the last publication
};

// True when a sample with this quality and value is to be published now, and then records it
// in state. The first sample and every change of quality publish; EveryPoll publishes all;
// OnChange publishes an ok value that moved by at least the deadband (any change for bits and
// text, and between a number and NaN), and anything once maxAgeMs has passed since the last.
bool takeForPublishing(const PointPlan& point, PublishState& state, Quality quality,
    const SampleValue& value, std::int64_t nowUs);

} // namespace kalvenor::acquire
