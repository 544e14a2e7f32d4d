// Ports held elsewhere: UUCP lock files, other processes with the device open, and the lock this
// process keeps while it holds a port. A second process plays the other serial program; the
// lock folder is the test's own.

#include "link/port_holders.h"
#include "window_rules/serial_link.h"
#include "link/serial_port_posix.h"
#include "tests/support/other_process.h"
#include "tests/support/pty_pair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kalvenor {
namespace {

namespace fs = std::filesystem;
using test::OtherProcess;
using test::PtyPair;

std::string hdbLock(pid_t pid)
{
    char text[32];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/kalvenor-locks-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

TEST(LockFiles, ThePidIsReadInEveryFormOtherProgramsWrite)
{
    TempDir dir;
    const std::int32_t binary = 1570;
    struct Case
    {
        const char* label;
        std::string text;
        pid_t pid;
    };
    const Case cases[] = {
        {"HDB: ten digits and a newline", "      1570\n", 1570},
        {"digits without padding", "1570\n", 1570},
        {"a second line naming the program", "      1570\nminicom\n", 1570},
        {"old binary form", std::string(reinterpret_cast<const char*>(&binary), sizeof binary),
            1570},
        {"empty", "", 0},
        {"no number", "garbage\n", 0},
        {"negative", "-5\n", 0},
        {"beyond any pid", "99999999999999999999\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(dir.path / "LCK..x", c.text);
        EXPECT_EQ(lockFilePid((dir.path / "LCK..x").string()), c.pid);
    }
    EXPECT_EQ(lockFilePid((dir.path / "LCK..missing").string()), 0);
}

TEST(LockFiles, NamedAfterTheDeviceALinkLeadsTo)
{
    EXPECT_EQ(uucpLockName("/dev/kalvenor-no-such-ttyUSB0"), "LCK..kalvenor-no-such-ttyUSB0");
    PtyPair pty;
    TempDir dir;
    fs::create_symlink(pty.devicePath(), dir.path / "usb-Some_Adapter-if00-port0");
    const std::string base = fs::path(pty.devicePath()).filename().string();
    EXPECT_EQ(uucpLockName(pty.devicePath()), "LCK.." + base);
    EXPECT_EQ(uucpLockName((dir.path / "usb-Some_Adapter-if00-port0").string()), "LCK.." + base);
}

class HeldPorts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        serial.ports = &ports;
        serial.portName = pty.devicePath();
    }
    void TearDown() override { serialClose(serial); }

    fs::path lockPath() const { return locks.path / uucpLockName(pty.devicePath()); }

    PtyPair pty;
    TempDir locks;
    PosixSerialPorts ports {{locks.path.string()}};
    SerialSettings serial;
};

TEST_F(HeldPorts, AnOpenPortCarriesOurLockUntilItCloses)
{
    ASSERT_FALSE(fs::exists(lockPath()));
    ASSERT_TRUE(serialOpen(serial));
    ASSERT_TRUE(fs::exists(lockPath()));
    EXPECT_EQ(contents(lockPath()), hdbLock(::getpid()));
    EXPECT_EQ(fs::status(lockPath()).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
            | fs::perms::others_read);
    // Only the lock itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(locks.path), fs::directory_iterator()), 1);
    // The scan's probe sees the port as taken.
    EXPECT_FALSE(ports.probe(pty.devicePath()));

    serialClose(serial);
    EXPECT_FALSE(fs::exists(lockPath()));
    EXPECT_TRUE(fs::is_empty(locks.path));
}

TEST_F(HeldPorts, WithoutAWritableLockFolderThePortStillOpens)
{
    PosixSerialPorts nowhere({(locks.path / "missing").string()});
    serial.ports = &nowhere;
    ASSERT_TRUE(serialOpen(serial));
    EXPECT_TRUE(fs::is_empty(locks.path));
    serialClose(serial);
}

TEST_F(HeldPorts, APortAnotherProgramHoldsDoesNotOpen)
{
    {
        SCOPED_TRACE("open in another process, no lock of any kind");
        OtherProcess other(pty.devicePath());
        ASSERT_TRUE(other.ready());
        EXPECT_FALSE(serialOpen(serial));
        EXPECT_EQ(serial.handle, nullptr);
        EXPECT_FALSE(fs::exists(lockPath()));
    }
    {
        SCOPED_TRACE("a lock naming a live process");
        OtherProcess other;
        ASSERT_TRUE(other.ready());
        writeFile(lockPath(), hdbLock(other.pid()));
        EXPECT_FALSE(serialOpen(serial));
        EXPECT_EQ(serial.handle, nullptr);
        EXPECT_EQ(contents(lockPath()), hdbLock(other.pid())); // left as it was
    }
    // The holder is gone, its lock is stale: the port opens and the lock becomes ours.
    ASSERT_TRUE(serialOpen(serial));
    EXPECT_EQ(contents(lockPath()), hdbLock(::getpid()));
    serialClose(serial);
    EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(HeldPorts, AStaleLockDoesNotKeepThePortAway)
{
    writeFile(lockPath(), hdbLock(test::deadProcessId()));
    EXPECT_FALSE(lockedByOtherProcess({locks.path.string()}, pty.devicePath()));
    EXPECT_TRUE(ports.probe(pty.devicePath()));
    ASSERT_TRUE(serialOpen(serial));
    EXPECT_EQ(contents(lockPath()), hdbLock(::getpid()));
}

TEST_F(HeldPorts, AnotherProcessWithTheDeviceOpenIsSeen)
{
    // This process holds the device too (the pty pair keeps it open); that does not count.
    EXPECT_FALSE(openInOtherProcess(pty.devicePath()));
    OtherProcess other(pty.devicePath());
    ASSERT_TRUE(other.ready());
    EXPECT_TRUE(openInOtherProcess(pty.devicePath()));
    OtherProcess bystander;
    ASSERT_TRUE(bystander.ready());
    PtyPair unrelated;
    EXPECT_FALSE(openInOtherProcess(unrelated.devicePath()));
}

TEST_F(HeldPorts, TheFarEndOfAPtyDoesNotMakeItTaken)
{
    // A simulated device in its own process keeps both sides of its pty open.
    test::FarEndProcess device;
    ASSERT_FALSE(device.devicePath().empty());
    EXPECT_FALSE(openInOtherProcess(device.devicePath()));
    serial.portName = device.devicePath();
    EXPECT_TRUE(ports.probe(device.devicePath()));
    ASSERT_TRUE(serialOpen(serial));
    serialClose(serial);

    // A third process with the same device open is another user.
    OtherProcess other(device.devicePath());
    ASSERT_TRUE(other.ready());
    EXPECT_TRUE(openInOtherProcess(device.devicePath()));
    EXPECT_FALSE(serialOpen(serial));
}

TEST_F(HeldPorts, TheUartCheckLeavesThePortWeHoldUnopened)
{
    // A fake /sys/class/tty with one 8250 port whose device node leads to our open pty: asking
    // a pty for its UART type would fail, so it is listed only if the check was skipped.
    TempDir sys;
    fs::create_directories(sys.path / "drivers/serial8250");
    fs::create_directories(sys.path / "class/tty/ttyS0/device");
    fs::create_symlink(sys.path / "drivers/serial8250", sys.path / "class/tty/ttyS0/device/driver");
    fs::create_directories(sys.path / "dev");
    fs::create_symlink(pty.devicePath(), sys.path / "dev/ttyS0");

    ASSERT_TRUE(serialOpen(serial));
    test::OpenWatch watch(pty.devicePath());
    ASSERT_TRUE(watch.watching());
    const auto names
        = serialCandidateNamesIn((sys.path / "class/tty").string(), (sys.path / "dev").string());
    EXPECT_EQ(names, std::vector<std::string> {(sys.path / "dev/ttyS0").string()});
    EXPECT_EQ(watch.opens(), 0);

    // Once we let go, the same node is asked again, and a pty is no UART.
    serialClose(serial);
    EXPECT_TRUE(
        serialCandidateNamesIn((sys.path / "class/tty").string(), (sys.path / "dev").string())
            .empty());
}

} // namespace
} // namespace kalvenor
