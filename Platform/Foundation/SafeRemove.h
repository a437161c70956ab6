#pragma once
// Removal and opening of items as root without following symbolic links anywhere on the way.
//
// Paths are logical absolute paths under the file-system root. Every component below the root
// is opened with O_NOFOLLOW relative to its parent, so a parent swapped for a link after a scan
// makes the operation fail instead of acting on the link's target. Folders are emptied
// bottom-up relative to their own descriptors and never entered through links.

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Foundation/NoFollow.h"

namespace platform {

struct ResourceCache;

struct SafeRemoveResult {
    bool ok = false;
    int error = 0;            // errno of the first failure
    std::string description;  // the failure as text; empty on success
    // The sizes of the files (links, anything but folders) that did go, also when the item as
    // a whole could not: a folder with a mount inside loses everything else.
    std::int64_t removedBytes = 0;
};

// Removes the item (a folder with everything below it). A link is removed itself.
// - The last component is the item's name exactly: folding may find the folders above it,
//   never the item. A missing name fails with ENOENT and "<path> is gone".
// - Nothing on another mount is touched (mount identities are compared, so a bind mount of the
//   same file system counts): an item that is itself a mount point, a bind-mounted file
//   included, fails with EXDEV and "<path> is on another file system"; a mount below is left
//   with everything on it, and the folders above it stay (EXDEV, the same text).
SafeRemoveResult safeRemoveItem(const std::string& logicalPath);

// What a scan saw of an item, folded into one stamp: device, inode and type, and for anything
// but a folder also size and modification time (a folder's contents may change without it
// being another folder). 0: nothing was recorded.
struct ScannedItem {
    std::uint64_t stamp = 0;
    bool operator==(const ScannedItem&) const = default;
};
ScannedItem scannedItemOf(const FileStatus& status);
// The same from what an enumerator read (a URL's resource cache).
ScannedItem scannedItemOf(const ResourceCache& facts);
// The item at the logical path as it is now, not followed.
Result<ScannedItem> scannedItemAt(const std::string& logicalPath);

// safeRemoveItem, but only while the item is still the one scanned; otherwise nothing is
// touched and it fails with ESTALE and "<path> changed since the scan". A zero stamp checks
// nothing.
SafeRemoveResult removeScannedItem(const std::string& logicalPath, ScannedItem scanned);

// Test hook, called by safeRemoveItem before each unlink or rmdir with the logical path of the
// item about to go. A result other than 0 fails that step with the error number instead of
// doing it; the removal goes on with the rest. An empty hook removes it.
using SafeRemoveStepHook = std::function<int(const std::string& logicalPath)>;
void setSafeRemoveStepHook(SafeRemoveStepHook hook);

}  // namespace platform
