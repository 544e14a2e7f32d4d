// Feeds arbitrary bytes to what kalvenor-acquire takes from outside as a write: a line of its
// --control input and an MQTT /set payload, then, when they parse, the value through the
// write's checks and into the request that would go to the device.
//
// Input layout: byte 0 picks the parser (bit 0: control line or /set payload) and the point the
// value is for (the rest, modulo the points below: one of each kind a plan can make writable);
// everything after is the line or payload. A prepared write must fit its point: as many
// registers as the point takes, a field that fits its bits; anything else aborts.

#include "acquire/control.h"
#include "acquire/mqtt_output.h"
#include "acquire/plan_reader.h"
#include "acquire/writes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace kalvenor::acquire;

constexpr const char* PlanText = R"(
[[line]]
name = "bus"
tcp = "127.0.0.1:502"
  [[line.device]]
  name = "d"
  unit = 1
    [[line.device.point]]
    name = "u16"
    table = "holding"
    address = 0
    writable = true
    [[line.device.point]]
    name = "s16_scaled"
    table = "holding"
    address = 1
    type = "s16"
    scale = 0.1
    offset = -40
    writable = true
    min = -50
    max = 120
    [[line.device.point]]
    name = "s32"
    table = "holding"
    address = 2
    type = "s32"
    order = "CDAB"
    writable = true
    [[line.device.point]]
    name = "u64"
    table = "holding"
    address = 4
    type = "u64"
    writable = true
    [[line.device.point]]
    name = "f32"
    table = "holding"
    address = 8
    type = "f32"
    writable = true
    [[line.device.point]]
    name = "f64"
    table = "holding"
    address = 10
    type = "f64"
    order = "DCBA"
    scale = 1e-3
    writable = true
    [[line.device.point]]
    name = "field"
    table = "holding"
    address = 14
    type = "bits"
    bit = 5
    bits = 3
    writable = true
    [[line.device.point]]
    name = "text"
    table = "holding"
    address = 20
    type = "ascii"
    count = 4
    writable = true
    [[line.device.point]]
    name = "hex"
    table = "holding"
    address = 30
    type = "hex"
    writable = true
    [[line.device.point]]
    name = "coil"
    table = "coil"
    address = 3
    writable = true
    [[line.device.point]]
    name = "input"
    table = "input"
    address = 3
)";

const DevicePlan& device()
{
    static const Plan plan = [] {
        PlanReadResult result = readPlanText(PlanText, "fuzz.toml");
        if (!result.ok())
            std::abort();
        return std::move(result.plan);
    }();
    return plan.lines.at(0).devices.at(0);
}

void checkFits(const PointPlan& point, const PreparedWrite& write)
{
    switch (write.kind) {
    case PreparedWrite::Kind::Coil:
        if (point.table != Table::Coil)
            std::abort();
        break;
    case PreparedWrite::Kind::Registers:
        if (point.table != Table::Holding || write.registers.size() != static_cast<std::size_t>(point.count))
            std::abort();
        break;
    case PreparedWrite::Kind::BitField:
        if (point.bitWidth == 0 || write.field >= (1u << point.bitWidth))
            std::abort();
        // The other bits of the register stay as they were.
        if ((withField(point, 0xFFFF, write.field) | (((1u << point.bitWidth) - 1) << point.bitOffset)) != 0xFFFF)
            std::abort();
        return;
    }
    const kalvenor::Pdu request = writeRequest(point, write);
    if (request.empty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const DevicePlan& plan = device();
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string value;
    if (data[0] & 1) {
        SetCommand set;
        if (parseSetPayload(text, set))
            return 0;
        value = set.value;
    } else {
        WriteRequest request;
        if (parseControlLine(text, request))
            return 0;
        value = request.value;
    }
    const PointPlan& point = plan.points[(data[0] >> 1) % plan.points.size()];
    PreparedWrite write;
    if (!prepareWrite(point, value, write))
        checkFits(point, write);
    return 0;
}
