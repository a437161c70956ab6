#pragma once
// Removal and opening of items as root without following symbolic links anywhere on the way.
//
// Paths are logical absolute paths under the file-system root. Every component below the root
// is opened with O_NOFOLLOW relative to its parent, so a parent swapped for a link after a scan
// makes the operation fail instead of acting on the link's target. Folders are emptied
// bottom-up relative to their own descriptors and never entered through links.

#include <functional>
#include <string>

namespace platform {

struct SafeRemoveResult {
    bool ok = false;
    int error = 0;            // errno of the first failure
    std::string description;  // the failure as text; empty on success
};

// Removes the item (a folder with everything below it). A link is removed itself.
SafeRemoveResult safeRemoveItem(const std::string& logicalPath);

// Opens the parent folder of the path without following links and gives the last component.
// -1 with errno set on failure (also for the root itself, ".", ".." or empty components).
int openParentNoFollow(const std::string& logicalPath, std::string* leafName);

// Opens the item itself with `flags` | O_NOFOLLOW | O_CLOEXEC through openParentNoFollow.
int openNoFollow(const std::string& logicalPath, int flags, int mode = 0);

// Renames fromName in the folder fromDir to toName in toDir, never over an existing item:
// renameat2 with RENAME_NOREPLACE, or where the file system refuses that flag, a look under the
// target folder's descriptor and then a plain rename. 0, or the error number (EEXIST when the
// target exists).
int renameNoReplaceAt(int fromDir, const std::string& fromName, int toDir,
                      const std::string& toName);
// Test hook: renameNoReplaceAt acts as on a file system without RENAME_NOREPLACE.
void setRenameNoReplaceUnsupportedForTesting(bool unsupported);

// Test hook, called by safeRemoveItem before each unlink or rmdir with the logical path of the
// item about to go. A result other than 0 fails that step with the error number instead of
// doing it; the removal goes on with the rest. An empty hook removes it.
using SafeRemoveStepHook = std::function<int(const std::string& logicalPath)>;
void setSafeRemoveStepHook(SafeRemoveStepHook hook);

}  // namespace platform
