/*
 * Looks for picture files in the user's photo library and supplies the photo-specific parts of a
 * JunkScanFrame run. The scan entry points build the frame's settings. Each category task then
 * finds the library, joins the four configurable folders to it and starts a walk with filter(), or
 * merges an empty result when there is no library. The folder paths are process-wide state behind
 * one mutex, since tasks on several threads read them while a setter may run. The frame does the
 * counting, merging and final reporting.
 */
#include "Tessaly/Scan/MasterScan/PhotoScanService.h"

#include <mutex>

#include "Platform/Base/PathParts.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

// The folder paths relative to the library root, with their defaults. A change lasts for the rest
// of the process and applies to later scans too.
struct Paths {
    std::mutex m;  // guards the paths below
    std::string path1 = "resources/media/face";
    std::string path2 = "resources/media/master";
    std::string path3 = "resources/Version";
    std::string path4 = "resources/caches";
    std::string osx11 = "resources/media/moduleresources";
};

Paths& paths() {
    // Allocated and never destroyed, so a background task still running during process exit can
    // use the mutex and the strings.
    static Paths* p = new Paths();  // lives until the process ends
    return *p;
}

// The member pointer picks the path, so one locked reader serves every getter. The result is
// returned by value: the copy is made while the lock is held, and a later set() cannot change it
// under the caller.
std::string get(std::string Paths::*field) {
    std::lock_guard<std::mutex> lock(paths().m);
    return paths().*field;
}

void set(std::string Paths::*field, const std::string& value) {
    std::lock_guard<std::mutex> lock(paths().m);
    paths().*field = value;
}

}  // namespace

std::string PhotoScanService::osx12PhotoPath1() {
    return get(&Paths::path1);
}
void PhotoScanService::setOsx12PhotoPath1(const std::string& p) {
    set(&Paths::path1, p);
}
std::string PhotoScanService::osx12PhotoPath2() {
    return get(&Paths::path2);
}
void PhotoScanService::setOsx12PhotoPath2(const std::string& p) {
    set(&Paths::path2, p);
}
std::string PhotoScanService::osx12PhotoPath3() {
    return get(&Paths::path3);
}
void PhotoScanService::setOsx12PhotoPath3(const std::string& p) {
    set(&Paths::path3, p);
}
std::string PhotoScanService::osx12PhotoPath4() {
    return get(&Paths::path4);
}
void PhotoScanService::setOsx12PhotoPath4(const std::string& p) {
    set(&Paths::path4, p);
}
std::string PhotoScanService::osx11PhotoPath1() {
    return get(&Paths::osx11);
}
void PhotoScanService::setOsx11PhotoPath1(const std::string& p) {
    set(&Paths::osx11, p);
}

const SuperScanService::ResourceKeys& PhotoScanService::resourceKeys() {
    // The path key must stay in this list because filter() judges items by path and rejects those
    // that come without one.
    static const ResourceKeys keys = {
        platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
        platform::NSURLEffectiveIconKey, platform::NSURLIsRegularFileKey,
        platform::NSURLIsDirectoryKey,   platform::NSURLIsPackageKey,
        platform::NSURLIsHiddenKey,      platform::NSURLPathKey};
    return keys;
}

void PhotoScanService::scaniPhotoJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                                      ProgressCallback progress, PercentCallback showPercent,
                                      SingleDoneCallback singleDone, JunkDoneCallback done,
                                      const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    // Checked before the status is touched, so a call without a feature or a runner changes
    // nothing and calls no callback.
    if (!featureInfo || !dispatch) return;
    setScanStatus(featureInfo->finderID(), ScanState::start);
    scanProiPhotoJunk(featureInfo, std::move(progress), std::move(showPercent),
                      std::move(singleDone), std::move(done), dispatch);
}

// Does not set the start status itself; scaniPhotoJunk() does that before calling here. The end
// status is set by the frame when the run completes.
void PhotoScanService::scanProiPhotoJunk(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, JunkDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    if (!featureInfo || !dispatch) return;
    LogService::shard().log(LogService::LogLevel::Info, "Photos Scan Start");

    JunkScanFrame::Settings settings;
    settings.finishText = "Photos Scan Finish";
    settings.reportsSingleDone = true;
    settings.makeCategoryTask = [](const std::shared_ptr<JunkScanFrame>& run, Int index) {
        return JunkScanFrame::CategoryTask([run, index] {
            // Looked up inside the task, so the directory listing runs on the global queue, not
            // the caller's thread, and is repeated for each category.
            auto library = getPhotoslibraryPath();
            // The empty merge still counts the category. With 3 categories and no library, three
            // merges bring the count to 3 and the run completes with three empty results.
            if (!library) {
                // Not walked, so the merge takes this category's progress step. Keyed by the
                // index like every walked category.
                run->merge(index, {},
                           std::make_shared<ScanFilesInformation>(URL::fileURLWithPath("")), true);
                return;
            }
            // Each getter takes the lock separately and returns a copy, so a path set after this
            // point does not alter the roots of this walk.
            std::vector<URL> roots = {library->appendingPathComponent(osx12PhotoPath1()),
                                      library->appendingPathComponent(osx12PhotoPath2()),
                                      library->appendingPathComponent(osx12PhotoPath3()),
                                      library->appendingPathComponent(osx12PhotoPath4())};
            run->walk(index, std::move(roots), run->keys(), platform::skipsHiddenFiles,
                      &PhotoScanService::filter);
        });
    };
    // The callback is moved into the settings, which the run owns, so it lives as long as the run.
    // It gets a reference to the run's results and is called on the main queue.
    settings.callDone = [done = std::move(done)](JunkScanFrame& run) {
        if (done) done(run.results());
    };
    auto run =
        JunkScanFrame::make(featureInfo, std::move(progress), std::move(showPercent),
                            std::move(singleDone), dispatch, resourceKeys(), std::move(settings));
    // The local pointer may go after this: the queued tasks capture the run and keep it alive.
    run->start();
}

std::optional<URL> PhotoScanService::getPhotoslibraryPath() {
    std::string pictures = "/Users/" + platform::NSUserName() + "/Pictures";
    // The options keep the listing to the direct children of Pictures, so neither subfolders nor
    // the contents of a library package are searched.
    auto enumerator = tessaly::fileManager()->enumerator(
        URL::fileURLWithPath(pictures), {},
        platform::skipsHiddenFiles | platform::skipsPackageDescendants |
            platform::skipsSubdirectoryDescendants);
    if (!enumerator) return std::nullopt;
    std::optional<URL> library;
    while (auto item = enumerator->nextObject())
        if (item->lastPathComponent().find("photoslibrary") != std::string::npos) library = *item;
    return library;
}

bool PhotoScanService::filter(const platform::URLResourceValues& url,
                              platform::DirectoryEnumerator* /*fileManager*/) {
    if (!url.path) return false;
    const std::string& path = *url.path;
    // Only the last component is tested, so a folder name cannot let a file in: x.jpg/notes.txt is
    // rejected. The extension may stand anywhere in the name, so a.png.tmp is accepted, while
    // A.PNG is not.
    const std::string_view name = platform::lastComponent(path);
    return name.find(".png") != std::string::npos || name.find(".jpg") != std::string::npos ||
           name.find(".jpeg") != std::string::npos;
}

void PhotoScanService::showPercents(const std::shared_ptr<JunkScanFrame>& run, float fraction) {
    run->showPercents(fraction);
}

void PhotoScanService::done(const std::shared_ptr<JunkScanFrame>& run, Int ci,
                            const RootResults& details, const RootInfos& info) {
    // Leaves keepCanDelete at its default of true, so the entries keep their deletable flags.
    run->categoryDone(ci, details, info);
}

void PhotoScanService::dones(const std::shared_ptr<JunkScanFrame>& run, Int ci, Entries detail,
                             std::shared_ptr<ScanFilesInformation> info) {
    // Leaves takeStep at false, so this merge does not move the progress; the step is expected to
    // come from the walk.
    run->merge(ci, std::move(detail), std::move(info));
}

}  // namespace tessaly
