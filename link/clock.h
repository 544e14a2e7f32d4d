#pragma once

#include <cstdint>

namespace kalvenor {

// The one clock every wait runs on: the system's, or a test's own that only moves when it is
// told to, so a wait of seconds on a slow line, or a TCP time-out, can be checked in no time.
// Microseconds, because an RTU line's silences are a few hundred of them at high baud rates.
class Clock
{
public:
    virtual ~Clock() = default;
    // Monotonic microseconds since an arbitrary start; never goes backwards.
    virtual std::int64_t nowUs() = 0;
    // Sleeps at least us microseconds; us <= 0 returns at once.
    virtual void sleepUs(std::int64_t us) = 0;

    std::int64_t nowMs() { return nowUs() / 1000; }
    void sleepMs(std::int64_t ms) { sleepUs(ms * 1000); }
};

// The steady clock and nanosleep.
Clock& systemClock();

// The system clock's milliseconds and sleep, for waits that need no test's clock.
std::int64_t monotonicMs();
void sleepMs(std::int64_t ms);

// A point in time that every wait loop of one operation counts down to, on the clock it is
// given.
class Deadline
{
public:
    explicit Deadline(std::int64_t timeoutMs, Clock& clock = systemClock())
        : m_clock(clock)
        , m_endUs(clock.nowUs() + timeoutMs * 1000)
    {
    }
    // Milliseconds left, rounded up so that a wait for them does not end early; never negative.
    std::int64_t leftMs() const;
    bool expired() const;

private:
    Clock& m_clock;
    std::int64_t m_endUs;
};

} // namespace kalvenor
