/*
 * Tests the command-line parser by handing it argument lists and checking the outcome it returns
 * together with what it wrote to stdout and stderr. A helper puts a program name in front of the
 * arguments, runs parseCommandLine against two string streams and captures both texts. Each test
 * can then assert on the run flag, the exit code, the parsed Options and the exact output. The
 * cases cover refusals, a fully specified read, polling defaults, one-based addresses, write
 * encoding at the Modbus size limits, scan and identify settings, and help and version output.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kalvenor::cli {
namespace {

// Holds everything one parse produced, so a test can check the outcome and both streams from a
// single call.
struct Parsed
{
    ParseOutcome outcome;
    std::string out;
    std::string err;
};

// Parses args as if they had been typed after the program name. Fresh streams are used on each
// call, so no output carries over between parses.
Parsed parse(const std::vector<std::string>& args)
{
    // argv[0] is the program name, which is why every refusal is expected to begin with
    // "kalvenor-cli: ". The pointers point into the strings of args, and those strings outlive the
    // parse.
    std::vector<const char*> argv = {"kalvenor-cli"};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out;
    std::ostringstream err;
    Parsed p;
    // argc counts the program name too, so two arguments give an argc of 3.
    p.outcome = parseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

// Every refusal is one precise line plus where help is, exit status 2, and nothing on stdout.
TEST(CliOptions, RefusesBadArgumentsWithAPreciseMessage)
{
    // clang-format off
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{}, "A subcommand is required"},
        {{"read", "holding"}, "no link: give --tcp HOST[:PORT], --rtu DEVICE or --rtu-tcp HOST:PORT"},
        {{"read", "holding", "--tcp", "h", "--rtu", "/dev/x"}, "excludes --rtu"},
        {{"read", "registers", "--tcp", "h"}, "registers not in {coils,discrete,holding,input}"},
        {{"read", "holding", "--tcp", "h:0"}, "--tcp: port '0' is not a number of 1..65535"},
        {{"read", "holding", "--tcp", "h:x"}, "--tcp: port 'x' is not a number of 1..65535"},
        {{"read", "holding", "--tcp", ":502"}, "--tcp: no host in ':502'"},
        {{"read", "holding", "--tcp", "h", "--baud", "19200"}, "--baud applies to --rtu only"},
        {{"read", "holding", "--tcp", "h", "--rs485"}, "--rs485 applies to --rtu only"},
        {{"read", "holding", "--rtu", "/dev/x", "--parity", "mark"}, "--parity: mark not in {none,even,odd}"},
        {{"read", "holding", "--rtu", "/dev/x", "--handshake", "dsr"}, "--handshake: dsr not in"},
        {{"read", "holding", "--rtu", "/dev/x", "--data-bits", "6"}, "--data-bits: 6 not in {7,8}"},
        {{"read", "holding", "--rtu", "/dev/x", "--baud", "0"}, "--baud: Value 0 not in range"},
        {{"read", "holding", "--tcp", "h", "-u", "0"}, "--unit: 0 is outside 1..255"},
        {{"read", "holding", "--rtu", "/dev/x", "-u", "248"}, "--unit: 248 is outside 1..247"},
        {{"read", "holding", "--rtu", "/dev/x", "-u", "5-2"}, "--unit: range 5-2 runs backwards"},
        {{"read", "holding", "--rtu", "/dev/x", "-u", "1,,2"}, "--unit: '' is not a unit id"},
        {{"read", "holding", "--tcp", "h", "-n", "126"}, "--quantity: 126; FC03 reads at most 125 registers"},
        {{"read", "input", "--tcp", "h", "-n", "63", "-t", "f32"},
            "--quantity: 63 f32 values need 126 registers; FC04 reads at most 125 registers"},
        {{"read", "coils", "--tcp", "h", "-n", "2001"}, "--quantity: 2001; FC01 reads at most 2000 bits"},
        {{"read", "holding", "--tcp", "h", "-n", "0"}, "--quantity: 0 is below 1"},
        {{"read", "holding", "--tcp", "h", "-a", "65535", "-n", "2"},
            "--quantity: 2 items from address 65535 run past the last address"},
        {{"read", "holding", "--tcp", "h", "-a", "65536"}, "--address: 65536 is outside 0..65535"},
        {{"read", "holding", "--tcp", "h", "--one-based", "-a", "0"}, "--address: 0 is outside 1..65536 (counting from 1)"},
        {{"read", "holding", "--tcp", "h", "-t", "float"}, "--type: 'float' is none of u16"},
        {{"read", "holding", "--tcp", "h", "-o", "ACBD"}, "--order: 'ACBD' is none of ABCD CDAB BADC DCBA"},
        {{"read", "coils", "--tcp", "h", "-t", "f32"}, "--type and --order apply to registers"},
        {{"read", "holding", "--tcp", "h", "-i", "-5"}, "--interval: Value -5 not in range"},
        {{"read", "holding", "--tcp", "h", "--timeout", "0"}, "--timeout: Value 0 not in range"},
        {{"read", "holding", "--tcp", "h", "--format", "xml"}, "--format: xml not in {table,csv,jsonl}"},
        {{"write", "register", "--tcp", "h", "70000"}, "value 1: out of range for u16 (0..65535): '70000'"},
        {{"write", "register", "--tcp", "h", "1", "2"}, "'write register' takes one value"},
        {{"write", "register", "--tcp", "h", "-t", "f32", "1.5"}, "'write register' takes a one-register type"},
        {{"write", "registers", "--tcp", "h", "-t", "s16", "1", "x"}, "value 2: not a number: 'x'"},
        {{"write", "registers", "--tcp", "h", "-t", "ascii", "-n", "2", "Hello"},
            "value 1: string too long: 5 characters for 2 registers"},
        {{"write", "coil", "--tcp", "h", "2"}, "value 1: '2' is not a coil state"},
        {{"write", "coil", "--tcp", "h", "1", "0"}, "'write coil' takes one value"},
        {{"write", "coils", "--tcp", "h", "--fc16", "1"}, "--fc16 applies to 'write register' only"},
        {{"write", "register", "--tcp", "h", "-u", "1,2", "5"}, "--unit: a write goes to one unit"},
        {{"write", "register", "--rtu", "/dev/x", "-u", "248", "5"}, "--unit: 248 is outside 0..247"},
        {{"write", "register", "--tcp", "h"}, "values is required"},
        {{"rw", "--tcp", "h", "1"}, "--write-address is required"},
        {{"id", "--tcp", "h", "--level", "full"}, "--level: full not in {basic,regular,extended}"},
        {{"scan", "--tcp", "h", "--bauds", "9600"}, "--bauds applies to --rtu only"},
        {{"scan", "--rtu", "/dev/x", "--bauds", "9600,fast"}, "--bauds: 'fast' is not a rate"},
        {{"scan", "--rtu", "/dev/x", "--parities", "none,mark"}, "--parities: 'mark' is none of"},
        {{"scan", "--rtu", "/dev/x", "-u", "0-5"}, "--unit: 0 is outside 1..247"},
    };
    // clang-format on
    for (const auto& [args, message] : rows) {
        // Echoes the row's arguments into each failed expectation, so the failing row can be found
        // among the many.
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        const auto p = parse(args);
        EXPECT_FALSE(p.outcome.run) << line;
        EXPECT_EQ(p.outcome.exitCode, ExitUsage) << line;
        // Uses a substring match, not equality, so a row such as "--handshake: dsr not in" can
        // leave out the list of choices.
        EXPECT_NE(p.err.find(message), std::string::npos) << line << "\n" << p.err;
        // rfind starting at position 0 can only match at the very start, so this checks a prefix.
        EXPECT_EQ(p.err.rfind("kalvenor-cli: ", 0), 0u) << line << "\n" << p.err;
        EXPECT_NE(p.err.find("--help' for more information."), std::string::npos) << line;
        // A refusal must leave stdout empty, so that scripts reading stdout see no partial output.
        EXPECT_EQ(p.out, "") << line;
    }
}

TEST(CliOptions, ReadTakesLinkUnitsDataAndPolling)
{
    // Gives nearly every read and serial option at once, so a single parse shows that none of them
    // overrides another.
    const auto p = parse({"read", "input", "--rtu", "/dev/ttyUSB0", "--baud", "19200", "--parity",
        "even", "--stop-bits", "2", "--handshake", "rtscts", "--rs485", "-u", "1-3,7", "-a", "100",
        "-n", "4", "-t", "f64", "-o", "dcba", "-i", "250", "-c", "10", "-f", "jsonl", "--timeout",
        "300", "--retries", "2", "-v"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    const Options& o = p.outcome.options;
    EXPECT_EQ(o.command, Command::Read);
    EXPECT_EQ(o.table, Table::Input);
    EXPECT_EQ(o.link.kind, LinkKind::Rtu);
    EXPECT_EQ(o.link.serial.name, "/dev/ttyUSB0");
    EXPECT_EQ(o.link.serial.baudRate, 19200);
    // Even parity is stored as 2. That agrees with describe's "8E2": 8 data bits by default, E for
    // even, 2 stop bits.
    EXPECT_EQ(o.link.serial.parity, 2);
    EXPECT_EQ(o.link.serial.stopBits, 2.0f);
    EXPECT_EQ(o.link.serial.handshake, HandshakeRtsCts);
    EXPECT_TRUE(o.link.rs485);
    EXPECT_EQ(o.link.describe(), "rtu /dev/ttyUSB0 19200 8E2");
    // The unit list "1-3,7" expands each range in place and keeps the order: 1, 2, 3, 7.
    EXPECT_EQ(o.units, (std::vector<int> {1, 2, 3, 7}));
    EXPECT_EQ(o.address, 100);
    EXPECT_EQ(o.quantity, 4);
    // registerCount multiplies the quantity by the width of the type: 4 f64 values × 4 registers =
    // 16.
    EXPECT_EQ(o.registerCount(), 16);
    EXPECT_EQ(o.type, DataType::F64);
    EXPECT_EQ(o.order, WordOrder::DCBA);
    EXPECT_EQ(o.intervalMs, 250);
    EXPECT_EQ(o.count, 10);
    EXPECT_EQ(o.format, OutputFormat::Jsonl);
    EXPECT_EQ(o.timeoutMs, 300);
    EXPECT_EQ(o.retries, 2);
    EXPECT_TRUE(o.verbose);
}

// Each row gives the extra options, then the expected interval, count and polling(). With no
// options the result is a one-shot read (interval -1, count 1). A count given alone defaults the
// interval to 1000 ms. A count of 0 means polling goes on until interrupted.
TEST(CliOptions, PollingDefaults)
{
    // clang-format off
    const std::vector<std::tuple<std::vector<std::string>, std::int64_t, std::int64_t, bool>> rows = {
        {{},                   -1,   1, false}, // one shot
        {{"-i", "100"},        100,  0, true},  // until interrupted
        {{"-i", "0", "-c", "5"}, 0,  5, true},  // back to back
        {{"-c", "3"},          1000, 3, true},  // a count alone polls once a second
        {{"-c", "0"},          1000, 0, true},
    };
    // clang-format on
    for (const auto& [extra, interval, count, polling] : rows) {
        // Starts from a minimal valid read so that only the row's options change the result.
        std::vector<std::string> args = {"read", "holding", "--tcp", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto p = parse(args);
        ASSERT_TRUE(p.outcome.run) << p.err;
        EXPECT_EQ(p.outcome.options.intervalMs, interval);
        EXPECT_EQ(p.outcome.options.count, count);
        EXPECT_EQ(p.outcome.options.polling(), polling);
    }
}

TEST(CliOptions, OneBasedAddressesBecomeProtocolAddresses)
{
    const auto p = parse({"read", "holding", "--tcp", "h:1502", "--one-based", "-a", "40001"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    // --one-based subtracts one, so 40001 becomes protocol address 40000. The explicit port 1502
    // appears in describe.
    EXPECT_EQ(p.outcome.options.address, 40000);
    EXPECT_EQ(p.outcome.options.link.describe(), "tcp h:1502");
    // 65536 is the top of the one-based range 1..65536 and maps to the last protocol address,
    // 65535.
    const auto last = parse({"read", "holding", "--tcp", "h", "--one-based", "-a", "65536"});
    ASSERT_TRUE(last.outcome.run) << last.err;
    EXPECT_EQ(last.outcome.options.address, 65535);
}

TEST(CliOptions, WritesAreEncodedBeforeAnythingIsOpened)
{
    // s32 with CDAB puts the low word first. -5 is 0xFFFFFFFB, giving FFFB, FFFF. 70000 is
    // 0x00011170, giving 1170, 0001. Unit 0 is accepted here because writes allow 0..247.
    auto p = parse({"write", "registers", "--rtu-tcp", "gw:4001", "-u", "0", "-a", "10", "-t",
        "s32", "-o", "CDAB", "-5", "70000"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.outcome.options.link.describe(), "rtu-tcp gw:4001");
    EXPECT_EQ(p.outcome.options.units, std::vector<int> {0});
    EXPECT_EQ(p.outcome.options.writeRegisters,
        (std::vector<std::uint16_t> {0xFFFB, 0xFFFF, 0x1170, 0x0001}));

    // Negative numbers are values, not options.
    p = parse({"write", "register", "--tcp", "h", "-t", "s16", "-1"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.outcome.options.writeRegisters, std::vector<std::uint16_t> {0xFFFF});

    // Coil states are accepted as digits or words, including upper case, which is why "TRUE"
    // counts as on.
    p = parse({"write", "coils", "--tcp", "h", "1", "off", "TRUE", "0"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.outcome.options.writeBits, (std::vector<bool> {true, false, true, false}));

    // The hex type reads BEEF as the bare register value 0xBEEF, and --fc16 is kept as a flag.
    p = parse({"write", "register", "--tcp", "h", "--fc16", "-t", "hex", "BEEF"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_TRUE(p.outcome.options.fc16);
    EXPECT_EQ(p.outcome.options.writeRegisters, std::vector<std::uint16_t> {0xBEEF});

    p = parse({"write", "registers", "--tcp", "h", "-t", "ascii", "-n", "3", "ab"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    // ascii packs two characters per register, first character in the high byte: 'a' 0x61 and 'b'
    // 0x62 give 0x6162. The rest of the -n 3 registers are zero-filled.
    EXPECT_EQ(p.outcome.options.writeRegisters, (std::vector<std::uint16_t> {0x6162, 0, 0}));

    // The Modbus limits, exactly at the edge and one past it.
    std::vector<std::string> coils = {"write", "coils", "--tcp", "h"};
    // 1968 coils is exactly the FC15 limit and parses. The value pushed next makes 1969, which is
    // refused.
    coils.insert(coils.end(), 1968, "1");
    EXPECT_TRUE(parse(coils).outcome.run);
    coils.push_back("1");
    EXPECT_NE(
        parse(coils).err.find("1969 values; FC15 writes at most 1968 coils"), std::string::npos);
    std::vector<std::string> registers = {"write", "registers", "--tcp", "h"};
    // 123 u16 values fill 123 registers, the FC16 limit; one more value is refused.
    registers.insert(registers.end(), 123, "7");
    EXPECT_TRUE(parse(registers).outcome.run);
    registers.push_back("7");
    EXPECT_NE(parse(registers).err.find("the values take 124 registers; FC16 writes at most 123"),
        std::string::npos);
    std::vector<std::string> rw = {"rw", "--tcp", "h", "-w", "0", "-t", "u32"};
    // 61 u32 values take 61 × 2 = 122 registers, one over the FC23 write limit of 121.
    rw.insert(rw.end(), 61, "1");
    EXPECT_NE(parse(rw).err.find("the values take 122 registers; FC23 writes at most 121"),
        std::string::npos);
}

TEST(CliOptions, ScanAndIdentify)
{
    auto p = parse({"scan", "--rtu", "/dev/x", "--bauds", "9600,19200", "--parities", "none,even"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    // Without -u, a scan covers every unit in 1..247, which gives 247 entries.
    EXPECT_EQ(p.outcome.options.units.size(), 247u);
    EXPECT_EQ(p.outcome.options.bauds, (std::vector<std::int64_t> {9600, 19200}));
    EXPECT_EQ(p.outcome.options.parities, (std::vector<int> {0, 2}));
    // timeoutGiven records whether --timeout appeared; here it did not.
    EXPECT_FALSE(p.outcome.options.timeoutGiven);

    // Unlike read, scan accepts --baud together with --tcp. Only --bauds is limited to --rtu.
    p = parse({"scan", "--tcp", "gw", "--baud", "19200", "-u", "1-3"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.outcome.options.units, (std::vector<int> {1, 2, 3}));

    // "info" is an alias that parses to Command::Identify. The level name is matched without
    // regard to case, and "Extended" gives 3.
    p = parse({"info", "--tcp", "h", "--level", "Extended", "-u", "2"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.outcome.options.command, Command::Identify);
    EXPECT_EQ(p.outcome.options.idLevel, 3);
}

// Help and version are not runs: they print to stdout and exit with ExitOk.
TEST(CliOptions, HelpAndVersionGoToStdoutAndExitZero)
{
    auto p = parse({"--version"});
    EXPECT_FALSE(p.outcome.run);
    EXPECT_EQ(p.outcome.exitCode, ExitOk);
    EXPECT_EQ(p.out, "kalvenor-cli 1.0.2\n");

    p = parse({"--help"});
    EXPECT_EQ(p.outcome.exitCode, ExitOk);
    EXPECT_EQ(p.err, "");
    // The general help must name each subcommand, including the id/info alias pair, and the text
    // "4 time-out".
    for (const char* sub : {"read", "write", "rw", "id, info", "scan", "4 time-out"})
        EXPECT_NE(p.out.find(sub), std::string::npos) << sub;

    p = parse({"read", "--help"});
    EXPECT_EQ(p.outcome.exitCode, ExitOk);
    EXPECT_NE(p.out.find("Usage: kalvenor-cli read"), std::string::npos) << p.out;
    // Subcommand help must contain no run of two blank lines.
    EXPECT_EQ(p.out.find("\n\n\n"), std::string::npos);
}

} // namespace
} // namespace kalvenor::cli
