#include "cli/scan.h"

#include "cli/output.h"
#include "cli/runner.h"

#include <chrono>
#include <cmath>
#include <ostream>
#include <unistd.h>

namespace kalvenor::cli {

namespace {

std::string lineName(const Options& o) { return o.link.describe(); }

// One line on stderr, redrawn in place: only for a person watching a terminal.
struct ProgressLine
{
    std::ostream& err;
    bool shown;

    void draw(const std::string& line, std::size_t done, std::size_t total, int found) const
    {
        if (!shown)
            return;
        constexpr std::size_t width = 30;
        const std::size_t filled = total == 0 ? width : done * width / total;
        err << "\r" << line << " [" << std::string(filled, '#') << std::string(width - filled, '.')
            << "] " << done << "/" << total << ", " << found << " found ";
        err.flush();
    }

    void clear() const
    {
        if (!shown)
            return;
        err << "\r\033[K";
        err.flush();
    }
};

// What the scan has counted so far, over all its line settings.
struct ScanTotals
{
    int found = 0;
    int opened = 0; // line settings whose link opened
    std::size_t tried = 0;
};

// Where the scan's records and messages go, the same for every line setting.
struct ScanSinks
{
    Output& output;
    std::ostream& out;
    std::ostream& err;
    const ProgressLine& progress;
};

// The options for one line setting: its rate and parity, and the time-out an id gets at them
// unless one was given.
Options atLineSetting(const Options& options, std::int64_t baud, int parity)
{
    Options o = options;
    o.link.serial.baudRate = baud;
    o.link.serial.parity = parity;
    if (!o.timeoutGiven)
        o.timeoutMs = scanTimeoutMs(o.link.serial, o.link.kind != LinkKind::Rtu);
    return o;
}

// The record of a unit that answered the probe, an exception included: what it answered, and
// its identification, which it is asked for now.
Record foundDevice(ModbusClient& client, const std::string& line, int unit,
    const UnitRequest& probed, const ModbusReply& reply)
{
    Record r;
    r.time = probed.time;
    r.unit = unit;
    r.functionCode = fcReadHoldingRegisters;
    r.line = line;
    r.latencyUs = probed.latencyUs;
    if (probed.failure.kind == FailureKind::Exception) {
        r.answer = "exception " + probed.failure.detail + " (code "
            + std::to_string(probed.failure.exceptionCode) + ") to read holding register 0";
    } else {
        r.answer = "holding register 0 = " + std::to_string(reply.registers.at(0));
    }
    ModbusReply id;
    r.idFailure
        = client.readDeviceIdentification(static_cast<std::uint8_t>(unit), deviceIdBasic, id);
    if (!r.idFailure) {
        r.conformityLevel = id.conformityLevel;
        r.objects = id.objects;
    }
    return r;
}

// Tries each unit id at one line setting, on a link of its own. A link that breaks is opened
// again for the next id; one that does not open again ends this line setting.
void scanLine(const Options& o, const ScanSinks& to, const volatile std::sig_atomic_t& stop,
    ScanTotals& totals)
{
    const std::string line = lineName(o);
    Failure failure;
    auto client = openClient(o, to.err, failure);
    if (!client) {
        to.err << "kalvenor-cli: link: " << failure.detail << "\n";
        return;
    }
    ++totals.opened;
    to.err << "--- scanning " << line << ", ids " << o.units.front() << ".." << o.units.back()
           << ", " << o.timeoutMs << " ms an id\n";
    const Pdu probe = pduReadRegisters(fcReadHoldingRegisters, 0, 1);
    for (std::size_t i = 0; i < o.units.size() && !stop; ++i) {
        const int unit = o.units[i];
        to.progress.draw(line, i, o.units.size(), totals.found);
        ModbusReply reply;
        const UnitRequest probed = requestUnit(client, o, to.err, unit, probe, reply);
        if (!probed.sent)
            break;
        ++totals.tried;
        if (probed.failure.kind == FailureKind::Timeout)
            continue;
        if (probed.failure.kind == FailureKind::Link) {
            to.progress.clear();
            to.err << "kalvenor-cli: link: " << probed.failure.detail << "\n";
            continue;
        }
        if (probed.failure.kind == FailureKind::Malformed) {
            // Bytes came, but not a reply: another speed or parity, or noise.
            to.progress.clear();
            to.err << "kalvenor-cli: unit " << unit << " on " << line
                   << ": garbled reply: " << probed.failure.detail << "\n";
            continue;
        }
        ++totals.found;
        const Record r = foundDevice(*client, line, unit, probed, reply);
        to.progress.clear();
        to.output.record(r);
        // Devices found are few and far between: each shows at once, however stdout is
        // buffered.
        to.out.flush();
    }
    to.progress.clear();
}

// The closing line on stderr.
void reportTotals(std::ostream& err, const ScanTotals& totals,
    std::chrono::steady_clock::time_point started, bool interrupted)
{
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
    err << "--- " << totals.found << (totals.found == 1 ? " device" : " devices") << " found, "
        << totals.tried << " ids tried in " << elapsed << " s"
        << (interrupted ? " (interrupted)" : "") << "\n";
}

} // namespace

std::int64_t scanTimeoutMs(const SerialPortConfig& line, bool overNetwork)
{
    const double bits = serialCharacterBits(line);
    const double frameMs = 18.5 * bits * 1000.0 / static_cast<double>(line.baudRate);
    return static_cast<std::int64_t>(std::ceil(frameMs)) + 50 + (overNetwork ? 100 : 0);
}

int runScan(const Options& options, std::ostream& out, std::ostream& err,
    const volatile std::sig_atomic_t& stop)
{
    const auto bauds = options.bauds.empty()
        ? std::vector<std::int64_t> {options.link.serial.baudRate}
        : options.bauds;
    const auto parities = options.parities.empty() ? std::vector<int> {options.link.serial.parity}
                                                   : options.parities;
    const ProgressLine progress {err, isatty(STDERR_FILENO) && !options.verbose};
    const auto output = makeOutput(options, out, err);

    ScanTotals totals;
    const auto started = std::chrono::steady_clock::now();
    for (const auto baud : bauds) {
        for (const int parity : parities) {
            if (stop)
                break;
            scanLine(
                atLineSetting(options, baud, parity), {*output, out, err, progress}, stop, totals);
        }
    }
    reportTotals(err, totals, started, stop);
    if (totals.found > 0)
        return ExitOk;
    if (totals.opened == 0)
        return ExitLink;
    return ExitTimeout;
}

} // namespace kalvenor::cli
