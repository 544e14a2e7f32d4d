/*
 * Runs one line of the plan as a loop of step calls, each opening the link if it is down, or else
 * sending the oldest queued write, or else the block or offline probe due soonest, and returning
 * the monotonic time it next wants to run. Blocks poll on a fixed grid counted from the worker's
 * start, so a late poll counts lost slots as skipped instead of drifting. Each transaction's
 * outcome goes to answered, failed or loseLink, which move devices between online and offline, set
 * back-offs and publish link and device events. Samples pass takeForPublishing, gather in
 * m_pending and reach the sink in batches. Writes enter through queueWrite under m_writesMutex and
 * end in finishWrite.
 */
#include "acquire/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace kalvenor::acquire {

namespace {

constexpr std::int64_t usPerMs = 1000;
// Nothing to poll: look again after this long (a write wakes the worker sooner).
constexpr std::int64_t idleUs = 3600LL * 1000 * usPerMs;

// Built once per block in the constructor and sent unchanged on every poll; bit tables take the
// read-bits form, the rest the read-registers form, each with the table's own read function code.
Pdu readRequest(const Block& block)
{
    if (isBitTable(block.table))
        return pduReadBits(readFunctionOf(block.table), block.start, block.count);
    return pduReadRegisters(readFunctionOf(block.table), block.start, block.count);
}

// Log text for a period: 2000 gives "2 s", 1500 gives "1500 ms".
std::string seconds(std::int64_t ms)
{
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// The first slot at or after `t` on a grid from start with the given period.
std::int64_t slotAtOrAfter(std::int64_t startUs, std::int64_t intervalUs, std::int64_t t)
{
    if (t <= startUs)
        return 0;
    // Ceiling division onto the grid: with start 0 and interval 1,000,000, t 2,500,000 gives slot
    // 3 and t 2,000,000 gives slot 2.
    return (t - startUs + intervalUs - 1) / intervalUs;
}

} // namespace

// Holding the plan by shared_ptr keeps m_line, and the plan pointers put into every published
// place, valid while this worker lives; lines.at throws when lineIndex is outside the plan.
LineWorker::LineWorker(std::shared_ptr<const Plan> plan, std::size_t lineIndex,
    std::vector<std::vector<Block>> blocks, LineIo& io, RuntimeClock& clock, RecordSink& sink,
    Logger& log, std::size_t writeCapacity)
    : m_plan(std::move(plan))
    , m_line(&m_plan->lines.at(lineIndex))
    , m_io(io)
    , m_clock(clock)
    , m_sink(sink)
    , m_log(log)
    , m_writeCapacity(writeCapacity == 0 ? 1 : writeCapacity)
{
    // The polling grid and the first open attempt both start at construction, so the first step
    // tries to open at once.
    m_startUs = m_clock.nowUs();
    m_nextOpenUs = m_startUs;
    // Back-offs start at the plan's minimum but never below 1 ms, so doubling has something to
    // grow from.
    m_openBackoffMs = std::max<std::int64_t>(m_line->timing.backoffMinMs, 1);
    m_devices.resize(m_line->devices.size());
    for (std::size_t d = 0; d < m_devices.size(); ++d) {
        DeviceRun& device = m_devices[d];
        const DevicePlan& plan = m_line->devices[d];
        device.points.resize(plan.points.size());
        device.backoffMs = std::max<std::int64_t>(plan.timing.backoffMinMs, 1);
        // A device left with no blocks is skipped by step, so it is never polled or probed, though
        // writes to it still run.
        if (d >= blocks.size())
            continue;
        for (Block& block : blocks[d]) {
            // Empty blocks and blocks that carry no point are dropped.
            if (block.count == 0 || block.points.empty())
                continue;
            BlockRun run;
            run.request = readRequest(block);
            // Floored at 1 ms because slotAtOrAfter and poll divide by intervalUs.
            run.intervalUs = std::max<std::int64_t>(block.intervalMs, 1) * usPerMs;
            run.block = std::move(block);
            device.blocks.push_back(std::move(run));
        }
    }
}

// Writes still queued get a Cancelled result, callback included, when the worker goes away; after
// shutdown the queue is already empty and this does nothing.
LineWorker::~LineWorker() { cancelWrites("the line stopped"); }

bool LineWorker::deviceOnline(std::size_t device) const
{
    return m_devices[device].state == State::Online;
}

std::string LineWorker::where(std::size_t device) const
{
    return "line " + m_line->name + " device " + m_line->devices[device].name;
}

// Both spacing rules at once: last end at 10,000 µs with a 5 ms device gap gives 15,000, a link
// opened at 0 with a 20 ms connect pause gives 20,000, so nothing starts before 20,000.
std::int64_t LineWorker::earliestStart(std::size_t device) const
{
    const std::int64_t gapUs = m_line->devices[device].timing.gapMs * usPerMs;
    const std::int64_t pauseUs = m_line->timing.connectPauseMs * usPerMs;
    return std::max(m_lastEndUs + gapUs, m_openedUs + pauseUs);
}

// Does at most one thing per call (an open attempt, one write or one poll) and returns the
// monotonic time it wants to be called again; a return at or before now asks for another call at
// once.
std::int64_t LineWorker::step()
{
    std::int64_t now = m_clock.nowUs();
    if (!m_linkUp) {
        // A write sent before the line's first attempt to open waits for that attempt: at
        // start-up it may well arrive before this thread first runs.
        if (!m_openTried && now >= m_nextOpenUs) {
            // Set once: after the first attempt, writes arriving while the link is down fail at
            // once instead of waiting for the next reopen.
            m_openTried = true;
            const std::int64_t next = openLink(now);
            if (!m_linkUp)
                failWrites();
            return next;
        }
        failWrites();
        if (now < m_nextOpenUs)
            return m_nextOpenUs;
        return openLink(now);
    }

    // Writes first: an operator is waiting for them.
    std::optional<QueuedWrite> write;
    {
        // Only the queue is handled under the lock; the write itself runs outside it, so
        // queueWrite on other threads never waits for a transaction.
        std::lock_guard<std::mutex> guard(m_writesMutex);
        if (!m_writes.empty()) {
            // The head write waits for its device's gap and the connect pause, holding back every
            // later write and all polls meanwhile.
            const std::int64_t start = earliestStart(m_writes.front().device);
            if (now < start)
                return start;
            write = std::move(m_writes.front());
            m_writes.pop_front();
        }
    }
    if (write) {
        runWrite(*write);
        // Asking for another step at once lets a run of queued writes go out back to back, each
        // still spaced by earliestStart.
        return m_clock.nowUs();
    }

    // The block (or the offline device's probe) due first; ties go to the device and block
    // listed first.
    std::int64_t bestDue = std::numeric_limits<std::int64_t>::max();
    std::size_t bestDevice = 0;
    std::size_t bestBlock = 0;
    bool bestProbe = false;
    for (std::size_t d = 0; d < m_devices.size(); ++d) {
        const DeviceRun& device = m_devices[d];
        if (device.blocks.empty())
            continue;
        // An offline device offers only its probe, which re-reads block 0; its grid slots count
        // again once answered resyncs them.
        if (device.state == State::Offline) {
            if (device.nextProbeUs < bestDue) {
                bestDue = device.nextProbeUs;
                bestDevice = d;
                bestBlock = 0;
                bestProbe = true;
            }
            continue;
        }
        for (std::size_t b = 0; b < device.blocks.size(); ++b) {
            const BlockRun& block = device.blocks[b];
            // Due time comes from the slot, not from when the block last ran: start 0, interval
            // 1,000,000 µs and slot 3 give 3,000,000, however late slot 2 finished.
            const std::int64_t due = m_startUs + block.slot * block.intervalUs;
            if (due < bestDue) {
                bestDue = due;
                bestDevice = d;
                bestBlock = b;
                bestProbe = false;
            }
        }
    }
    // Reached when no device has a block.
    if (bestDue == std::numeric_limits<std::int64_t>::max())
        return now + idleUs;
    // A due block still waits for earliestStart, so a gap or connect pause can push it past its
    // slot time.
    const std::int64_t start = std::max(bestDue, earliestStart(bestDevice));
    if (now < start)
        return start;
    // poll gets the time read at the top of this step and counts skipped slots from it.
    poll(bestDevice, bestBlock, bestProbe, now);
    return m_clock.nowUs();
}

void LineWorker::failWrites()
{
    // A write cannot wait for a link that may stay down for hours.
    std::deque<QueuedWrite> failing;
    {
        std::lock_guard<std::mutex> guard(m_writesMutex);
        // Swapping under the lock and finishing outside it lets callbacks queue new writes without
        // this thread locking the mutex twice.
        failing.swap(m_writes);
    }
    for (QueuedWrite& write : failing) {
        finishWrite(write, WriteStatus::Link, 0,
            "link down" + (m_lastOpenFailure.empty() ? "" : ": " + m_lastOpenFailure));
    }
}

std::int64_t LineWorker::openLink(std::int64_t now)
{
    const Failure failure = m_io.open();
    // Read again after open, which may block, so the back-off and the connect pause count from its
    // end.
    now = m_clock.nowUs();
    if (failure) {
        ++m_lineCounters.openFailures;
        ++m_failedOpensInRow;
        const std::string link = m_io.describe();
        const std::int64_t retryMs = m_openBackoffMs;
        // The first failure and a new reason are worth a warning; the same reason again every
        // back-off period for hours is not.
        const LogLevel level = failure.detail != m_lastOpenFailure ? LogLevel::Warning : LogLevel::Debug;
        m_log.log(level,
            "line " + m_line->name + ": cannot open (" + link + "): " + failure.detail
                + "; next try in " + seconds(retryMs));
        m_lastOpenFailure = failure.detail;
        // Only the first failure of an outage reports it (link-down event, devices offline, Link
        // samples); later failed opens just log and back off.
        if (!m_linkReportedDown)
            loseLink(failure, now);
        // Retry after the current back-off, then double it up to the larger of the plan's max and
        // min: min 1000 and max 30000 give waits of 1, 2, 4, 8, 16, 30, 30 s.
        m_nextOpenUs = now + retryMs * usPerMs;
        m_openBackoffMs = std::min(m_openBackoffMs * 2,
            std::max<std::int64_t>(m_line->timing.backoffMaxMs, m_line->timing.backoffMinMs));
        return m_nextOpenUs;
    }
    ++m_lineCounters.opens;
    m_linkUp = true;
    m_linkReportedDown = false;
    m_openedUs = now;
    // A successful open resets the back-off, so the next outage starts again from the minimum.
    m_openBackoffMs = std::max<std::int64_t>(m_line->timing.backoffMinMs, 1);
    const std::string link = m_io.describe();
    m_log.info("line " + m_line->name + ": link open (" + link + ")"
        + (m_failedOpensInRow > 0
                ? " after " + std::to_string(m_failedOpensInRow) + " failed attempt"
                    + (m_failedOpensInRow == 1 ? "" : "s")
                : ""));
    m_failedOpensInRow = 0;
    m_lastOpenFailure.clear();
    LinkEvent event;
    // No device and no point in the place marks a line-level event.
    event.place = {m_plan, m_line, nullptr, nullptr};
    event.up = true;
    event.link = link;
    event.timeUs = m_clock.wallUs();
    m_sink.publish(Record {0, std::move(event)});
    // Devices the outage took offline are tried at once, each with one probe.
    const std::int64_t firstUs = now + m_line->timing.connectPauseMs * usPerMs;
    for (std::size_t d = 0; d < m_devices.size(); ++d) {
        DeviceRun& device = m_devices[d];
        if (device.state == State::Offline) {
            device.nextProbeUs = firstUs;
            device.backoffMs = std::max<std::int64_t>(m_line->devices[d].timing.backoffMinMs, 1);
        }
    }
    // Devices that were not offline also wait out the connect pause, since earliestStart counts it
    // from m_openedUs.
    return firstUs;
}

void LineWorker::loseLink(const Failure& failure, std::int64_t now)
{
    // Only a link that was up is closed and given a reopen time; when openLink reports a failed
    // open the link is already down and the caller sets m_nextOpenUs.
    const bool wasUp = m_linkUp;
    if (wasUp) {
        ++m_lineCounters.losses;
        m_io.close();
        m_linkUp = false;
        // Reopen after the current back-off, then double it the same way openLink does.
        m_nextOpenUs = now + m_openBackoffMs * usPerMs;
        m_log.warning("line " + m_line->name + ": link lost (" + m_io.describe()
            + "): " + failure.detail + "; reopening in " + seconds(m_openBackoffMs));
        m_lastOpenFailure = failure.detail;
        m_openBackoffMs = std::min(m_openBackoffMs * 2,
            std::max<std::int64_t>(m_line->timing.backoffMaxMs, m_line->timing.backoffMinMs));
    }
    // Marks the outage as reported so failing reopens do not publish it again until a successful
    // open clears the flag.
    m_linkReportedDown = true;
    const std::int64_t wall = m_clock.wallUs();
    LinkEvent event;
    event.place = {m_plan, m_line, nullptr, nullptr};
    event.up = false;
    event.link = m_io.describe();
    event.detail = failure.detail;
    event.timeUs = wall;
    m_sink.publish(Record {0, std::move(event)});
    // Each device not yet offline publishes an offline event, and publishAll moves points to Link
    // quality; points already at Link quality are left alone by the on-change filter.
    for (std::size_t d = 0; d < m_devices.size(); ++d) {
        DeviceRun& device = m_devices[d];
        if (device.state != State::Offline) {
            device.state = State::Offline;
            DeviceEvent offline;
            offline.place = {m_plan, m_line, &m_line->devices[d], nullptr};
            offline.online = false;
            offline.cause = Quality::Link;
            offline.detail = failure.detail;
            offline.timeUs = wall;
            m_sink.publish(Record {0, std::move(offline)});
            m_log.debug(where(d) + ": offline with its line");
        }
        publishAll(d, Quality::Link, 0, failure.detail, now, wall);
    }
}

void LineWorker::resync(DeviceRun& device, std::int64_t fromUs)
{
    // Slots only move forward, to the first at or after fromUs, so a device back from an outage
    // polls from the present without counting its offline time as skipped: start 0, interval 1 s,
    // slot 4 and fromUs 9.2 s give slot 10.
    for (BlockRun& block : device.blocks)
        block.slot = std::max(block.slot, slotAtOrAfter(m_startUs, block.intervalUs, fromUs));
}

void LineWorker::poll(std::size_t d, std::size_t b, bool probe, std::int64_t now)
{
    DeviceRun& device = m_devices[d];
    const DevicePlan& plan = m_line->devices[d];
    BlockRun& block = device.blocks[b];
    std::uint64_t skipped = 0;
    // A probe leaves slots untouched; answered resyncs them when the device replies.
    if (!probe) {
        // The latest slot whose time has come: the ones before it are lost to a busy line.
        const std::int64_t latest = (now - m_startUs) / block.intervalUs;
        if (latest > block.slot) {
            skipped = static_cast<std::uint64_t>(latest - block.slot);
            device.counters.skipped += skipped;
            block.slot = latest;
        }
    }
    // Without an observer the time read at the top of step is used, saving a clock read; only
    // report uses begin.
    const std::int64_t begin = m_observer ? m_clock.nowUs() : now;
    const Failure failure = m_io.transact(
        plan.unit, block.request, plan.timing.timeoutMs, probe ? 0 : plan.timing.retries, m_reply);
    const std::int64_t end = m_clock.nowUs();
    report(d, failure.kind, begin, end, false, probe, skipped);
    const std::int64_t wall = m_clock.wallUs();
    // The device gap in earliestStart counts from the end of the last transaction, poll or write.
    m_lastEndUs = end;
    ++device.counters.polls;
    if (probe)
        ++device.counters.probes;
    else
        ++block.slot;

    switch (failure.kind) {
    case FailureKind::None:
        ++device.counters.ok;
        // answered publishes the online event straight away, ahead of the batched samples that
        // follow.
        answered(d, end);
        for (std::size_t p : block.block.points) {
            publishSample(d, p, Quality::Ok, decodePoint(plan.points[p], block.block, m_reply), 0,
                std::string(), end, wall);
        }
        flushSamples();
        return;
    case FailureKind::Exception:
        // An exception reply shows the device is there, so it stays or comes online while its
        // block's points carry Exception quality and the code.
        ++device.counters.exceptions;
        answered(d, end);
        for (std::size_t p : block.block.points) {
            publishSample(d, p, Quality::Exception, {}, failure.exceptionCode, failure.detail, end,
                wall);
        }
        flushSamples();
        return;
    case FailureKind::Timeout:
        ++device.counters.timeouts;
        // Timeouts and malformed replies take this device offline; a lost link below takes every
        // device of the line offline.
        failed(d, failure, end, probe);
        return;
    case FailureKind::Malformed:
        ++device.counters.malformed;
        failed(d, failure, end, probe);
        return;
    case FailureKind::Link:
        ++device.counters.links;
        loseLink(failure, end);
        return;
    }
}

void LineWorker::answered(std::size_t d, std::int64_t endUs)
{
    DeviceRun& device = m_devices[d];
    if (device.state == State::Online)
        return;
    // Only a device coming back from Offline has its slots moved to the present.
    const bool wasOffline = device.state == State::Offline;
    device.state = State::Online;
    device.backoffMs = std::max<std::int64_t>(m_line->devices[d].timing.backoffMinMs, 1);
    if (wasOffline)
        resync(device, endUs);
    m_log.info(where(d) + ": online");
    DeviceEvent event;
    event.place = {m_plan, m_line, &m_line->devices[d], nullptr};
    event.online = true;
    event.timeUs = m_clock.wallUs();
    m_sink.publish(Record {0, std::move(event)});
}

void LineWorker::failed(std::size_t d, const Failure& failure, std::int64_t endUs, bool probe)
{
    DeviceRun& device = m_devices[d];
    const DevicePlan& plan = m_line->devices[d];
    const Quality quality = qualityOf(failure.kind);
    const std::int64_t wall = m_clock.wallUs();
    // The first failure takes the device offline, schedules its first probe after the minimum
    // back-off and publishes every point with the failure's quality.
    if (device.state != State::Offline) {
        device.state = State::Offline;
        device.backoffMs = std::max<std::int64_t>(plan.timing.backoffMinMs, 1);
        device.nextProbeUs = endUs + device.backoffMs * usPerMs;
        m_log.warning(where(d) + ": offline: " + qualityName(quality) + ": " + failure.detail
            + "; probing from every " + seconds(device.backoffMs) + " up to every "
            + seconds(std::max(plan.timing.backoffMaxMs, device.backoffMs)));
        DeviceEvent event;
        event.place = {m_plan, m_line, &plan, nullptr};
        event.online = false;
        event.cause = quality;
        event.detail = failure.detail;
        event.timeUs = wall;
        m_sink.publish(Record {0, std::move(event)});
        publishAll(d, quality, 0, failure.detail, endUs, wall);
        return;
    }
    // A failed probe: the next one waits twice as long, up to the longest period.
    device.backoffMs = std::min(device.backoffMs * 2,
        std::max<std::int64_t>(plan.timing.backoffMaxMs, plan.timing.backoffMinMs));
    device.nextProbeUs = endUs + device.backoffMs * usPerMs;
    // A write failing on an offline device also lands here and doubles the back-off; only a probe
    // logs.
    if (probe) {
        m_log.debug(where(d) + ": probe failed: " + failure.detail + "; next in "
            + seconds(device.backoffMs));
    }
    // Only points whose last quality differs are published, so a device that stays down sends no
    // heartbeats of the same failure.
    for (std::size_t p = 0; p < plan.points.size(); ++p)
        publishSample(d, p, quality, {}, 0, failure.detail, endUs, wall, true);
    flushSamples();
}

void LineWorker::publishSample(std::size_t d, std::size_t p, Quality quality, SampleValue value,
    int code, const std::string& detail, std::int64_t monoUs, std::int64_t wallUs,
    bool onlyOnChange)
{
    const PointPlan& point = m_line->devices[d].points[p];
    PublishState& state = m_devices[d].points[p];
    // With onlyOnChange a point already published with this quality is skipped before
    // takeForPublishing, so neither deadband nor maxAgeMs can republish it.
    if (onlyOnChange && state.any && state.quality == quality)
        return;
    if (!takeForPublishing(point, state, quality, value, monoUs))
        return;
    Sample sample;
    sample.place = {m_plan, m_line, &m_line->devices[d], &point};
    sample.value = std::move(value);
    sample.quality = quality;
    sample.exceptionCode = code;
    // Detail is set only for a bad quality.
    if (quality != Quality::Ok)
        sample.detail = detail;
    sample.timeUs = wallUs;
    // Samples wait in m_pending until flushSamples hands them to the sink in one batch.
    m_pending.push_back(Record {0, std::move(sample)});
}

void LineWorker::flushSamples()
{
    if (m_pending.empty())
        return;
    // One publishBatch per flush, then the buffer is emptied for the next transaction.
    m_sink.publishBatch(m_pending);
    m_pending.clear();
}

void LineWorker::publishAll(std::size_t d, Quality quality, int code, const std::string& detail,
    std::int64_t monoUs, std::int64_t wallUs)
{
    for (std::size_t p = 0; p < m_line->devices[d].points.size(); ++p)
        publishSample(d, p, quality, {}, code, detail, monoUs, wallUs, true);
    flushSamples();
}

// Called from other threads; false when the queue already holds m_writeCapacity writes, leaving
// the refusal to the caller.
bool LineWorker::queueWrite(std::size_t device, std::size_t point, PreparedWrite write,
    WriteRequest request, WriteCallback done)
{
    std::lock_guard<std::mutex> guard(m_writesMutex);
    if (m_writes.size() >= m_writeCapacity)
        return false;
    m_writes.push_back({device, point, std::move(write), std::move(request), std::move(done)});
    return true;
}

void LineWorker::cancelWrites(const std::string& why)
{
    std::deque<QueuedWrite> cancelled;
    {
        std::lock_guard<std::mutex> guard(m_writesMutex);
        // Same swap as failWrites, so callbacks run outside the lock.
        cancelled.swap(m_writes);
    }
    for (QueuedWrite& write : cancelled)
        finishWrite(write, WriteStatus::Cancelled, 0, why);
}

// Writes are cancelled before the link closes; a stop publishes no link event.
void LineWorker::shutdown()
{
    cancelWrites("the line stopped");
    if (m_linkUp) {
        m_io.close();
        m_linkUp = false;
    }
}

void LineWorker::runWrite(QueuedWrite& write)
{
    const std::size_t d = write.device;
    const DevicePlan& plan = m_line->devices[d];
    const PointPlan& point = plan.points[write.point];
    Pdu request;
    std::string sent;
    Failure failure;
    // begin is read only with an observer; report ignores it otherwise.
    const std::int64_t begin = m_observer ? m_clock.nowUs() : 0;
    if (write.write.kind == PreparedWrite::Kind::BitField) {
        // The other bits of the register belong to other points: read, change the field, write.
        failure = m_io.transact(plan.unit, pduReadRegisters(fcReadHoldingRegisters, point.address, 1),
            plan.timing.timeoutMs, plan.timing.retries, m_reply);
        // The read must return exactly one register for the field to be merged into it.
        if (!failure && m_reply.registers.size() != 1)
            failure = malformed("no register in the reply");
        if (!failure) {
            const std::uint16_t value = withField(point, m_reply.registers[0], write.write.field);
            request = pduWriteSingleRegister(point.address, value);
        }
    } else {
        request = writeRequest(point, write.write);
    }
    // Sent only when the bit field's read succeeded; a failed read ends the write with that
    // failure.
    if (!failure) {
        failure = m_io.transact(plan.unit, request, plan.timing.timeoutMs, plan.timing.retries, m_reply);
        char fc[8];
        // The first PDU byte is the function code, so a single-register write logs as FC06
        // followed by the raw value text.
        std::snprintf(fc, sizeof fc, "FC%02u", static_cast<unsigned>(request.front()));
        sent = std::string(fc) + " " + write.write.raw;
    }
    const std::int64_t end = m_clock.nowUs();
    m_lastEndUs = end;
    report(d, failure.kind, begin, end, true, false, 0);
    DeviceRun& device = m_devices[d];
    // A write moves the device like a poll does: any reply, exception included, means online;
    // timeout or malformed take it offline; a link failure drops the line.
    if (!failure || failure.kind == FailureKind::Exception)
        answered(d, end);
    else if (failure.kind == FailureKind::Link)
        loseLink(failure, end);
    else
        failed(d, failure, end, false);
    // The write result goes out after any device and link events this write caused.
    if (failure) {
        ++device.counters.writesFailed;
        finishWrite(write, writeStatusOf(failure.kind), failure.exceptionCode, failure.detail);
    } else {
        ++device.counters.writesOk;
        finishWrite(write, WriteStatus::Ok, 0, sent);
    }
}

void LineWorker::report(std::size_t device, FailureKind result, std::int64_t startUs,
    std::int64_t endUs, bool write, bool probe, std::uint64_t skipped)
{
    if (!m_observer)
        return;
    TransactionReport report;
    report.line = m_line;
    report.device = &m_line->devices[device];
    report.result = result;
    // Clamped at 0 so the reported duration is never negative.
    report.durationUs = std::max<std::int64_t>(endUs - startUs, 0);
    report.write = write;
    report.probe = probe;
    report.skipped = skipped;
    m_observer->transaction(report);
}

// The callback gets the result on the thread ending the write, before the result reaches the sink;
// Ok logs at Info, every other status at Warning.
void LineWorker::finishWrite(QueuedWrite& write, WriteStatus status, int code, std::string detail)
{
    WriteResult result;
    result.request = std::move(write.request);
    result.status = status;
    result.exceptionCode = code;
    result.detail = std::move(detail);
    result.timeUs = m_clock.wallUs();
    const std::string text = where(write.device) + " point " + result.request.point + ": write "
        + result.request.value + ": " + writeStatusName(status) + ": " + result.detail;
    m_log.log(status == WriteStatus::Ok ? LogLevel::Info : LogLevel::Warning, text);
    if (write.done)
        write.done(result);
    m_sink.publish(Record {0, std::move(result)});
}

} // namespace kalvenor::acquire
