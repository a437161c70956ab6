#pragma once
// The process's own heap.

#include <cstddef>

namespace platform {

// Asks for huge pages behind a large block that is filled bit by bit (a table of millions of
// records): each first touch then maps 2 MiB instead of 4 KiB. Only the whole huge pages inside
// the block are advised; nothing changes where the kernel has none to give.
void preferHugePages(void* block, std::size_t bytes);

// Hands memory the allocator keeps free back to the system (malloc_trim): a long-running service
// calls it after a burst of work, which would otherwise leave its peak size resident.
void returnFreedMemory();

// For a service: blocks of 128 KiB and more (a frame's bytes) get pages of their own, which go
// back to the system when freed. The allocator otherwise raises that threshold to the largest
// block freed so far, and such blocks then sit at the top of a thread's heap, where
// returnFreedMemory cannot reach them: a burst of large frames on a few connections would stay
// resident for good.
void keepLargeBlocksOutsideTheHeap();

}  // namespace platform
