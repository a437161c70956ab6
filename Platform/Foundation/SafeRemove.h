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
#include "Platform/Foundation/ScanRecord.h"

namespace platform {

struct SafeRemoveResult {
    bool ok = false;
    int error = 0;            // errno of the first failure
    std::string description;  // the failure as text; empty on success
    // The sizes of the files (links, anything but folders) that did go, also when the item as
    // a whole could not: a folder with a mount inside loses everything else.
    std::int64_t removedBytes = 0;
    // The first failure was a protected location (kBelongsToTheSystemError, "“<name>” belongs
    // to the system").
    bool belongsToTheSystem = false;
};

// Removes the item (a folder with everything below it). A link is removed itself.
// - The last component is the item's name exactly: folding may find the folders above it,
//   never the item. A missing name fails with ENOENT and "<path> is gone".
// - Nothing on another mount is touched (mount identities are compared, so a bind mount of the
//   same file system counts): an item that is itself a mount point, a bind-mounted file
//   included, fails with EXDEV and "<path> is on another file system"; a mount below is left
//   with everything on it, and the folders above it stay (EXDEV, the same text).
// - Nothing at or below a protected location (ProtectedLocations.h) is touched: the item itself
//   fails with kBelongsToTheSystemError and "“<name>” belongs to the system"; one found below
//   is left, and the folders above it stay (the same text, with its name).
SafeRemoveResult safeRemoveItem(const std::string& logicalPath);

// safeRemoveItem for an item of the product's own work (a file in its support folder) or its
// own installation: only the system's locations are protected.
SafeRemoveResult safeRemoveOwnItem(const std::string& logicalPath);

// safeRemoveItem, but only while the item is still the one scanned (stillScanned); otherwise
// nothing is touched and it fails with ESTALE and "<path> changed since the scan". A record
// with nothing recorded matches nothing (ESTALE, "<path> has no record of the scan").
// safeRemoveItem alone is for paths the user named and for the program's own files.
SafeRemoveResult removeScannedItem(const std::string& logicalPath, const ScanRecord& scanned);

// Test hook, called by safeRemoveItem before each unlink or rmdir with the logical path of the
// item about to go. A result other than 0 fails that step with the error number instead of
// doing it; the removal goes on with the rest. An empty hook removes it.
using SafeRemoveStepHook = std::function<int(const std::string& logicalPath)>;
void setSafeRemoveStepHook(SafeRemoveStepHook hook);

}  // namespace platform
