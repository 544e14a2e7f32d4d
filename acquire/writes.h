#pragma once

// A write to a point, from the value in published units as an operator or a program gives it
// to the registers or coil the device takes: checked against the point's type and range,
// with scale and offset undone. Pure functions; the line worker sends the result.

#include "acquire/plan.h"
#include "protocol/modbus_pdu.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvenor::acquire {

struct PreparedWrite
{
    enum class Kind
    {
        Coil, // FC05
        Registers, // FC06 for one register, FC16 for more
        BitField, // FC03 for the register, then FC06 with the field replaced
    };
    Kind kind = Kind::Registers;
    bool coil = false;
    std::vector<std::uint16_t> registers;
    std::uint16_t field = 0; // BitField: the field's new value, not yet shifted into place
    std::string raw; // what goes to the device, for the result ("on", "235", "0x000A 0x000B")
};

// Checks `value` for the point and prepares it; the reason when it cannot be written ("point
// is read-only", "above max 100: 120", "not a number: 'x'", "as raw 40000: out of range
// for s16 ..."). Coils take true/false, on/off, 1/0; numbers take what the command line takes.
std::optional<std::string> prepareWrite(
    const PointPlan& point, std::string_view value, PreparedWrite& out);

// The request that carries a Coil or Registers write.
Pdu writeRequest(const PointPlan& point, const PreparedWrite& write);

// The register with the point's bit field replaced by `field`, the other bits as they were.
std::uint16_t withField(const PointPlan& point, std::uint16_t current, std::uint16_t field);

} // namespace kalvenor::acquire
