/*
 * Checks a store file twice, first by name and then by descriptor. storeFileHostPath resolves the
 * logical path and tests what it leads to; readStoreFile opens exactly that resolved path and
 * tests the open file again, since the item may change between the two steps. openStoreDescriptor
 * stands apart: it takes a host path and answers as open(2) does, with a descriptor or with -1 and
 * errno.
 */
#include "Platform/Foundation/StoreFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Platform/Foundation/FileSystemRoot.h"

namespace platform {
namespace {

// Matches whole components, not just a text prefix: with the root "/r", "/r/a" passes, but "/rx/a"
// fails because the byte after the prefix is "x". The root itself fails too, being no longer than
// the prefix.
bool insideRoot(const std::string& canonical) {
    if (!hasFileSystemRoot()) return true;
    const std::string root = fileSystemRoot();
    return canonical.size() > root.size() && canonical.compare(0, root.size(), root) == 0 &&
           canonical[root.size()] == '/';
}

}  // namespace

Result<std::string> storeFileHostPath(const std::string& logicalPath, bool withSqliteCompanions) {
    // A std::string may hold a NUL, but c_str() ends there for the system calls, so the name
    // checked would be shorter than the name given.
    if (logicalPath.empty() || logicalPath.find('\0') != std::string::npos)
        return systemError(EINVAL, "no store file: " + logicalPath);
    const std::string host = toHostPath(logicalPath);
    char* resolved = ::realpath(host.c_str(), nullptr);
    if (!resolved) return systemError(errno, logicalPath);
    std::string canonical(resolved);
    std::free(resolved);
    if (!insideRoot(canonical))
        return systemError(EXDEV, logicalPath + " leads out of the file-system root");
    struct stat st;
    if (::lstat(canonical.c_str(), &st) != 0) return systemError(errno, logicalPath);
    if (!S_ISREG(st.st_mode)) return systemError(EINVAL, logicalPath + " is not a regular file");
    if (withSqliteCompanions) {
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            struct stat companion;
            // lstat, so that a link under a companion's name is seen as a link. Only ENOENT counts
            // as absent; other errors refuse the store.
            if (::lstat((canonical + suffix).c_str(), &companion) != 0) {
                if (errno == ENOENT) continue;
                return systemError(errno, logicalPath + suffix);
            }
            if (!S_ISREG(companion.st_mode))
                return systemError(EINVAL, logicalPath + suffix + " is not a regular file");
        }
    }
    return canonical;
}

Result<std::string> readStoreFile(const std::string& logicalPath, size_t maxBytes) {
    auto host = storeFileHostPath(logicalPath);
    if (!host) return host.error();
    // The canonical path holds no link: one put there since is refused, not followed.
    UniqueFd fd(::open(host->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return systemError(errno, logicalPath);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return systemError(errno, logicalPath);
    if (!S_ISREG(st.st_mode)) return systemError(EINVAL, logicalPath + " is not a regular file");
    // An early answer from the size at open. The file may still grow, so readAll gets the limit as
    // well.
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return systemError(EFBIG, logicalPath);
    auto bytes = readAll(fd.get(), maxBytes);
    if (!bytes) return systemError(bytes.errorNumber(), logicalPath);
    return std::move(*bytes);
}

int openStoreDescriptor(const char* hostPath, int flags, int mode) {
    // Non-blocking for the open itself: a FIFO's open waits for a writer, a device's may hang.
    const int fd = ::open(hostPath, flags | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    struct stat st;
    const bool looked = ::fstat(fd, &st) == 0;
    if (!looked || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        // Saved first, because close may change errno.
        const int error = looked ? ENXIO : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

}  // namespace platform
