/*
 * Sets up one junk-scan run that lists what sits directly in each category's trash folders and
 * adds up its size. The scan fills a settings object with closures and hands it to JunkScanFrame,
 * which runs them: a task per category walks its urls through the filter, the results are then
 * written into the category objects, and the closing callback receives the feature and the total.
 * Only roots already held by the categories are walked; finding trash folders on other volumes is
 * a separate query that the scan does not make. The displayed image name is shared, guarded state
 * with no part in the scan.
 */
#include "Tessaly/Scan/MasterScan/TrashBinScanService.h"

#include <mutex>

#include "Platform/Base/Guarded.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// the name can be read even while other static objects are still being set up.
platform::Guarded<std::string>& imageName() {
    static platform::Guarded<std::string> name("SystemTrash");
    return name;
}

}  // namespace

std::string TrashBinScanService::defaultTrashBinImage() {
    return imageName().get();
}

void TrashBinScanService::setDefaultTrashBinImage(const std::string& name) {
    imageName().set(name);
}

const SuperScanService::ResourceKeys& TrashBinScanService::resourceKeys() {
    return JunkScanFrame::itemKeys();
}

void TrashBinScanService::scanTrashBin(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
    const std::string& otherTrashBinDesc,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    scanProTrashBin(featureInfo, std::move(progress), std::move(showPercent), std::move(singleDone),
                    std::move(done), otherTrashBinDesc, dispatch);
}

void TrashBinScanService::scanProTrashBin(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback /*singleDone*/, FeatureDoneCallback done,
    const std::string& /*otherTrashBinDesc*/,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    // The queue is tested first, so beginScan is not reached without one. On either refusal no run
    // is built, and done is not called from here.
    if (!dispatch || !JunkScanFrame::beginScan(featureInfo, "Trash Scan Start")) return;

    JunkScanFrame::Settings settings;
    settings.finishText = "Trash Scan Finish";
    settings.reportsSingleDone = false;
    // The closure receives the run as an argument instead of capturing it, so the settings handed
    // to the run do not hold the run themselves.
    settings.makeCategoryTask = [](const std::shared_ptr<JunkScanFrame>& run, Int index) {
        const auto& category = run->categories()[static_cast<size_t>(index)];
        // Every trash keeps the walk's verdict: the user's own items go in-process, and only
        // what the user may not remove is left to the privileged helper.
        return JunkScanFrame::CategoryTask([run, index, category] {
            run->walk(index, category->urls, run->keys(), 0, &TrashBinScanService::filter,
                      /*keepCanDelete=*/true);
        });
    };
    // Shared by the two closures below: writeResults adds to it and callDone reads it, so the
    // results must be written before done is called. Categories of 300 and 250 bytes give done
    // 550.
    auto total = std::make_shared<Int64>(0);
    settings.writeResults = [total](JunkScanFrame& run) {
        for (const auto& [index, result] : run.results()) {
            // Here the key of a result is the category's position, the same index the task passed
            // to walk. A category without a result keeps its earlier childrens and size.
            const auto& category = run.categories()[static_cast<size_t>(index)];
            category->childrens = result.first;
            category->size = result.second->fileSize + result.second->folderSize;
            *total += category->size;
        }
    };
    settings.callDone = [total, done = std::move(done)](JunkScanFrame& run) {
        if (done) done(run.featureInfo(), *total);
    };
    // The null pointer takes the place of singleDone, in step with reportsSingleDone being false
    // above.
    auto run = JunkScanFrame::make(featureInfo, std::move(progress), std::move(showPercent),
                                   nullptr, dispatch, resourceKeys(), std::move(settings));
    run->start();
}

bool TrashBinScanService::filter(const platform::URLResourceValues& /*url*/,
                                 platform::DirectoryEnumerator* fileManager) {
    // Level 1 is an item directly inside the root. For a root holding "a/b", "a" is taken and its
    // contents are skipped, so "b" is not offered as an entry of its own. Without an enumerator
    // the level is unknown and nothing is taken.
    if (!fileManager || fileManager->level() != 1) return false;
    fileManager->skipDescendants();
    return true;
}

void TrashBinScanService::showPercents(const std::shared_ptr<JunkScanFrame>& run, float fraction) {
    run->showPercents(fraction);
}

void TrashBinScanService::done(const std::shared_ptr<JunkScanFrame>& run, Int ci,
                               const RootResults& details, const RootInfos& info,
                               bool keepCanDelete) {
    run->categoryDone(ci, details, info, keepCanDelete);
}

void TrashBinScanService::scanDones(const std::shared_ptr<JunkScanFrame>& run, Int ci,
                                    Entries detail, std::shared_ptr<ScanFilesInformation> info) {
    run->merge(ci, std::move(detail), std::move(info));
}

std::vector<std::pair<URL, std::string>> TrashBinScanService::getUSBInfo() {
    auto fileManager = tessaly::fileManager();
    std::vector<URL> volumes = fileManager->mountedVolumeURLs();
    const std::string uid = std::to_string(platform::currentUID());
    std::vector<std::pair<URL, std::string>> result;
    for (const URL& volume : volumes) {
        std::vector<std::string> parts = platform::text::split(volume.path(), "/");
        // The leading slash yields an empty first part: "/Volumes/Stick" splits into "", "Volumes"
        // and "Stick" and passes, while "/" has too few parts. The size test must come first, as
        // it keeps parts[1] in range.
        if (parts.size() < 3 || parts[1] == "System") continue;
        // Each user has a folder named by the numeric user id, so for uid 501 this is
        // "/Volumes/Stick/.Trashes/501". A volume where that folder does not exist is left out of
        // the result.
        URL trash = volume.appendingPathComponent(".Trashes").appendingPathComponent(uid);
        if (fileManager->fileExists(trash.path())) result.emplace_back(trash, volume.displayName());
    }
    return result;
}

}  // namespace tessaly
