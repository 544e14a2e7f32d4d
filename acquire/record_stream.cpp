#include "acquire/record_stream.h"

#include <chrono>

namespace kalvenor::acquire {

RecordStream::RecordStream(std::size_t capacity)
    : m_capacity(capacity == 0 ? 1 : capacity)
{
}

void RecordStream::publish(Record&& record)
{
    // The number is taken before the capacity check, so a dropped record leaves a gap that
    // a consumer can see.
    record.sequence = ++m_sequence;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_closed || m_queue.size() >= m_capacity) {
            ++m_dropped;
            return;
        }
        m_queue.push_back(std::move(record));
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

StreamPump::StreamPump(RecordStream& stream, std::vector<RecordConsumer*> consumers)
    : m_stream(stream)
    , m_consumers(std::move(consumers))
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
    std::vector<Record> batch;
    bool unflushed = false;
    while (m_stream.take(batch, 200, maxBatch)) {
        for (const Record& record : batch) {
            for (RecordConsumer* consumer : m_consumers)
                consumer->consume(record);
        }
        unflushed = unflushed || !batch.empty();
        // A short batch (or none) means the queue ran dry: the moment to flush.
        if (unflushed && batch.size() < maxBatch) {
            for (RecordConsumer* consumer : m_consumers)
                consumer->idle();
            unflushed = false;
        }
    }
    for (RecordConsumer* consumer : m_consumers)
        consumer->idle();
}

} // namespace kalvenor::acquire
