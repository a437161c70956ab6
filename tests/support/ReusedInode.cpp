/*
 * Helps tests that depend on file identity, by recreating a folder until the file system gives it
 * the inode number it had before, and by telling whether birth times are available to distinguish
 * the two.
 */
#include "tests/support/ReusedInode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

namespace testsupport {

bool remakeOnItsInode(TempRoot& root, const std::string& folder) {
    struct stat before;
    if (::lstat(root.host(folder).c_str(), &before) != 0) {
        ADD_FAILURE() << folder << " is not there";
        return false;
    }
    root.remove(folder);
    for (int i = 0; i < 32; ++i) {
        root.mkdir(folder);
        struct stat now;
        if (::lstat(root.host(folder).c_str(), &now) == 0 && now.st_ino == before.st_ino)
            return true;
        // The renamed folder keeps its unwanted inode in use, so the next mkdir has to get
        // another. These .try folders stay behind.
        const std::string aside = folder + ".try" + std::to_string(i);
        if (::rename(root.host(folder).c_str(), root.host(aside).c_str()) != 0) {
            ADD_FAILURE() << "cannot set " << folder << " aside";
            return false;
        }
    }
    // The last try was moved aside, so the folder is made once more and exists even when false is
    // returned.
    root.mkdir(folder);
    return false;
}

bool keepsBirthTimes(TempRoot& root) {
    struct statx sx {};
    // statx can succeed without a birth time, so the returned mask has to be checked too.
    return ::statx(AT_FDCWD, root.hostRoot().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
           (sx.stx_mask & STATX_BTIME) != 0;
}

}  // namespace testsupport
