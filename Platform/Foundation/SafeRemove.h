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
};

// Removes the item (a folder with everything below it). A link is removed itself. A folder of
// another device mounted below is left with everything on it (EXDEV).
SafeRemoveResult safeRemoveItem(const std::string& logicalPath);

// safeRemoveItem, but only while the item is still the one scanned (stillScanned); otherwise
// nothing is touched and it fails with ESTALE and "<path> changed since the scan". A record
// with nothing recorded checks nothing.
SafeRemoveResult removeScannedItem(const std::string& logicalPath, const ScanRecord& scanned);

// Test hook, called by safeRemoveItem before each unlink or rmdir with the logical path of the
// item about to go. A result other than 0 fails that step with the error number instead of
// doing it; the removal goes on with the rest. An empty hook removes it.
using SafeRemoveStepHook = std::function<int(const std::string& logicalPath)>;
void setSafeRemoveStepHook(SafeRemoveStepHook hook);

}  // namespace platform
