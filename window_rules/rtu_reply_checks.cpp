#include "window_rules/rtu_reply_checks.h"

#include "protocol/modbus_adu.h"
#include "protocol/modbus_exceptions.h"
#include "window_rules/rtu_transaction.h"

namespace kalvenor {

namespace {

constexpr std::int64_t exceptionReplyLength = 5; // address, function | 0x80, code, CRC (2)
// address, function, register or start address (2), value or quantity (2), CRC (2)
constexpr std::int64_t writeReplyLength = 8;

bool crcMatches(const std::uint8_t* reply, std::int64_t n)
{
    return rtuCrcMatches(reply, static_cast<std::size_t>(n));
}

bool isException(const std::uint8_t* reply) { return (reply[1] & 0x80) != 0; }

} // namespace

ResultCode rtuCheckReadReply(const std::uint8_t* reply, std::int64_t collected,
    std::uint16_t quantity, std::vector<std::uint16_t>& values)
{
    // A no-port or send failure of the exchange (negative) is a short reply as well.
    if (collected < exceptionReplyLength)
        return RC_FC0304_SHORT;
    // An exception reply is recognised only at exactly its own length, before the length test.
    if (collected == exceptionReplyLength && isException(reply)) {
        if (!crcMatches(reply, collected))
            return RC_FC0304_CRC;
        const int code = reply[2];
        return isValidExceptionCode(code) ? RC_EXCEPTION_FC0304 - code : RC_RTU_BAD_EXCEPTION;
    }
    if (collected != rtuReadReplyLength(quantity))
        return RC_FC0304_SHORT;
    if (!crcMatches(reply, collected))
        return RC_FC0304_CRC;
    if (reply[2] != 2 * quantity)
        return RC_FC0304_BYTE_COUNT;
    values.resize(quantity);
    for (std::size_t i = 0; i < quantity; ++i)
        values[i] = static_cast<std::uint16_t>(reply[3 + 2 * i] << 8 | reply[4 + 2 * i]);
    return quantity;
}

ResultCode rtuCheckWriteSingleReply(const std::uint8_t* reply, std::int64_t collected)
{
    if (collected < exceptionReplyLength)
        return RC_FC06_SHORT;
    // The CRC is judged over whatever arrived, before the exception bit and the length.
    if (!crcMatches(reply, collected))
        return RC_FC06_CRC;
    // Every exception byte counts here, valid or not.
    if (isException(reply))
        return RC_EXCEPTION_FC06 - reply[2];
    if (collected != writeReplyLength)
        return RC_FC06_LENGTH;
    return 1;
}

ResultCode rtuCheckWriteMultipleReply(
    const std::uint8_t* reply, std::int64_t collected, std::size_t quantity)
{
    if (collected < exceptionReplyLength)
        return RC_FC16_SHORT;
    if (!crcMatches(reply, collected))
        return RC_FC16_CRC;
    if (isException(reply)) {
        const int code = reply[2];
        return isValidExceptionCode(code) ? RC_EXCEPTION_FC16 - code : RC_RTU_BAD_EXCEPTION;
    }
    if (collected != writeReplyLength)
        return RC_FC16_LENGTH;
    return static_cast<ResultCode>(quantity);
}

} // namespace kalvenor
