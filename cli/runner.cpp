/*
 * Runs one poll or identify command: opens the link, builds a single request PDU from the options
 * and sends it to each unit in every poll, turning each result into a Record for the output and
 * counting it in a Tally whose summary and exit status close the run. requestUnit is the per-unit
 * step, shared with the scan: it reopens a link dropped earlier, times the request and drops the
 * client again after a Link failure. Polls sit on a fixed grid measured from the start, sleeping
 * to absolute monotonic deadlines. FlushPolicy is told before each request and after each record,
 * and is flushed before each sleep and at the end. The stop flag is checked before each poll,
 * before each unit and while sleeping.
 */
#include "cli/runner.h"

#include "cli/output.h"
#include "cli/scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <ostream>

namespace kalvenor::cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Truncates to whole microseconds on the monotonic clock, so wall-clock changes do not affect
// latencies.
std::int64_t elapsedUs(SteadyClock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - since)
        .count();
}

// 1234 µs gives "1.234"; the summary's latency line is built from these strings.
std::string milliseconds(std::int64_t us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(us) / 1000.0);
    return text;
}

// Sleeps until the absolute monotonic deadline, waking early only for a stop request. Absolute
// deadlines keep a poll loop on its schedule however long each poll took.
void sleepUntil(SteadyClock::time_point deadline, const volatile std::sig_atomic_t& stop)
{
    // The steady_clock count is taken as a CLOCK_MONOTONIC time, which holds only while both share
    // an epoch, as the comment below notes.
    const auto ns
        = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec at {};
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    // steady_clock is CLOCK_MONOTONIC with libstdc++ on Linux.
    while (!stop) {
        // TIMER_ABSTIME ends the sleep at the deadline itself. EINTR from a signal loops back to
        // test stop. Any other result, 0 at the deadline or an error, returns. A stop already set
        // returns at once.
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (rc != EINTR)
            return;
    }
}

// Builds the one PDU that every poll sends to every unit.
Pdu requestFor(const Options& o)
{
    const auto address = static_cast<std::uint16_t>(o.address);
    switch (o.command) {
    case Command::Read:
        // Register tables take their count from registerCount(), bit tables from quantity.
        if (o.table == Table::Holding || o.table == Table::Input) {
            return pduReadRegisters(
                readFunctionOf(o.table), address, static_cast<std::uint16_t>(o.registerCount()));
        }
        return pduReadBits(readFunctionOf(o.table), address, static_cast<std::uint16_t>(o.quantity));
    case Command::Write:
        switch (o.target) {
        case WriteTarget::Coil:
            // A single coil or register write sends only the first value, so the list must hold at
            // least one.
            return pduWriteSingleCoil(address, o.writeBits.front());
        case WriteTarget::Coils:
            return pduWriteMultipleCoils(address, o.writeBits);
        case WriteTarget::Register:
            // Without fc16, one register goes out as FC06; with it, the same single value goes as
            // FC16.
            if (!o.fc16)
                return pduWriteSingleRegister(address, o.writeRegisters.front());
            return pduWriteMultipleRegisters(address, o.writeRegisters);
        case WriteTarget::Registers:
            return pduWriteMultipleRegisters(address, o.writeRegisters);
        }
        break;
    case Command::ReadWrite:
        return pduReadWriteMultipleRegisters(address, static_cast<std::uint16_t>(o.registerCount()),
            static_cast<std::uint16_t>(o.writeAddress), o.writeRegisters);
    // Identify and Scan fall through to a Read Device Identification PDU. Scan never gets here
    // from runCommand; for Identify, requestUnit calls readDeviceIdentification instead, so this
    // PDU only supplies the record's function code.
    case Command::Identify:
    case Command::Scan:
        break;
    }
    return pduReadDeviceIdentification(o.idLevel, 0);
}

// The record of one unit's request, with what it brought decoded for the outputs.
Record recordFor(const Options& o, const Pdu& request, int unit, const UnitRequest& sent,
    const ModbusReply& reply)
{
    Record r;
    r.time = sent.time;
    r.unit = unit;
    r.functionCode = request.front();
    r.address = o.address;
    r.failure = sent.failure;
    r.latencyUs = sent.latencyUs;
    // A failed request carries only time, unit, function, address, failure and latency, with no
    // values.
    if (r.failure)
        return r;
    switch (o.command) {
    case Command::Read:
    case Command::ReadWrite:
        // ReadWrite always yields registers; Read yields registers for holding and input tables
        // and raw bits for coils and discrete inputs.
        if (o.command == Command::ReadWrite || o.table == Table::Holding
            || o.table == Table::Input) {
            r.values = decodeRegisters(reply.registers, o.type, o.order);
        } else {
            r.bits = reply.bits;
        }
        break;
    case Command::Write:
        // Unit 0 is the broadcast id, so its write record is marked broadcast.
        r.broadcast = unit == 0;
        // A coil write counts the bits, any other write counts the registers: three registers
        // written give 3.
        r.written
            = static_cast<int>(o.writeBits.empty() ? o.writeRegisters.size() : o.writeBits.size());
        break;
    case Command::Identify:
        r.conformityLevel = reply.conformityLevel;
        r.objects = reply.objects;
        break;
    case Command::Scan:
        break;
    }
    return r;
}

} // namespace

// Only successes add a latency, so the summary's percentiles cover answered requests alone.
void Tally::add(const Failure& failure, std::int64_t latencyUs)
{
    if (!failure) {
        ++m_ok;
        m_latenciesUs.push_back(latencyUs);
        return;
    }
    // The kind's numeric value indexes the five counters; index 0 is never counted as a failure.
    ++m_byKind[static_cast<int>(failure.kind)];
    m_lastFailure = failure.kind;
}

std::int64_t Tally::failures() const
{
    std::int64_t n = 0;
    // Sums indices 1 to 4, leaving out index 0.
    for (int kind = 1; kind < 5; ++kind)
        n += m_byKind[kind];
    return n;
}

int exitCodeFor(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None:
        return ExitOk;
    case FailureKind::Link:
        return ExitLink;
    case FailureKind::Timeout:
        return ExitTimeout;
    case FailureKind::Malformed:
        return ExitMalformed;
    case FailureKind::Exception:
        return ExitException;
    }
    // A value outside the listed kinds maps to the link status.
    return ExitLink;
}

// No failures gives ExitOk, even with no requests at all. Any success beside failures gives
// ExitPartial. Only when nothing succeeded does the last failure decide: three timeouts and then a
// link failure give ExitLink.
int Tally::exitCode() const
{
    if (failures() == 0)
        return ExitOk;
    if (m_ok > 0)
        return ExitPartial;
    return exitCodeFor(m_lastFailure);
}

std::string Tally::summary() const
{
    // E.g. "--- 2 polls, 6 requests: 5 ok, 1 failed", then the failing kinds in parentheses, each
    // name followed by its count.
    std::string text = "--- " + std::to_string(m_polls) + (m_polls == 1 ? " poll, " : " polls, ")
        + std::to_string(m_ok + failures()) + " requests: " + std::to_string(m_ok) + " ok, "
        + std::to_string(failures()) + " failed";
    if (failures() > 0) {
        std::string kinds;
        for (auto kind : {FailureKind::Link, FailureKind::Timeout, FailureKind::Malformed,
                 FailureKind::Exception}) {
            const auto n = m_byKind[static_cast<int>(kind)];
            if (n > 0)
                kinds += std::string(kinds.empty() ? "" : ", ") + failureKindName(kind) + " "
                    + std::to_string(n);
        }
        text += " (" + kinds + ")";
    }
    text += "\n";
    // The latency line appears only when at least one request succeeded.
    if (!m_latenciesUs.empty()) {
        auto sorted = m_latenciesUs;
        std::sort(sorted.begin(), sorted.end());
        // Nearest rank: the smallest latency at or above the given share of all.
        auto rank = [&](double share) {
            const auto n = sorted.size();
            // The small allowance keeps 0.99 * 100, which is 99.000000000000014, at rank 99.
            auto index = static_cast<std::size_t>(std::ceil(share * static_cast<double>(n) - 1e-9));
            return sorted[std::clamp<std::size_t>(index, 1, n) - 1];
        };
        text += "--- latency ms: min " + milliseconds(sorted.front()) + ", median "
            + milliseconds(rank(0.5)) + ", p99 " + milliseconds(rank(0.99)) + ", max "
            + milliseconds(sorted.back()) + "\n";
    }
    return text;
}

std::unique_ptr<ModbusClient> openClient(const Options& o, std::ostream& err, Failure& failure)
{
    std::unique_ptr<ModbusClient> client;
    const auto& link = o.link;
    switch (link.kind) {
    case LinkKind::Tcp:
        client = openTcpClient(link.host, link.port, o.timeoutMs, failure);
        break;
    case LinkKind::RtuOverTcp:
        client = openRtuOverTcpClient(link.host, link.port, o.timeoutMs, failure);
        break;
    case LinkKind::Rtu:
        client = openRtuClient(link.serial, link.rs485, failure);
        break;
    }
    // The opener has filled failure; the caller reports it.
    if (!client)
        return client;
    // The TCP openers take the time-out already, but the serial opener does not, so it is set here
    // for every kind.
    client->setTimeoutMs(o.timeoutMs);
    client->setRetries(o.retries);
    if (o.verbose) {
        // The trace captures err by reference, so err must outlive the client. Each frame line is
        // flushed at once so it appears as the frame passes.
        client->setTrace([&err](bool sent, const std::uint8_t* adu, std::size_t n) {
            err << timeOfDay(std::chrono::system_clock::now()) << " " << frameText(sent, adu, n)
                << "\n";
            err.flush();
        });
    }
    return client;
}

UnitRequest requestUnit(std::unique_ptr<ModbusClient>& client, const Options& o, std::ostream& err,
    int unit, const Pdu& request, ModbusReply& reply)
{
    UnitRequest sent;
    // A null client means an earlier Link failure dropped it, so the link is reopened before this
    // unit.
    if (!client)
        client = openClient(o, err, sent.failure);
    // The time is taken after any reopen, so a failed reopen is stamped with when it failed.
    sent.time = std::chrono::system_clock::now();
    // sent stays false and latencyUs 0; failure holds the opener's reason.
    if (!client)
        return sent;
    sent.sent = true;
    const auto id = static_cast<std::uint8_t>(unit);
    const auto started = SteadyClock::now();
    sent.failure = o.command == Command::Identify
        ? client->readDeviceIdentification(id, o.idLevel, reply)
        : client->request(id, request, reply);
    sent.latencyUs = elapsedUs(started);
    // Only Link failures drop the client; timeouts, exceptions and malformed replies keep the link
    // for the next unit.
    if (sent.failure.kind == FailureKind::Link)
        client.reset();
    return sent;
}

int runCommand(const Options& o, std::ostream& out, std::ostream& err,
    const volatile std::sig_atomic_t& stop, bool outIsTerminal)
{
    // The scan runs its own loop over lines and ids.
    if (o.command == Command::Scan)
        return runScan(o, out, err, stop);

    Failure failure;
    std::unique_ptr<ModbusClient> client = openClient(o, err, failure);
    // A link that will not open at the start ends the run with ExitLink before any output or tally
    // exists; later link failures become records instead.
    if (!client) {
        err << "kalvenor-cli: link: " << failure.detail << "\n";
        return ExitLink;
    }
    const auto output = makeOutput(o, out, err);
    FlushPolicy flushing(out, outIsTerminal);
    const Pdu request = requestFor(o);
    Tally tally;
    const auto start = SteadyClock::now();
    // A negative interval counts as 0, which means polls run back to back.
    const auto interval = std::chrono::milliseconds(std::max<std::int64_t>(o.intervalMs, 0));
    std::int64_t slot = 0;
    // lastTook starts at zero, so the first request is expected to take no time.
    SteadyClock::duration lastTook {};
    // count 0 polls until stop is set.
    for (std::int64_t poll = 0; (o.count == 0 || poll < o.count) && !stop; ++poll) {
        if (poll > 0 && interval.count() > 0) {
            // The next slot on the fixed grid; one that a long poll overran is skipped, not
            // made up for with a burst.
            const auto due = SteadyClock::now() - start;
            // The due time is rounded up to a whole slot, and the slot always advances by at least
            // one. With a 1000 ms interval, a first poll ending at 250 ms gives slot 1, a sleep
            // until 1000 ms. If poll 1 ends at 3400 ms, ceil(3.4) = 4 beats slot 2, so the next
            // poll starts at 4000 ms. The 1 ns keeps a due time of exactly 2000 ms at slot 2, not
            // 3.
            slot = std::max(slot + 1,
                static_cast<std::int64_t>(
                    (due + interval - std::chrono::nanoseconds(1)) / interval));
            // Buffered records go out before the pause rather than waiting through it.
            flushing.flush();
            sleepUntil(start + slot * interval, stop);
            // A stop that ends the sleep starts no further poll.
            if (stop)
                break;
        }
        // The poll is counted even if stop comes before its first unit.
        tally.addPoll();
        for (int unit : o.units) {
            if (stop)
                break;
            const auto begun = SteadyClock::now();
            // The previous request's duration serves as the estimate for this one.
            flushing.beforeRequest(begun, lastTook);
            ModbusReply reply;
            const UnitRequest sent = requestUnit(client, o, err, unit, request, reply);
            const Record r = recordFor(o, request, unit, sent, reply);
            tally.add(r.failure, r.latencyUs);
            output->record(r);
            const auto done = SteadyClock::now();
            // lastTook spans the request and the record's output, not the request alone.
            flushing.written(done);
            lastTook = done - begun;
        }
    }
    flushing.flush();
    // A single request prints no summary unless it was stopped.
    if (o.polling() || stop)
        err << tally.summary();
    return tally.exitCode();
}

} // namespace kalvenor::cli
