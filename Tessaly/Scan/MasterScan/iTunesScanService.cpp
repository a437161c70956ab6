/*
 * Runs the device-backup scan as a JunkScanFrame run and gives backup folders readable titles.
 * Each category's task either reports an empty result at once or has getListFromUrls list the
 * direct, visible children of its roots. When a listing is ready, its entries are named first and
 * then passed to the run as the finished category. After the categories are through, the run's
 * whole result table goes to done.
 */
#include "Tessaly/Scan/MasterScan/iTunesScanService.h"

#include <utility>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/FileManager.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

// Skip hidden files, package contents and subfolder contents: the direct, visible children.
constexpr platform::NSDirectoryEnumerationOptions kMediaOptions =
    platform::skipsHiddenFiles | platform::skipsPackageDescendants |
    platform::skipsSubdirectoryDescendants;

}  // namespace

const SuperScanService::ResourceKeys& iTunesScanService::resourceKeys() {
    return JunkScanFrame::itemKeys();
}

void iTunesScanService::scaniTunesJunk(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, JunkDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    scanProiTunesJunk(featureInfo, std::move(progress), std::move(showPercent),
                      std::move(singleDone), std::move(done), dispatch);
}

void iTunesScanService::scanProiTunesJunk(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, JunkDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    // Without a queue, or when beginScan declines, the call ends here: no run is built and done is
    // not called from this function.
    if (!dispatch || !JunkScanFrame::beginScan(featureInfo, "iTunes Scan Start")) return;

    JunkScanFrame::Settings settings;
    settings.finishText = "iTunes Scan Finish";
    settings.reportsSingleDone = true;
    // The queue is captured because the listing needs it again inside the task. The run arrives as
    // an argument, so the settings do not own the run they are given to.
    settings.makeCategoryTask = [dispatch](const std::shared_ptr<JunkScanFrame>& run, Int index) {
        return JunkScanFrame::CategoryTask([run, index, dispatch] {
            const auto& category = run->categories()[static_cast<size_t>(index)];
            const auto& feature = run->featureInfo();
            std::vector<URL> urls = category->urls;
            if (urls.empty()) {
                // Nothing to walk: reported at once under the category's own number. The step
                // is still taken, so the progress reaches its end.
                setScanStatus(feature->finderID(), ScanState::end);
                // The key here is the category's finderID, whereas a walked category is completed
                // under its index. Code that reads the result table must allow for both kinds of
                // key.
                run->merge(category->finderID(), {},
                           std::make_shared<ScanFilesInformation>(URL::fileURLWithPath("")), true);
                return;
            }
            SuperScanService::getListFromUrls(
                feature, urls, category->state, run->keys(), kMediaOptions, feature->finderID(),
                run->progress(), [run](float fraction) { run->showPercents(fraction); },
                &iTunesScanService::filter,
                [run, index](const RootResults& details, const RootInfos& info) {
                    // Inside a task of dispatch: the property lists are read one at a time.
                    for (const auto& [url, entries] : details)
                        for (const auto& entry : entries) nameBackup(*entry);
                    // Must follow the naming loop: the titles are set on the entries that details
                    // points to, so the run receives them already named.
                    run->categoryDone(index, details, info);
                },
                dispatch, category, false);
        });
    };
    // Unlike the trash scan, done gets the table of results itself and nothing is written into the
    // categories here. An empty callback is allowed.
    settings.callDone = [done = std::move(done)](JunkScanFrame& run) {
        if (done) done(run.results());
    };
    auto run =
        JunkScanFrame::make(featureInfo, std::move(progress), std::move(showPercent),
                            std::move(singleDone), dispatch, resourceKeys(), std::move(settings));
    run->start();
}

bool iTunesScanService::filter(const platform::URLResourceValues& /*url*/,
                               platform::DirectoryEnumerator* /*fileManager*/) {
    // No level check or skipping is needed, because kMediaOptions already keeps the walk to
    // direct, visible children.
    return true;
}

void iTunesScanService::nameBackup(FileInformation& entry) {
    // The text may stand anywhere in the path, so the user's home folder does not matter. Entries
    // from other categories leave here with their title unchanged and no file touched.
    if (entry.url.path().find(backupPathText) == std::string::npos) return;
    const std::string source = entry.url.appendingPathComponent("Info.plist", false).path();
    // The folder's name is put straight in front of the file name: a backup folder "A1" gives
    // "A1Info.plist". Backups with different folder names therefore get different copies.
    const std::string copy =
        supportFolder()
            .appendingPathComponent(entry.url.lastPathComponent() + "Info.plist", false)
            .path();
    auto fileManager = tessaly::fileManager();
    // An item already at the copy's place is not ours: the copy fails and it is left alone.
    if (!fileManager->copyItem(source, copy)) return;
    auto plist = platform::readPlistFile(copy);
    if (plist && plist->isDict()) {
        const platform::PlistValue* name = (*plist)["Display Name"];
        // A dictionary without a string under this key empties the title. If the copy cannot be
        // read or is not a dictionary, the title stays as it was.
        entry.title = name && name->isString() ? *name->asString() : std::string();
    }
    // Reached whether or not the property list could be read, so the copy does not stay behind. A
    // failed copy has returned earlier, which keeps this from removing an item that was there
    // before.
    fileManager->removeOwnItem(copy);
}

}  // namespace tessaly
