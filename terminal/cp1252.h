#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kalvenor {

// Windows-1252 stands in for the system's ANSI code page: UTF-8 text to bytes (unrepresentable
// characters become '?'), and bytes back to UTF-8.
std::string encodeCp1252(const std::string& utf8);
std::string decodeCp1252(const std::uint8_t* bytes, std::size_t count);

} // namespace kalvenor
