#include "protocol/tcp_endpoint.h"

namespace kalvenor {

std::unique_ptr<TcpConnection> TcpEndpoint::connect(Failure& failure) const
{
    failure = {};
    const std::string where = host + ":" + std::to_string(port) + ": ";
    if (port < 1 || port > 65535) {
        failure = linkFailure(where + "port outside 1..65535");
        return nullptr;
    }
    TcpConnectResult result = connector.connectExplained(host, port, connectTimeoutMs);
    if (!result.connection)
        failure = linkFailure(where + result.why);
    return std::move(result.connection);
}

Failure TcpEndpoint::reconnect(std::unique_ptr<TcpConnection>& connection) const
{
    // The old connection goes first, so the peer never sees two at once.
    connection.reset();
    Failure failure;
    connection = connect(failure);
    return failure;
}

} // namespace kalvenor
