#pragma once
// Mach host statistics and the process's view of physical memory, read from the kernel's
// "/proc/meminfo" through the file-system root: Active, Inactive, Unevictable (as wired),
// MemFree and Zswapped (as the compressor's pages, 0 when absent) become page counts of
// vm_page_size bytes; MemTotal is the physical memory, MemAvailable what can be had without
// swapping. When the file cannot be read or lacks a count, the statistics call fails and the
// physical memory is 0; a count that is not a plain number of bytes or kB, or does not fit in
// 64 bits as bytes, counts as lacking.

#include <cstdint>
#include <optional>

namespace platform {

using kern_return_t = int;
using host_t = unsigned;
using host_flavor_t = int;
using mach_msg_type_number_t = unsigned;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr host_flavor_t HOST_VM_INFO64 = 4;
inline constexpr mach_msg_type_number_t HOST_VM_INFO64_COUNT = 38;  // 32-bit words

// The page counts the library reads; speculative pages are not told apart here and stay 0.
struct vm_statistics64 {
    std::uint32_t free_count = 0;
    std::uint32_t active_count = 0;
    std::uint32_t inactive_count = 0;
    std::uint32_t wire_count = 0;
    std::uint32_t speculative_count = 0;
    std::uint32_t compressor_page_count = 0;
};

host_t mach_host_self();

// Fills *info for HOST_VM_INFO64 with a count of at least HOST_VM_INFO64_COUNT; any other
// flavour or a short count is KERN_INVALID_ARGUMENT, an unreadable meminfo KERN_FAILURE.
kern_return_t host_statistics64(host_t host, host_flavor_t flavor, vm_statistics64* info,
                                mach_msg_type_number_t* count);

// The system's page size in bytes.
std::uint64_t vm_page_size();

class ProcessInfo {
  public:
    static const ProcessInfo& processInfo();
    // Bytes of physical memory (MemTotal), 0 when it cannot be read.
    std::uint64_t physicalMemory() const;
    // Bytes the system can give without swapping (MemAvailable); none when the kernel's
    // figures cannot be read or have no such line.
    std::optional<std::uint64_t> availableMemory() const;
};

}  // namespace platform
