#pragma once
// Takes back one privacy permission of an application with the system's tccutil, shared by
// the privacy cleaner and the uninstaller's tools.

#include <string>

namespace tessaly {

class PermissionReset {
  public:
    // An identifier tccutil could read as an option (a leading "-"), one holding a NUL, or
    // the empty text is never passed to it.
    static bool isUsableBundleIdentifier(const std::string& bundleIdentifier);

    // Runs "/usr/bin/tccutil reset <service> <bundleIdentifier>" (no shell) and waits. Done
    // when it exits with status 0 and its output, in lower case and with the identifier taken
    // out (an error message may echo it), holds "true" or "success".
    static bool reset(const std::string& service, const std::string& bundleIdentifier);
    // The same run, with why the permission was not reset: "" when it was, else a line naming
    // tccutil and how it failed (not started, ended by its deadline, an error status, no word
    // of success) or why it was not run.
    static std::string resetFailure(const std::string& service,
                                    const std::string& bundleIdentifier);
};

}  // namespace tessaly
