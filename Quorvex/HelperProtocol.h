#pragma once
// The service's exported protocol, as the XPC layer checks it.

#include "Platform/XPC/XPCInterface.h"

namespace quorvex {

inline constexpr const char* helperProtocolName = "HelperProtocol";

inline constexpr const char* kConnectWithEndpointSelector = "connectWithEndpointReply:";
inline constexpr const char* kGetVersionSelector = "getVersionWithReply:";
inline constexpr const char* kUninstallSelector = "uninstall";
inline constexpr const char* kExitWithCodeSelector = "exitWithCode:";
inline constexpr const char* kOperationSelector = "operationWithFolders:reply:type:moduleIndex:";

// connectWithEndpointReply: () -> (endpoint dictionary); getVersionWithReply: () -> (string);
// uninstall (); exitWithCode: (integer); operationWithFolders:reply:type:moduleIndex:
// (dictionary, integer, integer) -> (reply dictionary); the service itself checks that the
// dictionary maps strings to arrays of integers.
platform::XPCInterface helperProtocolInterface();

}  // namespace quorvex
