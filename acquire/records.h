#pragma once

// What the acquisition runtime produces, as one stream of records: samples of points, device
// and link state changes, and the results of writes. Every output (JSON Lines now; MQTT,
// InfluxDB and Prometheus later) consumes this same stream through a RecordConsumer, so none
// of them reaches into the scheduler. docs/acquisition-output.md describes the JSON form.

#include "acquire/plan.h"
#include "protocol/modbus_pdu.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kalvenor::acquire {

// How a sample came about. Only Ok carries a value.
enum class Quality
{
    Ok,
    Timeout, // no reply within the time-out, after the retries
    Exception, // the device answered with a Modbus exception (its code beside)
    Malformed, // a reply came but was not a valid answer, after the retries
    Link, // the line is down: port gone, connection refused or lost
};

// "ok", "timeout", "exception", "malformed", "link".
const char* qualityName(Quality quality);
// The quality a transaction's failure gives its samples; None is Ok.
Quality qualityOf(FailureKind kind);

// A point's published value: none (quality not ok), a coil or discrete input, an integer kept
// exact (no scale or offset to apply), a float, or text (hex, bin and ascii points).
using SampleValue = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string>;

// The plan a record was made under and where in it. The shared pointer keeps the names alive
// while the record waits in a queue, even after a reload replaced the plan.
struct PlanPlace
{
    std::shared_ptr<const Plan> plan;
    const LinePlan* line = nullptr;
    const DevicePlan* device = nullptr; // null for link events
    const PointPlan* point = nullptr; // samples only
};

struct Sample
{
    PlanPlace place;
    SampleValue value;
    Quality quality = Quality::Ok;
    int exceptionCode = 0; // Exception: the code the device sent
    std::string detail; // why, when not ok
    std::int64_t timeUs = 0; // wall clock when the reply arrived (or the failure was known)
};

// A device went online (it answered, an exception included) or offline (it failed after its
// retries, or its line went down).
struct DeviceEvent
{
    PlanPlace place;
    bool online = false;
    Quality cause = Quality::Ok; // offline: why
    std::string detail;
    std::int64_t timeUs = 0;
};

// A line's link opened or was lost (or could not be opened).
struct LinkEvent
{
    PlanPlace place;
    bool up = false;
    std::string link; // "tcp 10.0.0.5:502", "rtu /dev/ttyUSB0 9600 8N1"
    std::string detail; // down: why
    std::int64_t timeUs = 0;
};

// How a write ended.
enum class WriteStatus
{
    Ok,
    Invalid, // refused before anything was sent: unknown point, not writable, bad value
    Busy, // the line's write queue was full
    Cancelled, // the runtime stopped or reloaded before the write's turn
    Link, // the line is down or broke during the write
    Timeout,
    Malformed,
    Exception,
};

// "ok", "invalid", "busy", "cancelled", "link", "timeout", "malformed", "exception".
const char* writeStatusName(WriteStatus status);
WriteStatus writeStatusOf(FailureKind kind);

// What was asked for, as it was asked: names need not exist, the value is text as given.
struct WriteRequest
{
    std::string id; // the caller's, echoed in the result; may be empty
    std::string line;
    std::string device;
    std::string point;
    std::string value;
};

struct WriteResult
{
    WriteRequest request;
    WriteStatus status = WriteStatus::Ok;
    int exceptionCode = 0;
    std::string detail; // failures: why; Ok: what went to the device ("FC06 raw 235")
    std::int64_t timeUs = 0;
};

struct Record
{
    // Per run, in the order records entered the stream; a gap means records were dropped
    // because the outputs fell behind.
    std::uint64_t sequence = 0;
    std::variant<Sample, DeviceEvent, LinkEvent, WriteResult> body;
};

// Where the runtime puts records. publish never blocks for long: a full queue drops.
class RecordSink
{
public:
    virtual ~RecordSink() = default;
    virtual void publish(Record&& record) = 0;
    // Several records in order, as publish would take them one by one; the records are
    // moved from. A sink shared by many threads takes them under one lock.
    virtual void publishBatch(std::vector<Record>& records)
    {
        for (Record& record : records)
            publish(std::move(record));
    }
};

// One output fed from the stream, in order, from one thread.
class RecordConsumer
{
public:
    virtual ~RecordConsumer() = default;
    virtual void consume(const Record& record) = 0;
    // Nothing more is waiting for now: a good moment to flush buffers.
    virtual void idle() {}
};

} // namespace kalvenor::acquire
