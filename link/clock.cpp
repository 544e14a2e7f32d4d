/*
 * Backs the shared system clock with std::chrono::steady_clock and std::this_thread sleeps, and
 * counts a Deadline down in microseconds on whichever clock it was given, so waits can run on the
 * system clock or on a test's.
 */
#include "link/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kalvenor {

namespace {

class SystemClock final : public Clock
{
public:
    std::int64_t nowUs() override
    {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleepUs(std::int64_t us) override
    {
        if (us > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
};

} // namespace

Clock& systemClock()
{
    static SystemClock clock;
    return clock;
}

std::int64_t monotonicMs() { return systemClock().nowMs(); }

void sleepMs(std::int64_t ms) { systemClock().sleepMs(ms); }

std::int64_t Deadline::leftMs() const
{
    const std::int64_t leftUs = m_endUs - m_clock.nowUs();
    // For example, 1 us left gives (1 + 999) / 1000 = 1 ms rather than 0, so a poll for it still
    // waits.
    return leftUs > 0 ? (leftUs + 999) / 1000 : 0;
}

bool Deadline::expired() const { return m_clock.nowUs() >= m_endUs; }

} // namespace kalvenor
