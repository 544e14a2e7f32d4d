// The serial port over termios. The descriptor stays non-blocking for its whole life: reads only
// take what is waiting, a write waits (poll() for room, then sleeps while the output queue
// empties) until its bytes are on the line or the write time-out is spent, and every wait for
// input is a poll() bounded by the caller's time left.

#include "link/serial_port_posix.h"
#include "link/serial_port.h"

#include "link/clock.h"
#include "link/port_holders.h"
#include "link/serial_write.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kalvenor {

namespace {

struct BaudEntry
{
    std::int64_t rate;
    speed_t code;
};

// clang-format off
    constexpr BaudEntry baudTable[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
        {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
        {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
// clang-format on

bool baudCode(std::int64_t rate, speed_t& code)
{
    for (const auto& entry : baudTable) {
        if (entry.rate == rate) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

int pollTimeout(std::int64_t ms)
{
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

// The devices this process holds open, so that a scan or a second open leaves them alone
// without opening them again.
class HeldHere
{
public:
    void add(dev_t device)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_devices.insert(device);
    }
    void remove(dev_t device)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_devices.find(device);
        if (it != m_devices.end())
            m_devices.erase(it);
    }
    bool contains(dev_t device)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_devices.count(device) != 0;
    }

private:
    std::mutex m_mutex;
    std::multiset<dev_t> m_devices;
};

HeldHere& heldHere()
{
    // Never destroyed: a port that outlives main() (held by a static) still unregisters itself.
    static HeldHere& held = *new HeldHere;
    return held;
}

// The character device a name leads to; false when there is none.
bool characterDevice(const std::string& path, dev_t& device)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISCHR(info.st_mode)) {
        errno = ENOTTY;
        return false;
    }
    device = info.st_rdev;
    return true;
}

// The output side of an open descriptor for writeUntilSent.
class PosixOutputQueue final : public OutputQueue
{
public:
    explicit PosixOutputQueue(int fd)
        : m_fd(fd)
    {
    }

    std::ptrdiff_t put(const std::uint8_t* bytes, std::size_t n) override
    {
        for (;;) {
            ssize_t put = ::write(m_fd, bytes, n);
            if (put >= 0)
                return put;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }

    bool waitForRoom(std::int64_t ms) override
    {
        pollfd pfd {m_fd, POLLOUT, 0};
        int ready = ::poll(&pfd, 1, pollTimeout(ms));
        if (ready < 0)
            return errno == EINTR;
        return ready == 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }

    std::int64_t unsent() override
    {
        int queued = 0;
        if (ioctl(m_fd, TIOCOUTQ, &queued) != 0 || queued < 0)
            return 0;
        if (queued > 0)
            return queued;
        // The queue's count leaves out the UART's own transmitter; where the driver can tell
        // (8250 family), the last character is on the line only once the transmitter is empty.
        unsigned int lsr = 0;
        if (ioctl(m_fd, TIOCSERGETLSR, &lsr) == 0 && (lsr & TIOCSER_TEMT) == 0)
            return 1;
        return 0;
    }

    void discardUnsent() override { tcflush(m_fd, TCOFLUSH); }

private:
    int m_fd;
};

class PosixSerialPort final : public SerialPort
{
public:
    PosixSerialPort(
        int fd, const termios& previous, dev_t device, std::int64_t byteTimeUs, UucpLock lock)
        : m_fd(fd)
        , m_previous(previous)
        , m_device(device)
        , m_byteTimeUs(byteTimeUs)
        , m_lock(std::move(lock))
    {
        heldHere().add(m_device);
    }

    ~PosixSerialPort() override
    {
        // Every write waits until its bytes have left, so the queue is normally empty here;
        // what a failed write left behind gets its line time and the write time-out to go out.
        // Only output that stays stuck (a stopped handshake) is dropped: close() would wait
        // for it the driver's closing time (30 s on many UARTs) with the window frozen.
        PosixOutputQueue queue(m_fd);
        const std::int64_t unsent = queue.unsent();
        if (unsent > 0
            && !waitUntilSent(queue, systemClock(),
                m_timeouts.writeTotalPerByteMs * unsent + m_timeouts.writeTotalConstantMs,
                m_byteTimeUs))
            tcflush(m_fd, TCOFLUSH);
        tcsetattr(m_fd, TCSANOW, &m_previous);
        ioctl(m_fd, TIOCNXCL);
        // The lock goes while the device is still held: once it is closed a pty's number can
        // be handed to someone else at once, and our lock must not be found on it.
        m_lock.release();
        ::close(m_fd); // releases the flock as well
        heldHere().remove(m_device);
    }

    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    void setTimeouts(const SerialTimeouts& timeouts) override { m_timeouts = timeouts; }

    std::size_t waitingCount() override
    {
        int count = 0;
        if (ioctl(m_fd, FIONREAD, &count) != 0 || count < 0)
            return 0;
        return static_cast<std::size_t>(count);
    }

    std::size_t read(std::uint8_t* buffer, std::size_t n) override
    {
        if (n == 0)
            return 0;
        for (;;) {
            ssize_t got = ::read(m_fd, buffer, n);
            if (got > 0)
                return static_cast<std::size_t>(got);
            if (got < 0 && errno == EINTR)
                continue;
            return 0; // nothing waiting (EAGAIN), a hung-up device (EIO) or end of file
        }
    }

    // Returns when the bytes have left the port, not when the driver took them: a reply
    // time-out counted from here then starts with the last byte on the line.
    std::size_t write(const std::uint8_t* bytes, std::size_t n) override
    {
        const std::int64_t budget = static_cast<std::int64_t>(m_timeouts.writeTotalPerByteMs)
                * static_cast<std::int64_t>(n)
            + m_timeouts.writeTotalConstantMs;
        PosixOutputQueue queue(m_fd);
        return writeUntilSent(
            queue, systemClock(), bytes, n, std::max<std::int64_t>(budget, 0), m_byteTimeUs);
    }

    bool waitReadable(std::int64_t timeoutMs) override
    {
        const Deadline deadline(std::max<std::int64_t>(timeoutMs, 0));
        for (;;) {
            pollfd pfd {m_fd, POLLIN, 0};
            int ready = ::poll(&pfd, 1, pollTimeout(deadline.leftMs()));
            if (ready > 0)
                return true;
            if (ready == 0)
                return false;
            if (errno != EINTR)
                return true; // let the caller's read find out what is wrong
            if (deadline.expired())
                return false;
        }
    }

    bool enableRs485(std::string& why) override
    {
        // The driver switches RTS around each transmission, so the transceiver is only
        // driving the bus while our bytes go out.
        serial_rs485 rs485 {};
        rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        if (ioctl(m_fd, TIOCSRS485, &rs485) == 0)
            return true;
        why = std::strerror(errno);
        return false;
    }

private:
    int m_fd;
    termios m_previous;
    dev_t m_device;
    std::int64_t m_byteTimeUs;
    UucpLock m_lock;
    SerialTimeouts m_timeouts;
};

// Raises the modem lines the handshake mode holds active. A pty has no modem lines and
// refuses these ioctls; that is no reason to fail the open.
void raiseModemLines(int fd, int handshake)
{
    int lines = 0;
    if (handshake == HandshakeRtsActive)
        lines = TIOCM_RTS;
    else if (handshake == HandshakeDtrRtsActive)
        lines = TIOCM_RTS | TIOCM_DTR;
    if (lines != 0)
        (void)ioctl(fd, TIOCMBIS, &lines);
}

// A port that this process or another one holds: held here, a live UUCP lock, or another
// process with the device open. Looked at before the device is opened at all, so a port in
// someone else's hands is not even opened.
bool heldByAnyone(dev_t device, const std::string& name, const std::vector<std::string>& lockDirs)
{
    return heldHere().contains(device) || lockedByOtherProcess(lockDirs, name)
        || openInOtherProcess(name);
}

std::unique_ptr<SerialPort> openPosixPort(
    const SerialPortConfig& config, const std::vector<std::string>& lockDirs)
{
    termios wanted {};
    if (config.name.empty() || !serialTermiosFor(config, wanted))
        return nullptr;
    dev_t device {};
    if (!characterDevice(config.name, device))
        return nullptr;
    // EBUSY, so that a caller who explains the failure says "in use" rather than whatever the
    // look through /proc left in errno.
    if (heldByAnyone(device, config.name, lockDirs)) {
        errno = EBUSY;
        return nullptr;
    }

    int fd = ::open(config.name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;

    // TIOCEXCL keeps ordinary users out, but root passes it; the flock is what keeps a second
    // opener (another instance of this program, a probing scan) away while we run as root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    termios previous {};
    if (tcgetattr(fd, &previous) != 0) { // not a terminal at all
        ::close(fd);
        return nullptr;
    }
    // Taken before any setting changes, so a program that locked the port a moment ago wins
    // and finds its port as it left it. Where no lock directory is writable (a system without
    // /run/lock, or one where only a group may write there) the port is used without a lock:
    // the lock only tells other programs, and refusing a port the user may open would help
    // nobody. Our own hold is still kept by TIOCEXCL and the flock.
    UucpLock lock;
    if (lock.take(lockDirs, config.name) == UucpLock::Outcome::HeldElsewhere) {
        ::close(fd);
        errno = EBUSY;
        return nullptr;
    }
    (void)ioctl(fd, TIOCEXCL);

    if (tcsetattr(fd, TCSANOW, &wanted) != 0) {
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        return nullptr;
    }
    // tcsetattr succeeds when any one setting took; read the rate back to catch one the
    // driver quietly replaced. Data bits and parity are not compared: a pty always reports
    // CS8 without parity, whatever it was given.
    termios applied {};
    if (tcgetattr(fd, &applied) != 0 || cfgetospeed(&applied) != cfgetospeed(&wanted)) {
        tcsetattr(fd, TCSANOW, &previous);
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        return nullptr;
    }
    raiseModemLines(fd, config.handshake);
    return std::make_unique<PosixSerialPort>(
        fd, previous, device, serialCharacterUs(config), std::move(lock));
}

// Opens the port only once nobody is seen holding it, and then without changing anything: no
// settings, no flush, a plain close.
bool probePosixPort(const std::string& name, const std::vector<std::string>& lockDirs)
{
    dev_t device {};
    if (name.empty() || !characterDevice(name, device) || heldByAnyone(device, name, lockDirs))
        return false;
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios current {};
    int exclusive = 0;
    // Root passes TIOCEXCL, so ask whether it is set; the flock is another instance's hold.
    const bool free = tcgetattr(fd, &current) == 0
        && !(ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        && flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Splits "ttyUSB10" into "ttyUSB" and 10; a name without trailing digits gets number -1.
struct NaturalKey
{
    std::string prefix;
    long long number;
    std::string name;

    bool operator<(const NaturalKey& other) const
    {
        if (prefix != other.prefix)
            return prefix < other.prefix;
        if (number != other.number)
            return number < other.number;
        return name < other.name;
    }
};

NaturalKey naturalKey(const std::string& name)
{
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9')
        --end;
    long long number = -1;
    if (end < name.size() && name.size() - end <= 18)
        number = std::stoll(name.substr(end));
    return {name.substr(0, end), number, name};
}

std::string linkTargetBaseName(const std::string& path)
{
    char target[PATH_MAX];
    ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return {};
    std::string text(target, static_cast<std::size_t>(length));
    std::size_t slash = text.find_last_of('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The 8250 driver registers a port for every slot it was built for (often 32), wired or
// not; only a slot with a detected UART is worth offering. The port this process holds was
// opened with its settings, so it is real, and it is not opened again to ask.
bool isRealUart(const std::string& devicePath)
{
    dev_t device {};
    if (characterDevice(devicePath, device) && heldHere().contains(device))
        return true;
    int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    serial_struct info {};
    bool real = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return real;
}

} // namespace

PosixSerialPorts::PosixSerialPorts(std::vector<std::string> lockDirs)
    : m_lockDirs(std::move(lockDirs))
{
}

std::unique_ptr<SerialPort> PosixSerialPorts::open(const SerialPortConfig& config)
{
    return openPosixPort(config, m_lockDirs);
}

SerialOpenResult PosixSerialPorts::openExplained(const SerialPortConfig& config)
{
    SerialOpenResult result;
    errno = 0;
    result.port = openPosixPort(config, m_lockDirs);
    if (result.port)
        return result;
    // The open left its reason in errno; the settings are looked at first, since a rate the
    // driver has no code for fails before anything is opened.
    const int savedErrno = errno;
    termios tio {};
    if (!serialTermiosFor(config, tio))
        result.why = "settings not supported (" + std::to_string(config.baudRate) + " baud, "
            + std::to_string(config.dataBits) + " data bits, parity "
            + std::to_string(config.parity) + ", " + std::to_string(config.stopBits).substr(0, 3)
            + " stop bits)";
    else if (savedErrno == EWOULDBLOCK || savedErrno == EBUSY)
        result.why = "in use by another program";
    else if (savedErrno == ENOTTY)
        result.why = "not a serial device";
    else if (savedErrno != 0)
        result.why = std::strerror(savedErrno);
    else
        result.why = "cannot be opened";
    return result;
}

bool PosixSerialPorts::probe(const std::string& name) { return probePosixPort(name, m_lockDirs); }

std::vector<std::string> PosixSerialPorts::candidateNames()
{
    return serialCandidateNamesIn("/sys/class/tty", "/dev");
}

bool serialTermiosFor(const SerialPortConfig& config, termios& tio)
{
    speed_t speed;
    if (!baudCode(config.baudRate, speed))
        return false;

    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);

    switch (config.dataBits) {
    case 5:
        tio.c_cflag |= CS5;
        break;
    case 6:
        tio.c_cflag |= CS6;
        break;
    case 7:
        tio.c_cflag |= CS7;
        break;
    case 8:
        tio.c_cflag |= CS8;
        break;
    default:
        return false;
    }
    switch (config.parity) {
    case 0:
        break;
    case 1:
        tio.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        tio.c_cflag |= PARENB;
        break;
    default:
        return false;
    }
    if (config.stopBits == 2.0f)
        tio.c_cflag |= CSTOPB;
    else if (config.stopBits != 1.0f)
        return false; // termios has no 1.5 stop bits
    switch (config.handshake) {
    case HandshakeNone:
    case HandshakeRtsActive:
    case HandshakeDtrRtsActive:
        break;
    case HandshakeRtsCts:
        tio.c_cflag |= CRTSCTS;
        break;
    case HandshakeXonXoff:
        tio.c_iflag |= IXON | IXOFF;
        tio.c_cc[VSTART] = 0x11;
        tio.c_cc[VSTOP] = 0x13;
        break;
    default:
        return false;
    }

    // Reads never wait in the kernel: the link bounds every wait itself.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return cfsetispeed(&tio, speed) == 0 && cfsetospeed(&tio, speed) == 0;
}

std::vector<std::string> serialCandidateNamesIn(
    const std::string& sysClassTty, const std::string& devDir)
{
    constexpr std::size_t maxNames = 64;
    std::vector<NaturalKey> found;
    DIR* dir = ::opendir(sysClassTty.c_str());
    if (dir == nullptr)
        return {};
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        // Virtual consoles and ptys have no device driver behind them.
        const std::string driver = linkTargetBaseName(sysClassTty + "/" + name + "/device/driver");
        if (driver.empty())
            continue;
        // Newer kernels put serial-core ports on their own bus, whose driver is called "port".
        if ((driver == "serial8250" || driver == "port") && !isRealUart(devDir + "/" + name))
            continue;
        found.push_back(naturalKey(name));
    }
    ::closedir(dir);

    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& key : found) {
        if (names.size() == maxNames)
            break;
        names.push_back(devDir + "/" + key.name);
    }
    return names;
}

SerialPortProvider& posixSerialPorts()
{
    static PosixSerialPorts provider;
    return provider;
}

} // namespace kalvenor
