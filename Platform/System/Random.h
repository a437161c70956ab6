#pragma once
// The platform's random numbers: uniform 32-bit values from the C library's generator, safe from
// any thread, seeded by the system.

#include <cstdint>

namespace platform {

std::uint32_t arc4random();

}  // namespace platform
