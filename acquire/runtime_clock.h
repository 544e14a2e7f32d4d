#pragma once

// The two times the acquisition runtime reads: a monotonic one that schedules and measures, and
// the wall clock that stamps samples. Tests hand in a clock that only moves when told to, so
// hours of polling run through in milliseconds.

#include <cstdint>

namespace kalvenor::acquire {

class RuntimeClock
{
public:
    virtual ~RuntimeClock() = default;
    // Monotonic microseconds since an arbitrary start (steady_clock's epoch for the system's).
    virtual std::int64_t nowUs() = 0;
    // Wall-clock microseconds since the Unix epoch.
    virtual std::int64_t wallUs() = 0;
};

// std::chrono::steady_clock and system_clock.
RuntimeClock& systemRuntimeClock();

// A clock that stands still until the test moves it; the wall clock moves along with it from
// a fixed start.
class ManualClock final : public RuntimeClock
{
public:
    explicit ManualClock(std::int64_t wallStartUs = 1'800'000'000'000'000)
        : m_wallStartUs(wallStartUs)
    {
    }
    std::int64_t nowUs() override { return m_nowUs; }
    std::int64_t wallUs() override { return m_wallStartUs + m_nowUs; }
    void advanceUs(std::int64_t us) { m_nowUs += us; }
    void setUs(std::int64_t us) { m_nowUs = us; }

private:
    std::int64_t m_wallStartUs;
    std::int64_t m_nowUs = 0;
};

} // namespace kalvenor::acquire
