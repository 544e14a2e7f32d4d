/*
 * Turns text of hex digit pairs into bytes for test data, skipping spaces and reading each two
 * remaining characters as one base-16 byte.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalvenor::test {

using Bytes = std::vector<std::uint8_t>;

// "01 0F 00 13" -> bytes; spaces are ignored.
inline Bytes hexBytes(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            // A lone last digit never completes a pair and is dropped.
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

} // namespace kalvenor::test
