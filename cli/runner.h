#pragma once

#include "cli/options.h"
#include "protocol/modbus_client.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

namespace kalvenor::cli {

// Counts what the requests of one run brought and turns it into the exit status.
class Tally
{
public:
    void add(const Failure& failure, std::int64_t latencyUs);
    void addPoll() { ++m_polls; }

    // 0 when all succeeded, 1 when some did, else the status of the last failure's kind.
    int exitCode() const;
    // Two lines for stderr: counts by kind, then latency min / median / p99 / max in ms.
    std::string summary() const;

    std::int64_t polls() const { return m_polls; }
    std::int64_t successes() const { return m_ok; }
    std::int64_t failures() const;

private:
    std::int64_t m_polls = 0;
    std::int64_t m_ok = 0;
    std::int64_t m_byKind[5] = {};
    FailureKind m_lastFailure = FailureKind::None;
    std::vector<std::int64_t> m_latenciesUs; // successful requests only
};

// The exit status a failure kind stands for.
int exitCodeFor(FailureKind kind);

// Opens the link the options name, with their time-out, retries and (with -v) a frame trace on
// err. nullptr with a Link failure when it cannot be opened.
std::unique_ptr<ModbusClient> openClient(
    const Options& options, std::ostream& err, Failure& failure);

// What the request to one unit came to.
struct UnitRequest
{
    bool sent = false; // false: the link was down and did not open again; failure says why
    Failure failure;
    std::chrono::system_clock::time_point time; // when it went out, or when the link did not open
    std::int64_t latencyUs = 0; // from sending to the reply or the failure; 0 when not sent
};

// The step each unit of a run takes, in a poll and in a scan alike: opens the link again when
// an earlier request found it broken, sends the request timed (for `id`, the identification
// the options ask for), and drops the link when this request finds it broken. A gateway or an
// adapter that comes back then serves the units after it.
UnitRequest requestUnit(std::unique_ptr<ModbusClient>& client, const Options& options,
    std::ostream& err, int unit, const Pdu& request, ModbusReply& reply);

// Runs the command the options name and returns the exit status. Data go to out, diagnostics
// and the summary to err. stop is set from a signal handler: polling ends after the request in
// flight, and the summary follows. outIsTerminal: someone reads along, so each record goes out at
// once rather than with the next buffer full.
int runCommand(const Options& options, std::ostream& out, std::ostream& err,
    const volatile std::sig_atomic_t& stop, bool outIsTerminal);

} // namespace kalvenor::cli
