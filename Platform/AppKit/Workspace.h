#pragma once
// The workspace: finding applications by identifier, the user's running applications, opening
// a bundle. One shared workspace; tests install a recording one in its place.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/URL.h"

namespace platform {

// One running application of the current user.
class NSRunningApplication {
  public:
    virtual ~NSRunningApplication() = default;
    virtual std::optional<std::string> bundleIdentifier() const = 0;
    // Asks the application to quit; false when the request could not be sent.
    virtual bool terminate() = 0;
};

class NSWorkspace {
  public:
    virtual ~NSWorkspace() = default;

    // The installed workspace, or the built-in one over the file-system root.
    static std::shared_ptr<NSWorkspace> sharedWorkspace();
    // Installs a workspace in place of the built-in one; null restores the built-in one.
    static void setSharedWorkspace(std::shared_ptr<NSWorkspace> workspace);

    // The ".app" bundle whose identifier equals the text, ignoring case; null when none is
    // installed in the application folders.
    virtual std::optional<URL> URLForApplicationWithBundleIdentifier(
        const std::string& bundleIdentifier);
    virtual std::vector<std::shared_ptr<NSRunningApplication>> runningApplications();
    // Starts the bundle at the URL; false when it could not be started.
    virtual bool openURL(const URL& url);
};

}  // namespace platform
