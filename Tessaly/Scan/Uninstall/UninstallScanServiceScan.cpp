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
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace {

using platform::JThreadSatefy;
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

// The record of one application at url, or null when its values cannot be read.
Record makeRecord(const URL& url, const std::shared_ptr<FeatureInformation>& featureInfo,
                  Int finderID) {
    auto values =
        url.resourceValues({platform::NSURLLocalizedNameKey, platform::NSURLEffectiveIconKey,
                            platform::NSURLLocalizedTypeDescriptionKey});
    if (!values) return nullptr;
    return std::make_shared<CategoryInformation>(
        0, finderID, values->localizedName.value_or(SuperScanService::defaultTitle()),
        values->effectiveIcon.value_or(platform::Image()), 0,
        values->localizedTypeDescription.value_or(SuperScanService::defaultTitle()),
        rawValue(CategoryInfomationKind::App), std::vector<URL>{url},
        std::vector<std::shared_ptr<FileInformation>>{}, featureInfo, std::any(), 1, true);
}

std::optional<std::string> bundleIdentifierAt(const URL& url) {
    auto bundle = platform::Bundle::bundleWithURL(url);
    return bundle ? bundle->bundleIdentifier() : std::nullopt;
}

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

// One Spotlight scan. The path set, the boot volume and the category count are written by the
// query's finish step before any per-path task starts, and only read after; the counter, the
// group table and the filed paths are touched only by tasks of dispatch.
struct Scan : std::enable_shared_from_this<Scan> {
    Callbacks cb;
    std::set<std::string> paths;
    std::string bootVolume;
    Int categoryCount = 0;

    Int finished = 0;
    std::map<std::string, std::vector<Record>> groups;
    // One bundle reached under two paths (through the boot volume) is filed once.
    std::set<std::string> filedPaths;

    void query();
    void queryFinished(const std::string& output);
    void examine(const std::string& path);
    void singleFinish(std::optional<std::string> bundleID, Record category, Int fileCount);
    void file(const std::optional<std::string>& bundleID, const Record& category, Int fileCount);
    void end();
};

void Scan::query() {
    log("UninstallScanService Start 1");
    TerminalUtilsClass terminal(cb.featureInfo->finderID());
    auto runner = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    auto self = shared_from_this();
    terminal.realTimeRunTerminal(kMdfind, {kQuery}, runner, [self](const std::string& output) {
        self->queryFinished(output);
    });
}

void Scan::queryFinished(const std::string& output) {
    log("UninstallScanService Start 2");
    for (size_t start = 0; start <= output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (end > start) paths.insert(output.substr(start, end - start));
        start = end + 1;
    }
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
        UninstallScanService::scanProUninstallerSoftwareCommon(
            cb.featureInfo, cb.progress, cb.showPercent, cb.singleDone, cb.done, cb.dispatch);
        return;
    }
    auto fm = SuperScanService::fileManager();
    if (auto e = fm->enumerator(URL::fileURLWithPath("/Applications", true), {}, kAppListOptions))
        while (auto url = e->nextObject()) paths.insert(url->path());
    if (auto e = fm->enumerator(URL::fileURLWithPath("/Volumes", true), {}, kAppListOptions))
        while (auto url = e->nextObject()) {
            std::string path = url->path();
            if (contains(path, "Macintosh HD")) {
                bootVolume = std::move(path);
                break;
            }
        }
    categoryCount = static_cast<Int>(cb.featureInfo->categoryInfo.size());
    log("UninstallScanService Start 3");
    auto self = shared_from_this();
    for (const auto& path : paths)
        platform::DispatchQueue::global().async([self, &path] { self->examine(path); });
}

// The per-application step: every path reports exactly once.
void Scan::examine(const std::string& path) {
    const Int count = static_cast<Int>(paths.size());
    const std::string& b = bootVolume;
    const bool onBootVolume =
        !b.empty() && (startsWith(path, b + "/Users") || startsWith(path, b + "/Applications"));
    const bool accepted = startsWith(path, "/Users") || startsWith(path, "/Applications") ||
                          startsWith(path, b + "/Users") || startsWith(path, b + "/Applications");
    if (!accepted || contains(path, "Applications (Parallels)") || contains(path, "/Parallels/") ||
        occurrences(path, ".app") >= 2) {
        singleFinish(std::nullopt, nullptr, count);
        return;
    }
    const std::string bundlePath = onBootVolume ? removingAll(path, b) : path;
    if (!SuperScanService::fileManager()->fileExists(bundlePath)) {
        singleFinish(std::nullopt, nullptr, count);
        return;
    }
    const URL url = URL::fileURLWithPath(bundlePath);
    Record record = makeRecord(url, cb.featureInfo, categoryCount);
    if (!record) {
        singleFinish(std::nullopt, nullptr, count);
        return;
    }
    singleFinish(bundleIdentifierAt(url), std::move(record), count);
}

void Scan::singleFinish(std::optional<std::string> bundleID, Record category, Int fileCount) {
    auto self = shared_from_this();
    cb.dispatch->asyncRun(
        [self, bundleID, category, fileCount] { self->file(bundleID, category, fileCount); },
        [self, category, fileCount](JThreadSatefy::THREADRUNERROR error) {
            // The count still advances; on a stopped runner the scan does not end.
            if (error != JThreadSatefy::THREADRUNERROR::STOPPED)
                self->singleFinish(std::nullopt, category, fileCount);
        });
}

void Scan::file(const std::optional<std::string>& bundleID, const Record& category, Int fileCount) {
    ++finished;
    if (bundleID && category && isListed(*bundleID) &&
        filedPaths.insert(category->urls.front().path()).second)
        groups[*bundleID].push_back(category);
    if (finished == fileCount) end();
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
    cb.percent(1.0f);
    log("UninstallScanService Start 4");
    log("UninstallScanService Finish");
    SuperScanService::setScanStatus(cb.featureInfo->finderID(), SuperScanService::ScanState::end);
    cb.finish();
}

// The fallback's walk: applications anywhere below folder, not inside packages, in walk order.
std::vector<Record> enumPath(const URL& path,
                             const std::shared_ptr<FeatureInformation>& featureInfo) {
    std::vector<Record> list;
    auto e = SuperScanService::fileManager()->enumerator(
        path, {}, platform::skipsHiddenFiles | platform::skipsPackageDescendants);
    if (!e) return list;
    const Int finderID = static_cast<Int>(featureInfo->categoryInfo.size());
    while (auto url = e->nextObject()) {
        if (!contains(url->pathExtension(), "app")) continue;
        auto id = bundleIdentifierAt(*url);
        if (!id || !isListed(*id)) continue;
        if (Record record = makeRecord(*url, featureInfo, finderID))
            list.push_back(std::move(record));
    }
    return list;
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
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback,
    PercentCallback showPercent, SingleDoneCallback, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>&) {
    if (!featureInfo) return;
    if (scanStatusIs(featureInfo->finderID(), ScanState::suspend)) {
        if (done) done(featureInfo, 0);
        return;
    }
    if (showPercent) showPercent(0.5f);
    platform::DispatchQueue::global().async([featureInfo, showPercent, done] {
        auto list = enumPath(URL::fileURLWithPath("/Applications", true), featureInfo);
        if (auto all = firstCategory(*featureInfo)) all->childrenCateogry = std::move(list);
        if (showPercent) showPercent(1.0f);
        log("UninstallScanService Finish");
        setScanStatus(featureInfo->finderID(), ScanState::end);
        if (done) done(featureInfo, 0);
    });
}

void UninstallScanService::suspendFinish(const std::shared_ptr<FeatureInformation>& featureInfo) {
    if (featureInfo) setScanStatus(featureInfo->finderID(), ScanState::end);
}

}  // namespace tessaly
