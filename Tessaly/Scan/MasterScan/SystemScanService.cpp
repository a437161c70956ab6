#include "Tessaly/Scan/MasterScan/SystemScanService.h"

#include <string_view>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/MasterScan/JunkScanFrame.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

// Skip hidden files, package contents and subfolder contents: the direct, visible children.
constexpr platform::NSDirectoryEnumerationOptions kOptions = platform::skipsHiddenFiles |
                                                             platform::skipsPackageDescendants |
                                                             platform::skipsSubdirectoryDescendants;

constexpr std::string_view kXPCHelperCache = "com.apple.xpchelper.cache";
constexpr std::string_view kKextCaches = "com.apple.kext.caches";

// One scan. The category list is the one the scan started with, so a list that changes
// meanwhile neither stalls the scan nor lets it index past the end. The scan steps the
// progress service it made (also stored for stopScan), so a later scan replacing the stored
// one does not take its steps. results and finished change only in tasks of dispatch.
class SystemScanRun : public std::enable_shared_from_this<SystemScanRun> {
  public:
    using Entries = SuperScanService::Entries;

    std::shared_ptr<FeatureInformation> featureInfo;
    std::vector<std::shared_ptr<CategoryInformation>> categories;
    ProgressCallback progress;
    SingleDoneCallback singleDone;
    JunkDoneCallback done;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    std::shared_ptr<PercentService> percent;

    JunkResults results;
    Int finished = 0;

    void showPercents(float /*fraction*/) {
        if (percent) percent->progressStep();
    }

    void categoryTask(Int index) {
        const auto& category = categories[static_cast<size_t>(index)];
        // The roots as they stand now, copied: the application may edit its list later.
        std::vector<URL> urls = category->urls;
        const bool systemCache =
            category->kind == tessaly::rawValue(CategoryInfomationKind::SystemCache);
        auto self = shared_from_this();
        SuperScanService::getListFromUrls(
            featureInfo, urls, category->state,
            systemCache ? SystemScanService::systemCacheKeys() : SystemScanService::commonKeys(),
            kOptions, featureInfo->finderID(), progress,
            [self](float fraction) { self->showPercents(fraction); },
            systemCache ? &SystemScanService::systemCacheFilter : &SystemScanService::commonFilter,
            [self, index](const SuperScanService::RootResults& details,
                          const SuperScanService::RootInfos& info) {
                self->singleDoneOf(index, details, info);
            },
            dispatch, category, false);
    }

    // The walk's completion of one category, inside a task of dispatch.
    void singleDoneOf(Int index, const SuperScanService::RootResults& details,
                      const SuperScanService::RootInfos& info) {
        Entries entries;
        size_t total = 0;
        for (const auto& [url, list] : details) total += list.size();
        entries.reserve(total);
        for (const auto& [url, list] : details)
            entries.insert(entries.end(), list.begin(), list.end());
        auto totals = std::make_shared<ScanFilesInformation>(URL::fileURLWithPath(""));
        for (const auto& [url, rootInfo] : info) {
            totals->fileSize += rootInfo->fileSize;
            totals->fileNumber += rootInfo->fileNumber;
            totals->folderSize += rootInfo->folderSize;
            totals->folderNumber += rootInfo->folderNumber;
        }
        for (size_t j = 0; j < entries.size(); ++j) entries[j]->setFinderID(static_cast<Int>(j));
        dones(index, std::move(entries), std::move(totals));
    }

    // Called from a task of dispatch, so the step runs in place before this returns.
    void dones(Int ci, Entries detail, std::shared_ptr<ScanFilesInformation> info) {
        auto self = shared_from_this();
        dispatch->syncRun(
            [self, ci, detail = std::move(detail), info = std::move(info)]() mutable {
                const Int64 size = info->fileSize + info->folderSize;
                self->results[ci] = JunkResult(std::move(detail), std::move(info));
                self->finished += 1;
                if (self->singleDone) self->singleDone(ci, size);
                if (self->finished == static_cast<Int>(self->categories.size())) self->complete();
            },
            [](platform::JThreadSatefy::THREADRUNERROR) {});
    }

    // Inside a task of dispatch.
    void complete() {
        SuperScanService::setScanStatus(featureInfo->finderID(), SuperScanService::ScanState::end);
        LogService::shard().log(LogService::LogLevel::Info, "System Scan Finish");
        if (done) done(results);
        // The application has the table now; drop what the callbacks hold.
        progress = nullptr;
        singleDone = nullptr;
        done = nullptr;
    }
};

}  // namespace

const SuperScanService::ResourceKeys& SystemScanService::commonKeys() {
    return JunkScanFrame::itemKeys();
}

const SuperScanService::ResourceKeys& SystemScanService::systemCacheKeys() {
    static const ResourceKeys keys = [] {
        ResourceKeys k = commonKeys();
        k.push_back(platform::NSURLPathKey);
        return k;
    }();
    return keys;
}

void SystemScanService::scanSystemJunk(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, JunkDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    scanProSystemJunk(featureInfo, std::move(progress), std::move(showPercent),
                      std::move(singleDone), std::move(done), dispatch);
}

void SystemScanService::scanProSystemJunk(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, JunkDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    if (!dispatch || !JunkScanFrame::beginScan(featureInfo, "System Scan Start")) return;

    auto run = std::make_shared<SystemScanRun>();
    run->featureInfo = featureInfo;
    run->categories = featureInfo->categoryInfo;
    run->progress = std::move(progress);
    run->singleDone = std::move(singleDone);
    run->done = std::move(done);
    run->dispatch = dispatch;
    const Int count = static_cast<Int>(run->categories.size());
    run->percent = PercentService::make(std::move(showPercent), count);
    setPercentService(run->percent);
    run->percent->startTime();

    if (count == 0) {
        // Nothing to walk: report the empty table rather than stay at start for ever.
        dispatch->asyncRun([run] { run->complete(); },
                           [](platform::JThreadSatefy::THREADRUNERROR) {});
        return;
    }
    for (Int i = 0; i < count; ++i)
        platform::DispatchQueue::global().async([run, i] { run->categoryTask(i); });
}

std::vector<std::shared_ptr<CategoryInformation>> SystemScanService::updateSystemJunkCategory(
    std::vector<std::shared_ptr<CategoryInformation>> finishCategory) {
    for (const auto& category : finishCategory) {
        if (!category) continue;
        for (size_t j = 0; j < category->childrens.size(); ++j)
            category->childrens[j]->setFinderID(static_cast<Int>(j));
    }
    return finishCategory;
}

bool SystemScanService::systemCacheFilter(const platform::URLResourceValues& url,
                                          platform::DirectoryEnumerator* fileManager) {
    const Int level = fileManager ? fileManager->level() : 0;
    if (level < 1) return false;
    if (url.path) {
        if (url.path->find(kXPCHelperCache) != std::string::npos) return false;
        if (url.path->find(kKextCaches) != std::string::npos) return false;
    }
    if (url.isDirectory.value_or(false)) fileManager->skipDescendants();
    return true;
}

bool SystemScanService::commonFilter(const platform::URLResourceValues& /*url*/,
                                     platform::DirectoryEnumerator* /*fileManager*/) {
    return true;
}

}  // namespace tessaly
