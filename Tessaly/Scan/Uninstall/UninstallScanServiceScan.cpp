// The application scan: the query, the candidate paths, one record per path and the grouping
// by bundle identifier; and the walk of "/Applications" that stands in when the query gives
// nothing.
#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/Uninstall/UninstallMatching.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace {

using platform::JThreadSatefy;
namespace text = platform::text;
using Record = std::shared_ptr<CategoryInformation>;

constexpr const char* kMdfind = "/usr/bin/mdfind";
constexpr const char* kQuery = "kMDItemContentType=com.apple.application-bundle";
constexpr platform::NSDirectoryEnumerationOptions kAppListOptions =
    platform::skipsHiddenFiles | platform::skipsPackageDescendants |
    platform::skipsSubdirectoryDescendants;

void log(const std::string& text) {
    LogService::shard().log(LogService::LogLevel::Info, text);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

size_t occurrences(std::string_view s, std::string_view part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string_view::npos;
         at = s.find(part, at + part.size()))
        ++n;
    return n;
}

std::string removingAll(std::string s, std::string_view part) {
    if (part.empty()) return s;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at))
        s.erase(at, part.size());
    return s;
}

// The applications never offered for removal: the system's own and set-up teasers.
bool isListed(const std::string& bundleID) {
    if (startsWith(bundleID, "com.apple."))
        return UninstallScanService::appleApp().count(bundleID) == 0;
    return !startsWith(bundleID, "com.setapp.teaser");
}

// The record of one application at url, named as its Info.plist (already read) says; null when
// its values cannot be read.
Record makeRecord(const URL& url, const platform::PlistDict& info,
                  const std::shared_ptr<FeatureInformation>& featureInfo, Int finderID) {
    auto values = url.resourceValues(
        {platform::NSURLEffectiveIconKey, platform::NSURLLocalizedTypeDescriptionKey});
    if (!values) return nullptr;
    return std::make_shared<CategoryInformation>(
        rawValue(CheckState::unchecked), finderID, uninstall::shownName(url.path(), info),
        values->effectiveIcon.value_or(platform::Image()), 0,
        values->localizedTypeDescription.value_or(SuperScanService::defaultTitle()),
        rawValue(CategoryInfomationKind::App), std::vector<URL>{url},
        std::vector<std::shared_ptr<FileInformation>>{}, featureInfo, std::any(), 1, true);
}

using ItemKey = std::pair<Int64, Int64>;  // device, inode

// The bundle's device and inode (the item itself, not a link's target).
std::optional<ItemKey> itemKeyOf(const std::string& path) {
    auto attributes = tessaly::fileManager()->attributesOfItem(path);
    if (!attributes) return std::nullopt;
    return ItemKey{attributes->systemNumber, attributes->systemFileNumber};
}

// A folder that is really there: not a link (a link at /Applications could name "/").
bool isRealFolder(const std::string& path) {
    auto attributes = tessaly::fileManager()->attributesOfItem(path);
    return attributes && attributes->type == platform::FileType::directory;
}

// One examined bundle: what it may claim by, for every bundle the scan saw.
struct Examined {
    std::string path;
    ItemKey item;
    uninstall::Owner owner;
};

std::shared_ptr<CategoryInformation> firstCategory(const FeatureInformation& feature) {
    return feature.categoryInfo.empty() ? nullptr : feature.categoryInfo.front();
}

struct Callbacks {
    std::shared_ptr<FeatureInformation> featureInfo;
    ProgressCallback progress;
    PercentCallback showPercent;
    SingleDoneCallback singleDone;
    FeatureDoneCallback done;
    std::shared_ptr<platform::SerialGCDService> dispatch;

    void percent(float f) const {
        if (showPercent) showPercent(f);
    }
    void finish() const {
        if (done) done(featureInfo, 0);
    }
};

// The walk of "/Applications" in place of the query; spotlightWhy says why the query's answer
// was not taken.
void runFallback(const Callbacks& cb, const std::string& spotlightWhy);

// A plain folder in /Applications ("Adobe Photoshop 2024", a user's "Slack") is where a maker
// keeps its bundles, one level down; the folder itself is no application.
bool isPlainFolder(const std::string& path) {
    if (text::foldedCase(URL::fileURLWithPath(path).pathExtension()) == "app") return false;
    if (!isRealFolder(path) || uninstall::reachedThroughLink(path)) return false;
    return !tessaly::fileManager()->attributesOfItem(path + "/Contents/Info.plist");
}

// One Spotlight scan. The path set, the boot volume and the category count are written by the
// query's finish step before any per-path task starts, and only read after; the counter, the
// group table and the filed paths are touched only by tasks of dispatch.
struct Scan : std::enable_shared_from_this<Scan> {
    Callbacks cb;
    std::set<std::string> paths;
    std::string bootVolume;
    Int categoryCount = 0;

    // Each bundle once, however it is spelled.
    std::vector<std::string> unique;

    Int finished = 0;
    std::map<std::string, std::vector<Record>> groups;
    // One bundle reached under two paths (through the boot volume) is filed once.
    std::set<std::string> filedPaths;
    std::set<ItemKey> filedItems;
    std::vector<Examined> examined;

    // Why Spotlight's answer is not the whole list ("" when it is).
    std::string spotlightWhy;

    void query();
    void queryFinished(const TerminalUtils::Outcome& outcome);
    void addBundlesOneLevelDown(const std::string& folder);
    void examine(const std::string& path);
    void singleFinish(std::optional<std::string> bundleID, Record category, Int fileCount,
                      std::optional<Examined> seen = std::nullopt);
    void file(const std::optional<std::string>& bundleID, const Record& category, Int fileCount,
              std::optional<Examined>& seen);
    void end();
};

void Scan::query() {
    log("UninstallScanService Start 1");
    TerminalUtilsClass terminal(cb.featureInfo->finderID());
    auto runner = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    auto self = shared_from_this();
    terminal.realTimeRunTerminal(
        kMdfind, {kQuery}, runner,
        [self](const TerminalUtils::Outcome& outcome) { self->queryFinished(outcome); });
}

// Why a query's answer may not name every installed application ("" when it does).
std::string unansweredQuery(const TerminalUtils::Outcome& outcome, bool listed) {
    const std::string tool = kMdfind;
    if (!outcome.launched) return tool + " could not be started";
    if (outcome.timedOut) return TerminalUtils::timeoutText(tool);
    if (outcome.interrupted) return "the scan was stopped";
    if (outcome.status != 0) return tool + " ended with status " + std::to_string(outcome.status);
    if (!listed) return tool + " listed no application";
    return "";
}

void Scan::queryFinished(const TerminalUtils::Outcome& outcome) {
    log("UninstallScanService Start 2");
    const std::string& output = outcome.text;
    for (size_t start = 0; start <= output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (end > start)
            // "/Applications/./Foo.app" is "/Applications/Foo.app"; a path that goes up is not
            // taken.
            if (auto clean = uninstall::cleanSpelling(output.substr(start, end - start)))
                paths.insert(*clean);
        start = end + 1;
    }
    spotlightWhy = unansweredQuery(outcome, !paths.empty());
    const Int id = cb.featureInfo->finderID();
    if (paths.empty()) {
        if (SuperScanService::scanStatusIs(id, SuperScanService::ScanState::suspend)) {
            // The entry is at end before done, so a scan started from done is accepted.
            SuperScanService::setScanStatus(id, SuperScanService::ScanState::end);
            log("UninstallScanService Suspend Finish-1");
            cb.finish();
            return;
        }
        log("UninstallScanService Code = 1");
        runFallback(cb, spotlightWhy);
        return;
    }
    auto fm = tessaly::fileManager();
    if (isRealFolder("/Applications"))
        if (auto e =
                fm->enumerator(URL::fileURLWithPath("/Applications", true), {}, kAppListOptions))
            while (auto url = e->nextObject())
                if (auto clean = uninstall::cleanSpelling(url->path())) {
                    paths.insert(*clean);
                    addBundlesOneLevelDown(*clean);
                }
    if (auto e = fm->enumerator(URL::fileURLWithPath("/Volumes", true), {}, kAppListOptions))
        while (auto url = e->nextObject()) {
            std::string path = url->path();
            if (contains(path, "Macintosh HD")) {
                bootVolume = std::move(path);
                break;
            }
        }
    // One bundle under two spellings (a folder reached through a link) is examined once.
    std::set<ItemKey> items;
    for (const auto& path : paths) {
        auto key = itemKeyOf(path);
        if (!key || items.insert(*key).second) unique.push_back(path);
    }
    categoryCount = static_cast<Int>(cb.featureInfo->categoryInfo.size());
    log("UninstallScanService Start 3");
    auto self = shared_from_this();
    for (const auto& path : unique)
        platform::DispatchQueue::global().async([self, &path] { self->examine(path); });
}

void Scan::addBundlesOneLevelDown(const std::string& folder) {
    if (!isPlainFolder(folder)) return;
    auto e = tessaly::fileManager()->enumerator(URL::fileURLWithPath(folder, true), {},
                                                         kAppListOptions);
    if (!e) return;
    while (auto url = e->nextObject())
        if (text::foldedCase(url->pathExtension()) == "app")
            if (auto clean = uninstall::cleanSpelling(url->path())) paths.insert(*clean);
}

// The per-application step: every path reports exactly once. Its Info.plist is read once, and
// the bundle counts as an owner of items whether or not it is listed.
void Scan::examine(const std::string& path) {
    const Int count = static_cast<Int>(unique.size());
    const std::string& b = bootVolume;
    const bool onBootVolume =
        !b.empty() && (startsWith(path, b + "/Users") || startsWith(path, b + "/Applications"));
    const bool accepted = startsWith(path, "/Users") || startsWith(path, "/Applications") ||
                          startsWith(path, b + "/Users") || startsWith(path, b + "/Applications");
    const bool listable = accepted && !contains(path, "Applications (Parallels)") &&
                          !contains(path, "/Parallels/") && occurrences(path, ".app") < 2;
    std::string bundlePath = onBootVolume ? removingAll(path, b) : path;
    auto fm = tessaly::fileManager();
    const bool there = fm->fileExists(bundlePath);
    if (!there) bundlePath = path;
    auto key = itemKeyOf(bundlePath);
    std::shared_ptr<const platform::Bundle> bundle;
    if (key) bundle = platform::Bundle::bundleWithPath(bundlePath);
    // Only an application bundle owns items or is listed: a plain folder is neither.
    if (bundle && !uninstall::isApplicationBundle(bundlePath, *bundle)) bundle.reset();
    std::optional<Examined> seen;
    if (bundle) seen = Examined{bundlePath, *key, uninstall::readOwner(bundlePath, bundle.get())};
    // A bundle reached through a linked folder lies elsewhere (/Applications/Docs as a link to
    // ~/Documents): its clean would remove what is there. It still claims its items.
    if (!listable || !there || !bundle || uninstall::reachedThroughLink(bundlePath)) {
        singleFinish(std::nullopt, nullptr, count, std::move(seen));
        return;
    }
    const URL url = URL::fileURLWithPath(bundlePath);
    Record record = makeRecord(url, bundle->infoDictionary(), cb.featureInfo, categoryCount);
    if (!record) {
        singleFinish(std::nullopt, nullptr, count, std::move(seen));
        return;
    }
    singleFinish(bundle->bundleIdentifier(), std::move(record), count, std::move(seen));
}

void Scan::singleFinish(std::optional<std::string> bundleID, Record category, Int fileCount,
                        std::optional<Examined> seen) {
    auto self = shared_from_this();
    auto kept = std::make_shared<std::optional<Examined>>(std::move(seen));
    cb.dispatch->asyncRun(
        [self, bundleID, category, fileCount, kept] {
            self->file(bundleID, category, fileCount, *kept);
        },
        [self, category, fileCount, kept](JThreadSatefy::THREADRUNERROR error) {
            // The count still advances; on a stopped runner the scan does not end.
            if (error != JThreadSatefy::THREADRUNERROR::STOPPED)
                self->singleFinish(std::nullopt, category, fileCount, std::move(*kept));
        });
}

void Scan::file(const std::optional<std::string>& bundleID, const Record& category, Int fileCount,
                std::optional<Examined>& seen) {
    ++finished;
    const bool newItem = !seen || filedItems.insert(seen->item).second;
    if (bundleID && category && isListed(*bundleID) && newItem &&
        filedPaths.insert(category->urls.front().path()).second)
        groups[*bundleID].push_back(category);
    if (seen) examined.push_back(std::move(*seen));
    if (finished == fileCount) end();
}

// What the scan saw, with the other folders applications are installed in, is what the
// related-file search and the leftovers ask items against. The list is complete when Spotlight
// answered (spotlightWhy is "") or the walks of those folders looked everywhere.
void keepOwners(const std::shared_ptr<FeatureInformation>& featureInfo,
                std::vector<Examined>& examined, size_t shown, const std::string& spotlightWhy) {
    uninstall::OwnerListing listing;
    for (auto& e : examined) listing.known(e.path, e.item, std::move(e.owner));
    const std::string walkWhy = listing.addApplicationFolders();
    const std::string incomplete =
        spotlightWhy.empty() || walkWhy.empty() ? "" : spotlightWhy + "; " + walkWhy;
    uninstall::setOwnersOfLastScan(
        featureInfo, std::make_shared<const uninstall::Owners>(listing.owners(shown, incomplete)));
}

void Scan::end() {
    auto all = firstCategory(*cb.featureInfo);
    for (auto& [id, records] : groups) {
        (void)id;
        std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
            return a->title + a->urls.front().path() < b->title + b->urls.front().path();
        });
        const Record& leader = records.front();
        for (size_t i = 1; i < records.size(); ++i) {
            records[i]->levelInt = 2;
            if (!leader->childrenCateogry) leader->childrenCateogry.emplace();
            leader->childrenCateogry->push_back(records[i]);
        }
        if (!all) continue;
        leader->setFinderID(static_cast<Int>(all->childrens.size()));
        if (all->childrenCateogry) all->childrenCateogry->push_back(leader);
    }
    // A scan stopped on its way knows only part of what is installed.
    if (!SuperScanService::scanStatusIs(cb.featureInfo->finderID(),
                                        SuperScanService::ScanState::suspend))
        keepOwners(cb.featureInfo, examined,
                   all && all->childrenCateogry ? all->childrenCateogry->size() : 0, spotlightWhy);
    cb.percent(1.0f);
    log("UninstallScanService Start 4");
    log("UninstallScanService Finish");
    SuperScanService::setScanStatus(cb.featureInfo->finderID(), SuperScanService::ScanState::end);
    cb.finish();
}

// The fallback's walk: applications anywhere below folder, not inside packages, in walk order;
// a folder that is a link is not walked. Every bundle seen is kept in `examined`.
std::vector<Record> enumPath(const URL& path,
                             const std::shared_ptr<FeatureInformation>& featureInfo,
                             std::vector<Examined>& examined) {
    std::vector<Record> list;
    if (!isRealFolder(path.path())) return list;
    auto e = tessaly::fileManager()->enumerator(
        path, {}, platform::skipsHiddenFiles | platform::skipsPackageDescendants);
    if (!e) return list;
    const Int finderID = static_cast<Int>(featureInfo->categoryInfo.size());
    std::set<ItemKey> items;
    while (auto url = e->nextObject()) {
        if (!contains(url->pathExtension(), "app")) continue;
        const std::string at = uninstall::trimmedPath(url->path());
        auto key = itemKeyOf(at);
        if (!key || !items.insert(*key).second) continue;
        auto bundle = platform::Bundle::bundleWithPath(at);
        if (!bundle || !uninstall::isApplicationBundle(at, *bundle)) continue;
        examined.push_back(Examined{at, *key, uninstall::readOwner(at, bundle.get())});
        auto id = bundle->bundleIdentifier();
        if (!id || !isListed(*id)) continue;
        if (Record record = makeRecord(*url, bundle->infoDictionary(), featureInfo, finderID))
            list.push_back(std::move(record));
    }
    return list;
}

void runFallback(const Callbacks& cb, const std::string& spotlightWhy) {
    const auto& featureInfo = cb.featureInfo;
    uninstall::setOwnersOfLastScan(featureInfo, nullptr);
    if (SuperScanService::scanStatusIs(featureInfo->finderID(),
                                       SuperScanService::ScanState::suspend)) {
        cb.finish();
        return;
    }
    cb.percent(0.5f);
    platform::DispatchQueue::global().async([cb, spotlightWhy] {
        const auto& featureInfo = cb.featureInfo;
        std::vector<Examined> examined;
        auto list = enumPath(URL::fileURLWithPath("/Applications", true), featureInfo, examined);
        const size_t shown = list.size();
        if (auto all = firstCategory(*featureInfo)) all->childrenCateogry = std::move(list);
        if (!SuperScanService::scanStatusIs(featureInfo->finderID(),
                                            SuperScanService::ScanState::suspend))
            keepOwners(featureInfo, examined, shown, spotlightWhy);
        cb.percent(1.0f);
        log("UninstallScanService Finish");
        SuperScanService::setScanStatus(featureInfo->finderID(), SuperScanService::ScanState::end);
        cb.finish();
    });
}

}  // namespace

void UninstallScanService::scanUninstallerSoftware(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    scanProUninstallerSoftwareFast(featureInfo, std::move(progress), std::move(showPercent),
                                   std::move(singleDone), std::move(done), dispatch);
}

void UninstallScanService::scanProUninstallerSoftwareFast(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    // Without a runner the bookkeeping has nowhere to run: like every scan, nothing starts.
    if (!featureInfo || !dispatch) return;
    const Int id = featureInfo->finderID();
    if (!startScanUnlessStarted(id)) {
        log("UninstallScanService Scanning");
        return;
    }
    log("UninstallScanService Start");
    auto scan = std::make_shared<Scan>();
    scan->cb = {featureInfo,           std::move(progress), std::move(showPercent),
                std::move(singleDone), std::move(done),     dispatch};
    // Until this scan ends normally, nothing is known of what is installed.
    uninstall::setOwnersOfLastScan(featureInfo, nullptr);
    auto all = firstCategory(*featureInfo);
    if (!all) {
        setScanStatus(id, ScanState::end);
        scan->cb.finish();
        return;
    }
    scan->cb.percent(0.5f);
    if (all->childrenCateogry) all->childrenCateogry->clear();
    all->size = 0;
    platform::DispatchQueue::global().async([scan] { scan->query(); });
}

void UninstallScanService::scanProUninstallerSoftwareCommon(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    if (!featureInfo) return;
    runFallback({featureInfo, std::move(progress), std::move(showPercent), std::move(singleDone),
                 std::move(done), dispatch},
                "Spotlight was not asked");
}

void UninstallScanService::suspendFinish(const std::shared_ptr<FeatureInformation>& featureInfo) {
    if (featureInfo) setScanStatus(featureInfo->finderID(), ScanState::end);
}

}  // namespace tessaly
