#pragma once
// The descriptor operations code above the platform uses: paths are logical paths under the
// file-system root, no component is ever followed through a link, items are acted on relative
// to their folder's descriptor, and every mutation passes the root guard in here.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Base/Result.h"
#include "Platform/Base/UniqueFd.h"

struct stat;

namespace platform {

// A time as the kernel keeps it: seconds since 1970 and the nanoseconds past them.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;  // 0 ... 999 999 999
    // As one count of nanoseconds since 1970 (what a scan record keeps); a time past 2262
    // wraps, the same on every side of a comparison.
    std::int64_t sinceEpochNanos() const {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) * 1000000000U +
                                         static_cast<std::uint64_t>(nanoseconds));
    }
};

// What one look (statAt: a statx of the item itself, never its link's target) tells of an
// item: the one set of facts every walk, listing, removal and record is made from.
struct FileStatus {
    enum class Type : std::uint8_t { regular, folder, link, other };
    Type type = Type::other;
    // Whether it is the root of a mount (a mount point, a bind-mounted file included), where
    // the kernel says (mountRootKnown; unknown: false).
    bool mountRoot = false;
    bool mountRootKnown = false;
    bool hasBirthTime = false;  // where the volume keeps one
    std::uint32_t mode = 0;     // st_mode: the kind of item and its permissions
    uid_t owner = 0;
    gid_t group = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::uint64_t links = 0;
    FileTime modified;  // st_mtim
    FileTime changed;   // st_ctim, status change
    FileTime born;      // stx_btime, when hasBirthTime
    // The mount it lies on (a mount point: the mount on it); 0 where the kernel gives none.
    std::uint64_t mountId = 0;

    // The type an lstat mode tells.
    static Type typeOf(std::uint32_t mode);

    bool isRegular() const { return type == Type::regular; }
    bool isFolder() const { return type == Type::folder; }
    bool isLink() const { return type == Type::link; }
    std::uint32_t permissions() const { return mode & 07777; }  // set-id, sticky, rwx
    bool writableByGroupOrOthers() const { return (mode & 022) != 0; }
};

// The one look at an item: statx of name in dirFd with flags (AT_SYMLINK_NOFOLLOW,
// AT_EMPTY_PATH with "" for dirFd itself, AT_NO_AUTOMOUNT, AT_STATX_DONT_SYNC), its mount and
// birth time besides; where the kernel or a sandbox has no statx, fstatat (no mount, no birth
// time). The error text is "cannot look at <name>".
Result<FileStatus> statxAt(int dirFd, const char* name, int flags);

inline constexpr std::uint32_t kStickyPermission = 01000;

// The open parent folder of a path and the name of the item in it.
struct ParentFolder {
    UniqueFd folder;
    std::string leaf;
};

// How the last component of a logical path names its item. `folded`: as the volume looks a
// name up (its exact spelling, else the one entry that folds like it). `exact`: byte for byte
// as given, for an item a scan listed or a removal names: the folders above still resolve
// under folding, but a missing spelling is a missing item (ENOENT), never its case twin.
enum class LeafMatch { folded, exact };

// Opens the parent folder of the logical path without following a link in any component (the
// root's own host path is canonical, so the walk starts at "/"). EINVAL for a relative path,
// the root itself, ".", ".." or empty components, or a NUL; ELOOP when a folder on the way is
// a link. A trailing "/" is allowed.
Result<ParentFolder> openParentNoFollow(const std::string& logicalPath,
                                        LeafMatch leaf = LeafMatch::folded);
// The same, telling `visit` of each step: a folder opened on the way (from the host's "/", its
// descriptor as openedFd) and at last the item's name in its folder (openedFd -1). When visit
// answers false the walk ends there with EACCES.
using ParentWalkVisit =
    std::function<bool(int parentFd, const std::string& name, int openedFd)>;
Result<ParentFolder> openParentNoFollow(const std::string& logicalPath, LeafMatch leaf,
                                        const ParentWalkVisit& visit);

// The item itself opened with flags | O_NOFOLLOW | O_CLOEXEC through openParentNoFollow.
Result<UniqueFd> openNoFollow(const std::string& logicalPath, int flags, mode_t mode = 0,
                              LeafMatch leaf = LeafMatch::folded);
// The folder at the logical path, for listing, through openParentNoFollow.
Result<UniqueFd> openFolderNoFollow(const std::string& logicalPath,
                                    LeafMatch leaf = LeafMatch::folded);

// name in the folder dirFd opened with flags | O_NOFOLLOW | O_CLOEXEC (EINTR retried).
Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, mode_t mode = 0);
// A folder below dirFd, not through a link (ELOOP when it is one): for reading where allowed,
// otherwise only as the base of further calls (a folder that may be searched but not listed).
Result<UniqueFd> openFolderAt(int dirFd, const std::string& name);
// The file an O_PATH descriptor names, opened for reading; refused when what opens is not
// that file any more.
Result<UniqueFd> reopenForReading(int pathFd);

// The item itself, not followed, through statxAt; statOf: the item an open descriptor holds.
Result<FileStatus> statAt(int dirFd, const std::string& name);
Result<FileStatus> statOf(int fd);
Result<FileStatus> statNoFollow(const std::string& logicalPath,
                                LeafMatch leaf = LeafMatch::folded);

// Renames, never over an existing item: renameat2 with RENAME_NOREPLACE, or where the file
// system refuses that flag, a look under the target folder's descriptor and then a plain
// rename. EEXIST when the target exists.
Result<void> renameNoReplaceAt(int fromDir, const std::string& fromName, int toDir,
                               const std::string& toName);
// Test hook: renameNoReplaceAt acts as on a file system without RENAME_NOREPLACE.
void setRenameNoReplaceUnsupportedForTesting(bool unsupported);

// Makes one folder with mode (less the umask); with ownedLikeFolder it belongs to the owner and
// group of dirFd's folder (as root makes it for someone else).
Result<void> makeFolderAt(int dirFd, const std::string& name, mode_t mode,
                          bool ownedLikeFolder = false);
// Makes one folder that has the owner, group and permissions of `like` (a sibling's lstat):
// made 0700, then handed over through its own descriptor. The owner is given only where the
// process may give it (as root); EEXIST when something is there already.
Result<void> makeFolderLikeAt(int dirFd, const std::string& name, const FileStatus& like);
Result<void> removeEmptyFolderAt(int dirFd, const std::string& name);

// The names in an open folder (not "." or ".."), read through a descriptor of its own so that
// dirFd (which may be O_PATH) is left as it is.
Result<std::vector<std::string>> listFolder(int dirFd);

// Writes all bytes (EINTR and short writes continued).
Result<void> writeAll(int fd, std::string_view bytes);
// Reads a regular file from the descriptor's offset to its end; EFBIG past maxBytes.
Result<std::string> readAll(int fd, size_t maxBytes);

struct ReplaceOptions {
    // Exactly these permissions; unset: 0666 less the umask, as a created file gets.
    std::optional<mode_t> mode;
    // An existing regular file keeps its permissions; the above then only applies to a new one.
    bool keepExistingMode = false;
    // When the process runs as root, the file belongs to root:root.
    bool rootOwned = false;
    // An existing regular file keeps its owner and group: a file of the user's rewritten by
    // root stays hers.
    bool keepExistingOwner = false;
};

// Replaces name in dirFd atomically: a new temporary file in the same folder, all bytes
// written, mode set, synced, renamed over the name, the folder synced. A crash leaves the old
// file or the new one; a link under the name is replaced, never written through.
Result<void> replaceFileAt(int dirFd, const std::string& name, std::string_view bytes,
                           const ReplaceOptions& options = {});
// The same for a logical path, its folders opened through openParentNoFollow.
Result<void> replaceFile(const std::string& logicalPath, std::string_view bytes,
                         const ReplaceOptions& options = {});

// Host path of an open descriptor (from /proc/self/fd), "" when unknown.
std::string hostPathOf(int fd);
// The root guard for name in the folder dirFd (see guardMutation).
void guardMutationAt(int dirFd, std::string_view name);

// Walks from the file-system root down a logical path, every component opened relative to its
// parent and never through a link.
struct WalkStep {
    const FileStatus& status;
    const std::string& path;  // logical path walked so far ("/" for the root)
    bool root;                // the file-system root itself
    bool last;                // the path's last component
};
struct WalkOptions {
    // Sees the root and each component; false stops the walk with EACCES and the text it put
    // in *why.
    std::function<bool(const WalkStep& step, std::string* why)> check;
    // Missing folders are made with mode 0755.
    bool createFolders = false;
    // A link owned by root in a folder of root's nobody else may write (such as the system's
    // /var/run) is followed.
    bool followRootLinks = false;
    // folder: every component is a folder; item: the last may be anything but a link and is
    // given as an O_PATH descriptor.
    enum class Leaf { folder, item } leaf = Leaf::folder;
};
// The last component's descriptor (the root's for "/"). ELOOP when a link is on the way (text
// "cannot open \"<path>\": it is a symbolic link").
Result<UniqueFd> walkNoFollow(const std::string& logicalPath, const WalkOptions& options = {});

}  // namespace platform
