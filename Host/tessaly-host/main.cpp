// tessaly-host: the desktop-application stand-in. It sets up the process as the application
// would (file-system root, login name, main bundle) and drives the library.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "CleanCommand.h"
#include "HelperCommand.h"
#include "LoginItemCommand.h"
#include "MaintenanceCommand.h"
#include "Options.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/TerminationCleanup.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "ScanCommand.h"
#include "Scanners.h"
#include "ShredCommand.h"
#include "Tessaly/Units/TerminalUtils.h"
#include "UninstallCommand.h"

namespace {

const char* kUsage =
    "usage: tessaly-host [--root DIR] [--user NAME] [--bundle APP] [--catalogue FILE]\n"
    "                    [--tool-deadline SECONDS] COMMAND\n"
    "       tessaly-host --version | help | COMMAND --help\n"
    "--user NAME is the login name by default. A scan or clean that reads or writes under the\n"
    "home, and the library's log, need /Users/NAME under the root; modules, shred, helper,\n"
    "helper-tools, task dns|spotlight|free-ram and a scan of a --path outside the home do not.\n"
    "Every path is a host path, relative to the working folder or absolute, and must exist;\n"
    "inside --root DIR it stands for the logical path below DIR. Paths that clean or shred\n"
    "may remove must lie inside the root. A bad path ends the command with status 2.\n"
    "A command-line tool the engine runs (mdfind, mdls, launchctl, ...) that has not ended\n"
    "after --tool-deadline seconds (60 by default) is ended, and the command fails with status\n"
    "1 and a line naming it.\n";

// Every command's entries, in the order the help shows them.
std::string commandsUsage() {
    return std::string(host::kScanUsage) + host::kCleanUsage + host::kHelperUsage +
           host::kShredUsage + host::kMaintenanceUsage + host::kLoginItemUsage +
           host::kUninstallUsage;
}

// The entries of one command: those whose first line names it ("  task dns|spotlight", "  task
// free-ram|..."), each with the lines indented below it.
std::string usageOf(const std::string& command) {
    const std::string all = commandsUsage();
    std::string out;
    bool taking = false;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end + 1;
        const std::string line = all.substr(at, end - at);
        if (line.size() > 2 && line[2] != ' ') {
            const std::string head = "  " + command;
            taking =
                line.rfind(head, 0) == 0 && (line.size() == head.size() ||
                                             line[head.size()] == ' ' || line[head.size()] == '\n');
        }
        if (taking) out += line;
        at = end;
    }
    return out;
}

// With the scanners' table, whose feature numbers come from the catalogue when it loads. With a
// command, that command's entries alone (and the table for scan and clean).
void printUsage(std::ostream& out, const std::string& catalogue, const std::string& command) {
    if (command.empty())
        out << kUsage << commandsUsage();
    else
        out << "usage: tessaly-host [options] " << command << " ...\n"
            << usageOf(command)
            << "(tessaly-host --help gives the options before COMMAND and every command)\n";
    if (!command.empty() && command != "scan" && command != "clean") return;
    std::string error;
    auto modules = host::loadCatalogue(catalogue, &error);
    out << host::scannerHelp(modules ? *modules : host::Modules{});
}

// The engine works for /Users/NAME: a name with no home under the root would scan nothing.
bool hasHome(const std::string& user) {
    if (user.find('/') != std::string::npos || user == "." || user == "..") return false;
    return host::isFolder("/Users/" + user);
}

std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Whether the command reads or writes under the user's home. A folder scan of a --path outside
// the home, the catalogue, shred and the helper's commands do not; the command itself reports a
// scanner, a task or a path it does not know.
bool needsHome(const std::string& command, const std::vector<std::string>& rest,
               const std::string& user) {
    if (command == "modules" || command == "shred" || command == "helper" ||
        command == "helper-tools")
        return false;
    if (command == "task") return !rest.empty() && (rest[0] == "mail" || rest[0] == "purgeable");
    if (command != "scan" && command != "clean") return true;
    const host::Scanner* scanner = rest.empty() ? nullptr : host::scannerNamed(rest[0]);
    if (!scanner) return false;
    if (!scanner->needsFolder) return true;
    // Any of the folders of --path (duplicates and similar take several).
    const std::string home = lowered("/Users/" + user);
    for (size_t k = 0; k + 1 < rest.size(); ++k) {
        if (rest[k] != "--path") continue;
        std::string error;
        auto logical = host::pathFromCommandLine(rest[k + 1], host::PathUse::Read, &error);
        if (!logical) continue;
        // The volume folds case: "/users/ALICE" is the home too.
        const std::string folder = lowered(*logical);
        if (folder == home || folder.rfind(home + "/", 0) == 0 ||
            home.rfind(folder + "/", 0) == 0 || folder == "/")
            return true;
    }
    return false;
}

bool wantsHelp(const std::vector<std::string>& rest) {
    return std::any_of(rest.begin(), rest.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

const char* const kCommands[] = {"modules", "scan",         "clean", "helper",      "shred",
                                 "plugin",  "helper-tools", "task",  "permissions", "login-item"};

bool knownCommand(const std::string& command) {
    return std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
}

int run(const std::string& command, const std::vector<std::string>& rest,
        const std::string& catalogue) {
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root, user, catalogue, bundle = TESSALY_SAMPLE_BUNDLE;
    bool help = false, rootGiven = false, userGiven = false;
    std::vector<std::string> seen;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        const bool single = a == "--root" || a == "--user" || a == "--bundle" ||
                            a == "--catalogue" || a == "--tool-deadline";
        if (single) {
            if (std::find(seen.begin(), seen.end(), a) != seen.end())
                return host::fail(a + " is given twice");
            seen.push_back(a);
        }
        if (a == "--root") {
            // An empty folder name is no folder, not "/".
            if (!value(root) || root.empty()) return host::fail("--root needs a folder");
            rootGiven = true;
        } else if (a == "--user") {
            if (!value(user) || user.empty()) return host::fail("--user needs a name");
            userGiven = true;
        } else if (a == "--bundle") {
            if (!value(bundle) || bundle.empty()) return host::fail("--bundle needs a path");
        } else if (a == "--catalogue") {
            if (!value(catalogue) || catalogue.empty())
                return host::fail("--catalogue needs a file");
        } else if (a == "--tool-deadline") {
            std::string text;
            auto seconds = value(text) ? host::parseSeconds(text) : std::nullopt;
            if (!seconds || *seconds <= 0 || *seconds > 86400)
                return host::fail("--tool-deadline needs seconds (more than 0, at most 86400)");
            tessaly::TerminalUtils::setToolDeadline(
                std::chrono::milliseconds(static_cast<long long>(*seconds * 1000 + 0.5)));
        } else if (a == "-h" || a == "--help") {
            help = true;
        } else if (a == "--version") {
            if (i + 1 < args.size())
                return host::fail("--version takes no argument " + host::shown(args[i + 1]));
            std::cout << "tessaly-host " << TESSALY_VERSION << "\n";
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            return host::fail("unknown option " + host::shown(a) + " (see --help)");
        } else {
            break;
        }
    }
    if (i < args.size() && args[i].empty()) return host::fail("unknown command \"\" (see --help)");
    const std::string command = i < args.size() ? args[i] : std::string();
    const std::vector<std::string> rest =
        i < args.size()
            ? std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end())
            : std::vector<std::string>();
    const bool wantsUsage = help || command == "help" || (!command.empty() && wantsHelp(rest));
    // "help COMMAND" and "COMMAND --help" show that command's entries.
    const std::string helpOn = command == "help" ? (rest.empty() ? "" : rest[0]) : command;
    if (command == "help" && rest.size() > 1)
        return host::fail("help takes one COMMAND, not " + host::shown(rest[1]));
    if ((wantsUsage ? !helpOn.empty() && !knownCommand(helpOn)
                    : !command.empty() && !knownCommand(command)))
        return host::fail("unknown command " + host::shown(wantsUsage ? helpOn : command) +
                          " (see --help)");

    // The root and the bundle, which the help's scanner table reads too.
    auto setUp = [&]() -> std::optional<int> {
        if (rootGiven && !platform::setFileSystemRoot(root))
            return host::fail(platform::canonicalHostPath(root)
                                  ? "--root " + root + " is not a folder"
                                  : "no such folder: " + root);
        std::string error;
        auto bundlePath = host::pathFromCommandLine(bundle, host::PathUse::Read, &error);
        if (!bundlePath) return host::fail("--bundle: " + error);
        platform::Bundle::setMain(*bundlePath);
        return std::nullopt;
    };
    if (wantsUsage || command.empty()) {
        if (auto status = setUp()) return *status;
        printUsage(wantsUsage ? std::cout : std::cerr, catalogue, wantsUsage ? helpOn : "");
        return wantsUsage ? 0 : 2;
    }
    // Each command reads its options before it asks for these, so bad use is said first.
    // Nothing is written under the root before the home is known to be there: the library's
    // log lies in it.
    host::setReadyCheck([&]() -> std::optional<int> {
        if (auto status = setUp()) return status;
        if (!userGiven) user = platform::NSUserName();
        if ((userGiven || needsHome(command, rest, user)) && !hasHome(user))
            return host::fail((userGiven ? "--user " : "the login name ") + host::shown(user) +
                              ": no home folder /Users/" + host::shown(user) + " under the root" +
                              (userGiven ? "" : " (give --user NAME)"));
        if (userGiven) platform::setUserName(user);
        // A Ctrl-C or a kill ends the tools the engine started (each leads a group of its
        // own), and takes away the files it marked.
        platform::installTerminationCleanup();
        return std::nullopt;
    });
    const int status = run(command, rest, catalogue);
    // A tool ended by its deadline gave no answer: what the command showed lacks it.
    const auto late = tessaly::TerminalUtils::timedOutTools();
    for (const auto& tool : late)
        host::fail(tessaly::TerminalUtils::timeoutText(tool) + " and was ended");
    return late.empty() ? status : 1;
}
