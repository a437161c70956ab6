/*
 * Doubles and adds digit by digit in unsigned arithmetic, where overflow is well defined: "1011"
 * gives 11, "12" gives 4.
 */
#include "Tessaly/Tree/BinaryDigits.h"

#include <cstdint>

namespace tessaly {

platform::Int binaryDigitsValue(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        const std::uint64_t digit = c >= '0' && c <= '9' ? static_cast<std::uint64_t>(c - '0') : 0;
        value = value * 2 + digit;
    }
    return static_cast<platform::Int>(value);
}

}  // namespace tessaly
