/*
 * Opens regular files for reading and reports whether they changed meanwhile. Both ways in, open()
 * by path and openAt() by folder descriptor, ask the fault hook, then go through openReadableAt(),
 * which looks at the item and opens it, and fromOpen(), which looks again through the descriptor
 * and builds the reader. Size, identity and scan record come from that second look. The hooks and
 * the byte count are shared by the whole process and may be used from several threads.
 */
#include "Platform/Foundation/ContentRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "Platform/FileSystem/DeepPath.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/ScanRecord.h"

namespace platform {
namespace {

struct FaultSlot {
    std::mutex mutex;  // guards fault
    std::shared_ptr<const ContentReadFault> fault;
    std::atomic<bool> set{false};  // lets the common path skip the lock
};
FaultSlot& faultSlot() {
    static FaultSlot slot;
    return slot;
}

// The function is taken out under the lock but called after its release. A hook may thus install
// another one without a deadlock, and the shared pointer keeps it alive if it is replaced while it
// runs.
int faultFor(const std::string& path) {
    FaultSlot& slot = faultSlot();
    if (!slot.set.load(std::memory_order_acquire)) return 0;
    std::shared_ptr<const ContentReadFault> fault;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        fault = slot.fault;
    }
    return fault ? (*fault)(path) : 0;
}

struct OpenedSlot {
    std::mutex mutex;  // guards hook
    std::shared_ptr<const ContentOpenedHook> hook;
    // Read without the lock, as in FaultSlot, so that with no hook installed an open costs one
    // atomic load here.
    std::atomic<bool> set{false};
};
OpenedSlot& openedSlot() {
    static OpenedSlot slot;
    return slot;
}

void openedHookFor(const std::string& path) {
    OpenedSlot& slot = openedSlot();
    if (!slot.set.load(std::memory_order_acquire)) return;
    std::shared_ptr<const ContentOpenedHook> hook;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        hook = slot.hook;
    }
    if (hook) (*hook)(path);
}

// Relaxed order is enough: this is a running total, and no other data is published through it.
std::atomic<Int64> bytesRead{0};

// Callers pass only results of 0 or more, since a negative count would turn into a huge size_t.
size_t counted(ssize_t n) {
    if (n > 0) bytesRead.fetch_add(n, std::memory_order_relaxed);
    return static_cast<size_t>(n);
}

// 0 means the item may be read. The other values are the ones ContentReader::isRefusal()
// recognises, so the two must be kept in step.
int refusalFor(const FileStatus& status) {
    if (status.isRegular()) return 0;
    if (status.isFolder()) return EISDIR;
    if (status.isLink()) return ELOOP;
    return EINVAL;
}

}  // namespace

Int64 contentBytesRead() {
    return bytesRead.load(std::memory_order_relaxed);
}

void setContentReadFault(ContentReadFault fault) {
    FaultSlot& slot = faultSlot();
    auto shared = fault ? std::make_shared<const ContentReadFault>(std::move(fault)) : nullptr;
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The flag is set before the pointer, but both under the lock: a thread that sees the flag
    // early waits for the mutex in faultFor() and then finds the new function.
    slot.set.store(shared != nullptr, std::memory_order_release);
    slot.fault = std::move(shared);
}

void setContentOpenedHook(ContentOpenedHook hook) {
    OpenedSlot& slot = openedSlot();
    auto shared = hook ? std::make_shared<const ContentOpenedHook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.set.store(shared != nullptr, std::memory_order_release);
    slot.hook = std::move(shared);
}

namespace {

// name in dirFd opened for reading when a look at it (not followed) shows something that may be
// read as a file; the error names the item by its logical path.
Result<UniqueFd> openReadableAt(int dirFd, const char* name, const std::string& logicalPath) {
    // This look keeps folders, FIFOs and devices from being opened at all. The name may still come
    // to mean something else before openat, which is why the open has its own flags and fromOpen()
    // checks the descriptor again.
    auto before = statxAt(dirFd, name, AT_SYMLINK_NOFOLLOW);
    if (int refusal = before ? refusalFor(*before) : before.errorNumber(); refusal != 0)
        return systemError(refusal, "cannot read", logicalPath);
    int fd;
    do {
        // O_NOFOLLOW makes the open fail if a link has taken the name's place since the look, and
        // O_NONBLOCK keeps a FIFO put there from holding up the caller.
        fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError(errno, "cannot open", logicalPath);
    return UniqueFd(fd);
}

}  // namespace

std::optional<FileIdentity> itemIdentity(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st;
    if (!statHost(toHostPath(path), &st, false)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

Result<std::unique_ptr<ContentReader>> ContentReader::open(const std::string& path,
                                                           bool sequential) {
    if (path.empty() || path.find('\0') != std::string::npos)
        return systemError(ENOENT, "cannot open", path);
    if (int fault = faultFor(path); fault != 0) return systemError(fault, "cannot open", path);
    // Past PATH_MAX the path is reached piece by piece: depth never hides a file.
    const std::string host = toHostPath(path);
    // The anchor must live until the open is done, since openReadableAt() works with its
    // descriptor and name.
    const PathAnchor anchor(host);
    if (!anchor.ok()) return systemError(anchor.error(), "cannot open", path);
    return fromOpen(openReadableAt(anchor.fd(), anchor.name(), path), sequential, path);
}

Result<std::unique_ptr<ContentReader>> ContentReader::openAt(int dirFd, const std::string& name,
                                                             const std::string& logicalPath,
                                                             bool sequential) {
    // The name must be a single component; a slash would make the kernel walk a path. "." and ".."
    // pass here but are refused later with EISDIR, as folders.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return systemError(ENOENT, "cannot open", logicalPath);
    if (int fault = faultFor(logicalPath); fault != 0)
        return systemError(fault, "cannot open", logicalPath);
    return fromOpen(openReadableAt(dirFd, name.c_str(), logicalPath), sequential, logicalPath);
}

Result<std::unique_ptr<ContentReader>> ContentReader::fromOpen(Result<UniqueFd> opened,
                                                               bool sequential,
                                                               const std::string& logicalPath) {
    // A failed open is handed on unchanged, so the callers need no check of their own.
    PLATFORM_TRY_OK(opened);
    UniqueFd fd = std::move(*opened);
    // Asked of the descriptor, not the name, so the answer describes the very file that will be
    // read even if the name has been given to another since.
    auto after = statOf(fd.get());
    if (int refusal = after ? refusalFor(*after) : after.errorNumber(); refusal != 0)
        return systemError(refusal, "cannot read", logicalPath);
    // Only a hint: its result is ignored, as reading works the same without it.
    if (sequential) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The constructor is private, so std::make_unique could not reach it. All values come from one
    // fstat result and agree with each other.
    std::unique_ptr<ContentReader> reader(
        new ContentReader(std::move(fd), after->size, FileIdentity{after->device, after->inode},
                          scanRecordOf(*after)));
    // Runs after the record is taken, so a change the hook makes to the file is one that
    // unchangedSinceOpen() can compare against it.
    openedHookFor(logicalPath);
    return reader;
}

bool ContentReader::unchangedSinceOpen() const {
    auto now = statOf(fd_.get());
    return now && stillScanned(record_, scanRecordOf(*now));
}

ContentReader::~ContentReader() = default;

// The reader does not keep its path (a copy per file opened): a read's error names the call.
Result<size_t> ContentReader::readAt(void* data, size_t length, Int64 offset) {
    for (;;) {
        // Fewer bytes than asked for may come back before the end of the file; a caller that needs
        // them all must call again with the offset moved on by the count.
        ssize_t n = ::pread(fd_.get(), data, length, static_cast<off_t>(offset));
        if (n >= 0) return counted(n);
        if (errno == EINTR) continue;
        return systemError(errno, "cannot read the file");
    }
}

Result<void> ContentReader::seek(Int64 offset) {
    // Affects read() only, as readAt() carries its own offset. A position past the end is
    // accepted, and the next read() then returns 0.
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0) return {};
    return systemError(errno, "cannot seek in the file");
}

Result<size_t> ContentReader::read(void* data, size_t length) {
    for (;;) {
        ssize_t n = ::read(fd_.get(), data, length);
        if (n >= 0) return counted(n);
        if (errno == EINTR) continue;
        return systemError(errno, "cannot read the file");
    }
}

}  // namespace platform
