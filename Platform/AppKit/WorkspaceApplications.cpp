#include "Platform/AppKit/Workspace.h"

namespace platform {

// Application lookup by identifier over the application folders under the root.
std::optional<URL> NSWorkspace::URLForApplicationWithBundleIdentifier(const std::string&) {
    return std::nullopt;
}

}  // namespace platform
