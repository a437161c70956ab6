/*
 * Reads and raises the soft limit of open descriptors; an unlimited or unreadable limit reads as
 * half the largest size_t, so adding to it does not wrap.
 */
#include "Platform/System/OpenFiles.h"

#include <sys/resource.h>

namespace platform {

std::size_t openFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(-1) / 2;
    return static_cast<std::size_t>(limit.rlim_cur);
}

void raiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform
