#pragma once
// Maintenance requests to the privileged helper, shared by the plug-in operations and the
// optimisation tasks: the helper under the application's service name, and one request whose
// sender hears of a break.

#include <functional>
#include <memory>
#include <string>

#include "Platform/Encoding/PropertyList.h"
#include "Tessaly/Helper/HelperProtocol.h"

namespace tessaly::maintenance {

// The helper proxy for the main bundle's identifier + "Helper" (may install the helper and
// wait for the user); null when no proxy can be had or the bundle has no identifier, with the
// reason in *why when one is given.
std::shared_ptr<HelperProtocol> getHelper(std::string* why = nullptr);

// Sends event Maintenance with the dictionary. Exactly one of `reply` and `broken` runs, later:
// `broken` when the message cannot be delivered or its reply block goes unanswered (the
// connection broke), on whichever thread learns of it.
void send(const std::shared_ptr<HelperProtocol>& proxy, platform::PlistDict eventDict,
          HelperEventReply reply, std::function<void()> broken);
// The same, `broken` told why: the failure's text (the helper's refusal), or "" when the reply
// block went unanswered.
void send(const std::shared_ptr<HelperProtocol>& proxy, platform::PlistDict eventDict,
          HelperEventReply reply, std::function<void(const std::string& why)> broken);

}  // namespace tessaly::maintenance
