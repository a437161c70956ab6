// tessaly-host: the desktop-application stand-in. It sets up the process as the application
// would (file-system root, login name, main bundle) and drives the library.
#include <iostream>
#include <string>
#include <vector>

#include "CleanCommand.h"
#include "HelperCommand.h"
#include "LoginItemCommand.h"
#include "MaintenanceCommand.h"
#include "Options.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/UserIdentity.h"
#include "ScanCommand.h"
#include "ShredCommand.h"
#include "UninstallCommand.h"

namespace {

const char* kUsage =
    "usage: tessaly-host [--root DIR] [--user NAME] [--bundle APP] [--catalogue FILE] COMMAND\n"
    "Every path is a host path, relative to the working folder or absolute, and must exist;\n"
    "inside --root DIR it stands for the logical path below DIR. Paths that clean or shred\n"
    "may remove must lie inside the root. A bad path ends the command with status 2.\n";

void printUsage(std::ostream& out) {
    out << kUsage << host::kScanUsage << host::kCleanUsage << host::kHelperUsage
        << host::kShredUsage << host::kMaintenanceUsage << host::kLoginItemUsage
        << host::kUninstallUsage;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root, user, catalogue, bundle = TESSALY_SAMPLE_BUNDLE;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        if (a == "--root") {
            if (!value(root)) return host::fail("--root needs a folder");
        } else if (a == "--user") {
            if (!value(user)) return host::fail("--user needs a name");
        } else if (a == "--bundle") {
            if (!value(bundle)) return host::fail("--bundle needs a path");
        } else if (a == "--catalogue") {
            if (!value(catalogue)) return host::fail("--catalogue needs a file");
        } else if (a == "-h" || a == "--help") {
            printUsage(std::cout);
            return 0;
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        printUsage(std::cerr);
        return 2;
    }
    if (!root.empty() && !platform::setFileSystemRoot(root))
        return host::fail("no such folder: " + root);
    if (!user.empty()) platform::setUserName(user);
    std::string error;
    auto bundlePath = host::pathFromCommandLine(bundle, host::PathUse::Read, &error);
    if (!bundlePath) return host::fail("--bundle: " + error);
    platform::Bundle::setMain(*bundlePath);

    std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (command == "modules") return host::commandModules(rest, catalogue);
    if (command == "scan") return host::commandScan(rest, catalogue);
    if (command == "clean") return host::commandClean(rest, catalogue);
    if (command == "helper") return host::commandHelper(rest);
    if (command == "shred") return host::commandShred(rest);
    if (command == "plugin") return host::commandPlugin(rest);
    if (command == "helper-tools") return host::commandHelperTools(rest);
    if (command == "task") return host::commandTask(rest);
    if (command == "permissions") return host::commandPermissions(rest);
    if (command == "login-item") return host::commandLoginItem(rest);
    printUsage(std::cerr);
    return host::fail("unknown command " + command);
}
