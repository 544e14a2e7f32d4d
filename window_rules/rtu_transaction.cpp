#include "window_rules/rtu_transaction.h"

#include "protocol/modbus_adu.h"
#include "protocol/modbus_pdu.h"
#include "window_rules/rtu_reply_checks.h"
#include "window_rules/serial_link.h"

namespace kalvenor {

namespace {

// address, function, register or start address (2), value or quantity (2), CRC (2)
constexpr std::int64_t writeReplyLength = 8;

// Wraps pdu in an RTU frame for the selected slave in state.rtuTxFrame; returns its length.
std::size_t buildFrame(ModbusState& state, const Pdu& pdu)
{
    return rtuBuildFrame(state.slaveId, pdu.data(), pdu.size(), state.rtuTxFrame.data());
}

std::int64_t exchange(ModbusState& state, std::size_t requestLength, std::size_t expected)
{
    return serialExchange(state.serial, state.rtuTxFrame.data(), requestLength, expected,
        state.responseBuffer.data(), state.responseBuffer.size(), state.serial.rxTimeoutMs);
}

} // namespace

std::size_t rtuBuildReadRequest(
    ModbusState& state, std::uint8_t functionCode, std::uint16_t start, std::uint16_t quantity)
{
    return buildFrame(state, pduReadRegisters(functionCode, start, quantity));
}

std::size_t rtuBuildWriteSingleRequest(
    ModbusState& state, std::uint16_t address, std::uint16_t value)
{
    return buildFrame(state, pduWriteSingleRegister(address, value));
}

std::size_t rtuBuildWriteMultipleRequest(ModbusState& state, std::uint16_t start,
    const std::vector<std::uint16_t>& values, std::size_t quantity)
{
    // Outside 1..123 (or beyond the values given) the frame would not fit or would read past the
    // list; nothing is built then.
    if (quantity < 1 || quantity > maxWriteRegisters || quantity > values.size())
        return 0;
    const std::vector<std::uint16_t> written(
        values.begin(), values.begin() + static_cast<std::ptrdiff_t>(quantity));
    return buildFrame(state, pduWriteMultipleRegisters(start, written));
}

ResultCode rtuReadRegisters(ModbusState& state, std::uint8_t functionCode, std::uint16_t start,
    std::uint16_t quantity, std::vector<std::uint16_t>& values)
{
    if (quantity == 0 || quantity > maxReadRegisters)
        return RC_BAD_READ_COUNT;
    const std::size_t length = rtuBuildReadRequest(state, functionCode, start, quantity);
    const auto expected = static_cast<std::size_t>(rtuReadReplyLength(quantity));
    const std::int64_t collected = exchange(state, length, expected);
    return rtuCheckReadReply(state.responseBuffer.data(), collected, quantity, values);
}

ResultCode rtuWriteSingleRegister(ModbusState& state, std::uint16_t address, std::uint16_t value)
{
    const std::size_t length = rtuBuildWriteSingleRequest(state, address, value);
    const std::int64_t collected = exchange(state, length, writeReplyLength);
    return rtuCheckWriteSingleReply(state.responseBuffer.data(), collected);
}

ResultCode rtuWriteMultipleRegisters(ModbusState& state, std::uint16_t start,
    const std::vector<std::uint16_t>& values, std::size_t quantity)
{
    // A quantity beyond the list handed in is refused like any other bad count: the frame would
    // otherwise carry bytes from past the end of the list.
    if (quantity < 1 || quantity > maxWriteRegisters || quantity > values.size())
        return RC_BAD_WRITE_COUNT;
    const std::size_t length = rtuBuildWriteMultipleRequest(state, start, values, quantity);
    const std::int64_t collected = exchange(state, length, writeReplyLength);
    return rtuCheckWriteMultipleReply(state.responseBuffer.data(), collected, quantity);
}

} // namespace kalvenor
