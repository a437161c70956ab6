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
OverwriteFile::OverwriteFile(OverwriteFile&&) noexcept = default;
OverwriteFile& OverwriteFile::operator=(OverwriteFile&&) noexcept = default;

int OverwriteFile::hookResult(OverwriteStep step, Int64 offset) const {
    return hook_ ? hook_(step, path_, offset) : 0;
}

SystemError OverwriteFile::failure(int number, const char* call) const {
    return systemError(number, call, path_);
}

namespace {

// The steps before any open: the path must lie under the root, a write must pass the guard, and
// a test hook may refuse. The hook in force is handed back for the file.
Result<OverwriteStepHook> beginOpen(const std::string& path, bool forWriting) {
    std::string host = toHostPath(path);
    if (host.empty()) return systemError(ENOENT, "cannot open", path);
    if (forWriting) guardMutation(host);
    OverwriteStepHook hook = currentOverwriteHook();
    if (hook)
        if (int injected = hook(OverwriteStep::open, path, 0))
            return systemError(injected, "cannot open", path);
    return hook;
}

// Opens `name` relative to `dirfd` (AT_FDCWD for a host path), blocking again once open. The
// item is looked at without following it before the open, so that a device node is not even
// opened (opening some has effects of its own); the fstat after it covers an item swapped in
// meanwhile. Fails when it is not a regular file or cannot be opened; `path` names it in the
// error.
Result<UniqueFd> openRegularAt(int dirfd, const char* name, bool forWriting, struct stat* st,
                               const std::string& path) {
    if (::fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError(errno, "cannot look at", path);
    if (int refused = refusalFor(*st, forWriting)) return systemError(refused, "cannot open", path);
    int flags = (forWriting ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd;
    do {
        fd = ::openat(dirfd, name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError(errno, "cannot open", path);
    UniqueFd file(fd);
    if (::fstat(fd, st) != 0) return systemError(errno, "cannot look at", path);
    if (int refused = refusalFor(*st, forWriting)) return systemError(refused, "cannot open", path);
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        return systemError(errno, "cannot open", path);
    return file;
}

}  // namespace

Result<OverwriteFile> OverwriteFile::open(const std::string& path, Access access,
                                          const ScanRecord* listed) {
    const bool forWriting = access == Access::write;
    PLATFORM_TRY(hook, beginOpen(path, forWriting));
    if (forWriting) PLATFORM_TRY_OK(refuseProtected(path));
    struct stat st;
    PLATFORM_TRY(fd, openRegularAt(AT_FDCWD, toHostPath(path).c_str(), forWriting, &st, path));
    if (listed && (st.st_dev != listed->device || st.st_ino != listed->inode))
        return systemError(ESTALE, "cannot open", path);
    return OverwriteFile(std::move(*fd), static_cast<Int64>(st.st_size),
                         static_cast<Int64>(st.st_nlink), path, std::move(*hook));
}

Result<OverwriteFile> OverwriteFile::openWithoutFollowing(const std::string& path, Access access,
                                                          const FileStatus* listedIn) {
    const bool forWriting = access == Access::write;
    PLATFORM_TRY(hook, beginOpen(path, forWriting));
    // The file is the one named, byte for byte: never a case twin standing in for it; never
    // the system's or the product's own.
    PLATFORM_TRY(parent, openParentToChange(path, LeafMatch::exact));
    if (listedIn)
        if (int change = walkedFolderChange(parent->folder.get(), listedIn->device, listedIn->inode,
                                            listedIn->mountId))
            return systemError(change, "cannot open", path);
    // A file mounted over the name (a bind mount) is another folder's file: never written.
    PLATFORM_TRY(mounted, mountPointAt(parent->folder.get(), parent->leaf));
    if (*mounted) return systemError(EXDEV, "cannot open", path);
    struct stat st;
    PLATFORM_TRY(fd,
                 openRegularAt(parent->folder.get(), parent->leaf.c_str(), forWriting, &st, path));
    return OverwriteFile(std::move(*fd), static_cast<Int64>(st.st_size),
                         static_cast<Int64>(st.st_nlink), path, std::move(*hook));
}

Result<void> OverwriteFile::writeAll(Int64 offset, const void* data, size_t length) {
    if (int injected = hookResult(OverwriteStep::write, offset))
        return failure(injected, "cannot write");
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::pwrite(fd_.get(), p, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(errno, "cannot write");
        }
        if (n == 0) return failure(EIO, "cannot write");  // no progress and no reason given
        p += n;
        offset += n;
        length -= static_cast<size_t>(n);
    }
    return {};
}

Result<size_t> OverwriteFile::read(Int64 offset, void* data, size_t length) {
    if (int injected = hookResult(OverwriteStep::read, offset))
        return failure(injected, "cannot read");
    while (true) {
        ssize_t n = ::pread(fd_.get(), data, length, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return failure(errno, "cannot read");
    }
}

Result<void> OverwriteFile::syncData() {
    if (int injected = hookResult(OverwriteStep::sync, 0)) return failure(injected, "cannot sync");
    while (::fdatasync(fd_.get()) != 0)
        if (errno != EINTR) return failure(errno, "cannot sync");
    return {};
}

Result<void> OverwriteFile::close() {
    if (!fd_) return failure(EBADF, "cannot close");
    int injected = hookResult(OverwriteStep::close, 0);
    // On Linux the descriptor is released even when close reports EINTR; nothing to retry.
    if (const int closed = fd_.close(); closed != 0 && closed != EINTR)
        injected = injected ? injected : closed;
    if (injected) return failure(injected, "cannot close");
    return {};
}

Result<Int64> itemSizeWithoutFollowing(const std::string& path) {
    std::string host = toHostPath(path);
    if (host.empty()) return systemError(ENOENT, "cannot look at", path);
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) return systemError(errno, "cannot look at", path);
    return static_cast<Int64>(st.st_size);
}

}  // namespace platform
