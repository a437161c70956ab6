/*
 * Hands out one process-wide workspace: the installed one, else a built-in one made on first need
 * and kept.
 */
#include "Platform/AppKit/Workspace.h"

#include <mutex>

namespace platform {

namespace {
std::mutex gWorkspaceMutex;  // guards gInstalled
std::shared_ptr<NSWorkspace> gInstalled;
}  // namespace

std::shared_ptr<NSWorkspace> NSWorkspace::sharedWorkspace() {
    std::lock_guard<std::mutex> lock(gWorkspaceMutex);
    // The caller becomes a co-owner, so replacing the workspace leaves this one alive.
    if (gInstalled) return gInstalled;
    static const auto builtIn = std::make_shared<NSWorkspace>();
    return builtIn;
}

void NSWorkspace::setSharedWorkspace(std::shared_ptr<NSWorkspace> workspace) {
    std::lock_guard<std::mutex> lock(gWorkspaceMutex);
    gInstalled = std::move(workspace);
}

}  // namespace platform
