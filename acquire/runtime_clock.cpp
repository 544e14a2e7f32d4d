/*
 * Backs systemRuntimeClock with one shared SystemRuntimeClock: nowUs reads steady_clock, wallUs
 * reads system_clock, both truncated to whole microseconds.
 */
#include "acquire/runtime_clock.h"

#include <chrono>

namespace kalvenor::acquire {

namespace {

class SystemRuntimeClock final : public RuntimeClock
{
public:
    std::int64_t nowUs() override
    {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    }
    std::int64_t wallUs() override
    {
        using namespace std::chrono;
        return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    }
};

} // namespace

RuntimeClock& systemRuntimeClock()
{
    // Built on the first call; C++ makes that initialisation thread-safe.
    static SystemRuntimeClock clock;
    return clock;
}

} // namespace kalvenor::acquire
