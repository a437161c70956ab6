#pragma once
// Name rules the uninstaller's searches share (internal to the uninstaller).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace tessaly::uninstall {

inline constexpr const char* kSharedFolder = "/Users/Shared";

// The text as the name tests compare it: canonically decomposed (NFD).
std::string comparable(std::string_view s);
std::string trimmedPath(std::string path);  // without trailing "/"
std::string lastComponent(const std::string& path);
std::string parentPath(const std::string& path);
// The item's owner (the item itself, not a link's target) is the current user.
bool ownedByUser(const std::string& path);
// The file URL of an item as itself: a link is never taken for the folder it points to.
URL itemURL(const std::string& path);
// An item directly in "/Users/Shared" that the user does not own.
bool sharedByOthers(const std::string& path);
// The visible items directly inside the common folders, folder by folder in list order and by
// name within one; nothing inside a subfolder or package.
std::vector<std::string> commonFolderItems();

// How one application's name and bundle identifier match item names.
struct Matcher {
    bool hasIdentifier = false;  // no bundle or no identifier: it matches nothing
    std::string rawIdentifier;
    std::string identifier;  // comparable
    std::string name;        // comparable
    // The length of the longer of its name and identifier that `name` (comparable) begins
    // with, 0 when neither; isFolder is asked only when the rule needs it.
    size_t claim(const std::string& name, const std::function<bool()>& isFolder) const;
};

// The matcher of the bundle at appPath, named by `title` when given, else by its localized
// name (the file name without its extension when the platform has none).
Matcher matcherFor(const std::string& appPath, const std::optional<std::string>& title);

}  // namespace tessaly::uninstall
