/*
 * Finds the mount an item lies on and tells whether a walk has strayed onto another one. The ids
 * come from statxAt, which has mountIdIn read them out of the raw kernel record, and
 * onAnotherMount compares them. An id of 0 means unknown and passes through every comparison here
 * without counting as a difference.
 */
#include "Platform/FileSystem/MountIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Platform/FileSystem/NoFollow.h"

namespace platform {
namespace {

// struct statx as the kernel lays it out: stx_mnt_id follows the device numbers at 0x90.
constexpr std::size_t kMountIdOffset = 0x90;
static_assert(offsetof(struct statx, stx_dev_minor) + sizeof(std::uint32_t) == kMountIdOffset);
static_assert(sizeof(struct statx) >= kMountIdOffset + sizeof(std::uint64_t));

}  // namespace

std::uint64_t mountIdIn(const struct statx& facts) {
    // Without this bit in the mask the kernel did not fill in the field, so its bytes must not be
    // taken for an id.
    if (!(facts.stx_mask & kStatxMountId)) return 0;
    std::uint64_t id = 0;
    std::memcpy(&id, reinterpret_cast<const unsigned char*>(&facts) + kMountIdOffset, sizeof id);
    return id;
}

Result<std::uint64_t> mountIdAt(int dirFd, const std::string& name) {
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
    auto facts = statxAt(dirFd, name.c_str(), flags);
    if (!facts) {
        if (facts.errorNumber() == ENOSYS) return std::uint64_t{0};
        return systemError(facts.errorNumber(),
                           "cannot look at " + (name.empty() ? std::string("a folder") : name));
    }
    return facts->mountId;
}

Result<std::uint64_t> mountIdOf(int fd) {
    return mountIdAt(fd, "");
}

Result<bool> mountPointAt(int dirFd, const std::string& name) {
    PLATFORM_TRY(item, statAt(dirFd, name));
    // The kernel's own answer saves a second look at the folder; ids are compared only where it
    // gives none.
    if (item->mountRootKnown) return item->mountRoot;
    PLATFORM_TRY(folder, mountIdOf(dirFd));
    return onAnotherMount(*folder, item->mountId);
}

Result<bool> isMountPoint(const std::string& logicalPath) {
    PLATFORM_TRY(parent, openParentNoFollow(logicalPath, LeafMatch::exact));
    return mountPointAt(parent->folder.get(), parent->leaf);
}

int walkedFolderChange(int openedFd, dev_t device, ino_t inode, std::uint64_t walkMount) {
    auto facts = statxAt(openedFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
    if (!facts) return facts.errorNumber();
    // Tested before device and inode: a mount laid over the folder usually changes those too and
    // would be reported as ESTALE.
    if (onAnotherMount(walkMount, facts->mountId)) return EXDEV;
    if (facts->device != device || facts->inode != inode) return ESTALE;
    return 0;
}

}  // namespace platform
