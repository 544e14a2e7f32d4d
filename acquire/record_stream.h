#pragma once

// The bounded queue between the line workers and the outputs, and the thread that empties it.
// Workers never wait for an output: when the queue is full the record is dropped and counted,
// so a stalled pipe or disk costs records, never memory.

#include "acquire/records.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kalvenor::acquire {

class RecordStream final : public RecordSink
{
public:
    explicit RecordStream(std::size_t capacity = 10000);

    // Numbers the record and queues it; drops it when the queue holds `capacity` already or
    // the stream is closed.
    void publish(Record&& record) override;
    // The same for each record in turn, under one lock and with one wake-up for the pump.
    void publishBatch(std::vector<Record>& records) override;

    // Moves up to maxBatch waiting records into out (cleared first), waiting at most waitMs
    // for the first. False once the stream is closed and empty.
    bool take(std::vector<Record>& out, std::int64_t waitMs, std::size_t maxBatch = 256);
    // No more records are taken in; what is queued can still be taken.
    void close();

    std::uint64_t published() const { return m_sequence.load(); }
    std::uint64_t dropped() const { return m_dropped.load(); }
    std::size_t capacity() const { return m_capacity.load(); }
    // For a plan that makes more (or fewer) records a second; what waits already stays.
    void setCapacity(std::size_t capacity) { m_capacity = capacity == 0 ? 1 : capacity; }
    // The most records that ever waited at once.
    std::size_t highWater() const;

private:
    std::atomic<std::size_t> m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Record> m_queue;
    bool m_closed = false;
    std::size_t m_highWater = 0;
    std::atomic<std::uint64_t> m_sequence {0};
    std::atomic<std::uint64_t> m_dropped {0};
};

// The queue a plan gets unless told otherwise: two seconds of its samples, so that the burst of
// every line reporting the same second never meets a full queue, between 10000 records and
// 100000 (some 25 MB) so that a stalled output still costs bounded memory.
std::size_t defaultQueueCapacity(const Plan& plan);

// Hands every record of a stream to each consumer, in order, from a thread of its own; a
// consumer's idle() runs whenever the queue has run dry.
//
// Lines report a poll's samples within milliseconds of one another, so once the queue runs
// dry the pump waits before looking again, until gatherMs after the first record it has not
// flushed: a burst is then taken in a few large batches and flushed once, instead of a wake-up
// and a write for every handful of records, and no record waits much longer than gatherMs for
// its flush, however steadily records keep coming.
class StreamPump
{
public:
    static constexpr std::int64_t DefaultGatherMs = 5;

    StreamPump(RecordStream& stream, std::vector<RecordConsumer*> consumers,
        std::int64_t gatherMs = DefaultGatherMs);
    ~StreamPump();
    StreamPump(const StreamPump&) = delete;
    StreamPump& operator=(const StreamPump&) = delete;

    void start();
    // Closes the stream, delivers what is still queued and joins the thread.
    void finish();

private:
    void run();

    RecordStream& m_stream;
    std::vector<RecordConsumer*> m_consumers;
    const std::int64_t m_gatherMs;
    std::thread m_thread;
};

} // namespace kalvenor::acquire
