#pragma once

#include "link/clock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kalvenor {

// One connected TCP stream. Destroying it closes the socket.
class TcpConnection
{
public:
    virtual ~TcpConnection() = default;

    // One send call, no retry of a remainder: bytes taken, or -1 on error. A closed peer never
    // raises SIGPIPE.
    virtual std::int64_t send(const std::uint8_t* bytes, std::size_t n) = 0;
    // Waits at most timeoutMs for data, then takes up to n bytes: the count (> 0), 0 when nothing
    // came or the peer has closed its side, -1 when the connection reported an error.
    virtual std::int64_t receive(std::uint8_t* buffer, std::size_t n, std::int64_t timeoutMs) = 0;
    // True once a receive has seen the peer close its side; a 0 from receive alone cannot tell
    // that apart from a wait that ran out.
    virtual bool peerClosed() const { return false; }
};

// What a connect gave: the connection, or why there is none.
struct TcpConnectResult
{
    std::unique_ptr<TcpConnection> connection;
    // "Connection refused", "cannot resolve the host name (...)", "no answer within 2000 ms",
    // "port outside 1..65535"; empty when connected.
    std::string why;
};

class TcpConnector
{
public:
    virtual ~TcpConnector() = default;

    // IPv4 only: a dotted address is used directly, any other host is resolved. Gives up after
    // timeoutMs; nullptr on any failure (unresolvable, refused, port outside 1..65535, time-out).
    virtual std::unique_ptr<TcpConnection> connect(const std::string& host, std::int64_t port,
        std::int64_t timeoutMs)
        = 0;
    // Connects as connect() does and, when it cannot, says why, found out where it happened
    // (the one name lookup included). A connector that cannot tell says only that it failed.
    virtual TcpConnectResult connectExplained(
        const std::string& host, std::int64_t port, std::int64_t timeoutMs)
    {
        TcpConnectResult result;
        result.connection = connect(host, port, timeoutMs);
        if (!result.connection)
            result.why = "cannot connect (unknown host or no answer within "
                + std::to_string(timeoutMs) + " ms)";
        return result;
    }
};

// Sends all n bytes, waiting for room while the peer is slow to take them, at most timeoutMs
// on clock: n, the bytes taken when the time ran out first, or -1 when the connection failed.
std::int64_t tcpSendAll(TcpConnection& connection, const std::uint8_t* bytes, std::size_t n,
    std::int64_t timeoutMs, Clock& clock);

// POSIX sockets: non-blocking connect bounded by poll, TCP_NODELAY, MSG_NOSIGNAL.
TcpConnector& posixTcpConnector();

} // namespace kalvenor
