#include "Platform/Security/CodeSigning.h"

#include "Platform/XPC/XPCConnection.h"

namespace platform {

struct CodeRequirement::Node {};

std::optional<CodeIdentity> verifiedCodeIdentity(int, const std::string&, std::string* why) {
    if (why) *why = "code identity is not available";
    return std::nullopt;
}

std::optional<CodeRequirement> CodeRequirement::parse(const std::string&, std::string* error) {
    if (error) *error = "requirement language is not available";
    return std::nullopt;
}

bool CodeRequirement::isSatisfiedBy(const CodeIdentity&) const { return false; }

bool peerSatisfiesRequirement(const XPCConnection&, const std::string&, std::string* why) {
    if (why) *why = "code identity is not available";
    return false;
}

}  // namespace platform
