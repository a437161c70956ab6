#include "Quorvex/ShredFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/SafeRemove.h"

namespace quorvex {

namespace {

// One buffer for all overwrites, used by one at a time.
std::mutex& bufferMutex() {
    static std::mutex m;
    return m;
}

std::vector<unsigned char>& random_byte_ar() {
    static std::vector<unsigned char> buffer(kShredBufferSize);
    return buffer;
}

bool writeFully(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int rand_byte() {
    return std::rand() % 256;
}

int shred_file(const std::string& path) {
    platform::guardMutation(platform::toHostPath(path));
    int fd = platform::openNoFollow(path, O_WRONLY | O_NONBLOCK);
    if (fd < 0) return kShredNotOpened;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kShredNotOpened;
    }
    // Regular files do not block; writes wait for the storage as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    const auto size = static_cast<long long>(st.st_size);
    const long long blocks = size / static_cast<long long>(kShredBufferSize);
    const auto tail = static_cast<size_t>(size % static_cast<long long>(kShredBufferSize));

    std::lock_guard lock(bufferMutex());
    auto& buffer = random_byte_ar();
    std::fputs("- - - - -\npass_count: 1\n", stdout);
    std::fflush(stdout);
    for (auto& b : buffer) b = static_cast<unsigned char>(rand_byte());
    int result = kShredDone;
    if (::lseek(fd, 0, SEEK_SET) != 0) result = kShredBlockFailed;
    for (long long i = 0; result == kShredDone && i < blocks; ++i)
        if (!writeFully(fd, buffer.data(), buffer.size())) result = kShredBlockFailed;
    if (result == kShredDone && tail > 0) {
        for (size_t i = 0; i < tail; ++i) buffer[i] = static_cast<unsigned char>(rand_byte());
        if (!writeFully(fd, buffer.data(), tail)) result = kShredTailFailed;
    }
    if (result == kShredDone && ::fsync(fd) != 0) result = kShredSyncFailed;
    if (::close(fd) != 0 && result == kShredDone) result = kShredSyncFailed;
    return result;
}

}  // namespace quorvex
