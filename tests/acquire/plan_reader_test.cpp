// The plan file: good plans with their inherited settings resolved, and every kind of error with
// its exact position, as a table.

#include "acquire/plan_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kalvenor;
using namespace kalvenor::acquire;

namespace {

// Reads the text as if it came from a file named "p.toml" and formats each error as
// "file:line:column: path: message". A good plan gives an empty list. Errors keep the order
// readPlanText reports them in.
std::vector<std::string> errorsOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (const PlanError& error : readPlanText(text, "p.toml").errors)
        lines.push_back(formatPlanError(error));
    return lines;
}

// Each error becomes a non-fatal test failure with its full text. The plan is returned anyway, so
// the test's field checks still run and show what was read.
Plan planOf(const std::string& text)
{
    PlanReadResult result = readPlanText(text, "p.toml");
    for (const PlanError& error : result.errors)
        ADD_FAILURE() << formatPlanError(error);
    return result.plan;
}

// A serial line with one device (lines 1..6); the point's keys start on line 8.
const std::string PointPrefix = R"([[line]]
name = "l"
rtu = "/dev/ttyUSB0"
[[line.device]]
name = "d"
unit = 1
[[line.device.point]]
)";

} // namespace

// The example plan, with its own comments, read in full. The checks cover values given outright,
// values filled in from defaults and values passed down from line to device to point.
TEST(PlanReader, ReadsTheBriefsExampleWithEverySettingResolved)
{
    const Plan plan = planOf(R"(
[[line]]
name = "boiler-room"
rtu = "/dev/ttyUSB0"          # or tcp = "10.0.0.5:502", or rtu_tcp = "gw.local:4001"
baud = 19200
parity = "even"
timeout_ms = 300
retries = 1
gap_ms = 0                    # quiet time between transactions, for slow devices
max_registers = 125           # per request, for devices that take fewer

  [[line.device]]
  name = "meter-3"
  unit = 3
  interval_ms = 1000

    [[line.device.point]]
    name = "voltage_l1"
    table = "input"           # coil, discrete, holding, input
    address = 0
    type = "f32"
    order = "CDAB"
    scale = 0.1
    offset = 0
    unit_of_measure = "V"
    publish = "on_change"
    deadband = 0.5
)");
    ASSERT_EQ(plan.lines.size(), 1u);
    const LinePlan& line = plan.lines[0];
    EXPECT_EQ(line.name, "boiler-room");
    EXPECT_EQ(line.kind, LinkKind::Rtu);
    EXPECT_EQ(line.serial.name, "/dev/ttyUSB0");
    EXPECT_EQ(line.serial.baudRate, 19200);
    // Parity is kept as a number: "even" reads as 2. The serial test below reads "odd" as 1, and
    // the defaults test reads none as 0.
    EXPECT_EQ(line.serial.parity, 2);
    // The plan gives neither data bits nor stop bits, so 8 and 1 are the defaults.
    EXPECT_EQ(line.serial.dataBits, 8);
    EXPECT_EQ(line.serial.stopBits, 1.0f);
    EXPECT_EQ(line.timing.timeoutMs, 300);
    EXPECT_EQ(line.position.line, 2);
    // A line's position is the column of its [[line]] header, not of any key inside it.
    EXPECT_EQ(line.position.column, 1);
    ASSERT_EQ(line.devices.size(), 1u);
    const DevicePlan& device = line.devices[0];
    EXPECT_EQ(device.name, "meter-3");
    EXPECT_EQ(device.unit, 3);
    // The device sets only interval_ms. Its timeout and retries come from the line's timeout_ms =
    // 300 and retries = 1.
    EXPECT_EQ(device.timing.timeoutMs, 300);
    EXPECT_EQ(device.timing.retries, 1);
    EXPECT_EQ(device.timing.intervalMs, 1000);
    EXPECT_EQ(device.position.line, 12);
    EXPECT_EQ(device.position.column, 3);
    ASSERT_EQ(device.points.size(), 1u);
    const PointPlan& point = device.points[0];
    EXPECT_EQ(point.name, "voltage_l1");
    EXPECT_EQ(point.table, Table::Input);
    EXPECT_EQ(point.address, 0);
    EXPECT_EQ(point.type, DataType::F32);
    // count is not written in the plan. It is derived from the type: an f32 takes 2 registers.
    EXPECT_EQ(point.count, 2);
    EXPECT_EQ(point.order, WordOrder::CDAB);
    EXPECT_DOUBLE_EQ(point.scale, 0.1);
    EXPECT_DOUBLE_EQ(point.offset, 0.0);
    EXPECT_EQ(point.unitOfMeasure, "V");
    EXPECT_EQ(point.publish, PublishMode::OnChange);
    EXPECT_DOUBLE_EQ(point.deadband, 0.5);
    // The point's interval comes from its device's interval_ms, since the point sets none.
    EXPECT_EQ(point.intervalMs, 1000);
    // position.file is the name passed to readPlanText, not a path read from disk.
    EXPECT_EQ(point.position.file, "p.toml");
    EXPECT_EQ(point.position.line, 17);
    EXPECT_EQ(point.position.column, 5);
}

// A line sets every timing and point setting. One device inherits them all, and a second device
// overrides them all but connect_pause_ms. On that second device, one point inherits the device's
// values and one sets its own.
TEST(PlanReader, SettingsInheritFromLineToDeviceToPoint)
{
    // The tcp link gives a host but no port.
    const Plan plan = planOf(R"([[line]]
name = "l"
tcp = "10.0.0.5"
timeout_ms = 500
retries = 3
gap_ms = 20
connect_pause_ms = 250
connect_timeout_ms = 3000
max_registers = 60
max_bits = 800
max_gap = 4
interval_ms = 2000
backoff_min_ms = 500
backoff_max_ms = 30000
order = "CDAB"
publish = "on_change"
max_age_ms = 60000
no_merge = true

[[line.device]]
name = "inherits"
unit = 1
[[line.device.point]]
name = "a"
table = "holding"
address = 0
type = "f32"

[[line.device]]
name = "overrides"
unit = 255
timeout_ms = 100
retries = 0
gap_ms = 0
max_registers = 10
max_bits = 16
max_gap = 0
interval_ms = 100
backoff_min_ms = 100
backoff_max_ms = 1000
order = "ABCD"
publish = "every_poll"
max_age_ms = 0
no_merge = false
[[line.device.point]]
name = "inherited"
table = "holding"
address = 0
type = "u32"
[[line.device.point]]
name = "own"
table = "holding"
address = 2
type = "u32"
order = "DCBA"
interval_ms = 50
publish = "on_change"
max_age_ms = 5000
no_merge = true
)");
    ASSERT_EQ(plan.lines.size(), 1u);
    const LinePlan& line = plan.lines[0];
    EXPECT_EQ(line.kind, LinkKind::Tcp);
    EXPECT_EQ(line.host, "10.0.0.5");
    // With no port given, a tcp line uses 502.
    EXPECT_EQ(line.port, 502);
    // connect_timeout_ms stays on the line itself and is not copied into device timing.
    EXPECT_EQ(line.connectTimeoutMs, 3000);
    ASSERT_EQ(line.devices.size(), 2u);

    // This device sets no timing, so each value checked equals the one given on the line.
    const DevicePlan& inherits = line.devices[0];
    EXPECT_EQ(inherits.timing.timeoutMs, 500);
    EXPECT_EQ(inherits.timing.retries, 3);
    EXPECT_EQ(inherits.timing.gapMs, 20);
    EXPECT_EQ(inherits.timing.connectPauseMs, 250);
    EXPECT_EQ(inherits.timing.maxRegisters, 60);
    EXPECT_EQ(inherits.timing.maxBits, 800);
    EXPECT_EQ(inherits.timing.maxGap, 4);
    EXPECT_EQ(inherits.timing.intervalMs, 2000);
    EXPECT_EQ(inherits.timing.backoffMinMs, 500);
    EXPECT_EQ(inherits.timing.backoffMaxMs, 30000);
    // order, publish, max_age_ms and no_merge are point settings, yet the line may give them. With
    // no device value in between, they reach the point straight from the line.
    const PointPlan& a = inherits.points[0];
    EXPECT_EQ(a.order, WordOrder::CDAB);
    EXPECT_EQ(a.publish, PublishMode::OnChange);
    EXPECT_EQ(a.maxAgeMs, 60000);
    EXPECT_TRUE(a.noMerge);
    // The point's interval is the line's 2000, passed through the device that sets none.
    EXPECT_EQ(a.intervalMs, 2000);

    const DevicePlan& overrides = line.devices[1];
    EXPECT_EQ(overrides.unit, 255); // a tcp line may address 248..255
    EXPECT_EQ(overrides.timing.timeoutMs, 100);
    EXPECT_EQ(overrides.timing.retries, 0);
    EXPECT_EQ(overrides.timing.gapMs, 0);
    EXPECT_EQ(overrides.timing.connectPauseMs, 250); // the line's only
    EXPECT_EQ(overrides.timing.maxRegisters, 10);
    EXPECT_EQ(overrides.timing.maxBits, 16);
    EXPECT_EQ(overrides.timing.maxGap, 0);
    EXPECT_EQ(overrides.timing.intervalMs, 100);
    EXPECT_EQ(overrides.timing.backoffMinMs, 100);
    EXPECT_EQ(overrides.timing.backoffMaxMs, 1000);
    // The device's own values win over the line's, including falsy ones: max_age_ms = 0 and
    // no_merge = false replace the line's 60000 and true.
    const PointPlan& inherited = overrides.points[0];
    EXPECT_EQ(inherited.order, WordOrder::ABCD);
    EXPECT_EQ(inherited.publish, PublishMode::EveryPoll);
    EXPECT_EQ(inherited.maxAgeMs, 0);
    EXPECT_FALSE(inherited.noMerge);
    EXPECT_EQ(inherited.intervalMs, 100);
    // A point's own settings win over both its device and its line.
    const PointPlan& own = overrides.points[1];
    EXPECT_EQ(own.order, WordOrder::DCBA);
    EXPECT_EQ(own.intervalMs, 50);
    EXPECT_EQ(own.publish, PublishMode::OnChange);
    EXPECT_EQ(own.maxAgeMs, 5000);
    EXPECT_TRUE(own.noMerge);
}

// Only name, table and address are given, so everything else shows the reader's built-in default.
TEST(PlanReader, DefaultsWhereNothingIsSaid)
{
    const Plan plan = planOf(PointPrefix + R"(name = "p"
table = "holding"
address = 7
)");
    const LinePlan& line = plan.lines[0];
    // A serial line given no framing reads as 9600 baud with no parity (0), and RS-485 is off.
    EXPECT_EQ(line.serial.baudRate, 9600);
    EXPECT_EQ(line.serial.parity, 0);
    EXPECT_FALSE(line.rs485);
    // Timing defaults with nothing set at any level: 1000 ms timeout, 1 retry, no gap, 125
    // registers and 2000 bits per request, 1 s interval, and backoff from 1 s to 60 s.
    const Timing& t = line.devices[0].timing;
    EXPECT_EQ(t.timeoutMs, 1000);
    EXPECT_EQ(t.retries, 1);
    EXPECT_EQ(t.gapMs, 0);
    EXPECT_EQ(t.connectPauseMs, 0);
    EXPECT_EQ(t.maxRegisters, 125);
    EXPECT_EQ(t.maxBits, 2000);
    EXPECT_EQ(t.maxGap, 0);
    EXPECT_EQ(t.intervalMs, 1000);
    EXPECT_EQ(t.backoffMinMs, 1000);
    EXPECT_EQ(t.backoffMaxMs, 60000);
    const PointPlan& p = line.devices[0].points[0];
    // With no type, a register point reads as u16 taking one register.
    EXPECT_EQ(p.type, DataType::U16);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.order, WordOrder::ABCD);
    // bitWidth is 0 for a point that is not a bit field.
    EXPECT_EQ(p.bitWidth, 0);
    EXPECT_DOUBLE_EQ(p.scale, 1.0);
    EXPECT_EQ(p.publish, PublishMode::EveryPoll);
    EXPECT_FALSE(p.writable);
    // A point that is not writable has no write range set.
    EXPECT_FALSE(p.writeMin.has_value());
}

// One line of each link kind, with serial framing, a host with a port, a bracketed IPv6 host and
// an rtu_tcp gateway both with and without a baud.
TEST(PlanReader, LinksAndFraming)
{
    const Plan plan = planOf(R"(
[[line]]
name = "serial"
rtu = "/dev/ttyS1"
baud = 38400
parity = "odd"
data_bits = 7
stop_bits = 2
rs485 = true
[[line.device]]
name = "d"
unit = 247
[[line.device.point]]
name = "p"
table = "coil"
address = 0

[[line]]
name = "tcp-port"
tcp = "plc.local:1502"
[[line.device]]
name = "d"
unit = 1
[[line.device.point]]
name = "p"
table = "discrete"
address = 0
type = "bool"

[[line]]
name = "v6"
tcp = "[fe80::1]:503"
[[line.device]]
name = "d"
unit = 1
[[line.device.point]]
name = "p"
table = "input"
address = 0

[[line]]
name = "gateway"
rtu_tcp = "gw.local:4001"
baud = 9600
[[line.device]]
name = "d"
unit = 1
[[line.device.point]]
name = "p"
table = "input"
address = 0

[[line]]
name = "gateway-without-baud"
rtu_tcp = "10.0.0.9:502"
[[line.device]]
name = "d"
unit = 1
[[line.device.point]]
name = "p"
table = "input"
address = 0
)");
    ASSERT_EQ(plan.lines.size(), 5u);
    const LinePlan& serial = plan.lines[0];
    EXPECT_EQ(serial.kind, LinkKind::Rtu);
    EXPECT_EQ(serial.serial.name, "/dev/ttyS1");
    EXPECT_EQ(serial.serial.baudRate, 38400);
    // "odd" parity reads as 1.
    EXPECT_EQ(serial.serial.parity, 1);
    EXPECT_EQ(serial.serial.dataBits, 7);
    // stop_bits is written as an integer, 2, and stored as the float 2.0f.
    EXPECT_EQ(serial.serial.stopBits, 2.0f);
    EXPECT_TRUE(serial.rs485);
    // 247 is the highest unit the error table accepts on a serial line.
    EXPECT_EQ(serial.devices[0].unit, 247);
    EXPECT_EQ(serial.devices[0].points[0].table, Table::Coil);
    EXPECT_EQ(plan.lines[1].kind, LinkKind::Tcp);
    EXPECT_EQ(plan.lines[1].host, "plc.local");
    // "host:port" is split into host and port.
    EXPECT_EQ(plan.lines[1].port, 1502);
    EXPECT_EQ(plan.lines[1].devices[0].points[0].table, Table::Discrete);
    // The brackets around an IPv6 host are removed. The port after them is read as usual.
    EXPECT_EQ(plan.lines[2].host, "fe80::1");
    EXPECT_EQ(plan.lines[2].port, 503);
    EXPECT_EQ(plan.lines[3].kind, LinkKind::RtuOverTcp);
    EXPECT_EQ(plan.lines[3].host, "gw.local");
    EXPECT_EQ(plan.lines[3].port, 4001);
    // The rtu_tcp line that gives a baud has its serial settings marked as known.
    EXPECT_TRUE(plan.lines[3].gatewaySerialKnown);
    EXPECT_EQ(plan.lines[3].serial.baudRate, 9600);
    // The rtu_tcp line with no baud has them marked as unknown, so its serial values are not taken
    // as the gateway's.
    EXPECT_FALSE(plan.lines[4].gatewaySerialKnown);
}

// Point types whose shape is derived: an ascii string, two bit fields sharing one register, a u64
// ending on the last address, a writable scaled s16 with a range, and a writable coil.
TEST(PlanReader, PointShapes)
{
    const Plan plan = planOf(PointPrefix + R"(name = "label"
table = "holding"
address = 100
type = "ascii"
count = 8
[[line.device.point]]
name = "alarm"
table = "holding"
address = 200
type = "bits"
bit = 3
[[line.device.point]]
name = "mode"
table = "holding"
address = 200
type = "bits"
bit = 4
bits = 3
[[line.device.point]]
name = "energy"
table = "input"
address = 65532
type = "u64"
[[line.device.point]]
name = "setpoint"
table = "holding"
address = 300
type = "s16"
scale = 0.1
writable = true
min = -20
max = 80.5
[[line.device.point]]
name = "relay"
table = "coil"
address = 4
writable = true
)");
    const std::vector<PointPlan>& points = plan.lines[0].devices[0].points;
    ASSERT_EQ(points.size(), 6u);
    // An ascii point takes its count from the plan: 8 registers here.
    EXPECT_EQ(points[0].type, DataType::Ascii);
    EXPECT_EQ(points[0].count, 8);
    // type = "bits" is stored as a u16 with a bit offset. With no bits key, the field is 1 bit
    // wide.
    EXPECT_EQ(points[1].type, DataType::U16);
    EXPECT_EQ(points[1].bitOffset, 3);
    EXPECT_EQ(points[1].bitWidth, 1);
    EXPECT_EQ(points[2].bitOffset, 4);
    // bits = 3 makes a field of bits 4..6 of the same register that "alarm" reads bit 3 of.
    EXPECT_EQ(points[2].bitWidth, 3);
    // A u64 takes 4 registers. Starting at 65532 it ends exactly on 65535, so it is accepted,
    // while the table shows an f32 at 65535 rejected.
    EXPECT_EQ(points[3].count, 4);
    EXPECT_EQ(points[3].address, 65532);
    EXPECT_TRUE(points[4].writable);
    // min and max become writeMin and writeMax, kept unscaled as written in the plan.
    EXPECT_EQ(points[4].writeMin, -20.0);
    EXPECT_EQ(points[4].writeMax, 80.5);
    // A coil may be writable with no type given.
    EXPECT_TRUE(points[5].writable);
    EXPECT_EQ(points[5].table, Table::Coil);
}

// Devices and points written as inline arrays of inline tables, trailing commas included, read the
// same as [[...]] headers.
TEST(PlanReader, InlineArraysOfTablesReadTheSame)
{
    const Plan plan = planOf(R"(
[[line]]
name = "l"
tcp = "127.0.0.1"
device = [
  { name = "d", unit = 1, point = [
      { name = "a", table = "holding", address = 0 },
      { name = "b", table = "holding", address = 1 },
  ] },
]
)");
    ASSERT_EQ(plan.lines[0].devices.size(), 1u);
    EXPECT_EQ(plan.lines[0].devices[0].points.size(), 2u);
}

// Each kind of error, alone, with its exact position and message.
struct ErrorCase
{
    // The case's description, printed by gtest in place of the whole case.
    const char* what;
    std::string text;
    // Every error text expected from the plan, in full and in order. An empty plan still gives one
    // error.
    std::vector<std::string> errors;
};

// gtest uses this to print a parameter. It shows only the case's description instead of a byte
// dump of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.what;
}

class PlanErrors : public testing::TestWithParam<ErrorCase>
{
};

TEST_P(PlanErrors, AreReportedWithTheirPosition)
{
    EXPECT_EQ(errorsOf(GetParam().text), GetParam().errors) << GetParam().what;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Plan, PlanErrors, testing::Values(
    // The file and its structure.
    ErrorCase{"syntax", "[[line]]\nname = \"l\"\nbaud = \n",
        {"p.toml:3:8: syntax: Error while parsing key-value pair: expected value, saw '\\n'"}},
    ErrorCase{"empty plan", "",
        {"p.toml:1:1: line: no [[line]] in the plan: nothing to poll"}},
    ErrorCase{"unknown top-level key", "lines = 3\n[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:1:1: lines: unknown key; did you mean 'line'?"}},
    ErrorCase{"line as a table", "[line]\nname = \"l\"\n",
        {"p.toml:1:1: line: expected [[line]] tables, not a table"}},
    ErrorCase{"line without devices", "[[line]]\nname = \"l\"\ntcp = \"h\"\n",
        {"p.toml:1:1: line[0].device: no [[line.device]] on this line: nothing to poll"}},
    ErrorCase{"device without points", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\n",
        {"p.toml:4:1: line[0].device[0].point: no [[line.device.point]] on this device: nothing to poll"}},
    ErrorCase{"an empty list of devices", "[[line]]\nname = \"l\"\ntcp = \"h\"\ndevice = []\n",
        {"p.toml:4:10: line[0].device: no devices on this line: nothing to poll"}},
    ErrorCase{"an empty list of points", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\npoint = []\n",
        {"p.toml:7:9: line[0].device[0].point: no points on this device: nothing to poll"}},
    ErrorCase{"a list of numbers for points", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\npoint = [1]\n",
        {"p.toml:7:10: line[0].device[0].point: expected [[line.device.point]] tables, not an integer"}},
    ErrorCase{"device as a table", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[line.device]\nname = \"d\"\n",
        {"p.toml:4:1: line[0].device: expected [[line.device]] tables, not a table"}},

    // Lines.
    ErrorCase{"line name missing", "[[line]]\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:1:1: line[0].name: missing: every line needs a name"}},
    ErrorCase{"name not a string", PointPrefix + "name = 5\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:8:8: line[0].device[0].point[0].name: expected a string, not an integer"}},
    ErrorCase{"empty name", PointPrefix + "name = \"\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:8:8: line[0].device[0].point[0].name: empty"}},
    ErrorCase{"no link", "[[line]]\nname = \"l\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:1:1: line[0]: no link: a line needs one of rtu = \"/dev/ttyUSB0\", tcp = \"host:502\" or rtu_tcp = \"gateway:4001\""}},
    ErrorCase{"two links", "[[line]]\nname = \"l\"\nrtu = \"/dev/ttyS0\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:7: line[0].tcp: a line has one link; rtu is given too"}},
    ErrorCase{"tcp port out of range", "[[line]]\nname = \"l\"\ntcp = \"h:70000\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:3:7: line[0].tcp: '70000' is not a port 1..65535"}},
    ErrorCase{"tcp host missing", "[[line]]\nname = \"l\"\ntcp = \":502\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:3:7: line[0].tcp: ':502': host missing"}},
    ErrorCase{"bare IPv6", "[[line]]\nname = \"l\"\ntcp = \"fe80::1\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:3:7: line[0].tcp: 'fe80::1': write an IPv6 address in brackets, [::1]:502"}},
    ErrorCase{"gateway without port", "[[line]]\nname = \"l\"\nrtu_tcp = \"gw\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:3:11: line[0].rtu_tcp: 'gw': port missing (host:port; a gateway has no standard port)"}},
    ErrorCase{"empty serial port", "[[line]]\nname = \"l\"\nrtu = \"\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:3:7: line[0].rtu: empty: the serial port's path"}},
    ErrorCase{"baud 0", "[[line]]\nname = \"l\"\nrtu = \"/dev/ttyS0\"\nbaud = 0\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:8: line[0].baud: 0 is out of range 1..10000000"}},
    ErrorCase{"baud as text", "[[line]]\nname = \"l\"\nrtu = \"/dev/ttyS0\"\nbaud = \"19200\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:8: line[0].baud: expected an integer, not a string"}},
    ErrorCase{"baud on tcp", "[[line]]\nname = \"l\"\ntcp = \"h\"\nbaud = 9600\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:8: line[0].baud: only for rtu and rtu_tcp lines; a tcp line has no serial side"}},
    ErrorCase{"parity", "[[line]]\nname = \"l\"\nrtu = \"/dev/ttyS0\"\nparity = \"mark\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:10: line[0].parity: 'mark' is not a parity: none, even or odd"}},
    ErrorCase{"data bits", "[[line]]\nname = \"l\"\nrtu = \"/dev/ttyS0\"\ndata_bits = 5\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:13: line[0].data_bits: 5 is out of range 7..8"}},
    ErrorCase{"stop bits", "[[line]]\nname = \"l\"\nrtu = \"/dev/ttyS0\"\nstop_bits = 1.5\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:13: line[0].stop_bits: expected an integer, not a floating-point number"}},
    ErrorCase{"rs485 on tcp", "[[line]]\nname = \"l\"\ntcp = \"h\"\nrs485 = true\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:9: line[0].rs485: only for rtu lines: the serial port's RS-485 mode"}},
    ErrorCase{"connect time-out on serial", "[[line]]\nname = \"l\"\nrtu = \"/dev/ttyS0\"\nconnect_timeout_ms = 100\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:22: line[0].connect_timeout_ms: only for tcp and rtu_tcp lines; a serial port opens at once"}},
    ErrorCase{"unknown line key with a typo", "[[line]]\nname = \"l\"\ntcp = \"h\"\ntimout_ms = 5\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:1: line[0].timout_ms: unknown key; did you mean 'timeout_ms'?"}},
    ErrorCase{"point key on a line", "[[line]]\nname = \"l\"\ntcp = \"h\"\naddress = 5\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:1: line[0].address: a point setting, not a line's"}},
    ErrorCase{"duplicate line names", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n[[line]]\nname = \"l\"\ntcp = \"h2\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:12:8: line[1].name: duplicate line name 'l', first at line 2"}},
    ErrorCase{"two lines on one serial port", "[[line]]\nname = \"a\"\nrtu = \"/dev/ttyUSB0\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n[[line]]\nname = \"b\"\nrtu = \"/dev/ttyUSB0\"\n[[line.device]]\nname = \"d\"\nunit = 2\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:13:7: line[1].rtu: the same serial port /dev/ttyUSB0 as line 'a' at line 1; devices that share it go under one [[line]]"}},
    ErrorCase{"two lines on one endpoint, tcp and rtu_tcp, the host in another case", "[[line]]\nname = \"a\"\ntcp = \"GW.local:502\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n[[line]]\nname = \"b\"\nrtu_tcp = \"gw.local:502\"\n[[line.device]]\nname = \"d\"\nunit = 2\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:13:11: line[1].rtu_tcp: the same endpoint gw.local:502 as line 'a' at line 1; devices that share it go under one [[line]]"}},

    // Timing, at any level.
    ErrorCase{"timeout 0", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\ntimeout_ms = 0\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:7:14: line[0].device[0].timeout_ms: 0 is out of range 1..86400000"}},
    ErrorCase{"negative retries", "[[line]]\nname = \"l\"\ntcp = \"h\"\nretries = -1\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:11: line[0].retries: -1 is out of range 0..10"}},
    ErrorCase{"interval 0 on a point", PointPrefix + "name = \"p\"\ntable = \"coil\"\naddress = 0\ninterval_ms = 0\n",
        {"p.toml:11:15: line[0].device[0].point[0].interval_ms: 0 is out of range 1..86400000"}},
    ErrorCase{"max_registers 126", "[[line]]\nname = \"l\"\ntcp = \"h\"\nmax_registers = 126\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:17: line[0].max_registers: 126 is out of range 1..125"}},
    ErrorCase{"max_registers 0", "[[line]]\nname = \"l\"\ntcp = \"h\"\nmax_registers = 0\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:17: line[0].max_registers: 0 is out of range 1..125"}},
    ErrorCase{"max_bits 2001", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\nmax_bits = 2001\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:7:12: line[0].device[0].max_bits: 2001 is out of range 1..2000"}},
    ErrorCase{"backoff upside down", "[[line]]\nname = \"l\"\ntcp = \"h\"\nbackoff_min_ms = 5000\nbackoff_max_ms = 1000\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:5:18: line[0].backoff_max_ms: backoff_max_ms (1000) is shorter than backoff_min_ms (5000)"}},
    ErrorCase{"heartbeat shorter than the interval", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\ninterval_ms = 5000\nmax_age_ms = 1000\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:8:14: line[0].device[0].max_age_ms: max_age_ms (1000) is shorter than interval_ms (5000): a sample is due at every poll anyway"}},
    ErrorCase{"publish mode", "[[line]]\nname = \"l\"\ntcp = \"h\"\npublish = \"sometimes\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:11: line[0].publish: 'sometimes' is not a mode: every_poll or on_change"}},
    ErrorCase{"order", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\norder = \"ABDC\"\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:7:9: line[0].device[0].order: 'ABDC' is not an order: ABCD, CDAB, BADC or DCBA"}},
    ErrorCase{"no_merge as text", "[[line]]\nname = \"l\"\ntcp = \"h\"\nno_merge = \"yes\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:12: line[0].no_merge: expected true or false, not a string"}},

    // Devices.
    ErrorCase{"unit missing", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:4:1: line[0].device[0].unit: missing: the device's Modbus address, 1..247"}},
    ErrorCase{"unit 0", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 0\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:6:8: line[0].device[0].unit: 0 is the broadcast address, which never replies: poll a unit 1..247"}},
    ErrorCase{"unit 248 on a serial line", "[[line]]\nname = \"l\"\nrtu = \"/dev/ttyS0\"\n[[line.device]]\nname = \"d\"\nunit = 248\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:6:8: line[0].device[0].unit: 248 is out of range 1..247 (248..255 only on a tcp line)"}},
    ErrorCase{"unit 256", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 256\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:6:8: line[0].device[0].unit: 256 is out of range 0..255"}},
    ErrorCase{"line key on a device", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\nbaud = 9600\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:7:1: line[0].device[0].baud: a line setting, not a device's"}},
    ErrorCase{"another tool's name for unit", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\nslave_id = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:7:1: line[0].device[0].slave_id: unknown key; did you mean 'unit'?"}},
    ErrorCase{"duplicate device names on a line", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n[[line.device]]\nname = \"d\"\nunit = 2\n[[line.device.point]]\nname = \"p\"\ntable = \"coil\"\naddress = 0\n",
        {"p.toml:12:8: line[0].device[1].name: duplicate device name 'd', first at line 5"}},

    // Points.
    ErrorCase{"point name missing", PointPrefix + "table = \"coil\"\naddress = 0\n",
        {"p.toml:7:1: line[0].device[0].point[0].name: missing: every point needs a name"}},
    ErrorCase{"table missing", PointPrefix + "name = \"p\"\naddress = 0\n",
        {"p.toml:7:1: line[0].device[0].point[0].table: missing: coil, discrete, holding or input"}},
    ErrorCase{"table unknown", PointPrefix + "name = \"p\"\ntable = \"holdings\"\naddress = 0\n",
        {"p.toml:9:9: line[0].device[0].point[0].table: 'holdings' is not a table: coil, discrete, holding or input"}},
    ErrorCase{"address missing", PointPrefix + "name = \"p\"\ntable = \"holding\"\n",
        {"p.toml:7:1: line[0].device[0].point[0].address: missing: the first register or bit, 0..65535"}},
    ErrorCase{"address beyond 65535", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 65536\n",
        {"p.toml:10:11: line[0].device[0].point[0].address: 65536 is out of range 0..65535"}},
    ErrorCase{"value runs past 65535", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 65535\ntype = \"f32\"\n",
        {"p.toml:10:11: line[0].device[0].point[0].address: f32 at 65535 takes 2 registers, past the last address 65535"}},
    ErrorCase{"ascii runs past 65535", PointPrefix + "name = \"p\"\ntable = \"input\"\naddress = 65530\ntype = \"ascii\"\ncount = 8\n",
        {"p.toml:10:11: line[0].device[0].point[0].address: ascii at 65530 takes 8 registers, past the last address 65535"}},
    ErrorCase{"f32 on a coil", PointPrefix + "name = \"p\"\ntable = \"coil\"\naddress = 0\ntype = \"f32\"\n",
        {"p.toml:11:8: line[0].device[0].point[0].type: a coil point is one bit (type = \"bool\", or no type); 'f32' needs a holding or input register"}},
    ErrorCase{"u16 on a discrete input", PointPrefix + "name = \"p\"\ntable = \"discrete\"\naddress = 0\ntype = \"u16\"\n",
        {"p.toml:11:8: line[0].device[0].point[0].type: a discrete point is one bit (type = \"bool\", or no type); 'u16' needs a holding or input register"}},
    ErrorCase{"bool on a register", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"bool\"\n",
        {"p.toml:11:8: line[0].device[0].point[0].type: bool is for coil and discrete points; a bit of a register is type = \"bits\" with bit = 0..15"}},
    ErrorCase{"unknown type", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"float\"\n",
        {"p.toml:11:8: line[0].device[0].point[0].type: 'float' is not a type: u16, s16, hex, bin, u32, s32, u64, s64, f32, f64, ascii, bits (or bool for coil and discrete)"}},
    ErrorCase{"ascii without count", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"ascii\"\n",
        {"p.toml:11:8: line[0].device[0].point[0].count: missing: an ascii point needs count, the string's registers (two characters each)"}},
    ErrorCase{"count on f32", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"f32\"\ncount = 2\n",
        {"p.toml:12:9: line[0].device[0].point[0].count: only for type = \"ascii\" (the string's registers); f32 has its own size"}},
    ErrorCase{"count beyond one request", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"ascii\"\ncount = 126\n",
        {"p.toml:12:9: line[0].device[0].point[0].count: 126 is out of range 1..125"}},
    ErrorCase{"point larger than its device's requests", "[[line]]\nname = \"l\"\ntcp = \"h\"\n[[line.device]]\nname = \"d\"\nunit = 1\nmax_registers = 2\n[[line.device.point]]\nname = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"f64\"\n",
        {"p.toml:12:8: line[0].device[0].point[0].type: f64 takes 4 registers; the device reads at most 2 in one request (max_registers)"}},
    ErrorCase{"bits without bit", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"bits\"\n",
        {"p.toml:11:8: line[0].device[0].point[0].bit: missing: a bits point needs bit, its first bit 0..15 (0 = least significant)"}},
    ErrorCase{"bit 16", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"bits\"\nbit = 16\n",
        {"p.toml:12:7: line[0].device[0].point[0].bit: 16 is out of range 0..15"}},
    ErrorCase{"bit field past bit 15", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"bits\"\nbit = 12\nbits = 5\n",
        {"p.toml:13:8: line[0].device[0].point[0].bits: bits 12..16 run past bit 15 of the register"}},
    ErrorCase{"bit without bits type", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nbit = 3\n",
        {"p.toml:11:7: line[0].device[0].point[0].bit: only for type = \"bits\", a field of one register"}},
    ErrorCase{"order on a coil", PointPrefix + "name = \"p\"\ntable = \"coil\"\naddress = 0\norder = \"CDAB\"\n",
        {"p.toml:11:9: line[0].device[0].point[0].order: a coil point has no byte order"}},
    ErrorCase{"scale 0", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nscale = 0\n",
        {"p.toml:11:9: line[0].device[0].point[0].scale: 0 would publish 0 for any value"}},
    ErrorCase{"scale as text", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nscale = \"0.1\"\n",
        {"p.toml:11:9: line[0].device[0].point[0].scale: expected a number, not a string"}},
    ErrorCase{"scale infinite", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nscale = inf\n",
        {"p.toml:11:9: line[0].device[0].point[0].scale: must be a finite number"}},
    ErrorCase{"scale on a coil", PointPrefix + "name = \"p\"\ntable = \"coil\"\naddress = 0\nscale = 2\n",
        {"p.toml:11:9: line[0].device[0].point[0].scale: only for numbers; bool is published as true or false"}},
    ErrorCase{"offset on hex", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"hex\"\noffset = 2\n",
        {"p.toml:12:10: line[0].device[0].point[0].offset: only for numbers; hex is published as text"}},
    ErrorCase{"deadband without on_change", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ndeadband = 0.5\n",
        {"p.toml:11:12: line[0].device[0].point[0].deadband: only with publish = \"on_change\"; every poll is published"}},
    ErrorCase{"negative deadband", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\npublish = \"on_change\"\ndeadband = -1\n",
        {"p.toml:12:12: line[0].device[0].point[0].deadband: must not be negative"}},
    ErrorCase{"writable discrete input", PointPrefix + "name = \"p\"\ntable = \"discrete\"\naddress = 0\nwritable = true\n",
        {"p.toml:11:12: line[0].device[0].point[0].writable: discrete is read-only; only coil and holding points can be written"}},
    ErrorCase{"writable input register", PointPrefix + "name = \"p\"\ntable = \"input\"\naddress = 0\nwritable = true\n",
        {"p.toml:11:12: line[0].device[0].point[0].writable: input is read-only; only coil and holding points can be written"}},
    ErrorCase{"write beyond FC16", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"ascii\"\ncount = 124\nwritable = true\n",
        {"p.toml:13:12: line[0].device[0].point[0].writable: a write takes at most 123 registers (FC16); this point has 124"}},
    ErrorCase{"min without writable", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nmin = 0\n",
        {"p.toml:11:7: line[0].device[0].point[0].min: a write range; only for a point with writable = true"}},
    ErrorCase{"max below min", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nwritable = true\nmin = 10\nmax = 5\n",
        {"p.toml:13:7: line[0].device[0].point[0].max: max (5) is below min (10)"}},
    ErrorCase{"write range beyond the type", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nscale = 0.1\nwritable = true\nmax = 7000\n",
        {"p.toml:13:7: line[0].device[0].point[0].max: 7000 cannot be written as u16 with scale 0.1 and offset 0: the point holds 0..6553.5"}},
    ErrorCase{"write range on a coil", PointPrefix + "name = \"p\"\ntable = \"coil\"\naddress = 0\nwritable = true\nmax = 1\n",
        {"p.toml:12:7: line[0].device[0].point[0].max: only for numbers; bool is written as true or false"}},
    ErrorCase{"unknown point key", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nunit_of_measurement = \"V\"\n",
        {"p.toml:11:1: line[0].device[0].point[0].unit_of_measurement: unknown key; did you mean 'unit_of_measure'?"}},
    ErrorCase{"key in the wrong case", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nScale = 2\n",
        {"p.toml:11:1: line[0].device[0].point[0].Scale: unknown key; did you mean 'scale'?"}},
    ErrorCase{"unknown key with nothing near", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ncolour = \"red\"\n",
        {"p.toml:11:1: line[0].device[0].point[0].colour: unknown key"}},
    ErrorCase{"device key on a point", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nunit = 3\n",
        {"p.toml:11:1: line[0].device[0].point[0].unit: a device setting, not a point's"}},
    ErrorCase{"line key on a point", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntimeout_ms = 3\n",
        {"p.toml:11:1: line[0].device[0].point[0].timeout_ms: a line or device setting, not a point's"}},
    ErrorCase{"another tool's key, of another level", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nslave = 3\n",
        {"p.toml:11:1: line[0].device[0].point[0].slave: unknown key; did you mean 'unit', a device setting?"}},
    ErrorCase{"a dotted key", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\nlimits.min = 3\n",
        {"p.toml:11:1: line[0].device[0].point[0].limits: unknown key"}},
    ErrorCase{"duplicate point names", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\n[[line.device.point]]\nname = \"p\"\ntable = \"holding\"\naddress = 1\n",
        {"p.toml:12:8: line[0].device[0].point[1].name: duplicate point name 'p', first at line 8"}},
    ErrorCase{"overlapping a no_merge point", PointPrefix + "name = \"p\"\ntable = \"holding\"\naddress = 0\ntype = \"u32\"\nno_merge = true\n[[line.device.point]]\nname = \"q\"\ntable = \"holding\"\naddress = 1\n",
        {"p.toml:16:11: line[0].device[0].point[1].address: 'q' overlaps no_merge point 'p' (holding 0..1), which is read alone"}}
));
// clang-format on

TEST(PlanReader, CollectsEveryErrorInTheFilesOrder)
{
    // One plan with errors at every level. It checks that reading goes on after each error and
    // that all of them are reported.
    const std::vector<std::string> errors = errorsOf(R"([[line]]
name = "l"
tcp = "h"
baud = 9600
[[line.device]]
name = "d"
unit = 0
zeta = 1
alpha = 2
[[line.device.point]]
name = "p"
table = "coil"
address = 70000
type = "f32"
)");
    // Errors come in file order, not grouped by kind or sorted: zeta comes before alpha as
    // written. The f32 on a coil is still reported after the address 70000 is already out of
    // range.
    EXPECT_EQ(errors,
        (std::vector<std::string> {
            "p.toml:4:8: line[0].baud: only for rtu and rtu_tcp lines; a tcp line has no serial side",
            "p.toml:7:8: line[0].device[0].unit: 0 is the broadcast address, which never replies: poll a unit 1..247",
            "p.toml:8:1: line[0].device[0].zeta: unknown key",
            "p.toml:9:1: line[0].device[0].alpha: unknown key",
            "p.toml:13:11: line[0].device[0].point[0].address: 70000 is out of range 0..65535",
            "p.toml:14:8: line[0].device[0].point[0].type: a coil point is one bit (type = \"bool\", or no type); 'f32' needs a holding or input register",
        }));
}

// A u32 at 0 covers registers 0..1, and "low" reads register 1. Overlap is only an error next to a
// no_merge point, as the table's last case shows.
TEST(PlanReader, OverlappingPointsWithoutNoMergeAreFine)
{
    const Plan plan = planOf(PointPrefix + R"(name = "whole"
table = "holding"
address = 0
type = "u32"
[[line.device.point]]
name = "low"
table = "holding"
address = 1
)");
    EXPECT_EQ(plan.lines[0].devices[0].points.size(), 2u);
}

// A file that cannot be opened gives a single error. Its text has the path, "cannot be read" and
// the system's message, with no line or column.
TEST(PlanReader, UnreadableFileIsOneError)
{
    // The path is not expected to exist, so opening it fails with "No such file or directory".
    PlanReadResult result = readPlanFile("/nonexistent/plan.toml");
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(formatPlanError(result.errors[0]), "/nonexistent/plan.toml: cannot be read: No such file or directory");
}
