#include "acquire/spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace kalvenor::acquire {

namespace {

// Microseconds since the Unix epoch on the wall clock, the same scale as SpooledMessage::timeUs,
// which the age limit is measured against.
std::int64_t wallNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Rows looked at per step when the oldest are dropped: small enough to keep a step's memory
// and time short, large enough that a burst past the limit takes few steps.
constexpr int DropStep = 512;

// Free pages kept when the spool has run empty; beyond this (8 MB, a real backlog) they go back
// to the file system. Lower, the truncating checkpoint that follows would come every few
// seconds in steady running, and its fsync holds up appends.
constexpr std::int64_t KeepFreePages = 2048;

// Resets its prepared statement when the scope ends, including on an early return mid-result, so
// the next use starts fresh; it never finalizes, since the statements live until ~Spool. Every use
// binds all of its parameters again.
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
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live through this
    // call.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* statement, int column)
{
    // Read as a blob so any bytes, NUL included, come back whole; a NULL or empty value gives an
    // empty string.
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
    // Each channel in the map holds all five prepared statements, because channel() only adds a
    // channel once every prepare succeeded.
    for (auto& [name, state] : m_channels) {
        for (sqlite3_stmt* statement :
            {state.insert, state.peek, state.deleteRange, state.oldest, state.deleteThrough})
            sqlite3_finalize(statement);
    }
    if (m_db)
        sqlite3_close(m_db);
}

namespace {

bool isChannelName(std::string_view name)
{
    // Names are spliced unquoted into SQL text as table names, so only 1 to 32 characters of a-z,
    // 0-9 and '_' are let through: "mqtt" passes, "MQTT" and "a-b" do not.
    if (name.empty() || name.size() > 32)
        return false;
    return std::all_of(name.begin(), name.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

constexpr std::string_view TablePrefix = "spool_";

} // namespace

std::unique_ptr<Spool> Spool::open(
    const std::string& path, SpoolLimits limits, std::string& error, Logger* log)
{
    std::unique_ptr<Spool> spool(new Spool(path, limits, log));
    // NOMUTEX: SQLite adds no locking of its own to this connection; the members that use it
    // serialize on m_mutex.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // A failed open may still leave a handle carrying the message; it is closed by ~Spool when
    // spool goes out of scope.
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
    // The channels already there, with what they hold.
    std::vector<std::string> names;
    sqlite3_stmt* tables = nullptr;
    if (sqlite3_prepare_v2(spool->m_db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &tables, nullptr)
        != SQLITE_OK) {
        error = "spool " + path + ": " + sqlite3_errmsg(spool->m_db);
        return nullptr;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(tables)) == SQLITE_ROW) {
        const std::string table = columnText(tables, 0);
        // Only tables named spool_ plus a valid channel name count: "spool_mqtt" gives "mqtt",
        // while sqlite_sequence, which AUTOINCREMENT creates, is skipped.
        if (table.rfind(TablePrefix, 0) == 0 && isChannelName(table.substr(TablePrefix.size())))
            names.push_back(table.substr(TablePrefix.size()));
    }
    sqlite3_finalize(tables);
    if (rc != SQLITE_DONE) {
        error = "spool " + path + ": " + sqlite3_errmsg(spool->m_db);
        return nullptr;
    }
    // Each existing table gets its statements now, and its counters come from one count and sum,
    // so depth and bytes match the file's contents after a restart. coalesce turns an empty
    // table's NULL sum into 0.
    for (const std::string& name : names) {
        Channel* state = spool->channel(name);
        sqlite3_stmt* count = nullptr;
        const std::string sql = "SELECT count(*), coalesce(sum(size), 0) FROM " + std::string(TablePrefix) + name;
        if (!state || sqlite3_prepare_v2(spool->m_db, sql.c_str(), -1, &count, nullptr) != SQLITE_OK
            || sqlite3_step(count) != SQLITE_ROW) {
            // When channel() failed, its reason is in m_error rather than in the connection's last
            // message.
            error = "spool " + path + ": " + (state ? sqlite3_errmsg(spool->m_db) : spool->m_error);
            sqlite3_finalize(count);
            return nullptr;
        }
        state->depth = sqlite3_column_int64(count, 0);
        state->bytes = sqlite3_column_int64(count, 1);
        sqlite3_finalize(count);
    }
    return spool;
}

bool Spool::exec(const std::string& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    // sqlite3_exec's own message is preferred; it is freed whether or not there was one.
    m_error = message ? message : sqlite3_errmsg(m_db);
    sqlite3_free(message);
    return false;
}

bool Spool::failed(const char* what)
{
    // Records and logs the reason, then rolls back any open transaction, so nothing of a half-done
    // append or acknowledge stays behind and the next BEGIN IMMEDIATE can start. It always returns
    // false, so callers can return it directly.
    m_error = std::string(what) + ": " + sqlite3_errmsg(m_db);
    if (m_log)
        m_log->error("spool " + m_path + ": " + m_error);
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

Spool::Channel* Spool::channel(std::string_view name)
{
    auto it = m_channels.find(name);
    if (it != m_channels.end())
        return &it->second;
    if (!isChannelName(name)) {
        m_error = "'" + std::string(name) + "' is not a channel name (a-z, 0-9, _)";
        if (m_log)
            m_log->error("spool " + m_path + ": " + m_error);
        return nullptr;
    }
    const std::string table = std::string(TablePrefix) + std::string(name);
    Channel state;
    const std::pair<std::string, sqlite3_stmt**> statements[] = {
        {"INSERT INTO " + table + " (key, payload, time_us, size) VALUES (?1, ?2, ?3, ?4)", &state.insert},
        {"SELECT id, key, payload, time_us FROM " + table + " WHERE id > ?1 ORDER BY id LIMIT ?2", &state.peek},
        {"DELETE FROM " + table + " WHERE id BETWEEN ?1 AND ?2 RETURNING size", &state.deleteRange},
        {"SELECT id, size, time_us FROM " + table + " ORDER BY id LIMIT ?1", &state.oldest},
        {"DELETE FROM " + table + " WHERE id <= ?1", &state.deleteThrough},
    };
    // AUTOINCREMENT keeps ids growing past deleted rows, even once the table has run empty, so a
    // sender's afterId stays meaningful.
    bool ok = exec("CREATE TABLE IF NOT EXISTS " + table
        + " (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, payload BLOB NOT NULL,"
          " time_us INTEGER NOT NULL, size INTEGER NOT NULL)");
    for (const auto& [sql, statement] : statements) {
        // Once one prepare fails the rest are skipped; every pointer is then finalized below, the
        // unprepared ones being null.
        if (ok && sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK) {
            m_error = sqlite3_errmsg(m_db);
            ok = false;
        }
    }
    if (!ok) {
        for (const auto& [sql, statement] : statements)
            sqlite3_finalize(*statement);
        if (m_log)
            m_log->error("spool " + m_path + ": channel " + std::string(name) + ": " + m_error);
        return nullptr;
    }
    // std::map nodes never move, so the returned pointer stays valid when later channels are
    // added.
    return &m_channels.emplace(std::string(name), state).first->second;
}

bool Spool::append(std::string_view channelName, const std::vector<SpooledMessage>& messages)
{
    if (messages.empty())
        return true;
    std::lock_guard<std::mutex> guard(m_mutex);
    const std::string name(channelName);
    Channel* found = channel(name);
    if (!found)
        return false;
    Channel& state = *found;
    // IMMEDIATE takes the write lock at BEGIN, before the first insert.
    if (!exec("BEGIN IMMEDIATE"))
        return failed("append");
    std::int64_t added = 0;
    for (const SpooledMessage& message : messages) {
        Statement insert(state.insert);
        bindText(state.insert, 1, message.key);
        // SQLITE_STATIC is enough here: the step below runs while message is still alive, and the
        // Statement guard resets before the next loop iteration.
        sqlite3_bind_blob(state.insert, 2, message.payload.data(),
            static_cast<int>(message.payload.size()), SQLITE_STATIC);
        sqlite3_bind_int64(state.insert, 3, message.timeUs);
        // Counted as key plus payload plus OverheadBytes: a 20-byte topic with a 100-byte payload
        // counts 160.
        const std::int64_t size = static_cast<std::int64_t>(message.key.size() + message.payload.size())
            + OverheadBytes;
        sqlite3_bind_int64(state.insert, 4, size);
        if (sqlite3_step(state.insert) != SQLITE_DONE)
            return failed("append");
        added += size;
    }
    // A snapshot taken before the limits change anything, so a failed trim or commit restores the
    // counters along with the rollback, lastAgeCheckUs included.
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
    // With maxBytes at 100 MB and a channel 300 bytes over, excess is 300 and at least that much
    // of the oldest is dropped.
    const std::int64_t excess = state.bytes - m_limits.maxBytes;
    std::int64_t olderThanUs = 0;
    // The age is looked at once a second: the oldest message only crosses the limit by the
    // clock, and a second more of age costs nothing.
    if (m_limits.maxAgeMs > 0 && nowUs - state.lastAgeCheckUs >= 1'000'000) {
        state.lastAgeCheckUs = nowUs;
        // A cutoff of 0 means no age cut in this call; otherwise rows whose time is before now
        // minus maxAgeMs go.
        olderThanUs = nowUs - m_limits.maxAgeMs * 1000;
    }
    if (excess > 0 || olderThanUs > 0)
        return dropOldest(name, state, excess, olderThanUs);
    return true;
}

bool Spool::dropOldest(
    const std::string&, Channel& state, std::int64_t needBytes, std::int64_t olderThanUs)
{
    // Walks the oldest rows DropStep at a time and deletes through the last id it passed. It stops
    // at the first row reached once needBytes are freed and that row is not older than the cutoff.
    // With 300 needed, rows of 160 and no cutoff, two rows are taken (320) and the third stops the
    // walk.
    std::int64_t freed = 0;
    for (;;) {
        std::int64_t lastId = -1;
        std::int64_t stepBytes = 0;
        std::int64_t stepRows = 0;
        bool done = false;
        {
            // Scoped so the SELECT is reset before the DELETE below runs on the same table.
            Statement oldest(state.oldest);
            sqlite3_bind_int(state.oldest, 1, DropStep);
            int rows = 0;
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(state.oldest)) == SQLITE_ROW) {
                ++rows;
                const std::int64_t size = sqlite3_column_int64(state.oldest, 1);
                const std::int64_t timeUs = sqlite3_column_int64(state.oldest, 2);
                if (freed + stepBytes >= needBytes && timeUs >= olderThanUs) {
                    done = true;
                    break;
                }
                lastId = sqlite3_column_int64(state.oldest, 0);
                stepBytes += size;
                ++stepRows;
            }
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                return false;
            // Fewer rows than asked for means the table's end was reached; the loop goes round
            // again only after taking a full batch.
            if (rows < DropStep)
                done = true;
        }
        if (lastId >= 0) {
            Statement erase(state.deleteThrough);
            // Rows come in id order, so deleting id <= lastId removes exactly the rows counted in
            // stepBytes and stepRows.
            sqlite3_bind_int64(state.deleteThrough, 1, lastId);
            if (sqlite3_step(state.deleteThrough) != SQLITE_DONE)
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
    auto it = m_channels.find(channelName);
    if (it == m_channels.end())
        return out; // nothing was ever appended to it
    sqlite3_stmt* peek = it->second.peek;
    Statement reset(peek);
    sqlite3_bind_int64(peek, 1, afterId);
    sqlite3_bind_int64(peek, 2, static_cast<std::int64_t>(n));
    // The reserve is capped so a very large n allocates nothing up front.
    out.reserve(std::min<std::size_t>(n, 4096));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(peek)) == SQLITE_ROW) {
        SpooledMessage message;
        message.id = sqlite3_column_int64(peek, 0);
        message.key = columnText(peek, 1);
        message.payload = columnText(peek, 2);
        message.timeUs = sqlite3_column_int64(peek, 3);
        out.push_back(std::move(message));
    }
    // On a step error the rows read so far are still returned; the error is logged and kept for
    // lastError().
    if (rc != SQLITE_DONE)
        failed("peek");
    return out;
}

bool Spool::acknowledge(std::string_view channelName, const std::vector<std::int64_t>& ids)
{
    if (ids.empty())
        return true;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_channels.find(channelName);
    if (it == m_channels.end())
        return true;
    Channel& state = it->second;
    // Confirmations come mostly in runs of consecutive ids: one statement per run.
    std::vector<std::int64_t> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    if (!exec("BEGIN IMMEDIATE"))
        return failed("acknowledge");
    std::int64_t rows = 0;
    std::int64_t removed = 0;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        // A duplicate id also extends the run, since it is at most one above the previous id.
        while (j + 1 < sorted.size() && sorted[j + 1] <= sorted[j] + 1)
            ++j;
        Statement erase(state.deleteRange);
        sqlite3_bind_int64(state.deleteRange, 1, sorted[i]);
        sqlite3_bind_int64(state.deleteRange, 2, sorted[j]);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(state.deleteRange)) == SQLITE_ROW) {
            ++rows;
            // RETURNING gives the sizes of the rows that actually existed, so ids already gone
            // change neither depth nor bytes.
            removed += sqlite3_column_int64(state.deleteRange, 0);
        }
        if (rc != SQLITE_DONE)
            return failed("acknowledge");
        i = j + 1;
    }
    if (!exec("COMMIT"))
        return failed("acknowledge");
    // The counters change only after the commit succeeded, so a failed acknowledge leaves them
    // matching the file.
    state.depth -= rows;
    state.bytes -= removed;

    // A drained backlog gives its pages back, so a long outage does not leave its size behind.
    // Looked at when the spool runs empty and every few seconds while samples keep flowing:
    // once the free pages outweigh what is still waiting, they go.
    const std::int64_t nowUs = wallNowUs();
    std::int64_t waiting = 0;
    for (const auto& [name, other] : m_channels)
        waiting += other.bytes;
    if (waiting == 0 || nowUs - m_lastVacuumCheckUs >= 5'000'000) {
        m_lastVacuumCheckUs = nowUs;
        sqlite3_stmt* freelist = nullptr;
        std::int64_t freePages = 0;
        if (sqlite3_prepare_v2(m_db, "PRAGMA freelist_count", -1, &freelist, nullptr) == SQLITE_OK
            && sqlite3_step(freelist) == SQLITE_ROW)
            freePages = sqlite3_column_int64(freelist, 0);
        sqlite3_finalize(freelist);
        // Each free page is counted as 4096 bytes: 3000 free pages, about 12 MB, against 5 MB
        // still waiting would trigger it. The TRUNCATE checkpoint then shrinks the WAL. Neither
        // exec's result affects what acknowledge returns.
        if (freePages > KeepFreePages && freePages * 4096 > 2 * waiting) {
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
    // An unknown channel reads as 0 and is not created.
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

// Needs no lock, since it only asks the file system; a missing WAL file adds nothing.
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
    // Returned as a copy under the lock, because another thread's failure may overwrite m_error.
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_error;
}

} // namespace kalvenor::acquire
