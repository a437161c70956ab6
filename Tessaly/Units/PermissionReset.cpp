#include "Tessaly/Units/PermissionReset.h"

#include "Platform/Foundation/Text.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {

bool PermissionReset::isUsableBundleIdentifier(const std::string& bundleIdentifier) {
    return !bundleIdentifier.empty() && bundleIdentifier.front() != '-' &&
           bundleIdentifier.find('\0') == std::string::npos;
}

bool PermissionReset::reset(const std::string& service, const std::string& bundleIdentifier) {
    if (!isUsableBundleIdentifier(bundleIdentifier) || service.empty() || service.front() == '-' ||
        service.find('\0') != std::string::npos)
        return false;
    const TerminalUtils::Outcome result =
        TerminalUtils::run("/usr/bin/tccutil", {"reset", service, bundleIdentifier});
    if (!result.answered()) return false;
    std::string output = platform::text::lowercased(result.text);
    const std::string identifier = platform::text::lowercased(bundleIdentifier);
    for (size_t at; (at = output.find(identifier)) != std::string::npos;)
        output.erase(at, identifier.size());
    return output.find("true") != std::string::npos || output.find("success") != std::string::npos;
}

}  // namespace tessaly
