#pragma once

// Reads an acquisition plan from a TOML file: settings inherit from line to device to point,
// every problem is collected with its position (file:line:column), unknown keys included.

#include "acquire/plan.h"

#include <string>
#include <string_view>
#include <vector>

namespace kalvenor::acquire {

struct PlanReadResult
{
    Plan plan; // filled as far as it could be; use it only when errors is empty
    std::vector<PlanError> errors;

    bool ok() const { return errors.empty(); }
};

// Reads the file at path; a file that cannot be read is one error at line 0 (no place).
PlanReadResult readPlanFile(const std::string& path);

// Reads a plan from text; fileName is what positions name.
PlanReadResult readPlanText(std::string_view text, const std::string& fileName);

// "file:line:column: key: reason" (the key left out when empty, the place when line is 0).
std::string formatPlanError(const PlanError& error);

} // namespace kalvenor::acquire
