// The experimental duplicate walk: the shared directory walk over the large files, nothing kept.
#include <memory>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/Spotlight/MetadataItem.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"

namespace tessaly {

// Splits the scan into one walk per direct child of the given paths and runs the walks on the
// global queue. The children are listed on the calling thread, so this returns once the walks are
// queued, not when they end. One filter serves them all: it picks files by size and decides which
// folders are not entered. The walks share a counter, changed on the serial service, and the last
// one to finish writes a log line.
void DuplicateScanService::scanTestAProDuplicate(
    const std::shared_ptr<FeatureInformation>& featureInfo, const std::vector<URL>& scanPaths,
    ProgressCallback progress, PercentCallback showPercent, SingleDoneCallback, FeatureDoneCallback,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    if (!featureInfo || !dispatch) return;
    const ResourceKeys keys = {
        platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
        platform::NSURLEffectiveIconKey, platform::NSURLIsRegularFileKey,
        platform::NSURLIsDirectoryKey,   platform::NSURLIsPackageKey,
        platform::NSURLPathKey,          platform::NSURLLocalizedTypeDescriptionKey};
    // File sizes are in bytes: a limitSize() of 100 gives 102400, and a file of exactly that size
    // passes.
    const Int limit = limitSize() * 1024;

    // Skipping subdirectory descendants keeps this listing one level deep; the walks go further
    // down.
    std::vector<URL> roots;
    for (const auto& path : scanPaths)
        if (auto e = fileManager()->enumerator(path, {},
                                               platform::skipsHiddenFiles |
                                                   platform::skipsPackageDescendants |
                                                   platform::skipsSubdirectoryDescendants))
            while (auto entry = e->nextObject()) roots.push_back(*entry);
    if (roots.empty()) return;

    FilterFunc filter = [limit](const platform::URLResourceValues& values,
                                platform::DirectoryEnumerator* enumerator) {
        // A missing size counts as 0; an item not known to be a file or folder is treated as a
        // folder below.
        if (values.isDirectory.has_value() && !*values.isDirectory)
            return values.fileSize.value_or(0) >= limit;
        if (!values.path) return false;
        auto item = platform::NSMetadataItem::make(URL::fileURLWithPath(*values.path, true));
        auto typeValue =
            item ? item->valueForAttribute(platform::kMDItemContentType) : std::nullopt;
        const std::string* type = typeValue ? typeValue->asString() : nullptr;
        // Only a known type without "public.folder" in it stops the descent; a folder of unknown
        // type is still entered.
        if (type && type->find("public.folder") == std::string::npos && enumerator)
            enumerator->skipDescendants();
        return false;
    };

    struct Count {
        size_t finished = 0;  // changed only on dispatch
        size_t roots = 0;
    };
    // Held by shared_ptr because the walks outlive this call; the total is set before any walk can
    // finish.
    auto count = std::make_shared<Count>();
    count->roots = roots.size();
    WalkDone singleDones = [count, dispatch](const RootResults&, const RootInfos&) {
        // With three roots the third call logs, so each walk must report exactly once.
        platform::syncRunRetrying(dispatch, [count] {
            if (++count->finished == count->roots) platform::NSLog("ZQTest Scan Done");
        });
    };
    auto category = featureInfo->categoryInfo.empty() ? nullptr : featureInfo->categoryInfo.front();
    for (const auto& root : roots)
        platform::DispatchQueue::global().async([featureInfo, root, keys, progress, showPercent,
                                                 filter, singleDones, dispatch, category] {
            getListFromUrls(featureInfo, {root}, 0, keys, 0, featureInfo->finderID(), progress,
                            showPercent, filter, singleDones, dispatch, category, false);
        });
}

}  // namespace tessaly
