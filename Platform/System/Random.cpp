/*
 * Passes the call on to the C library; the leading :: keeps it from calling itself.
 */
#include "Platform/System/Random.h"

#include <stdlib.h>

namespace platform {

std::uint32_t arc4random() {
    return ::arc4random();
}

}  // namespace platform
