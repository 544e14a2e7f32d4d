#pragma once

// The two steps every exchange on a serial port is made of, whichever master runs it: throw
// away what is waiting, and wait for the next bytes of a reply.

#include "link/clock.h"
#include "link/serial_port.h"

#include <cstddef>
#include <cstdint>

namespace kalvenor {

// Reads and discards every byte waiting, also bytes that keep arriving while it drains, as long
// as each read yields some, up to 256 reads. Returns how many were dropped.
std::size_t serialDrain(SerialPort& port);

// Waits for a reply's next bytes on one port. A device that vanished (USB adapter pulled, pty
// hung up) polls ready for ever and yields nothing: each such wake-up is followed by a pause
// that doubles from 1 ms up to 16 ms, so the rest of a time-out does not burn a core, and
// bytes that do come start the pause over.
class SerialReceiver
{
public:
    SerialReceiver(SerialPort& port, Clock& clock)
        : m_port(port)
        , m_clock(clock)
    {
    }

    // Waits at most timeoutMs for input and takes up to n bytes: the count (0 after a
    // wake-up that brought nothing), or -1 when the wait ran out with the port silent.
    std::int64_t receive(std::uint8_t* buffer, std::size_t n, std::int64_t timeoutMs);

private:
    SerialPort& m_port;
    Clock& m_clock;
    std::int64_t m_pauseMs = 1;
};

} // namespace kalvenor
