/*
 * Asks statx which mount an open folder or a name inside it lies on, and builds two checks on
 * that: whether an item is a mount point, and whether a folder opened during a walk is still the
 * one seen before. A mount number of 0 means the kernel did not give one. No lookup here follows a
 * link in the last component or triggers an automount.
 */
#include "Platform/Foundation/MountIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Platform/Foundation/NoFollow.h"

namespace platform {
namespace {

// struct statx as the kernel lays it out: stx_mnt_id follows the device numbers at 0x90.
constexpr std::size_t kMountIdOffset = 0x90;
static_assert(offsetof(struct statx, stx_dev_minor) + sizeof(std::uint32_t) == kMountIdOffset);
static_assert(sizeof(struct statx) >= kMountIdOffset + sizeof(std::uint64_t));

}  // namespace

std::uint64_t mountIdIn(const struct statx& facts) {
    if (!(facts.stx_mask & kStatxMountId)) return 0;
    std::uint64_t id = 0;
    // Copied by offset, so the headers need not declare the field.
    std::memcpy(&id, reinterpret_cast<const unsigned char*>(&facts) + kMountIdOffset, sizeof id);
    return id;
}

Result<std::uint64_t> mountIdAt(int dirFd, const std::string& name) {
    struct statx facts {};
    // An empty name asks about dirFd itself.
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(dirFd, name.c_str(), flags, kStatxMountId, &facts) != 0) {
        if (errno == ENOSYS) return std::uint64_t{0};
        return systemError(errno, "cannot look at " + (name.empty() ? std::string("a folder") : name));
    }
    return mountIdIn(facts);
}

Result<std::uint64_t> mountIdOf(int fd) {
    return mountIdAt(fd, "");
}

Result<bool> mountPointAt(int dirFd, const std::string& name) {
    PLATFORM_TRY(item, statAt(dirFd, name));
    // Without the kernel's own flag, the item's mount is compared with that of the folder holding
    // it.
    if (item->mountRootKnown) return item->mountRoot;
    PLATFORM_TRY(folder, mountIdOf(dirFd));
    return onAnotherMount(*folder, item->mountId);
}

Result<bool> isMountPoint(const std::string& logicalPath) {
    PLATFORM_TRY(parent, openParentNoFollow(logicalPath, LeafMatch::exact));
    return mountPointAt(parent->folder.get(), parent->leaf);
}

int walkedFolderChange(int openedFd, dev_t device, ino_t inode, std::uint64_t walkMount) {
    struct statx facts {};
    if (::statx(openedFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_INO | kStatxMountId, &facts) != 0) {
        // Without statx only device and inode are compared.
        if (errno != ENOSYS) return errno;
        struct stat st;
        if (::fstat(openedFd, &st) != 0) return errno;
        return st.st_dev == device && st.st_ino == inode ? 0 : ESTALE;
    }
    // Checked first, so another mount reports EXDEV even when the device differs too.
    if (onAnotherMount(walkMount, mountIdIn(facts))) return EXDEV;
    if (makedev(facts.stx_dev_major, facts.stx_dev_minor) != device || facts.stx_ino != inode)
        return ESTALE;
    return 0;
}

}  // namespace platform
