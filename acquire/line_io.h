#pragma once

// The link of one line over the engine: Modbus RTU on a serial port, Modbus TCP, or RTU frames
// over TCP to a gateway.

#include "acquire/plan.h"
#include "acquire/scheduler.h"

#include <memory>

namespace kalvenor::acquire {

std::unique_ptr<LineIo> modbusLineIo(const LinePlan& line);

// "rtu /dev/ttyUSB0 9600 8N1", "tcp 10.0.0.5:502", "rtu_tcp 10.0.0.6:4001".
std::string describeLink(const LinePlan& line);

} // namespace kalvenor::acquire
