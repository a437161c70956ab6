#pragma once
// Memory for many small objects made together and let go about together (the entries of a
// walk, a scan's results): carved from blocks of 256 KiB cut from larger mapped regions, in
// huge pages where the kernel gives them. A thread's heap grows a page at a time instead, with
// an mprotect call for each. (Filling a block's pages in one call was tried: it held the
// address-space lock long enough to slow a walk on many cores.) A block goes back to the system
// once every object carved from it is freed, so objects that outlive the rest keep their whole
// block. Any thread may allocate and free.

#include <cstddef>
#include <new>

namespace platform {

class BlockPool {
  public:
    static constexpr std::size_t kBlockBytes = std::size_t(256) << 10;
    static constexpr std::size_t kMaxObject = 4096;
    static constexpr std::size_t kAlignment = 8;

    // At most kMaxObject bytes, aligned to kAlignment; throws std::bad_alloc when no memory can
    // be mapped.
    static void* allocate(std::size_t bytes);
    static void deallocate(void* object) noexcept;
    // Blocks mapped and not yet given back.
    static std::size_t liveBlocks();
};

// For std::allocate_shared of objects of the pool's size and alignment.
template <class T>
struct BlockPoolAllocator {
    using value_type = T;
    BlockPoolAllocator() = default;
    template <class U>
    BlockPoolAllocator(const BlockPoolAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= BlockPool::kAlignment);
        if (n > BlockPool::kMaxObject / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(BlockPool::allocate(n * sizeof(T)));
    }
    void deallocate(T* object, std::size_t) noexcept { BlockPool::deallocate(object); }
    template <class U>
    bool operator==(const BlockPoolAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace platform
