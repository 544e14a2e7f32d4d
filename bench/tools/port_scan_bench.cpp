// Times whole port scans (list rebuilt, every candidate probed, log line) with the real POSIX
// port layer: this machine's devices, missing names, openable pty pairs, and pty pairs of which
// one is held by another process and one by our own open port. Every probe of an existing device
// looks through the other processes' descriptors first, so the figures grow with the number of
// processes on the machine. Prints milliseconds per scan; the median and the slowest of the runs.

#include "link/clock.h"
#include "link/serial_port_posix.h"
#include "tests/support/fake_view.h"
#include "tests/support/other_process.h"
#include "tests/support/pty_pair.h"
#include "tools/port_scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace kalvenor;

namespace {

// The real port layer (lock files in the system's folders) over names the benchmark chooses.
class NamedPorts : public PosixSerialPorts
{
public:
    explicit NamedPorts(std::vector<std::string> names)
        : m_names(std::move(names))
    {
    }
    std::vector<std::string> candidateNames() override { return m_names; }

private:
    std::vector<std::string> m_names;
};

double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void run(const char* label, SerialPortProvider& ports, int scans, const std::string& own = {})
{
    SerialSettings serial;
    serial.ports = &ports;
    if (!own.empty()) {
        serial.portName = own;
        if (!serialOpen(serial))
            std::printf("could not open %s\n", own.c_str());
    }
    std::vector<double> times;
    int listed = 0;
    std::size_t candidates = 0;
    for (int i = 0; i < scans; ++i) {
        test::FakeView view;
        double start = nowMs();
        portScan(serial, view);
        times.push_back(nowMs() - start);
        listed = view.itemCount(WidgetId::RtuPortCombo);
    }
    candidates = ports.candidateNames().size();
    std::sort(times.begin(), times.end());
    std::printf("%-44s candidates %3zu  listed %3d  median %8.3f ms/scan  max %8.3f ms\n", label,
        candidates, listed, times[times.size() / 2], times.back());
}

} // namespace

int main()
{
    constexpr int scans = 21;
    std::printf("port scan, %d scans each\n", scans);

    {
        double start = nowMs();
        std::vector<std::string> names = posixSerialPorts().candidateNames();
        std::printf("%-44s %zu names in %.3f ms\n", "candidate listing of this machine",
            names.size(), nowMs() - start);
    }
    run("this machine's devices", posixSerialPorts(), scans);

    std::vector<std::string> missing;
    for (int n = 1; n <= 64; ++n)
        missing.push_back("/dev/kalvenor-phantom" + std::to_string(n));
    NamedPorts phantoms(missing);
    run("64 missing names", phantoms, scans);

    std::vector<std::unique_ptr<test::PtyPair>> ptys;
    std::vector<std::string> ptyNames;
    for (int n = 0; n < 32; ++n) {
        ptys.push_back(std::make_unique<test::PtyPair>());
        ptyNames.push_back(ptys.back()->devicePath());
    }
    NamedPorts openable(ptyNames);
    run("32 openable pty devices", openable, scans);

    std::vector<std::string> mixed = ptyNames;
    mixed.insert(mixed.end(), missing.begin(), missing.begin() + 32);
    NamedPorts half(mixed);
    run("32 pty devices + 32 missing names", half, scans);

    // Another program holds one (open, no lock), this process holds another.
    test::OtherProcess holder(ptyNames[5]);
    run("32 pty devices, 1 held elsewhere, 1 our own", openable, scans, ptyNames[9]);
    int processes = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        processes += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    }
    std::printf("%-44s %d (%s)\n", "processes on the machine", processes,
        geteuid() == 0 ? "all their descriptors visible" : "only our own user's visible");
    return 0;
}
