#include "cli/output.h"
#include "cli/runner.h"
#include "cli/scan.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kalvenor::cli {
namespace {

Failure failed(FailureKind kind) { return {kind, 0, "x"}; }

TEST(CliTally, ExitStatusTellsWhatHappened)
{
    // clang-format off
    const std::vector<std::pair<std::vector<FailureKind>, int>> rows = {
        {{FailureKind::None, FailureKind::None},           ExitOk},
        {{FailureKind::None, FailureKind::Timeout},        ExitPartial},
        {{FailureKind::Exception, FailureKind::None},      ExitPartial},
        {{FailureKind::Link},                              ExitLink},
        {{FailureKind::Timeout, FailureKind::Timeout},     ExitTimeout},
        {{FailureKind::Malformed},                         ExitMalformed},
        {{FailureKind::Exception},                         ExitException},
        {{FailureKind::Exception, FailureKind::Timeout},   ExitTimeout}, // the last failure's kind
    };
    // clang-format on
    for (const auto& [kinds, code] : rows) {
        Tally tally;
        for (auto kind : kinds)
            tally.add(failed(kind), 100);
        EXPECT_EQ(tally.exitCode(), code);
    }
}

TEST(CliTally, SummaryCountsKindsAndLatencyPercentiles)
{
    Tally tally;
    for (int poll = 0; poll < 100; ++poll) {
        tally.addPoll();
        tally.add({}, (poll + 1) * 1000); // 1..100 ms
    }
    tally.add(failed(FailureKind::Timeout), 0);
    tally.add(failed(FailureKind::Timeout), 0);
    tally.add(failed(FailureKind::Exception), 0);
    EXPECT_EQ(tally.summary(),
        "--- 100 polls, 103 requests: 100 ok, 3 failed (timeout 2, exception 1)\n"
        "--- latency ms: min 1.000, median 50.000, p99 99.000, max 100.000\n");

    Tally none;
    none.addPoll();
    none.add(failed(FailureKind::Link), 0);
    EXPECT_EQ(none.summary(), "--- 1 poll, 1 requests: 0 ok, 1 failed (link 1)\n");
}

TEST(CliScan, TimeOutFollowsTheLineSpeed)
{
    SerialPortConfig line;
    // clang-format off
    const std::vector<std::tuple<std::int64_t, int, float, bool, std::int64_t>> rows = {
        {9600,   0, 1.0f, false, 70},  // 10 bits: 18.5 * 10 / 9600 s = 19.3 ms -> 20 + 50
        {19200,  2, 1.0f, false, 61},  // 11 bits: 10.6 ms -> 11 + 50
        {1200,   0, 2.0f, false, 220}, // 11 bits: 169.6 ms -> 170 + 50
        {115200, 0, 1.0f, false, 52},
        {9600,   0, 1.0f, true,  170}, // a gateway adds 100 ms for the network
    };
    // clang-format on
    for (const auto& [baud, parity, stopBits, network, expected] : rows) {
        line.baudRate = baud;
        line.parity = parity;
        line.stopBits = stopBits;
        EXPECT_EQ(scanTimeoutMs(line, network), expected) << baud;
    }
}

TEST(CliOutput, FramesAndTimesAsTheTraceShowsThem)
{
    const std::uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    EXPECT_EQ(frameText(true, frame, sizeof frame), "TX 01 03 00 00 00 02 C4 0B");
    EXPECT_EQ(frameText(false, frame, 2), "RX 01 03");
    const auto t = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(7);
    const std::string iso = isoLocalTime(t);
    ASSERT_EQ(iso.size(), 29u) << iso;
    EXPECT_EQ(iso.substr(19, 4), ".007");
    EXPECT_TRUE(iso[23] == '+' || iso[23] == '-') << iso;
    EXPECT_EQ(timeOfDay(t).substr(8), ".007");
    EXPECT_EQ(escapedText(std::string("A\\\x01\xFF", 4)), "A\\x5C\\x01\\xFF");
    EXPECT_EQ(deviceIdObjectName(0), "VendorName");
    EXPECT_EQ(deviceIdObjectName(0x81), "object 0x81");
}

} // namespace
} // namespace kalvenor::cli
