#include "tests/support/AppBuilder.h"

#include <sys/stat.h>

namespace testsupport {

void makeApp(TempRoot& root, std::string_view path, std::string_view identifier,
             std::string_view displayName, std::int64_t bytes, platform::PlistFormat format) {
    std::string bundle(path);
    std::string name = bundle.substr(bundle.rfind('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
        name.resize(name.size() - 4);
    platform::PlistDict info;
    if (!identifier.empty()) info.set("CFBundleIdentifier", std::string(identifier));
    if (!displayName.empty()) info.set("CFBundleDisplayName", std::string(displayName));
    info.set("CFBundleExecutable", name);
    auto bytesOfInfo = platform::serializePlist(platform::PlistValue(std::move(info)), format);
    if (!bytesOfInfo) {
        ADD_FAILURE() << "cannot serialise the Info.plist of " << bundle;
        return;
    }
    root.writeFile(bundle + "/Contents/Info.plist", *bytesOfInfo);
    const std::string executable = bundle + "/Contents/MacOS/" + name;
    root.writeFile(executable, bytes);
    root.chmod(executable, 0755);
}

}  // namespace testsupport
