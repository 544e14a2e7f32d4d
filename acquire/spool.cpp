#include "acquire/spool.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

namespace kalvenor::acquire {

namespace {

std::int64_t wallNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Rows looked at per step when the oldest are dropped: small enough to keep a step's memory
// and time short, large enough that a burst past the limit takes few steps.
constexpr int DropStep = 512;

// Free pages kept when the spool has run empty; beyond this they go back to the file system.
constexpr std::int64_t KeepFreePages = 256;

class Statement
{
public:
    explicit Statement(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    ~Statement() { sqlite3_reset(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement;
};

void bindText(sqlite3_stmt* statement, int index, std::string_view text)
{
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

} // namespace

Spool::Spool(std::string path, SpoolLimits limits, Logger* log)
    : m_path(std::move(path))
    , m_limits(limits)
    , m_log(log)
{
}

Spool::~Spool()
{
    for (sqlite3_stmt* statement : {m_insert, m_peek, m_delete, m_oldest, m_deleteThrough})
        sqlite3_finalize(statement);
    if (m_db)
        sqlite3_close(m_db);
}

std::unique_ptr<Spool> Spool::open(
    const std::string& path, SpoolLimits limits, std::string& error, Logger* log)
{
    std::unique_ptr<Spool> spool(new Spool(path, limits, log));
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &spool->m_db, flags, nullptr) != SQLITE_OK) {
        error = "spool " + path + ": "
            + (spool->m_db ? sqlite3_errmsg(spool->m_db) : std::string("cannot be opened"));
        return nullptr;
    }
    sqlite3_extended_result_codes(spool->m_db, 1);
    // Exclusive locking: a second kalvenor-acquire on the same spool would send every message
    // twice, so it is refused at the first read below. It also spares WAL its shared-memory file.
    // auto_vacuum only takes on a new file, before the first table.
    const char* setup[] = {
        "PRAGMA locking_mode=EXCLUSIVE",
        "PRAGMA auto_vacuum=INCREMENTAL",
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL",
        "PRAGMA journal_size_limit=4194304",
        "PRAGMA cache_size=-2048",
        "CREATE TABLE IF NOT EXISTS message (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " channel TEXT NOT NULL, key TEXT NOT NULL, payload BLOB NOT NULL,"
        " time_us INTEGER NOT NULL, size INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS message_channel ON message (channel, id)",
    };
    for (const char* sql : setup) {
        if (!spool->exec(sql)) {
            const int code = sqlite3_extended_errcode(spool->m_db);
            error = "spool " + path + ": "
                + ((code & 0xFF) == SQLITE_BUSY ? std::string("in use by another process")
                                                : spool->m_error);
            return nullptr;
        }
    }
    if (!spool->prepare()) {
        error = "spool " + path + ": " + spool->m_error;
        return nullptr;
    }
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(spool->m_db,
            "SELECT channel, count(*), coalesce(sum(size), 0) FROM message GROUP BY channel", -1,
            &count, nullptr)
        != SQLITE_OK) {
        error = "spool " + path + ": " + sqlite3_errmsg(spool->m_db);
        return nullptr;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(count)) == SQLITE_ROW) {
        Channel& state = spool->channel(columnText(count, 0));
        state.depth = sqlite3_column_int64(count, 1);
        state.bytes = sqlite3_column_int64(count, 2);
    }
    sqlite3_finalize(count);
    if (rc != SQLITE_DONE) {
        error = "spool " + path + ": " + sqlite3_errmsg(spool->m_db);
        return nullptr;
    }
    return spool;
}

bool Spool::exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    m_error = message ? message : sqlite3_errmsg(m_db);
    sqlite3_free(message);
    return false;
}

bool Spool::prepare()
{
    const std::pair<const char*, sqlite3_stmt**> statements[] = {
        {"INSERT INTO message (channel, key, payload, time_us, size) VALUES (?1, ?2, ?3, ?4, ?5)",
            &m_insert},
        {"SELECT id, key, payload, time_us FROM message WHERE channel = ?1 AND id > ?2"
         " ORDER BY id LIMIT ?3",
            &m_peek},
        {"DELETE FROM message WHERE channel = ?1 AND id = ?2 RETURNING size", &m_delete},
        {"SELECT id, size, time_us FROM message WHERE channel = ?1 ORDER BY id LIMIT ?2",
            &m_oldest},
        {"DELETE FROM message WHERE channel = ?1 AND id <= ?2", &m_deleteThrough},
    };
    for (const auto& [sql, statement] : statements) {
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr)
            != SQLITE_OK) {
            m_error = sqlite3_errmsg(m_db);
            return false;
        }
    }
    return true;
}

bool Spool::failed(const char* what)
{
    m_error = std::string(what) + ": " + sqlite3_errmsg(m_db);
    if (m_log)
        m_log->error("spool " + m_path + ": " + m_error);
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

Spool::Channel& Spool::channel(std::string_view name)
{
    auto it = m_channels.find(name);
    if (it == m_channels.end())
        it = m_channels.emplace(std::string(name), Channel {}).first;
    return it->second;
}

bool Spool::append(std::string_view channelName, const std::vector<SpooledMessage>& messages)
{
    if (messages.empty())
        return true;
    std::lock_guard<std::mutex> guard(m_mutex);
    const std::string name(channelName);
    Channel& state = channel(name);
    if (!exec("BEGIN IMMEDIATE"))
        return failed("append");
    std::int64_t added = 0;
    for (const SpooledMessage& message : messages) {
        Statement insert(m_insert);
        bindText(m_insert, 1, name);
        bindText(m_insert, 2, message.key);
        sqlite3_bind_blob(m_insert, 3, message.payload.data(),
            static_cast<int>(message.payload.size()), SQLITE_STATIC);
        sqlite3_bind_int64(m_insert, 4, message.timeUs);
        const std::int64_t size = static_cast<std::int64_t>(message.key.size() + message.payload.size())
            + OverheadBytes;
        sqlite3_bind_int64(m_insert, 5, size);
        if (sqlite3_step(m_insert) != SQLITE_DONE)
            return failed("append");
        added += size;
    }
    const Channel before = state;
    state.depth += static_cast<std::int64_t>(messages.size());
    state.bytes += added;
    const std::int64_t nowUs = wallNowUs();
    if (!enforceLimits(name, state, nowUs) || !exec("COMMIT")) {
        state = before;
        return failed("append");
    }
    logDrops(name, state, nowUs);
    return true;
}

bool Spool::enforceLimits(const std::string& name, Channel& state, std::int64_t nowUs)
{
    const std::int64_t excess = state.bytes - m_limits.maxBytes;
    std::int64_t olderThanUs = 0;
    // The age is looked at once a second: the oldest message only crosses the limit by the
    // clock, and a second more of age costs nothing.
    if (m_limits.maxAgeMs > 0 && nowUs - state.lastAgeCheckUs >= 1'000'000) {
        state.lastAgeCheckUs = nowUs;
        olderThanUs = nowUs - m_limits.maxAgeMs * 1000;
    }
    if (excess > 0 || olderThanUs > 0)
        return dropOldest(name, state, excess, olderThanUs);
    return true;
}

bool Spool::dropOldest(
    const std::string& name, Channel& state, std::int64_t needBytes, std::int64_t olderThanUs)
{
    std::int64_t freed = 0;
    for (;;) {
        std::int64_t lastId = -1;
        std::int64_t stepBytes = 0;
        std::int64_t stepRows = 0;
        bool done = false;
        {
            Statement oldest(m_oldest);
            bindText(m_oldest, 1, name);
            sqlite3_bind_int(m_oldest, 2, DropStep);
            int rows = 0;
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(m_oldest)) == SQLITE_ROW) {
                ++rows;
                const std::int64_t size = sqlite3_column_int64(m_oldest, 1);
                const std::int64_t timeUs = sqlite3_column_int64(m_oldest, 2);
                if (freed + stepBytes >= needBytes && timeUs >= olderThanUs) {
                    done = true;
                    break;
                }
                lastId = sqlite3_column_int64(m_oldest, 0);
                stepBytes += size;
                ++stepRows;
            }
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                return false;
            if (rows < DropStep)
                done = true;
        }
        if (lastId >= 0) {
            Statement erase(m_deleteThrough);
            bindText(m_deleteThrough, 1, name);
            sqlite3_bind_int64(m_deleteThrough, 2, lastId);
            if (sqlite3_step(m_deleteThrough) != SQLITE_DONE)
                return false;
            freed += stepBytes;
            state.bytes -= stepBytes;
            state.depth -= stepRows;
            state.dropped += static_cast<std::uint64_t>(stepRows);
        }
        if (done || lastId < 0)
            return true;
    }
}

void Spool::logDrops(const std::string& name, Channel& state, std::int64_t nowUs)
{
    if (!m_log || state.dropped == state.droppedLogged)
        return;
    // The first drop is told at once, then at most one line every 10 s with what came since.
    if (state.droppedLogged != 0 && nowUs - state.lastDropLogUs < 10'000'000)
        return;
    m_log->warning("spool " + m_path + ": channel " + name + " over its limits ("
        + std::to_string(m_limits.maxBytes / (1024 * 1024)) + " MB, "
        + std::to_string(m_limits.maxAgeMs / 3'600'000) + " h): "
        + std::to_string(state.dropped - state.droppedLogged) + " oldest messages dropped ("
        + std::to_string(state.dropped) + " in all), " + std::to_string(state.depth) + " waiting");
    state.droppedLogged = state.dropped;
    state.lastDropLogUs = nowUs;
}

std::vector<SpooledMessage> Spool::peek(std::string_view channelName, std::int64_t afterId, std::size_t n)
{
    std::vector<SpooledMessage> out;
    if (n == 0)
        return out;
    std::lock_guard<std::mutex> guard(m_mutex);
    Statement peek(m_peek);
    bindText(m_peek, 1, channelName);
    sqlite3_bind_int64(m_peek, 2, afterId);
    sqlite3_bind_int64(m_peek, 3, static_cast<std::int64_t>(n));
    out.reserve(n);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(m_peek)) == SQLITE_ROW) {
        SpooledMessage message;
        message.id = sqlite3_column_int64(m_peek, 0);
        message.key = columnText(m_peek, 1);
        message.payload = columnText(m_peek, 2);
        message.timeUs = sqlite3_column_int64(m_peek, 3);
        out.push_back(std::move(message));
    }
    if (rc != SQLITE_DONE)
        failed("peek");
    return out;
}

bool Spool::acknowledge(std::string_view channelName, const std::vector<std::int64_t>& ids)
{
    if (ids.empty())
        return true;
    std::lock_guard<std::mutex> guard(m_mutex);
    Channel& state = channel(channelName);
    if (!exec("BEGIN IMMEDIATE"))
        return failed("acknowledge");
    std::int64_t rows = 0;
    std::int64_t removed = 0;
    for (std::int64_t id : ids) {
        Statement erase(m_delete);
        bindText(m_delete, 1, channelName);
        sqlite3_bind_int64(m_delete, 2, id);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(m_delete)) == SQLITE_ROW) {
            ++rows;
            removed += sqlite3_column_int64(m_delete, 0);
        }
        if (rc != SQLITE_DONE)
            return failed("acknowledge");
    }
    if (!exec("COMMIT"))
        return failed("acknowledge");
    state.depth -= rows;
    state.bytes -= removed;

    // A drained backlog gives its pages back, so a long outage does not leave its size behind.
    bool empty = true;
    for (const auto& [name, other] : m_channels)
        empty = empty && other.depth == 0;
    if (empty) {
        sqlite3_stmt* freelist = nullptr;
        std::int64_t freePages = 0;
        if (sqlite3_prepare_v2(m_db, "PRAGMA freelist_count", -1, &freelist, nullptr) == SQLITE_OK
            && sqlite3_step(freelist) == SQLITE_ROW)
            freePages = sqlite3_column_int64(freelist, 0);
        sqlite3_finalize(freelist);
        if (freePages > KeepFreePages) {
            exec("PRAGMA incremental_vacuum");
            exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
    }
    return true;
}

std::int64_t Spool::depth(std::string_view channelName) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_channels.find(channelName);
    return it == m_channels.end() ? 0 : it->second.depth;
}

std::int64_t Spool::bytes() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::int64_t total = 0;
    for (const auto& [name, state] : m_channels)
        total += state.bytes;
    return total;
}

std::int64_t Spool::bytes(std::string_view channelName) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_channels.find(channelName);
    return it == m_channels.end() ? 0 : it->second.bytes;
}

std::uint64_t Spool::dropped(std::string_view channelName) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_channels.find(channelName);
    return it == m_channels.end() ? 0 : it->second.dropped;
}

std::int64_t Spool::fileBytes() const
{
    std::int64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code error;
        const auto size = std::filesystem::file_size(m_path + suffix, error);
        if (!error)
            total += static_cast<std::int64_t>(size);
    }
    return total;
}

std::string Spool::lastError() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_error;
}

} // namespace kalvenor::acquire
