/*
 * Relays bytes, unchanged, between one TCP client on the loopback and a raw pty or serial device,
 * on a thread of its own. start() opens the device, binds a listener to a kernel-chosen port and
 * creates the eventfd that stop() signals, and only then starts run(). run() polls the wake fd,
 * the listener, the device and the client, and copies each chunk across. stop() wakes and joins
 * the thread before closing the descriptors, so run() is finished before any of them closes.
 */
#include "tests/support/tcp_serial_gateway.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace kalvenor::test {

namespace {

// Reads errno when called, so it has to run before any other call that could change errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all of n bytes to fd; false once the other side is gone.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; on a pty, send fails with
        // ENOTSOCK and the same bytes go out through write instead.
        ssize_t w = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK)
            w = ::write(fd, bytes, n);
        // A full non-blocking descriptor gets up to 100 ms to make room before the write is
        // retried; there is no overall limit.
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p {fd, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        // Zero or any other error counts as the other side being gone; bytes already written stay
        // written.
        if (w <= 0)
            return false;
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

TcpSerialGateway::~TcpSerialGateway() { stop(); }

bool TcpSerialGateway::start(const std::string& serialPath, std::string& error)
{
    // O_NOCTTY keeps the pty from becoming the process's controlling terminal; O_NONBLOCK lets
    // run() read what is there without blocking.
    m_serial = ::open(serialPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_serial < 0) {
        error = errnoText(serialPath);
        return false;
    }
    // Raw mode turns off echo, line buffering and character translation, so RTU frames pass byte
    // for byte.
    termios raw {};
    ::tcgetattr(m_serial, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(m_serial, TCSANOW, &raw);

    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    // The port stays 0 from the initialiser, so the kernel picks a free one; getsockname reads
    // back which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(m_listen, 4) != 0
        || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = errnoText("listen");
        // No thread runs yet, so stop() just closes the device and any socket already made.
        stop();
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { run(); });
    return true;
}

void TcpSerialGateway::run()
{
    // The client is known only to this thread; -1 means none is connected.
    int client = -1;
    std::uint8_t buf[1024];
    for (;;) {
        pollfd fds[4] = {
            {m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}, {m_serial, POLLIN, 0}, {client, POLLIN, 0}};
        // With no client, the fourth entry is left out of the count. The timeout of -1 waits with
        // no limit, so only the wake fd ends the loop.
        if (::poll(fds, client >= 0 ? 4 : 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event on the wake fd ends the loop, an error included.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // A new connection takes the line over and the earlier client is dropped.
                if (client >= 0)
                    ::close(client);
                client = c;
                int on = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                continue; // the poll set names the old client
            }
        }
        // Device bytes are read even with no client, so they are discarded rather than kept for
        // the next one.
        if (fds[2].revents) {
            ssize_t n = ::read(m_serial, buf, sizeof buf);
            if (n > 0 && client >= 0 && !writeAll(client, buf, static_cast<std::size_t>(n))) {
                ::close(client);
                client = -1;
            }
        }
        // recv returning 0 is an orderly close; EINTR and EAGAIN keep the client. Bytes the device
        // does not take are dropped.
        if (client >= 0 && fds[3].revents) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n > 0) {
                (void)writeAll(m_serial, buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(client);
                client = -1;
            }
        }
    }
    if (client >= 0)
        ::close(client);
}

void TcpSerialGateway::stop()
{
    // Joinable only after a successful start. The eventfd write wakes poll, and join waits for
    // run() to return before anything is closed.
    if (m_thread.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    // Each descriptor is reset to -1, so a second stop() or the destructor closes nothing twice.
    for (int* fd : {&m_listen, &m_serial, &m_wake}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    m_port = 0;
}

} // namespace kalvenor::test
