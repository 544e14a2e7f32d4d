#pragma once

#include "cli/options.h"
#include "protocol/data_format.h"
#include "protocol/modbus_pdu.h"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace kalvenor::cli {

// What one request to one unit brought: values, or the failure.
struct Record
{
    std::chrono::system_clock::time_point time;
    int unit = 0;
    std::uint8_t functionCode = 0;
    int address = 0; // 0-based
    Failure failure;
    std::int64_t latencyUs = 0;

    std::vector<DataValue> values; // registers decoded in the chosen type
    std::vector<bool> bits; // coils, discrete inputs
    int written = 0; // writes: coils or registers written
    bool broadcast = false;

    // Identification (id) and what answered (scan).
    std::uint8_t conformityLevel = 0;
    std::vector<DeviceIdObject> objects;
    std::string answer; // scan: what the probe brought back
    std::string line; // scan: the line settings tried
    Failure idFailure; // scan: why no identification came
};

// ISO-8601 local time with milliseconds and offset: 2026-12-12T15:04:05.123+01:00.
std::string isoLocalTime(std::chrono::system_clock::time_point time);
// Local time of day with milliseconds for the frame trace: 15:04:05.123.
std::string timeOfDay(std::chrono::system_clock::time_point time);
// "TX 01 03 00 00 00 02 C4 0B" for a frame sent, "RX ..." for one received.
std::string frameText(bool sent, const std::uint8_t* bytes, std::size_t n);
// Name of an identification object: VendorName, ProductCode, ... or "object 0x80".
std::string deviceIdObjectName(std::uint8_t id);
// Bytes as the device sent them, printable ASCII kept, others as \xHH.
std::string escapedText(const std::string& bytes);
// "read holding registers" and the like, for outputs.
std::string functionName(std::uint8_t functionCode);

// Writes records in one of the three formats. Data go to out; in the table format a failure is a
// diagnostic and goes to err, in CSV and JSON Lines it is a row like any other.
class Output
{
public:
    virtual ~Output() = default;
    virtual void record(const Record& record) = 0;
};

// Records leave the outputs unflushed: this decides when they reach the reader. Polls that follow
// back to back stay in the stream's buffer, so that a write carries many of them; still no record
// waits there longer than about maxDelay for the request after it (judged from how long the last
// one took), and all go out before a pause and at the end. On a terminal every record goes out
// at once.
class FlushPolicy
{
public:
    using Clock = std::chrono::steady_clock;

    FlushPolicy(std::ostream& out, bool eachRecord,
        Clock::duration maxDelay = std::chrono::milliseconds(100));

    // A record has been written to the stream.
    void written(Clock::time_point now);
    // A request that may take about as long as expected is to start: flushes if waiting for it
    // would keep the oldest buffered record back past maxDelay.
    void beforeRequest(Clock::time_point now, Clock::duration expected);
    // Before a pause, at the end, on a stop.
    void flush();

private:
    std::ostream& m_out;
    bool m_eachRecord;
    Clock::duration m_maxDelay;
    bool m_pending = false;
    Clock::time_point m_oldest; // when the oldest record still in the buffer was written
};

std::unique_ptr<Output> makeOutput(const Options& options, std::ostream& out, std::ostream& err);

} // namespace kalvenor::cli
