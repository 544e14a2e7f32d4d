#include "window_rules/tcp_transaction.h"

#include "protocol/modbus_adu.h"
#include "protocol/modbus_pdu.h"
#include "window_rules/tcp_link.h"
#include "window_rules/tcp_reply_checks.h"

#include <algorithm>
#include <cstring>

namespace kalvenor {

namespace {

// A response that is not ours is still read to its end, but only this long.
constexpr std::int64_t discardTimeoutMs = 50;
constexpr int attempts = 2;

// Sends pdu and awaits its response PDU in state.responseBuffer; the PDU's length or a code.
ResultCode transactPdu(ModbusState& state, const Pdu& pdu)
{
    return tcpTransact(
        state, pdu.data(), pdu.size(), state.responseBuffer.data(), state.responseBuffer.size());
}

} // namespace

std::size_t tcpBuildFrame(ModbusState& state, const std::uint8_t* pdu, std::size_t pduLength)
{
    if (mbapHeaderLength + pduLength > state.tcpTxFrame.size())
        return 0;
    const std::uint16_t id = ++state.tcp.transactionId; // unsigned 16-bit: 65535 wraps to 0
    std::uint8_t* frame = state.tcpTxFrame.data();
    writeMbapHeader(frame, id, state.slaveId, pduLength);
    if (pduLength > 0)
        std::memcpy(frame + mbapHeaderLength, pdu, pduLength);
    state.tcpTxLength = mbapHeaderLength + pduLength;
    return state.tcpTxLength;
}

ResultCode tcpTransact(ModbusState& state, const std::uint8_t* pdu, std::size_t pduLength,
    std::uint8_t* response, std::size_t capacity)
{
    TcpSettings& tcp = state.tcp;
    if (!tcp.connection)
        return RC_TCP_NOT_CONNECTED;
    // The accepted PDU is received behind the header in tcpRxFrame, so that frame bounds it too.
    capacity = std::min(capacity, state.tcpRxFrame.size() - mbapHeaderLength);

    const std::size_t frameLength = tcpBuildFrame(state, pdu, pduLength);
    if (frameLength == 0)
        return RC_TCP_SEND_FAILED;
    const std::uint16_t requestId = tcp.transactionId;
    const std::int64_t sent = tcpSend(tcp, state.tcpTxFrame.data(), frameLength);
    if (sent != static_cast<std::int64_t>(frameLength))
        return RC_TCP_SEND_FAILED;

    std::uint8_t* header = state.tcpRxFrame.data();
    std::uint8_t* body = header + mbapHeaderLength;
    ResultCode skipped = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::int64_t got = tcpReceiveExact(tcp, header, mbapHeaderLength, tcp.timeoutMs);
        if (got < 0)
            return got;
        if (got != static_cast<std::int64_t>(mbapHeaderLength))
            return RC_TCP_TIMEOUT;

        const MbapHeader parsed = parseMbapHeader(header);
        const ResultCode verdict = tcpCheckHeader(parsed, requestId, state.slaveId, capacity);
        const std::size_t remaining = parsed.length - 1u;
        if (verdict == RC_TCP_TRANSACTION_ID || verdict == RC_TCP_UNIT_ID) {
            // A late answer to an earlier request, or one for another unit: read it to its end
            // so the next header lines up, and try once more.
            (void)tcpReceiveExact(tcp, body, remaining, discardTimeoutMs);
            skipped = verdict;
            continue;
        }
        if (verdict < 0)
            return verdict;

        const std::int64_t bodyGot = tcpReceiveExact(tcp, body, remaining, tcp.timeoutMs);
        if (bodyGot < 0)
            return bodyGot;
        if (bodyGot != static_cast<std::int64_t>(remaining))
            return RC_TCP_TIMEOUT;
        state.tcpRxLength = mbapHeaderLength + remaining;
        if (remaining > 0)
            std::memcpy(response, body, remaining);
        return static_cast<ResultCode>(remaining);
    }
    return skipped;
}

ResultCode tcpReadRegisters(ModbusState& state, std::uint8_t functionCode, std::uint16_t start,
    std::uint16_t quantity, std::vector<std::uint16_t>& values)
{
    if (quantity == 0 || quantity > maxReadRegisters)
        return RC_BAD_READ_COUNT;
    const ResultCode length = transactPdu(state, pduReadRegisters(functionCode, start, quantity));
    if (length < 0)
        return length;
    return tcpCheckReadResponse(state.responseBuffer.data(), static_cast<std::size_t>(length),
        functionCode, quantity, values);
}

ResultCode tcpWriteSingleRegister(ModbusState& state, std::uint16_t address, std::uint16_t value)
{
    const ResultCode length = transactPdu(state, pduWriteSingleRegister(address, value));
    if (length < 0)
        return length;
    return tcpCheckWriteSingleResponse(
        state.responseBuffer.data(), static_cast<std::size_t>(length));
}

ResultCode tcpWriteMultipleRegisters(ModbusState& state, std::uint16_t start,
    const std::vector<std::uint16_t>& values, std::size_t quantity)
{
    // A quantity beyond the list handed in is refused like any other bad count.
    if (quantity < 1 || quantity > maxWriteRegisters || quantity > values.size())
        return RC_BAD_WRITE_COUNT;
    const std::vector<std::uint16_t> written(
        values.begin(), values.begin() + static_cast<std::ptrdiff_t>(quantity));
    const ResultCode length = transactPdu(state, pduWriteMultipleRegisters(start, written));
    if (length < 0)
        return length;
    return tcpCheckWriteMultipleResponse(
        state.responseBuffer.data(), static_cast<std::size_t>(length), quantity);
}

} // namespace kalvenor
