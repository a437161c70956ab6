// The related files of one application: its bundle and copies, the items of the common folders
// that carry its name or identifier, and the hits of the vendor searches.
#include <algorithm>
#include <set>
#include <string_view>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/FileSystem/OwnershipRule.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/Uninstall/UninstallMatching.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace uninstall {

namespace text = platform::text;

std::string comparable(std::string_view s) {
    if (std::all_of(s.begin(), s.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(s);
    return text::normalizeNFD(s);
}

std::string trimmedPath(std::string path) {
    return std::string(platform::withoutTrailingSlash(path));
}

std::string lastComponent(const std::string& path) {
    return std::string(platform::lastComponent(path));
}

std::string parentPath(const std::string& path) {
    return std::string(platform::parentFolder(path));
}

bool ownedByUser(const std::string& path) {
    return platform::decideRemoval(platform::loginAccount(),
                                   tessaly::fileManager()->removalFacts(path), lastComponent(path))
        .loginOwns;
}

URL itemURL(const std::string& path) {
    auto attributes = tessaly::fileManager()->attributesOfItem(path);
    return URL::fileURLWithPath(path,
                                attributes && attributes->type == platform::FileType::directory);
}

platform::ScanRecord stampOf(const std::string& path) {
    auto scanned = platform::scanRecordAt(path);
    return scanned ? *scanned : platform::ScanRecord{};
}

bool sharedByOthers(const std::string& path) {
    return parentPath(path) == kSharedFolder && !ownedByUser(path);
}

std::vector<std::string> commonFolderItems() {
    // Names alone: the shallow listing needs no look at each item.
    std::vector<std::string> out;
    for (const auto& listed : UninstallScanService::regularFolderList()) {
        const std::string folder = trimmedPath(listed);
        const std::string prefix = folder == "/" ? folder : folder + "/";
        for (const auto& name : tessaly::fileManager()->contentsOfDirectory(folder)) {
            if (name.empty() || name.front() == '.') continue;
            out.push_back(prefix + name);
        }
    }
    return out;
}

}  // namespace uninstall

namespace {

using namespace uninstall;
using Entries = std::vector<std::shared_ptr<FileInformation>>;

constexpr Int64 kSpotlightThreshold = 1048576;

// The installed applications an item is asked against: those the feature's last finished scan
// found, else a fresh listing; the application itself is one of them.
std::shared_ptr<const Owners> ownersFor(const std::shared_ptr<FeatureInformation>& featureInfo,
                                        const std::string& appPath) {
    if (auto last = ownersOfLastScan(featureInfo); last && last->at(appPath)) return last;
    OwnerListing listing;
    listing.addApplicationFolders();
    listing.addSpotlightResults();
    listing.add(appPath);
    return std::make_shared<const Owners>(listing.owners(0));
}

// The application as it claims its own items: by its identifier and the one name it is shown
// by.
Owner ownOwner(const Owners& owners, const std::string& appPath) {
    if (const Owner* known = owners.at(appPath)) {
        Owner own = *known;
        if (own.names.size() > 1) own.names.resize(1);
        return own;
    }
    return ownerFor(appPath, std::nullopt);
}

// A name folded, without blanks, dots, dashes or underscores: "Steam Link" as "steamlink".
std::string squashed(const std::string& name) {
    std::string out = text::foldedCase(comparable(trimmedName(name)));
    std::erase_if(out, [](char c) { return c == ' ' || c == '.' || c == '-' || c == '_'; });
    return out;
}

// The applications of the same maker that the common folders tell of, by the label after the
// maker's key ("steamlink" of com.valvesoftware.steamlink.plist beside com.valvesoftware.steam):
// a folder named so ("Steam Link") is theirs, though it begins with this one's name.
std::set<std::string> makerSiblings(const Owner& own, const std::vector<std::string>& candidates) {
    std::set<std::string> out;
    const std::string key = makerKey(own.identifier);
    if (key.empty()) return out;
    const auto mine = text::split(text::foldedCase(own.identifier), ".");
    for (const auto& path : candidates) {
        if (!namedByMaker(path, key) || !readsLikeIdentifier(lastComponent(path))) continue;
        const auto labels = text::split(text::foldedCase(comparable(lastComponent(path))), ".");
        if (labels.size() > 2 && labels[2] != mine[2]) out.insert(labels[2]);
    }
    return out;
}

// The candidates the application owns, by path, each once.
std::vector<std::string> owned(const Owner& own, const Owners& owners,
                               const std::vector<std::string>& candidates) {
    std::vector<std::string> out;
    if (own.identifier.empty()) return out;
    const std::set<std::string> siblings = makerSiblings(own, candidates);
    const std::string shown = own.names.empty() ? "" : squashed(own.names.front());
    std::set<std::string> sorted(candidates.begin(), candidates.end());
    for (const auto& path : sorted) {
        if (owners.ownedBy(own, path) == 0 || sharedByOthers(path) || productsOwn(path)) continue;
        const std::string name = squashed(lastComponent(path));
        if (name != shown && siblings.count(name)) continue;
        out.push_back(path);
    }
    return out;
}

// The name an item of a job folder is filed under: a launchd list's without ".plist", folded.
std::string jobStem(const std::string& path) {
    std::string name = text::foldedCase(comparable(lastComponent(path)));
    if (text::hasSuffix(name, ".plist")) name.resize(name.size() - 6);
    return name;
}

// The launchd jobs whose program lies in a helper application of this one (inside it, of its
// maker, or shown by a name that begins with its own: "DropboxMacUpdate.app" of Dropbox), with
// that helper's bundle when it lies outside the application; none that another installed
// application claims as its helper, nor a bundle installed as an application.
std::vector<std::string> bundledHelpers(const Owner& own, const Owners& owners,
                                        const std::vector<std::string>& candidates) {
    std::vector<std::string> out;
    if (own.identifier.empty()) return out;
    const std::set<std::string> sorted(candidates.begin(), candidates.end());
    for (const auto& path : sorted) {
        const std::string folder = lastComponent(parentPath(path));
        if ((folder != "LaunchAgents" && folder != "LaunchDaemons") || sharedByOthers(path) ||
            productsOwn(path) || reachedThroughLink(path))
            continue;
        auto program = jobProgram(path);
        auto bundle = program ? programBundle(*program) : std::nullopt;
        if (!bundle || !helperOf(*bundle, own)) continue;
        const bool inside = text::hasPrefix(bundle->path, own.path + "/");
        const bool others = std::any_of(owners.list().begin(), owners.list().end(),
                                        [&](const Owner& o) {
                                            return o.key != own.key &&
                                                   (o.path == bundle->path || helperOf(*bundle, o));
                                        });
        if (others) continue;
        out.push_back(path);
        if (!inside && ownedByUser(bundle->path)) out.push_back(bundle->path);
    }
    return out;
}

// The maker's launchd jobs and helper tools ("com.docker.vmnetd" of com.docker.docker), with
// the helper tool each of those jobs runs from the helpers' folder: they go with the maker's
// last application, and stay while another of its applications is installed. A helper another
// installed application names as its own stays too.
std::vector<std::string> makerHelpers(const Owner& own, const Owners& owners,
                                      const std::vector<std::string>& candidates) {
    std::vector<std::string> out = bundledHelpers(own, owners, candidates);
    const std::string key = makerKey(own.identifier);
    if (key.empty() || makerHasOther(own, owners)) return out;
    std::set<std::string> blessed;
    for (const auto& other : owners.list())
        if (other.key != own.key)
            for (const auto& label : other.helpers) blessed.insert(text::foldedCase(label));
    std::set<std::string> taken(out.begin(), out.end());
    auto take = [&](const std::string& path) {
        if (blessed.count(jobStem(path)) || sharedByOthers(path) || productsOwn(path) ||
            reachedThroughLink(path))
            return;
        if (taken.insert(path).second) out.push_back(path);
    };
    const std::set<std::string> sorted(candidates.begin(), candidates.end());
    for (const auto& path : sorted) {
        if (!inJobFolder(path) || !namedByMaker(path, key)) continue;
        take(path);
        if (parentPath(path) == kHelperToolsFolder) continue;
        if (auto program = jobProgram(path))
            if (auto clean = cleanSpelling(*program);
                clean && parentPath(*clean) == kHelperToolsFolder &&
                tessaly::fileManager()->attributesOfItem(*clean))
                take(*clean);
    }
    return out;
}

// Whether a vendor entry applies to an identifier: the entry is its first components.
bool vendorEntryApplies(const std::string& identifier, const std::string& entry) {
    return !entry.empty() && text::hasPrefix(identifier, entry) &&
           (identifier.size() == entry.size() || identifier[entry.size()] == '.');
}

// What one call collects.
class Collector {
  public:
    Collector(std::shared_ptr<CategoryInformation> app, ScanFilesInformation& totals)
        : app_(std::move(app)), totals_(totals) {}

    // The path is not taken again by any source.
    bool reserve(const std::string& path) { return seen_.insert(trimmedPath(path)).second; }

    std::shared_ptr<FileInformation> make(const URL& url, std::optional<Int64> size) {
        const platform::ScanRecord stamp = stampOf(url.path());
        auto entry = SuperScanService::getFileInformationFromUrl(url, keys(), app_, size);
        if (entry) entry->scanRecord = stamp;
        return entry;
    }

    void addFiles(const URL& url) {
        if (!reserve(url.path())) return;
        addMeasured(url);
    }

    void addPackFiles(const URL& url, std::optional<Int64> appSizes) {
        if (!reserve(url.path())) return;
        std::optional<Int64> size;
        if (appSizes && *appSizes > kSpotlightThreshold) {
            size = appSizes;
        } else {
            Int64 own = SuperScanService::getPackageSizeFromTerminal(url);
            if (own > kSpotlightThreshold) size = own;
        }
        if (!size) {
            addMeasured(url);
            return;
        }
        auto entry = make(url, size);
        if (!entry) return;
        total_ += entry->size;
        entries_.push_back(entry);
        totals_.folderSize += entry->size;
        totals_.folderNumber += 1;
    }

    void addFront(const std::shared_ptr<FileInformation>& entry) {
        total_ += entry->size;
        entries_.insert(entries_.begin(), entry);
    }

    Int64 total() const { return total_; }
    Entries take() { return std::move(entries_); }

  private:
    static const SuperScanService::ResourceKeys& keys() {
        static const SuperScanService::ResourceKeys k = {
            platform::NSURLLocalizedNameKey,
            platform::NSURLFileSizeKey,
            platform::NSURLEffectiveIconKey,
            platform::NSURLIsDirectoryKey,
            platform::NSURLIsPackageKey,
            platform::NSURLContentModificationDateKey,
            platform::NSURLLocalizedTypeDescriptionKey};
        return k;
    }

    void addMeasured(const URL& url) {
        auto entry = make(url, std::nullopt);
        if (!entry) return;
        total_ += entry->size;
        entries_.push_back(entry);
        if (entry->fileKind == rawValue(FilesKind::File)) {
            totals_.fileSize += entry->size;
            totals_.fileNumber += 1;
        } else {
            totals_.folderSize += entry->size;
            totals_.folderNumber += 1;
        }
    }

    std::shared_ptr<CategoryInformation> app_;
    ScanFilesInformation& totals_;
    std::set<std::string> seen_;
    Entries entries_;
    Int64 total_ = 0;
};

// The package extension of a vendor's virtual machines; "" for a vendor without a search.
std::string virtualMachineExtension(const std::string& entry) {
    if (entry == "com.vmware") return ".vmwarevm";
    if (entry == "com.parallels") return ".pvm";
    return "";
}

// A virtual machine of the vendor as a query may name it: a real folder named with the
// vendor's extension, reached without a link, inside the user's home below its top folders
// (never the home, a top folder of it or "/"), and the user's own.
bool virtualMachine(const std::string& path, const std::string& extension) {
    const std::string home = trimmedPath(platform::NSHomeDirectory());
    if (home.empty() || home == "/" || !text::hasPrefix(path, home + "/")) return false;
    if (path.find('/', home.size() + 1) == std::string::npos) return false;  // a top folder
    const std::string name = text::foldedCase(lastComponent(path));
    if (name.size() <= extension.size() || !text::hasSuffix(name, extension)) return false;
    return platform::walkNoFollow(path) && ownedByUser(path);
}

// The vendor's virtual machines the queries name, each once, in output order; none while
// another installed bundle of the vendor (not a copy of the application, nor a bundle inside
// it) could claim them as well: a tie is nobody's.
std::vector<std::string> specialHits(const std::string& entry, const Owner& own,
                                     const Owners& owners) {
    std::vector<std::string> out;
    const std::string extension = virtualMachineExtension(entry);
    if (extension.empty()) return out;
    for (const auto& other : owners.list())
        if (other.key != own.key && !text::hasPrefix(other.path, own.path + "/") &&
            vendorEntryApplies(other.identifier, entry))
            return out;
    std::set<std::string> seen;
    for (const auto& query : UninstallScanService::getSpecialAppSpecialFile(entry))
        for (const auto& line : UninstallScanService::getSpecialAppFile({query})) {
            // Only a plain absolute path, as the index prints one, is taken.
            auto clean = cleanSpelling(line);
            if (!clean || *clean != trimmedPath(line)) continue;
            if (virtualMachine(*clean, extension) && seen.insert(*clean).second)
                out.push_back(*clean);
        }
    return out;
}

}  // namespace

std::set<std::string> UninstallScanService::machAppInfoList(
    const std::string& appPath, const std::optional<std::vector<std::string>>& paths) {
    auto owners = ownersFor(nullptr, appPath);
    const Owner own = ownOwner(*owners, appPath);
    auto list = owned(own, *owners, paths ? *paths : commonFolderItems());
    return {list.begin(), list.end()};
}

std::vector<std::string> UninstallScanService::getSpecialAppSpecialFile(const std::string& name) {
    if (name == "com.vmware") return {"kMDItemFSName == *vmwarevm*"};
    if (name == "com.parallels") return {"kMDItemFSName == *pvm*"};
    return {};
}

std::vector<std::string> UninstallScanService::getSpecialAppFile(
    const std::vector<std::string>& arg) {
    return text::split(TerminalUtils::runTerminal("/usr/bin/mdfind", arg), "\n");
}

void UninstallScanService::scanListFromApps(const std::shared_ptr<FeatureInformation>& featureInfo,
                                            const std::shared_ptr<CategoryInformation>& app,
                                            ProgressCallback, PercentCallback, SingleDoneCallback,
                                            AppFilesDoneCallback done,
                                            const std::optional<std::vector<std::string>>& paths,
                                            const std::shared_ptr<platform::SerialGCDService>&) {
    auto totals = std::make_shared<ScanFilesInformation>(URL::fileURLWithPath(""));
    auto finish = [&] {
        if (done) done(totals, app);
    };
    const Int id = featureInfo ? featureInfo->finderID() : 0;
    auto stopped = [&] { return featureInfo && scanStatusIs(id, ScanState::suspend); };
    // Without a bundle URL there is nothing to start from: zero totals, the category as it was.
    if (stopped() || !app || app->urls.empty()) return finish();

    const URL bundleURL = app->urls.front();
    const std::string bundlePath = trimmedPath(bundleURL.path());
    const Int64 spotlight = getPackageSizeFromTerminal(bundleURL);
    totals->folderNumber += 1;
    totals->folderSize += spotlight;

    Collector files(app, *totals);
    files.reserve(bundlePath);
    if (app->childrenCateogry) {
        for (const auto& copy : *app->childrenCateogry) {
            if (!copy || copy->levelInt != 2 || copy->urls.empty()) continue;
            if (stopped()) continue;
            files.addPackFiles(copy->urls.front(), spotlight);
        }
        app->childrenCateogry->clear();
    }
    if (stopped()) return finish();

    std::vector<std::string> candidates = paths ? *paths : commonFolderItems();
    auto owners = ownersFor(featureInfo, bundlePath);
    const Owner own = ownOwner(*owners, bundlePath);
    for (const auto& path : owned(own, *owners, candidates)) files.addFiles(itemURL(path));
    for (const auto& path : makerHelpers(own, *owners, candidates)) files.addFiles(itemURL(path));

    if (!own.identifier.empty()) {
        const std::string& identifier = own.identifier;
        for (const auto& entry : specialApp()) {
            if (stopped()) continue;
            if (!vendorEntryApplies(identifier, entry)) continue;
            for (const auto& hit : specialHits(entry, own, *owners)) files.addFiles(itemURL(hit));
        }
    }
    if (stopped()) return finish();

    std::optional<Int64> bundleSize;
    if (spotlight > kSpotlightThreshold) bundleSize = spotlight;
    if (auto entry = files.make(bundleURL, bundleSize)) files.addFront(entry);
    app->size = files.total();
    app->childrens = files.take();
    finish();
}

}  // namespace tessaly
