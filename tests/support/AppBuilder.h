#pragma once
// Application bundles for tests: `makeApp` writes <path>/Contents/Info.plist and an executable
// of the given size at <path>/Contents/MacOS/<name>. An empty identifier or display name leaves
// that key out of the Info.plist.

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Encoding/PropertyList.h"
#include "tests/support/TempRoot.h"

namespace testsupport {

void makeApp(TempRoot& root, std::string_view path, std::string_view identifier,
             std::string_view displayName, std::int64_t bytes,
             platform::PlistFormat format = platform::PlistFormat::XML);

// A binary property list of about 16 KB whose root dictionary holds `top` and, under "Shared",
// two levels of arrays that name one shared array over and over: close to four million values
// once expanded, just within the general limits (checkPlistShape with PlistLimits{} passes).
std::string sharedReferencePlist(const platform::PlistDict& top);

// An application whose executable is a copy of the build's waiting program, which runs until
// it gets SIGTERM: makeApp's bundle with that executable (at Contents/MacOS unless `folder`
// names another folder of Contents).
void makeWaitingApp(TempRoot& root, std::string_view path, std::string_view identifier,
                    std::string_view folder = "MacOS");

}  // namespace testsupport
