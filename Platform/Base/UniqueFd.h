#pragma once
// One owned descriptor, closed when its owner goes. As cheap as the int it wraps: moving it
// copies the number, and nothing but the close is ever called.

#include <unistd.h>

#include <cerrno>

namespace platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up to a call that takes it over (fdopendir, a child's dup2).
    [[nodiscard]] int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes the descriptor held, if any, and holds fd instead. The close's own errno is left
    // as it was: a close in a failure path never hides the failure's errno.
    void reset(int fd = -1) {
        if (fd_ >= 0) closeKeepingErrno(fd_);
        fd_ = fd;
    }
    // Closes now and says how: 0, or the close's errno (a write to a file the kernel only
    // reports at its close). Holds nothing after, either way.
    int close() {
        if (fd_ < 0) return 0;
        const int r = ::close(release());
        return r == 0 ? 0 : errno;
    }

  private:
    static void closeKeepingErrno(int fd) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }

    int fd_ = -1;
};

}  // namespace platform
