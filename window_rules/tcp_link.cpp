#include "window_rules/tcp_link.h"

#include "link/clock.h"
#include "window_rules/result_code.h"

namespace kalvenor {

bool tcpOpen(TcpSettings& tcp)
{
    tcpClose(tcp);
    if (tcp.connector == nullptr)
        return false;
    tcp.connection = tcp.connector->connect(tcp.host, tcp.port, tcp.connectTimeoutMs);
    return tcp.connection != nullptr;
}

void tcpClose(TcpSettings& tcp) { tcp.connection.reset(); }

std::int64_t tcpSend(TcpSettings& tcp, const std::uint8_t* bytes, std::size_t n)
{
    if (!tcp.connection)
        return -1;
    return tcp.connection->send(bytes, n);
}

std::int64_t tcpReceiveExact(
    TcpSettings& tcp, std::uint8_t* buffer, std::size_t count, std::int64_t timeoutMs)
{
    if (count == 0)
        return 0;
    if (timeoutMs <= 0)
        return RC_TCP_TIMEOUT;
    if (!tcp.connection)
        return RC_TCP_CONNECTION_LOST;

    Clock& clock = *tcp.clock;
    const std::int64_t start = clock.nowMs();
    std::size_t received = 0;
    while (received < count) {
        const std::int64_t left = timeoutMs - (clock.nowMs() - start);
        if (left <= 0)
            break;
        const std::int64_t got = tcp.connection->receive(buffer + received, count - received, left);
        if (got < 0)
            return RC_TCP_CONNECTION_LOST;
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            continue;
        }
        // Nothing came: either the wait ran out or the peer has closed its side. A closed side
        // is readable at once for ever and can never carry another byte, so the rest of the
        // time-out is slept in one piece instead of spinning a core until it ends.
        if (tcp.connection->peerClosed()) {
            const std::int64_t rest = timeoutMs - (clock.nowMs() - start);
            if (rest > 0)
                clock.sleepMs(rest);
        }
    }
    return received == count ? static_cast<std::int64_t>(count) : RC_TCP_TIMEOUT;
}

} // namespace kalvenor
