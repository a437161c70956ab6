#include "Platform/System/ProcessMemory.h"

#include <malloc.h>

namespace platform {

void returnFreedMemory() {
    ::malloc_trim(0);
}

}  // namespace platform
