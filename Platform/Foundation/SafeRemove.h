#pragma once
// Removal and opening of items as root without following symbolic links anywhere on the way.
//
// Paths are logical absolute paths under the file-system root. Every component below the root
// is opened with O_NOFOLLOW relative to its parent, so a parent swapped for a link after a scan
// makes the operation fail instead of acting on the link's target. Folders are emptied
// bottom-up relative to their own descriptors and never entered through links.

#include <functional>
#include <string>

#include "Platform/Foundation/NoFollow.h"

namespace platform {

struct SafeRemoveResult {
    bool ok = false;
    int error = 0;            // errno of the first failure
    std::string description;  // the failure as text; empty on success
};

// Removes the item (a folder with everything below it). A link is removed itself.
SafeRemoveResult safeRemoveItem(const std::string& logicalPath);

// Test hook, called by safeRemoveItem before each unlink or rmdir with the logical path of the
// item about to go. A result other than 0 fails that step with the error number instead of
// doing it; the removal goes on with the rest. An empty hook removes it.
using SafeRemoveStepHook = std::function<int(const std::string& logicalPath)>;
void setSafeRemoveStepHook(SafeRemoveStepHook hook);

}  // namespace platform
