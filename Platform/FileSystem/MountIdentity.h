#pragma once
// Which mount an item lies on. A bind mount of a folder of the same file system shares the
// folder's device number, so a walk that must stay on one mount compares mount identities
// (statx's mount id), never devices alone.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "Platform/Base/Result.h"

struct statx;

namespace platform {

// The statx mask bit that asks for the mount id (the kernel's STATX_MNT_ID), and the attribute
// of the root of a mount (STATX_ATTR_MOUNT_ROOT).
inline constexpr unsigned kStatxMountId = 0x1000U;
inline constexpr std::uint64_t kStatxAttrMountRoot = 0x2000U;

// The mount id a statx call filled in (asked with kStatxMountId); 0 when the kernel gave none.
// Read through the kernel's layout: the C library's own struct may lack the field.
std::uint64_t mountIdIn(const struct statx& facts);

// The mount of name inside dirFd, not followed: a mount point gives the mount on it. An empty
// name gives dirFd's own. 0 (success) where the kernel has no mount ids.
Result<std::uint64_t> mountIdAt(int dirFd, const std::string& name);
Result<std::uint64_t> mountIdOf(int fd);

// Whether name inside dirFd lies on another mount than dirFd: a mount point, a bind-mounted
// file included.
Result<bool> mountPointAt(int dirFd, const std::string& name);
// The same for the item at a logical path, its last component taken exactly as given.
Result<bool> isMountPoint(const std::string& logicalPath);

// Whether an item seen with mount id `item` lies on another mount than its walk's `walk`. An
// unknown id (0) on either side is no evidence either way; devices are compared besides.
inline bool onAnotherMount(std::uint64_t walk, std::uint64_t item) {
    return walk != 0 && item != 0 && walk != item;
}

// A folder a walk opens after it looked at it (listed it, or took its record): 0 while it is
// still that folder (device and inode) on the walk's mount `walkMount`; EXDEV when it lies on
// another mount (one laid over it since, a bind mount of the same file system included), ESTALE
// when another item took its place, or the error of looking at it.
int walkedFolderChange(int openedFd, dev_t device, ino_t inode, std::uint64_t walkMount);

}  // namespace platform
