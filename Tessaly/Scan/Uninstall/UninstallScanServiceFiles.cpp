// The related files of one application: its bundle and copies, the items of the common folders
// that carry its name or identifier, and the hits of the vendor searches.
#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UserIdentity.h"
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
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string lastComponent(const std::string& path) {
    std::string p = trimmedPath(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string parentPath(const std::string& path) {
    std::string p = trimmedPath(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : p.substr(0, slash);
}

bool ownedByUser(const std::string& path) {
    auto attributes = SuperScanService::fileManager()->attributesOfItem(path);
    return attributes && attributes->ownerAccountName &&
           *attributes->ownerAccountName == platform::NSUserName();
}

URL itemURL(const std::string& path) {
    auto attributes = SuperScanService::fileManager()->attributesOfItem(path);
    return URL::fileURLWithPath(path,
                                attributes && attributes->type == platform::FileType::directory);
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
        for (const auto& name : SuperScanService::fileManager()->contentsOfDirectory(folder)) {
            if (name.empty() || name.front() == '.') continue;
            out.push_back(prefix + name);
        }
    }
    return out;
}

Matcher matcherFor(const std::string& appPath, const std::optional<std::string>& title) {
    Matcher m;
    auto bundle = platform::Bundle::bundleWithPath(appPath);
    if (!bundle) return m;
    m.hasIdentifier = bundle->bundleIdentifier().has_value();
    m.rawIdentifier = bundle->bundleIdentifier().value_or("");
    m.identifier = comparable(m.rawIdentifier);
    std::string name;
    if (title) {
        name = *title;
    } else {
        // The file name without its extension, unless the platform names the item otherwise.
        name = lastComponent(appPath);
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) name.erase(dot);
        auto values =
            URL::fileURLWithPath(appPath).resourceValues({platform::NSURLLocalizedNameKey});
        if (values && values->localizedName) name = *values->localizedName;
    }
    m.name = comparable(name);
    return m;
}

namespace {

// The length of `prefix` when `name` begins with it as whole characters, else 0. After an
// identifier, or after an application name in a folder's name, a letter or digit makes it
// another name ("com.example.foobar" is not com.example.foo's, "Google" not Go's folder).
size_t prefixMatch(const std::string& name, const std::string& prefix, bool wordEnd,
                   const std::function<bool()>& isFolder) {
    if (prefix.empty() || name.compare(0, prefix.size(), prefix) != 0) return 0;
    auto next = text::codePointAt(name, prefix.size());
    if (!next) return prefix.size();
    if (text::extendsCharacter(*next)) return 0;
    if (text::isLetterOrDigit(*next) && (wordEnd || isFolder())) return 0;
    return prefix.size();
}

}  // namespace

size_t Matcher::claim(const std::string& name, const std::function<bool()>& isFolder) const {
    if (!hasIdentifier) return 0;
    size_t byName = prefixMatch(name, this->name, false, isFolder);
    size_t byID = prefixMatch(name, identifier, true, isFolder);
    return std::max(byName, byID);
}

}  // namespace uninstall

namespace {

using namespace uninstall;
using Entries = std::vector<std::shared_ptr<FileInformation>>;

constexpr Int64 kSpotlightThreshold = 1048576;

// Whether a candidate is a folder, looked at only when the answer matters. path must outlive
// the test (it is held by reference, so that making one per candidate costs no allocation).
std::function<bool()> folderTest(const std::string& path) {
    return [&path] {
        bool isDirectory = false;
        return SuperScanService::fileManager()->fileExists(path, &isDirectory) && isDirectory;
    };
}

// The last component of a path, as lastComponent gives it, without a copy.
std::string_view nameIn(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The candidates of one matcher: the paths it claims, by claim length.
std::vector<std::pair<std::string, size_t>> claimed(const Matcher& m,
                                                    const std::vector<std::string>& candidates) {
    std::vector<std::pair<std::string, size_t>> out;
    if (!m.hasIdentifier || (m.name.empty() && m.identifier.empty())) return out;
    for (const auto& path : candidates) {
        const std::string name = comparable(nameIn(path));
        size_t n = m.claim(name, folderTest(path));
        if (n > 0 && !sharedByOthers(path)) out.emplace_back(path, n);
    }
    return out;
}

// The matchers of listed applications, each read once per record: the related files of every
// one of n applications would otherwise open each other bundle n times over.
class KnownMatchers {
  public:
    static KnownMatchers& shared() {
        static KnownMatchers known;
        return known;
    }

    Matcher of(const std::shared_ptr<CategoryInformation>& record, const std::string& path) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = known_.find(record.get());
            if (it != known_.end() && it->second.record.lock() == record &&
                it->second.path == path && it->second.title == record->title)
                return it->second.matcher;
        }
        Matcher m = matcherFor(
            path, record->title.empty() ? std::nullopt : std::optional<std::string>(record->title));
        std::lock_guard<std::mutex> lock(mutex_);
        if (known_.size() >= pruneAt_) {
            // Records of earlier scans are gone; their addresses may come back for new ones.
            std::erase_if(known_, [](const auto& kv) { return kv.second.record.expired(); });
            pruneAt_ = std::max<size_t>(256, 2 * known_.size());
        }
        known_[record.get()] = Known{record, path, record->title, m};
        return m;
    }

  private:
    struct Known {
        std::weak_ptr<CategoryInformation> record;
        std::string path;
        std::string title;
        Matcher matcher;
    };
    std::mutex mutex_;
    std::unordered_map<const CategoryInformation*, Known> known_;
    size_t pruneAt_ = 256;
};

// The other listed applications, each as its name and identifier would match.
std::vector<Matcher> otherApplications(const std::shared_ptr<FeatureInformation>& featureInfo,
                                       const std::shared_ptr<CategoryInformation>& app) {
    std::vector<Matcher> out;
    if (!featureInfo || featureInfo->categoryInfo.empty() || !featureInfo->categoryInfo.front())
        return out;
    const auto& list = featureInfo->categoryInfo.front()->childrenCateogry;
    if (!list) return out;
    const std::string own = trimmedPath(app->urls.front().path());
    for (const auto& other : *list) {
        if (!other || other == app || other->urls.empty()) continue;
        const std::string path = trimmedPath(other->urls.front().path());
        if (path == own) continue;
        Matcher m = KnownMatchers::shared().of(other, path);
        if (m.hasIdentifier) out.push_back(std::move(m));
    }
    return out;
}

// What one call collects.
class Collector {
  public:
    Collector(std::shared_ptr<CategoryInformation> app, ScanFilesInformation& totals)
        : app_(std::move(app)), totals_(totals) {}

    // The path is not taken again by any source.
    bool reserve(const std::string& path) { return seen_.insert(trimmedPath(path)).second; }

    std::shared_ptr<FileInformation> make(const URL& url, std::optional<Int64> size) {
        return SuperScanService::getFileInformationFromUrl(url, keys(), app_, size);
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

// The existing items the vendor's queries name, in output order.
std::vector<std::string> specialHits(const std::string& entry) {
    std::vector<std::string> out;
    for (const auto& query : UninstallScanService::getSpecialAppSpecialFile(entry))
        for (auto& line : UninstallScanService::getSpecialAppFile({query}))
            if (SuperScanService::fileManager()->fileExists(line)) out.push_back(std::move(line));
    return out;
}

}  // namespace

std::set<std::string> UninstallScanService::machAppInfoList(
    const std::string& appPath, const std::optional<std::vector<std::string>>& paths) {
    std::set<std::string> out;
    Matcher m = matcherFor(appPath, std::nullopt);
    if (!m.hasIdentifier) return out;
    for (auto& [path, length] : claimed(m, paths ? *paths : commonFolderItems())) {
        (void)length;
        out.insert(path);
    }
    return out;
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
    Matcher own = matcherFor(bundlePath, std::nullopt);
    auto related = claimed(own, candidates);
    if (!related.empty()) {
        // An item another listed application names more closely is that application's.
        const std::vector<Matcher> others = otherApplications(featureInfo, app);
        std::sort(related.begin(), related.end());
        related.erase(std::unique(related.begin(), related.end()), related.end());
        for (const auto& [path, length] : related) {
            const std::string name = comparable(lastComponent(path));
            auto isFolder = folderTest(path);
            bool theirs = std::any_of(others.begin(), others.end(), [&](const Matcher& o) {
                return o.claim(name, isFolder) > length;
            });
            if (!theirs) files.addFiles(itemURL(path));
        }
    }

    if (own.hasIdentifier) {
        const std::string& identifier = own.rawIdentifier;
        for (const auto& entry : specialApp()) {
            if (stopped()) continue;
            if (!text::contains(identifier, entry)) continue;
            for (const auto& hit : specialHits(entry))
                // Another user's items would go to the root helper.
                if (ownedByUser(hit)) files.addFiles(itemURL(hit));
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
