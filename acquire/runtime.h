#pragma once

// The acquisition runtime: one worker thread per line of the plan, each driving a LineWorker
// on the system clock, and the way in for writes. The threads are small (their stacks hold
// little more than the engine's frames), so a plan with hundreds of TCP endpoints costs a
// few hundred kilobytes of memory per endpoint, not megabytes.

#include "acquire/log.h"
#include "acquire/plan.h"
#include "acquire/records.h"
#include "acquire/scheduler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kalvenor::acquire {

using LineIoFactory = std::function<std::unique_ptr<LineIo>(const LinePlan&)>;

struct RuntimeOptions
{
    std::size_t writeQueue = 64; // writes waiting per line
    std::size_t stackBytes = 0; // per line thread; 0: the runtime's own small default
    TransactionObserver* observer = nullptr; // told of every transaction of every line
};

// Everything counted since the runtime was made, over every plan it ran.
struct RuntimeTotals
{
    DeviceCounters devices;
    LineCounters lines;
};

class Runtime
{
public:
    Runtime(RecordSink& sink, Logger& log, RuntimeOptions options = {},
        LineIoFactory io = nullptr);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts a worker per line of plan (a plan already running is stopped first).
    void start(std::shared_ptr<const Plan> plan);
    // Each worker finishes the transaction it is in and closes its link; queued writes end as
    // cancelled. Returns when every thread has ended.
    void stop();
    bool running() const;

    // Finds the point, checks the value and queues the write on the point's line. `done` gets
    // the result from the line's thread, or at once from this one when the write is refused;
    // the result also goes into the record stream.
    void submitWrite(WriteRequest request, WriteCallback done = {});

    RuntimeTotals totals() const;
    // One line per device of the plan stopped last, then the totals, for the log.
    std::vector<std::string> summary() const;

private:
    class LineThread;

    void refuse(WriteRequest request, WriteStatus status, std::string why, const WriteCallback& done);

    RecordSink& m_sink;
    Logger& m_log;
    RuntimeOptions m_options;
    LineIoFactory m_io;

    mutable std::mutex m_mutex;
    std::shared_ptr<const Plan> m_plan;
    std::vector<std::unique_ptr<LineThread>> m_lines;
    RuntimeTotals m_totals;
    std::vector<std::string> m_summary;
};

} // namespace kalvenor::acquire
