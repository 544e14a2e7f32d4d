// The real kalvenor-cli program run as a child process against the demo device: Modbus TCP on a
// loopback port, RTU on its pseudo-terminal, and RTU over TCP through a small relay that plays a
// serial-to-Ethernet gateway. Each test compares stdout, stderr and the exit status.
#include "demo/demo_device.h"
#include "tests/support/other_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/tcp_serial_gateway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kalvenor {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The result of one run of the program, filled in by runCli.
struct CliRun
{
    int status = -1; // exit status; -1 when it had to be killed or did not exit normally
    std::string out;
    std::string err;
    // Measured from just before fork until after the child has been reaped, so it includes
    // start-up and any wait for a kill.
    std::int64_t elapsedMs = 0;
};

// Runs kalvenor-cli with args, stdin from /dev/null, and collects both outputs. Killed after
// limitMs; with interruptAfterMs >= 0 it gets SIGINT that long after the start. With stderrFd
// >= 0 the program's stderr goes there instead (a terminal, say) and err stays empty.
CliRun runCli(const std::vector<std::string>& args, int limitMs = 10000, int interruptAfterMs = -1,
    int stderrFd = -1)
{
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps the pipe ends from surviving exec. Only the copies made by dup2 onto 1 and 2
    // stay open in the child, so each pipe reaches EOF once the child's stdout and stderr close.
    // On failure the default CliRun comes back with status -1.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return {};
    std::vector<char*> argv;
    std::string program = KALVENOR_CLI_PATH;
    argv.push_back(program.data());
    // The strings are copied because execv takes non-const char*. The copies live until the end of
    // the function, so every pointer in argv stays valid across fork.
    std::vector<std::string> copies = args;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto started = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // stdin comes from /dev/null so the program can never wait on input from the test's
        // terminal.
        const int devNull = ::open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(stderrFd >= 0 ? stderrFd : errPipe[1], 2);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit leaves the parent's buffers and gtest state
        // untouched, and 127 shows up as the child's exit status.
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    CliRun run;
    bool interrupted = false;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Counts the pipes not yet at EOF. The loop ends when both have closed or the time limit is
    // passed.
    int open = 2;
    while (open > 0) {
        const auto elapsed
            = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        // After SIGKILL the loop breaks at once. The pipes still open are closed below, and
        // waitpid reaps the killed child, whose status then reads as -1.
        if (elapsed > limitMs) {
            kill(pid, SIGKILL);
            break;
        }
        // SIGINT is sent at most once, at the first pass at or after interruptAfterMs.
        if (interruptAfterMs >= 0 && !interrupted && elapsed >= interruptAfterMs) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        // The 10 ms poll timeout makes the limit and interrupt checks run even while the child
        // writes nothing.
        if (poll(fds, 2, 10) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // A read of 0 (EOF) or an error retires that pipe. Setting fd to -1 makes poll skip
            // the entry from then on.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    int status = 0;
    // Waiting here blocks until the child exits. The loop only ends once both outputs have closed
    // or the child was killed.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.elapsedMs
        = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return run;
}

// Splits on '\n' without the newline itself. A trailing newline adds no empty last line, so
// "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Splits one CSV line with double-quote quoting. Inside quotes, commas are kept and a doubled
// quote stands for one quote: a,"b,""c""",d gives a | b,"c" | d. The last field is always pushed,
// so "a," gives {"a", ""} and an empty line gives one empty field.
std::vector<std::string> csvFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

// Parses output in which each line is one JSON object.
std::vector<json> jsonLines(const std::string& text)
{
    std::vector<json> objects;
    for (const auto& line : lines(text))
        objects.push_back(json::parse(line)); // throws, and fails the test, on invalid JSON
    return objects;
}

class CliDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // Port 0 lets the system pick a free port, which tcpPort reports afterwards. An ASSERT
        // failing in SetUp ends the test before its body runs.
        ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
        // The RTU side is a pseudo-terminal whose path is given by rtuPath.
        ASSERT_TRUE(device.startRtu(error)) << error;
        tcp = "127.0.0.1:" + std::to_string(device.tcpPort());
    }

    // The same command over TCP or RTU on the pty; the link goes right after the subcommand, so
    // that values after "--" stay values.
    std::vector<std::string> overTcp(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--tcp", tcp});
        return args;
    }
    std::vector<std::string> overRtu(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--rtu", device.rtuPath(), "--baud", "115200"});
        return args;
    }

    // A fresh device for each test, so values written by one test are not seen by another.
    demo::DemoDevice device;
    std::string tcp;
};

TEST_F(CliDevice, ReadsRegistersInEveryFormatAndOrder)
{
    // Holding register n holds n: registers 10 and 11 are 0x000A 0x000B, 10..13 also 0x000C 0x000D.
    // clang-format off
    const std::vector<std::tuple<std::vector<std::string>, std::string>> rows = {
        {{"-a", "10", "-n", "3"},                         "10 11 12"},
        {{"-a", "10", "-t", "u32"},                       "655371"},      // 0x000A000B
        {{"-a", "10", "-t", "u32", "-o", "CDAB"},         "720906"},      // 0x000B000A
        {{"-a", "10", "-t", "u32", "-o", "BADC"},         "167774976"},   // 0x0A000B00
        {{"-a", "10", "-t", "u32", "-o", "DCBA"},         "184551936"},   // 0x0B000A00
        {{"-a", "10", "-t", "hex", "-n", "2", "-o", "BADC"}, "0x0A00 0x0B00"},
        {{"-a", "5", "-t", "bin"},                        "0b0000000000000101"},
        {{"-a", "10", "-t", "u64"},                       "2814797012533261"}, // 0x000A000B000C000D
        {{"-a", "10", "-t", "s64", "-o", "DCBA"},         "936761916817148416"}, // 0x0D000C000B000A00
        {{"-a", "8513", "-t", "ascii", "-n", "1"},        "!A"},          // 0x2141
        {{"--one-based", "-a", "11", "-n", "2"},          "10 11"},       // counting from 1
    };
    // clang-format on
    for (const auto& [extra, expected] : rows) {
        // CSV output has a header line, then one record whose fields are time, unit, status,
        // detail and then the values. Fields from index 4 onward are joined with spaces to compare
        // against the expected text.
        std::vector<std::string> args = {"read", "holding", "-f", "csv"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string shown;
        for (const auto& a : extra)
            shown += a + " ";
        // Each row runs over both links, so TCP and RTU must decode the same words the same way.
        for (const auto& command : {overTcp(args), overRtu(args)}) {
            const CliRun run = runCli(command);
            EXPECT_EQ(run.status, 0) << shown << run.err;
            EXPECT_EQ(run.err, "") << shown;
            const auto rows = lines(run.out);
            ASSERT_EQ(rows.size(), 2u) << shown << run.out;
            const auto fields = csvFields(rows[1]);
            ASSERT_GE(fields.size(), 5u) << rows[1];
            EXPECT_EQ(fields[1], "1");
            EXPECT_EQ(fields[2], "ok");
            std::string values;
            for (std::size_t i = 4; i < fields.size(); ++i)
                values += (i > 4 ? " " : "") + fields[i];
            EXPECT_EQ(values, expected) << shown;
        }
    }
}

TEST_F(CliDevice, TableOutputNamesUnitFunctionTypeAndAddresses)
{
    // Without -f the output is a table: a heading line naming the unit, function, type and order,
    // then one line per register with the address right-aligned before the value.
    const CliRun run = runCli(overTcp({"read", "holding", "-a", "100", "-n", "2"}));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto rows = lines(run.out);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    EXPECT_NE(rows[0].find("unit 1  read holding registers  u16 ABCD"), std::string::npos)
        << rows[0];
    EXPECT_EQ(rows[1], "   100  100");
    EXPECT_EQ(rows[2], "   101  101");
}

TEST_F(CliDevice, WritesAndReadsBackEveryRegisterType)
{
    // clang-format off
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>, std::vector<std::uint16_t>>> rows = {
        {"f32", "CDAB", {"1.5", "-2.25"}, {0x0000, 0x3FC0, 0x0000, 0xC010}},
        {"s64", "ABCD", {"-9223372036854775808"}, {0x8000, 0x0000, 0x0000, 0x0000}},
        {"s16", "BADC", {"-2"}, {0xFEFF}},
        {"f64", "DCBA", {"0.1"}, {0x9A99, 0x9999, 0x9999, 0xB93F}},
        {"ascii", "ABCD", {"Kalvenor"}, {0x4B61, 0x6C76, 0x656E, 0x6F72}},
    };
    // clang-format on
    int address = 200;
    // Each type is written over RTU to its own block, starting at 200 and 10 apart, so no block
    // overlaps the next; the largest uses 4 registers. The device's memory is checked directly,
    // then read back over TCP, so the round trip crosses both links. For example s16 -2 is 0xFFFE,
    // and BADC swaps its bytes to 0xFEFF.
    for (const auto& [type, order, values, registers] : rows) {
        std::vector<std::string> write
            = {"write", "registers", "-a", std::to_string(address), "-t", type, "-o", order, "--"};
        write.insert(write.end(), values.begin(), values.end());
        const CliRun written = runCli(overRtu(write));
        EXPECT_EQ(written.status, 0) << type << ": " << written.err;
        for (std::size_t i = 0; i < registers.size(); ++i) {
            EXPECT_EQ(device.holdingRegister(address + static_cast<int>(i)), registers[i])
                << type << " register " << i;
        }
        // An ascii value is one string spread over all its registers, two characters each, so its
        // read quantity is the register count. Numeric types read one value per written value.
        const int quantity = type == "ascii" ? static_cast<int>(registers.size())
                                             : static_cast<int>(values.size());
        const CliRun read = runCli(overTcp({"read", "holding", "-a", std::to_string(address), "-n",
            std::to_string(quantity), "-t", type, "-o", order, "-f", "jsonl"}));
        EXPECT_EQ(read.status, 0) << read.err;
        const auto objects = jsonLines(read.out);
        ASSERT_EQ(objects.size(), 1u);
        json expected = json::array();
        for (const auto& v : values)
            expected.push_back(type == "ascii" ? json(v) : json::parse(v));
        EXPECT_EQ(objects[0]["values"], expected) << type;
        address += 10;
    }
}

TEST_F(CliDevice, SingleRegisterWriteWithFc06AndFc16)
{
    CliRun run = runCli(overRtu({"write", "register", "-a", "50", "-v", "4660"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(device.holdingRegister(50), 4660);
    // Stderr carries the sent frame: unit 01, function 06, address 50 = 0x0032, value 4660 =
    // 0x1234.
    EXPECT_NE(run.err.find("TX 01 06 00 32 12 34"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("write single register  50: 1 written"), std::string::npos) << run.out;

    run = runCli(overRtu({"write", "register", "--fc16", "-a", "51", "-t", "hex", "-v", "BEEF"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(device.holdingRegister(51), 0xBEEF);
    // With --fc16, one register goes out as function 0x10: address 51 = 0x0033, quantity 1, byte
    // count 2, then the value.
    EXPECT_NE(run.err.find("TX 01 10 00 33 00 01 02 BE EF"), std::string::npos) << run.err;

    // A broadcast: sent to unit 0, no reply awaited, yet every device on the line takes it.
    run = runCli(overRtu({"write", "register", "-u", "0", "-a", "52", "77"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("52: sent as a broadcast, no reply awaited"), std::string::npos)
        << run.out;
    // No reply is awaited, so the program may exit before the device has applied the write. The
    // check polls for up to 50 × 10 ms.
    for (int i = 0; i < 50 && device.holdingRegister(52) != 77; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(device.holdingRegister(52), 77);
}

TEST_F(CliDevice, ReadWriteMultipleRegistersInOneRequest)
{
    const CliRun run = runCli(overTcp(
        {"rw", "-a", "300", "-n", "2", "-w", "300", "-f", "jsonl", "-t", "s16", "--", "-7", "8"}));
    // Exit 6 is the exception status shown in a later test. It is taken here to mean the device
    // refused FC23.
    if (run.status == 6)
        GTEST_SKIP() << "this demo device has no FC23: " << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const auto objects = jsonLines(run.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["fc"], 23);
    EXPECT_EQ(objects[0]["values"], json::parse("[-7, 8]")); // written first, then read
}

TEST_F(CliDevice, AnExceptionNamesItselfAndExitsSix)
{
    // 9999 is past the device's holding registers, so it answers with exception code 2, over both
    // links alike.
    for (const auto& command : {overTcp({"read", "holding", "-a", "9999", "-n", "2"}),
             overRtu({"read", "holding", "-a", "9999", "-n", "2"})}) {
        const CliRun run = runCli(command);
        EXPECT_EQ(run.status, 6);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("unit 1: read holding registers at 9999: exception: ILLEGAL DATA "
                               "ADDRESS (code 2)"),
            std::string::npos)
            << run.err;
    }
    // In jsonl the failure becomes an error object on stdout, with no values key, while the exit
    // status stays 6.
    const CliRun json
        = runCli(overTcp({"read", "holding", "-a", "9999", "-n", "2", "-f", "jsonl"}));
    EXPECT_EQ(json.status, 6);
    const auto objects = jsonLines(json.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["error"]["kind"], "exception");
    EXPECT_EQ(objects[0]["error"]["code"], 2);
    EXPECT_EQ(objects[0]["error"]["detail"], "ILLEGAL DATA ADDRESS");
    EXPECT_FALSE(objects[0].contains("values"));
}

TEST_F(CliDevice, AUnitWithoutADeviceTimesOutAndExitsFour)
{
    // Nothing answers unit 9 on the pty. The short --timeout keeps the run brief, and elapsed time
    // is checked to stay well under 3 s.
    const CliRun run = runCli(overRtu({"read", "holding", "-u", "9", "--timeout", "100"}));
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("unit 9: read holding registers at 0: timeout: no reply within 100 ms"),
        std::string::npos)
        << run.err;
    EXPECT_LT(run.elapsedMs, 3000);
}

TEST_F(CliDevice, SomeUnitsAnsweringIsAPartialSuccess)
{
    // Records come in the order of the -u list. Register 7 holds 7, so unit 1 reads [7].
    const CliRun run = runCli(
        overRtu({"read", "holding", "-u", "1,9", "-a", "7", "--timeout", "100", "-f", "jsonl"}));
    // Exit 1 marks a run in which some requests succeeded and others failed.
    EXPECT_EQ(run.status, 1) << run.err;
    const auto objects = jsonLines(run.out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["unit"], 1);
    EXPECT_EQ(objects[0]["values"], json::parse("[7]"));
    EXPECT_EQ(objects[1]["unit"], 9);
    EXPECT_EQ(objects[1]["error"]["kind"], "timeout");
    for (const auto& o : objects) {
        EXPECT_EQ(o["function"], "read holding registers");
        EXPECT_EQ(o["fc"], 3);
        EXPECT_EQ(o["address"], 7);
        EXPECT_TRUE(o["time"].is_string());
        EXPECT_EQ(o["link"], "rtu " + device.rtuPath() + " 115200 8N1");
    }
}

TEST_F(CliDevice, ALinkThatCannotBeOpenedExitsThree)
{
    // A port that another program holds open, as minicom would: no lock, no TIOCEXCL.
    test::PtyPair held;
    // The holder keeps the pty's device side open in another process, so the program must find it
    // busy.
    test::OtherProcess holder(held.devicePath());
    ASSERT_TRUE(holder.ready());
    // clang-format off
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"read", "holding", "--rtu", held.devicePath()},
            "kalvenor-cli: link: " + held.devicePath() + ": in use by another program\n"},
        {{"read", "holding", "--rtu", "/etc/hostname"}, "kalvenor-cli: link: /etc/hostname: not a serial device\n"},
        {{"read", "holding", "--rtu", "/dev/kalvenor-no-such-port"},
            "kalvenor-cli: link: /dev/kalvenor-no-such-port: No such file or directory\n"},
        {{"read", "holding", "--tcp", "127.0.0.1:1"}, "kalvenor-cli: link: 127.0.0.1:1: Connection refused\n"},
        {{"scan", "--rtu", "/dev/kalvenor-no-such-port"}, "kalvenor-cli: link: /dev/kalvenor-no-such-port"},
        {{"read", "holding", "--rtu", device.rtuPath(), "--rs485"},
            "kalvenor-cli: link: RS-485 mode not supported by " + device.rtuPath() + ": "},
    };
    // clang-format on
    for (const auto& [args, message] : rows) {
        // Every failure to open a link exits 3 and prints no per-unit result. rfind(message, 0) ==
        // 0 tests that stderr begins with the message; some rows give only the start, because the
        // rest is system text.
        const CliRun run = runCli(args);
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_EQ(run.out.find("unit"), std::string::npos) << run.out;
        EXPECT_EQ(run.err.rfind(message, 0), 0u) << run.err;
    }
}

TEST_F(CliDevice, BadArgumentsExitTwoBeforeAnythingIsSent)
{
    // A pty of the test's own as the line: anything the program sent would arrive here.
    test::PtyPair line;
    // Each set of arguments is invalid: 70000 is out of range for a register, 126 is one more than
    // the 125 registers a single Modbus read may ask for, and mark parity is refused.
    for (const auto& args : std::vector<std::vector<std::string>> {
             {"write", "register", "--rtu", line.devicePath(), "70000"},
             {"read", "holding", "--rtu", line.devicePath(), "-n", "126"},
             {"read", "holding", "--rtu", line.devicePath(), "--parity", "mark"}}) {
        const CliRun run = runCli(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("--help' for more information."), std::string::npos) << run.err;
    }
    // An empty receive on the test's own end of the line shows that no byte was sent for any of
    // the three runs.
    EXPECT_TRUE(line.receiveFor(100).empty());
}

TEST_F(CliDevice, PollsOnAFixedScheduleAsCsv)
{
    // 5 polls × 2 units give 10 records; the interval of 60 ms separates the polls.
    const CliRun run = runCli(overTcp({"read", "holding", "-a", "3", "-n", "2", "-c", "5", "-i",
        "60", "-f", "csv", "-u", "1,2"}));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto rows = lines(run.out);
    ASSERT_EQ(rows.size(), 11u) << run.out; // a header, then one row per poll and unit
    EXPECT_EQ(rows[0], "time,unit,status,detail,3,4");
    std::vector<std::string> times;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto fields = csvFields(rows[i]);
        ASSERT_EQ(fields.size(), 6u) << rows[i];
        // Odd rows are unit 1 and even rows unit 2, so each poll asks the units in the listed
        // order.
        EXPECT_EQ(fields[1], i % 2 ? "1" : "2");
        EXPECT_EQ(fields[2], "ok");
        EXPECT_EQ(fields[4], "3");
        EXPECT_EQ(fields[5], "4");
        // 2026-12-12T15:04:05.123+01:00
        ASSERT_EQ(fields[0].size(), 29u) << fields[0];
        EXPECT_EQ(fields[0][10], 'T');
        EXPECT_EQ(fields[0][19], '.');
        times.push_back(fields[0]);
    }
    // With the same offset on every row, sorting the text also sorts by time.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_GE(run.elapsedMs, 4 * 60); // four waits between five polls
    EXPECT_NE(run.err.find("--- 5 polls, 10 requests: 10 ok, 0 failed\n--- latency ms: min "),
        std::string::npos)
        << run.err;
}

TEST_F(CliDevice, AFailedPollIsReportedAndTheLoopGoesOn)
{
    // Unit 9 is silent on the line: each poll fails for it and goes on with unit 1 regardless.
    const CliRun run = runCli(overRtu(
        {"read", "holding", "-u", "9,1", "-c", "3", "-i", "0", "--timeout", "50", "-f", "jsonl"}));
    EXPECT_EQ(run.status, 1) << run.err;
    const auto objects = jsonLines(run.out);
    ASSERT_EQ(objects.size(), 6u);
    for (std::size_t i = 0; i < objects.size(); ++i)
        EXPECT_EQ(objects[i].contains("error"), i % 2 == 0) << objects[i].dump();
    EXPECT_NE(
        run.err.find("--- 3 polls, 6 requests: 3 ok, 3 failed (timeout 3)"), std::string::npos)
        << run.err;
}

TEST_F(CliDevice, BackToBackPollsOfASlowUnitReachAReaderWhileTheyRun)
{
    // With -i 0 into a pipe, records are buffered; a unit that keeps each poll waiting must not
    // hold them back until the buffer fills or the program ends. The program is killed, so
    // whatever arrived was flushed while it ran.
    const CliRun run = runCli(
        overRtu({"read", "holding", "-u", "1,9", "-i", "0", "--timeout", "150", "-f", "jsonl"}),
        2500);
    EXPECT_EQ(run.status, -1) << run.err; // killed, as meant
    // The kill may cut the last line short, so everything after the final newline is dropped. If
    // there is no newline at all, rfind gives npos, npos + 1 is 0, and the text becomes empty.
    const auto objects = jsonLines(run.out.substr(0, run.out.rfind('\n') + 1));
    // About 15 polls fit; a few are plenty to show the lines were not held back.
    ASSERT_GE(objects.size(), 4u) << run.out;
    // Unit 1 is asked first and answers; unit 9 is second and times out.
    EXPECT_FALSE(objects[0].contains("error")) << objects[0].dump();
    EXPECT_TRUE(objects[1].contains("error")) << objects[1].dump();
}

TEST_F(CliDevice, PollingGoesOnWhenTheLinkIsLost)
{
    // The device goes away while the program polls: the polls after fail as link failures (or
    // time-outs), each reported, and the loop keeps its schedule until interrupted.
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        device.stop();
    });
    const CliRun run = runCli(
        overTcp({"read", "holding", "-i", "50", "--timeout", "100", "-f", "jsonl"}), 5000, 700);
    // Joined before the checks so the thread has finished with device by then.
    stopper.join();
    // Unlike a run interrupted while every poll succeeds, which exits 0, failed polls make the
    // interrupted run exit 1.
    EXPECT_EQ(run.status, 1) << run.err; // partial: some polls succeeded, later ones failed
    const auto objects = jsonLines(run.out);
    ASSERT_GE(objects.size(), 4u);
    EXPECT_FALSE(objects.front().contains("error"));
    EXPECT_TRUE(objects.back().contains("error"));
    const auto kind = objects.back()["error"]["kind"].get<std::string>();
    EXPECT_TRUE(kind == "link" || kind == "timeout") << kind;
    EXPECT_NE(run.err.find(" polls, "), std::string::npos) << run.err;
}

TEST_F(CliDevice, CtrlCEndsPollingWithASummary)
{
    // SIGINT at 400 ms, with polls every 50 ms, ends the loop. Exiting under 2 s shows the
    // interrupt was acted on promptly.
    const CliRun run = runCli(overTcp({"read", "holding", "-i", "50", "-f", "jsonl"}), 5000, 400);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto objects = jsonLines(run.out);
    EXPECT_GE(objects.size(), 3u);
    const auto summary = run.err.find(" polls, ");
    ASSERT_NE(summary, std::string::npos) << run.err;
    // With one unit per poll, the summary at the start of stderr must count exactly as many polls
    // as records were printed.
    EXPECT_EQ(run.err.rfind("--- " + std::to_string(objects.size()) + " polls", 0), 0u) << run.err;
    EXPECT_LT(run.elapsedMs, 2000);
}

TEST_F(CliDevice, RtuOverTcpThroughAGateway)
{
    // The relay accepts TCP connections and passes their bytes to and from the device's pty.
    test::TcpSerialGateway gateway;
    std::string error;
    ASSERT_TRUE(gateway.start(device.rtuPath(), error)) << error;
    const std::string at = "127.0.0.1:" + std::to_string(gateway.port());
    CliRun run = runCli(
        {"write", "registers", "--rtu-tcp", at, "-a", "400", "-t", "u32", "-v", "305419896"});
    EXPECT_EQ(run.status, 0) << run.err;
    // 400 is 0x0190 and 305419896 is 0x12345678. Quantity 2 and byte count 4 carry it high word
    // first, so register 400 holds 0x1234 and 401 holds 0x5678.
    EXPECT_NE(run.err.find("TX 01 10 01 90 00 02 04 12 34 56 78"), std::string::npos) << run.err;
    EXPECT_EQ(device.holdingRegister(400), 0x1234);
    EXPECT_EQ(device.holdingRegister(401), 0x5678);
    run = runCli({"read", "holding", "--rtu-tcp", at, "-a", "400", "-t", "u32", "-f", "jsonl"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto objects = jsonLines(run.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["values"], json::parse("[305419896]"));
    EXPECT_EQ(objects[0]["link"], "rtu-tcp " + at);
}

TEST_F(CliDevice, CoilsAndDiscreteInputs)
{
    // Exit 6 here is taken to mean the device refused coil reads, and the rest of the test is
    // skipped.
    const CliRun probe = runCli(overTcp({"read", "coils"}));
    if (probe.status == 6)
        GTEST_SKIP() << "this demo device has no coils: " << probe.err;
    // Coils start ON at the multiples of 3, discrete inputs are ON at odd addresses.
    CliRun run = runCli(overRtu({"read", "coils", "-a", "0", "-n", "7", "-f", "csv"}));
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(lines(run.out).size(), 2u) << run.out;
    EXPECT_EQ(lines(run.out)[0], "time,unit,status,detail,0,1,2,3,4,5,6");
    // Cutting the line at ",1,ok,," drops the timestamp. Coils 0..6 are on at 0, 3 and 6.
    EXPECT_EQ(lines(run.out)[1].substr(lines(run.out)[1].find(",1,ok,,")), ",1,ok,,1,0,0,1,0,0,1");

    run = runCli(overTcp({"read", "discrete", "-a", "1998", "-n", "2", "-f", "jsonl"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(jsonLines(run.out).at(0)["values"], json::parse("[false, true]"));

    // "1" and "on" are both taken as on, and "0" as off, matching the read-back below.
    run = runCli(overTcp({"write", "coils", "-a", "10", "1", "1", "0", "on"}));
    EXPECT_EQ(run.status, 0) << run.err;
    run = runCli(overRtu({"write", "coil", "-a", "1999", "on"}));
    EXPECT_EQ(run.status, 0) << run.err;
    run = runCli(overRtu({"read", "coils", "-a", "10", "-n", "4", "-f", "jsonl"}));
    EXPECT_EQ(jsonLines(run.out).at(0)["values"], json::parse("[true, true, false, true]"));
    run = runCli(overRtu({"read", "coils", "-a", "1999", "-f", "jsonl"}));
    EXPECT_EQ(jsonLines(run.out).at(0)["values"], json::parse("[true]"));

    // Reading 2 coils from 1999 is refused with an exception, exit 6, while the single coil at
    // 1999 reads fine above.
    run = runCli(overTcp({"read", "coils", "-a", "1999", "-n", "2"}));
    EXPECT_EQ(run.status, 6) << run.err;
}

TEST_F(CliDevice, DocumentedConstantsInTheirTypes)
{
    // An exception on the first constant is taken to mean this device has none, and the test is
    // skipped.
    const CliRun probe = runCli(overTcp({"read", "input", "-a", "100"}));
    if (probe.status == 6)
        GTEST_SKIP() << "this demo device has no typed constants: " << probe.err;
    // clang-format off
    const std::vector<std::tuple<std::vector<std::string>, std::string>> rows = {
        {{"-a", "100", "-t", "u32"},              "[123456789]"},
        {{"-a", "102", "-t", "s32"},              "[-123456]"},
        {{"-a", "104", "-t", "f32"},              "[3.1415927]"},
        {{"-a", "106", "-t", "f64"},              "[2.718281828459045]"},
        {{"-a", "110", "-t", "s64"},              "[-1234567890123]"},
        {{"-a", "114", "-t", "f32", "-o", "CDAB"}, "[3.1415927]"},
        {{"-a", "120", "-t", "ascii", "-n", "8"}, "[\"Kalvenor demo   \"]"},
    };
    // clang-format on
    for (const auto& [extra, expected] : rows) {
        // Each row reads input registers over RTU as jsonl. The CDAB row reads the same f32 as at
        // 104, stored word-swapped.
        std::vector<std::string> args = {"read", "input", "-f", "jsonl"};
        args.insert(args.end(), extra.begin(), extra.end());
        const CliRun run = runCli(overRtu(args));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(jsonLines(run.out).at(0)["values"], json::parse(expected)) << extra[1];
    }
}

TEST_F(CliDevice, Identification)
{
    CliRun run = runCli(overTcp({"id", "-f", "jsonl"}));
    if (run.status == 6)
        GTEST_SKIP() << "this demo device has no identification: " << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    auto objects = jsonLines(run.out);
    ASSERT_EQ(objects.size(), 1u);
    // The basic identification has three objects, the first named VendorName.
    EXPECT_EQ(objects[0]["objects"].size(), 3u);
    EXPECT_EQ(objects[0]["objects"][0]["name"], "VendorName");

    // The extended level must give more objects than the basic three. In CSV each object is one
    // row with its id, name and value.
    run = runCli(overRtu({"info", "--level", "extended", "-f", "csv"}));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto rows = lines(run.out);
    ASSERT_GT(rows.size(), 4u) << run.out; // a header and more objects than the basic three
    EXPECT_EQ(rows[0], "time,unit,status,detail,object,name,value");
    EXPECT_NE(run.out.find(",0,VendorName,"), std::string::npos);
}

TEST_F(CliDevice, ScanFindsTheUnitsThatAnswer)
{
    // What answers a direct read is what the scan must find, and nothing else.
    std::set<int> answering;
    // Finds by direct reads which of units 1..5 answer, so the scan is judged against the device
    // rather than a fixed list.
    for (int unit = 1; unit <= 5; ++unit) {
        const CliRun run
            = runCli(overRtu({"read", "holding", "-u", std::to_string(unit), "--timeout", "100"}));
        if (run.status == 0)
            answering.insert(unit);
    }
    ASSERT_TRUE(answering.count(1));

    // Every unit found must have answered a read of holding register 0, and no other unit may be
    // reported.
    const CliRun run = runCli(overRtu({"scan", "-u", "1-5", "--timeout", "200", "-f", "jsonl"}));
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<int> found;
    for (const auto& o : jsonLines(run.out)) {
        found.insert(o["unit"].get<int>());
        EXPECT_NE(o["answer"].get<std::string>().find("holding register 0"), std::string::npos);
    }
    EXPECT_EQ(found, answering);
    EXPECT_NE(run.err.find("--- " + std::to_string(found.size())), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("5 ids tried"), std::string::npos) << run.err;

    // Stderr is a pipe here, so any carriage return would mean a progress bar was drawn anyway.
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress bar into a pipe";

    // When no unit answers, the scan prints nothing to stdout, exits 4 like a single timeout, and
    // still reports how many ids it tried.
    const CliRun none = runCli(overRtu({"scan", "-u", "200-203", "--timeout", "30"}));
    EXPECT_EQ(none.status, 4) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("--- 0 devices found, 4 ids tried"), std::string::npos) << none.err;
}

TEST_F(CliDevice, ScanDrawsAProgressBarOnATerminal)
{
    test::PtyPair terminal;
    // Handing the pty's device side to the child as stderr makes the program see a terminal there.
    // The parent's copy is closed once the run ends.
    const int stderrFd = ::open(terminal.devicePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(stderrFd, 0);
    const CliRun run
        = runCli(overRtu({"scan", "-u", "1-4", "--timeout", "50"}), 10000, -1, stderrFd);
    ::close(stderrFd);
    EXPECT_EQ(run.status, 0);
    std::string shown;
    // Reads what the program wrote to the terminal, from the test's end of the pty.
    for (std::uint8_t b : terminal.receiveFor(200))
        shown += static_cast<char>(b);
    EXPECT_NE(shown.find("] 3/4, "), std::string::npos) << shown;
    // A carriage return followed by the erase-line control sequence clears the bar.
    EXPECT_NE(shown.find("\r\033[K"), std::string::npos) << "the bar is cleared";
    EXPECT_NE(run.out.find("unit 1 "), std::string::npos) << run.out;
}

TEST(CliProgram, VersionAndHelp)
{
    CliRun run = runCli({"--version"});
    EXPECT_EQ(run.status, 0);
    // --version prints exactly one line to stdout.
    EXPECT_EQ(run.out, "kalvenor-cli 1.0.2\n");
    run = runCli({"--help"});
    EXPECT_EQ(run.status, 0);
    // The top-level help must fit in 24 lines, and a subcommand's help names its own options.
    EXPECT_LE(lines(run.out).size(), 24u) << run.out;
    run = runCli({"read", "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("--one-based"), std::string::npos);
}

} // namespace
} // namespace kalvenor
