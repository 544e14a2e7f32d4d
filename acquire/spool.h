#pragma once

// A durable FIFO per channel ("mqtt", "influx", ...) in one SQLite file, for outputs that must
// not lose samples while their server is away or across a restart of kalvenor-acquire,
// kill -9 included.
//
// How an output uses it:
//
//   - its consume() builds the message (topic or series key, payload, the sample's time) and
//     collects a batch; on idle(), or when the batch is large, one append() writes the whole
//     batch in one transaction. A sample is safe from a crash of the process once append()
//     has returned; what is still in the batch is not, so batches are kept short (a pump
//     batch, or a fraction of a second).
//   - its sender thread peek()s the oldest messages after the last id it handed to the server
//     (0 after a start or a reconnect that loses what was in flight), sends them, and calls
//     acknowledge() with the ids the server confirmed. Only acknowledged messages leave the
//     spool, so delivery is at least once: a message sent but not confirmed before a crash or
//     a lost connection is sent again, a confirmed one never.
//   - depth(), bytes() and dropped() are cheap (kept in memory) and may be read from any
//     thread, for a log line or a metrics page.
//
// Ids grow within a channel and are never reused, not even after the channel ran empty or the
// program restarted, so "after id N" stays meaningful for a sender that kept N.
//
// Channel names are lower-case letters, digits and '_' (at most 32): each channel is a table of
// its own, so appending and acknowledging touch one b-tree and no index.
//
// Limits are per channel, so one output whose server has been gone for a week cannot push
// out another's messages: beyond maxBytes (payload and key bytes plus a small per-message
// overhead) or maxAgeMs (the message's timeUs against the wall clock), the channel's oldest
// messages are deleted, counted in dropped() and logged. The file itself does not shrink
// after a deep backlog has drained; SQLite reuses the free pages for the next one.
//
// Durability: WAL journal with synchronous=NORMAL. A commit is in the WAL (the kernel's page
// cache) when it returns, which is all a crash of this process, kill -9 included, can reach;
// only a power cut or a kernel crash may lose the last commits, and then the database rolls
// back to a consistent earlier state (at worst samples lost, or acknowledged ones sent again).
// FULL would add an fsync per commit: several per second per output, which wears the SD
// cards and slow flash of the small gateways this often runs on, for a gain only on power
// loss.
//
// Thread-safe: any threads may call any member; one connection behind one mutex. The
// intended load is one writer thread and one sender thread per channel.

#include "acquire/log.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kalvenor::acquire {

struct SpoolLimits
{
    std::int64_t maxBytes = 100LL * 1024 * 1024; // per channel
    std::int64_t maxAgeMs = 7LL * 24 * 3600 * 1000; // per channel; 0 for no age limit
};

struct SpooledMessage
{
    std::int64_t id = 0; // given by append(); ignored in its input
    std::string key; // the output's: an MQTT topic, a series
    std::string payload;
    std::int64_t timeUs = 0; // wall clock, microseconds since the Unix epoch
};

class Spool
{
public:
    // Opens or creates the file (its folder must exist); nullptr with the reason in error.
    // log, when given, gets a warning when messages are dropped (at most one every 10 s per
    // channel, with the count) and an error when the file cannot be written.
    static std::unique_ptr<Spool> open(
        const std::string& path, SpoolLimits limits, std::string& error, Logger* log = nullptr);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Appends in one transaction, then drops the channel's oldest beyond the limits. False when
    // the file could not be written (disk full, I/O error): the messages are not in the spool;
    // the reason is logged and in lastError().
    bool append(std::string_view channel, const std::vector<SpooledMessage>& messages);
    // The channel's oldest messages with id > afterId, at most n, in id order.
    std::vector<SpooledMessage> peek(std::string_view channel, std::int64_t afterId, std::size_t n);
    // Removes the given ids of the channel (ids not there are ignored); durable when it returns.
    bool acknowledge(std::string_view channel, const std::vector<std::int64_t>& ids);

    // Messages waiting in the channel.
    std::int64_t depth(std::string_view channel) const;
    // Bytes of every channel, as counted against the limits.
    std::int64_t bytes() const;
    // Bytes of one channel.
    std::int64_t bytes(std::string_view channel) const;
    // Messages of the channel dropped by the limits since the spool was opened.
    std::uint64_t dropped(std::string_view channel) const;
    // The size of the file and its WAL on disk.
    std::int64_t fileBytes() const;
    const std::string& path() const { return m_path; }
    std::string lastError() const;

    // What one message costs against maxBytes beside its key and payload: the row's id, time
    // and size, and the index entry.
    static constexpr std::int64_t OverheadBytes = 40;

private:
    Spool(std::string path, SpoolLimits limits, Logger* log);

    struct Channel
    {
        sqlite3_stmt* insert = nullptr;
        sqlite3_stmt* peek = nullptr;
        sqlite3_stmt* deleteRange = nullptr; // ids from ?1 to ?2, returning their sizes
        sqlite3_stmt* oldest = nullptr;
        sqlite3_stmt* deleteThrough = nullptr;
        std::int64_t depth = 0;
        std::int64_t bytes = 0;
        std::uint64_t dropped = 0;
        std::uint64_t droppedLogged = 0;
        std::int64_t lastDropLogUs = 0;
        std::int64_t lastAgeCheckUs = 0;
    };

    bool exec(const std::string& sql);
    bool failed(const char* what);
    // The channel's state, its table made and its statements prepared on first use; null with
    // m_error set when the name is not a channel name or the table cannot be made.
    Channel* channel(std::string_view name);
    bool enforceLimits(const std::string& channel, Channel& state, std::int64_t nowUs);
    bool dropOldest(const std::string& channel, Channel& state, std::int64_t needBytes,
        std::int64_t olderThanUs);
    void logDrops(const std::string& channel, Channel& state, std::int64_t nowUs);

    const std::string m_path;
    const SpoolLimits m_limits;
    Logger* m_log;
    mutable std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    std::map<std::string, Channel, std::less<>> m_channels;
    std::int64_t m_lastVacuumCheckUs = 0;
    std::string m_error;
};

} // namespace kalvenor::acquire
