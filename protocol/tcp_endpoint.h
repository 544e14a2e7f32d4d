#pragma once

#include "link/tcp_socket.h"
#include "protocol/modbus_pdu.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kalvenor {

// Where a TCP link connects: kept by the MBAP framing and the RTU-over-TCP stream so that they
// can connect again after the connection broke.
struct TcpEndpoint
{
    TcpConnector& connector;
    std::string host;
    int port = 0;
    std::int64_t connectTimeoutMs = 0;

    // Connects within connectTimeoutMs; null with a Link failure that says why
    // ("127.0.0.1:1502: Connection refused") when it cannot.
    std::unique_ptr<TcpConnection> connect(Failure& failure) const;
    // Drops `connection` and connects anew into it; the failure when that cannot be done.
    Failure reconnect(std::unique_ptr<TcpConnection>& connection) const;
};

} // namespace kalvenor
