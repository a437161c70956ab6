// tessaly-host: the desktop-application stand-in. It sets up the process as the application
// would (file-system root, login name, main bundle) and drives the library.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/UserIdentity.h"
#include "RecordJson.h"
#include "Tessaly/Model/ModuleInformation.h"

namespace {

const char* kUsage =
    "usage: tessaly-host [--root DIR] [--user NAME] [--bundle APP] modules [FILE]\n";

int fail(const std::string& message) {
    std::cerr << "tessaly-host: " << message << "\n";
    return 2;
}

std::string absoluteHostPath(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    return path;
}

// A path given on the command line is a host path. Inside the root it becomes the logical path
// under it; outside, its folder is read as it is (the application's own files).
std::string logicalFromCommandLine(const std::string& hostPath, bool isFolder) {
    std::string abs = absoluteHostPath(hostPath);
    if (auto logical = platform::toLogicalPath(abs); logical && platform::hasFileSystemRoot() &&
                                                     abs.rfind(platform::fileSystemRoot(), 0) == 0)
        return *logical;
    if (platform::hasFileSystemRoot()) {
        std::string folder = isFolder ? abs : abs.substr(0, abs.rfind('/'));
        platform::addPassthroughFolder(folder.empty() ? "/" : folder);
    }
    return abs;
}

int commandModules(const std::vector<std::string>& args) {
    std::string file;
    if (!args.empty()) {
        struct stat st;
        if (::stat(args[0].c_str(), &st) != 0) return fail("cannot read module catalogue " + args[0]);
        file = logicalFromCommandLine(args[0], false);
    } else {
        file = tessaly::ModuleInformation::defaultModuleFile();
        if (file.empty()) return fail("the application bundle has no Feature.plist");
    }
    platform::Error error;
    auto root = platform::readPlistFile(file, &error);
    if (!root) return fail("cannot read module catalogue " + file + ": " + error.localizedDescription);
    if (!root->isDict()) return fail("module catalogue " + file + " is not a dictionary");
    auto modules = tessaly::ModuleInformation::getModule(file);
    std::cout << host::toJson(modules).dump(2) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root, user, bundle = TESSALY_SAMPLE_BUNDLE;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        if (a == "--root") {
            if (!value(root)) return fail("--root needs a folder");
        } else if (a == "--user") {
            if (!value(user)) return fail("--user needs a name");
        } else if (a == "--bundle") {
            if (!value(bundle)) return fail("--bundle needs a path");
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        std::cerr << kUsage;
        return 2;
    }
    if (!root.empty() && !platform::setFileSystemRoot(root)) return fail("no such folder: " + root);
    if (!user.empty()) platform::setUserName(user);
    platform::Bundle::setMain(logicalFromCommandLine(bundle, true));

    std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (command == "modules") return commandModules(rest);
    std::cerr << kUsage;
    return fail("unknown command " + command);
}
