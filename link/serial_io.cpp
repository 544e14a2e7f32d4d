#include "link/serial_io.h"

#include <algorithm>
#include <array>

namespace kalvenor {

std::size_t serialDrain(SerialPort& port)
{
    std::array<std::uint8_t, 513> scratch;
    std::size_t dropped = 0;
    // Bounded all the same: a device that never stops talking must not hold the master here.
    // 256 reads are far more than any port's input buffer holds.
    for (int round = 0; round < 256; ++round) {
        const std::size_t waiting = port.waitingCount();
        if (waiting == 0)
            return dropped;
        // A port that claims bytes yet yields none would keep this loop going for ever.
        const std::size_t got = port.read(scratch.data(), std::min(waiting, scratch.size()));
        if (got == 0)
            return dropped;
        dropped += got;
    }
    return dropped;
}

std::int64_t SerialReceiver::receive(std::uint8_t* buffer, std::size_t n, std::int64_t timeoutMs)
{
    if (timeoutMs <= 0 || !m_port.waitReadable(timeoutMs))
        return -1;
    const std::size_t got = m_port.read(buffer, n);
    if (got == 0) {
        m_clock.sleepMs(std::min(m_pauseMs, timeoutMs));
        m_pauseMs = std::min<std::int64_t>(m_pauseMs * 2, 16);
    } else {
        m_pauseMs = 1;
    }
    return static_cast<std::int64_t>(got);
}

} // namespace kalvenor
