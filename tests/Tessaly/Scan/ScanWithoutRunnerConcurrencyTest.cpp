// Every scan given no serial runner returns at once: no walk, no callback, and its feature's
// status left as it was, so a later scan with a runner is not refused.
#include <gtest/gtest.h>

#include <functional>

#include "Tessaly/Scan/DiskAnalysis/DiskAnalysisService.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Scan/LargeAndOldFile/LargeAndOldFileService.h"
#include "Tessaly/Scan/MasterScan/EmailScanService.h"
#include "Tessaly/Scan/MasterScan/PhotoScanService.h"
#include "Tessaly/Scan/MasterScan/SystemScanService.h"
#include "Tessaly/Scan/MasterScan/TrashBinScanService.h"
#include "Tessaly/Scan/MasterScan/iTunesScanService.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

using namespace scantest;
using namespace tessaly;

namespace {

class ScanWithoutRunnerTest : public ScanFixture {};

using Start = std::function<void(const std::shared_ptr<FeatureInformation>&, Recorder&,
                                 const std::string& folder)>;

}  // namespace

TEST_F(ScanWithoutRunnerTest, EveryScanReturnsAndCallsNothing) {
    // One empty pointer stands in for the runner in all ten calls.
    const std::shared_ptr<platform::SerialGCDService> none;
    struct Case {
        const char* name;
        // Gives scans with different parameters one shape, so a single loop can run them. Lambdas
        // with an unnamed last parameter make no use of the folder passed to them.
        Start start;
    } cases[] = {
        {"system",
         [&](auto f, Recorder& r, auto&) {
             SystemScanService::scanSystemJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                               r.onJunkDone(), none);
         }},
        {"backup",
         [&](auto f, Recorder& r, auto&) {
             iTunesScanService::scaniTunesJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                               r.onJunkDone(), none);
         }},
        {"trash",
         [&](auto f, Recorder& r, auto&) {
             // This scan also takes a title for the other bins, placed before the runner.
             TrashBinScanService::scanTrashBin(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                               r.onFeatureDone(), "Other Trash Bins", none);
         }},
        {"mail",
         [&](auto f, Recorder& r, auto&) {
             EmailScanService::scanEmailJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                             r.onJunkDone(), none);
         }},
        {"photo",
         [&](auto f, Recorder& r, auto&) {
             PhotoScanService::scaniPhotoJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                              r.onJunkDone(), none);
         }},
        {"disk usage",
         [&](auto f, Recorder& r, const std::string& folder) {
             // Disk usage and duplicates are told directly where to look; the other scans get no
             // folder argument, only the feature and its categories.
             DiskAnalysisService::scanDiskAnalysisService(
                 f, URL::fileURLWithPath(folder), r.onProgress(), r.onPercent(), r.onSingleDone(),
                 r.onFeatureDone(), none);
         }},
        {"duplicates",
         [&](auto f, Recorder& r, const std::string& folder) {
             DuplicateScanService::scanDuplicate(f, {URL::fileURLWithPath(folder)}, r.onProgress(),
                                                 r.onPercent(), r.onSingleDone(), r.onFeatureDone(),
                                                 none);
         }},
        {"large and old",
         [&](auto f, Recorder& r, auto&) {
             LargeAndOldFileService::scanLargeAndOldFile(f, r.onProgress(), r.onPercent(),
                                                         r.onSingleDone(), r.onFeatureDone(), none);
         }},
        {"privacy",
         [&](auto f, Recorder& r, auto&) {
             PrivacyScanService::scanPrivacy(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                             r.onFeatureDone(), none);
         }},
        {"uninstaller",
         [&](auto f, Recorder& r, auto&) {
             UninstallScanService::scanUninstallerSoftware(
                 f, r.onProgress(), r.onPercent(), r.onSingleDone(), r.onFeatureDone(), none);
         }},
    };
    // Two files with the same ten bytes in different folders give a walk something to find, even
    // the duplicate scan, so empty records mean that nothing ran.
    const std::string folder = home() + "/Library/Caches";
    writeFile(folder + "/a/x", std::string(10, 'x'));
    writeFile(folder + "/b/x", std::string(10, 'x'));
    Int id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number is raised before use, so the ten cases get features 41 to 50. With a number
        // of its own, no case can be affected by a status another one left.
        auto f = feature(++id);
        category(f, {folder});
        // A new recorder for each case keeps a callback from one scan out of the next one's
        // counts.
        Recorder r(mainThread_);
        c.start(f, r, folder);
        // Work still queued gets its turn before the records are read; without this a callback
        // that arrives late would go unnoticed.
        drain();
        EXPECT_EQ(r.doneCalls, 0);
        EXPECT_TRUE(r.events.empty());
        EXPECT_TRUE(r.progress.empty());
        EXPECT_TRUE(r.percent.empty());
        // Asked under the same number the feature was made with. A scan that marked itself as
        // started before checking for a runner would fail here even though it called nothing back.
        EXPECT_FALSE(SuperScanService::scanStatusIs(id, SuperScanService::ScanState::start));
    }
}
