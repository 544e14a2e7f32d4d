#include "tests/support/line_simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace kalvenor::test {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes waiting for a receiver that does not read (a device program that died, a master that
// has not opened its port yet) are kept up to here and dropped beyond, as a line would.
constexpr std::size_t OutboxLimit = 64 * 1024;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void makeRaw(int fd)
{
    termios raw {};
    if (::tcgetattr(fd, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
}

} // namespace

bool parseFraming(std::string_view text, LineFraming& framing)
{
    if (text.size() != 3)
        return false;
    const char data = text[0];
    const char parity = static_cast<char>(text[1] >= 'a' ? text[1] - 'a' + 'A' : text[1]);
    const char stop = text[2];
    if ((data != '7' && data != '8') || (parity != 'N' && parity != 'E' && parity != 'O')
        || (stop != '1' && stop != '2'))
        return false;
    framing.dataBits = data - '0';
    framing.parity = parity;
    framing.stopBits = stop - '0';
    return true;
}

LineSimulator::LineSimulator(const LineFraming& framing)
    : m_framing(framing)
    , m_character(framing.characterTime())
{
    for (auto& unit : m_unitAlive)
        unit.store(true);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LineSimulator::~LineSimulator()
{
    stop();
    for (Transmitter& d : m_devices)
        if (d.fd >= 0)
            ::close(d.fd);
    if (m_wake >= 0)
        ::close(m_wake);
}

int LineSimulator::addDevice(const std::string& path, std::string& error)
{
    if (m_thread.joinable()) {
        error = "devices are added before the line starts";
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errnoText(path);
        return -1;
    }
    makeRaw(fd);
    Transmitter device;
    device.fd = fd;
    m_devices.push_back(std::move(device));
    m_deviceAlive.emplace_back(true);
    return static_cast<int>(m_devices.size()) - 1;
}

void LineSimulator::setFrameObserver(std::function<void(const Frame&)> observer)
{
    m_observer = std::move(observer);
}

bool LineSimulator::start(std::string& error)
{
    if (m_thread.joinable()) {
        error = "already started";
        return false;
    }
    int controller = -1;
    int deviceSide = -1;
    char name[256] = {};
    termios raw {};
    ::cfmakeraw(&raw);
    if (::openpty(&controller, &deviceSide, name, &raw, nullptr) != 0) {
        error = errnoText("openpty");
        return false;
    }
    ::fcntl(controller, F_SETFD, FD_CLOEXEC);
    ::fcntl(deviceSide, F_SETFD, FD_CLOEXEC);
    ::fcntl(controller, F_SETFL, ::fcntl(controller, F_GETFL) | O_NONBLOCK);
    m_master = Transmitter {};
    m_master.fd = controller;
    m_masterDeviceSide = deviceSide;
    m_masterPath = name;
    m_lineFreeAt = Clock::now();
    m_master.freeAt = m_lineFreeAt;
    for (Transmitter& d : m_devices)
        d.freeAt = m_lineFreeAt;
    m_thread = std::thread([this] { run(); });
    return true;
}

void LineSimulator::stop()
{
    if (!m_thread.joinable())
        return;
    std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    m_thread.join();
    std::uint64_t count = 0;
    (void)!::read(m_wake, &count, sizeof count);
    ::close(m_master.fd);
    ::close(m_masterDeviceSide);
    m_master.fd = -1;
    m_masterDeviceSide = -1;
    m_masterPath.clear();
}

void LineSimulator::setDeviceAlive(int device, bool alive)
{
    if (device >= 0 && device < deviceCount())
        m_deviceAlive[static_cast<std::size_t>(device)].store(alive);
}

void LineSimulator::setUnitAlive(std::uint8_t unit, bool alive) { m_unitAlive[unit].store(alive); }

bool LineSimulator::deviceAlive(int device) const
{
    return device >= 0 && device < deviceCount()
        && m_deviceAlive[static_cast<std::size_t>(device)].load();
}

bool LineSimulator::unitAlive(std::uint8_t unit) const { return m_unitAlive[unit].load(); }

LineSimulator::Stats LineSimulator::stats() const
{
    std::lock_guard lock(m_statsMutex);
    return m_stats;
}

void LineSimulator::run()
{
    // The default timer slack (50 us) is a tenth of a character at 19200 baud; the relay's
    // wake-ups are few, so they may as well be on time.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    // A wire does not wait for a processor: where the process may, the relay runs before
    // ordinary threads, so a loaded machine delays the master and the devices, not the line.
    // It sleeps between bytes, so it never holds a core. Without the privilege it runs as is.
    sched_param priority {};
    priority.sched_priority = 10;
    (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority);
    std::vector<pollfd> fds;
    std::uint8_t chunk[512];
    for (;;) {
        Clock::time_point now = Clock::now();
        deliverDue(now);

        // Sleep until the next byte is due, or until someone writes.
        Clock::time_point due = Clock::time_point::max();
        const auto earliest = [&due](const Transmitter& t) {
            if (t.head < t.queue.size())
                due = std::min(due, t.queue[t.head].end);
        };
        earliest(m_master);
        for (const Transmitter& d : m_devices)
            earliest(d);
        fds.clear();
        fds.push_back({m_wake, POLLIN, 0});
        fds.push_back(
            {m_master.fd, static_cast<short>(POLLIN | (m_master.outbox.empty() ? 0 : POLLOUT)), 0});
        for (const Transmitter& d : m_devices)
            fds.push_back({d.fd,
                static_cast<short>(d.fd < 0 ? 0 : POLLIN | (d.outbox.empty() ? 0 : POLLOUT)), 0});
        timespec timeout {};
        timespec* wait = nullptr;
        if (due != Clock::time_point::max()) {
            const auto left = std::max(due - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            wait = &timeout;
        }
        if (::ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;

        now = Clock::now();
        // Bytes due by now go out before the new ones are placed, so a transmitter that has
        // fallen silent starts a new frame.
        deliverDue(now);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            const int source = i == 1 ? Master : static_cast<int>(i - 2);
            Transmitter& t = transmitter(source);
            if (fds[i].revents & POLLOUT)
                flush(t);
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(t.fd, chunk, sizeof chunk);
            if (n > 0) {
                if (source != Master && !deviceAlive(source)) {
                    std::lock_guard lock(m_statsMutex);
                    m_stats.discardedBytes += static_cast<std::uint64_t>(n);
                    continue;
                }
                place(source, chunk, static_cast<std::size_t>(n), now);
            } else if (source != Master && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                // The device program closed its pty: it is gone for good.
                ::close(t.fd);
                t.fd = -1;
            }
        }
    }
}

void LineSimulator::place(
    int source, const std::uint8_t* bytes, std::size_t n, Clock::time_point now)
{
    Transmitter& t = transmitter(source);
    std::lock_guard lock(m_statsMutex);
    for (std::size_t i = 0; i < n; ++i) {
        Character c;
        c.start = std::max(now, t.freeAt);
        c.end = c.start + m_character;
        c.value = bytes[i];
        c.seen = bytes[i];
        t.freeAt = c.end;
        if (!t.inFrame) {
            t.inFrame = true;
            t.frame = Frame {};
            t.frame.source = source;
            t.frame.address = c.value;
            t.frame.start = c.start;
            t.frame.delivered = source != Master || unitAlive(c.value);
            if (source == Master) {
                ++m_stats.masterFrames;
                if (!t.frame.delivered)
                    ++m_stats.undeliveredFrames;
            } else {
                ++m_stats.deviceFrames;
            }
        }
        c.toDevices = t.frame.delivered;
        ++t.frame.bytes;
        t.frame.end = c.end;

        // Whatever else is on the wire at the same time garbles this character, and this
        // character garbles it.
        const auto overlapping = [&c](Transmitter& other, auto&& each) {
            for (std::size_t k = other.head; k < other.queue.size(); ++k) {
                Character& o = other.queue[k];
                if (o.start >= c.end)
                    break;
                if (o.end > c.start)
                    each(o);
            }
        };
        const auto garble = [&c](Character& o) {
            o.seen &= c.value;
            c.seen &= o.value;
            o.garbled = true;
            c.garbled = true;
        };
        if (source == Master) {
            for (Transmitter& d : m_devices)
                overlapping(d, garble);
        } else {
            overlapping(m_master, garble);
            // Among the devices, the master's receiver keeps the character whose start bit
            // came first, unless that one was itself swallowed by an earlier one.
            for (std::size_t d = 0; d < m_devices.size(); ++d)
                if (static_cast<int>(d) != source)
                    overlapping(m_devices[d], [&c](Character& o) {
                        if (!o.absorbed && o.start <= c.start)
                            c.absorbed = true;
                    });
            for (std::size_t d = 0; d < m_devices.size(); ++d)
                if (static_cast<int>(d) != source)
                    overlapping(m_devices[d], [&](Character& o) {
                        garble(o);
                        if (!c.absorbed && o.start > c.start)
                            o.absorbed = true;
                    });
        }

        m_stats.busy += std::max(Clock::duration::zero(), c.end - std::max(c.start, m_lineFreeAt));
        m_lineFreeAt = std::max(m_lineFreeAt, c.end);
        (source == Master ? m_stats.masterBytes : m_stats.deviceBytes) += 1;
        t.queue.push_back(c);
    }
}

void LineSimulator::deliverDue(Clock::time_point now)
{
    const auto drain = [&](int source) {
        Transmitter& t = transmitter(source);
        bool any = false;
        while (t.head < t.queue.size() && t.queue[t.head].end <= now) {
            const Character& c = t.queue[t.head++];
            any = true;
            t.frame.garbled = t.frame.garbled || c.garbled;
            if (c.garbled) {
                std::lock_guard lock(m_statsMutex);
                ++m_stats.garbledBytes;
            }
            if (source == Master) {
                if (c.toDevices)
                    for (std::size_t d = 0; d < m_devices.size(); ++d)
                        if (m_deviceAlive[d].load() && m_devices[d].fd >= 0
                            && m_devices[d].outbox.size() < OutboxLimit)
                            m_devices[d].outbox.push_back(c.seen);
            } else if (!c.absorbed && deviceAlive(source) && m_master.outbox.size() < OutboxLimit) {
                m_master.outbox.push_back(c.seen);
            }
        }
        if (!any)
            return;
        if (t.head == t.queue.size()) {
            // The transmitter has nothing more on the wire: its frame is complete.
            t.queue.clear();
            t.head = 0;
            if (t.inFrame) {
                t.inFrame = false;
                if (m_observer)
                    m_observer(t.frame);
            }
        }
    };
    drain(Master);
    for (std::size_t d = 0; d < m_devices.size(); ++d)
        drain(static_cast<int>(d));
    flush(m_master);
    for (Transmitter& d : m_devices)
        flush(d);
}

void LineSimulator::flush(Transmitter& to)
{
    std::size_t done = 0;
    while (done < to.outbox.size() && to.fd >= 0) {
        const ssize_t n = ::write(to.fd, to.outbox.data() + done, to.outbox.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // full (EAGAIN): the rest waits for POLLOUT
    }
    to.outbox.erase(to.outbox.begin(), to.outbox.begin() + static_cast<std::ptrdiff_t>(done));
}

} // namespace kalvenor::test
