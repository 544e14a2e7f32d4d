#pragma once

#include <cstdint>

namespace kalvenor {

// Monotonic milliseconds since an arbitrary start; never goes backwards.
std::int64_t monotonicMs();

// Sleeps at least ms milliseconds (1 ms granularity); ms <= 0 returns at once.
void sleepMs(std::int64_t ms);

// The clock a wait runs on: the system's, or a test's own that only moves when it is told to,
// so a wait of seconds on a slow line can be checked in no time.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::int64_t nowMs() = 0;
    virtual void sleepMs(std::int64_t ms) = 0;
};

// monotonicMs() and sleepMs() as a Clock.
Clock& systemClock();

// A point in time that every wait loop of one operation counts down to.
class Deadline
{
public:
    explicit Deadline(std::int64_t timeoutMs)
        : m_end(monotonicMs() + timeoutMs)
    {
    }
    // Milliseconds left, never negative.
    std::int64_t leftMs() const;
    bool expired() const { return leftMs() == 0; }

private:
    std::int64_t m_end;
};

} // namespace kalvenor
