/*
 * Runs tccutil to reset one permission and judges the outcome from its printed words as well as
 * its exit. The yes-or-no form only asks whether the failure text is empty, so both forms run the
 * same checks and the same command.
 */
#include "Tessaly/Units/PermissionReset.h"

#include "Platform/Text/Text.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {

bool PermissionReset::isUsableBundleIdentifier(const std::string& bundleIdentifier) {
    return !bundleIdentifier.empty() && bundleIdentifier.front() != '-' &&
           bundleIdentifier.find('\0') == std::string::npos;
}

bool PermissionReset::reset(const std::string& service, const std::string& bundleIdentifier) {
    return resetFailure(service, bundleIdentifier).empty();
}

std::string PermissionReset::resetFailure(const std::string& service,
                                          const std::string& bundleIdentifier) {
    const std::string tool = "/usr/bin/tccutil";
    if (!isUsableBundleIdentifier(bundleIdentifier))
        return tool + " was not run: the bundle identifier is empty or could be read as an option";
    if (service.empty() || service.front() == '-' || service.find('\0') != std::string::npos)
        return tool + " was not run: the service has no name it knows";
    const TerminalUtils::Outcome result = TerminalUtils::run(tool, {"reset", service, bundleIdentifier});
    if (std::string why = TerminalUtils::failureText(tool, result); !why.empty()) return why;
    std::string output = platform::text::lowercased(result.text);
    const std::string identifier = platform::text::lowercased(bundleIdentifier);
    // Each search starts again at the front, so an identifier formed by joining the remains is
    // removed too. The loop ends because the identifier was checked as not empty above; an empty
    // one would be found forever. Without this step an error echoing "com.true.app" would pass as
    // success.
    for (size_t at; (at = output.find(identifier)) != std::string::npos;)
        output.erase(at, identifier.size());
    if (output.find("true") != std::string::npos || output.find("success") != std::string::npos)
        return "";
    return tool + " did not report the reset as done";
}

}  // namespace tessaly
