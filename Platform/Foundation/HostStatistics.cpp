#include "Platform/Foundation/HostStatistics.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileSystem/NoFollow.h"

namespace platform {
namespace {

// The "Name:   123 kB" lines of meminfo, in bytes; none when the file cannot be read. A line
// whose count is not a plain number, has another unit, or does not fit in 64 bits once in
// bytes is left out, as if the kernel had not written it.
std::optional<std::map<std::string, std::uint64_t>> readMeminfo() {
    // Under the root and never through a link: one out of it would give another system's
    // figures (a FIFO or device is not waited on either).
    auto in = openNoFollow("/proc/meminfo", O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!in) return std::nullopt;
    auto text = readAll(in->get(), size_t(1) << 20);
    if (!text) return std::nullopt;
    std::map<std::string, std::uint64_t> values;
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view number = line.substr(colon + 1);
        while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ec != std::errc()) continue;
        std::string_view unit(ptr, static_cast<size_t>(number.data() + number.size() - ptr));
        while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
        while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\r')) unit.remove_suffix(1);
        if (unit == "kB") {
            if (__builtin_mul_overflow(value, std::uint64_t{1024}, &value)) continue;
        } else if (!unit.empty()) {
            continue;
        }
        values[std::string(line.substr(0, colon))] = value;
    }
    return values;
}

std::uint32_t pages(std::uint64_t bytes) {
    std::uint64_t n = bytes / vm_page_size();
    return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace

host_t mach_host_self() {
    return 1;
}

kern_return_t host_statistics64(host_t, host_flavor_t flavor, vm_statistics64* info,
                                mach_msg_type_number_t* count) {
    if (flavor != HOST_VM_INFO64 || !info || !count || *count < HOST_VM_INFO64_COUNT)
        return KERN_INVALID_ARGUMENT;
    auto values = readMeminfo();
    if (!values) return KERN_FAILURE;
    for (const char* key : {"Active", "Inactive", "Unevictable", "MemFree"})
        if (!values->count(key)) return KERN_FAILURE;
    vm_statistics64 out;
    out.active_count = pages(values->at("Active"));
    out.inactive_count = pages(values->at("Inactive"));
    out.wire_count = pages(values->at("Unevictable"));
    out.free_count = pages(values->at("MemFree"));
    auto zswapped = values->find("Zswapped");
    out.compressor_page_count = zswapped == values->end() ? 0 : pages(zswapped->second);
    *info = out;
    *count = HOST_VM_INFO64_COUNT;
    return KERN_SUCCESS;
}

std::uint64_t vm_page_size() {
    static const std::uint64_t size = [] {
        long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::uint64_t>(n) : 4096u;
    }();
    return size;
}

const ProcessInfo& ProcessInfo::processInfo() {
    static const ProcessInfo info;
    return info;
}

namespace {
std::optional<std::uint64_t> meminfoCount(const char* name) {
    auto values = readMeminfo();
    if (!values) return std::nullopt;
    auto found = values->find(name);
    if (found == values->end()) return std::nullopt;
    return found->second;
}
}  // namespace

std::uint64_t ProcessInfo::physicalMemory() const {
    return meminfoCount("MemTotal").value_or(0);
}

std::optional<std::uint64_t> ProcessInfo::availableMemory() const {
    return meminfoCount("MemAvailable");
}

}  // namespace platform
