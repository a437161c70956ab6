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
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/UserIdentity.h"
#include "ScanCommand.h"
#include "Scanners.h"
#include "ShredCommand.h"
#include "UninstallCommand.h"

namespace {

const char* kUsage =
    "usage: tessaly-host [--root DIR] [--user NAME] [--bundle APP] [--catalogue FILE] COMMAND\n"
    "Every path is a host path, relative to the working folder or absolute, and must exist;\n"
    "inside --root DIR it stands for the logical path below DIR. Paths that clean or shred\n"
    "may remove must lie inside the root. A bad path ends the command with status 2.\n";

// With the scanners' table, whose feature numbers come from the catalogue when it loads.
void printUsage(std::ostream& out, const std::string& catalogue) {
    out << kUsage << host::kScanUsage << host::kCleanUsage << host::kHelperUsage
        << host::kShredUsage << host::kMaintenanceUsage << host::kLoginItemUsage
        << host::kUninstallUsage;
    std::string error;
    auto modules = host::loadCatalogue(catalogue, &error);
    out << host::scannerHelp(modules ? *modules : host::Modules{});
}

// The engine works for /Users/NAME: a name with no home under the root would scan nothing.
bool hasHome(const std::string& user) {
    if (user.find('/') != std::string::npos || user == "." || user == "..") return false;
    bool folder = false;
    return platform::FileManager::defaultManager()->fileExists("/Users/" + user, &folder) && folder;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root, user, catalogue, bundle = TESSALY_SAMPLE_BUNDLE;
    bool help = false;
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
            help = true;
        } else {
            break;
        }
    }
    if (!root.empty() && !platform::setFileSystemRoot(root))
        return host::fail("no such folder: " + root);
    std::string error;
    auto bundlePath = host::pathFromCommandLine(bundle, host::PathUse::Read, &error);
    if (!bundlePath) return host::fail("--bundle: " + error);
    platform::Bundle::setMain(*bundlePath);
    if (help || i >= args.size()) {
        printUsage(help ? std::cout : std::cerr, catalogue);
        return help ? 0 : 2;
    }
    if (!user.empty()) {
        if (!hasHome(user))
            return host::fail("--user " + user + ": no home folder /Users/" + user +
                              " under the root");
        platform::setUserName(user);
    }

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
    return host::fail("unknown command " + command + " (see --help)");
}
