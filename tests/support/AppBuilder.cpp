#include "tests/support/AppBuilder.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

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

void makeWaitingApp(TempRoot& root, std::string_view path, std::string_view identifier,
                    std::string_view folder) {
    makeApp(root, path, identifier, "", 0);
    std::ifstream in(TESSALY_BINARY_DIR "/tessaly-waiting-app", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in || bytes.str().empty()) {
        ADD_FAILURE() << "no waiting program in the build";
        return;
    }
    std::string bundle(path);
    std::string name = bundle.substr(bundle.rfind('/') + 1);
    name.resize(name.size() - 4);
    const std::string macOS = bundle + "/Contents/MacOS/" + name;
    const std::string executable = bundle + "/Contents/" + std::string(folder) + "/" + name;
    if (executable != macOS) root.remove(macOS);
    root.writeFile(executable, bytes.str());
    root.chmod(executable, 0755);
}

}  // namespace testsupport
