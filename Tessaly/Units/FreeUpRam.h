#pragma once
// Memory pressure on demand: measures the memory in use with the host statistics and touches a
// block as large as the physical memory not in use, which makes the system give back what it
// was holding in caches.

#include <cstdint>

#include "Platform/Foundation/URL.h"

namespace tessaly {

class FreeUpRamService {
  public:
    FreeUpRamService() = default;
    virtual ~FreeUpRamService() = default;

    // Bytes in use: (active + wired + compressor) pages times the page size.
    float getMemory() const;
    // Bytes of all counted memory: every page kind, free ones included.
    float getAllMemory() const;

    // Allocates the block, writes every byte and frees it. The arguments play no part; YES.
    bool freeUpRam(const platform::URL& url, std::int32_t fileSize) const;

    // The block freeUpRam touches: physical memory less getMemory(), 0 when that is not above 0.
    std::uint64_t releaseBlockSize() const;
};

}  // namespace tessaly
