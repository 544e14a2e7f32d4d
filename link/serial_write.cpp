#include "link/serial_write.h"

#include <algorithm>

namespace kalvenor {

bool waitUntilSent(OutputQueue& queue, Clock& clock, std::int64_t budgetMs, std::int64_t byteTimeUs)
{
    const std::int64_t start = clock.nowMs();
    for (;;) {
        const std::int64_t unsent = queue.unsent();
        if (unsent <= 0)
            return true;
        const std::int64_t left = budgetMs - (clock.nowMs() - start);
        if (left <= 0)
            return false;
        // The queue cannot be empty before its bytes have had their time on the line, so an
        // earlier look would only cost a wake-up. Rounded up to whole milliseconds, the wait
        // ends at most a millisecond after the last byte.
        const std::int64_t lineMs = (unsent * std::max<std::int64_t>(byteTimeUs, 0) + 999) / 1000;
        clock.sleepMs(std::clamp<std::int64_t>(lineMs, 1, left));
    }
}

std::size_t writeUntilSent(OutputQueue& queue, Clock& clock, const std::uint8_t* bytes,
    std::size_t n, std::int64_t budgetMs, std::int64_t byteTimeUs)
{
    if (n == 0)
        return 0;
    const std::int64_t start = clock.nowMs();
    const auto left = [&] { return std::max<std::int64_t>(0, budgetMs - (clock.nowMs() - start)); };

    std::size_t taken = 0;
    bool failed = false;
    bool roomPromised = false;
    while (taken < n) {
        const std::ptrdiff_t put = queue.put(bytes + taken, n - taken);
        if (put < 0) {
            failed = true;
            break;
        }
        if (put > 0) {
            taken += static_cast<std::size_t>(put);
            roomPromised = false;
            continue;
        }
        const std::int64_t time = left();
        if (time == 0)
            break;
        if (roomPromised) {
            // The driver reported room and then took nothing: without a pause this would spin.
            clock.sleepMs(1);
            roomPromised = false;
            continue;
        }
        if (!queue.waitForRoom(time)) {
            failed = true;
            break;
        }
        roomPromised = true;
    }
    if (!failed && taken == n && waitUntilSent(queue, clock, left(), byteTimeUs))
        return n;

    const auto unsent = static_cast<std::size_t>(std::max<std::int64_t>(queue.unsent(), 0));
    queue.discardUnsent();
    return taken - std::min(taken, unsent);
}

} // namespace kalvenor
