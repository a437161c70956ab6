#pragma once
// File work of the launchd, installer and XPC stand-ins, which act for root: folders under the
// file-system root are walked one component at a time without following symbolic links, and
// files are replaced atomically relative to their folder's descriptor.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::rooted {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Opens the folder at a logical path ("/var/run/xpc") under the file-system root. Components
// are opened with O_NOFOLLOW; the one exception is a link owned by root inside a folder owned
// by root that nobody else may write (such as the system's own /var/run), which is followed.
// With create, missing folders are made with mode 0755. Invalid on failure, with *err.
UniqueFd openDirectory(const std::string& logicalPath, bool create, int* err = nullptr);

// True when the folder is owned by uid and neither its group nor others may write it.
bool ownedAndNotWritableByOthers(int dirFd, uid_t uid);

// Host path of an open descriptor (from /proc/self/fd), "" when unknown.
std::string hostPathOf(int fd);

// Replaces dir/name with the bytes: a new temporary file in the same folder, mode set, owned
// by root when the process is root, synced, then renamed over the name. False with *err.
bool replaceFile(int dirFd, const std::string& name, const std::string& bytes, mode_t mode,
                 int* err = nullptr);

// Reads a whole regular file from an open descriptor (at most maxBytes). False with *err.
bool readAll(int fd, std::string& out, size_t maxBytes, int* err = nullptr);

}  // namespace platform::rooted
