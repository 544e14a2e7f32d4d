// kalvenor-bench-device-farm: many demo devices in one process of their own, for the acquisition
// benchmarks, so that their processor time is never counted as the acquisition's.
//
//   kalvenor-bench-device-farm [--tcp N] [--rtu-units LIST]
//
// --tcp N serves Modbus TCP on N loopback ports (any unit id on each); --rtu-units answers those
// slave ids (e.g. 1-10) on one pty. Prints "tcp <index> <port>" for each port, "rtu <path>",
// then "ready". Commands on standard input, one a line:
//   down I    endpoint I closes its listener and every connection, as a device that reboots
//   up I      it listens again on the same port
// Ends when standard input does, so a benchmark that dies takes it along.
#include "demo/demo_device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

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

} // namespace

int main(int argc, char** argv)
{
    int tcpCount = 0;
    std::vector<std::uint8_t> rtuUnits;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tcp" && i + 1 < argc) {
            tcpCount = std::atoi(argv[++i]);
        } else if (arg == "--rtu-units" && i + 1 < argc) {
            if (!parseUnits(argv[++i], rtuUnits)) {
                std::fprintf(stderr, "slave ids such as 1-10: %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(
                stderr, "usage: kalvenor-bench-device-farm [--tcp N] [--rtu-units LIST]\n");
            return 2;
        }
    }
    std::signal(SIGINT, SIG_IGN); // Ctrl+C stops the benchmark, which then closes our input
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::vector<std::unique_ptr<kalvenor::demo::DemoDevice>> tcp;
    std::vector<int> ports;
    for (int i = 0; i < tcpCount; ++i) {
        tcp.push_back(std::make_unique<kalvenor::demo::DemoDevice>());
        if (!tcp.back()->startTcp("127.0.0.1", 0, error)) {
            std::fprintf(stderr, "endpoint %d: %s\n", i, error.c_str());
            return 1;
        }
        ports.push_back(tcp.back()->tcpPort());
        std::printf("tcp %d %d\n", i, ports.back());
    }
    kalvenor::demo::DemoDevice rtu;
    if (!rtuUnits.empty()) {
        rtu.setRtuUnits(rtuUnits);
        if (!rtu.startRtu(error)) {
            std::fprintf(stderr, "rtu: %s\n", error.c_str());
            return 1;
        }
        std::printf("rtu %s\n", rtu.rtuPath().c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::string pending;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::stringstream line(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            std::string verb;
            int index = -1;
            line >> verb >> index;
            if (index < 0 || index >= tcpCount) {
                std::fprintf(stderr, "no endpoint %d\n", index);
                continue;
            }
            auto& device = *tcp[static_cast<std::size_t>(index)];
            if (verb == "down") {
                device.stop();
            } else if (verb == "up") {
                // The port may linger for a moment after the close; the bench waits for it.
                bool up = false;
                for (int attempt = 0; attempt < 50 && !up; ++attempt) {
                    up = device.startTcp(
                        "127.0.0.1", ports[static_cast<std::size_t>(index)], error);
                    if (!up)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (!up)
                    std::fprintf(
                        stderr, "endpoint %d cannot listen again: %s\n", index, error.c_str());
            }
        }
    }
    for (auto& device : tcp)
        device->stop();
    rtu.stop();
    return 0;
}
