#pragma once

// The acquisition plan: lines, the devices on each line, the points of each device, with every
// inherited setting already resolved onto the level that uses it. The plan reader fills it from
// a TOML file; the scheduler, the request merger and the outputs only read it.

#include "acquire/outputs_plan.h"
#include "acquire/source_position.h"
#include "link/serial_port.h"
#include "protocol/data_format.h"
#include "protocol/modbus_pdu.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvenor::acquire {

enum class LinkKind
{
    Rtu, // a serial port
    Tcp, // Modbus TCP (MBAP) to host:port
    RtuOverTcp, // RTU frames over a TCP stream to a serial gateway
};

// As the plan file spells them: "rtu", "tcp", "rtu_tcp".
inline const char* linkKindName(LinkKind kind)
{
    switch (kind) {
    case LinkKind::Rtu:
        return "rtu";
    case LinkKind::Tcp:
        return "tcp";
    case LinkKind::RtuOverTcp:
        return "rtu_tcp";
    }
    return "?";
}

using Table = ModbusTable;

// As the plan file spells them: "coil", "discrete", "holding", "input".
inline const char* tableName(Table table)
{
    switch (table) {
    case Table::Coil:
        return "coil";
    case Table::Discrete:
        return "discrete";
    case Table::Holding:
        return "holding";
    case Table::Input:
        return "input";
    }
    return "?";
}

// How a point's samples are published.
enum class PublishMode
{
    EveryPoll, // each poll gives a sample
    OnChange, // only a change beyond the deadband, or when maxAgeMs has passed since the last
};

// Settings that inherit from line to device to point; each level's plan holds them resolved.
struct Timing
{
    std::int64_t timeoutMs = 1000; // reply time-out of one attempt
    int retries = 1; // further attempts after a time-out or a malformed reply
    std::int64_t gapMs = 0; // quiet time on the line before each transaction
    std::int64_t connectPauseMs = 0; // pause after a link is (re)opened, for slow gateways
    int maxRegisters = 125; // per read request, for devices that take fewer
    int maxBits = 2000; // per coil or discrete read request
    // Unused registers (or bits) a merged block may read over to join two points. 0 merges only
    // adjacent and overlapping points: many devices answer a read that touches an address they
    // do not have with exception 02, which would take down every point of the block.
    int maxGap = 0;
    std::int64_t intervalMs = 1000; // poll period
    std::int64_t backoffMinMs = 1000; // first probe of an offline device
    std::int64_t backoffMaxMs = 60000; // longest probe period
};

struct PointPlan
{
    std::string name;
    Table table = Table::Holding;
    std::uint16_t address = 0;
    // Registers the value takes (1, 2 or 4, the string's length for ascii); 1 for a bit.
    int count = 1;
    DataType type = DataType::U16; // ignored for coil and discrete points
    WordOrder order = WordOrder::ABCD; // ABCD for coil, discrete and bit-field points
    // A field of one register's bits (type = "bits" in the file): first bit (0 = least
    // significant) and width 1..16, bitOffset + bitWidth <= 16; type is then U16 and the value
    // is (register >> bitOffset) & ((1 << bitWidth) - 1), before scale and offset. bitWidth 0
    // means the point is the whole value of `type`.
    int bitOffset = 0;
    int bitWidth = 0;
    double scale = 1.0; // published = raw * scale + offset, for numeric types
    double offset = 0.0;
    std::string unitOfMeasure;
    PublishMode publish = PublishMode::EveryPoll;
    double deadband = 0.0; // OnChange: least change that is published
    std::int64_t maxAgeMs = 0; // OnChange: heartbeat, 0 for none
    std::int64_t intervalMs = 1000; // resolved: the point's own, else its device's
    bool noMerge = false; // never bridged over, never part of a block with other points
    bool writable = false;
    std::string topic; // MQTT state topic in place of the [mqtt] template's; empty: the template
    std::optional<double> writeMin; // published units, checked before a write
    std::optional<double> writeMax;
    SourcePosition position;
};

struct DevicePlan
{
    std::string name;
    std::uint8_t unit = 1;
    Timing timing; // resolved: the device's own, else its line's
    std::vector<PointPlan> points;
    SourcePosition position;
};

struct LinePlan
{
    std::string name;
    LinkKind kind = LinkKind::Tcp;
    SerialPortConfig serial; // Rtu: port name and framing
    bool rs485 = false; // Rtu: the driver's RS-485 mode
    // RtuOverTcp: true when the plan gives the gateway's serial side (baud, parity, ...) in
    // `serial`; only --check's bus time estimate uses it, the gateway is set up on its own.
    bool gatewaySerialKnown = false;
    std::string host; // Tcp, RtuOverTcp
    int port = 502;
    std::int64_t connectTimeoutMs = 2000;
    Timing timing; // the line's own, inherited by its devices
    std::vector<DevicePlan> devices;
    SourcePosition position;
};

struct Plan
{
    std::string file; // as given on the command line
    std::vector<LinePlan> lines;
    OutputsPlan outputs;
};

// One problem found in a plan file: where, which key, and why.
struct PlanError
{
    SourcePosition position;
    std::string key; // dotted path as written, e.g. "line[0].device[1].point[3].type"
    std::string reason;
};

} // namespace kalvenor::acquire
