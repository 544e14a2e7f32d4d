/*
 * These tests cover the spool, a file-backed store that keeps a separate FIFO of keyed messages
 * for each channel. append stores a batch, peek pages through it by id after the last id a sender
 * saw, and only acknowledge removes messages; depth, bytes and dropped report each channel's
 * state. Each test opens a fresh file in a temporary directory, and some reopen the same path to
 * show that contents and ids persist. Forked children test durability under SIGKILL and the lock
 * held against a second process. A thread tests a writer and a sender working at the same time,
 * and further tests cover the byte and age limits and the shrinking of the file.
 */
#include "acquire/spool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kalvenor::acquire {
namespace {

namespace fs = std::filesystem;

// Wall-clock microseconds since the epoch. These are the timestamps the age limit is judged
// against in the tests below.
std::int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class SpoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a
        // literal.
        char pattern[] = "/tmp/kalvenor-spool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/spool.db";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // EXPECT rather than ASSERT because the helper returns a value. Callers ASSERT on the pointer
    // themselves.
    std::unique_ptr<Spool> open(SpoolLimits limits = {}, Logger* log = nullptr)
    {
        std::string error;
        std::unique_ptr<Spool> spool = Spool::open(m_path, limits, error, log);
        EXPECT_TRUE(spool) << error;
        return spool;
    }

    // The payload is i in decimal, padded with spaces up to payloadBytes so numbers() can read it
    // back; for example, batch("t", 1, 2, 5) gives "1    " and "2    ". The id is 0 because the
    // spool assigns ids. A timeUs of 0 means now.
    static std::vector<SpooledMessage> batch(const std::string& key, int first, int count,
        std::size_t payloadBytes = 0, std::int64_t timeUs = 0)
    {
        std::vector<SpooledMessage> out;
        for (int i = first; i < first + count; ++i) {
            std::string payload = std::to_string(i);
            if (payload.size() < payloadBytes)
                payload.resize(payloadBytes, ' ');
            out.push_back({0, key, payload, timeUs ? timeUs : nowUs()});
        }
        return out;
    }

    // stoi stops at the first space, so padded payloads read back as their numbers.
    static std::vector<int> numbers(const std::vector<SpooledMessage>& messages)
    {
        std::vector<int> out;
        for (const SpooledMessage& m : messages)
            out.push_back(std::stoi(m.payload));
        return out;
    }

    static std::vector<std::int64_t> ids(const std::vector<SpooledMessage>& messages)
    {
        std::vector<std::int64_t> out;
        for (const SpooledMessage& m : messages)
            out.push_back(m.id);
        return out;
    }

    std::string m_dir;
    std::string m_path;
};

TEST_F(SpoolTest, EachChannelIsItsOwnFifoPagedByIdAndEmptiedOnlyByAcknowledgement)
{
    auto spool = open();
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->append("mqtt", batch("a/b", 1, 5)));
    ASSERT_TRUE(spool->append("influx", batch("m", 100, 3)));
    ASSERT_TRUE(spool->append("mqtt", batch("a/c", 6, 5)));
    // 5 + 5 messages from two appends. influx's 3 are counted apart.
    EXPECT_EQ(spool->depth("mqtt"), 10);
    EXPECT_EQ(spool->depth("influx"), 3);
    EXPECT_EQ(spool->depth("nothing"), 0);

    // An afterId of 0 starts at the oldest message, and 4 is the most returned.
    std::vector<SpooledMessage> first = spool->peek("mqtt", 0, 4);
    EXPECT_EQ(numbers(first), (std::vector<int> {1, 2, 3, 4}));
    EXPECT_EQ(first[0].key, "a/b");
    // Paging after the last id handed out, without acknowledging, moves on.
    std::vector<SpooledMessage> next = spool->peek("mqtt", first.back().id, 100);
    // Only 6 remain after the fourth, although up to 100 were asked for.
    EXPECT_EQ(numbers(next), (std::vector<int> {5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(next[1].key, "a/c");
    EXPECT_EQ(numbers(spool->peek("influx", 0, 100)), (std::vector<int> {100, 101, 102}));

    // Acknowledging out of order, with an id that is not there and one already gone; the
    // other channel's messages of the same ids stay.
    ASSERT_TRUE(spool->acknowledge("mqtt", {first[2].id, first[0].id, 999999}));
    ASSERT_TRUE(spool->acknowledge("mqtt", {first[0].id}));
    // 1 and 3 are gone, so paging from the start gives 2, 4 and 5. The depth is 10 − 2 = 8.
    EXPECT_EQ(numbers(spool->peek("mqtt", 0, 3)), (std::vector<int> {2, 4, 5}));
    EXPECT_EQ(spool->depth("mqtt"), 8);
    EXPECT_EQ(numbers(spool->peek("influx", 0, 100)), (std::vector<int> {100, 101, 102}));
    EXPECT_EQ(spool->depth("influx"), 3);
    EXPECT_FALSE(spool->append("MQTT; DROP TABLE x", batch("t", 1, 1))) << "not a channel name";

    // The total size is the sum over channels. After mqtt is emptied, the total equals influx's
    // size.
    const std::int64_t before = spool->bytes();
    ASSERT_TRUE(spool->acknowledge("mqtt", ids(spool->peek("mqtt", 0, 100))));
    EXPECT_EQ(spool->depth("mqtt"), 0);
    EXPECT_EQ(spool->bytes("mqtt"), 0);
    EXPECT_LT(spool->bytes(), before);
    EXPECT_EQ(spool->bytes(), spool->bytes("influx"));
    EXPECT_TRUE(spool->peek("mqtt", 0, 100).empty());
}

TEST_F(SpoolTest, ContentCountsAndIdsSurviveReopeningAndIdsAreNeverReused)
{
    std::int64_t lastId = 0;
    {
        auto spool = open();
        ASSERT_TRUE(spool);
        // Ten messages with key "t" (1 byte) and 50-byte payloads. The first three are then
        // acknowledged.
        ASSERT_TRUE(spool->append("mqtt", batch("t", 1, 10, 50)));
        ASSERT_TRUE(spool->acknowledge("mqtt", ids(spool->peek("mqtt", 0, 3))));
        lastId = spool->peek("mqtt", 0, 100).back().id;
    }
    {
        auto spool = open();
        ASSERT_TRUE(spool);
        EXPECT_EQ(spool->depth("mqtt"), 7);
        // Each message takes its key, its payload and the fixed overhead: 7 × (1 + 50 +
        // OverheadBytes).
        EXPECT_EQ(spool->bytes("mqtt"), 7 * (1 + 50 + Spool::OverheadBytes));
        EXPECT_EQ(numbers(spool->peek("mqtt", 0, 100)), (std::vector<int> {4, 5, 6, 7, 8, 9, 10}));
        // Emptied completely: a sender that remembers lastId must still see what comes next.
        ASSERT_TRUE(spool->acknowledge("mqtt", ids(spool->peek("mqtt", 0, 100))));
    }
    auto spool = open();
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->append("mqtt", batch("t", 11, 2)));
    std::vector<SpooledMessage> after = spool->peek("mqtt", lastId, 100);
    EXPECT_EQ(numbers(after), (std::vector<int> {11, 12}));
    // After the spool was emptied and reopened, new ids still come after lastId, so a sender
    // paging from lastId misses nothing.
    EXPECT_GT(after.front().id, lastId);
}

TEST_F(SpoolTest, KillNineKeepsEveryCommittedBatchWholeAndEveryAcknowledgementDone)
{
    // A child appends batches of 50 and acknowledges the oldest 20 of every batch it has seen,
    // telling the parent through a pipe after each commit; the parent kills it mid-stream.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, which skips gtest's handlers and destructors. Each exit
    // code marks the step that failed; the parent only checks that the child was killed.
    if (child == 0) {
        close(report[0]);
        std::string error;
        std::unique_ptr<Spool> spool = Spool::open(m_path, {}, error);
        if (!spool)
            _exit(3);
        std::int64_t afterId = 0;
        for (int b = 0;; ++b) {
            if (!spool->append("mqtt", batch("t", b * 50, 50, 200)))
                _exit(4);
            // Earlier messages are either acknowledged or at or before afterId, so exactly the 50
            // just appended come back.
            std::vector<SpooledMessage> seen = spool->peek("mqtt", afterId, 50);
            if (seen.size() != 50)
                _exit(7);
            afterId = seen.back().id;
            seen.resize(20);
            if (!spool->acknowledge("mqtt", ids(seen)))
                _exit(5);
            const int done = b;
            // The report is written only after the acknowledgement has committed.
            if (write(report[1], &done, sizeof done) != sizeof done)
                _exit(6);
        }
    }
    close(report[1]);
    int lastReported = -1;
    // Forty reports arrive before the kill, so the spool already holds many finished batches.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(read(report[0], &lastReported, sizeof lastReported), static_cast<ssize_t>(sizeof lastReported));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Batches the child finished after the last report it got out are in the pipe or lost with it.
    for (int more = 0; read(report[0], &more, sizeof more) == sizeof more;)
        lastReported = more;
    close(report[0]);
    // Killed by the signal, not ended by one of the child's own exit codes.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto spool = open();
    ASSERT_TRUE(spool);
    std::vector<int> left = numbers(spool->peek("mqtt", 0, 1'000'000));
    ASSERT_FALSE(left.empty());
    // Every reported batch: its first 20 gone, its last 30 there. A batch appended but not yet
    // acknowledged when the kill came is there whole; never a part of one.
    const int batches = lastReported + 1;
    std::vector<int> expected;
    for (int b = 0; b < batches; ++b) {
        for (int i = 20; i < 50; ++i)
            expected.push_back(b * 50 + i);
    }
    // Everything left must begin with the last 30 messages of each reported batch, in order.
    const std::vector<int> reported(left.begin(), left.begin() + std::min(left.size(), expected.size()));
    EXPECT_EQ(reported, expected);
    const std::size_t extra = left.size() - reported.size();
    // 30 extra means a batch was acknowledged but its report never got out; 50 means a batch was
    // appended but not yet acknowledged. Any other number would mean part of a batch was kept.
    EXPECT_TRUE(extra == 0 || extra == 30 || extra == 50) << extra << " more than reported";
    EXPECT_EQ(spool->depth("mqtt"), static_cast<std::int64_t>(left.size()));
}

TEST_F(SpoolTest, LimitsDropTheChannelsOldestCountedAndLoggedAndLeaveOtherChannelsAlone)
{
    std::ostringstream logText;
    Logger log(logText, LogLevel::Info);
    // A key of 3 bytes plus a 100-byte payload plus the per-message overhead.
    const std::int64_t perMessage = 3 + 100 + Spool::OverheadBytes; // key "a/b", 100 bytes
    // The byte limit holds exactly 50 such messages. The second field is the age limit, which is
    // one hour at the scale the age test below uses.
    SpoolLimits limits {50 * perMessage, 3'600'000};
    auto spool = open(limits, &log);
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->append("influx", batch("a/b", 0, 40, 100)));
    ASSERT_TRUE(spool->append("mqtt", batch("a/b", 0, 30, 100)));
    ASSERT_TRUE(spool->append("mqtt", batch("a/b", 30, 30, 100)));
    // 30 + 30 = 60 appended against room for 50, so the 10 oldest (0 to 9) go and 10 becomes the
    // first.
    EXPECT_EQ(spool->depth("mqtt"), 50);
    EXPECT_EQ(spool->dropped("mqtt"), 10u);
    EXPECT_EQ(numbers(spool->peek("mqtt", 0, 1)), (std::vector<int> {10}));
    // influx's 40 are neither counted against mqtt's limit nor trimmed.
    EXPECT_EQ(spool->depth("influx"), 40);
    EXPECT_EQ(spool->dropped("influx"), 0u);
    EXPECT_NE(logText.str().find("channel mqtt over its limits"), std::string::npos) << logText.str();
    EXPECT_NE(logText.str().find("10 oldest messages dropped"), std::string::npos) << logText.str();

    // One batch larger than the limit keeps its newest.
    ASSERT_TRUE(spool->append("mqtt", batch("a/b", 1000, 70, 100)));
    EXPECT_EQ(numbers(spool->peek("mqtt", 0, 1)), (std::vector<int> {1020}));
    EXPECT_EQ(spool->dropped("mqtt"), 80u);
    EXPECT_LE(spool->bytes("mqtt"), limits.maxBytes);
}

TEST_F(SpoolTest, MessagesOlderThanTheAgeLimitAreDroppedOnTheNextAppend)
{
    // A 1 GiB byte limit that this test never reaches, and an age limit of 60,000 ms, or 60 s.
    auto spool = open({1 << 30, 60'000});
    ASSERT_TRUE(spool);
    const std::int64_t now = nowUs();
    // Stamped 120 s in the past, beyond the 60 s limit.
    ASSERT_TRUE(spool->append("mqtt", batch("t", 1, 5, 0, now - 120'000'000)));
    EXPECT_EQ(spool->depth("mqtt"), 0) << "older than the limit already on arrival";
    EXPECT_EQ(spool->dropped("mqtt"), 5u);
    // 59 s old stays within the limit, so both of these batches are kept.
    ASSERT_TRUE(spool->append("mqtt", batch("t", 6, 5, 0, now - 59'000'000)));
    ASSERT_TRUE(spool->append("mqtt", batch("t", 11, 5, 0, now)));
    EXPECT_EQ(spool->depth("mqtt"), 10) << "within the limit";
}

TEST_F(SpoolTest, ASecondProcessCannotOpenASpoolInUse)
{
    auto spool = open();
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->append("mqtt", batch("t", 1, 1)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        std::unique_ptr<Spool> other = Spool::open(m_path, {}, error);
        // The child exits 0 only when its open fails with the "in use" message.
        _exit(!other && error.find("in use by another process") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SpoolTest, AWriterAndASenderThreadPassEveryMessageOnceInOrder)
{
    auto spool = open();
    ASSERT_TRUE(spool);
    constexpr int total = 20000;
    // The writer appends 80 batches of 250 messages. It ignores append's result, and the final
    // count catches any loss.
    std::thread writer([&] {
        for (int i = 0; i < total; i += 250)
            spool->append("mqtt", batch("t", i, 250, 60));
    });
    std::vector<int> received;
    std::int64_t afterId = 0;
    // The deadline ends a stalled loop instead of hanging the test. The count check below then
    // fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<int>(received.size()) < total && std::chrono::steady_clock::now() < deadline) {
        std::vector<SpooledMessage> got = spool->peek("mqtt", afterId, 100);
        // Nothing newer than afterId yet: wait briefly for the writer.
        if (got.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        afterId = got.back().id;
        for (int n : numbers(got))
            received.push_back(n);
        ASSERT_TRUE(spool->acknowledge("mqtt", ids(got)));
    }
    writer.join();
    ASSERT_EQ(static_cast<int>(received.size()), total);
    // Every number from 0 to 19999 arrived once and in order.
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(spool->depth("mqtt"), 0);
}

TEST_F(SpoolTest, ADrainedBacklogGivesItsDiskSpaceBack)
{
    auto spool = open();
    ASSERT_TRUE(spool);
    // Past what is kept free for the next backlog (8 MB).
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(spool->append("mqtt", batch("kalvenor/line/device/point", i * 500, 500, 400)));
    const std::int64_t full = spool->fileBytes();
    EXPECT_GT(full, 30000 * 400);
    std::int64_t afterId = 0;
    for (;;) {
        std::vector<SpooledMessage> got = spool->peek("mqtt", afterId, 1000);
        if (got.empty())
            break;
        afterId = got.back().id;
        ASSERT_TRUE(spool->acknowledge("mqtt", ids(got)));
    }
    // Once everything is acknowledged, the file must shrink below a tenth of its full size.
    EXPECT_LT(spool->fileBytes(), full / 10) << "full " << full;
}

} // namespace
} // namespace kalvenor::acquire
