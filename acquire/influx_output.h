#pragma once

// Samples as InfluxDB line protocol, one line per sample:
//
//   modbus,line=bus1,device=meter,point=voltage,unit=V value=230.1,quality="ok" 1765597886123000000
//   modbus,line=bus1,device=meter,point=serial quality="exception",exception=2i 1765597886131000000
//
// The measurement comes from the plan ("modbus" by default); line, device, point and unit are
// tags (unit only where the plan gives one); value and quality are fields; the timestamp is the
// sample's wall-clock time in nanoseconds. Only samples are written: device, link and write
// records are state changes that the metrics page and the JSON Lines carry better.
//
// Two outputs carry the lines: InfluxFileOutput writes them to a file or standard output (for
// Telegraf's tail input or `influx write`), InfluxHttpOutput POSTs them to a server's /write
// endpoint (InfluxDB 1.x; 2.x and VictoriaMetrics through their 1.x compatibility API) by way
// of the spool, so that a server that is away costs a backlog, not samples.
// docs/acquisition-tsdb.md is the user's side of this.

#include "acquire/log.h"
#include "acquire/records.h"
#include "acquire/spool.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalvenor::acquire {

// How a sample's value becomes the `value` field. InfluxDB fixes a field's type per
// measurement (per shard, in fact), not per series: one point writing floats and another
// integers into the same measurement's `value` is a type conflict, and the server refuses the
// later kind for as long as the shard lasts. Float keeps every point of a mixed plan writable.
enum class InfluxValues
{
    // Numbers (integers too: exact up to 2^53) and booleans (1 and 0) as floats; text points
    // (hex, bin, ascii) in a string field `text` instead of `value`.
    Float,
    // Each value in its own type: float, integer with the `i` suffix, boolean, string. For a
    // measurement whose points are all of one kind.
    Typed,
};

// "float", "typed".
const char* influxValuesName(InfluxValues values);
std::optional<InfluxValues> parseInfluxValues(std::string_view text);

// The escapes line protocol asks for, each for its place in a line.
// Measurement: comma and space. Tag keys, tag values and field keys: comma, equals sign and
// space. Field string values: double quote and backslash, inside double quotes.
// Line protocol has no escape for a line break, so control characters become spaces
// everywhere: a name from the plan can never split one sample into two lines.
std::string influxEscapeMeasurement(std::string_view text);
std::string influxEscapeKey(std::string_view text);
std::string influxFieldString(std::string_view text);

// Appends the sample's line, without a newline, to out. False (out untouched) when the sample
// has nothing to write: no place, or an ok value line protocol cannot hold (NaN, infinity)
// with no other field left. The measurement is given escaped.
bool appendInfluxLine(
    std::string& out, const Sample& sample, std::string_view escapedMeasurement, InfluxValues values);

struct InfluxSettings
{
    // Where the server is: "http://127.0.0.1:8086", a path prefix allowed
    // ("https://host/influx"). Credentials in the URL are refused: they would reach logs.
    std::string url;
    std::string database;
    std::string username;
    std::string password; // resolved from the plan's password file or environment variable
    std::string measurement = "modbus";
    InfluxValues values = InfluxValues::Float;
    std::size_t batchSize = 5000; // samples in one POST at most
    std::int64_t batchMs = 1000; // a batch that is not full waits at most this long
    std::int64_t timeoutMs = 10000; // connect, send and receive, each
    std::int64_t retryMinMs = 1000; // first wait after a failed POST, doubling
    std::int64_t retryMaxMs = 60000; // longest wait
    // When the program stops: how long the last samples may take to reach the server before
    // they are left in the spool (where a file spool keeps them for the next start).
    std::int64_t drainMs = 5000;
};

// Counted since the output was made; read from any thread.
struct InfluxStats
{
    std::atomic<std::uint64_t> written {0}; // samples the server confirmed
    std::atomic<std::uint64_t> rejected {0}; // samples in batches the server refused for good
    std::atomic<std::uint64_t> failedPosts {0}; // POSTs that failed and will be tried again
    std::atomic<std::uint64_t> spoolFailures {0}; // batches the spool could not take
};

// Line protocol to a file (appended to, created when missing) or standard output.
class InfluxFileOutput final : public RecordConsumer
{
public:
    InfluxFileOutput(std::string measurement, InfluxValues values);
    ~InfluxFileOutput() override;
    InfluxFileOutput(const InfluxFileOutput&) = delete;
    InfluxFileOutput& operator=(const InfluxFileOutput&) = delete;

    // "-" for standard output. False with the reason when the file cannot be opened.
    bool open(const std::string& path, std::string& error);

    void consume(const Record& record) override;
    void idle() override;

    // From any thread: the file is opened again by path before the next sample (log rotation).
    void requestReopen() { m_reopen = true; }
    bool failed() const { return m_failed.load(); }
    std::string error() const;

private:
    void fail(const std::string& why);

    std::string m_measurement; // escaped
    InfluxValues m_values;
    std::FILE* m_out = nullptr;
    bool m_ownsFile = false;
    std::string m_path;
    std::string m_line;
    std::atomic<bool> m_reopen {false};
    std::atomic<bool> m_failed {false};
    mutable std::mutex m_errorMutex;
    std::string m_error;
};

// Line protocol POSTed to `<url>/write?db=<database>&precision=ns`.
//
// The pump thread formats each sample and hands the lines to the spool's "influx" channel
// when the stream runs dry; a sender thread of its own takes up to batchSize of the oldest,
// POSTs them and removes them from the spool only when the server answered 2xx. The server
// overwrites a point of the same series and timestamp, so a batch sent twice (its answer lost
// with the connection) is stored once.
class InfluxHttpOutput final : public RecordConsumer
{
public:
    static constexpr const char* Channel = "influx";

    // spool must outlive the output.
    InfluxHttpOutput(InfluxSettings settings, Spool& spool, Logger& log);
    ~InfluxHttpOutput() override;
    InfluxHttpOutput(const InfluxHttpOutput&) = delete;
    InfluxHttpOutput& operator=(const InfluxHttpOutput&) = delete;

    // False with the reason when the settings cannot work (a URL that is not http or https,
    // credentials inside it, no database).
    static bool validate(const InfluxSettings& settings, std::string& error);

    void start();
    // Sends what the spool holds for at most drainMs while the server answers, then ends the
    // sender. What is left stays in the spool.
    void stop();

    void consume(const Record& record) override;
    void idle() override;

    const InfluxStats& stats() const { return m_stats; }

private:
    struct Target;
    enum class Outcome
    {
        Sent,
        Rejected, // will never succeed: dropped
        Retry,
    };

    void flushBatch();
    void run();
    Outcome post(const std::string& body, std::size_t lines, std::string& why);
    // Until stop(), ms or (wakeOnData) the next batch in the spool; false when stopping.
    bool waitFor(std::int64_t ms, bool wakeOnData);

    InfluxSettings m_settings;
    std::string m_measurement; // escaped
    Spool& m_spool;
    Logger& m_log;
    std::unique_ptr<Target> m_target;

    std::vector<SpooledMessage> m_batch; // the pump thread's, until the next flush
    std::string m_line;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_newData = false;
    bool m_senderDone = false;
    std::condition_variable m_senderEnded;
    std::thread m_sender;
    InfluxStats m_stats;
};

} // namespace kalvenor::acquire
