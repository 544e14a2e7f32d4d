#pragma once

#include "link/clock.h"

#include <cstddef>
#include <cstdint>

namespace kalvenor {

// A port's output side as a write sees it: the driver's buffer that takes bytes, and the line
// that empties it at the port's rate (or not at all while a handshake holds it).
class OutputQueue
{
public:
    virtual ~OutputQueue() = default;

    // Hands up to n bytes to the driver; how many it took, 0 when its buffer is full, -1 when
    // the port failed.
    virtual std::ptrdiff_t put(const std::uint8_t* bytes, std::size_t n) = 0;
    // Waits at most ms for room in the driver's buffer; false when the port failed.
    virtual bool waitForRoom(std::int64_t ms) = 0;
    // Bytes taken but not yet on the line; 0 when the port cannot tell.
    virtual std::int64_t unsent() = 0;
    // Throws away what was taken but not yet sent.
    virtual void discardUnsent() = 0;
};

// Writes n bytes and returns once the last of them has left the port, at most budgetMs after
// the call. When the budget runs out (or the port fails) what is still queued is discarded,
// so nothing goes out after the caller has given the write up, and the bytes that did leave
// are returned. byteTimeUs is one character's time on the line: it spaces the looks at the
// queue, so a long write sleeps instead of polling.
std::size_t writeUntilSent(OutputQueue& queue, Clock& clock, const std::uint8_t* bytes,
    std::size_t n, std::int64_t budgetMs, std::int64_t byteTimeUs);

// Waits until the queue is empty, at most budgetMs; true when it emptied.
bool waitUntilSent(
    OutputQueue& queue, Clock& clock, std::int64_t budgetMs, std::int64_t byteTimeUs);

} // namespace kalvenor
