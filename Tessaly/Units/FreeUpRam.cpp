#include "Tessaly/Units/FreeUpRam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/System/HostStatistics.h"

namespace tessaly {
namespace {

enum class Counted { inUse, all };

float countedBytes(Counted which) {
    platform::vm_statistics64 stats;
    platform::mach_msg_type_number_t count = platform::HOST_VM_INFO64_COUNT;
    if (platform::host_statistics64(platform::mach_host_self(), platform::HOST_VM_INFO64, &stats,
                                    &count) != platform::KERN_SUCCESS) {
        std::fputs("Failed to get VM statistics.", stderr);
        std::fflush(stderr);
    }
    // The counts add up as 32-bit numbers, as the platform's own tools do.
    std::uint32_t pages = stats.active_count + stats.wire_count + stats.compressor_page_count;
    if (which == Counted::all)
        pages += stats.inactive_count + stats.speculative_count + stats.free_count;
    return static_cast<float>(static_cast<std::uint64_t>(pages) * platform::vm_page_size());
}

}  // namespace

float FreeUpRamService::getMemory() const {
    return countedBytes(Counted::inUse);
}

float FreeUpRamService::getAllMemory() const {
    return countedBytes(Counted::all);
}

std::uint64_t FreeUpRamService::releaseBlockSize() const {
    const float free =
        static_cast<float>(platform::ProcessInfo::processInfo().physicalMemory()) - getMemory();
    return free > 0 ? static_cast<std::uint64_t>(free) : 0;
}

bool FreeUpRamService::freeUpRam(const platform::URL&, std::int32_t) const {
    const std::uint64_t size = releaseBlockSize();
    if (size == 0) return true;
    void* block = std::malloc(static_cast<size_t>(size));
    if (block) {
        std::memset(block, 1, static_cast<size_t>(size));
        // The writes are the point: keep the compiler from dropping them with the block.
        asm volatile("" : : "r"(block) : "memory");
        std::free(block);
    }
    return true;
}

}  // namespace tessaly
