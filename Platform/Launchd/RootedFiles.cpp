#include "Platform/Launchd/RootedFiles.h"

#include "Platform/Foundation/FileSystemRoot.h"

namespace platform::rooted {

UniqueFd openDirectory(const std::string& logicalPath, bool create, int* err) {
    WalkOptions options;
    options.createFolders = create;
    options.followRootLinks = true;
    auto fd = walkNoFollow(normalizePath(logicalPath.empty() ? "/" : logicalPath), options);
    if (!fd) {
        if (err) *err = fd.errorNumber();
        return {};
    }
    return std::move(*fd);
}

bool ownedAndNotWritableByOthers(int dirFd, uid_t uid) {
    auto st = statOf(dirFd);
    return st && st->isFolder() && st->owner == uid && !st->writableByGroupOrOthers();
}

}  // namespace platform::rooted
