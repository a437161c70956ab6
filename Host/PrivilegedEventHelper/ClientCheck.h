#pragma once
// Who may talk to the helper: the application the helper was built for, recognised by the
// code identity of the executable running at the other end of the connection.

#include <string>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/XPC/XPCConnection.h"

namespace eventhelper {

// The key of the helper's own information list naming its clients: an array of requirement
// texts ("identifier \"com.velmora.Klarevo\" and anchor apple generic and ..."); a client must
// satisfy one of them.
inline constexpr const char* kAuthorizedClientsKey = "SMAuthorizedClients";

// True when the peer of the server-side connection satisfies one of the requirements that
// infoPlist lists under SMAuthorizedClients. A list without usable requirements lets nobody in.
bool isAuthorizedClient(const platform::XPCConnection& connection,
                        const platform::PlistDict& infoPlist, std::string* why = nullptr);

}  // namespace eventhelper
