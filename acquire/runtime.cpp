/*
 * Runs a plan with one pthread per line, each driving a LineWorker over that line's merged blocks.
 * start first stops any running plan; stop asks every thread to stop, joins them, folds their
 * counters into totals that accumulate across runs and keeps a per-device summary. submitWrite
 * resolves a request's line, device and point against the running plan under the runtime mutex,
 * prepares the value and queues it on the line's worker, then wakes its thread. A refused write is
 * logged, passed to the callback and published as a record.
 */
#include "acquire/runtime.h"

#include "acquire/line_io.h"
#include "acquire/request_merge.h"
#include "acquire/runtime_clock.h"
#include "acquire/writes.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <pthread.h>

namespace kalvenor::acquire {

namespace {

// A line thread holds the engine's frames, a reply and a few strings. Sanitizers add red zones
// to every frame, so their builds get more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t defaultStackBytes = 1024 * 1024;
#else
// Used whenever the options give a stack size of 0.
constexpr std::size_t defaultStackBytes = 256 * 1024;
#endif

// Field-by-field sum; used once for the totals of a stop and again to fold them into the running
// totals.
void add(DeviceCounters& into, const DeviceCounters& c)
{
    into.polls += c.polls;
    into.ok += c.ok;
    into.timeouts += c.timeouts;
    into.exceptions += c.exceptions;
    into.malformed += c.malformed;
    into.links += c.links;
    into.probes += c.probes;
    into.skipped += c.skipped;
    into.writesOk += c.writesOk;
    into.writesFailed += c.writesFailed;
}

std::string countersText(const DeviceCounters& c)
{
    // Polls and ok always appear; the other counts only when non-zero, as in "polls 10, ok 8,
    // timeout 2".
    std::string text = "polls " + std::to_string(c.polls) + ", ok " + std::to_string(c.ok);
    const std::pair<const char*, std::uint64_t> parts[] = {{"timeout", c.timeouts},
        {"exception", c.exceptions}, {"malformed", c.malformed}, {"link", c.links},
        {"probes", c.probes}, {"skipped", c.skipped}, {"writes ok", c.writesOk},
        {"writes failed", c.writesFailed}};
    for (const auto& [name, n] : parts) {
        if (n > 0)
            text += std::string(", ") + name + " " + std::to_string(n);
    }
    return text;
}

} // namespace

class Runtime::LineThread
{
public:
    // Blocks are planned here, once for each start, and handed to the worker. The worker keeps a
    // reference to *m_io; m_io is declared before m_worker, so it is destroyed after it.
    LineThread(std::unique_ptr<LineIo> io, std::shared_ptr<const Plan> plan, std::size_t line,
        RecordSink& sink, Logger& log, const RuntimeOptions& options)
        : m_io(std::move(io))
    {
        std::vector<std::vector<Block>> blocks;
        for (const DevicePlan& device : plan->lines[line].devices)
            blocks.push_back(planBlocks(device));
        m_worker = std::make_unique<LineWorker>(std::move(plan), line, std::move(blocks), *m_io,
            systemRuntimeClock(), sink, log, options.writeQueue);
        m_worker->setObserver(options.observer);
    }

    ~LineThread()
    {
        // Stopping and joining before the members go keeps the thread from running on a destroyed
        // object.
        requestStop();
        join();
    }

    bool start(std::size_t stackBytes, std::string& error)
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // A pthread rather than std::thread, since only this way can the stack size be set.
        pthread_attr_setstacksize(&attr, stackBytes);
        const int rc = pthread_create(&m_thread, &attr, &LineThread::entry, this);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            error = std::strerror(rc);
            return false;
        }
        // Set only when the thread exists, so join never joins a handle that was never created.
        m_started = true;
        return true;
    }

    void requestStop()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
    }

    void join()
    {
        if (m_started) {
            pthread_join(m_thread, nullptr);
            m_started = false;
            // The worker is shut down only after its thread has ended, so two threads never use it
            // at once.
            m_worker->shutdown();
        }
    }

    void wake()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // The flag keeps a wake that arrives while step runs without the lock: the wait
            // predicate then sees it and does not sleep.
            m_woken = true;
        }
        m_wake.notify_one();
    }

    LineWorker& worker() { return *m_worker; }

private:
    static void* entry(void* self)
    {
        static_cast<LineThread*>(self)->run();
        return nullptr;
    }

    void run()
    {
        using namespace std::chrono;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            lock.unlock();
            // step runs without the lock, so requestStop and wake never wait for a transaction;
            // its result is read as microseconds on the steady clock.
            const std::int64_t nextUs = m_worker->step();
            lock.lock();
            const steady_clock::time_point next {duration_cast<steady_clock::duration>(microseconds(nextUs))};
            // Mostly the next block is due at once: a wait on a time already past would still
            // cost a system call per transaction.
            if (steady_clock::now() < next)
                m_wake.wait_until(lock, next, [this] { return m_stop || m_woken; });
            // Cleared after every pass, so one wake saves one wait only.
            m_woken = false;
        }
    }

    std::unique_ptr<LineIo> m_io;
    std::unique_ptr<LineWorker> m_worker;
    pthread_t m_thread {};
    bool m_started = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_woken = false;
};

Runtime::Runtime(RecordSink& sink, Logger& log, RuntimeOptions options, LineIoFactory io)
    : m_sink(sink)
    , m_log(log)
    , m_options(options)
    , m_io(io ? std::move(io) : LineIoFactory(modbusLineIo))
{
    // Zero in the options means the built-in default.
    if (m_options.stackBytes == 0)
        m_options.stackBytes = defaultStackBytes;
}

Runtime::~Runtime() { stop(); }

void Runtime::start(std::shared_ptr<const Plan> plan)
{
    // The old plan's threads are joined before the new ones are built, so two workers never share
    // one line.
    stop();
    std::vector<std::unique_ptr<LineThread>> lines;
    for (std::size_t l = 0; l < plan->lines.size(); ++l) {
        // Every line's LineIo and worker are built before any thread starts.
        lines.push_back(std::make_unique<LineThread>(
            m_io(plan->lines[l]), plan, l, m_sink, m_log, m_options));
    }
    std::size_t devices = 0;
    for (const LinePlan& line : plan->lines)
        devices += line.devices.size();
    for (std::size_t l = 0; l < lines.size(); ++l) {
        std::string error;
        if (!lines[l]->start(m_options.stackBytes, error)) {
            m_log.error("line " + plan->lines[l].name + ": no thread: " + error);
            // A line whose thread could not start is dropped; the others run, though the log below
            // still counts every line of the plan.
            lines[l].reset();
        }
    }
    std::erase(lines, nullptr);
    m_log.info("running " + plan->file + ": " + std::to_string(plan->lines.size()) + " line"
        + (plan->lines.size() == 1 ? "" : "s") + ", " + std::to_string(devices) + " device"
        + (devices == 1 ? "" : "s"));
    // Plan and lines are set together under the lock, so submitWrite sees both or neither.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_plan = std::move(plan);
    m_lines = std::move(lines);
}

void Runtime::stop()
{
    std::vector<std::unique_ptr<LineThread>> lines;
    std::shared_ptr<const Plan> plan;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Taken out under the lock and joined outside it, so a concurrent submitWrite finds
        // nothing running instead of waiting for the joins.
        lines.swap(m_lines);
        plan = std::move(m_plan);
    }
    // Without a plan nothing runs, so a second stop, including the destructor's, returns here.
    if (!plan)
        return;
    // Every line stops at once; joining one after the other then costs only the slowest.
    for (auto& line : lines)
        line->requestStop();
    for (auto& line : lines)
        line->join();
    std::vector<std::string> summary;
    RuntimeTotals totals;
    for (auto& line : lines) {
        const LineWorker& worker = line->worker();
        const LineCounters& lc = worker.lineCounters();
        totals.lines.opens += lc.opens;
        totals.lines.openFailures += lc.openFailures;
        totals.lines.losses += lc.losses;
        for (std::size_t d = 0; d < worker.line().devices.size(); ++d) {
            add(totals.devices, worker.counters(d));
            summary.push_back("line " + worker.line().name + " device "
                + worker.line().devices[d].name + ": " + countersText(worker.counters(d)));
        }
    }
    // Threads are destroyed only after their counters have been read.
    lines.clear();
    std::lock_guard<std::mutex> guard(m_mutex);
    add(m_totals.devices, totals.devices);
    m_totals.lines.opens += totals.lines.opens;
    m_totals.lines.openFailures += totals.lines.openFailures;
    m_totals.lines.losses += totals.lines.losses;
    // The summary of the latest run replaces the one before; the totals above keep adding up.
    m_summary = std::move(summary);
}

bool Runtime::running() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_plan != nullptr;
}

void Runtime::refuse(
    WriteRequest request, WriteStatus status, std::string why, const WriteCallback& done)
{
    m_log.warning("write " + request.line + "/" + request.device + "/" + request.point + " "
        + request.value + ": " + writeStatusName(status) + ": " + why);
    WriteResult result;
    result.request = std::move(request);
    result.status = status;
    result.detail = std::move(why);
    result.timeUs = systemRuntimeClock().wallUs();
    // The callback hears the result before it is published.
    if (done)
        done(result);
    // Sequence 0: the stream numbers a record as it takes it in.
    m_sink.publish(Record {0, std::move(result)});
}

void Runtime::submitWrite(WriteRequest request, WriteCallback done)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // With no plan running, the request is refused as Cancelled.
    if (!m_plan) {
        lock.unlock();
        refuse(std::move(request), WriteStatus::Cancelled, "not running", done);
        return;
    }
    LineThread* thread = nullptr;
    std::size_t deviceIndex = 0;
    std::size_t pointIndex = 0;
    std::string why;
    for (auto& line : m_lines) {
        if (line->worker().line().name == request.line)
            thread = line.get();
    }
    if (!thread) {
        why = "no line '" + request.line + "'";
    } else {
        const auto& devices = thread->worker().line().devices;
        auto device = std::find_if(devices.begin(), devices.end(),
            [&](const DevicePlan& d) { return d.name == request.device; });
        if (device == devices.end()) {
            why = "no device '" + request.device + "' on line '" + request.line + "'";
        } else {
            deviceIndex = static_cast<std::size_t>(device - devices.begin());
            auto point = std::find_if(device->points.begin(), device->points.end(),
                [&](const PointPlan& p) { return p.name == request.point; });
            if (point == device->points.end())
                why = "no point '" + request.point + "' on device '" + request.device + "'";
            else
                pointIndex = static_cast<std::size_t>(point - device->points.begin());
        }
    }
    PreparedWrite prepared;
    if (why.empty()) {
        const PointPlan& point = thread->worker().line().devices[deviceIndex].points[pointIndex];
        // prepareWrite gives a reason only when it refuses the value; otherwise it fills prepared.
        if (auto refused = prepareWrite(point, request.value, prepared))
            why = *refused;
    }
    if (!why.empty()) {
        lock.unlock();
        refuse(std::move(request), WriteStatus::Invalid, why, done);
        return;
    }
    // The copy is kept because the request moves into queueWrite, and a refusal still needs to
    // report it.
    WriteRequest copy = request;
    if (!thread->worker().queueWrite(deviceIndex, pointIndex, std::move(prepared), std::move(request), done)) {
        lock.unlock();
        refuse(std::move(copy), WriteStatus::Busy,
            "write queue of the line full (" + std::to_string(m_options.writeQueue) + ")", done);
        return;
    }
    // Woken so the thread takes the write now instead of sleeping until its next block is due.
    thread->wake();
}

RuntimeTotals Runtime::totals() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_totals;
}

std::vector<std::string> Runtime::summary() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A copy of the last run's lines, followed by one line for the totals of every run.
    std::vector<std::string> lines = m_summary;
    lines.push_back("total: " + countersText(m_totals.devices) + "; links opened "
        + std::to_string(m_totals.lines.opens) + ", lost " + std::to_string(m_totals.lines.losses)
        + ", failed to open " + std::to_string(m_totals.lines.openFailures));
    return lines;
}

} // namespace kalvenor::acquire
