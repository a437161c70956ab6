#pragma once
// Host paths longer than the kernel takes in one call (PATH_MAX): a folder 5 000 levels down is
// reached one piece at a time by descriptors, so depth never cuts a walk short.

#include <string>

#include "Platform/Base/UniqueFd.h"

struct stat;

namespace platform {

// A descriptor and a name relative to it that together name hostPath: AT_FDCWD and the path
// itself when it is short enough, else a folder part of the way down and the rest. Intermediate
// links resolve as they would in the one call.
class PathAnchor {
  public:
    // hostPath must outlive the anchor: a short one is named by it directly.
    explicit PathAnchor(const std::string& hostPath);
    explicit PathAnchor(std::string&&) = delete;
    PathAnchor(const PathAnchor&) = delete;
    PathAnchor& operator=(const PathAnchor&) = delete;

    // False when a piece on the way could not be opened; errno says why.
    bool ok() const { return error_ == 0; }
    int error() const { return error_; }
    int fd() const { return fd_; }
    const char* name() const { return name_; }

  private:
    int fd_;         // AT_FDCWD, held_, or -1 when the way failed
    UniqueFd held_;  // the folder part of the way down, for a long path
    int error_ = 0;
    const char* name_ = "";
    std::string rest_;
};

// The one-call look-ups at any length: stat (followLinks) or lstat, access, and an open
// relative to AT_FDCWD. Each fails as its system call does, with errno set.
bool statHost(const std::string& hostPath, struct stat* st, bool followLinks);
bool accessHost(const std::string& hostPath, int mode);
int openHost(const std::string& hostPath, int flags);

}  // namespace platform
