#pragma once
// The value of a fingerprint's digits read as a binary number, for the search trees' keys.

#include <string_view>

#include "Platform/Base/Types.h"

namespace tessaly {

// Each character is a digit: '0'-'9' its value, anything else 0; the value doubles per digit,
// wrapping past 64 bits.
platform::Int binaryDigitsValue(std::string_view digits);

}  // namespace tessaly
