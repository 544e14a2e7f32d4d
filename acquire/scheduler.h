#pragma once

// The line worker: everything that happens on one physical line (a serial port, or one TCP
// endpoint with all the devices behind it), one transaction at a time.
//
// Each block of each device polls on an absolute grid, slot n at start + n * interval, so
// nothing drifts however long the transactions take. A slot whose time has passed while the
// line was busy, with the next slot due as well, is skipped and counted, never made up with a
// burst. Queued writes go ahead of polls. A device that fails after its retries (time-out or a
// malformed reply) goes offline and is probed alone, without retries, after its back-off,
// which doubles from backoffMinMs to backoffMaxMs: a dead device costs at most one time-out
// per back-off period while the others keep their slots. It is online again with its first
// answer, and an exception is an answer. A lost link (port gone, connection refused or broken)
// takes every device of the line offline and is reopened with the line's back-off.
//
// The worker is pure logic over three interfaces (the link, a clock, where records go):
// step() does whatever is due and says when to call it next. A thread drives it in service;
// tests drive it on a clock of their own.

#include "acquire/log.h"
#include "acquire/plan.h"
#include "acquire/records.h"
#include "acquire/request_merge.h"
#include "acquire/runtime_clock.h"
#include "acquire/samples.h"
#include "acquire/writes.h"
#include "protocol/modbus_pdu.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kalvenor::acquire {

// One line's link as the worker uses it.
class LineIo
{
public:
    virtual ~LineIo() = default;
    // Opens (or reopens) the link; a Link failure saying why when it cannot.
    virtual Failure open() = 0;
    virtual void close() = 0;
    // One request with its answer, the time-out and retries of the device it goes to.
    virtual Failure transact(std::uint8_t unit, const Pdu& request, std::int64_t timeoutMs,
        int retries, ModbusReply& reply)
        = 0;
    // For logs and link events: "tcp 10.0.0.5:502", "rtu /dev/ttyUSB0 9600 8N1".
    virtual std::string describe() const = 0;
};

struct DeviceCounters
{
    std::uint64_t polls = 0; // read transactions, probes included
    std::uint64_t ok = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t exceptions = 0;
    std::uint64_t malformed = 0;
    std::uint64_t links = 0;
    std::uint64_t probes = 0; // polls while offline
    std::uint64_t skipped = 0; // slots passed over because the line was busy
    std::uint64_t writesOk = 0;
    std::uint64_t writesFailed = 0;
};

struct LineCounters
{
    std::uint64_t opens = 0;
    std::uint64_t openFailures = 0;
    std::uint64_t losses = 0; // links lost after they were open
};

using WriteCallback = std::function<void(const WriteResult&)>;

// One transaction a line made (a poll, a probe or a write), for metrics the record stream
// cannot give: requests by outcome whether or not they published a sample, how long each
// took, how busy the line is.
struct TransactionReport
{
    const LinePlan* line = nullptr;
    const DevicePlan* device = nullptr;
    FailureKind result = FailureKind::None;
    std::int64_t durationUs = 0; // from the request to the answer or failure, retries included
    bool write = false;
    bool probe = false;
    std::uint64_t skipped = 0; // poll slots passed over just before this one
};

// Told of every transaction, from the line's own thread right after it ended. Every line
// calls it, so it must be thread-safe, and quick: the line waits for it.
class TransactionObserver
{
public:
    virtual ~TransactionObserver() = default;
    virtual void transaction(const TransactionReport& report) = 0;
};

class LineWorker
{
public:
    // blocks[d] are device d's read requests (planBlocks). The grid of every block starts at
    // the clock's time now.
    LineWorker(std::shared_ptr<const Plan> plan, std::size_t lineIndex,
        std::vector<std::vector<Block>> blocks, LineIo& io, RuntimeClock& clock, RecordSink& sink,
        Logger& log, std::size_t writeCapacity = 64);
    ~LineWorker();
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;

    // Does the one thing due now, if any: opens the link, runs a queued write or polls one
    // block. Returns the monotonic time (us) when the next thing is due; at or before now
    // means at once. A write queued meanwhile may be due sooner.
    std::int64_t step();

    // From any thread: a write prepared for device d's point p. False, and nothing queued,
    // when writeCapacity writes wait already.
    bool queueWrite(std::size_t device, std::size_t point, PreparedWrite write,
        WriteRequest request, WriteCallback done);
    // Ends every queued write as Cancelled with `why`.
    void cancelWrites(const std::string& why);
    // Closes the link for good (the worker is stopping).
    void shutdown();
    // Before the first step(); null for none.
    void setObserver(TransactionObserver* observer) { m_observer = observer; }

    const LinePlan& line() const { return *m_line; }
    bool linkUp() const { return m_linkUp; }
    bool deviceOnline(std::size_t device) const;
    const DeviceCounters& counters(std::size_t device) const { return m_devices[device].counters; }
    const LineCounters& lineCounters() const { return m_lineCounters; }

private:
    struct BlockRun
    {
        Block block;
        Pdu request;
        std::int64_t intervalUs = 0;
        std::int64_t slot = 0; // the next slot to poll
    };
    enum class State
    {
        Unknown, // not heard from yet
        Online,
        Offline,
    };
    struct DeviceRun
    {
        std::vector<BlockRun> blocks;
        State state = State::Unknown;
        std::int64_t backoffMs = 0;
        std::int64_t nextProbeUs = 0;
        std::vector<PublishState> points;
        DeviceCounters counters;
    };
    struct QueuedWrite
    {
        std::size_t device = 0;
        std::size_t point = 0;
        PreparedWrite write;
        WriteRequest request;
        WriteCallback done;
    };

    std::int64_t openLink(std::int64_t now);
    void loseLink(const Failure& failure, std::int64_t now);
    std::int64_t earliestStart(std::size_t device) const;
    void poll(std::size_t device, std::size_t block, bool probe, std::int64_t now);
    void runWrite(QueuedWrite& write);
    void finishWrite(QueuedWrite& write, WriteStatus status, int code, std::string detail);
    void answered(std::size_t device, std::int64_t endUs);
    void failed(std::size_t device, const Failure& failure, std::int64_t endUs, bool probe);
    void publishSample(std::size_t device, std::size_t point, Quality quality, SampleValue value,
        int code, const std::string& detail, std::int64_t monoUs, std::int64_t wallUs,
        bool onlyOnChange = false);
    void flushSamples();
    void failWrites();
    void publishAll(std::size_t device, Quality quality, int code, const std::string& detail,
        std::int64_t monoUs, std::int64_t wallUs);
    void resync(DeviceRun& device, std::int64_t fromUs);
    std::string where(std::size_t device) const;
    void report(std::size_t device, FailureKind result, std::int64_t startUs, std::int64_t endUs,
        bool write, bool probe, std::uint64_t skipped);

    std::shared_ptr<const Plan> m_plan;
    const LinePlan* m_line;
    LineIo& m_io;
    RuntimeClock& m_clock;
    RecordSink& m_sink;
    Logger& m_log;
    std::vector<DeviceRun> m_devices;
    std::int64_t m_startUs = 0;

    bool m_linkUp = false;
    bool m_linkReportedDown = false; // the current outage has been announced
    std::int64_t m_nextOpenUs = 0;
    bool m_openTried = false;
    std::int64_t m_openBackoffMs = 0;
    std::int64_t m_openedUs = 0;
    std::int64_t m_lastEndUs = 0;
    std::string m_lastOpenFailure;
    std::uint64_t m_failedOpensInRow = 0;
    LineCounters m_lineCounters;
    ModbusReply m_reply; // reused: its vectors keep their storage from poll to poll
    // A poll's samples, handed to the sink together: one lock and one wake-up for the block
    // rather than one per point.
    std::vector<Record> m_pending;
    TransactionObserver* m_observer = nullptr;

    std::mutex m_writesMutex;
    std::deque<QueuedWrite> m_writes;
    const std::size_t m_writeCapacity;
};

} // namespace kalvenor::acquire
