#include "acquire/request_merge.h"

namespace kalvenor::acquire {

std::vector<Block> planBlocks(const DevicePlan&)
{
    return {};
}

} // namespace kalvenor::acquire
