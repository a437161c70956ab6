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
    // A sanitizer's allocator holds the memory then, not the C library's: glibc's trim has no
    // heap of its own to walk, and walking its unused arenas from a server thread crashed.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::malloc_trim(0);
#endif
}

void keepLargeBlocksOutsideTheHeap() {
    // Set, the thresholds no longer move.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

}  // namespace platform
