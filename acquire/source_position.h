#pragma once

#include <string>

namespace kalvenor::acquire {

// Where a key stood in the plan file, for messages ("plan.toml:12:5").
struct SourcePosition
{
    std::string file;
    int line = 0;
    int column = 0;
};

} // namespace kalvenor::acquire
