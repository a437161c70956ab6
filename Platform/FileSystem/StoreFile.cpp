/*
 * Opens, reads and identifies store files while keeping them inside the file-system root. Paths
 * are first resolved to a canonical form and checked against the root, then opened without
 * following links, and the type and size are checked on the open descriptor. A caller can read by
 * full path, or hold a folder open and read names inside it. For SQLite, a pair of POSIX-shaped
 * calls does the opening and fstat, and reports the first matching descriptor to the watch current
 * on that thread.
 */
#include "Platform/FileSystem/StoreFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "Platform/FileSystem/FileSystemRoot.h"

namespace platform {
namespace {

// The root must be followed by a slash: with root /a/b, /a/b/c is inside but /a/bc is not. The
// root itself is not inside either, since the path must be longer. With no root set, every path
// passes.
bool insideRoot(const std::string& canonical) {
    if (!hasFileSystemRoot()) return true;
    const std::string root = fileSystemRoot();
    return canonical.size() > root.size() && canonical.compare(0, root.size(), root) == 0 &&
           canonical[root.size()] == '/';
}

// The innermost live watch of this thread. Being per thread, it needs no lock, and opens on other
// threads are not noted.
thread_local StoreOpenWatch* currentWatch = nullptr;

// A store whose links lead out of the root is refused, saying so.
SystemError outOfRoot(const std::string& logicalPath) {
    return SystemError{EXDEV, logicalPath + " leads out of the file-system root", {}, logicalPath};
}

}  // namespace

Result<StoreIdentity> storeIdentityOf(int fd) {
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a rename or
    // replacement of the path cannot change the answer.
    auto facts = statxAt(fd, "", AT_EMPTY_PATH);
    if (!facts) return systemError(facts.errorNumber(), "store descriptor");
    StoreIdentity id;
    id.device = facts->device;
    id.inode = facts->inode;
    if (facts->hasBirthTime) id.bornNanos = facts->born.sinceEpochNanos();
    return id;
}

StoreOpenWatch::StoreOpenWatch(std::string hostPath)
    : hostPath_(std::move(hostPath)), outer_(currentWatch) {
    // Watches nest as a stack: outer_ has already saved the previous one. They must be destroyed
    // on the same thread in reverse order, or currentWatch would be left pointing at a dead watch.
    currentWatch = this;
}

StoreOpenWatch::~StoreOpenWatch() {
    currentWatch = outer_;
}

Result<StoreFolder> openStoreFolder(const std::string& logicalPath) {
    // An embedded NUL would end the path early at c_str(), so a shorter path than the one named
    // would be resolved.
    if (logicalPath.empty() || logicalPath.find('\0') != std::string::npos)
        return systemError(EINVAL, "no store folder: " + logicalPath);
    // Given a null buffer, realpath allocates the result, which is copied and freed before any
    // return that follows.
    char* resolved = ::realpath(toHostPath(logicalPath).c_str(), nullptr);
    if (!resolved) return systemError(errno, "", logicalPath);
    const std::string canonical(resolved);
    std::free(resolved);
    if (!insideRoot(canonical))
        return outOfRoot(logicalPath);
    std::optional<std::string> logical = toLogicalPath(canonical);
    if (!logical) return outOfRoot(logicalPath);
    // The canonical path has no link left: one put on the way since is refused, not followed.
    PLATFORM_TRY(fd, openFolderNoFollow(*logical));
    PLATFORM_TRY(status, statOf(fd->get()));
    if (!status->isFolder()) return systemError(ENOTDIR, "", logicalPath);
    // Taken from the descriptor that is handed back, so identity and folder cannot refer to
    // different things.
    PLATFORM_TRY(identity, storeIdentityOf(fd->get()));
    return StoreFolder{std::move(*fd), *identity, std::move(*logical)};
}

std::string tooLargeText(std::uint64_t size, size_t limit) {
    // Rounds to the nearest megabyte: 1,499,999 shows as 1 MB and 1,500,000 as 2 MB, while 999,999
    // stays in bytes.
    const std::string shown = size >= 1000000 ? std::to_string((size + 500000) / 1000000) + " MB"
                                              : std::to_string(size) + " bytes";
    // 67,108,864 is a whole 64 MiB and shown so; 1,500,000 is not a multiple of 1,048,576 and
    // stays in bytes, so the limit is never rounded.
    const std::string cap = limit >= (size_t(1) << 20) && limit % (size_t(1) << 20) == 0
                                ? std::to_string(limit >> 20) + " MiB"
                                : std::to_string(limit) + " bytes";
    return "too large (" + shown + ", limit " + cap + ")";
}

Result<std::string> readStoreFileIn(const StoreFolder& folder, const std::string& name,
                                    size_t maxBytes) {
    const std::string what = folder.path + "/" + name;
    // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer;
    // the regular-file check below then refuses it.
    auto fd = openAt(folder.folder.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd && fd.errorNumber() == ELOOP)
        return SystemError{ELOOP, what + " is a link, which is not followed", {}, what};
    if (!fd) return systemError(fd.errorNumber(), "", what);
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return systemError(errno, "", what);
    if (!S_ISREG(st.st_mode)) return systemError(EINVAL, what + " is not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return SystemError{EFBIG,
                           what + " is " +
                               tooLargeText(static_cast<std::uint64_t>(st.st_size), maxBytes),
                           {}, what};
    // The limit is passed again because the file can grow between the fstat and the read.
    auto bytes = readAll(fd->get(), maxBytes);
    if (!bytes) return systemError(bytes.errorNumber(), "", what);
    return std::move(*bytes);
}

Result<std::string> storeFileHostPath(const std::string& logicalPath, bool withSqliteCompanions) {
    if (logicalPath.empty() || logicalPath.find('\0') != std::string::npos)
        return systemError(EINVAL, "no store file: " + logicalPath);
    const std::string host = toHostPath(logicalPath);
    char* resolved = ::realpath(host.c_str(), nullptr);
    if (!resolved) return systemError(errno, "", logicalPath);
    std::string canonical(resolved);
    std::free(resolved);
    if (!insideRoot(canonical))
        return outOfRoot(logicalPath);
    struct stat st;
    // lstat, not stat: a link put at the canonical path since it was resolved shows up as a link
    // and fails the regular-file check.
    if (::lstat(canonical.c_str(), &st) != 0) return systemError(errno, "", logicalPath);
    if (!S_ISREG(st.st_mode)) return systemError(EINVAL, logicalPath + " is not a regular file");
    if (withSqliteCompanions) {
        // The suffixes go on the canonical path, so the files looked at lie beside the real
        // database and not beside a link to it. A missing one is normal and skipped; any other
        // lstat failure refuses the store.
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            struct stat companion;
            if (::lstat((canonical + suffix).c_str(), &companion) != 0) {
                if (errno == ENOENT) continue;
                return systemError(errno, "", logicalPath + suffix);
            }
            if (!S_ISREG(companion.st_mode))
                return systemError(EINVAL, logicalPath + suffix + " is not a regular file");
        }
    }
    return canonical;
}

Result<std::string> readStoreFile(const std::string& logicalPath, size_t maxBytes) {
    PLATFORM_TRY(host, storeFileHostPath(logicalPath));
    // The canonical path holds no link: one put there since is refused, not followed.
    UniqueFd fd(::open(host->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return systemError(errno, "", logicalPath);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return systemError(errno, "", logicalPath);
    if (!S_ISREG(st.st_mode)) return systemError(EINVAL, logicalPath + " is not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return systemError(EFBIG, "", logicalPath);
    auto bytes = readAll(fd.get(), maxBytes);
    if (!bytes) return systemError(bytes.errorNumber(), "", logicalPath);
    return std::move(*bytes);
}

// A watch with nothing noted yet notes the regular file this descriptor holds.
void noteForWatch(StoreOpenWatch* watch, int fd, const struct stat& st) {
    // The first identity noted stays; later descriptors do not replace it. Folders are passed
    // over, as openStoreFile lets them through too.
    if (!watch || watch->identity_ || !S_ISREG(st.st_mode)) return;
    // If the identity cannot be read the watch stays empty, so a later descriptor may still fill
    // it.
    if (auto identity = storeIdentityOf(fd)) watch->identity_ = *identity;
}

// The checked open behind openStoreDescriptor (declared with the watch, whose friend it is).
Result<UniqueFd> openStoreFile(const char* hostPath, int flags, int mode) {
    // Non-blocking for the open itself: a FIFO's open waits for a writer, a device's may hang.
    UniqueFd fd(::open(hostPath, flags | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode)));
    if (!fd) return systemError(errno, "cannot open", hostPath);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return systemError(errno, "cannot look at", hostPath);
    if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return systemError(ENXIO, "cannot open", hostPath);
    StoreOpenWatch* watch = currentWatch;
    // The comparison is of the text, character by character: a journal beside the database, or
    // another spelling of the same path, is not noted.
    if (watch && hostPath == watch->hostPath_) noteForWatch(watch, fd.get(), st);
    // Clears the flag added for the open when the caller did not ask for it. The current status
    // flags are read first so that the others, such as O_APPEND, are kept.
    if (!(flags & O_NONBLOCK)) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) == -1)
            return systemError(errno, "cannot open", hostPath);
    }
    return fd;
}

// The two calls SQLite makes through its system-call table keep their POSIX shape (-1 with
// errno): this is where a Result becomes that.
int fstatStoreDescriptor(int fd, struct stat* status) {
    if (::fstat(fd, status) != 0) return -1;
    // Noting the identity makes further system calls that may change errno, and the caller should
    // see only what fstat itself left.
    const int saved = errno;
    noteForWatch(currentWatch, fd, *status);
    errno = saved;
    return 0;
}

int openStoreDescriptor(const char* hostPath, int flags, int mode) {
    const int saved = errno;
    auto fd = openStoreFile(hostPath, flags, mode);
    // On success errno goes back to its value before the call; on failure it carries the Result's
    // error number, for instance ENXIO for a FIFO.
    errno = fd ? saved : fd.errorNumber();
    return fd ? fd->release() : -1;  // the descriptor is the caller's
}

}  // namespace platform
