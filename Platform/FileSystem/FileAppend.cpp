/*
 * Appends bytes to an existing file in one open, write and close; a failed write is not rolled
 * back, so part of the data may remain.
 */
#include "Platform/FileSystem/FileAppend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"

namespace platform {

bool appendToExistingFile(const std::string& path, std::string_view data, Error* error) {
    std::string host = toHostPath(path);
    if (host.empty()) {
        if (error) *error = Error::posix(ENOENT, path);
        return false;
    }
    guardMutation(host);
    // guardMutation leaves the last component unresolved, so O_NOFOLLOW has to stop a link there
    // from leading outside the root.
    UniqueFd fd(::open(host.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (error) *error = Error::posix(errno, path);
        return false;
    }
    if (auto written = writeAll(fd.get(), data); !written) {
        fd.reset();
        if (error) *error = Error::posix(written.errorNumber(), path);
        return false;
    }
    // Some file systems report a write error only at close, so its result decides success too.
    if (int closed = fd.close(); closed != 0) {
        if (error) *error = Error::posix(closed, path);
        return false;
    }
    return true;
}

}  // namespace platform
