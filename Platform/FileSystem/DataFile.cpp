/*
 * Moves whole files between disk and memory, turning each failure into an Error that carries the
 * caller's path, not the host one. The reader maps the path itself and checks the opened
 * descriptor before taking bytes; the writer leaves the replacement to replaceFile. The only
 * shared state is the fault hook, which a write asks first.
 */
#include "Platform/FileSystem/DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Platform/Base/Guarded.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"

namespace platform {
namespace {

Guarded<DataWriteFault> gWriteFault;

bool failWith(Error* error, int number, const std::string& path) {
    if (error) *error = Error::posix(number, path);
    return false;
}

}  // namespace

std::optional<std::string> readDataFile(const std::string& path, Error* error, size_t maxBytes) {
    const std::string host = toHostPath(path);
    // c_str() ends at the first NUL, so "/a\0b" would open "/a".
    if (host.empty() || path.find('\0') != std::string::npos) {
        failWith(error, ENOENT, path);
        return std::nullopt;
    }
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // can refuse it.
    UniqueFd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        failWith(error, errno, path);
        return std::nullopt;
    }
    struct stat st {};
    // Asking the descriptor, not the name, ties the check to the file that is read, even if the
    // name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        failWith(error, errno, path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        failWith(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
        return std::nullopt;
    }
    Result<std::string> bytes = readAll(fd.get(), maxBytes);
    if (!bytes) {
        failWith(error, bytes.errorNumber(), path);
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool writeDataFile(const std::string& path, std::string_view bytes, Error* error) {
    if (DataWriteFault fault = gWriteFault.get())
        if (int number = fault(path)) return failWith(error, number, path);
    // Unlike the reader, this refuses relative paths: "notes" and "/tmp/" both give EINVAL.
    if (path.empty() || path.front() != '/' || path.back() == '/' ||
        path.find('\0') != std::string::npos)
        return failWith(error, EINVAL, path);
    ReplaceOptions options;
    options.mode = 0644;
    options.keepExistingMode = true;
    Result<void> written = replaceFile(path, bytes, options);
    if (!written) return failWith(error, written.errorNumber(), path);
    return true;
}

void setDataWriteFault(DataWriteFault fault) {
    gWriteFault.set(std::move(fault));
}

}  // namespace platform
