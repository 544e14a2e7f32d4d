// The RTU register commands over a pty pair: the test plays the device (scripted replies for
// exact frames and malformed answers, the libmodbus demo device for ordinary ones).
#include "commands/register_commands.h"
#include "demo/demo_device.h"
#include "commands/serial_commands.h"
#include "commands/tcp_commands.h"
#include "tests/commands/peers.h"
#include "tests/support/fake_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kalvenor {
namespace {

using test::Bytes;
using test::FakeDialogs;
using test::FakeView;
using test::PtyPair;
using test::RtuDevice;
using Boxes = std::vector<FakeDialogs::Box>;
using Strings = std::vector<std::string>;

// Returning no bytes makes the scripted device stay silent, so the command under test runs into
// its receive time-out.
Bytes silentDevice(const Bytes&) { return {}; }

// Each test starts with the serial link already open on the device end of a fresh pty pair and
// with an empty log, so expectations only see lines that the test's own commands produced.
class RtuCommands : public ::testing::Test
{
protected:
    RtuCommands() { open(pty.devicePath()); }

    // Connects the way a user does: the text in the port combo is what serialConnect opens.
    // ADD_FAILURE records a failed open but lets construction finish, so the test body still runs.
    void open(const std::string& path)
    {
        view.texts[WidgetId::RtuPortCombo] = path;
        serialConnect(state, view);
        if (!state.serial.handle)
            ADD_FAILURE() << "could not open " << path;
        // Drops the connect message so the tests can compare the whole log.
        view.log.clear();
    }

    // Log lines after the first n.
    Strings logFrom(std::size_t n) const
    {
        // n is clamped to the log size, so asking for more lines than exist yields an empty list
        // instead of an iterator past the end.
        return Strings(view.log.begin() + static_cast<std::ptrdiff_t>(std::min(n, view.log.size())),
            view.log.end());
    }

    // Members are destroyed in reverse order, so state and the handle it holds go before the pty.
    PtyPair pty;
    ModbusState state;
    FakeView view;
};

TEST_F(RtuCommands, ReadWalkThroughFromButtonToTable)
{
    // Only the exact default FC03 request gets the scripted reply. Any other frame gets no answer,
    // so a wrong request shows up as a time-out instead of a passing read.
    RtuDevice device(pty, [](const Bytes& request) {
        return request == Bytes {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}
            ? Bytes {0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14, 0xDA, 0x3E}
            : Bytes {};
    });
    // No field is set, so the command uses the view's defaults, which the expected frame shows to
    // be slave 1, FC03, start 0 and count 2.
    rtuReadCommand(state, view);

    EXPECT_EQ(view.log,
        (Strings {"TX (8 B): 01 03 00 00 00 02 C4 0B", "RX (9 B): 01 03 04 00 0A 00 14 DA 3E",
            "OK: FC03 – 2 Register ab 0x0000 (0)"}));
    // Each row holds the address in hex and in decimal, then the value as $-hex and decimal; reply
    // bytes 00 0A give "$000A" and "10".
    EXPECT_EQ(view.tables[WidgetId::RtuRegisterList],
        (std::vector<RegisterRow> {
            {"0x0000", "0", "$000A", "10"}, {"0x0001", "1", "$0014", "20"}}));
    EXPECT_TRUE(view.fakeDialogs.boxes.empty());
    // A single request shows the read succeeded on the first try.
    EXPECT_EQ(device.requests().size(), 1u);
}

TEST_F(RtuCommands, ReadFieldsAreConvertedThenTheCountChecked)
{
    RtuDevice device(pty, test::rtuRegisterMapAnswer);
    // The first three cases give counts 0, 126 and non-numeric text, and all fail the 1..125 check
    // with the same hint. The others show that text is converted before that check: "0x7D" is 125,
    // and "65537" wraps to 65537 - 65536 = 1, so it passes. "-1" as start becomes 0xFFFF, slave 17
    // is sent as 0x11, the spaces around " 0x10 " are ignored, and combo position 1 selects FC04.
    struct Case
    {
        const char* start;
        const char* count;
        int type; // RtuReadTypeCombo position
        std::uint8_t slave;
        Bytes request; // without CRC; empty when nothing may be sent
        std::string success;
    };
    // clang-format off
    const Case cases[] = {
        {"0", "0", 0, 1, {}, ""},
        {"0", "126", 0, 1, {}, ""},
        {"0", "abc", 0, 1, {}, ""},
        {"16", "2", 0, 1, {0x01, 0x03, 0x00, 0x10, 0x00, 0x02}, "OK: FC03 – 2 Register ab 0x0010 (16)"},
        {"0", "0x7D", 0, 1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}, "OK: FC03 – 125 Register ab 0x0000 (0)"},
        {"0", "65537", 0, 1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, "OK: FC03 – 1 Register ab 0x0000 (0)"},
        {" 0x10 ", "1", 1, 1, {0x01, 0x04, 0x00, 0x10, 0x00, 0x01}, "OK: FC04 – 1 Register ab 0x0010 (16)"},
        {"-1", "1", 0, 17, {0x11, 0x03, 0xFF, 0xFF, 0x00, 0x01}, "OK: FC03 – 1 Register ab 0xFFFF (65535)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the case that produced it.
        SCOPED_TRACE(std::string("start ") + c.start + ", count " + c.count);
        // The view keeps its log and boxes between cases, so both are reset before each run.
        view.log.clear();
        view.fakeDialogs.boxes.clear();
        view.texts[WidgetId::RtuReadStartField] = c.start;
        view.texts[WidgetId::RtuReadCountField] = c.count;
        view.indexes[WidgetId::RtuReadTypeCombo] = c.type;
        view.spins[WidgetId::SlaveIdSpin] = c.slave;
        // Counting first lets the rejected cases prove that no frame reached the device.
        const std::size_t sentBefore = device.requests().size();
        rtuReadCommand(state, view);

        if (c.request.empty()) {
            EXPECT_EQ(view.fakeDialogs.boxes, (Boxes {{"Hinweis", "Anzahl muss 1..125 sein."}}));
            EXPECT_TRUE(view.log.empty());
            EXPECT_EQ(device.requests().size(), sentBefore);
            continue;
        }
        // ASSERT ends the case before back() could compare against an earlier case's request.
        ASSERT_EQ(device.requests().size(), sentBefore + 1);
        EXPECT_EQ(device.requests().back(), test::withCrc(c.request));
        // The three lines are TX, RX and the OK line, in that order.
        ASSERT_EQ(view.log.size(), 3u);
        EXPECT_EQ(view.log[2], c.success);
        EXPECT_TRUE(view.fakeDialogs.boxes.empty());
    }
}

TEST_F(RtuCommands, ReadFromTheLastAddressWrapsToZeroInTheTable)
{
    // The lambda also checks the request itself: start 0xFFFF with count 2.
    RtuDevice device(pty, [](const Bytes& request) {
        EXPECT_EQ(request, test::withCrc({0x01, 0x03, 0xFF, 0xFF, 0x00, 0x02}));
        return test::withCrc({0x01, 0x03, 0x04, 0xFF, 0xFF, 0x00, 0x07});
    });
    view.texts[WidgetId::RtuReadStartField] = "65535";
    rtuReadCommand(state, view);

    // The second row's address is 65535 + 1 masked to 16 bits, so 0x0000, while the reply's second
    // value 0x0007 is shown as 7.
    EXPECT_EQ(view.tables[WidgetId::RtuRegisterList],
        (std::vector<RegisterRow> {
            {"0xFFFF", "65535", "$FFFF", "65535"}, {"0x0000", "0", "$0007", "7"}}));
    EXPECT_EQ(view.log.back(), "OK: FC03 – 2 Register ab 0xFFFF (65535)");
}

TEST_F(RtuCommands, SilentDeviceFailsAfterTheReceiveTimeoutAndKeepsTheTable)
{
    RtuDevice device(pty, silentDevice);
    const std::vector<RegisterRow> earlier = {{"0x0005", "5", "$0001", "1"}};
    view.tables[WidgetId::RtuRegisterList] = earlier;
    // A 50 ms time-out keeps the test fast, and the timing bounds below tie the wait to this
    // value.
    view.spins[WidgetId::RtuTimeoutSpin] = 50;

    const auto begin = std::chrono::steady_clock::now();
    rtuReadCommand(state, view);
    const auto took = std::chrono::steady_clock::now() - begin;

    EXPECT_EQ(view.log,
        (Strings {"TX (8 B): 01 03 00 00 00 02 C4 0B", "! Antwort zu kurz / Timeout (FC03/04)."}));
    EXPECT_EQ(view.fakeDialogs.boxes, (Boxes {{"Fehler", "Antwort zu kurz / Timeout (FC03/04)."}}));
    // A failed read leaves the rows shown earlier in place instead of clearing the table.
    EXPECT_EQ(view.tables[WidgetId::RtuRegisterList], earlier);
    // 45 rather than 50 ms leaves room for clock granularity, and the one-second bound shows the
    // wait follows the spin value.
    EXPECT_GE(took, std::chrono::milliseconds(45));
    EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(RtuCommands, ExceptionReplyIsReportedWithoutRetry)
{
    // 0x83 is FC03 with the high bit set, so this is an exception reply carrying code 02, which
    // the log names ILLEGAL DATA ADDRESS.
    RtuDevice device(pty, [](const Bytes&) { return Bytes {0x01, 0x83, 0x02, 0xC0, 0xF1}; });
    view.spins[WidgetId::RtuTimeoutSpin] = 50;
    rtuReadCommand(state, view);

    EXPECT_EQ(view.log,
        (Strings {
            "TX (8 B): 01 03 00 00 00 02 C4 0B", "! Modbus-Exception: ILLEGAL DATA ADDRESS (02)"}));
    EXPECT_EQ(view.fakeDialogs.boxes,
        (Boxes {{"Fehler", "Modbus-Exception: ILLEGAL DATA ADDRESS (02)"}}));
    // Nothing arrives on the device side within 100 ms, so the command did not resend after the
    // exception.
    EXPECT_TRUE(pty.receiveFor(100).empty());
    EXPECT_EQ(device.requests().size(), 1u);
}

TEST_F(RtuCommands, EveryCommandNeedsAnOpenPort)
{
    serialDisconnect(state, view);
    view.log.clear();
    view.texts[WidgetId::RtuReadCountField] = "0"; // the port check comes before any other
    // An empty value list would otherwise raise a hint of its own in the write-multiple command.
    view.texts[WidgetId::RtuWriteValuesField] = "";
    // All three commands run with the port closed and must each show the same port hint.
    for (auto command : {rtuReadCommand, rtuWriteSingleCommand, rtuWriteMultipleCommand}) {
        view.fakeDialogs.boxes.clear();
        command(state, view);
        EXPECT_EQ(view.fakeDialogs.boxes, (Boxes {{"Hinweis", "Bitte zuerst den Port öffnen."}}));
    }
    EXPECT_TRUE(view.log.empty());
    // No log line and no byte on the pty show that the check runs before any frame is built.
    EXPECT_TRUE(pty.receiveFor(50).empty());
}

TEST_F(RtuCommands, WriteSingleConvertsAddressAndValueAndLogsTheExchange)
{
    RtuDevice device(pty, test::rtuRegisterMapAnswer);
    // The cases show that an empty address means 0, that "-1" as a value becomes 0xFFFF, and that
    // 70000 wraps to 70000 - 65536 = 4464, sent as 0x1170.
    struct Case
    {
        const char* address;
        const char* value;
        Bytes request; // without CRC
        std::string success;
    };
    // clang-format off
    const Case cases[] = {
        {"0x10", "0xFF", {0x01, 0x06, 0x00, 0x10, 0x00, 0xFF}, "OK: FC06 – Reg 0x0010 (16) := $00FF (255)"},
        {"1", "-1", {0x01, 0x06, 0x00, 0x01, 0xFF, 0xFF}, "OK: FC06 – Reg 0x0001 (1) := $FFFF (65535)"},
        {"", "70000", {0x01, 0x06, 0x00, 0x00, 0x11, 0x70}, "OK: FC06 – Reg 0x0000 (0) := $1170 (4464)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " := " + c.value);
        view.log.clear();
        view.texts[WidgetId::RtuWriteAddressField] = c.address;
        view.texts[WidgetId::RtuWriteValueField] = c.value;
        rtuWriteSingleCommand(state, view);

        // The expected RX line equals the TX line because an FC06 reply repeats the request frame.
        const Bytes frame = test::withCrc(c.request);
        ASSERT_FALSE(device.requests().empty());
        EXPECT_EQ(device.requests().back(), frame);
        EXPECT_EQ(view.log,
            (Strings {"TX (8 B): " + hexBytes(frame.data(), 8),
                "RX (8 B): " + hexBytes(frame.data(), 8), c.success}));
    }
    // The boxes are never cleared inside the loop, so this one check covers every case.
    EXPECT_TRUE(view.fakeDialogs.boxes.empty());
}

TEST_F(RtuCommands, WriteSingleExceptionIsReported)
{
    // 0x86 marks an FC06 exception. Code 7 is reported as a bare "EXC 7" and, unlike the FC16
    // cases below, is not retried.
    RtuDevice device(pty, [](const Bytes&) { return test::withCrc({0x01, 0x86, 0x07}); });
    view.spins[WidgetId::RtuTimeoutSpin] = 50;
    rtuWriteSingleCommand(state, view);

    ASSERT_EQ(view.log.size(), 2u);
    EXPECT_EQ(view.log[1], "! Modbus-Exception (FC06): EXC 7");
    EXPECT_EQ(view.fakeDialogs.boxes, (Boxes {{"Fehler", "Modbus-Exception (FC06): EXC 7"}}));
    EXPECT_EQ(device.requests().size(), 1u);
}

TEST_F(RtuCommands, WriteMultipleOfThreeValuesLogsRequestReplyAndListing)
{
    // The defaults give start 0 and values 10, 20 and 30, so the request carries quantity 3 and
    // byte count 6. The scripted reply echoes the slave, function, start and quantity.
    RtuDevice device(pty, [](const Bytes& request) {
        return request
                == Bytes {0x01, 0x10, 0x00, 0x00, 0x00, 0x03, 0x06, 0x00, 0x0A, 0x00, 0x14, 0x00,
                    0x1E, 0xBE, 0x8D}
            ? Bytes {0x01, 0x10, 0x00, 0x00, 0x00, 0x03, 0x80, 0x08}
            : Bytes {};
    });
    rtuWriteMultipleCommand(state, view);

    // A successful write logs TX, RX and OK, then a listing of what was written.
    EXPECT_EQ(view.log,
        (Strings {"TX (15 B): 01 10 00 00 00 03 06 00 0A 00 14 00 1E BE 8D",
            "RX (8 B): 01 10 00 00 00 03 80 08", "OK: FC16 – 3 Register ab 0x0000 (0)",
            "    0x0000 (0) = $000A (10), 0x0001 (1) = $0014 (20), 0x0002 (2) = $001E (30)"}));
    EXPECT_TRUE(view.fakeDialogs.boxes.empty());
}

// The listing for values 1..count written from start, six items a line.
Strings expectedListing(unsigned start, unsigned count)
{
    // Items go six to a line. The first item of a line starts with four spaces and the others with
    // ", ". A line is stored after index 5, 11 and so on, or after the last item, so count 7 gives
    // one line of six items and one line of a single item.
    Strings lines;
    std::string line;
    for (unsigned i = 0; i < count; ++i) {
        // Masking to 16 bits matches the wrap in the command's own listing: start 65535 with i = 1
        // lists 0x0000.
        const unsigned address = (start + i) & 0xFFFF;
        const unsigned value = i + 1;
        char item[64];
        std::snprintf(
            item, sizeof item, "0x%04X (%u) = $%04X (%u)", address, address, value, value);
        line += (i % 6 == 0 ? "    " : ", ") + std::string(item);
        if (i % 6 == 5 || i + 1 == count) {
            lines.push_back(line);
            line.clear();
        }
    }
    return lines;
}

TEST(RtuWriteMultipleOnADevice, ListsSixValuesALineAndSendsUpTo123)
{
    // The libmodbus demo device checks the requests independently of our own frame code.
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startRtu(error)) << error;
    ModbusState state;
    FakeView view;
    view.texts[WidgetId::RtuPortCombo] = device.rtuPath();
    serialConnect(state, view);
    ASSERT_TRUE(state.serial.handle);

    struct Case
    {
        unsigned start;
        unsigned count;
        std::size_t listingLines;
    };
    // 123 is the largest list accepted. It needs 123 / 6 rounded up, which is 21 listing lines,
    // while 7 and 12 values each need two.
    for (const Case& c : {Case {100, 7, 2}, Case {200, 12, 2}, Case {1000, 123, 21}}) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        std::string values;
        for (unsigned i = 0; i < c.count; ++i)
            values += (i ? "," : "") + std::to_string(i + 1);
        view.texts[WidgetId::RtuWriteStartField] = std::to_string(c.start);
        view.texts[WidgetId::RtuWriteValuesField] = values;
        view.log.clear();
        rtuWriteMultipleCommand(state, view);

        // On a length mismatch the last log line is printed to show what went wrong.
        ASSERT_EQ(view.log.size(), 3 + c.listingLines) << (view.log.empty() ? "" : view.log.back());
        // rfind at position 0 is a prefix test. The 9 bytes are slave, function, start (2),
        // quantity (2), byte count and CRC (2), plus 2 per value, so 123 values give 255 bytes.
        EXPECT_EQ(
            view.log[0].rfind("TX (" + std::to_string(9 + 2 * c.count) + " B): 01 10 ", 0), 0u)
            << view.log[0];
        EXPECT_EQ(view.log[2],
            "OK: FC16 – " + std::to_string(c.count) + " Register ab 0x"
                + (c.start == 100        ? "0064 (100)"
                        : c.start == 200 ? "00C8 (200)"
                                         : "03E8 (1000)"));
        EXPECT_EQ(Strings(view.log.begin() + 3, view.log.end()), expectedListing(c.start, c.count));
        // Reading the registers back from the device shows that each value landed at start + i.
        for (unsigned i = 0; i < c.count; ++i)
            ASSERT_EQ(device.holdingRegister(static_cast<int>(c.start + i)), i + 1)
                << "register " << c.start + i;
    }
    EXPECT_TRUE(view.fakeDialogs.boxes.empty());
}

TEST_F(RtuCommands, WriteMultipleFromTheLastAddressListsTheWrappedAddress)
{
    RtuDevice device(pty, test::rtuRegisterMapAnswer);
    view.texts[WidgetId::RtuWriteStartField] = "65535";
    // A space also separates values.
    view.texts[WidgetId::RtuWriteValuesField] = "1 2";
    rtuWriteMultipleCommand(state, view);

    ASSERT_EQ(device.requests().size(), 1u);
    // The frame carries start 0xFFFF, quantity 2 and byte count 4, and the listing wraps the
    // second address to 0x0000.
    EXPECT_EQ(device.requests()[0],
        test::withCrc({0x01, 0x10, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02}));
    EXPECT_EQ(view.log.back(), "    0xFFFF (65535) = $0001 (1), 0x0000 (0) = $0002 (2)");
}

TEST_F(RtuCommands, WriteMultipleRejectsEmptyAndOversizedValueLists)
{
    std::string values124;
    for (int i = 0; i < 124; ++i)
        values124 += "1,";
    struct Case
    {
        std::string values;
        std::string hint;
    };
    // Empty or blank text draws the hint asking for values. ",;," has separators but yields no
    // value, so it fails the 1..123 count check instead, as do 124 values.
    const Case cases[] = {
        {"", "Bitte Werte angeben (z. B. 10,20,30)."},
        {"   ", "Bitte Werte angeben (z. B. 10,20,30)."},
        {",;,", "Anzahl Werte muss 1..123 sein."},
        {values124, "Anzahl Werte muss 1..123 sein."},
    };
    for (const Case& c : cases) {
        view.fakeDialogs.boxes.clear();
        view.texts[WidgetId::RtuWriteValuesField] = c.values;
        rtuWriteMultipleCommand(state, view);
        EXPECT_EQ(view.fakeDialogs.boxes, (Boxes {{"Hinweis", c.hint}})) << "[" << c.values << "]";
    }
    // None of the four cases logs anything or sends a byte.
    EXPECT_TRUE(view.log.empty());
    EXPECT_TRUE(pty.receiveFor(50).empty());
}

TEST_F(RtuCommands, WriteMultipleDrainsAndRetriesOnceAfterAnInvalidExceptionCode)
{
    // First answer: exception code 7, which no device sends; then a correct reply.
    int answered = 0;
    // Every answer after the first echoes the first six request bytes with a new CRC, which is the
    // normal FC16 reply.
    RtuDevice device(pty, [&answered](const Bytes& request) {
        return answered++ == 0 ? test::withCrc({0x01, 0x90, 0x07})
                               : test::withCrc(Bytes(request.begin(), request.begin() + 6));
    });
    view.spins[WidgetId::RtuTimeoutSpin] = 50;
    rtuWriteMultipleCommand(state, view);

    const std::vector<Bytes> requests = device.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The retry resends the identical frame.
    EXPECT_EQ(requests[0], requests[1]);
    // TX is logged once, the hint line stands where the first reply would be, and the RX line
    // belongs to the retry.
    EXPECT_EQ(view.log,
        (Strings {"TX (15 B): 01 10 00 00 00 03 06 00 0A 00 14 00 1E BE 8D",
            "Hinweis: RTU-Stream neu synchronisieren – RX spülen & einmal erneut senden...",
            "RX (8 B): 01 10 00 00 00 03 80 08", "OK: FC16 – 3 Register ab 0x0000 (0)",
            "    0x0000 (0) = $000A (10), 0x0001 (1) = $0014 (20), 0x0002 (2) = $001E (30)"}));
    EXPECT_TRUE(view.fakeDialogs.boxes.empty());
}

TEST_F(RtuCommands, WriteMultipleRetryThatFailsAgainIsReportedAndNotRetried)
{
    // Every answer carries the invalid code, so the retry fails as well.
    RtuDevice device(pty, [](const Bytes&) { return test::withCrc({0x01, 0x90, 0x07}); });
    view.spins[WidgetId::RtuTimeoutSpin] = 50;
    rtuWriteMultipleCommand(state, view);

    // Silence for 100 ms after the second failure shows there is no third try.
    EXPECT_TRUE(pty.receiveFor(100).empty());
    EXPECT_EQ(device.requests().size(), 2u);
    EXPECT_EQ(view.log,
        (Strings {"TX (15 B): 01 10 00 00 00 03 06 00 0A 00 14 00 1E BE 8D",
            "Hinweis: RTU-Stream neu synchronisieren – RX spülen & einmal erneut senden...",
            "! RTU: Ungültiger Exceptioncode – Stream unsynchron."}));
    EXPECT_EQ(view.fakeDialogs.boxes,
        (Boxes {{"Fehler", "RTU: Ungültiger Exceptioncode – Stream unsynchron."}}));
}

TEST_F(RtuCommands, WriteMultipleValidExceptionIsNotRetried)
{
    // Code 02 is a valid exception code, so it is reported at once, with no drain and no resend.
    RtuDevice device(pty, [](const Bytes&) { return test::withCrc({0x01, 0x90, 0x02}); });
    view.spins[WidgetId::RtuTimeoutSpin] = 50;
    rtuWriteMultipleCommand(state, view);

    EXPECT_EQ(device.requests().size(), 1u);
    ASSERT_EQ(view.log.size(), 2u);
    EXPECT_EQ(view.log[1], "! Modbus-Exception (FC16): ILLEGAL DATA ADDRESS (02)");
}

TEST(BothLinks, SerialAndTcpCommandsRunSideBySide)
{
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startRtu(error)) << error;
    // Port 0 is passed, and the port actually in use is read back later through tcpPort().
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    ModbusState state;
    FakeView view;
    view.texts[WidgetId::RtuPortCombo] = device.rtuPath();
    view.texts[WidgetId::TcpPortField] = std::to_string(device.tcpPort());
    serialConnect(state, view);
    tcpConnect(state, view);
    ASSERT_TRUE(state.serial.handle);
    ASSERT_TRUE(state.tcp.connection);

    view.texts[WidgetId::RtuReadStartField] = "100";
    view.texts[WidgetId::TcpReadStartField] = "200";
    view.texts[WidgetId::TcpWriteAddressField] = "101";
    view.texts[WidgetId::TcpWriteValueField] = "4242";
    // The TCP write comes first, and the RTU read of 100..101 then sees 4242 at 101, so both links
    // reach the same device registers. The untouched registers read back as their own addresses.
    tcpWriteSingleCommand(state, view);
    rtuReadCommand(state, view);
    tcpReadCommand(state, view);

    EXPECT_EQ(view.tables[WidgetId::RtuRegisterList],
        (std::vector<RegisterRow> {
            {"0x0064", "100", "$0064", "100"}, {"0x0065", "101", "$1092", "4242"}}));
    EXPECT_EQ(view.tables[WidgetId::TcpRegisterList],
        (std::vector<RegisterRow> {
            {"0x00C8", "200", "$00C8", "200"}, {"0x00C9", "201", "$00C9", "201"}}));
    EXPECT_TRUE(view.fakeDialogs.boxes.empty());
    // Using one link leaves the other connected.
    EXPECT_TRUE(state.serial.handle);
    EXPECT_TRUE(state.tcp.connection);
}

} // namespace
} // namespace kalvenor
