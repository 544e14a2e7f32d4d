#include "acquire/record_stream.h"

#include <algorithm>
#include <chrono>

namespace kalvenor::acquire {

RecordStream::RecordStream(std::size_t capacity)
    : m_capacity(capacity == 0 ? 1 : capacity)
{
}

void RecordStream::publish(Record&& record)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Numbered under the lock, so records leave in the order of their numbers, and before
        // the capacity check, so a dropped record leaves a gap that a consumer can see.
        record.sequence = ++m_sequence;
        if (m_closed || m_queue.size() >= m_capacity.load()) {
            ++m_dropped;
            return;
        }
        m_queue.push_back(std::move(record));
        if (m_queue.size() > m_highWater)
            m_highWater = m_queue.size();
    }
    m_ready.notify_one();
}

void RecordStream::publishBatch(std::vector<Record>& records)
{
    if (records.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const std::size_t capacity = m_capacity.load();
        for (Record& record : records) {
            record.sequence = ++m_sequence;
            if (m_closed || m_queue.size() >= capacity) {
                ++m_dropped;
                continue;
            }
            m_queue.push_back(std::move(record));
        }
        if (m_queue.size() > m_highWater)
            m_highWater = m_queue.size();
    }
    m_ready.notify_one();
}

bool RecordStream::take(std::vector<Record>& out, std::int64_t waitMs, std::size_t maxBatch)
{
    out.clear();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready.wait_for(lock, std::chrono::milliseconds(waitMs),
        [this] { return !m_queue.empty() || m_closed; });
    while (!m_queue.empty() && out.size() < maxBatch) {
        out.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    if (m_queue.empty()) {
        // A burst can leave a large block allocated; give it back once it has gone through.
        m_queue.shrink_to_fit();
    }
    return !(out.empty() && m_closed);
}

void RecordStream::close()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_closed = true;
    }
    m_ready.notify_all();
}

std::size_t RecordStream::highWater() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_highWater;
}

std::size_t defaultQueueCapacity(const Plan& plan)
{
    constexpr double Least = 10000;
    constexpr double Most = 100000;
    double perSecond = 0;
    for (const LinePlan& line : plan.lines) {
        for (const DevicePlan& device : line.devices) {
            for (const PointPlan& point : device.points)
                perSecond += 1000.0 / static_cast<double>(std::max<std::int64_t>(point.intervalMs, 1));
        }
    }
    return static_cast<std::size_t>(std::clamp(2 * perSecond, Least, Most));
}

StreamPump::StreamPump(
    RecordStream& stream, std::vector<RecordConsumer*> consumers, std::int64_t gatherMs)
    : m_stream(stream)
    , m_consumers(std::move(consumers))
    , m_gatherMs(gatherMs)
{
}

StreamPump::~StreamPump() { finish(); }

void StreamPump::start()
{
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void StreamPump::finish()
{
    m_stream.close();
    if (m_thread.joinable())
        m_thread.join();
}

void StreamPump::run()
{
    constexpr std::size_t maxBatch = 256;
    const auto gather = std::chrono::milliseconds(m_gatherMs);
    std::vector<Record> batch;
    bool unflushed = false;
    std::chrono::steady_clock::time_point firstUnflushed;
    // With records delivered but not flushed, the pump only looks whether more came: the
    // flush must not wait for the next record.
    while (m_stream.take(batch, unflushed ? 0 : 200, maxBatch)) {
        for (const Record& record : batch) {
            for (RecordConsumer* consumer : m_consumers)
                consumer->consume(record);
        }
        if (!batch.empty() && !unflushed) {
            unflushed = true;
            firstUnflushed = std::chrono::steady_clock::now();
        }
        if (batch.size() == maxBatch)
            continue;
        if (!batch.empty()) {
            // The queue ran dry, but the rest of a burst is likely on its way. The wait counts
            // from the first record not yet flushed: a steady trickle of polls from many lines
            // would otherwise put the flush off for as long as it lasts.
            const auto waited = std::chrono::steady_clock::now() - firstUnflushed;
            if (waited < gather) {
                std::this_thread::sleep_for(gather - waited);
                continue;
            }
        }
        // Nothing came since the last look, or the burst has been gathered long enough.
        if (unflushed) {
            for (RecordConsumer* consumer : m_consumers)
                consumer->idle();
            unflushed = false;
        }
    }
    for (RecordConsumer* consumer : m_consumers)
        consumer->idle();
}

} // namespace kalvenor::acquire
