#include "Tessaly/ToolKits/LoginItemsAndLauchAgentsService.h"

#include <algorithm>
#include <memory>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/RegularExpression.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/Security/Administrators.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {

namespace {

using Service = LoginItemsAndLauchAgentsService;

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(separator, from);
        if (at == std::string::npos) break;
        out.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
    out.push_back(text.substr(from));
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The first two components joined again; none for fewer than two.
std::optional<std::string> vendorKey(const std::string& identifier) {
    auto parts = split(identifier, ".");
    if (parts.size() < 2) return std::nullopt;
    return parts[0] + "." + parts[1];
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r";
    size_t from = text.find_first_not_of(blanks);
    if (from == std::string::npos) return "";
    return text.substr(from, text.find_last_not_of(blanks) - from + 1);
}

// The kind of a block by its header, none for a block this service does not read.
std::optional<Service::LoginItemDisableStatus> blockKind(const std::string& header) {
    if (header == "disabled services") return Service::LoginItemDisableStatus::disabledServices;
    if (header == "login item associations") return Service::LoginItemDisableStatus::associations;
    return std::nullopt;
}

// The label of `"label"` as launchctl prints it, blanks and all; none when the text would not
// come out the same if printed again: unquoted, empty, or holding a quote or a control byte,
// where it cannot be told where the label ends.
std::optional<std::string> printedLabel(const std::string& key) {
    const std::string quoted = trimmed(key);
    if (quoted.size() < 3 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    std::string label = quoted.substr(1, quoted.size() - 2);
    for (unsigned char c : label)
        if (c == '"' || c < 0x20 || c == 0x7f) return std::nullopt;
    return label;
}

// A line for the log: control bytes shown as "?".
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

std::optional<std::string> identifierAt(const URL& url) {
    auto bundle = platform::Bundle::bundleWithURL(url);
    if (!bundle) return std::nullopt;
    return bundle->bundleIdentifier();
}

}  // namespace

std::optional<Service::LoginItemDisableStatus> Service::LoginItemDisableStatusFromRawValue(
    Int raw) {
    if (raw == 1) return LoginItemDisableStatus::disabledServices;
    if (raw == 2) return LoginItemDisableStatus::associations;
    return std::nullopt;
}

std::vector<std::string> Service::regexGetSub(const std::string& pattern, const std::string& str) {
    auto expression =
        platform::RegularExpression::make(pattern, platform::RegularExpression::caseInsensitive);
    if (!expression) return {};
    return expression->matchedSubstrings(str);
}

Service::LaunchStates Service::parseDisableServiceInfo(const std::string& output) {
    LaunchStates table;
    bool inBlock = false;
    std::optional<LoginItemDisableStatus> kind;  // of the block, none for one not read
    std::map<std::string, std::string> entries;
    for (const auto& rawLine : split(output, "\n")) {
        const std::string line = trimmed(rawLine);
        if (!inBlock) {
            // A block starts with its header: "disabled services = {".
            if (line.empty() || line.back() != '{') continue;
            std::string header = trimmed(line.substr(0, line.size() - 1));
            if (!header.empty() && header.back() == '=')
                header = trimmed(header.substr(0, header.size() - 1));
            inBlock = true;
            kind = blockKind(header);
            entries.clear();
            continue;
        }
        if (line == "}") {
            // Every block of a kind is read: launchctl may print one more than once.
            if (kind)
                for (auto& [label, state] : entries) table[*kind][label] = std::move(state);
            entries.clear();
            inBlock = false;
            continue;
        }
        if (line.empty()) continue;
        auto pieces = split(line, "=>");
        if (pieces.size() < 2) continue;
        auto label = printedLabel(pieces[0]);
        if (pieces.size() != 2 || !label) {
            LogService::shard().log(LogService::LogLevel::Info,
                                    "LoginItemsAndLauchAgentsService skipped a label that does "
                                    "not read back as launchctl printed it: " +
                                        printable(line));
            continue;
        }
        const std::string value = trimmed(pieces[1]);
        if (kind == LoginItemDisableStatus::disabledServices) {
            // Only the two states launchctl prints: anything else says nothing of the service.
            if (value != "true" && value != "false") {
                LogService::shard().log(LogService::LogLevel::Info,
                                        "LoginItemsAndLauchAgentsService skipped a label whose "
                                        "state is neither true nor false: " +
                                            printable(line));
                continue;
            }
            entries[*label] = value == "false" ? "Start" : "Close";
            continue;
        }
        entries[*label] = contains(pieces[1], "false") ? "Start" : "Close";
    }
    return table;
}

std::pair<Service::LaunchStates, std::string> Service::readDisableServiceInfo() {
    const std::string tool = "/bin/launchctl";
    const TerminalUtils::Outcome outcome =
        TerminalUtils::run(tool, {"print-disabled", "user/" + std::to_string(platform::currentUID())});
    std::string why = TerminalUtils::failureText(tool, outcome);
    if (!why.empty()) return {LaunchStates{}, std::move(why)};
    return {parseDisableServiceInfo(outcome.text), ""};
}

void Service::getApp(std::function<void(const VendorApps&)> finish) {
    auto runner = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    TerminalUtils::realTimeRunTerminal("/usr/bin/mdfind",
                                       {"kMDItemContentType=com.apple.application-bundle"}, runner,
                                       [finish = std::move(finish)](const std::string& output) {
                                           VendorApps table;
                                           for (const auto& line : split(output, "\n")) {
                                               // The file URL of "" would be the working folder.
                                               if (line.empty()) continue;
                                               const URL url = URL::fileURLWithPath(line);
                                               auto identifier = identifierAt(url);
                                               if (!identifier) continue;
                                               auto vendor = vendorKey(*identifier);
                                               if (!vendor) continue;
                                               table[*vendor].insert(url);
                                           }
                                           finish(table);
                                       });
}

Service::Associations Service::associate(const LaunchStates& states, const VendorApps& apps) {
    Associations table;
    auto disabled = states.find(LoginItemDisableStatus::disabledServices);
    if (disabled == states.end()) return table;

    struct Vendor {
        std::vector<std::pair<std::string, std::string>> labels;
        std::set<URL> candidates;
    };
    std::map<std::string, Vendor> vendors;
    for (const auto& [label, state] : disabled->second) {
        if (label.rfind("com.apple", 0) == 0) continue;
        auto vendor = vendorKey(label);
        if (!vendor) continue;
        auto found = apps.find(*vendor);
        if (found == apps.end()) continue;
        auto& v = vendors[*vendor];
        v.labels.emplace_back(label, state);
        v.candidates.insert(found->second.begin(), found->second.end());
    }

    for (const auto& [key, vendor] : vendors) {
        std::map<std::string, URL> byIdentifier;
        for (const auto& url : vendor.candidates) {
            if (!trustedApplication(url)) continue;
            if (auto identifier = identifierAt(url); identifier && !identifier->empty())
                byIdentifier.insert_or_assign(*identifier, url);
        }
        for (const auto& entry : vendor.labels) {
            // The most specific identifier the label is or begins with, up to a dot.
            const URL* owner = nullptr;
            size_t longest = 0;
            for (const auto& [identifier, url] : byIdentifier) {
                if (!identifierMatchesLabel(identifier, entry.first) ||
                    identifier.size() <= longest)
                    continue;
                owner = &url;
                longest = identifier.size();
            }
            if (owner) table[*owner].push_back(entry);
        }
    }
    return table;
}

bool Service::identifierMatchesLabel(const std::string& identifier, const std::string& label) {
    if (identifier.empty() || label.compare(0, identifier.size(), identifier) != 0) return false;
    return label.size() == identifier.size() || label[identifier.size()] == '.';
}

namespace {

bool ownedByRootOrUser(const platform::FileStatus& status) {
    return status.owner == 0 || status.owner == platform::currentUID();
}

// Nobody but its owner (root or the user), root's group or the administrators may change it.
bool writableOnlyByTrusted(const platform::FileStatus& status) {
    if (!ownedByRootOrUser(status) || (status.permissions() & 002) != 0) return false;
    if ((status.permissions() & 020) == 0 || status.group == 0) return true;
    static const std::optional<gid_t> administrators = platform::administratorsGroup();
    return administrators && status.group == *administrators;
}

// The entry `name` in the folder, a real one of that type (never a link) that only trusted
// accounts may change.
bool trustedEntry(int folder, const std::string& name, bool isFolder) {
    auto status = platform::statAt(folder, name);
    if (!status || (isFolder ? !status->isFolder() : !status->isRegular())) return false;
    return writableOnlyByTrusted(*status);
}

}  // namespace

bool Service::trustedApplication(const URL& url) {
    std::string path = url.path();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // No "." or ".." on the way, no empty component: the path says where the bundle is.
    for (const auto& part : split(path.substr(1), "/"))
        if (part.empty() || part == "." || part == "..") return false;
    bool underFolder = false;
    for (const std::string& folder :
         {std::string("/Applications/"), platform::NSHomeDirectory() + "/Applications/"})
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0)
            underFolder = true;
    if (!underFolder) return false;
    // Every folder on the way is itself, not a link, and belongs to root or the user: nobody
    // else can have put the bundle there or can swap a folder above it.
    platform::WalkOptions walk;
    walk.check = [](const platform::WalkStep& step, std::string*) {
        return ownedByRootOrUser(step.status);
    };
    auto bundle = platform::walkNoFollow(path, walk);
    if (!bundle) return false;
    // What starting the bundle runs: Contents/MacOS/<CFBundleExecutable>.
    auto info = platform::Bundle::bundleWithPath(path);
    const platform::PlistValue* value =
        info ? info->objectForInfoDictionaryKey("CFBundleExecutable") : nullptr;
    const std::string* executable = value ? value->asString() : nullptr;
    if (!executable || executable->empty() || *executable == "." || *executable == ".." ||
        executable->find('/') != std::string::npos)
        return false;
    if (!trustedEntry(bundle->get(), "Contents", true)) return false;
    auto contents = platform::openFolderAt(bundle->get(), "Contents");
    if (!contents || !trustedEntry(contents->get(), "MacOS", true)) return false;
    auto macos = platform::openFolderAt(contents->get(), "MacOS");
    return macos && trustedEntry(macos->get(), *executable, false);
}

void Service::getAllAssociationApp(std::function<void(const Associations&)> finishFunc) {
    getAllAssociationAppOrWhy(
        [finishFunc = std::move(finishFunc)](const Associations& table, const std::string&) {
            if (finishFunc) finishFunc(table);
        });
}

void Service::getAllAssociationAppOrWhy(
    std::function<void(const Associations&, const std::string& why)> finishFunc) {
    auto [states, why] = readDisableServiceInfo();
    getApp([states = std::move(states), why = std::move(why),
            finishFunc = std::move(finishFunc)](const VendorApps& apps) {
        // A failed listing is no result: no application is shown without its services.
        if (finishFunc) finishFunc(why.empty() ? associate(states, apps) : Associations{}, why);
    });
}

}  // namespace tessaly
