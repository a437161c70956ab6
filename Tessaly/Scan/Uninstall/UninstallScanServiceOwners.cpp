// Who owns an item of the common folders: the one rule the related-file search and the
// leftovers share, and the listing of every installed bundle it is asked against.
#include <algorithm>
#include <cctype>
#include <string_view>
#include <mutex>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/Foundation/Text.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/Uninstall/UninstallMatching.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly::uninstall {
namespace {

namespace text = platform::text;

bool isSeparator(char c) {
    return c == '.' || c == '-' || c == '_' || c == ' ';
}

// The item is `text`, or (unless only equality counts) `text`, a separator and more.
bool namedAfter(const std::string& item, const std::string& text, bool equalityOnly) {
    if (text.empty() || item.size() < text.size() || item.compare(0, text.size(), text) != 0)
        return false;
    if (item.size() == text.size()) return true;
    return !equalityOnly && item.size() > text.size() + 1 && isSeparator(item[text.size()]);
}

// At least three dot-separated components, none empty ("com.example.foo").
bool usableIdentifier(const std::string& identifier) {
    if (identifier.empty()) return false;
    auto parts = text::split(identifier, ".");
    return parts.size() >= 3 &&
           std::none_of(parts.begin(), parts.end(), [](const auto& p) { return p.empty(); });
}

// Characters as people count them: combining marks belong to the letter before.
size_t characters(const std::string& s) {
    size_t n = 0;
    for (size_t at = 0; at < s.size(); ++at) {
        if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
        auto c = text::codePointAt(s, at);
        if (!c || !text::extendsCharacter(*c)) ++n;
    }
    return n;
}

// "com.app", "node.js": dot-separated words without spaces, which an identifier could be.
bool readsLikeReverseDNS(const std::string& name) {
    if (name.find('.') == std::string::npos) return false;
    for (const auto& part : text::split(name, ".")) {
        if (part.empty()) return false;
        for (char c : part)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
                return false;
    }
    return true;
}

// The text begins with `prefix` (lowercase ASCII), in any case.
bool beginsWithAnyCase(const std::string& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

Owner foldedOwner(const Owner& o) {
    Owner f = o;
    f.identifier = text::foldedCase(o.identifier);
    for (auto& n : f.names) n = text::foldedCase(n);
    return f;
}

bool inShared(const std::string& itemPath) {
    return parentPath(itemPath) == kSharedFolder;
}

void logRefusal(const std::string& line) {
    LogService::shard().log(LogService::LogLevel::Info, line);
}

}  // namespace

size_t claimOf(const Owner& owner, const std::string& item, bool inSharedFolder) {
    if (item.empty()) return 0;
    if (beginsWithAnyCase(item, "com.apple") && !beginsWithAnyCase(owner.identifier, "com.apple."))
        return 0;
    size_t best = 0;
    if (usableIdentifier(owner.identifier) && namedAfter(item, owner.identifier, inSharedFolder))
        best = owner.identifier.size();
    for (const auto& name : owner.names) {
        const bool equalityOnly =
            inSharedFolder || characters(name) < 3 || readsLikeReverseDNS(name);
        if (namedAfter(item, name, equalityOnly)) best = std::max(best, name.size());
    }
    return best;
}

Owners::Owners(std::vector<Owner> list, size_t shown) : list_(std::move(list)), shown_(shown) {
    folded_.reserve(list_.size());
    for (const auto& o : list_) folded_.push_back(foldedOwner(o));
}

size_t Owners::ownedBy(const Owner& own, const std::string& itemPath) const {
    const std::string name = comparable(lastComponent(itemPath));
    const bool shared = inShared(itemPath);
    if (claimOf(own, name, shared) == 0) return 0;
    const std::string folded = text::foldedCase(name);
    const Owner ownFolded = foldedOwner(own);
    const size_t mine = claimOf(ownFolded, folded, shared);
    for (size_t i = 0; i < folded_.size(); ++i) {
        if (list_[i].key == own.key) continue;
        if (claimOf(folded_[i], folded, shared) >= mine) return 0;
    }
    return mine;
}

bool Owners::claimed(const std::string& itemPath) const {
    const std::string folded = text::foldedCase(comparable(lastComponent(itemPath)));
    const bool shared = inShared(itemPath);
    return std::any_of(folded_.begin(), folded_.end(),
                       [&](const Owner& o) { return claimOf(o, folded, shared) > 0; });
}

const Owner* Owners::at(const std::string& path) const {
    const std::string p = trimmedPath(path);
    for (const auto& o : list_)
        if (o.path == p) return &o;
    return nullptr;
}

std::string shownName(const std::string& path, const platform::PlistDict& info) {
    if (auto v = info.find("CFBundleDisplayName"))
        if (auto s = v->asString(); s && !s->empty()) return *s;
    std::string name = lastComponent(path);
    if (name.size() > 4 && text::foldedCase(name.substr(name.size() - 4)) == ".app")
        name.resize(name.size() - 4);
    return text::isValidUTF8(name) ? name : text::decodeUTF8Lossy(name);
}

Owner ownerFor(const std::string& appPath, const std::optional<std::string>& title) {
    Owner o;
    o.path = trimmedPath(appPath);
    o.key = o.path;
    auto bundle = platform::Bundle::bundleWithPath(appPath);
    if (!bundle) return o;
    o.identifier = comparable(bundle->bundleIdentifier().value_or(""));
    if (!o.identifier.empty()) o.key = o.identifier;
    o.names.push_back(comparable(title ? *title : shownName(appPath, bundle->infoDictionary())));
    return o;
}

Owner readOwner(const std::string& path, const platform::Bundle* bundle) {
    Owner o;
    o.path = trimmedPath(path);
    o.key = o.path;
    if (!bundle) return o;
    if (!bundle->infoRefusal().empty())
        logRefusal("UninstallScanService Info.plist refused: " + o.path + " (" + bundle->infoRefusal() +
            ")");
    o.identifier = comparable(bundle->bundleIdentifier().value_or(""));
    if (!o.identifier.empty()) o.key = o.identifier;
    // Both the name it is shown by and its file name: either may name its files.
    o.names.push_back(comparable(shownName(o.path, bundle->infoDictionary())));
    const std::string fileName = comparable(shownName(o.path, {}));
    if (fileName != o.names.front()) o.names.push_back(fileName);
    return o;
}

std::optional<std::string> cleanSpelling(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string out;
    for (const auto& part : text::split(path, "/")) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        out += "/" + part;
    }
    return out.empty() ? std::string("/") : out;
}

const Owner* OwnerListing::add(const std::string& path) {
    const std::string p = trimmedPath(path);
    if (auto known = byPath_.find(p); known != byPath_.end()) return &byItem_.at(known->second);
    auto attributes = SuperScanService::fileManager()->attributesOfItem(p);
    if (!attributes || attributes->type != platform::FileType::directory) return nullptr;
    const std::pair<Int64, Int64> id{attributes->systemNumber, attributes->systemFileNumber};
    byPath_[p] = id;
    if (auto seen = byItem_.find(id); seen != byItem_.end()) return &seen->second;
    auto bundle = platform::Bundle::bundleWithPath(p);
    return &byItem_.emplace(id, readOwner(p, bundle.get())).first->second;
}

void OwnerListing::known(const std::string& path, std::pair<Int64, Int64> item, Owner owner) {
    byPath_[trimmedPath(path)] = item;
    byItem_.emplace(item, std::move(owner));
}

void OwnerListing::addFolder(const std::string& folder) {
    auto fm = SuperScanService::fileManager();
    auto attributes = fm->attributesOfItem(folder);
    if (!attributes || attributes->type != platform::FileType::directory) return;
    for (const auto& name : fm->contentsOfDirectory(folder)) {
        if (name.empty() || name.front() == '.') continue;
        if (text::foldedCase(platform::URL::fileURLWithPath(name).pathExtension()) != "app")
            continue;
        add(folder + "/" + name);
    }
}

void OwnerListing::addApplicationFolders() {
    addFolder("/Applications");
    addFolder("/Applications/Utilities");
    addFolder(trimmedPath(platform::NSHomeDirectory()) + "/Applications");
}

void OwnerListing::addSpotlightResults() {
    const std::string output = TerminalUtils::runTerminal(
        "/usr/bin/mdfind", {"kMDItemContentType=com.apple.application-bundle"});
    for (const auto& line : text::split(output, "\n"))
        if (!line.empty() && line.front() == '/') add(line);
}

Owners OwnerListing::owners(size_t shown) const {
    std::vector<Owner> list;
    list.reserve(byItem_.size());
    for (const auto& [id, o] : byItem_) {
        (void)id;
        list.push_back(o);
    }
    return Owners(std::move(list), shown);
}

namespace {

struct LastScan {
    std::weak_ptr<FeatureInformation> feature;
    std::shared_ptr<const Owners> owners;
};

std::mutex& lastScanMutex() {
    static std::mutex m;
    return m;
}
std::map<const FeatureInformation*, LastScan>& lastScans() {
    static std::map<const FeatureInformation*, LastScan> scans;
    return scans;
}

}  // namespace

std::shared_ptr<const Owners> ownersOfLastScan(const std::shared_ptr<FeatureInformation>& feature) {
    if (!feature) return nullptr;
    std::lock_guard<std::mutex> lock(lastScanMutex());
    auto it = lastScans().find(feature.get());
    if (it == lastScans().end() || it->second.feature.lock() != feature) return nullptr;
    return it->second.owners;
}

void setOwnersOfLastScan(const std::shared_ptr<FeatureInformation>& feature,
                         std::shared_ptr<const Owners> owners) {
    if (!feature) return;
    std::lock_guard<std::mutex> lock(lastScanMutex());
    auto& scans = lastScans();
    std::erase_if(scans, [](const auto& kv) { return kv.second.feature.expired(); });
    if (owners)
        scans[feature.get()] = LastScan{feature, std::move(owners)};
    else
        scans.erase(feature.get());
}

}  // namespace tessaly::uninstall
