#pragma once
// The process's own heap.

#include <cstddef>

namespace platform {

// Lets the calling thread's heap grow by about `bytes` at once ahead of many small allocations:
// the C library grows a thread's heap by what each allocation needs, with a system call for
// each page or so. A hint for a thread about to make millions of records; nothing is kept.
void growThreadHeap(std::size_t bytes);

// Hands memory the allocator keeps free back to the system (malloc_trim): a long-running service
// calls it after a burst of work, which would otherwise leave its peak size resident.
void returnFreedMemory();

}  // namespace platform
