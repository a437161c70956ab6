#pragma once
// The helper program: its own information list, the listener under its service name, and the
// main run loop until CloseHelper.

#include <string>
#include <vector>

#include "Platform/Encoding/PropertyList.h"

namespace eventhelper {

// The information list embedded in the running executable (section or sidecar file, see
// Platform/ServiceManagement/EmbeddedPlist.h); empty when it carries none.
platform::PlistDict ownInfoPlist();

// The whole program: arguments as main got them ("--platform-root DIR" first in test runs
// started by launchd). Returns the exit status.
int runHelperProgram(std::vector<std::string> arguments);

}  // namespace eventhelper
