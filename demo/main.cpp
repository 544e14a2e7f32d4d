// The demo device as a program: Modbus TCP on 127.0.0.1 and Modbus RTU on a pseudo-terminal,
// until SIGINT or SIGTERM.
#include "demo/demo_device.h"

#include <csignal>
#include <cstdio>
#include <string>

int main()
{
    // Blocked before any thread exists, so every thread inherits the mask and the signals are
    // taken only by the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kalvenor::demo::DemoDevice device;
    std::string error;
    if (device.startTcp("127.0.0.1", 502, error)) {
        std::printf("Modbus TCP: 127.0.0.1:502\n");
    } else {
        // A separate string keeps the reason port 502 failed in error, so both reasons can be
        // printed if 1502 fails too.
        std::string fallbackError;
        if (!device.startTcp("127.0.0.1", 1502, fallbackError)) {
            std::fprintf(stderr, "Modbus TCP unavailable: port 502 (%s), port 1502 (%s)\n",
                error.c_str(), fallbackError.c_str());
            return 1;
        }
        std::printf("Modbus TCP: 127.0.0.1:1502 (port 502 unavailable: %s)\n", error.c_str());
    }
    if (!device.startRtu(error)) {
        std::fprintf(stderr, "Modbus RTU unavailable: %s\n", error.c_str());
        // Returning here still destroys device, which stops the TCP thread that is already
        // serving.
        return 1;
    }
    std::printf("Modbus RTU: %s, slaves 1, 2 and 3 (type this path into \"RTU Port\")\n",
        device.rtuPath().c_str());
    std::printf("Coils 0..1999 (writable, ON at multiples of 3), discrete inputs 0..1999 (ON at "
                "odd addresses), holding registers 0..9999 (writable, register n holds n).\n"
                "Input registers: 0 uptime in s, 1 requests answered, 2 a sine 0..2000 over 60 s, "
                "3 the unit id asked; from 100 constants, big-endian words: 100 uint32 123456789, "
                "102 int32 -123456, 104 float32 3.14159274, 106 float64 2.718281828459045, "
                "110 int64 -1234567890123, 114 float32 3.14159274 low word first, 120..127 text "
                "\"Kalvenor demo   \".\n"
                "Device identification (43/14): \"Kalvenor\", \"KLV-DEMO\", \"1.0.2\" and "
                "regular and extended objects.\n");
    std::printf("Stop with Ctrl+C.\n");
    // Flushed so the RTU path reaches a pipe or log right away, before the program blocks for good
    // in sigwait.
    std::fflush(stdout);

    int signal = 0;
    // Since both signals are blocked in every thread, this returns only once SIGINT or SIGTERM is
    // pending; signal then holds which one, and it is not used.
    sigwait(&stopSignals, &signal);
    // The destructor would also stop both links; calling stop here makes them end before the final
    // message is printed.
    device.stop();
    std::printf("Demo device stopped.\n");
    return 0;
}
