#include "cli/output.h"
#include "cli/runner.h"
#include "cli/scan.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

// A stream buffer that, like a file's, holds what is written until it is flushed (or full), and
// keeps apart what has reached the reader.
class HeldBuffer : public std::streambuf
{
public:
    HeldBuffer() { setp(m_held, m_held + sizeof m_held); }
    std::string delivered;

protected:
    int overflow(int c) override
    {
        sync();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override
    {
        delivered.append(pbase(), pptr());
        setp(m_held, m_held + sizeof m_held);
        return 0;
    }

private:
    char m_held[1 << 16];
};

TEST(CliFlushPolicy, RecordsWaitForCompanyButNotLong)
{
    using namespace std::chrono_literals;
    using Clock = FlushPolicy::Clock;
    const Clock::time_point t0 {};

    // Fast polls back to back: nothing is written while the oldest record is young, and it all
    // goes out before a request that would take it past 100 ms.
    {
        HeldBuffer buffer;
        std::ostream out(&buffer);
        FlushPolicy policy(out, false);
        auto now = t0;
        int records = 0;
        while (buffer.delivered.empty() && now < t0 + 1s) {
            policy.beforeRequest(now, 20us);
            now += 20us;
            out << "record " << records++ << "\n";
            policy.written(now);
        }
        ASSERT_FALSE(buffer.delivered.empty()) << "held back for a whole second";
        EXPECT_GT(records, 1000) << "flushed early, after " << records << " records";
        EXPECT_LE(now - t0, 100ms + 40us);
        EXPECT_EQ(buffer.delivered.substr(0, 9), "record 0\n");
    }
    // A slow device: every record is out before the next long request starts.
    {
        HeldBuffer buffer;
        std::ostream out(&buffer);
        FlushPolicy policy(out, false);
        auto now = t0;
        for (int i = 0; i < 3; ++i) {
            policy.beforeRequest(now, i == 0 ? 0s : 400ms);
            now += 400ms;
            out << "record " << i << "\n";
            policy.written(now);
            EXPECT_EQ(buffer.delivered.size(), 9u * i) << "before request " << i + 1;
        }
        policy.flush(); // at the end
        EXPECT_EQ(buffer.delivered, "record 0\nrecord 1\nrecord 2\n");
    }
    // A terminal: each record at once.
    {
        HeldBuffer buffer;
        std::ostream out(&buffer);
        FlushPolicy policy(out, true);
        out << "record 0\n";
        policy.written(t0);
        EXPECT_EQ(buffer.delivered, "record 0\n");
    }
}

// A Modbus TCP peer on the loopback that takes one connection after another and reads one
// request (a read of one register) on each. On the connections its script marks true it
// answers with 0x1234; on the others it hangs up without a word.
class ScriptedTcpPeer
{
public:
    explicit ScriptedTcpPeer(std::vector<bool> script)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 4) != 0)
            throw std::runtime_error("loopback listener failed");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, script] {
            for (const bool answer : script) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                // A client that never sends must not hold the test.
                const timeval wait {2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                std::uint8_t request[12];
                std::size_t got = 0;
                while (got < sizeof request) {
                    const ssize_t n = ::recv(fd, request + got, sizeof request - got, 0);
                    if (n <= 0)
                        break;
                    got += static_cast<std::size_t>(n);
                }
                if (got == sizeof request && answer) {
                    const std::uint8_t reply[]
                        = {request[0], request[1], 0, 0, 0, 5, request[6], 0x03, 0x02, 0x12, 0x34};
                    if (::send(fd, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply)
                        ADD_FAILURE() << "the reply did not go out";
                }
                ::close(fd);
            }
        });
    }
    ~ScriptedTcpPeer()
    {
        // Wakes an accept still waiting for a connection the test did not make.
        if (m_listener >= 0)
            ::shutdown(m_listener, SHUT_RDWR);
        finish();
    }
    ScriptedTcpPeer(const ScriptedTcpPeer&) = delete;
    ScriptedTcpPeer& operator=(const ScriptedTcpPeer&) = delete;

    int port() const { return m_port; }
    // Waits for the script to end, then stops listening: later connects are refused.
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }

private:
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

TEST(CliRequestUnit, ABrokenLinkIsDroppedAndOpenedAgainForTheNextRequest)
{
    ScriptedTcpPeer peer({false, true});
    Options o;
    o.link.kind = LinkKind::Tcp;
    o.link.host = "127.0.0.1";
    o.link.port = peer.port();
    o.timeoutMs = 2000;
    std::ostringstream err;
    const Pdu request = pduReadRegisters(fcReadHoldingRegisters, 0, 1);
    Failure failure;
    std::unique_ptr<ModbusClient> client = openClient(o, err, failure);
    ASSERT_TRUE(client) << failure.detail;

    ModbusReply reply;
    const UnitRequest hungUp = requestUnit(client, o, err, 1, request, reply);
    EXPECT_TRUE(hungUp.sent);
    EXPECT_EQ(hungUp.failure.kind, FailureKind::Link) << hungUp.failure.detail;
    EXPECT_FALSE(client);

    const auto before = std::chrono::system_clock::now();
    const UnitRequest answered = requestUnit(client, o, err, 1, request, reply);
    EXPECT_TRUE(answered.sent);
    EXPECT_FALSE(answered.failure) << answered.failure.detail;
    EXPECT_EQ(reply.registers, std::vector<std::uint16_t> {0x1234});
    EXPECT_TRUE(client);
    EXPECT_TRUE(answered.time >= before);

    // The peer has hung up this connection as well, and takes no new one.
    peer.finish();
    const UnitRequest lost = requestUnit(client, o, err, 1, request, reply);
    EXPECT_TRUE(lost.sent);
    EXPECT_EQ(lost.failure.kind, FailureKind::Link) << lost.failure.detail;
    EXPECT_FALSE(client);
    const UnitRequest refused = requestUnit(client, o, err, 1, request, reply);
    EXPECT_FALSE(refused.sent);
    EXPECT_EQ(refused.failure.kind, FailureKind::Link);
    EXPECT_FALSE(refused.failure.detail.empty());
    EXPECT_EQ(refused.latencyUs, 0);
    EXPECT_FALSE(client);
    EXPECT_EQ(err.str(), ""); // no trace without -v, and what failed is for the caller to say
}

} // namespace
} // namespace kalvenor::cli
