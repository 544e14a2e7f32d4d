/*
 * Judges Modbus TCP responses in two steps: tcpCheckHeader screens each MBAP header, then one
 * check per function reads the accepted PDU. Each PDU check tests for an empty PDU first and the
 * exception bit second, so exception PDUs go through exceptionResult with that function's band
 * base and never reach the normal-response tests.
 */
#include "window_rules/tcp_reply_checks.h"

#include "protocol/byte_order.h"
#include "protocol/modbus_exceptions.h"

namespace kalvenor {

namespace {

// function, register or start address (2), value or quantity (2)
constexpr std::size_t writeResponseLength = 5;

bool isException(const std::uint8_t* pdu) { return (pdu[0] & 0x80) != 0; }

// An exception PDU: base - e for a valid code e; a missing or invalid code means the stream
// is out of step.
ResultCode exceptionResult(const std::uint8_t* pdu, std::size_t pduLength, ResultCode base)
{
    // The order matters: pdu[1] is only read once the PDU is known to hold it.
    if (pduLength < 2 || !isValidExceptionCode(pdu[1]))
        return RC_TCP_BAD_EXCEPTION;
    return base - pdu[1];
}

} // namespace

ResultCode tcpCheckHeader(
    const MbapHeader& header, std::uint16_t expectedId, std::uint8_t unitId, std::size_t capacity)
{
    if (header.protocolId != 0)
        return RC_TCP_PROTOCOL_ID;
    // The MBAP length counts the unit id byte plus the PDU, so the PDU is length - 1 bytes.
    if (header.length == 0 || header.length - 1u > capacity)
        return RC_TCP_MBAP_LENGTH;
    if (header.transactionId != expectedId)
        return RC_TCP_TRANSACTION_ID;
    if (header.unitId != unitId)
        return RC_TCP_UNIT_ID;
    return 0;
}

ResultCode tcpCheckReadResponse(const std::uint8_t* pdu, std::size_t pduLength,
    std::uint8_t functionCode, std::uint16_t quantity, std::vector<std::uint16_t>& values)
{
    if (pduLength == 0)
        return RC_FC0304_SHORT;
    if (isException(pdu))
        return exceptionResult(pdu, pduLength, RC_EXCEPTION_FC0304);
    // A wrong function byte is reported with the RTU length code -22.
    if (pdu[0] != functionCode)
        return RC_FC0304_LENGTH;
    if (pduLength < 2)
        return RC_FC0304_SHORT;
    const std::size_t byteCount = pdu[1];
    if (byteCount != 2u * quantity)
        return RC_TCP_FC0304_BYTE_COUNT;
    // The byte count is judged before the total, so a truncated reply with a wrong count yields
    // -1020; e.g. quantity 3 needs byte count 6 and pduLength 8.
    if (pduLength != byteCount + 2)
        return RC_FC0304_SHORT;
    values.resize(quantity);
    for (std::size_t i = 0; i < quantity; ++i)
        values[i] = bigEndianWord(pdu + 2 + 2 * i);
    return quantity;
}

ResultCode tcpCheckWriteSingleResponse(const std::uint8_t* pdu, std::size_t pduLength)
{
    if (pduLength == 0)
        return RC_TCP_FC06_LENGTH;
    if (isException(pdu))
        return exceptionResult(pdu, pduLength, RC_EXCEPTION_FC06);
    // Only the length and function byte are compared; the echoed address and value are not.
    if (pduLength == writeResponseLength && pdu[0] == 6)
        return 1;
    return RC_TCP_FC06_LENGTH;
}

ResultCode tcpCheckWriteMultipleResponse(
    const std::uint8_t* pdu, std::size_t pduLength, std::size_t quantity)
{
    if (pduLength == 0)
        return RC_TCP_FC16_LENGTH;
    if (isException(pdu))
        return exceptionResult(pdu, pduLength, RC_EXCEPTION_FC16);
    // The requested quantity is returned, not the quantity field echoed in the response.
    if (pduLength == writeResponseLength && pdu[0] == 16)
        return static_cast<ResultCode>(quantity);
    return RC_TCP_FC16_LENGTH;
}

} // namespace kalvenor
