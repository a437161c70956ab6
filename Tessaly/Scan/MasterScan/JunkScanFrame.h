#pragma once
// One run of a junk scanner over the categories of one feature: every category is walked at
// the same time, each walk's roots are flattened into one list with one set of totals on the
// scan's serial runner, the categories are counted on the main queue, and the run reports once
// the last one is in.
//
// The run works on the category list as it stood when it started, so a list that grows or
// shrinks meanwhile neither stalls the run nor lets it index past the end. It steps the
// progress service it made itself (also kept in SuperScanService::percentService for
// stopScan), so a second scan replacing the stored one does not steal its steps.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Model/Common.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class PercentService;

class JunkScanFrame : public std::enable_shared_from_this<JunkScanFrame> {
  public:
    using Entries = SuperScanService::Entries;
    using Categories = std::vector<std::shared_ptr<CategoryInformation>>;
    using CategoryTask = std::function<void()>;

    struct Settings {
        std::string finishText;
        // Photo and mail report each finished category; the trash scan does not.
        bool reportsSingleDone = true;
        // On the caller's thread, once per category in order: the task that then runs on a
        // global-queue task and starts the category's walk (or merges it directly).
        std::function<CategoryTask(const std::shared_ptr<JunkScanFrame>& run, Int index)>
            makeCategoryTask;
        // On the main queue after the last merge, with the status already at end: writes
        // whatever the scanner keeps (the trash fills its categories). Optional.
        std::function<void(JunkScanFrame& run)> writeResults;
        // On the main queue after the finish line: calls the scanner's completion callback.
        std::function<void(JunkScanFrame& run)> callDone;
    };

    // What the junk scanners read of every item: name, size, icon, is-directory, is-package.
    static const SuperScanService::ResourceKeys& itemKeys();

    // The start step of a scan: while the feature's scan is at start (or without a feature)
    // nothing happens and false comes back; otherwise startText is logged, the scan is marked
    // started and true comes back.
    static bool beginScan(const std::shared_ptr<FeatureInformation>& featureInfo,
                          const std::string& startText);

    static std::shared_ptr<JunkScanFrame> make(
        const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
        PercentCallback showPercent, SingleDoneCallback singleDone,
        std::shared_ptr<platform::SerialGCDService> dispatch, SuperScanService::ResourceKeys keys,
        Settings settings);

    // Makes and stores the run's progress service and hands out the category tasks. A feature
    // without categories completes at once (on the main queue).
    void start();

    // Walks one category with the frame's arguments; its roots' results come back through the
    // category completion on the runner. keepCanDelete false marks every entry not deletable
    // in-process while it is flattened. filterKeys: what the filter reads, when that is less
    // than keys (see getListFromUrls). listInParallel: the filter may run on several threads.
    void walk(Int index, std::vector<URL> urls, SuperScanService::ResourceKeys keys,
              platform::NSDirectoryEnumerationOptions enumOptions,
              SuperScanService::FilterFunc filter, bool keepCanDelete = true,
              SuperScanService::ResourceKeys filterKeys = {}, bool listInParallel = false);

    // The step function given to the walks: one step of the run's progress per category.
    void showPercents(float fraction);

    // The category completion (on the runner): flatten the roots' entries in map order, add up
    // their totals, renumber 0..n-1, then merge.
    void categoryDone(Int index, const SuperScanService::RootResults& details,
                      const SuperScanService::RootInfos& info, bool keepCanDelete = true);

    // The merge step: hands one block to the main queue that stores the category's result,
    // counts it, reports it and completes the run after the last one. takeStep moves the
    // progress on first, for a category that was not walked.
    void merge(Int index, Entries detail, std::shared_ptr<ScanFilesInformation> info,
               bool takeStep = false);

    const std::shared_ptr<FeatureInformation>& featureInfo() const { return featureInfo_; }
    // The categories as they stood when the run started.
    const Categories& categories() const { return categories_; }
    const SuperScanService::ResourceKeys& keys() const { return keys_; }
    const ProgressCallback& progress() const { return progress_; }
    // Main queue only.
    const JunkResults& results() const { return results_; }

  private:
    JunkScanFrame() = default;
    void complete();  // main queue

    std::shared_ptr<FeatureInformation> featureInfo_;
    Categories categories_;
    ProgressCallback progress_;
    PercentCallback showPercent_;
    SingleDoneCallback singleDone_;
    std::shared_ptr<platform::SerialGCDService> dispatch_;
    SuperScanService::ResourceKeys keys_;
    Settings settings_;
    std::shared_ptr<PercentService> percent_;

    // Main queue only.
    JunkResults results_;
    Int finished_ = 0;
};

}  // namespace tessaly
