// kalvenor-line-sim: a simulated RS-485 line between a master's pty and the ptys of devices, for
// benchmarks and for trying a master by hand on a line with real timing.
//
//   kalvenor-line-sim [--baud N] [--framing 8E1] [--device PATH]... [--demo-units LIST]
//                     [--control FIFO]
//
// --device hangs a device's pty on the line (the path a device program prints); --demo-units
// starts a demo device in this process answering those slave ids (e.g. 1-10 or 1,2,5) and hangs
// it on the line as well. Prints "device <index> <path>" for each, "master <path>" for the
// master to open, then "ready".
//
// Commands, one a line, on standard input (or from the FIFO with --control, reopened after
// each writer leaves, so `echo dead 3 > FIFO` works from a shell):
//   dead N | alive N                 unit id N: its requests reach no device, or do again
//   dead unit N | alive unit N       the same
//   dead device I | alive device I   device I (as listed) off the line, or back on it
//   stats                            prints the line's counters
//   quit
// Without --control the program ends when its standard input does; with it, on SIGINT or
// SIGTERM.
#include "demo/demo_device.h"
#include "tests/support/line_simulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

using kalvenor::test::LineSimulator;

void usage()
{
    std::fprintf(stderr,
        "usage: kalvenor-line-sim [--baud N] [--framing 8E1] [--device PATH]... "
        "[--demo-units LIST] [--control FIFO]\n");
}

// "1-10", "1,2,5", "1-3,7": slave ids 1..247.
bool parseUnits(const std::string& text, std::vector<std::uint8_t>& units)
{
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        char* end = nullptr;
        const long first = std::strtol(part.c_str(), &end, 10);
        long last = first;
        if (*end == '-')
            last = std::strtol(end + 1, &end, 10);
        if (*end != '\0' || first < 1 || last > 247 || first > last)
            return false;
        for (long u = first; u <= last; ++u)
            units.push_back(static_cast<std::uint8_t>(u));
    }
    return !units.empty();
}

// Carries out one command line; false for "quit".
bool command(LineSimulator& line, const std::string& text)
{
    std::stringstream in(text);
    std::string verb;
    std::string what;
    std::string number;
    in >> verb >> what;
    if (verb.empty())
        return true;
    if (verb == "quit")
        return false;
    if (verb == "stats") {
        const LineSimulator::Stats s = line.stats();
        std::printf("stats master_bytes=%llu device_bytes=%llu master_frames=%llu "
                    "device_frames=%llu garbled_bytes=%llu undelivered_frames=%llu "
                    "discarded_bytes=%llu busy_ms=%.3f\n",
            static_cast<unsigned long long>(s.masterBytes),
            static_cast<unsigned long long>(s.deviceBytes),
            static_cast<unsigned long long>(s.masterFrames),
            static_cast<unsigned long long>(s.deviceFrames),
            static_cast<unsigned long long>(s.garbledBytes),
            static_cast<unsigned long long>(s.undeliveredFrames),
            static_cast<unsigned long long>(s.discardedBytes),
            std::chrono::duration<double, std::milli>(s.busy).count());
        std::fflush(stdout);
        return true;
    }
    if (verb != "dead" && verb != "alive") {
        std::fprintf(stderr, "unknown command: %s\n", text.c_str());
        return true;
    }
    const bool alive = verb == "alive";
    bool device = false;
    if (what == "unit" || what == "device") {
        device = what == "device";
        in >> number;
    } else {
        number = what;
    }
    char* end = nullptr;
    const long n = std::strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || n < 0 || (device ? n >= line.deviceCount() : n > 255)) {
        std::fprintf(stderr, "no such %s: %s\n", device ? "device" : "unit", number.c_str());
        return true;
    }
    if (device)
        line.setDeviceAlive(static_cast<int>(n), alive);
    else
        line.setUnitAlive(static_cast<std::uint8_t>(n), alive);
    std::printf("%s %s %ld\n", alive ? "alive" : "dead", device ? "device" : "unit", n);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    kalvenor::test::LineFraming framing;
    std::vector<std::string> devices;
    std::vector<std::uint8_t> demoUnits;
    std::string control;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--baud" && hasValue) {
            framing.baudRate = std::atoll(argv[++i]);
            if (framing.baudRate < 50 || framing.baudRate > 4'000'000) {
                std::fprintf(stderr, "baud rate out of range: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--framing" && hasValue) {
            if (!kalvenor::test::parseFraming(argv[++i], framing)) {
                std::fprintf(
                    stderr, "framing is data bits, parity, stop bits, e.g. 8E1: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--device" && hasValue) {
            devices.emplace_back(argv[++i]);
        } else if (arg == "--demo-units" && hasValue) {
            if (!parseUnits(argv[++i], demoUnits)) {
                std::fprintf(stderr, "slave ids such as 1-10 or 1,2,5: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--control" && hasValue) {
            control = argv[++i];
        } else {
            usage();
            return 2;
        }
    }

    // Blocked before any thread starts, so only the signalfd below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);

    std::string error;
    std::unique_ptr<kalvenor::demo::DemoDevice> demo;
    if (!demoUnits.empty()) {
        demo = std::make_unique<kalvenor::demo::DemoDevice>();
        demo->setRtuUnits(demoUnits);
        if (!demo->startRtu(error)) {
            std::fprintf(stderr, "demo device: %s\n", error.c_str());
            return 1;
        }
        devices.insert(devices.begin(), demo->rtuPath());
    }
    LineSimulator line(framing);
    for (const std::string& path : devices) {
        const int index = line.addDevice(path, error);
        if (index < 0) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::printf("device %d %s\n", index, path.c_str());
    }
    if (!line.start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("master %s\nready\n", line.masterPath().c_str());
    std::fflush(stdout);

    int commands = STDIN_FILENO;
    if (!control.empty()) {
        // Opened read-write so that it never reports end of file while no writer is there.
        commands = ::open(control.c_str(), O_RDWR | O_CLOEXEC);
        if (commands < 0) {
            std::fprintf(stderr, "%s: %s\n", control.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::string pending;
    bool running = true;
    while (running) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {commands, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        char buf[512];
        const ssize_t n = ::read(commands, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break; // standard input closed
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while (running && (eol = pending.find('\n')) != std::string::npos) {
            running = command(line, pending.substr(0, eol));
            pending.erase(0, eol + 1);
        }
    }
    line.stop();
    if (demo)
        demo->stop();
    return 0;
}
