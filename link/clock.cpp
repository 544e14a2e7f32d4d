#include "link/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kalvenor {

std::int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleepMs(std::int64_t ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

class SystemClock final : public Clock
{
public:
    std::int64_t nowMs() override { return monotonicMs(); }
    void sleepMs(std::int64_t ms) override { kalvenor::sleepMs(ms); }
};

} // namespace

Clock& systemClock()
{
    static SystemClock clock;
    return clock;
}

std::int64_t Deadline::leftMs() const { return std::max<std::int64_t>(0, m_end - monotonicMs()); }

} // namespace kalvenor
