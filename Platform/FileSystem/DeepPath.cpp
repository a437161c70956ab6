/*
 * Runs stat, access and open on host paths too long for one call by first reducing each to a
 * folder descriptor and a name. Each function builds its anchor on the stack, which keeps that
 * folder open until the system call is done. A failed walk leaves its errno for the caller.
 */
#include "Platform/FileSystem/DeepPath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

PathAnchor::PathAnchor(const std::string& hostPath) : fd_(AT_FDCWD) {
    if (hostPath.size() < PATH_MAX) {
        name_ = hostPath.c_str();
        return;
    }
    size_t pos = 0;
    // With PATH_MAX 4096 and slashes at 4094 and 8189, a 10 000-byte path opens two folders and
    // leaves 1 810 bytes as the name.
    while (hostPath.size() - pos >= PATH_MAX) {
        // The longest run of whole components that fits in one call.
        const size_t slash = hostPath.rfind('/', pos + PATH_MAX - 2);
        if (slash == std::string::npos || slash < pos) {
            error_ = ENAMETOOLONG;
            break;
        }
        if (slash == pos && pos != 0) {  // "//"
            pos += 1;
            continue;
        }
        const std::string piece = slash == 0 ? std::string("/") : hostPath.substr(pos, slash - pos);
        const int next = ::openat(fd_, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            error_ = errno;
            break;
        }
        held_.reset(next);
        fd_ = next;
        pos = slash + 1;
    }
    if (error_ != 0) {
        // Closing the folder may change errno, so it is set again afterwards.
        held_.reset();
        fd_ = -1;
        errno = error_;
        return;
    }
    rest_ = pos < hostPath.size() ? hostPath.substr(pos) : ".";
    name_ = rest_.c_str();
}

bool statHost(const std::string& hostPath, struct stat* st, bool followLinks) {
    const PathAnchor anchor(hostPath);
    return anchor.ok() &&
           ::fstatat(anchor.fd(), anchor.name(), st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool accessHost(const std::string& hostPath, int mode) {
    const PathAnchor anchor(hostPath);
    return anchor.ok() && ::faccessat(anchor.fd(), anchor.name(), mode, 0) == 0;
}

int openHost(const std::string& hostPath, int flags) {
    const PathAnchor anchor(hostPath);
    if (!anchor.ok()) return -1;
    // No mode is passed, so flags must not ask for creation.
    int fd;
    do {
        fd = ::openat(anchor.fd(), anchor.name(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace platform
