#include "Platform/Foundation/FileAppend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Foundation/FileSystemRoot.h"

namespace platform {

bool appendToExistingFile(const std::string& path, std::string_view data, Error* error) {
    std::string host = toHostPath(path);
    if (host.empty()) {
        if (error) *error = Error::posix(ENOENT, path);
        return false;
    }
    guardMutation(host);
    int fd = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (error) *error = Error::posix(errno, path);
        return false;
    }
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            if (error) *error = Error::posix(e, path);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        if (error) *error = Error::posix(errno, path);
        return false;
    }
    return true;
}

}  // namespace platform
