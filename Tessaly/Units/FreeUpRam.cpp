#include "Tessaly/Units/FreeUpRam.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/Foundation/HostStatistics.h"

namespace tessaly {
namespace {

constexpr std::uint64_t kTouchChunk = std::uint64_t{64} << 20;
std::atomic<std::uint64_t> blockBoundValue{FreeUpRamService::defaultBlockBound};

// The host statistics; when they cannot be read, the trace goes to standard error.
std::optional<platform::vm_statistics64> statistics() {
    platform::vm_statistics64 stats;
    platform::mach_msg_type_number_t count = platform::HOST_VM_INFO64_COUNT;
    if (platform::host_statistics64(platform::mach_host_self(), platform::HOST_VM_INFO64, &stats,
                                    &count) == platform::KERN_SUCCESS)
        return stats;
    std::fputs("Failed to get VM statistics.", stderr);
    std::fflush(stderr);
    return std::nullopt;
}

// Pages in bytes, added in 64 bits: counts near the 32-bit limit must not wrap round to "little
// in use".
float bytesOf(std::uint64_t pages) {
    return static_cast<float>(static_cast<double>(pages) *
                              static_cast<double>(platform::vm_page_size()));
}

std::uint64_t inUsePages(const platform::vm_statistics64& stats) {
    return std::uint64_t{stats.active_count} + stats.wire_count + stats.compressor_page_count;
}

}  // namespace

float FreeUpRamService::getMemory() const {
    return memoryInUse().value_or(0);
}

std::optional<float> FreeUpRamService::memoryInUse() const {
    auto stats = statistics();
    if (!stats) return std::nullopt;
    return bytesOf(inUsePages(*stats));
}

float FreeUpRamService::getAllMemory() const {
    auto stats = statistics();
    if (!stats) return 0;
    return bytesOf(inUsePages(*stats) + stats->inactive_count + stats->speculative_count +
                   stats->free_count);
}

void FreeUpRamService::setBlockBound(std::uint64_t bytes) {
    blockBoundValue.store(bytes);
}

std::uint64_t FreeUpRamService::blockBound() {
    return blockBoundValue.load();
}

std::uint64_t FreeUpRamService::releaseBlockSize() const {
    const auto& info = platform::ProcessInfo::processInfo();
    // Without the statistics nothing tells how much is free: nothing is touched.
    const auto stats = statistics();
    if (!stats) return 0;
    const double free = static_cast<double>(info.physicalMemory()) -
                        static_cast<double>(bytesOf(inUsePages(*stats)));
    if (!(free > 0)) return 0;
    // Without the kernel's own estimate, the pages it holds free or can take back at once.
    const std::uint64_t available = info.availableMemory().value_or(
        (std::uint64_t{stats->free_count} + stats->inactive_count) * platform::vm_page_size());
    const std::uint64_t limit = std::min(available, blockBound());
    return free >= static_cast<double>(limit) ? limit : static_cast<std::uint64_t>(free);
}

void* FreeUpRamService::allocate(std::size_t bytes) const {
    return std::malloc(bytes);
}

bool FreeUpRamService::freeUpRam(const platform::URL&, std::int32_t) const {
    const std::uint64_t size = releaseBlockSize();
    if (size == 0) return true;
    if (size > SIZE_MAX) return false;
    auto* block = static_cast<unsigned char*>(allocate(static_cast<std::size_t>(size)));
    if (!block) return false;
    // Page by page in chunks, not one sweep the length of the block.
    for (std::uint64_t offset = 0; offset < size; offset += kTouchChunk)
        std::memset(block + offset, 1,
                    static_cast<std::size_t>(std::min(kTouchChunk, size - offset)));
    // The writes are the point: keep the compiler from dropping them with the block.
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
    return true;
}

}  // namespace tessaly
