// Times serial writes on a pty with the real POSIX port layer: a write now waits until the output
// queue is empty, so each one costs its write() and the looks at the queue. A thread reads the
// device side as fast as it can. Prints wall time and process CPU time per write for several
// lengths; a write that polled the queue without sleeping would show CPU time close to its wall
// time.

#include "link/clock.h"
#include "window_rules/serial_link.h"
#include "tests/support/pty_pair.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kalvenor;

namespace {

double cpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double wallMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

} // namespace

int main()
{
    test::PtyPair pty;
    std::atomic<bool> stop {false};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop) {
            pollfd pfd {pty.controllerFd(), POLLIN, 0};
            if (::poll(&pfd, 1, 50) > 0)
                (void)!::read(pty.controllerFd(), buffer.data(), buffer.size());
        }
    });

    SerialSettings serial;
    serial.portName = pty.devicePath();
    serial.baudRate = 115200;
    if (!serialOpen(serial)) {
        std::printf("could not open %s\n", pty.devicePath().c_str());
        stop = true;
        reader.join();
        return 1;
    }
    std::printf("serial writes on a pty (%s), 115200 8N1\n", pty.devicePath().c_str());
    for (std::size_t n : {8u, 255u, 4096u}) {
        const int writes = n > 1000 ? 500 : 5000;
        const std::vector<std::uint8_t> bytes(n, 0x55);
        std::size_t short_writes = 0;
        const double cpuStart = cpuMs();
        const double start = wallMs();
        for (int i = 0; i < writes; ++i)
            short_writes += serial.handle->write(bytes.data(), n) != n;
        const double wall = wallMs() - start;
        const double cpu = cpuMs() - cpuStart;
        std::printf("%5zu bytes x %4d: %8.2f us/write wall, %8.2f us/write CPU (reader thread "
                    "included), %zu short\n",
            n, writes, wall * 1000.0 / writes, cpu * 1000.0 / writes, short_writes);
    }
    serialClose(serial);
    stop = true;
    reader.join();
    return 0;
}
