#include "Platform/System/ProcessMemory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace platform {

void preferHugePages(void* block, std::size_t bytes) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first),
                  MADV_HUGEPAGE);
}

void returnFreedMemory() {
    ::malloc_trim(0);
}

void keepLargeBlocksOutsideTheHeap() {
    // Set, the thresholds no longer move.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

}  // namespace platform
