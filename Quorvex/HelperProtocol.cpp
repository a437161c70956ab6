#include "Quorvex/HelperProtocol.h"

namespace quorvex {

platform::XPCInterface helperProtocolInterface() {
    using platform::XPCType;
    platform::XPCInterface iface(helperProtocolName);
    iface.addSelector(kConnectWithEndpointSelector, {}, 0, {XPCType::dictionary()});
    iface.addSelector(kGetVersionSelector, {}, 0, {XPCType::string()});
    iface.addSelector(kUninstallSelector, {});
    iface.addSelector(kExitWithCodeSelector, {XPCType::integer()});
    iface.addSelector(kOperationSelector,
                      // Any dictionary: the service refuses a malformed one with a failure
                      // reply instead of the layer dropping the connection.
                      {XPCType::dictionary(), XPCType::integer(), XPCType::integer()}, 1,
                      {XPCType::dictionary()});
    return iface;
}

}  // namespace quorvex
