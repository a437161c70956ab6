/*
 * Admits a connection's peer as soon as it satisfies one listed requirement; a missing, mistyped
 * or empty list refuses everyone.
 */
#include "Host/PrivilegedEventHelper/ClientCheck.h"

#include "Platform/Security/CodeSigning.h"

namespace eventhelper {

bool isAuthorizedClient(const platform::XPCConnection& connection,
                        const platform::PlistDict& infoPlist, std::string* why) {
    const platform::PlistValue* listed = infoPlist.find(kAuthorizedClientsKey);
    const platform::PlistArray* requirements = listed ? listed->asArray() : nullptr;
    if (!requirements || requirements->empty()) {
        if (why) *why = "the helper names no authorized clients";
        return false;
    }
    // Remains the refusal's reason when the list has entries but none is non-empty text; otherwise
    // the caller gets whatever the last check left here.
    std::string reason = "no requirement text";
    for (const auto& value : *requirements) {
        const std::string* text = value.asString();
        if (!text || text->empty()) continue;
        if (platform::peerSatisfiesRequirement(connection, *text, &reason)) return true;
    }
    if (why) *why = reason;
    return false;
}

}  // namespace eventhelper
