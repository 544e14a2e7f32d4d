/*
 * Maps the Modbus exception codes a device may send to their names, using one fixed table of nine
 * entries that holds both the current and the older wording. findModbusException searches the
 * table, and exceptionName builds on it, falling back to a numbered text for any code the table
 * lacks.
 */
#include "protocol/modbus_exceptions.h"

#include <array>

namespace kalvenor {

namespace {

// clang-format off
constexpr std::array<ModbusException, 9> exceptions {{
    { 1,  "ILLEGAL FUNCTION",                        "ILLEGAL FUNCTION" },
    { 2,  "ILLEGAL DATA ADDRESS",                    "ILLEGAL DATA ADDRESS" },
    { 3,  "ILLEGAL DATA VALUE",                      "ILLEGAL DATA VALUE" },
    { 4,  "SERVER DEVICE FAILURE",                   "SLAVE DEVICE FAILURE" },
    { 5,  "ACKNOWLEDGE",                             "ACKNOWLEDGE" },
    { 6,  "SERVER DEVICE BUSY",                      "SLAVE DEVICE BUSY" },
    { 8,  "MEMORY PARITY ERROR",                     "MEMORY PARITY ERROR" },
    { 10, "GATEWAY PATH UNAVAILABLE",                "GATEWAY PATH UNAVAILABLE" },
    { 11, "GATEWAY TARGET DEVICE FAILED TO RESPOND", "GATEWAY TARGET FAILED" },
}};
// clang-format on

} // namespace

const ModbusException* findModbusException(int code)
{
    // A linear scan of the nine entries. The returned pointer points into a static table, so it
    // stays valid for the life of the program.
    for (const ModbusException& entry : exceptions) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

std::string exceptionName(int code)
{
    const ModbusException* entry = findModbusException(code);
    // Takes name, not classicName. A code outside the table, such as 7, gives "EXCEPTION 7" in
    // decimal.
    return entry != nullptr ? std::string(entry->name) : "EXCEPTION " + std::to_string(code);
}

} // namespace kalvenor
