/*
 * Carries a junk scan from its start to the completion callback. make() captures the inputs,
 * start() sends one task per category to the global queue, and walk() hands the category to
 * SuperScanService::getListFromUrls, whose completion comes back through categoryDone() and
 * merge() to complete(). Results and the finished count change only in main-queue blocks, so they
 * need no lock. The blocks hold a shared pointer to the run, which keeps it alive after the caller
 * lets go of it. Each category must reach merge() exactly once, or the run ends early or not at
 * all.
 */
#include "Tessaly/Scan/MasterScan/JunkScanFrame.h"

#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

const SuperScanService::ResourceKeys& JunkScanFrame::itemKeys() {
    // Built once on first use, so the returned reference stays valid for later callers.
    static const SuperScanService::ResourceKeys keys = {
        platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
        platform::NSURLEffectiveIconKey, platform::NSURLIsDirectoryKey,
        platform::NSURLIsPackageKey};
    return keys;
}

bool JunkScanFrame::beginScan(const std::shared_ptr<FeatureInformation>& featureInfo,
                              const std::string& startText) {
    if (!featureInfo) return false;
    const Int id = featureInfo->finderID();
    // The status is looked up by finder id, so a second request for the same feature is refused
    // until complete() has set it to end.
    if (SuperScanService::scanStatusIs(id, SuperScanService::ScanState::start)) return false;
    LogService::shard().log(LogService::LogLevel::Info, startText);
    SuperScanService::setScanStatus(id, SuperScanService::ScanState::start);
    return true;
}

std::shared_ptr<JunkScanFrame> JunkScanFrame::make(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone,
    std::shared_ptr<platform::SerialGCDService> dispatch, SuperScanService::ResourceKeys keys,
    Settings settings) {
    // The constructor is private, so std::make_shared cannot reach it. The run must be owned by a
    // shared_ptr because start(), walk() and merge() call shared_from_this().
    std::shared_ptr<JunkScanFrame> run(new JunkScanFrame());
    run->featureInfo_ = featureInfo;
    // A null feature leaves the list empty, so start() takes its nothing-to-walk path and never
    // reaches walk(), which dereferences the feature.
    if (featureInfo) run->categories_ = featureInfo->categoryInfo;
    run->progress_ = std::move(progress);
    run->showPercent_ = std::move(showPercent);
    run->singleDone_ = std::move(singleDone);
    run->dispatch_ = std::move(dispatch);
    run->keys_ = std::move(keys);
    run->settings_ = std::move(settings);
    return run;
}

void JunkScanFrame::start() {
    const Int count = static_cast<Int>(categories_.size());
    // The category count is the number of steps expected: with 4 categories, each showPercents()
    // call is one step of 4.
    percent_ = PercentService::make(showPercent_, count);
    SuperScanService::setPercentService(percent_);
    if (count == 0) {
        // Nothing to walk: finish now rather than stay at start for ever.
        auto self = shared_from_this();
        platform::DispatchQueue::main().async([self] { self->complete(); });
        return;
    }
    percent_->startTime();
    auto self = shared_from_this();
    for (Int i = 0; i < count; ++i) {
        // The task is built here, on the caller's thread, and only its body runs on the global
        // queue.
        CategoryTask task = settings_.makeCategoryTask(self, i);
        platform::DispatchQueue::global().async(std::move(task));
    }
}

void JunkScanFrame::walk(Int index, std::vector<URL> urls, SuperScanService::ResourceKeys keys,
                         platform::NSDirectoryEnumerationOptions enumOptions,
                         SuperScanService::FilterFunc filter, bool keepCanDelete,
                         SuperScanService::ResourceKeys filterKeys, bool listInParallel) {
    // The reference stays good during the call because categories_ is not changed after make() and
    // self keeps the run alive.
    const auto& category = categories_[static_cast<size_t>(index)];
    auto self = shared_from_this();
    SuperScanService::getListFromUrls(
        featureInfo_, urls, category->state, keys, enumOptions, featureInfo_->finderID(), progress_,
        [self](float fraction) { self->showPercents(fraction); }, std::move(filter),
        [self, index, keepCanDelete](const SuperScanService::RootResults& details,
                                     const SuperScanService::RootInfos& info) {
            self->categoryDone(index, details, info, keepCanDelete);
        },
        dispatch_, category, false, std::move(filterKeys), listInParallel);
}

void JunkScanFrame::showPercents(float /*fraction*/) {
    // The fraction is ignored: a call counts as one whole step, whatever value the walk passes.
    if (percent_) percent_->progressStep();
}

void JunkScanFrame::categoryDone(Int index, const SuperScanService::RootResults& details,
                                 const SuperScanService::RootInfos& info, bool keepCanDelete) {
    Entries entries;
    // Count first, so the list is allocated once before the entries of the roots are joined.
    size_t total = 0;
    for (const auto& [url, list] : details) total += list.size();
    entries.reserve(total);
    for (const auto& [url, list] : details) {
        for (const auto& entry : list) {
            // This changes the entry itself, not a copy. With keepCanDelete true the flag stays as
            // the walk left it.
            if (!keepCanDelete) entry->canDelete = false;
            entries.push_back(entry);
        }
    }
    auto totals = std::make_shared<ScanFilesInformation>(URL::fileURLWithPath(""));
    for (const auto& [url, rootInfo] : info) {
        totals->fileSize += rootInfo->fileSize;
        totals->fileNumber += rootInfo->fileNumber;
        totals->folderSize += rootInfo->folderSize;
        totals->folderNumber += rootInfo->folderNumber;
    }
    // Ids are given after joining, so they run on across roots: roots with 3 and 2 entries yield 0
    // to 4, each id being the position in the category's list.
    for (size_t p = 0; p < entries.size(); ++p) entries[p]->setFinderID(static_cast<Int>(p));
    merge(index, std::move(entries), std::move(totals));
}

void JunkScanFrame::merge(Int index, Entries detail, std::shared_ptr<ScanFilesInformation> info,
                          bool takeStep) {
    auto self = shared_from_this();
    platform::DispatchQueue::main().async(
        [self, index, detail = std::move(detail), info = std::move(info), takeStep]() mutable {
            if (takeStep) self->showPercents(1.0f);
            // Read the size before info is moved into the result on the next line. For example,
            // fileSize 300 and folderSize 700 report 1000.
            Int64 size = info->fileSize + info->folderSize;
            self->results_[index] = JunkResult(std::move(detail), std::move(info));
            // Counts merges, not distinct indexes, so merging one category twice would complete
            // the run before another is in.
            self->finished_ += 1;
            if (self->settings_.reportsSingleDone && self->singleDone_)
                self->singleDone_(index, size);
            // Checked after the single report, so the last category is reported before the run
            // completes.
            if (self->finished_ == static_cast<Int>(self->categories_.size())) self->complete();
        });
}

// The status goes to end before the callbacks run, so a completion callback can already pass
// beginScan() for the same feature. writeResults comes before callDone so that the completion
// callback finds the results written.
void JunkScanFrame::complete() {
    if (featureInfo_)
        SuperScanService::setScanStatus(featureInfo_->finderID(), SuperScanService::ScanState::end);
    if (categories_.empty() && percent_) percent_->stopTime();
    if (settings_.writeResults) settings_.writeResults(*this);
    LogService::shard().log(LogService::LogLevel::Info, settings_.finishText);
    if (settings_.callDone) settings_.callDone(*this);
}

}  // namespace tessaly
