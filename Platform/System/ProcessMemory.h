#pragma once
// The process's own heap.

namespace platform {

// Hands memory the allocator keeps free back to the system (malloc_trim): a long-running service
// calls it after a burst of work, which would otherwise leave its peak size resident.
void returnFreedMemory();

}  // namespace platform
