#include "Tessaly/ToolKits/LoginItemsAndLauchAgentsService.h"

#include <algorithm>
#include <memory>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/RegularExpression.h"
#include "Platform/Foundation/UserIdentity.h"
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

std::string without(std::string text, const std::string& chars) {
    text.erase(std::remove_if(text.begin(), text.end(),
                              [&](char c) { return chars.find(c) != std::string::npos; }),
               text.end());
    return text;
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

std::string Service::getAllServeInfo() {
    return TerminalUtils::runTerminal(
        "/bin/launchctl", {"print-disabled", "user/" + std::to_string(platform::currentUID())});
}

std::vector<std::string> Service::regexGetSub(const std::string& pattern, const std::string& str) {
    auto expression =
        platform::RegularExpression::make(pattern, platform::RegularExpression::caseInsensitive);
    if (!expression) return {};
    return expression->matchedSubstrings(str);
}

Service::LaunchStates Service::parseDisableServiceInfo(const std::string& output) {
    LaunchStates table;
    for (const auto& match : regexGetSub("\\{[\\S\\s]*?\\}", output)) {
        const std::string block = without(match, "{}");
        std::map<std::string, std::string> entries;
        for (const auto& line : split(block, "\n")) {
            if (line.empty()) continue;
            auto pieces = split(without(line, "\t\""), "=>");
            if (pieces.size() < 2) continue;
            const std::string key = without(pieces[0], " ");
            const std::string value = without(pieces[1], " ");
            entries[key] = contains(value, "false") ? "Start" : "Close";
        }
        const bool states = contains(block, "true") || contains(block, "false");
        table[states ? LoginItemDisableStatus::disabledServices
                     : LoginItemDisableStatus::associations] = std::move(entries);
    }
    return table;
}

Service::LaunchStates Service::getDisableServiceInfo() {
    return parseDisableServiceInfo(getAllServeInfo());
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
        for (const auto& url : vendor.candidates)
            if (auto identifier = identifierAt(url); identifier && !identifier->empty())
                byIdentifier.insert_or_assign(*identifier, url);
        // Sorted once: the order is the same for every label of the vendor.
        std::vector<std::pair<std::string, URL>> ordered(byIdentifier.begin(), byIdentifier.end());
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
            return a.second.path() > b.second.path();
        });
        for (const auto& entry : vendor.labels) {
            for (const auto& [identifier, url] : ordered) {
                if (!contains(entry.first, identifier)) continue;
                table[url].push_back(entry);
                break;
            }
        }
    }
    return table;
}

void Service::getAllAssociationApp(std::function<void(const Associations&)> finishFunc) {
    auto states = getDisableServiceInfo();
    getApp([states = std::move(states), finishFunc = std::move(finishFunc)](
               const VendorApps& apps) { finishFunc(associate(states, apps)); });
}

}  // namespace tessaly
