#pragma once

// The record stream as JSON Lines: one object per line, written by the stream's pump thread
// and flushed whenever the stream runs dry. The schema (docs/acquisition-output.md):
//
//   {"record":"sample","seq":41,"time":"2026-12-13T03:51:26.123Z","line":"bus1","device":"meter",
//    "point":"voltage","quality":"ok","value":230.1,"type":"u16","unit":"V"}
//   {"record":"sample",...,"quality":"exception","value":null,"type":"u16","exception":2,
//    "detail":"ILLEGAL DATA ADDRESS"}
//   {"record":"device","seq":42,"time":...,"line":"bus1","device":"meter","state":"offline",
//    "quality":"timeout","detail":"no reply within 1000 ms (2 attempts)"}
//   {"record":"device",...,"state":"online"}
//   {"record":"link","seq":43,"time":...,"line":"bus1","state":"down","link":"rtu /dev/ttyUSB0
//    9600 8N1","detail":"/dev/ttyUSB0: No such file or directory"}
//   {"record":"write","seq":44,"time":...,"id":"7","line":"bus1","device":"meter",
//    "point":"setpoint","value":"21.5","status":"ok","detail":"FC06 215"}
//
// "seq" counts every record of the run; a gap means records were dropped because the output
// could not keep up. "time" is UTC, milliseconds. "value" is a number (integers exact while no
// scale or offset applies), true/false for coils and discrete inputs, a string for hex, bin
// and ascii points and for "nan", "inf", "-inf", and null unless "quality" is "ok". "type" is
// the point's data type ("u16" ... "ascii", "bits" for a bit field, "bool" for a coil or
// discrete input); "unit" only where the plan gives one. "exception" carries the device's
// exception code, "detail" the reason of any failure. A write's "status" is one of ok,
// invalid, busy, cancelled, link, timeout, malformed, exception; "id" echoes the request's.

#include "acquire/records.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace kalvenor::acquire {

// "2026-12-13T03:51:26.123Z" for wall-clock microseconds since the Unix epoch.
std::string isoTimeUtc(std::int64_t wallUs);

// One record as its JSON line, without the newline.
std::string toJsonLine(const Record& record);
// The same, appended to out: a buffer reused line after line spares an allocation each.
void appendJsonLine(std::string& out, const Record& record);

class JsonLinesOutput final : public RecordConsumer
{
public:
    // Standard output, or the file at path (appended to, created when missing).
    JsonLinesOutput();
    ~JsonLinesOutput() override;
    JsonLinesOutput(const JsonLinesOutput&) = delete;
    JsonLinesOutput& operator=(const JsonLinesOutput&) = delete;

    // False with the reason when the file cannot be opened.
    bool openFile(const std::string& path, std::string& error);

    void consume(const Record& record) override;
    void idle() override;

    // From any thread: the file is closed and opened again by path before the next record,
    // for log rotation.
    void requestReopen() { m_reopen = true; }
    // True once a write or flush failed (a closed pipe, a full disk); the reason in error().
    bool failed() const { return m_failed.load(); }
    std::string error() const;

private:
    void fail(const std::string& why);
    void reopenIfAsked();
    void writeLines();

    // A burst's lines go out in chunks this large rather than one stdio buffer at a time.
    static constexpr std::size_t WriteChunk = 64 * 1024;

    std::FILE* m_out = stdout;
    std::string m_path; // empty: standard output
    std::string m_lines; // formatted, not yet handed to stdio
    std::atomic<bool> m_reopen {false};
    std::atomic<bool> m_failed {false};
    mutable std::mutex m_errorMutex;
    std::string m_error;
};

} // namespace kalvenor::acquire
