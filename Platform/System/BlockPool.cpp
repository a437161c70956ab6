#include "Platform/System/BlockPool.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {
namespace {

constexpr std::size_t kBlock = BlockPool::kBlockBytes;
// Blocks are cut from regions mapped this many at a time (unused ones take no memory).
constexpr std::size_t kBlocksPerRegion = 32;
// Regions start on a huge-page boundary and ask for huge pages: a walk's entries are written
// once each into fresh memory, and under a hypervisor every first touch of a small page costs
// a fault of some microseconds, far more than the entry itself. Where the kernel gives no huge
// pages, the advice changes nothing. The first region asks too: one huge page costs about as
// much to fill as a dozen small ones, and a scan of a few thousand items touches hundreds. Only
// the process's first block is of small pages, mapped alone: a run that makes a few records
// (an empty folder's scan, a shred) would otherwise fill a whole huge page for them, a tenth of
// its start.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

// At the start of every block. The thread carving from a block holds one count itself, so the
// block outlives its last object only while it is still being carved.
struct alignas(64) Header {
    std::atomic<std::size_t> live{1};
};

std::atomic<std::size_t> mappedBlocks{0};

std::mutex regionMutex;      // guards regionNext and regionEnd
char* regionNext = nullptr;  // guarded by regionMutex
char* regionEnd = nullptr;

// `bytes` of fresh memory on a boundary of `alignment`, nothing behind them yet; null when none
// can be mapped.
char* mapAligned(std::size_t bytes, std::size_t alignment) {
    void* mapped = ::mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    char* raw = static_cast<char*>(mapped);
    char* aligned = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(raw) + alignment - 1) & ~std::uintptr_t(alignment - 1));
    if (aligned > raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
    char* tail = aligned + bytes;
    if (raw + bytes + alignment > tail)
        ::munmap(tail, static_cast<std::size_t>(raw + bytes + alignment - tail));
    return aligned;
}

// A huge-page-aligned run of kBlocksPerRegion blocks, mapped without memory behind it yet.
bool mapRegion() {
    const std::size_t bytes = kBlock * kBlocksPerRegion;
    char* aligned = mapAligned(bytes, kHugePage);
    if (!aligned) return false;
    ::madvise(aligned, bytes, MADV_HUGEPAGE);
    regionNext = aligned;
    regionEnd = aligned + bytes;
    return true;
}

bool firstBlockMapped = false;  // guarded by regionMutex

char* newBlock() {
    char* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(regionMutex);
        if (!firstBlockMapped) {
            firstBlockMapped = true;
            // Of small pages, on its own mapping, aligned to its size (objects find their
            // block by their address).
            block = mapAligned(kBlock, kBlock);
        }
        if (!block) {
            if (regionNext == regionEnd && !mapRegion()) throw std::bad_alloc();
            block = regionNext;
            regionNext += kBlock;
        }
    }
    new (block) Header;
    mappedBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void release(char* block) noexcept {
    auto* header = reinterpret_cast<Header*>(block);
    if (header->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    header->~Header();
    ::munmap(block, kBlock);
    mappedBlocks.fetch_sub(1, std::memory_order_relaxed);
}

// The block a thread carves from, given up when it is full or the thread ends.
struct Carving {
    char* block = nullptr;
    std::size_t used = 0;
    ~Carving() {
        if (block) release(block);
    }
};

thread_local Carving carving;

}  // namespace

// The address sanitizer sees neither the objects in mapped blocks nor the heap memory only they
// point to: under it, the pool hands out heap memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapOnly = true;
#else
constexpr bool kHeapOnly = false;
#endif

void* BlockPool::allocate(std::size_t bytes) {
    bytes = (bytes + kAlignment - 1) & ~(kAlignment - 1);
    if (bytes == 0 || bytes > kMaxObject) throw std::bad_alloc();
    if constexpr (kHeapOnly) return ::operator new(bytes);
    Carving& c = carving;
    if (!c.block || c.used + bytes > kBlock) {
        char* block = newBlock();
        if (c.block) release(c.block);
        c.block = block;
        c.used = sizeof(Header);
    }
    reinterpret_cast<Header*>(c.block)->live.fetch_add(1, std::memory_order_relaxed);
    void* object = c.block + c.used;
    c.used += bytes;
    return object;
}

void BlockPool::deallocate(void* object) noexcept {
    if (!object) return;
    if constexpr (kHeapOnly) return ::operator delete(object);
    release(reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(object) &
                                    ~std::uintptr_t(kBlock - 1)));
}

std::size_t BlockPool::liveBlocks() {
    return mappedBlocks.load(std::memory_order_relaxed);
}

}  // namespace platform
