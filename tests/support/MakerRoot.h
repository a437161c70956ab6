#pragma once
// A machine's applications as their makers install them: each bundle, the items it and its
// helpers write to the common library folders (folder names unlike the identifiers, maker
// folders, updater agents and their programs), the system's own support items, and the install
// history that records what was installed. "~" in a path is the user's home; a path ending in
// "/" is a folder (written with one file inside).

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempRoot.h"

namespace testsupport {

// A launchd job: its list and the program it runs; when `bundleIdentifier` is set the program
// lies in an application bundle (`bundle`) with that identifier and shown name `bundleName`.
struct MakerJob {
    MakerJob(std::string l, std::string p, std::string b = "", std::string id = "",
             std::string n = "")
        : list(std::move(l)), program(std::move(p)), bundle(std::move(b)),
          bundleIdentifier(std::move(id)), bundleName(std::move(n)) {}
    std::string list;
    std::string program;
    std::string bundle;
    std::string bundleIdentifier;
    std::string bundleName;
};

struct MakerApp {
    MakerApp(std::string b, std::string id, std::vector<std::string> i,
             std::vector<MakerJob> j = {}, std::vector<std::string> h = {}, std::string as = "")
        : bundle(std::move(b)), identifier(std::move(id)), items(std::move(i)), jobs(std::move(j)),
          blessedHelpers(std::move(h)), installedAs(std::move(as)) {}
    std::string bundle;      // "/Applications/Brave Browser.app"
    std::string identifier;  // "com.brave.Browser"
    std::vector<std::string> items;
    std::vector<MakerJob> jobs;
    std::vector<std::string> blessedHelpers;  // SMPrivilegedExecutables labels
    std::string installedAs;                  // the name the install history records, or ""
};

// At least 30 applications of at least 20 makers, with what each writes.
const std::vector<MakerApp>& realisticApplications();
// The system's own support items in the common folders (at least 30).
const std::vector<std::string>& appleSupportItems();

// The path with a leading "~" replaced by the home.
std::string inHome(const std::string& path, const std::string& home);

// Writes the bundle, its items and its jobs (with their programs and bundles).
void writeApplication(TempRoot& root, const MakerApp& app);
// Writes the items alone: what the application left behind once its bundle went.
void writeItems(TempRoot& root, const MakerApp& app);
void writeAppleItems(TempRoot& root);
// /Library/Receipts/InstallHistory.plist recording these installs (shown name, identifier) as
// the App Store records them, and a system update.
void writeInstallHistory(TempRoot& root,
                         const std::vector<std::pair<std::string, std::string>>& installs);

}  // namespace testsupport
