#pragma once
// Integer aliases of the platform's numeric types.

#include <cstdint>

namespace platform {

using Int = std::int64_t;
using Int64 = std::int64_t;
using Int32 = std::int32_t;
using UInt8 = std::uint8_t;

}  // namespace platform
