// The serial connection and RTU register commands, operated through the real window: the
// libmodbus demo device on its pty for ordinary answers, a scripted device on a pty pair for
// silence and for answers a real device would not give.
#include "demo/demo_device.h"
#include "tests/commands/peers.h"
#include "tests/gui_commands/window_driver.h"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace kalvenor::test {
namespace {

using Boxes = std::vector<FakeDialogs::Box>;

// Runs the real window through RunningWindow and WindowDriver: it clicks buttons, types into
// fields and chooses combo entries by object name, then reads back the log, message boxes, status
// text and register tables. SerialWindowOnDevice hands the program the demo device's pty as the
// one port found at start-up. It also keeps a LineSettings descriptor on that pty to read back the
// termios the program applies. SerialWindowOnScriptedLine pairs a PtyPair with an RtuDevice that
// answers each request from a function, for silence, wrapped addresses and exception replies. hex
// and dump rebuild the expected TX and RX log lines from frame bytes, usually with withCrc.
std::string hex(const Bytes& bytes)
{
    std::string text;
    char digits[4];
    for (std::uint8_t byte : bytes) {
        // No space before the first byte. digits fits a space, two hex digits and the terminator,
        // so {0x01, 0xAB} gives "01 AB".
        std::snprintf(digits, sizeof digits, text.empty() ? "%02X" : " %02X", byte);
        text += digits;
    }
    return text;
}

// A log dump line as the commands write it.
std::string dump(const char* label, const Bytes& bytes)
{
    // For example, an 8-byte frame labelled TX starts "TX (8 B): ".
    return std::string(label) + " (" + std::to_string(bytes.size()) + " B): " + hex(bytes);
}

// A second descriptor on the device side of a pty, opened before the program takes the port,
// to see the line settings the port was given.
class LineSettings
{
public:
    // No controlling terminal and non-blocking, so opening the pty neither waits nor takes over
    // the test's terminal. O_CLOEXEC keeps the descriptor out of child processes, and m_fd is -1
    // if open fails.
    explicit LineSettings(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ~LineSettings()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LineSettings(const LineSettings&) = delete;
    LineSettings& operator=(const LineSettings&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    termios now() const
    {
        // A failing tcgetattr records a test failure but still returns the zeroed struct.
        termios tio {};
        EXPECT_EQ(tcgetattr(m_fd, &tio), 0);
        return tio;
    }

private:
    int m_fd;
};

// The program with the demo device's pty as the one port the start-up scan finds.
class SerialWindowOnDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.startRtu(error)) << error;
        path = device.rtuPath();
        peek = std::make_unique<LineSettings>(path);
        ASSERT_TRUE(peek->isOpen());
        running = std::make_unique<RunningWindow>(Strings {path});
        running->showActive();
        driver = std::make_unique<WindowDriver>(*running);
    }

    void connect()
    {
        driver->mark();
        driver->click("ConnectButton");
        // A successful connect is exactly one log line naming the path, plus a non-null handle.
        ASSERT_EQ(driver->logSinceMark(), Strings {"Port geöffnet: " + path});
        ASSERT_TRUE(running->app->modbus.serial.handle);
    }

    void read(const QString& start, const QString& count)
    {
        driver->type("RtuReadStartField", start);
        driver->type("RtuReadCountField", count);
        // The mark is set after typing, so the since-mark queries report only what the read click
        // produced.
        driver->mark();
        driver->click("RtuReadButton");
    }

    demo::DemoDevice device;
    std::string path;
    std::unique_ptr<LineSettings> peek;
    std::unique_ptr<RunningWindow> running;
    std::unique_ptr<WindowDriver> driver;
};

TEST_F(SerialWindowOnDevice, ReadWalkThroughFromButtonToTable)
{
    EXPECT_EQ(driver->rtuStatus(), "RTU: getrennt");
    connect();
    // 9600 8N1 is what the port opens with when no line setting has been touched.
    EXPECT_EQ(driver->rtuStatus(), "RTU: verbunden (" + path + " @ 9600 8N1)");

    // The device starts with register n holding n; the write tab's start values put 10, 20, 30
    // into registers 0 to 2.
    driver->showTab(RtuWriteTab);
    driver->click("RtuWriteMultipleButton");
    ASSERT_EQ(device.holdingRegister(1), 20);

    driver->showTab(RtuReadTab);
    driver->mark();
    driver->click("RtuReadButton");
    EXPECT_EQ(driver->logSinceMark(),
        (Strings {"TX (8 B): 01 03 00 00 00 02 C4 0B", "RX (9 B): 01 03 04 00 0A 00 14 DA 3E",
            "OK: FC03 – 2 Register ab 0x0000 (0)"}));
    EXPECT_EQ(driver->table("RtuRegisterList"),
        (TableRows {{"0x0000", "0", "$000A", "10", ""}, {"0x0001", "1", "$0014", "20", ""}}));
    EXPECT_TRUE(driver->boxesSinceMark().empty());
    // RTU results go only to the RTU list; the TCP table stays empty.
    EXPECT_TRUE(driver->table("TcpRegisterList").empty());
}

TEST_F(SerialWindowOnDevice, CountTextIsConvertedThenChecked)
{
    connect();
    read("0", "2");
    const TableRows earlier = driver->table("RtuRegisterList");
    ASSERT_EQ(earlier.size(), 2u);

    for (const char* refused : {"0", "126", "abc"}) {
        SCOPED_TRACE(refused);
        read("0", refused);
        EXPECT_EQ(driver->boxesSinceMark(), (Boxes {{"Hinweis", "Anzahl muss 1..125 sein."}}));
        EXPECT_TRUE(driver->logSinceMark().empty());
        EXPECT_EQ(driver->table("RtuRegisterList"), earlier);
    }

    struct Accepted
    {
        const char* count;
        std::uint16_t quantity;
    };
    // The count is converted before the 1..125 check: "0x7D" gives 125, and "65537" is sent as
    // quantity 1 (65537 - 65536), so both pass.
    for (const Accepted& c : {Accepted {"0x7D", 125}, Accepted {"65537", 1}}) {
        SCOPED_TRACE(c.count);
        read("0", c.count);
        const Strings log = driver->logSinceMark();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0],
            dump("TX",
                withCrc({0x01, 0x03, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(c.quantity)})));
        // Reply length is address, function, byte count, two bytes per register and two CRC bytes:
        // 2 * 125 + 5 = 255.
        EXPECT_EQ(log[1].rfind("RX (" + std::to_string(2 * c.quantity + 5) + " B): 01 03 ", 0), 0u)
            << log[1];
        EXPECT_EQ(log[2], "OK: FC03 – " + std::to_string(c.quantity) + " Register ab 0x0000 (0)");
        const TableRows rows = driver->table("RtuRegisterList");
        ASSERT_EQ(rows.size(), c.quantity);
        const std::string last = std::to_string(c.quantity - 1);
        char hexAddress[8];
        // For 125 rows the last address is 124, shown as 007C in both hex columns.
        std::snprintf(hexAddress, sizeof hexAddress, "%04X", c.quantity - 1);
        EXPECT_EQ(rows.back(),
            (Strings {
                std::string("0x") + hexAddress, last, std::string("$") + hexAddress, last, ""}));
        EXPECT_TRUE(driver->boxesSinceMark().empty());
    }
}

TEST_F(SerialWindowOnDevice, ExceptionIsReportedWithoutASecondAttempt)
{
    connect();
    // Input register 1 counts the requests the device has answered, this one included.
    auto requestsSoFar = [&]() -> int {
        EXPECT_TRUE(driver->choose("RtuReadTypeCombo", "Input (FC 04)"));
        read("1", "1");
        const Strings log = driver->logSinceMark();
        EXPECT_EQ(log.size(), 3u);
        EXPECT_EQ(log.back(), "OK: FC04 – 1 Register ab 0x0001 (1)");
        const TableRows rows = driver->table("RtuRegisterList");
        // Returns -1 unless the table holds exactly one row, which then fails the before + 2
        // comparison.
        return rows.size() == 1 ? std::stoi(rows[0][3]) : -1;
    };
    const int before = requestsSoFar();
    const TableRows shown = driver->table("RtuRegisterList");

    ASSERT_TRUE(driver->choose("RtuReadTypeCombo", "Holding (FC 03)"));
    // 20000 is 0x4E20, an address the device refuses with exception 02. The log has no RX line,
    // and the table keeps the counter row.
    read("20000", "2");
    EXPECT_EQ(driver->logSinceMark(),
        (Strings {dump("TX", withCrc({0x01, 0x03, 0x4E, 0x20, 0x00, 0x02})),
            "! Modbus-Exception: ILLEGAL DATA ADDRESS (02)"}));
    EXPECT_EQ(driver->boxesSinceMark(),
        (Boxes {{"Fehler", "Modbus-Exception: ILLEGAL DATA ADDRESS (02)"}}));
    EXPECT_EQ(driver->table("RtuRegisterList"), shown);

    // One counter read, one refused read, the next counter read.
    EXPECT_EQ(requestsSoFar(), before + 2);
}

TEST_F(SerialWindowOnDevice, EmptyPortFieldOnlyAsksForAPort)
{
    driver->type("RtuPortCombo", "");
    driver->mark();
    driver->click("ConnectButton");
    EXPECT_EQ(driver->boxesSinceMark(), (Boxes {{"Hinweis", "Bitte einen Port wählen/eingeben."}}));
    // An empty port field stops the connect before any log line, and no handle is created.
    EXPECT_TRUE(driver->logSinceMark().empty());
    EXPECT_EQ(driver->rtuStatus(), "RTU: getrennt");
    EXPECT_FALSE(running->app->modbus.serial.handle);
}

TEST_F(SerialWindowOnDevice, TypedSpinValuesAreTakenOpenOrClosedButOnlyATimeoutIsLogged)
{
    // The slave address is looked at before anything else changes a setting: any later change
    // reads every field and would take it along.
    driver->mark();
    driver->type("SlaveIdSpin", "17");
    // While closed, a typed slave address takes effect at once and logs nothing.
    EXPECT_EQ(running->app->modbus.slaveId, 17);
    EXPECT_TRUE(driver->logSinceMark().empty());

    // Typing key by key: "1" and "10" are below the field's range and raise nothing.
    driver->mark();
    driver->type("RtuTimeoutSpin", "1000");
    EXPECT_TRUE(driver->logSinceMark().empty());
    EXPECT_EQ(running->app->modbus.serial.rxTimeoutMs, 1000);

    connect();
    const SerialPort* port = running->app->modbus.serial.handle.get();
    const std::string status = driver->rtuStatus();
    driver->mark();
    // While connected, a new slave address logs nothing. A new timeout is logged and applied
    // without reopening, shown by the unchanged handle and status.
    driver->type("SlaveIdSpin", "42");
    EXPECT_EQ(running->app->modbus.slaveId, 42);
    EXPECT_TRUE(driver->logSinceMark().empty());
    driver->type("RtuTimeoutSpin", "250");
    EXPECT_EQ(driver->logSinceMark(), Strings {"Timeout aktualisiert: 250 ms"});
    EXPECT_EQ(running->app->modbus.serial.rxTimeoutMs, 250);
    EXPECT_EQ(running->app->modbus.serial.handle.get(), port) << "the port was re-opened";
    EXPECT_EQ(driver->rtuStatus(), status);
    EXPECT_TRUE(driver->boxesSinceMark().empty());
}

TEST_F(SerialWindowOnDevice, LineSettingChosenInItsComboReopensThePort)
{
    connect();
    struct Case
    {
        const char* combo;
        const char* entry;
        int parity; // as stored: 0 none, 1 odd, 2 even
        std::int64_t baud;
        const char* line; // the status text's tail
        bool reopens;
    };
    // clang-format off
    const Case cases[] = {
        {"ParityCombo", "Even",  2,  9600,  "9600 8E1", true},
        {"ParityCombo", "Odd",   1,  9600,  "9600 8O1", true},
        {"BaudCombo",   "19200", 1,  19200, "19200 8O1", true},
        {"BaudCombo",   "19200", 1,  19200, "19200 8O1", false}, // the entry already shown
        {"ParityCombo", "None",  0,  19200, "19200 8N1", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.combo) + " " + c.entry);
        driver->mark();
        ASSERT_TRUE(driver->choose(c.combo, c.entry));
        // The fourth case picks the entry already shown, so nothing is reopened or logged.
        const Strings expected = c.reopens
            ? Strings {"Serielle Parameter geändert – öffne Port neu...",
                "Port neu geöffnet: " + path}
            : Strings {};
        EXPECT_EQ(driver->logSinceMark(), expected);
        EXPECT_TRUE(driver->boxesSinceMark().empty());
        EXPECT_EQ(running->app->modbus.serial.parity, c.parity);
        EXPECT_EQ(running->app->modbus.serial.baudRate, c.baud);
        EXPECT_EQ(driver->rtuStatus(), "RTU: verbunden (" + path + " @ " + c.line + ")");

        const termios line = peek->now();
        // PARODD is set only for odd parity, and the speed read on the device side must match the
        // chosen baud.
        EXPECT_EQ((line.c_cflag & PARODD) != 0, c.parity == 1);
        EXPECT_EQ(cfgetospeed(&line), c.baud == 19200 ? B19200 : B9600);
    }

    // The re-opened port still carries Modbus.
    read("7", "1");
    EXPECT_EQ(driver->logSinceMark().back(), "OK: FC03 – 1 Register ab 0x0007 (7)");
}

TEST_F(SerialWindowOnDevice, WriteMultipleListsSixValuesALine)
{
    connect();
    driver->showTab(RtuWriteTab);
    struct Case
    {
        int count;
        std::uint16_t start;
        std::size_t listingLines;
    };
    // 7 values give 2 listing lines (6 + 1); 123 give 21 (20 lines of 6, then 3).
    for (const Case& c : {Case {7, 100, 2}, Case {123, 1000, 21}}) {
        SCOPED_TRACE(c.count);
        QString values;
        Bytes frame {0x01, 0x10, static_cast<std::uint8_t>(c.start >> 8),
            static_cast<std::uint8_t>(c.start & 0xFF), 0x00, static_cast<std::uint8_t>(c.count),
            static_cast<std::uint8_t>(2 * c.count)};
        for (int i = 0; i < c.count; ++i) {
            const int value = 40000 + i;
            // Separators alternate between ", " and ";". Values start at 40000 (0x9C40), above
            // 32767, so the full 16 bits are used.
            values += QString::number(value) + (i % 2 ? ";" : ", ");
            frame.push_back(static_cast<std::uint8_t>(value >> 8));
            frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
        }
        driver->type("RtuWriteStartField", QString::number(c.start));
        driver->type("RtuWriteValuesField", values);
        driver->mark();
        driver->click("RtuWriteMultipleButton");

        const Strings log = driver->logSinceMark();
        ASSERT_EQ(log.size(), 3 + c.listingLines);
        EXPECT_EQ(log[0], dump("TX", withCrc(frame)));
        // The expected echo is the request's first six bytes: address, function, start and
        // quantity, with a new CRC.
        EXPECT_EQ(log[1], dump("RX", withCrc(Bytes(frame.begin(), frame.begin() + 6))));
        char start[8];
        std::snprintf(start, sizeof start, "%04X", c.start);
        EXPECT_EQ(log[2],
            "OK: FC16 – " + std::to_string(c.count) + " Register ab 0x" + start + " ("
                + std::to_string(c.start) + ")");
        EXPECT_EQ(log[3].rfind("    0x" + std::string(start) + " (" + std::to_string(c.start)
                          + ") = $9C40 (40000), ",
                      0),
            0u)
            << log[3];
        for (std::size_t line = 3; line < log.size(); ++line) {
            // Every line but the last lists six values and the last lists the rest, e.g. 123 - 6 *
            // 20 = 3. Counting '=' counts the values.
            const std::size_t items = line + 1 < log.size() ? 6u : c.count - 6u * (line - 3);
            const std::size_t separators
                = static_cast<std::size_t>(std::count(log[line].begin(), log[line].end(), '='));
            EXPECT_EQ(separators, items) << log[line];
        }
        const int last = c.start + c.count - 1;
        EXPECT_EQ(device.holdingRegister(last), 40000 + c.count - 1);
        EXPECT_TRUE(driver->boxesSinceMark().empty());
    }
}

// ---- scripted devices -------------------------------------------------------------------------

class SerialWindowOnScriptedLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        running = std::make_unique<RunningWindow>(Strings {pty.devicePath()});
        running->showActive();
        driver = std::make_unique<WindowDriver>(*running);
    }

    void connect()
    {
        driver->click("ConnectButton");
        ASSERT_TRUE(running->app->modbus.serial.handle);
    }

    PtyPair pty;
    std::unique_ptr<RunningWindow> running;
    std::unique_ptr<WindowDriver> driver;
};

TEST_F(SerialWindowOnScriptedLine, StartAddressWrapsPastTheLastRegister)
{
    // A device whose registers hold their address, at every address.
    RtuDevice device(pty, rtuRegisterMapAnswer);
    connect();
    // Start 65535 with count 2: the second register is address 0, as the RX values FF FF and 00 00
    // show.
    driver->type("RtuReadStartField", "65535");
    driver->type("RtuReadCountField", "2");
    driver->mark();
    driver->click("RtuReadButton");
    EXPECT_EQ(driver->logSinceMark(),
        (Strings {dump("TX", withCrc({0x01, 0x03, 0xFF, 0xFF, 0x00, 0x02})),
            dump("RX", withCrc({0x01, 0x03, 0x04, 0xFF, 0xFF, 0x00, 0x00})),
            "OK: FC03 – 2 Register ab 0xFFFF (65535)"}));
    EXPECT_EQ(driver->table("RtuRegisterList"),
        (TableRows {{"0xFFFF", "65535", "$FFFF", "65535", ""}, {"0x0000", "0", "$0000", "0", ""}}));
}

TEST_F(SerialWindowOnScriptedLine, SilentDeviceFailsAfterTheTypedTimeoutAndKeepsTheTable)
{
    // Answers the first request, then falls silent.
    std::atomic<bool> answered {false};
    RtuDevice device(pty, [&](const Bytes& request) {
        // exchange returns the previous flag, so only the first request gets a register answer and
        // every later one gets silence.
        return answered.exchange(true) ? Bytes {} : rtuRegisterMapAnswer(request);
    });
    connect();
    // This first read fills the table with two rows that the timed-out read must leave in place.
    driver->click("RtuReadButton");
    const TableRows shown = driver->table("RtuRegisterList");
    ASSERT_EQ(shown.size(), 2u);

    // 100 ms typed here, against the 800 ms start value the upper bound rules out.
    driver->type("RtuTimeoutSpin", "100");
    driver->mark();
    const auto begin = std::chrono::steady_clock::now();
    driver->click("RtuReadButton");
    const auto took = std::chrono::steady_clock::now() - begin;

    EXPECT_EQ(driver->logSinceMark(),
        (Strings {"TX (8 B): 01 03 00 00 00 02 C4 0B", "! Antwort zu kurz / Timeout (FC03/04)."}));
    EXPECT_EQ(
        driver->boxesSinceMark(), (Boxes {{"Fehler", "Antwort zu kurz / Timeout (FC03/04)."}}));
    EXPECT_EQ(driver->table("RtuRegisterList"), shown);
    EXPECT_GE(took, std::chrono::milliseconds(95));
    EXPECT_LT(took, std::chrono::milliseconds(750)) << "the start value of 800 ms was used";
    // Two requests in all, the earlier read and the timed-out one, so no resend follows a plain
    // timeout.
    EXPECT_EQ(device.requests().size(), 2u);
}

// FC16 with its high bit set (0x90), then the exception code, then the CRC.
Bytes fc16Exception(std::uint8_t code) { return withCrc({0x01, 0x90, code}); }

TEST_F(SerialWindowOnScriptedLine, WriteMultipleSendsOnceMoreAfterAnInvalidExceptionCode)
{
    const std::string hint
        = "Hinweis: RTU-Stream neu synchronisieren – RX spülen & einmal erneut senden...";
    const std::string request = dump("TX",
        withCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x03, 0x06, 0x00, 0x0A, 0x00, 0x14, 0x00, 0x1E}));
    const Bytes echo = withCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x03});
    struct Case
    {
        const char* name;
        std::vector<Bytes> replies; // one per request, in order
        Strings log;
        Boxes boxes;
    };
    // Exception 7 sets off one flushed resend. A second invalid code, 0x0C, is reported as a
    // stream out of step, while code 02 is valid and final after a single request.
    const Case cases[] = {
        {"repeat succeeds", {fc16Exception(0x07), echo},
            {request, hint, dump("RX", echo), "OK: FC16 – 3 Register ab 0x0000 (0)",
                "    0x0000 (0) = $000A (10), 0x0001 (1) = $0014 (20), 0x0002 (2) = $001E (30)"},
            {}},
        {"repeat fails alike", {fc16Exception(0x07), fc16Exception(0x0C)},
            {request, hint, "! RTU: Ungültiger Exceptioncode – Stream unsynchron."},
            {{"Fehler", "RTU: Ungültiger Exceptioncode – Stream unsynchron."}}},
        {"valid exception is final", {fc16Exception(0x02)},
            {request, "! Modbus-Exception (FC16): ILLEGAL DATA ADDRESS (02)"},
            {{"Fehler", "Modbus-Exception (FC16): ILLEGAL DATA ADDRESS (02)"}}},
    };
    connect();
    // An exception reply is shorter than the echo awaited, so each one waits out the time-out.
    driver->type("RtuTimeoutSpin", "200");
    driver->showTab(RtuWriteTab);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t next = 0;
        // A fresh RtuDevice per case serves the replies in order and then stays silent, so any
        // extra request would show in sent's size.
        RtuDevice device(pty,
            [&](const Bytes&) { return next < c.replies.size() ? c.replies[next++] : Bytes {}; });
        driver->mark();
        driver->click("RtuWriteMultipleButton");
        EXPECT_EQ(driver->logSinceMark(), c.log);
        EXPECT_EQ(driver->boxesSinceMark(), c.boxes);
        const std::vector<Bytes> sent = device.requests();
        ASSERT_EQ(sent.size(), c.replies.size());
        // Every frame sent, the resend included, matches the first request byte for byte.
        for (const Bytes& frame : sent)
            EXPECT_EQ(dump("TX", frame), request);
    }
}

} // namespace
} // namespace kalvenor::test
