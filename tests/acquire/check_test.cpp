// --check: the request plan of each example, and every error of a broken plan with its place.

#include "acquire/check.h"
#include "acquire/plan_reader.h"
#include "acquire/request_merge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kalvenor::acquire;

namespace {

// The exit status of one runCheck call and the text it wrote to each stream.
struct Checked
{
    int status;
    std::string out;
    std::string err;
};

// String streams stand in for the real output, so the tests can compare exact text.
Checked check(const std::string& path)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = runCheck(path, out, err);
    return { status, out.str(), err.str() };
}

const std::string Examples = KALVENOR_EXAMPLES_DIR;
const std::string Plans = KALVENOR_TEST_PLANS_DIR;

} // namespace

// A serial-line plan succeeds with an empty error stream. The output shows a summary, one line per
// merged block with its points, and the request counts and bus time per cycle.
TEST(Check, MeterOnASerialLine)
{
    const Checked c = check(Examples + "/meter-rtu.toml");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_NE(c.out.find(": 1 line, 3 devices, 13 points\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("line switchboard: rtu /dev/ttyUSB0 9600 8N1\n"), std::string::npos);
    EXPECT_NE(c.out.find("    input 0..11 (12 registers) every 1 s: voltage_l1, voltage_l2, "
                         "voltage_l3, current_l1, current_l2, current_l3\n"),
        std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("    holding 0..1 (2 registers) every 10 s: humidity, temperature\n"),
        std::string::npos);
    // Merging serves 13 points with 7 requests instead of one request each.
    EXPECT_NE(c.out.find("  requests per cycle: 7 merged, 13 one per point"), std::string::npos);
    EXPECT_NE(c.out.find("  bus time per cycle at 9600 8N1: "), std::string::npos);
}

TEST(Check, InverterOverTcp)
{
    const Checked c = check(Examples + "/inverter-tcp.toml");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("line roof-pv: tcp 192.168.1.50:502\n"), std::string::npos) << c.out;
    // A block may span registers no point uses: here 10 are read and 4 of them serve nothing.
    EXPECT_NE(c.out.find("    holding 40085..40094 (10 registers, 4 unused) every 5 s: "
                         "ac_voltage_l1, ac_power, ac_frequency\n"),
        std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("    holding 40004..40035 (32 registers) every 1 h: manufacturer, model\n"),
        std::string::npos);
    EXPECT_NE(c.out.find("  requests per cycle: 8 merged, 11 one per point"), std::string::npos);
    // A TCP line reports request counts but no bus-time estimate.
    EXPECT_EQ(c.out.find("bus time"), std::string::npos); // TCP: counts only
}

TEST(Check, PlcBehindAGateway)
{
    const Checked c = check(Examples + "/plc-rtu-tcp.toml");
    EXPECT_EQ(c.status, 0) << c.err;
    // An RTU line behind a gateway shows both the network address and the serial settings, and its
    // bus time uses those settings.
    EXPECT_NE(c.out.find("line pump-station: rtu_tcp 10.20.0.15:4001, gateway's serial side "
                         "19200 8E1\n"),
        std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("    holding 110 (1 register) every 500 ms: auto_mode, active_pump, "
                         "fault_code\n"),
        std::string::npos);
    // A no_merge point is shown with that flag in a block of its own.
    EXPECT_NE(c.out.find("    holding 300 (1 register) every 10 s, no_merge: "
                         "events_since_last_read\n"),
        std::string::npos);
    EXPECT_NE(c.out.find("    discrete 0..2 (3 bits) every 500 ms: level_high, level_low, "
                         "pump_1_tripped\n"),
        std::string::npos);
    EXPECT_NE(c.out.find("  bus time per cycle at 19200 8E1: "), std::string::npos);
}

TEST(Check, BrokenPlanPrintsEveryErrorWithItsPlaceAndReturns2)
{
    const std::string path = Plans + "/broken.toml";
    const Checked c = check(path);
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.out, "");
    // Every error is reported, each as path:line:column, the key path and a reason, in file order,
    // followed by a count line. An unknown key also gets a suggestion.
    EXPECT_EQ(c.err,
        path + ":6:10: line[0].parity: 'evn' is not a parity: none, even or odd\n"
            + path + ":7:1: line[0].timout_ms: unknown key; did you mean 'timeout_ms'?\n"
            + path + ":11:10: line[0].device[0].unit: 0 is the broadcast address, which never replies: poll a unit 1..247\n"
            + path + ":17:12: line[0].device[0].point[0].type: a coil point is one bit (type = \"bool\", or no type); 'f32' needs a holding or input register\n"
            + path + ":20:12: line[0].device[0].point[1].name: duplicate point name 'voltage_l1', first at line 14\n"
            + path + ":22:15: line[0].device[0].point[1].address: f32 at 65535 takes 2 registers, past the last address 65535\n"
            + path + ":24:16: line[0].device[0].point[1].writable: input is read-only; only coil and holding points can be written\n"
            + path + ": 7 errors\n");
}

TEST(Check, MissingFile)
{
    const Checked c = check("/nonexistent/plan.toml");
    EXPECT_EQ(c.status, 2);
    // A file that cannot be read has no position: only the path, the reason and a count of one.
    EXPECT_EQ(c.err, "/nonexistent/plan.toml: cannot be read: No such file or directory\n/nonexistent/plan.toml: 1 error\n");
}

TEST(Check, SyntaxError)
{
    const Checked c = check(Plans + "/syntax.toml");
    EXPECT_EQ(c.status, 2);
    // rfind at 0 checks only that the error stream begins with this text; the rest of the parser's
    // message is not pinned.
    EXPECT_EQ(c.err.rfind(Plans + "/syntax.toml:4:15: syntax: Error while parsing table header: expected ']'", 0), 0u) << c.err;
}

TEST(Check, DirectoryIsNoPlan)
{
    const Checked c = check(Plans);
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.err, Plans + ": cannot be read: a directory, not a plan file\n" + Plans + ": 1 error\n");
}

// The examples cut short and with bytes replaced: the reader never fails to give a plan or its
// errors with a place, and a plan it accepts merges into blocks that serve each point once.
TEST(Check, MutatedExamplesGiveAPlanOrPlacedErrors)
{
    // Both counts must be nonzero at the end, so the variants exercise both the accepting and the
    // refusing path.
    std::size_t accepted = 0;
    std::size_t refused = 0;
    for (const char* name : { "meter-rtu.toml", "inverter-tcp.toml", "plc-rtu-tcp.toml" }) {
        std::ifstream in(Examples + "/" + name, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string original = buffer.str();
        ASSERT_FALSE(original.empty());
        std::vector<std::string> variants;
        // At every 11th byte one prefix is cut and eight copies are made with that byte replaced.
        // A 30-byte file gives positions 0, 11 and 22: three prefixes, the first of them empty,
        // and 24 replacements.
        for (std::size_t at = 0; at < original.size(); at += 11) {
            variants.push_back(original.substr(0, at));
            for (char c : { '"', '[', '9', '=', '\n', '-', 'x', '.' }) {
                std::string changed = original;
                changed[at] = c;
                variants.push_back(changed);
            }
        }
        for (const std::string& text : variants) {
            const PlanReadResult result = readPlanText(text, name);
            if (!result.ok()) {
                ++refused;
                for (const PlanError& error : result.errors) {
                    // Each error of a refused text must have a line and column of at least 1 and a
                    // non-empty reason.
                    ASSERT_GE(error.position.line, 1) << formatPlanError(error);
                    ASSERT_GE(error.position.column, 1) << formatPlanError(error);
                    ASSERT_FALSE(error.reason.empty());
                }
                continue;
            }
            ++accepted;
            for (const LinePlan& line : result.plan.lines) {
                for (const DevicePlan& device : line.devices) {
                    std::vector<int> served(device.points.size(), 0);
                    for (const Block& block : planBlocks(device)) {
                        // The size limit of a block depends on whether its table holds bits or
                        // registers.
                        const int limit = isBitTable(block.table) ? device.timing.maxBits
                                                                  : device.timing.maxRegisters;
                        // A block may exceed the limit only when it serves a single point.
                        EXPECT_TRUE(block.count <= limit || block.points.size() == 1);
                        for (std::size_t index : block.points) {
                            ++served[index];
                            const PointPlan& p = device.points[index];
                            EXPECT_EQ(p.table, block.table);
                            EXPECT_GE(p.address, block.start);
                            // Each point of a block must be in the block's table and lie entirely
                            // within its range.
                            EXPECT_LE(p.address + p.count, block.start + block.count);
                        }
                    }
                    // Each point of the device must be served by exactly one block: none missed,
                    // none read twice.
                    for (int n : served)
                        EXPECT_EQ(n, 1);
                }
            }
            for (const LinePlan& line : result.plan.lines)
                EXPECT_GE(estimateCycle(line).requestsPerPoint, estimateCycle(line).requestsMerged);
        }
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}
