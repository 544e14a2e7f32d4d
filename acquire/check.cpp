/*
 * Reads a plan file and prints what the acquirer would do with it, without opening any port or
 * connection. runCheck reads the plan and totals its devices and points. It then calls printLine
 * once per line. printLine formats the link, each device's timing and its request blocks from
 * planBlocks, and a per-cycle cost from estimateCycle. The helpers above only turn numbers into
 * text and keep no state. If the read fails, each error goes to err instead and the result is 2.
 */
#include "acquire/check.h"

#include "acquire/plan_reader.h"
#include "acquire/request_merge.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kalvenor::acquire {

namespace {

// snprintf stops at the buffer's size, so the text never passes 63 characters.
std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string plural(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "19200 8E1", as kalvenor-cli names a line's framing.
std::string framing(const SerialPortConfig& serial)
{
    // Parity 1 is odd, 2 is even and any other value is none. A stop-bit count of 1.5 prints as 1.
    // For example, 19200 baud, 8 data bits, parity 2 and 1.0 stop bits give "19200 8E1".
    const char parity = serial.parity == 1 ? 'O' : serial.parity == 2 ? 'E' : 'N';
    return std::to_string(serial.baudRate) + " " + std::to_string(serial.dataBits) + parity
        + std::to_string(serial.stopBits >= 2.0f ? 2 : 1);
}

// "500 ms", "5 s", "10 min", "1 h": the largest unit that divides it.
std::string durationText(std::int64_t ms)
{
    // The checks run from the largest unit down. 7200000 gives "2 h". 90000 is not a whole number
    // of minutes, so it gives "90 s". 0 and 1500 fall through to milliseconds.
    if (ms >= 3'600'000 && ms % 3'600'000 == 0)
        return std::to_string(ms / 3'600'000) + " h";
    if (ms >= 60'000 && ms % 60'000 == 0)
        return std::to_string(ms / 60'000) + " min";
    if (ms >= 1000 && ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string endpoint(const LinePlan& line)
{
    // A colon in the host marks an IPv6 address, which is bracketed so the port's colon stays
    // separate: "::1" with port 502 gives "[::1]:502".
    const bool v6 = line.host.find(':') != std::string::npos;
    return (v6 ? "[" + line.host + "]" : line.host) + ":" + std::to_string(line.port);
}

std::string linkText(const LinePlan& line)
{
    switch (line.kind) {
    case LinkKind::Rtu:
        return "rtu " + line.serial.name + " " + framing(line.serial)
            + (line.rs485 ? ", RS-485" : "");
    case LinkKind::Tcp:
        return "tcp " + endpoint(line);
    case LinkKind::RtuOverTcp:
        return "rtu_tcp " + endpoint(line)
            + (line.gatewaySerialKnown ? ", gateway's serial side " + framing(line.serial) : "");
    }
    // Reached only when the kind holds a value outside the three cases above.
    return "?";
}

std::string timingText(const Timing& t)
{
    // Beyond the timeout and retries, a part is shown only when it differs from the plain case: a
    // gap above zero, a register limit under 125, a bit limit under 2000, or a bridged gap above
    // zero.
    return "timeout " + durationText(t.timeoutMs) + ", "
        + plural(static_cast<std::size_t>(t.retries), "retry", "retries")
        + (t.gapMs > 0 ? ", gap " + durationText(t.gapMs) : "")
        + (t.maxRegisters < 125 ? ", at most " + std::to_string(t.maxRegisters) + " registers"
                                : "")
        + (t.maxBits < 2000 ? ", at most " + std::to_string(t.maxBits) + " bits" : "")
        + (t.maxGap > 0 ? ", bridges gaps up to " + std::to_string(t.maxGap) : "");
}

// "holding 0..9 (10 registers, 2 unused) every 1000 ms: voltage_l1, current_l1"
std::string blockText(const DevicePlan& device, const Block& block)
{
    const bool bits = isBitTable(block.table);
    std::string text = std::string(tableName(block.table)) + " " + std::to_string(block.start);
    // A one-address block prints only its start, as "coil 7 (1 bit)".
    if (block.count > 1)
        text += ".." + std::to_string(block.start + block.count - 1);
    text += " (" + plural(block.count, bits ? "bit" : "register", bits ? "bits" : "registers");
    // Registers read that no point of the block uses.
    std::vector<bool> used(block.count, false);
    for (std::size_t index : block.points) {
        const PointPlan& p = device.points[index];
        for (int i = 0; i < std::max(1, p.count); ++i) {
            const int at = p.address + i - block.start;
            if (at >= 0 && at < block.count)
                used[static_cast<std::size_t>(at)] = true;
        }
    }
    const auto unused = static_cast<std::size_t>(std::count(used.begin(), used.end(), false));
    if (unused > 0)
        text += ", " + std::to_string(unused) + " unused";
    text += ") every " + durationText(block.intervalMs);
    // no_merge is reported only when the block holds exactly one point and that point asks not to
    // be merged.
    if (block.points.size() == 1 && device.points[block.points[0]].noMerge)
        text += ", no_merge";
    text += ":";
    const char* separator = " ";
    for (std::size_t index : block.points) {
        text += separator + device.points[index].name;
        separator = ", ";
    }
    return text;
}

std::string rate(double perSecond)
{
    // Rates below 10 per second keep two decimals and others one: 2.5 gives "2.50" and 12.34 gives
    // "12.3".
    return fixed(perSecond, perSecond < 10 ? 2 : 1);
}

void printLine(const LinePlan& line, std::ostream& out)
{
    out << "line " << line.name << ": " << linkText(line) << "\n";
    for (const DevicePlan& device : line.devices) {
        // Blocks are planned here device by device, while estimateCycle below looks at the whole
        // line.
        const std::vector<Block> blocks = planBlocks(device);
        out << "  device " << device.name << ", unit " << int(device.unit) << ": "
            << timingText(device.timing) << "; "
            << plural(blocks.size(), "request", "requests") << " for "
            << plural(device.points.size(), "point", "points") << "\n";
        for (const Block& block : blocks)
            out << "    " << blockText(device, block) << "\n";
    }
    const CycleEstimate e = estimateCycle(line);
    out << "  requests per cycle: " << e.requestsMerged << " merged, " << e.requestsPerPoint
        << " one per point; per second " << rate(e.requestsPerSecondMerged) << " merged, "
        << rate(e.requestsPerSecondPerPoint) << " one per point\n";
    // Bus time and load are printed only when the estimate is timed. An untimed rtu_tcp line gets
    // a hint instead, and other untimed lines get nothing more.
    if (e.timed) {
        out << "  bus time per cycle at " << framing(line.serial) << ": "
            << fixed(e.cycleMsMerged, 1) << " ms merged, " << fixed(e.cycleMsPerPoint, 1)
            << " ms one per point, without the devices' time to answer\n";
        out << "  line busy at the intervals: " << fixed(100 * e.loadMerged, 1) << "% merged, "
            << fixed(100 * e.loadPerPoint, 1) << "% one per point\n";
        // A merged load above 1.0 means the blocks' intervals need more bus time than one interval
        // gives.
        if (e.loadMerged > 1.0) {
            out << "  warning: the intervals ask more of the line than its baud rate carries; "
                   "polls will fall behind\n";
        }
    } else if (line.kind == LinkKind::RtuOverTcp) {
        out << "  (give the gateway's baud to estimate its serial line's time)\n";
    }
}

} // namespace

int runCheck(const std::string& planFile, std::ostream& out, std::ostream& err)
{
    // Returns 2 after listing every error, 0 after printing the plan.
    const PlanReadResult result = readPlanFile(planFile);
    if (!result.ok()) {
        for (const PlanError& error : result.errors)
            err << formatPlanError(error) << '\n';
        err << planFile << ": " << plural(result.errors.size(), "error", "errors")
            << "\n";
        return 2;
    }
    std::size_t devices = 0;
    std::size_t points = 0;
    // The totals cover every line, so the summary counts devices and points across the whole plan.
    for (const LinePlan& line : result.plan.lines) {
        devices += line.devices.size();
        for (const DevicePlan& device : line.devices)
            points += device.points.size();
    }
    out << planFile << ": " << plural(result.plan.lines.size(), "line", "lines") << ", "
        << plural(devices, "device", "devices") << ", " << plural(points, "point", "points")
        << "\n";
    for (const LinePlan& line : result.plan.lines) {
        // A blank line goes before each line's section, including the first, to set it off from
        // the summary.
        out << "\n";
        printLine(line, out);
    }
    return 0;
}

} // namespace kalvenor::acquire
