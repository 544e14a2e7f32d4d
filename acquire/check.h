#pragma once

// kalvenor-acquire --check PLAN: reads and validates the plan, opens nothing, and prints the
// request plan (blocks per device, estimated bus time per cycle) or every error.

#include <ostream>
#include <string>

namespace kalvenor::acquire {

// 0 when the plan is valid (the request plan on out), 2 when not (each error on err).
int runCheck(const std::string& planFile, std::ostream& out, std::ostream& err);

} // namespace kalvenor::acquire
