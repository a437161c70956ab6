#include <string_view>

#include "Platform/AppKit/Workspace.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"

namespace platform {

// Application lookup by identifier over the application folders under the root: the first
// ".app" directly inside them, folders in this order and names in byte order.
std::optional<URL> NSWorkspace::URLForApplicationWithBundleIdentifier(
    const std::string& bundleIdentifier) {
    if (bundleIdentifier.empty()) return std::nullopt;
    const std::string folders[] = {"/Applications", "/Applications/Utilities",
                                   "/System/Applications",
                                   "/Users/" + NSUserName() + "/Applications"};
    auto fileManager = FileManager::defaultManager();
    for (const std::string& folder : folders) {
        for (const std::string& name : fileManager->contentsOfDirectory(folder)) {
            if (name.size() <= 4 || std::string_view(name).substr(name.size() - 4) != ".app")
                continue;
            auto bundle = Bundle::bundleWithPath(joinedPath(folder, name));
            if (!bundle) continue;
            std::optional<std::string> identifier = bundle->bundleIdentifier();
            if (identifier && text::caseInsensitiveCompare(*identifier, bundleIdentifier) == 0)
                return URL::fileURLWithPath(joinedPath(folder, name), true);
        }
    }
    return std::nullopt;
}

}  // namespace platform
