/*
 * Builds the interface description that the service sets on each connection it accepts.
 */
#include "Host/PrivilegedEventHelper/EventProtocol.h"

namespace eventhelper {

platform::XPCInterface exportedInterface() {
    using platform::XPCType;
    platform::XPCInterface iface(kProtocolName);
    iface.addSelector(kGetHelperVersionSelector, {}, 0, {XPCType::string()});
    // The reply's dictionary is optional because CloseHelper, successful tool runs and malformed
    // requests answer without one.
    iface.addSelector(
        kHandleEventSelector, {XPCType::integer(), XPCType::dictionary()}, 2,
        {XPCType::boolean(), XPCType::integer(), XPCType::optional(XPCType::dictionary())});
    iface.addSelector(kUninstallSelector, {}, 0, {XPCType::boolean(), XPCType::string()});
    return iface;
}

}  // namespace eventhelper
