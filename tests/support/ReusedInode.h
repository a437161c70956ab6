#pragma once
// A folder removed and made again, as `rm -rf F; mkdir F` does, on the freed inode where the
// file system gives it back: the freed inode is usually the next one a folder of the same parent
// takes, and the other tries are set aside (renamed beside it, "<F>.tryN") so they cannot free
// it again.

#include <string>

#include "tests/support/TempRoot.h"

namespace testsupport {

// The new, empty folder at `folder`; true when it has the old one's inode.
bool remakeOnItsInode(TempRoot& root, const std::string& folder);

// Whether the volume of the root keeps birth times: without them a folder made again on its
// inode has the old one's record (device, inode, type, owner), and nothing tells them apart.
bool keepsBirthTimes(TempRoot& root);

}  // namespace testsupport
