#include "Platform/System/ProcessMemory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace platform {
namespace {

// What is allocated is handed here, so that the compiler keeps each allocation and its free.
// One per thread: walks on several threads grow their heaps at once.
thread_local void* volatile heapProbe;

}  // namespace

void growThreadHeap(std::size_t bytes) {
    // A block as large is mapped by itself at first; freeing one raises the allocator's mapping
    // threshold past its size (glibc's own rule), and from then on such a block comes from the
    // thread's heap, which grows by all of it in one step and keeps the pages usable once it is
    // freed. Where the heap has that much free already, nothing is asked of the system.
    static thread_local bool thresholdRaised = false;
    if (!thresholdRaised) {
        heapProbe = std::malloc(bytes + (std::size_t(64) << 10));
        std::free(heapProbe);
        thresholdRaised = true;
    }
    heapProbe = std::malloc(bytes);
    std::free(heapProbe);
    heapProbe = nullptr;
}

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

}  // namespace platform
