#pragma once

// The exception codes a Modbus device may answer with. One table; the window shows the older
// wording with the code in hex ("SLAVE DEVICE FAILURE (04)"), the command line the current
// one ("SERVER DEVICE FAILURE").

#include <string>

namespace kalvenor {

struct ModbusException
{
    int code;
    const char* name; // current wording
    const char* classicName; // the wording of the older documents
};

// The entry for code, or nullptr for a code no device may send.
const ModbusException* findModbusException(int code);

// True exactly for the exception codes 1, 2, 3, 4, 5, 6, 8, 10 and 11.
inline bool isValidExceptionCode(int code) { return findModbusException(code) != nullptr; }

// "ILLEGAL DATA ADDRESS"; others "EXCEPTION <decimal>".
std::string exceptionName(int code);

} // namespace kalvenor
