/*
 * Scans mail junk by giving JunkScanFrame one walk per category and the callbacks to report
 * through. scanProEmailJunk fills a Settings object, whose lambda picks the walk by category kind
 * and system version, then makes the run and starts it; the walks are handed the filters defined
 * here to decide which items to take. The filters keep no state of their own, so walks can share
 * them across threads. getMailAttachmentsDirectoryId stands apart from the run and reads
 * identifiers from a property list.
 */
#include "Tessaly/Scan/MasterScan/EmailScanService.h"

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

namespace {
// Skip hidden files, package contents and subfolder contents: the direct, visible children.
constexpr platform::NSDirectoryEnumerationOptions kFolderOptions =
    platform::skipsHiddenFiles | platform::skipsPackageDescendants |
    platform::skipsSubdirectoryDescendants;
}  // namespace

const SuperScanService::ResourceKeys& EmailScanService::resourceKeys() {
    return JunkScanFrame::itemKeys();
}

std::string EmailScanService::mailFolderPath() {
    return "/Users/" + platform::NSUserName() + "/Library/Mail";
}

void EmailScanService::scanEmailJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                                     ProgressCallback progress, PercentCallback showPercent,
                                     SingleDoneCallback singleDone, JunkDoneCallback done,
                                     const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    scanProEmailJunk(featureInfo, std::move(progress), std::move(showPercent),
                     std::move(singleDone), std::move(done), dispatch);
}

void EmailScanService::scanProEmailJunk(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, JunkDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    // The dispatch is tested first, so beginScan is not reached without one. On either failure
    // this function returns without calling done.
    if (!dispatch || !JunkScanFrame::beginScan(featureInfo, "Email Scan Start")) return;

    JunkScanFrame::Settings settings;
    settings.finishText = "Email Scan Finish";
    settings.reportsSingleDone = true;
    // The run comes in as a parameter and is not captured, since the run is given these settings
    // and a shared pointer to it inside them would form a cycle. The returned task does hold the
    // run and a copy of the category pointer.
    settings.makeCategoryTask = [](const std::shared_ptr<JunkScanFrame>& run, Int index) {
        const auto& category = run->categories()[static_cast<size_t>(index)];
        if (category->kind == tessaly::rawValue(CategoryInfomationKind::EmailAttachment)) {
            return JunkScanFrame::CategoryTask([run, index, category] {
                // From 10.14 on the category's own urls are not used: the walk starts at the Mail
                // folder and attachmentsFilter picks the files. Before that, the urls are walked
                // and the filter takes everything. Options are 0 in both cases, so none of the
                // skips in kFolderOptions apply.
                if (platform::osVersionAtLeast(10, 14, 0)) {
                    // A copy, as the path key is added for this walk alone.
                    ResourceKeys keys = run->keys();
                    keys.push_back(platform::NSURLPathKey);
                    run->walk(index, {URL::fileURLWithPath(mailFolderPath())}, std::move(keys), 0,
                              &EmailScanService::attachmentsFilter, true, attachmentsFilterKeys(),
                              true);
                } else {
                    run->walk(index, category->urls, run->keys(), 0, &EmailScanService::filter,
                              true, {}, true);
                }
            });
        }
        return JunkScanFrame::CategoryTask([run, index, category] {
            run->walk(index, category->urls, run->keys(), kFolderOptions,
                      &EmailScanService::filter);
        });
    };
    settings.callDone = [done = std::move(done)](JunkScanFrame& run) {
        if (done) done(run.results());
    };
    auto run =
        JunkScanFrame::make(featureInfo, std::move(progress), std::move(showPercent),
                            std::move(singleDone), dispatch, resourceKeys(), std::move(settings));
    run->start();
}

// Has to list each value attachmentsFilter reads; without the path, the filter turns down every
// item.
const SuperScanService::ResourceKeys& EmailScanService::attachmentsFilterKeys() {
    static const ResourceKeys keys = {platform::NSURLPathKey, platform::NSURLIsDirectoryKey};
    return keys;
}

bool EmailScanService::attachmentsFilter(const platform::URLResourceValues& url,
                                         platform::DirectoryEnumerator* fileManager) {
    if (!url.path) return false;
    // Without an enumerator the level is 0 and nothing passes. Direct children of the Mail folder
    // are at level 1, so "V/a/Attachments/x.pdf" is at 4 and passes, while "V/Attachments/x.pdf"
    // is at 3 and is dropped although its path holds the folder name.
    Int level = fileManager ? fileManager->level() : 0;
    if (level < 4) return false;
    // No is-directory value counts as a folder, and folders are never taken.
    return url.path->find("/Attachments/") != std::string::npos && url.isDirectory &&
           !*url.isDirectory;
}

bool EmailScanService::filter(const platform::URLResourceValues& /*url*/,
                              platform::DirectoryEnumerator* /*fileManager*/) {
    return true;
}

void EmailScanService::showPercents(const std::shared_ptr<JunkScanFrame>& run, float fraction) {
    run->showPercents(fraction);
}

void EmailScanService::singleSone(const std::shared_ptr<JunkScanFrame>& run, Int ci,
                                  const RootResults& details, const RootInfos& info) {
    run->categoryDone(ci, details, info);
}

void EmailScanService::dones(const std::shared_ptr<JunkScanFrame>& run, Int ci, Entries detail,
                             std::shared_ptr<ScanFilesInformation> info) {
    run->merge(ci, std::move(detail), std::move(info));
}

std::vector<std::string> EmailScanService::getMailAttachmentsDirectoryId(const URL& url) {
    const std::string name = "PersistenceInfo.plist";
    const std::string source = url.appendingPathComponent(name, false).path();
    const std::string copy = supportFolder().appendingPathComponent(name, false).path();
    auto fileManager = tessaly::fileManager();
    std::vector<std::string> result;

    // A call leaves its copy behind, so the old one is removed first; the existence test below is
    // then about the new copy. If copying fails, the source itself is read. All calls use the same
    // copy name, so they must not overlap.
    if (fileManager->fileExists(copy)) fileManager->removeOwnItem(copy);
    fileManager->copyItem(source, copy);
    platform::PlistDict dict = platform::dictionaryContentsOf(
        fileManager->fileExists(copy) ? copy : source, platform::PlistLimits::outsideList());
    // A key matches if it contains the text anywhere. {"VersionDirectoryIdentifiers": {"a": "X1",
    // "b": 7}} gives just X1: inner keys are dropped and values that are not strings are passed
    // over.
    for (const auto& [key, value] : dict) {
        if (key.find("VersionDirectoryIdentifiers") == std::string::npos) continue;
        const platform::PlistDict* ids = value.asDict();
        if (!ids) continue;
        for (const auto& [idKey, idValue] : *ids)
            if (const std::string* text = idValue.asString()) result.push_back(*text);
    }
    return result;
}

}  // namespace tessaly
