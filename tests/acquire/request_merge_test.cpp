// The request merger as a table: points' addresses in, blocks out, under gaps, limits and
// no_merge; and the bus time of a cycle from frame sizes and the line's framing.

#include "acquire/request_merge.h"

#include "protocol/line_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace kalvenor;
using namespace kalvenor::acquire;

namespace {

// One point: table, address, registers (bits), interval, no_merge.
struct P
{
    Table table = Table::Holding;
    int address = 0;
    int count = 1;
    std::int64_t intervalMs = 1000;
    bool noMerge = false;
};

// Builds a holding-register point that can merge, with a default interval of 1000 ms; most cases
// are written with this helper.
P h(int address, int count = 1, std::int64_t intervalMs = 1000)
{
    return { Table::Holding, address, count, intervalMs, false };
}
// Same as h but with noMerge set. The cases show that such a point always gets a block of its own
// and is never bridged by a gap in its own table.
P lonely(int address, int count = 1)
{
    return { Table::Holding, address, count, 1000, true };
}
P in(int address, int count = 1)
{
    return { Table::Input, address, count, 1000, false };
}
P coil(int address)
{
    return { Table::Coil, address, 1, 1000, false };
}
P discrete(int address)
{
    return { Table::Discrete, address, 1, 1000, false };
}

// Turns the table's points into a DevicePlan under one device. Each point is named "p" plus its
// index, and blocksOf prints that same index, so a block's indices are positions in the case's
// points vector.
DevicePlan deviceOf(const std::vector<P>& points, int maxGap, int maxRegisters, int maxBits)
{
    DevicePlan device;
    device.name = "d";
    device.timing.maxGap = maxGap;
    device.timing.maxRegisters = maxRegisters;
    device.timing.maxBits = maxBits;
    for (std::size_t i = 0; i < points.size(); ++i) {
        PointPlan point;
        point.name = "p" + std::to_string(i);
        point.table = points[i].table;
        // Cast to the plan's 16-bit address. The cases keep addresses within 0..65535; "the last
        // addresses" reaches 65531+5, ending at 65535.
        point.address = static_cast<std::uint16_t>(points[i].address);
        point.count = points[i].count;
        point.intervalMs = points[i].intervalMs;
        point.noMerge = points[i].noMerge;
        device.points.push_back(point);
    }
    return device;
}

// "holding 0+10 @1000 [0 1]": table, start, count, interval, the points' indices.
std::vector<std::string> blocksOf(const DevicePlan& device)
{
    std::vector<std::string> lines;
    // Lines are built in the order planBlocks returns them, and the expectations compare the whole
    // vector. So the order of blocks, and of points inside a block, is part of what each case
    // checks.
    for (const Block& block : planBlocks(device)) {
        std::string text = std::string(tableName(block.table)) + " " + std::to_string(block.start)
            + "+" + std::to_string(block.count) + " @" + std::to_string(block.intervalMs) + " [";
        for (std::size_t i = 0; i < block.points.size(); ++i)
            text += (i ? " " : "") + std::to_string(block.points[i]);
        lines.push_back(text + "]");
    }
    return lines;
}

// One row of the merge table: the points as written, the device's three limits, and the exact
// block lines expected.
struct MergeCase
{
    const char* what;
    // Index order here is what block lines refer to. In "written out of order", h(4) is index 0,
    // so the merged block reads "[1 2 0]" in address order.
    std::vector<P> points;
    // Largest run of unread addresses that may be bridged. For example, h(0,2) ends at 1 and
    // h(7,2) starts at 7, leaving 2..6, a gap of 5. With 5 they merge into 0+9; with h(8,2) the
    // gap is 6 and they split.
    int maxGap;
    // Upper limit on a register block's span, gap included. For example, 0+2 and 5+2 would make
    // 0+7, above 6, so they split even though max_gap 10 allows the gap. 60+65 reaching exactly
    // 125 still merges. A single point larger than the limit is read alone.
    int maxRegisters;
    // Span limit for coil and discrete blocks, counted in bits. Five coils with 4 give 0+4 and
    // 4+1, while max_registers 1 does not cap discrete reads.
    int maxBits;
    // Expected lines in blocksOf's format. In these cases the 1000 ms blocks are listed before the
    // 5000 ms ones, and tables come in the order coil, discrete, holding, input.
    std::vector<std::string> blocks;
};

// googletest finds this printer by argument lookup and uses it to show a failing parameter by its
// description instead of its bytes.
void PrintTo(const MergeCase& c, std::ostream* os)
{
    *os << c.what;
}

// Empty fixture; it exists only so TEST_P and INSTANTIATE_TEST_SUITE_P have a suite type to bind
// the MergeCase rows to.
class Merging : public testing::TestWithParam<MergeCase>
{
};

TEST_P(Merging, GivesTheBlocks)
{
    const MergeCase& c = GetParam();
    // Whole vectors are compared, so an extra, missing or reordered block fails, and the case's
    // text is streamed into the message.
    EXPECT_EQ(blocksOf(deviceOf(c.points, c.maxGap, c.maxRegisters, c.maxBits)), c.blocks)
        << c.what;
}

} // namespace

// clang-format off
INSTANTIATE_TEST_SUITE_P(Requests, Merging, testing::Values(
    MergeCase{"no points", {}, 0, 125, 2000, {}},
    MergeCase{"one point", {h(7)}, 0, 125, 2000, {"holding 7+1 @1000 [0]"}},
    MergeCase{"adjacent points merge without a gap",
        {h(0, 2), h(2, 2), h(4)}, 0, 125, 2000, {"holding 0+5 @1000 [0 1 2]"}},
    MergeCase{"written out of order, read in address order",
        {h(4), h(0, 2), h(2, 2)}, 0, 125, 2000, {"holding 0+5 @1000 [1 2 0]"}},
    MergeCase{"a gap of one is not bridged with max_gap 0",
        {h(0), h(2)}, 0, 125, 2000, {"holding 0+1 @1000 [0]", "holding 2+1 @1000 [1]"}},
    MergeCase{"a gap up to max_gap is bridged",
        {h(0, 2), h(7, 2)}, 5, 125, 2000, {"holding 0+9 @1000 [0 1]"}},
    MergeCase{"a gap just over max_gap is not",
        {h(0, 2), h(8, 2)}, 5, 125, 2000, {"holding 0+2 @1000 [0]", "holding 8+2 @1000 [1]"}},
    MergeCase{"overlapping points share a block",
        {h(10, 2), h(11), h(10, 4)}, 0, 125, 2000, {"holding 10+4 @1000 [0 2 1]"}},
    MergeCase{"two fields of one register share it",
        {h(3), h(3)}, 0, 125, 2000, {"holding 3+1 @1000 [0 1]"}},
    MergeCase{"max_registers splits a run",
        {h(0, 2), h(2, 2), h(4, 2), h(6, 2)}, 0, 4, 2000,
        {"holding 0+4 @1000 [0 1]", "holding 4+4 @1000 [2 3]"}},
    MergeCase{"a block ends exactly at max_registers",
        {h(0, 60), h(60, 65), h(125)}, 0, 125, 2000,
        {"holding 0+125 @1000 [0 1]", "holding 125+1 @1000 [2]"}},
    MergeCase{"the gap counts against max_registers",
        {h(0, 2), h(5, 2)}, 10, 6, 2000, {"holding 0+2 @1000 [0]", "holding 5+2 @1000 [1]"}},
    MergeCase{"overlap beyond the limit splits",
        {h(0, 4), h(3, 4)}, 0, 4, 2000, {"holding 0+4 @1000 [0]", "holding 3+4 @1000 [1]"}},
    MergeCase{"a point alone larger than the limit is still read",
        {h(0, 4), h(4)}, 0, 2, 2000, {"holding 0+4 @1000 [0]", "holding 4+1 @1000 [1]"}},
    MergeCase{"no_merge: a block of its own, even adjacent",
        {h(0), lonely(1), h(2)}, 0, 125, 2000,
        {"holding 0+1 @1000 [0]", "holding 1+1 @1000 [1]", "holding 2+1 @1000 [2]"}},
    MergeCase{"no_merge is never bridged over",
        {h(0), lonely(5), h(10)}, 20, 125, 2000,
        {"holding 0+1 @1000 [0]", "holding 5+1 @1000 [1]", "holding 10+1 @1000 [2]"}},
    MergeCase{"no_merge at another interval is not bridged over either",
        {h(0, 1, 5000), lonely(5), h(10, 1, 5000)}, 20, 125, 2000,
        {"holding 5+1 @1000 [1]", "holding 0+1 @5000 [0]", "holding 10+1 @5000 [2]"}},
    MergeCase{"no_merge in another table is no barrier",
        {h(0), {Table::Input, 5, 1, 1000, true}, h(10)}, 20, 125, 2000,
        {"holding 0+11 @1000 [0 2]", "input 5+1 @1000 [1]"}},
    MergeCase{"points around no_merge merge on each side",
        {h(0), h(1), lonely(2, 2), h(4), h(6)}, 1, 125, 2000,
        {"holding 0+2 @1000 [0 1]", "holding 2+2 @1000 [2]", "holding 4+3 @1000 [3 4]"}},
    MergeCase{"intervals do not merge",
        {h(0, 1, 1000), h(1, 1, 5000), h(2, 1, 1000)}, 0, 125, 2000,
        {"holding 0+1 @1000 [0]", "holding 2+1 @1000 [2]", "holding 1+1 @5000 [1]"}},
    MergeCase{"intervals bridge what the other interval reads",
        {h(0, 1, 1000), h(1, 1, 5000), h(2, 1, 1000)}, 1, 125, 2000,
        {"holding 0+3 @1000 [0 2]", "holding 1+1 @5000 [1]"}},
    MergeCase{"tables do not merge, ordered coil, discrete, holding, input",
        {in(0), h(0), discrete(0), coil(0)}, 0, 125, 2000,
        {"coil 0+1 @1000 [3]", "discrete 0+1 @1000 [2]", "holding 0+1 @1000 [1]", "input 0+1 @1000 [0]"}},
    MergeCase{"coils merge up to max_bits",
        {coil(0), coil(1), coil(2), coil(3), coil(4)}, 0, 125, 4,
        {"coil 0+4 @1000 [0 1 2 3]", "coil 4+1 @1000 [4]"}},
    MergeCase{"coils bridge gaps in bits",
        {coil(0), coil(15)}, 14, 125, 2000, {"coil 0+16 @1000 [0 1]"}},
    MergeCase{"max_registers does not limit bits",
        {discrete(0), discrete(1), discrete(2)}, 0, 1, 2000, {"discrete 0+3 @1000 [0 1 2]"}},
    MergeCase{"the last addresses",
        {h(65532, 4), h(65531)}, 0, 125, 2000, {"holding 65531+5 @1000 [1 0]"}},
    MergeCase{"a long run in 125-register requests",
        {h(0, 100), h(100, 100), h(200, 100)}, 0, 125, 2000,
        {"holding 0+100 @1000 [0]", "holding 100+100 @1000 [1]", "holding 200+100 @1000 [2]"}}
));
// clang-format on

TEST(Merging, IsDeterministicWhateverTheOrderOfPoints)
{
    // Mixes tables, intervals, a gap of 3, a no_merge point and overlapping neighbours, so that
    // the ordering rules of planBlocks all come into play.
    std::vector<P> points = { h(9), h(0, 2), coil(3), h(2, 2, 500), lonely(20), in(4, 4), h(5) };
    const std::vector<std::string> first = blocksOf(deviceOf(points, 3, 125, 2000));
    for (int round = 0; round < 5; ++round) {
        // Moves the first point to the end each round. Five rounds on seven points never come back
        // to the starting order, so every round is a new input order.
        std::rotate(points.begin(), points.begin() + 1, points.end());
        std::vector<std::string> blocks = blocksOf(deviceOf(points, 3, 125, 2000));
        // Indices follow the points; compare the shapes only.
        for (std::string& b : blocks)
            b = b.substr(0, b.find('['));
        // The expected shapes are recomputed from the first order, with indices stripped the same
        // way so that only table, start, count and interval are compared.
        std::vector<std::string> expected = first;
        for (std::string& b : expected)
            b = b.substr(0, b.find('['));
        EXPECT_EQ(blocks, expected);
    }
}

TEST(BusTime, CharacterBitsFollowTheFraming)
{
    SerialPortConfig serial;
    // A default-built config gives 10 bits: start, 8 data, no parity, 1 stop. Each later step
    // changes one setting and adds or removes bits from that sum.
    EXPECT_EQ(serialCharacterBits(serial), 10); // 8N1
    serial.parity = 2;
    EXPECT_EQ(serialCharacterBits(serial), 11); // 8E1
    serial.stopBits = 2.0f;
    EXPECT_EQ(serialCharacterBits(serial), 12); // 8E2
    serial.parity = 0;
    serial.dataBits = 7;
    EXPECT_EQ(serialCharacterBits(serial), 10); // 7N2
}

TEST(BusTime, FrameSizes)
{
    // An RTU read request is address, function, start (2), count (2) and CRC (2), 8 bytes for any
    // table. The reply is address, function, byte count, the data and CRC, so one register gives 5
    // + 2 = 7.
    EXPECT_EQ(rtuReadFrameSizes(Table::Holding, 1).request, 8);
    EXPECT_EQ(rtuReadFrameSizes(Table::Holding, 1).reply, 7);
    // 125 registers carry 250 data bytes, so 5 + 250 = 255.
    EXPECT_EQ(rtuReadFrameSizes(Table::Input, 125).reply, 255); // the largest RTU frame
    EXPECT_EQ(rtuReadFrameSizes(Table::Coil, 1).reply, 6);
    // Bits are packed eight to a byte: 1 or 8 coils take one data byte (6 in all), 9 take two (7),
    // and 2000 take 250 (255).
    EXPECT_EQ(rtuReadFrameSizes(Table::Coil, 8).reply, 6);
    EXPECT_EQ(rtuReadFrameSizes(Table::Discrete, 9).reply, 7);
    EXPECT_EQ(rtuReadFrameSizes(Table::Coil, 2000).reply, 255);
}

TEST(BusTime, OneReadAtTheLinesFraming)
{
    SerialPortConfig serial;
    serial.baudRate = 19200;
    // With 1 start, 8 data, even parity and 1 stop there are 11 bits per character, and 11e6 /
    // 19200 gives the microseconds per character.
    serial.parity = 2; // 11 bits a character: 572.92 us
    // 10 registers: 8 + 25 characters, two silences of 3.5 characters (2006 us each).
    EXPECT_EQ(rtuSilenceUs(serial), 2006);
    // Ten registers reply with 5 + 20 = 25 characters and the request is 8, so 33 characters. The
    // silence is 3.5 × 572.92 = 2005.2, and the expected 2006 shows it rounded up to whole
    // microseconds.
    EXPECT_NEAR(rtuReadUs(serial, Table::Holding, 10, 0), 33 * 11e6 / 19200 + 2 * 2006, 1e-6);
    // A gap adds its milliseconds.
    EXPECT_NEAR(rtuReadUs(serial, Table::Holding, 10, 5), 33 * 11e6 / 19200 + 2 * 2006 + 5000, 1e-6);
    // 9600 8N1, 16 coils: 8 + 7 characters of 1041.67 us, silences of 3646 us.
    serial.baudRate = 9600;
    serial.parity = 0;
    // Sixteen coils reply with 5 + 2 = 7 characters, and 3.5 × 1041.67 = 3645.8 becomes 3646.
    EXPECT_NEAR(rtuReadUs(serial, Table::Coil, 16, 0), 15 * 10e6 / 9600 + 2 * 3646, 1e-6);
    // Above 19200 baud the silence is 1750 us.
    serial.baudRate = 115200;
    // Two input registers reply with 5 + 4 = 9 characters, plus the 8 of the request, so 17. The
    // silence is the fixed 1750 us rather than 3.5 characters.
    EXPECT_NEAR(rtuReadUs(serial, Table::Input, 2, 0), 17 * 10e6 / 115200 + 2 * 1750, 1e-6);
}

TEST(BusTime, CycleOfALineMergedAndOnePerPoint)
{
    LinePlan line;
    line.kind = LinkKind::Rtu;
    line.serial.baudRate = 9600;
    // The first two points are adjacent at 1000 ms and merge into 0+4, while the third has its own
    // 2000 ms interval. That gives 2 merged requests against 3 per point.
    DevicePlan device = deviceOf({ h(0, 2), h(2, 2), h(4, 2, 2000) }, 0, 125, 2000);
    device.timing.gapMs = 10;
    line.devices.push_back(device);
    const CycleEstimate e = estimateCycle(line);
    EXPECT_TRUE(e.timed);
    EXPECT_EQ(e.requestsMerged, 2u); // 0..3 every second, 4..5 every two seconds
    EXPECT_EQ(e.requestsPerPoint, 3u);
    // Merged, 1 request a second plus 0.5 for the 2000 ms block makes 1.5. Per point, 2 + 0.5
    // makes 2.5.
    EXPECT_DOUBLE_EQ(e.requestsPerSecondMerged, 1.5);
    EXPECT_DOUBLE_EQ(e.requestsPerSecondPerPoint, 2.5);
    const double charUs = 10e6 / 9600;
    // Four registers reply with 5 + 8 = 13 characters, two with 5 + 4 = 9. Each request also
    // carries two silences and the device's 10 ms gap. charUs assumes 10-bit characters, so the
    // line's defaults are taken as 8N1.
    const double four = (8 + 13) * charUs + 2 * 3646 + 10000;
    const double two = (8 + 9) * charUs + 2 * 3646 + 10000;
    // The cycle is the time to issue each of the line's requests once, whatever its interval.
    // Merged that is one four-register read and one two-register read; per point it is three
    // two-register reads.
    EXPECT_NEAR(e.cycleMsMerged, (four + two) / 1000, 1e-9);
    EXPECT_NEAR(e.cycleMsPerPoint, 3 * two / 1000, 1e-9);
    // Load is seconds of bus time per second: each request's time multiplied by how often it runs.
    // The 2000 ms block counts at half.
    EXPECT_NEAR(e.loadMerged, four / 1e6 + two / 1e6 / 2, 1e-12);
    EXPECT_NEAR(e.loadPerPoint, 2 * two / 1e6 + two / 1e6 / 2, 1e-12);
}

TEST(BusTime, TcpLinesCountRequestsOnly)
{
    LinePlan line;
    line.kind = LinkKind::Tcp;
    // h(0) and h(1) merge and h(5) stands apart, so the request counts are still computed for TCP
    // while nothing is timed.
    line.devices.push_back(deviceOf({ h(0), h(1), h(5) }, 0, 125, 2000));
    CycleEstimate e = estimateCycle(line);
    EXPECT_FALSE(e.timed);
    EXPECT_EQ(e.requestsMerged, 2u);
    EXPECT_EQ(e.requestsPerPoint, 3u);
    // Untimed estimates leave the cycle at zero rather than estimating it.
    EXPECT_EQ(e.cycleMsMerged, 0.0);

    // RTU over TCP is timed only once the gateway's serial settings are marked known; the flag
    // alone switches timed on here.
    line.kind = LinkKind::RtuOverTcp;
    EXPECT_FALSE(estimateCycle(line).timed);
    line.gatewaySerialKnown = true;
    EXPECT_TRUE(estimateCycle(line).timed);
}
