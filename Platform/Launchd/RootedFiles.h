#pragma once
// Folders of the launchd, installer and XPC stand-ins, which act for root. The descriptor work
// itself is Platform/FileSystem/NoFollow.h.

#include <sys/types.h>

#include <optional>
#include <string>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/NoFollow.h"

namespace platform::rooted {

// Opens the folder at a logical path ("/var/run/xpc") under the file-system root. Components
// are opened with O_NOFOLLOW; the one exception is a link owned by root inside a folder owned
// by root that nobody else may write (such as the system's own /var/run), which is followed.
// With create, missing folders are made with mode 0755.
Result<UniqueFd> openDirectory(const std::string& logicalPath, bool create);

// True when the folder is owned by uid and neither its group nor others may write it.
bool ownedAndNotWritableByOthers(int dirFd, uid_t uid);

// A root program's settings: the dictionary of the property list at a logical path, accepted
// only when the file is a regular file and it and every folder from the file-system root down to
// it are owned by root and writable by neither group nor others, none of them a link. An empty
// dictionary when there is no such file; nullopt (and *why) when it breaks a rule or holds no
// dictionary.
std::optional<PlistDict> trustedSettings(const std::string& logicalPath,
                                         std::string* why = nullptr);

}  // namespace platform::rooted
