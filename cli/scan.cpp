/*
 * Scans for devices. For each baud rate and parity combination, which defaults to the link's own,
 * it opens the link and probes each unit id with a read of holding register 0. Any reply,
 * exceptions included, counts as found: that id is then asked for basic identification and written
 * as a Record. Timeouts pass silently; garbled replies and link failures are reported on stderr,
 * and a link failure drops the client, which the next id reopens. A redrawn progress line, one
 * summary line and an exit status based on devices found and lines opened complete the run.
 */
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
void drawProgress(
    std::ostream& err, const std::string& line, std::size_t done, std::size_t total, int found)
{
    constexpr std::size_t width = 30;
    // With 61 of 247 ids done, 61 · 30 / 247 = 7 gives 7 '#' and 23 '.'; a total of 0 draws a full
    // bar.
    const std::size_t filled = total == 0 ? width : done * width / total;
    err << "\r" << line << " [" << std::string(filled, '#') << std::string(width - filled, '.')
        << "] " << done << "/" << total << ", " << found << " found ";
    err.flush();
}

void clearProgress(std::ostream& err)
{
    // \r returns to the start of the line and ESC [K erases to its end, so the next message begins
    // on a clean line.
    err << "\r\033[K";
    err.flush();
}

} // namespace

std::int64_t scanTimeoutMs(const SerialPortConfig& line, bool overNetwork)
{
    const double bits = serialCharacterBits(line);
    // At 19200 baud with 11 bits a character: 18.5 · 11 · 1000 / 19200 ≈ 10.6, rounded up to 11,
    // plus 50 gives 61 ms. The same line behind a gateway gives 161 ms.
    const double frameMs = 18.5 * bits * 1000.0 / static_cast<double>(line.baudRate);
    return static_cast<std::int64_t>(std::ceil(frameMs)) + 50 + (overNetwork ? 100 : 0);
}

int runScan(const Options& options, std::ostream& out, std::ostream& err,
    const volatile std::sig_atomic_t& stop)
{
    // Every kind of link except RTU is a network link and gets the 100 ms gateway allowance.
    const bool serial = options.link.kind == LinkKind::Rtu;
    const auto bauds = options.bauds.empty()
        ? std::vector<std::int64_t> {options.link.serial.baudRate}
        : options.bauds;
    const auto parities = options.parities.empty() ? std::vector<int> {options.link.serial.parity}
                                                   : options.parities;
    // Verbose frame trace lines on stderr would break the redrawn line, so progress is shown only
    // without -v and only when stderr is a terminal.
    const bool progress = isatty(STDERR_FILENO) && !options.verbose;
    const auto output = makeOutput(options, out, err);
    // One PDU serves every id: FC03, address 0, count 1.
    const Pdu probe = pduReadRegisters(fcReadHoldingRegisters, 0, 1);

    int found = 0;
    int opened = 0;
    std::size_t tried = 0;
    Failure lastLinkFailure;
    const auto started = std::chrono::steady_clock::now();
    for (const auto baud : bauds) {
        for (const int parity : parities) {
            if (stop)
                break;
            Options o = options;
            o.link.serial.baudRate = baud;
            o.link.serial.parity = parity;
            // Each combination gets its own time-out, longer at slower speeds, unless one was
            // given.
            if (!o.timeoutGiven)
                o.timeoutMs = scanTimeoutMs(o.link.serial, !serial);
            const std::string line = lineName(o);
            Failure failure;
            auto client = openClient(o, err, failure);
            // A combination that will not open is reported and skipped. It does not count in
            // opened, which drives the exit status.
            if (!client) {
                err << "kalvenor-cli: link: " << failure.detail << "\n";
                lastLinkFailure = failure;
                continue;
            }
            ++opened;
            err << "--- scanning " << line << ", ids " << o.units.front() << ".." << o.units.back()
                << ", " << o.timeoutMs << " ms an id\n";
            for (std::size_t i = 0; i < o.units.size() && !stop; ++i) {
                const int unit = o.units[i];
                // Drawn before the probe, so the bar shows ids already finished.
                if (progress)
                    drawProgress(err, line, i, o.units.size(), found);
                // A client dropped by a link failure is reopened here; if that fails, the
                // remaining ids of this combination are skipped without a message.
                if (!client) {
                    client = openClient(o, err, failure);
                    if (!client)
                        break;
                }
                Record r;
                r.time = std::chrono::system_clock::now();
                r.unit = unit;
                r.functionCode = fcReadHoldingRegisters;
                r.line = line;
                ModbusReply reply;
                const auto t0 = std::chrono::steady_clock::now();
                const Failure answer
                    = client->request(static_cast<std::uint8_t>(unit), probe, reply);
                r.latencyUs = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - t0)
                                  .count();
                ++tried;
                // No answer means no device: nothing is printed or found, but the id counts as
                // tried.
                if (answer.kind == FailureKind::Timeout)
                    continue;
                // The id is not tried again; the next id reopens the link.
                if (answer.kind == FailureKind::Link) {
                    if (progress)
                        clearProgress(err);
                    err << "kalvenor-cli: link: " << answer.detail << "\n";
                    client.reset();
                    continue;
                }
                if (answer.kind == FailureKind::Malformed) {
                    // Bytes came, but not a reply: another speed or parity, or noise.
                    if (progress)
                        clearProgress(err);
                    err << "kalvenor-cli: unit " << unit << " on " << line
                        << ": garbled reply: " << answer.detail << "\n";
                    continue;
                }
                // Whatever is left, a normal reply or an exception, proves a device answers on
                // this line.
                ++found;
                if (answer.kind == FailureKind::Exception) {
                    r.answer = "exception " + answer.detail + " (code "
                        + std::to_string(answer.exceptionCode) + ") to read holding register 0";
                } else {
                    r.answer = "holding register 0 = " + std::to_string(reply.registers.at(0));
                }
                ModbusReply id;
                // A failed identification is kept in the record, and the device is still reported.
                r.idFailure = client->readDeviceIdentification(
                    static_cast<std::uint8_t>(unit), deviceIdBasic, id);
                if (!r.idFailure) {
                    r.conformityLevel = id.conformityLevel;
                    r.objects = id.objects;
                }
                if (progress)
                    clearProgress(err);
                output->record(r);
                // Devices found are few and far between: each shows at once, however stdout is
                // buffered.
                out.flush();
            }
            if (progress)
                clearProgress(err);
        }
    }
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
    err << "--- " << found << (found == 1 ? " device" : " devices") << " found, " << tried
        << " ids tried in " << elapsed << " s" << (stop ? " (interrupted)" : "") << "\n";
    // Any device found gives ExitOk. No combination opened gives ExitLink. Otherwise, whether the
    // ids timed out, garbled or lost the link, the result is ExitTimeout.
    if (found > 0)
        return ExitOk;
    if (opened == 0)
        return ExitLink;
    return ExitTimeout;
}

} // namespace kalvenor::cli
