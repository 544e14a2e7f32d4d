#pragma once

#include "window_rules/modbus_state.h"
#include "window_rules/result_code.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalvenor {

// Advances state.tcp.transactionId (wrapping 65535 -> 0) and builds header + pdu in
// state.tcpTxFrame with unit state.slaveId; returns the frame length, also stored in
// state.tcpTxLength. A PDU that does not fit the frame buffer builds nothing and returns 0.
std::size_t tcpBuildFrame(ModbusState& state, const std::uint8_t* pdu, std::size_t pduLength);

// Wraps the PDU in an MBAP header (next transaction identifier, unit state.slaveId) in
// state.tcpTxFrame, sends it, and receives the response; skips one stale or foreign response.
// Returns the length of the accepted response PDU, copied to the start of response, or a
// negative code (-1000, -1001, -1010, -1011, -1012, -1013, -1014, -1016).
[[nodiscard]] ResultCode tcpTransact(ModbusState& state, const std::uint8_t* pdu,
    std::size_t pduLength, std::uint8_t* response, std::size_t capacity);

// FC03/FC04: the quantity on success, with values resized to it; otherwise a negative code.
[[nodiscard]] ResultCode tcpReadRegisters(ModbusState& state, std::uint8_t functionCode,
    std::uint16_t start, std::uint16_t quantity, std::vector<std::uint16_t>& values);
// FC06: 1 on success, otherwise a negative code.
[[nodiscard]] ResultCode tcpWriteSingleRegister(ModbusState& state, std::uint16_t address,
    std::uint16_t value);
// FC16: the quantity on success, otherwise a negative code; writes values[0 .. quantity - 1].
[[nodiscard]] ResultCode tcpWriteMultipleRegisters(ModbusState& state, std::uint16_t start,
    const std::vector<std::uint16_t>& values, std::size_t quantity);

} // namespace kalvenor
