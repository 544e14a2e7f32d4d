#include "link/port_holders.h"
#include "link/serial_port_posix.h"
#include "tests/support/fake_view.h"
#include "tests/support/other_process.h"
#include "tests/support/pty_pair.h"
#include "tools/port_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace kalvenor {
namespace {

using test::FakeView;
using test::PtyPair;
using Names = std::vector<std::string>;

// The real POSIX port layer, scanning names the test chooses instead of the machine's devices.
class PosixPortsNamed : public SerialPortProvider
{
public:
    explicit PosixPortsNamed(Names names)
        : m_names(std::move(names))
    {
    }
    std::unique_ptr<SerialPort> open(const SerialPortConfig& config) override
    {
        return posixSerialPorts().open(config);
    }
    Names candidateNames() override { return m_names; }

private:
    Names m_names;
};

SerialPortConfig plainConfig(const std::string& name)
{
    SerialPortConfig config;
    config.name = name;
    return config;
}

TEST(PortScanOnPty, ABusyPortIsLeftOutAndAFreeOneIsClosedAgain)
{
    PtyPair busy, free, own;
    // Another program holds this one.
    std::unique_ptr<SerialPort> holder = posixSerialPorts().open(plainConfig(busy.devicePath()));
    ASSERT_NE(holder, nullptr);

    SerialSettings serial;
    serial.portName = own.devicePath();
    ASSERT_TRUE(serialOpen(serial));
    PosixPortsNamed ports(
        {busy.devicePath(), "/dev/kalvenor-no-such-port", free.devicePath(), own.devicePath()});
    serial.ports = &ports;
    FakeView view;

    portScanCommand(serial, view);

    EXPECT_EQ(view.items[WidgetId::RtuPortCombo], (Names {own.devicePath(), free.devicePath()}));
    EXPECT_EQ(view.log, (Names {"Gefundene COM Ports: 2", "Portliste aktualisiert."}));
    EXPECT_EQ(serial.portName, own.devicePath());
    // The scan left our own port open and working.
    ASSERT_NE(serial.handle, nullptr);
    own.send({0x55});
    EXPECT_TRUE(serial.handle->waitReadable(1000));

    // The probe released the free port: it can be taken exclusively right away.
    EXPECT_NE(posixSerialPorts().open(plainConfig(free.devicePath())), nullptr);
    serialClose(serial);
}

TEST(PortScanOnPty, NothingOpensWhenEveryCandidateIsBusyOrMissing)
{
    PtyPair busy;
    std::unique_ptr<SerialPort> holder = posixSerialPorts().open(plainConfig(busy.devicePath()));
    ASSERT_NE(holder, nullptr);
    PosixPortsNamed ports({busy.devicePath(), "/dev/kalvenor-no-such-port", "/dev/null"});
    SerialSettings serial;
    serial.ports = &ports;
    FakeView view;

    portScanCommand(serial, view);

    EXPECT_TRUE(view.items[WidgetId::RtuPortCombo].empty());
    EXPECT_EQ(view.text(WidgetId::RtuPortCombo), "");
    EXPECT_EQ(serial.portName, "COM3");
    EXPECT_EQ(view.log, (Names {"Keine verfügbaren Ports gefunden.", "Portliste aktualisiert."}));
}

// The real POSIX port layer with its lock files in the test's folder, scanning names the test
// chooses.
class PortsWithLocksIn : public PosixSerialPorts
{
public:
    PortsWithLocksIn(const std::string& lockDir, Names names)
        : PosixSerialPorts({lockDir})
        , m_names(std::move(names))
    {
    }
    Names candidateNames() override { return m_names; }

private:
    Names m_names;
};

// A pty as another program leaves it: cooked settings of its own, and the controller in packet
// mode, where the kernel reports every change of flow-control settings and every output flush
// made on the device side. Nothing may show up there if the port was left alone.
class WatchedPty
{
public:
    WatchedPty()
        : m_peek(::open(pty.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        termios tio {};
        EXPECT_EQ(tcgetattr(m_peek, &tio), 0);
        tio.c_iflag |= IXON | ICRNL;
        tio.c_lflag |= ICANON | ECHO;
        tio.c_oflag |= OPOST | ONLCR;
        tio.c_cc[VSTART] = 0x11;
        tio.c_cc[VSTOP] = 0x13;
        cfsetospeed(&tio, B2400);
        cfsetispeed(&tio, B2400);
        EXPECT_EQ(tcsetattr(m_peek, TCSANOW, &tio), 0);
        EXPECT_EQ(tcgetattr(m_peek, &before), 0);
        int on = 1;
        EXPECT_EQ(ioctl(pty.controllerFd(), TIOCPKT, &on), 0);
    }
    ~WatchedPty() { ::close(m_peek); }
    WatchedPty(const WatchedPty&) = delete;
    WatchedPty& operator=(const WatchedPty&) = delete;

    const std::string& path() const { return pty.devicePath(); }
    termios settingsNow() const
    {
        termios tio {};
        EXPECT_EQ(tcgetattr(m_peek, &tio), 0);
        return tio;
    }
    bool settingsUnchanged() const
    {
        const termios now = settingsNow();
        return std::memcmp(&now, &before, sizeof now) == 0;
    }
    // A packet-mode status byte: a flush or a flow-control change reached the controller.
    bool controllerSawSomething() const
    {
        pollfd pfd {pty.controllerFd(), POLLIN | POLLPRI, 0};
        return ::poll(&pfd, 1, 20) > 0;
    }

    PtyPair pty;
    termios before {};

private:
    int m_peek;
};

void writeLock(const std::filesystem::path& path, pid_t pid)
{
    char text[32];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    std::ofstream(path, std::ios::binary) << text;
}

class ScanWithHolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kalvenor-scan-locks-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        lockDir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(lockDir); }
    std::filesystem::path lockFor(const std::string& device) const
    {
        return lockDir / uucpLockName(device);
    }

    std::filesystem::path lockDir;
    FakeView view;
    SerialSettings serial;
};

TEST_F(ScanWithHolders, PortsOtherProgramsHoldAreNeitherListedNorTouched)
{
    WatchedPty free, openElsewhere, lockedElsewhere, staleLock;
    // A terminal program with the device open and no lock of any kind.
    test::OtherProcess opener(openElsewhere.path());
    ASSERT_TRUE(opener.ready());
    // One that has written its lock file (and holds nothing else we could see).
    test::OtherProcess locker;
    ASSERT_TRUE(locker.ready());
    writeLock(lockFor(lockedElsewhere.path()), locker.pid());
    // A lock left behind by a program that is gone.
    const pid_t dead = test::deadProcessId();
    writeLock(lockFor(staleLock.path()), dead);

    test::OpenWatch openedWatch(openElsewhere.path());
    test::OpenWatch lockedWatch(lockedElsewhere.path());
    ASSERT_TRUE(openedWatch.watching() && lockedWatch.watching());

    PortsWithLocksIn ports(lockDir.string(),
        {openElsewhere.path(), free.path(), lockedElsewhere.path(), staleLock.path()});
    serial.ports = &ports;
    portScanCommand(serial, view);

    EXPECT_EQ(view.items[WidgetId::RtuPortCombo], (Names {free.path(), staleLock.path()}));
    EXPECT_EQ(view.log, (Names {"Gefundene COM Ports: 2", "Portliste aktualisiert."}));
    // The held ports were not even opened; no port's settings changed, nothing was flushed.
    EXPECT_EQ(openedWatch.opens(), 0);
    EXPECT_EQ(lockedWatch.opens(), 0);
    for (const WatchedPty* pty : {&free, &openElsewhere, &lockedElsewhere, &staleLock}) {
        SCOPED_TRACE(pty->path());
        EXPECT_TRUE(pty->settingsUnchanged());
        EXPECT_FALSE(pty->controllerSawSomething());
    }
    // The scan deletes no lock, not even a stale one.
    std::ifstream stale(lockFor(staleLock.path()));
    int stalePid = 0;
    stale >> stalePid;
    EXPECT_EQ(stalePid, dead);
    EXPECT_TRUE(std::filesystem::exists(lockFor(lockedElsewhere.path())));
}

TEST_F(ScanWithHolders, OurOwnPortIsListedFirstAndNotOpenedAgain)
{
    WatchedPty own, free;
    PortsWithLocksIn ports(lockDir.string(), {free.path(), own.path()});
    serial.ports = &ports;
    serial.portName = own.path();
    ASSERT_TRUE(serialOpen(serial));
    test::OpenWatch watch(own.path());
    ASSERT_TRUE(watch.watching());

    portScanCommand(serial, view);

    EXPECT_EQ(view.items[WidgetId::RtuPortCombo], (Names {own.path(), free.path()}));
    EXPECT_EQ(watch.opens(), 0);
    EXPECT_TRUE(free.settingsUnchanged());
    EXPECT_FALSE(free.controllerSawSomething());
    serialClose(serial);
}

} // namespace
} // namespace kalvenor
