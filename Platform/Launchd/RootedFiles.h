#pragma once
// Folders of the launchd, installer and XPC stand-ins, which act for root. The descriptor work
// itself is Platform/Foundation/NoFollow.h.

#include <sys/types.h>

#include <string>

#include "Platform/Foundation/NoFollow.h"

namespace platform::rooted {

// Opens the folder at a logical path ("/var/run/xpc") under the file-system root. Components
// are opened with O_NOFOLLOW; the one exception is a link owned by root inside a folder owned
// by root that nobody else may write (such as the system's own /var/run), which is followed.
// With create, missing folders are made with mode 0755. Invalid on failure, with *err.
UniqueFd openDirectory(const std::string& logicalPath, bool create, int* err = nullptr);

// True when the folder is owned by uid and neither its group nor others may write it.
bool ownedAndNotWritableByOthers(int dirFd, uid_t uid);

}  // namespace platform::rooted
