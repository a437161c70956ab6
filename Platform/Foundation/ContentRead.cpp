#include "Platform/Foundation/ContentRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "Platform/Foundation/FileSystemRoot.h"

namespace platform {
namespace {

struct FaultSlot {
    std::mutex mutex;
    std::shared_ptr<const ContentReadFault> fault;
    std::atomic<bool> set{false};  // lets the common path skip the lock
};
FaultSlot& faultSlot() {
    static FaultSlot slot;
    return slot;
}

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

int refusalFor(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    if (S_ISDIR(mode)) return EISDIR;
    if (S_ISLNK(mode)) return ELOOP;
    return EINVAL;
}

void setError(int* error, int value) {
    if (error) *error = value;
}

}  // namespace

void setContentReadFault(ContentReadFault fault) {
    FaultSlot& slot = faultSlot();
    auto shared = fault ? std::make_shared<const ContentReadFault>(std::move(fault)) : nullptr;
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.set.store(shared != nullptr, std::memory_order_release);
    slot.fault = std::move(shared);
}

std::optional<FileIdentity> itemIdentity(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st;
    if (::lstat(toHostPath(path).c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::unique_ptr<ContentReader> ContentReader::open(const std::string& path, int* error,
                                                   bool sequential) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        setError(error, ENOENT);
        return nullptr;
    }
    if (int fault = faultFor(path); fault != 0) {
        setError(error, fault);
        return nullptr;
    }
    const std::string host = toHostPath(path);
    struct stat before;
    if (::lstat(host.c_str(), &before) != 0) {
        setError(error, errno);
        return nullptr;
    }
    if (int refusal = refusalFor(before.st_mode); refusal != 0) {
        setError(error, refusal);
        return nullptr;
    }
    int fd;
    do {
        fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        setError(error, errno);
        return nullptr;
    }
    struct stat after;
    int refusal = ::fstat(fd, &after) != 0 ? errno : refusalFor(after.st_mode);
    if (refusal != 0) {
        setError(error, refusal);
        ::close(fd);
        return nullptr;
    }
    if (sequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<ContentReader>(
        new ContentReader(fd, after.st_size, FileIdentity{after.st_dev, after.st_ino}));
}

ContentReader::~ContentReader() {
    ::close(fd_);
}

ssize_t ContentReader::read(void* data, size_t length, int* error) {
    for (;;) {
        ssize_t n = ::read(fd_, data, length);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        setError(error, errno);
        return -1;
    }
}

}  // namespace platform
