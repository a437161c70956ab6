#include "Platform/AppKit/Workspace.h"

namespace platform {

// The current user's processes that run from an ".app" under the root, and starting bundles.
std::vector<std::shared_ptr<NSRunningApplication>> NSWorkspace::runningApplications() {
    return {};
}

bool NSWorkspace::openURL(const URL&) {
    return false;
}

}  // namespace platform
