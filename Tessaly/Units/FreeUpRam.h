#pragma once
// Memory pressure on demand: measures the memory in use with the host statistics and touches a
// block as large as the physical memory not in use, which makes the system give back what it
// was holding in caches. The block never exceeds what the system says it can give without
// swapping, nor a fixed bound (1 GiB unless set otherwise), so the release cannot bring on
// the out-of-memory killer.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Platform/Foundation/URL.h"

namespace tessaly {

class FreeUpRamService {
  public:
    FreeUpRamService() = default;
    virtual ~FreeUpRamService() = default;

    // Bytes in use: (active + wired + compressor) pages times the page size. When the
    // statistics cannot be read, "Failed to get VM statistics." goes to standard error and the
    // value is 0.
    float getMemory() const;
    // The same, none when the statistics cannot be read (the same trace is written).
    std::optional<float> memoryInUse() const;
    // Bytes of all counted memory: every page kind, free ones included.
    float getAllMemory() const;

    // Allocates the block, writes every byte chunk by chunk and frees it. The arguments play
    // no part; false when the block could not be had.
    bool freeUpRam(const platform::URL& url, std::int32_t fileSize) const;

    // The block freeUpRam touches: physical memory less getMemory(), 0 when that is not above
    // 0, and at most the available memory and the bound. The available memory is what the
    // system says it can give without swapping, else the free and inactive pages.
    std::uint64_t releaseBlockSize() const;

    static constexpr std::uint64_t defaultBlockBound = std::uint64_t{1} << 30;
    static void setBlockBound(std::uint64_t bytes);
    static std::uint64_t blockBound();

  protected:
    // The block's memory (malloc); null when it cannot be had.
    virtual void* allocate(std::size_t bytes) const;
};

}  // namespace tessaly
