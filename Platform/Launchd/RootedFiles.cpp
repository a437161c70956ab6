#include "Platform/Launchd/RootedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Platform/Foundation/FileSystemRoot.h"

namespace platform::rooted {
namespace {

void setErr(int* err, int value) {
    if (err) *err = value;
}

std::vector<std::string> components(const std::string& logicalPath) {
    std::vector<std::string> parts;
    std::string normalized = normalizePath(logicalPath.empty() ? "/" : logicalPath);
    size_t i = 1;
    while (i < normalized.size()) {
        size_t j = normalized.find('/', i);
        if (j == std::string::npos) j = normalized.size();
        parts.push_back(normalized.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// A link only root can have placed: owned by root, in a folder of root nobody else may write.
bool trustedLink(int dirFd, const std::string& name) {
    struct stat link, dir;
    if (::fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(link.st_mode) || link.st_uid != 0) return false;
    if (::fstat(dirFd, &dir) != 0) return false;
    return dir.st_uid == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string hostPathOf(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

UniqueFd openDirectory(const std::string& logicalPath, bool create, int* err) {
    std::string rootPath = fileSystemRoot();
    UniqueFd cur(::open(rootPath.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!cur) {
        setErr(err, errno);
        return {};
    }
    std::string host = rootPath == "/" ? "" : rootPath;
    for (const auto& part : components(logicalPath)) {
        host += "/" + part;
        int fd = ::openat(cur.get(), part.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            guardMutation(host);
            if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
                setErr(err, errno);
                return {};
            }
            fd = ::openat(cur.get(), part.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && trustedLink(cur.get(), part)) {
            fd = ::openat(cur.get(), part.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) {
            setErr(err, errno);
            return {};
        }
        cur.reset(fd);
    }
    return cur;
}

bool ownedAndNotWritableByOthers(int dirFd, uid_t uid) {
    struct stat st;
    if (::fstat(dirFd, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool replaceFile(int dirFd, const std::string& name, const std::string& bytes, mode_t mode,
                 int* err) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        setErr(err, EINVAL);
        return false;
    }
    std::string dirHost = hostPathOf(dirFd);
    if (dirHost.empty()) {
        setErr(err, EBADF);
        return false;
    }
    static std::atomic<unsigned> counter{0};
    std::string temp =
        "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    guardMutation(dirHost + "/" + temp);
    guardMutation(dirHost + "/" + name);
    UniqueFd fd(
        ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        setErr(err, errno);
        return false;
    }
    bool ok = writeAll(fd.get(), bytes.data(), bytes.size()) && ::fchmod(fd.get(), mode) == 0 &&
              (::geteuid() != 0 || ::fchown(fd.get(), 0, 0) == 0) && ::fsync(fd.get()) == 0;
    int saved = errno;
    fd.reset();
    if (ok && ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0) return true;
    if (ok) saved = errno;
    ::unlinkat(dirFd, temp.c_str(), 0);
    setErr(err, saved);
    return false;
}

bool readAll(int fd, std::string& out, size_t maxBytes, int* err) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        setErr(err, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        setErr(err, EINVAL);
        return false;
    }
    out.clear();
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            setErr(err, errno);
            return false;
        }
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            setErr(err, EFBIG);
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace platform::rooted
