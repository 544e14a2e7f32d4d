// kalvenor-acquire as a service manager runs it: a child process against the demo device,
// stopped with SIGTERM, reloaded with SIGHUP, given writes through a FIFO, and the exit status
// for each way it can end.
#include "demo/demo_device.h"
#include "tests/support/acquire_program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// The program as a service manager runs it.
class Program : public kalvenor::test::AcquireProgram
{
public:
    // Hands the arguments to the base class after the program path; the base is named with its
    // namespace because the fixture below reuses the name AcquireProgram in this anonymous
    // namespace.
    explicit Program(const std::vector<std::string>& args)
        : AcquireProgram(KALVENOR_ACQUIRE_PATH, args)
    {
    }
};

// Parses each line of the text as one JSON record, so empty text gives an empty vector, while an
// empty or partial line throws like any other invalid one.
std::vector<json> records(const std::string& text)
{
    std::vector<json> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(json::parse(line)); // invalid JSON throws and fails the test
    return result;
}

// Counts sample lines by substring rather than by parsing, so a half-written last line during
// polling does no harm; the closing quote in the pattern keeps point "h10" from also counting
// "h100", and the match relies on the output having no spaces after colons.
int countSamples(const std::string& out, const std::string& point)
{
    int n = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"point\":\"" + point + "\"") != std::string::npos
            && line.find("\"record\":\"sample\"") != std::string::npos)
            ++n;
    }
    return n;
}

// Each test gets its own demo device and a fresh scratch directory holding plan.toml; plan() needs
// SetUp to have started the device so that tcpPort is known.
class AcquireProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // Port 0 lets the system choose a free port, which plan() later reads back with tcpPort.
        ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
        // The process id and the test name keep concurrent runs and different tests out of each
        // other's directories.
        dir = std::filesystem::path(::testing::TempDir())
            / ("kalvenor-acquire-test-" + std::to_string(getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left over in a directory with the same name before creating it again.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        planPath = (dir / "plan.toml").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Builds a plan of one line, one device and one holding-register point polled every 100 ms; a
    // writable point also gets max 5000, which the write test's 9999 goes over.
    std::string plan(const std::string& pointName, std::uint16_t address, bool writable = false)
    {
        return "[[line]]\nname = \"plc\"\ntcp = \"127.0.0.1:" + std::to_string(device.tcpPort())
            + "\"\ninterval_ms = 100\n  [[line.device]]\n  name = \"demo\"\n  unit = 1\n"
            + "    [[line.device.point]]\n    name = \"" + pointName + "\"\n"
            + "    table = \"holding\"\n    address = " + std::to_string(address) + "\n"
            + (writable ? "    writable = true\n    max = 5000\n" : "");
    }

    void writePlan(const std::string& text)
    {
        // Written beside and renamed over, as editors do, so the program never reads half.
        const std::string temporary = planPath + ".new";
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and closed before the rename.
        std::ofstream(temporary) << text;
        std::filesystem::rename(temporary, planPath);
    }

    kalvenor::demo::DemoDevice device;
    std::filesystem::path dir;
    std::string planPath;
};

// Waiting for three samples makes sure the program is in steady polling before it is stopped.
TEST_F(AcquireProgram, SigtermWritesTheLastSamplesAndASummaryAndExitsZero)
{
    writePlan(plan("h10", 10));
    Program program({planPath});
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) {
        return countSamples(out, "h10") >= 3;
    })) << program.err();
    program.signal(SIGTERM);
    ASSERT_EQ(program.waitExit(), 0) << program.err();

    const std::string out = program.out();
    const auto all = records(out);
    ASSERT_FALSE(all.empty());
    // Every record the runtime made is on stdout, the last one too: the count in the summary
    // is the number of lines.
    const std::string err = program.err();
    // The summary's record count must equal the number of parsed stdout lines, and nothing may
    // have been dropped.
    EXPECT_NE(err.find("<6>summary: records " + std::to_string(all.size()) + ", dropped 0"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("<6>stopping on SIGTERM"), std::string::npos) << err;
    EXPECT_NE(err.find("<6>summary: line plc device demo: polls "), std::string::npos) << err;
    // The last record's seq equals the line count, so with three or more lines the numbering
    // matches a count that starts at one.
    EXPECT_EQ(all.back()["seq"], all.size());
    const json& sample = all.back();
    EXPECT_EQ(sample["record"], "sample");
    EXPECT_EQ(sample["line"], "plc");
    EXPECT_EQ(sample["value"], 10);
    EXPECT_EQ(sample["quality"], "ok");
    // Every line of the log carries a journal level.
    std::istringstream lines(err);
    // A journal level is a single digit in angle brackets, so '>' must be the third character, and
    // size above 3 requires text after the prefix.
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
}

TEST_F(AcquireProgram, SighupRefusesABrokenPlanKeepsPollingAndTakesAGoodOne)
{
    writePlan(plan("h10", 10));
    Program program({planPath});
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) {
        return countSamples(out, "h10") >= 2;
    })) << program.err();

    // The misspelled timout_ms key makes this plan invalid; the test expects the message
    // "timout_ms: unknown key".
    writePlan("[[line]]\nname = \"plc\"\ntcp = \"127.0.0.1:1\"\ntimout_ms = 5\n");
    program.signal(SIGHUP);
    ASSERT_TRUE(program.waitForErr("<3>reload refused")) << program.err();
    // Counted after the refusal, so the next wait proves that the old plan is still polling, not
    // just that earlier samples exist.
    const int before = countSamples(program.out(), "h10");
    ASSERT_TRUE(program.waitFor([before](const std::string& out, const std::string&) {
        return countSamples(out, "h10") >= before + 3;
    })) << "the running plan goes on\n"
        << program.err();
    EXPECT_NE(program.err().find("timout_ms: unknown key"), std::string::npos) << program.err();

    writePlan(plan("h20", 20));
    program.signal(SIGHUP);
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) {
        return countSamples(out, "h20") >= 2;
    })) << program.err();
    program.signal(SIGTERM);
    ASSERT_EQ(program.waitExit(), 0) << program.err();
    EXPECT_NE(program.err().find("<6>reloaded " + planPath), std::string::npos) << program.err();
    // Once the new plan runs the old point is gone.
    const std::string out = program.out();
    // The last h20 sample comes after the last h10 one, so no old-point sample follows the reload.
    EXPECT_GT(out.rfind("\"point\":\"h20\""), out.rfind("\"point\":\"h10\""));
}

TEST_F(AcquireProgram, WritesFromAControlFifoAreAnsweredOnTheOutput)
{
    writePlan(plan("setpoint", 700, true));
    const std::string fifo = (dir / "control").string();
    // The FIFO must exist before the program starts; a missing control path makes it exit with
    // status 2.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Program program({planPath, "--control", fifo});
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) {
        return countSamples(out, "setpoint") >= 1;
    })) << program.err();

    {
        // Opening a FIFO for writing blocks until a reader has it open, and closing at the end of
        // the block gives the reader end of file.
        std::ofstream control(fifo);
        // Four requests: a valid write with id 1, one above max, a line that is not JSON, and one
        // naming an unknown point without an id.
        control << R"({"write":{"line":"plc","device":"demo","point":"setpoint","value":4321},"id":1})" "\n"
                << R"({"write":{"line":"plc","device":"demo","point":"setpoint","value":9999},"id":"too big"})" "\n"
                << "not json\n"
                << R"({"write":{"line":"plc","device":"demo","point":"nope","value":"1"}})" "\n";
    }
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) {
        // Counts every write answer, advancing one character past each match so none is counted
        // twice.
        int writes = 0;
        for (std::size_t at = out.find("\"record\":\"write\""); at != std::string::npos;
             at = out.find("\"record\":\"write\"", at + 1))
            ++writes;
        return writes >= 4;
    })) << program.out() << program.err();
    // A writer that comes later is read as well: the FIFO stays open between writers.
    {
        // A second writer after the first has closed; its request is only answered if the program
        // reads past that end of file.
        std::ofstream control(fifo);
        control << R"({"write":{"line":"plc","device":"demo","point":"setpoint","value":"12"},"id":"late"})" "\n";
    }
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) {
        // The value was sent as the string "12"; the later sample must show the number 12, and the
        // match depends on the key order point, quality, value in the output.
        return out.find("\"id\":\"late\"") != std::string::npos
            && out.find("\"point\":\"setpoint\",\"quality\":\"ok\",\"value\":12,") != std::string::npos;
    })) << "the polls read the last write back\n"
        << program.out() << program.err();
    program.signal(SIGTERM);
    ASSERT_EQ(program.waitExit(), 0) << program.err();

    // Refused writes are answered at once, the others when their line has run them: the
    // answers are told apart by their ids, not their order.
    std::map<std::string, json> byId;
    std::vector<json> anonymous;
    for (const json& r : records(program.out())) {
        if (r["record"] != "write")
            continue;
        if (r.contains("id"))
            byId[r["id"]] = r;
        else
            anonymous.push_back(r);
    }
    ASSERT_EQ(byId.size(), 3u) << program.out();
    EXPECT_EQ(byId["1"]["status"], "ok");
    EXPECT_EQ(byId["1"]["detail"], "FC06 4321");
    EXPECT_EQ(byId["too big"]["status"], "invalid");
    EXPECT_EQ(byId["too big"]["detail"], "above max 5000: 9999");
    EXPECT_EQ(byId["late"]["status"], "ok");
    // Neither the unparseable line nor the unknown-point request carries an id.
    ASSERT_EQ(anonymous.size(), 2u);
    std::set<std::string> details;
    for (const json& r : anonymous) {
        EXPECT_EQ(r["status"], "invalid");
        details.insert(r["detail"].get<std::string>());
    }
    EXPECT_EQ(details,
        (std::set<std::string> {"not a JSON object", "no point 'nope' on device 'demo'"}));
    // The later write of 12 overwrote 4321, so the register holds the last accepted value.
    EXPECT_EQ(device.holdingRegister(700), 12);
}

TEST_F(AcquireProgram, OutputFileIsAppendedToAndReopenedOnSighupForRotation)
{
    writePlan(plan("h10", 10));
    const std::string output = (dir / "samples.jsonl").string();
    // A line already in the file shows later that the program appends instead of truncating.
    std::ofstream(output) << "{\"kept\":true}\n";
    // The warning log level hides the info lines, so a clean run leaves stderr empty.
    Program program({planPath, "--output", output, "--log-level", "warning"});
    auto lineCount = [](const std::string& path) {
        std::ifstream in(path);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    };
    // Four lines means the kept line plus at least three samples.
    ASSERT_TRUE(program.waitFor([&](const std::string&, const std::string&) { return lineCount(output) >= 4; }))
        << program.err();
    // The program still holds the renamed file open; only SIGHUP makes it open a new file at the
    // original path.
    std::filesystem::rename(output, output + ".1");
    program.signal(SIGHUP);
    ASSERT_TRUE(program.waitFor([&](const std::string&, const std::string&) {
        return std::filesystem::exists(output) && lineCount(output) >= 2;
    })) << program.err();
    // SIGINT ends the program with status 0, as SIGTERM does.
    program.signal(SIGINT);
    ASSERT_EQ(program.waitExit(), 0) << program.err();
    EXPECT_EQ(program.out(), "") << "samples go to the file only";
    EXPECT_EQ(program.err(), "") << "nothing at warning level or above";
    std::ifstream rotated(output + ".1");
    std::string first;
    std::getline(rotated, first);
    EXPECT_EQ(first, "{\"kept\":true}");
    // The first line of each file is skipped, which in the rotated file is the kept line; every
    // later line must parse as JSON.
    for (const std::string& path : {output + ".1", output}) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        for (std::string next; std::getline(in, next);)
            EXPECT_NO_THROW(json::parse(next)) << path << ": " << next;
    }
}

// One program invocation in the table below, with its expected exit status and a piece of text
// stderr must contain.
struct ExitCase
{
    const char* name;
    std::vector<std::string> args; // PLAN stands for a valid plan, BROKEN for a broken one
    int status;
    const char* err; // expected in stderr
};

// Usage and plan errors, and a control path that is not there, end with 2, an output file that
// cannot be opened ends with 1, and --check of a good plan ends with 0.
TEST_F(AcquireProgram, ExitStatusTellsUsageAndPlanErrorsFromOtherFailures)
{
    writePlan(plan("h10", 10));
    const std::string broken = (dir / "broken.toml").string();
    // A negative retries count makes this plan invalid; the --check case expects "retries" in the
    // message.
    std::ofstream(broken) << "[[line]]\nname = \"x\"\ntcp = \"127.0.0.1:1\"\nretries = -4\n";
    // clang-format off
    const ExitCase cases[] = {
        {"a broken plan",         {"BROKEN"}, 2, "<3>"},
        {"a missing plan",        {"/nonexistent/plan.toml"}, 2, "cannot be read"},
        {"no plan at all",        {}, 2, "PLAN is required"},
        {"an unknown option",     {"PLAN", "--frequency", "3"}, 2, "--frequency"},
        {"an unknown log level",  {"PLAN", "--log-level", "loud"}, 2, "not a log level: loud"},
        {"an output that cannot be opened", {"PLAN", "--output", "/nonexistent/dir/out.jsonl"}, 1,
                                  "<3>output: /nonexistent/dir/out.jsonl: No such file or directory"},
        {"a control file that is not there", {"PLAN", "--control", "/nonexistent/fifo"}, 2,
                                  "<3>control: /nonexistent/fifo: No such file or directory"},
        {"--check of a good plan", {"--check", "PLAN"}, 0, ""},
        {"--check of a broken plan", {"--check", "BROKEN"}, 2, "retries"},
    };
    // clang-format on
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "PLAN" ? planPath : a == "BROKEN" ? broken : a);
        Program program(args);
        EXPECT_EQ(program.waitExit(), c.status);
        // An empty expected text matches any stderr, since find("") returns 0, so the good --check
        // case checks only the status.
        EXPECT_NE(program.err().find(c.err), std::string::npos) << program.err();
    }
}

} // namespace
