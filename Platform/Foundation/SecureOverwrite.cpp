#include "Platform/Foundation/SecureOverwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "Platform/Base/Guarded.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/MountIdentity.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/ScanRecord.h"

namespace platform {
namespace {

Guarded<OverwriteStepHook>& overwriteHookStorage() {
    static Guarded<OverwriteStepHook> hook;
    return hook;
}
OverwriteStepHook currentOverwriteHook() {
    return overwriteHookStorage().get();
}

// The error number for an item that must not be opened; 0 for a regular file. A file with other
// names is not written: a user can link anyone's file into their own folder, and overwriting it
// would destroy the bytes under every name.
int refusalFor(const struct stat& st, bool forWriting) {
    if (S_ISREG(st.st_mode)) return forWriting && st.st_nlink > 1 ? EMLINK : 0;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    return EINVAL;
}

void setOverwriteError(int* error, int value) {
    if (error) *error = value;
}

}  // namespace

void setOverwriteStepHook(OverwriteStepHook hook) {
    overwriteHookStorage().set(std::move(hook));
}

OverwriteFile::OverwriteFile(UniqueFd fd, Int64 size, Int64 links, std::string path,
                             OverwriteStepHook hook)
    : fd_(std::move(fd)),
      size_(size),
      links_(links),
      path_(std::move(path)),
      hook_(std::move(hook)) {}

OverwriteFile::~OverwriteFile() = default;

int OverwriteFile::hookResult(OverwriteStep step, Int64 offset) const {
    return hook_ ? hook_(step, path_, offset) : 0;
}

namespace {

// The steps before any open: the path must lie under the root, a write must pass the guard, and
// a test hook may refuse. The hook in force is handed back for the file.
bool beginOpen(const std::string& path, bool forWriting, OverwriteStepHook* hook, int* error) {
    std::string host = toHostPath(path);
    if (host.empty()) {
        setOverwriteError(error, ENOENT);
        return false;
    }
    if (forWriting) guardMutation(host);
    *hook = currentOverwriteHook();
    if (*hook) {
        if (int injected = (*hook)(OverwriteStep::open, path, 0)) {
            setOverwriteError(error, injected);
            return false;
        }
    }
    return true;
}

// Opens `name` relative to `dirfd` (AT_FDCWD for a host path), blocking again once open. The
// item is looked at without following it before the open, so that a device node is not even
// opened (opening some has effects of its own); the fstat after it covers an item swapped in
// meanwhile. None held, with *failure set, when it is not a regular file or cannot be opened.
UniqueFd openRegularAt(int dirfd, const char* name, bool forWriting, struct stat* st,
                       int* failure) {
    if (::fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
        *failure = errno;
        return UniqueFd();
    }
    if ((*failure = refusalFor(*st, forWriting))) return UniqueFd();
    int flags = (forWriting ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd;
    do {
        fd = ::openat(dirfd, name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *failure = errno;
        return UniqueFd();
    }
    UniqueFd file(fd);
    if (::fstat(fd, st) != 0)
        *failure = errno;
    else
        *failure = refusalFor(*st, forWriting);
    if (!*failure) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) *failure = errno;
    }
    if (*failure) return UniqueFd();
    return file;
}

}  // namespace

std::unique_ptr<OverwriteFile> OverwriteFile::open(const std::string& path, Access access,
                                                   int* error, const ScanRecord* listed) {
    OverwriteStepHook hook;
    if (!beginOpen(path, access == Access::write, &hook, error)) return nullptr;
    if (access == Access::write)
        if (auto refused = refuseProtected(path); !refused) {
            setOverwriteError(error, refused.errorNumber());
            return nullptr;
        }
    struct stat st;
    int failure = 0;
    UniqueFd fd =
        openRegularAt(AT_FDCWD, toHostPath(path).c_str(), access == Access::write, &st, &failure);
    if (!fd) {
        setOverwriteError(error, failure);
        return nullptr;
    }
    if (listed && (st.st_dev != listed->device || st.st_ino != listed->inode)) {
        setOverwriteError(error, ESTALE);
        return nullptr;
    }
    return std::unique_ptr<OverwriteFile>(
        new OverwriteFile(std::move(fd), static_cast<Int64>(st.st_size),
                          static_cast<Int64>(st.st_nlink), path, std::move(hook)));
}

std::unique_ptr<OverwriteFile> OverwriteFile::openWithoutFollowing(const std::string& path,
                                                                   Access access, int* error,
                                                                   const FileStatus* listedIn) {
    OverwriteStepHook hook;
    if (!beginOpen(path, access == Access::write, &hook, error)) return nullptr;
    // The file is the one named, byte for byte: never a case twin standing in for it; never
    // the system's or the product's own.
    auto parent = openParentToChange(path, LeafMatch::exact);
    if (!parent) {
        setOverwriteError(error, parent.errorNumber());
        return nullptr;
    }
    if (listedIn)
        if (int change = walkedFolderChange(parent->folder.get(), listedIn->device,
                                            listedIn->inode, listedIn->mountId)) {
            setOverwriteError(error, change);
            return nullptr;
        }
    // A file mounted over the name (a bind mount) is another folder's file: never written.
    auto mounted = mountPointAt(parent->folder.get(), parent->leaf);
    if (!mounted || *mounted) {
        setOverwriteError(error, mounted ? EXDEV : mounted.errorNumber());
        return nullptr;
    }
    struct stat st;
    int failure = 0;
    UniqueFd fd = openRegularAt(parent->folder.get(), parent->leaf.c_str(), access == Access::write,
                                &st, &failure);
    if (!fd) {
        setOverwriteError(error, failure);
        return nullptr;
    }
    return std::unique_ptr<OverwriteFile>(
        new OverwriteFile(std::move(fd), static_cast<Int64>(st.st_size),
                          static_cast<Int64>(st.st_nlink), path, std::move(hook)));
}

bool OverwriteFile::writeAll(Int64 offset, const void* data, size_t length, int* error) {
    if (int injected = hookResult(OverwriteStep::write, offset)) {
        setOverwriteError(error, injected);
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::pwrite(fd_.get(), p, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            setOverwriteError(error, errno);
            return false;
        }
        if (n == 0) {  // no progress and no reason given
            setOverwriteError(error, EIO);
            return false;
        }
        p += n;
        offset += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t OverwriteFile::read(Int64 offset, void* data, size_t length, int* error) {
    if (int injected = hookResult(OverwriteStep::read, offset)) {
        setOverwriteError(error, injected);
        return -1;
    }
    while (true) {
        ssize_t n = ::pread(fd_.get(), data, length, static_cast<off_t>(offset));
        if (n >= 0) return n;
        if (errno != EINTR) {
            setOverwriteError(error, errno);
            return -1;
        }
    }
}

bool OverwriteFile::syncData(int* error) {
    if (int injected = hookResult(OverwriteStep::sync, 0)) {
        setOverwriteError(error, injected);
        return false;
    }
    while (::fdatasync(fd_.get()) != 0) {
        if (errno != EINTR) {
            setOverwriteError(error, errno);
            return false;
        }
    }
    return true;
}

bool OverwriteFile::close(int* error) {
    if (!fd_) {
        setOverwriteError(error, EBADF);
        return false;
    }
    int injected = hookResult(OverwriteStep::close, 0);
    // On Linux the descriptor is released even when close reports EINTR; nothing to retry.
    if (const int closed = fd_.close(); closed != 0 && closed != EINTR)
        injected = injected ? injected : closed;
    if (injected) {
        setOverwriteError(error, injected);
        return false;
    }
    return true;
}

bool itemSizeWithoutFollowing(const std::string& path, Int64* size, int* error) {
    std::string host = toHostPath(path);
    struct stat st;
    if (host.empty() || ::lstat(host.c_str(), &st) != 0) {
        setOverwriteError(error, host.empty() ? ENOENT : errno);
        return false;
    }
    if (size) *size = static_cast<Int64>(st.st_size);
    return true;
}

}  // namespace platform
