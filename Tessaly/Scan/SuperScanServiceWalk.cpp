// The directory walk: roots in parallel on the global queue, one merge per root on the caller's
// serial runner, one completion per call.
#include <memory>
#include <mutex>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/FileManager.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {
namespace {

using platform::JThreadSatefy;
using platform::SerialGCDService;

constexpr std::uint64_t kMergeRetryMicros = 500000;

// What one getListFromUrls call shares between its root tasks; touched only in runner tasks.
struct WalkState {
    platform::Int count = 0;
    platform::Int finished = 0;
    SuperScanService::RootResults results;
    SuperScanService::RootInfos infos;
    PercentCallback showPercent;
    SuperScanService::WalkDone done;
};

// Hands `task` to the runner until it is taken. STOPPED drops it; any other refusal waits
// 0.5 s and hands it in again. A refusal reported while asyncRun is still running is retried
// by this loop; one reported later, from the runner, starts a fresh loop there. Neither path
// nests hand-ins inside each other.
void handInUntilTaken(const std::shared_ptr<SerialGCDService>& queue,
                      const std::function<void()>& task) {
    for (;;) {
        struct Attempt {
            std::mutex m;
            bool handingIn = true;
            bool retry = false;
        };
        auto attempt = std::make_shared<Attempt>();
        queue->asyncRun(task, [attempt, queue, task](JThreadSatefy::THREADRUNERROR error) {
            if (error == JThreadSatefy::THREADRUNERROR::STOPPED) return;
            {
                std::lock_guard<std::mutex> lock(attempt->m);
                if (attempt->handingIn) {
                    attempt->retry = true;
                    return;
                }
            }
            platform::sleepMicros(kMergeRetryMicros);
            handInUntilTaken(queue, task);
        });
        bool retry;
        {
            std::lock_guard<std::mutex> lock(attempt->m);
            attempt->handingIn = false;
            retry = attempt->retry;
        }
        if (!retry) return;
        platform::sleepMicros(kMergeRetryMicros);
    }
}

platform::Int kindOf(const platform::URLResourceValues& values) {
    if (values.isPackage.value_or(false)) return tessaly::rawValue(FilesKind::Package);
    if (values.isDirectory.value_or(false)) return tessaly::rawValue(FilesKind::Folder);
    return tessaly::rawValue(FilesKind::File);
}

std::shared_ptr<FileInformation> makeEntry(const platform::URLResourceValues& values,
                                           const platform::URL& url, platform::Int state,
                                           platform::Int finderID, platform::Int64 size,
                                           bool canDelete, platform::Int fileKind,
                                           const std::shared_ptr<CategoryInformation>& category) {
    platform::Int parentFinderID = category ? category->finderID() : 0;
    std::string title =
        values.localizedName ? *values.localizedName : SuperScanService::defaultTitle();
    platform::Image icon =
        values.effectiveIcon ? *values.effectiveIcon : SuperScanService::defaultImage();
    platform::Date date = values.creationDate ? *values.creationDate : platform::Date::now();
    std::string description = values.localizedTypeDescription ? *values.localizedTypeDescription
                                                              : SuperScanService::defaultTitle();
    return std::make_shared<FileInformation>(
        state, finderID, parentFinderID, std::move(title), std::move(icon), size, date, url,
        description, canDelete, false, std::any(), std::vector<std::shared_ptr<FileInformation>>(),
        category, fileKind, 0, nullptr);
}

void postProgress(const ProgressCallback& progress, std::string path, platform::Int64 size) {
    if (!progress) return;
    platform::DispatchQueue::main().async(
        [progress, path = std::move(path), size] { progress(path, size); });
}

}  // namespace

void SuperScanService::getListFromUrls(
    const std::shared_ptr<FeatureInformation>& featureInfo, const std::vector<platform::URL>& urls,
    Int state, const ResourceKeys& propertiesForKey,
    platform::NSDirectoryEnumerationOptions enumOptions, Int scanID, ProgressCallback progress,
    PercentCallback showPercent, FilterFunc filterFunc, WalkDone done,
    const std::shared_ptr<platform::SerialGCDService>& dispatchQueue,
    const std::shared_ptr<CategoryInformation>& categoryInfo, bool isContainZeroItem) {
    auto walk = std::make_shared<WalkState>();
    walk->count = static_cast<Int>(urls.size());
    walk->showPercent = std::move(showPercent);
    walk->done = std::move(done);

    auto finish = [walk] {
        if (walk->showPercent)
            walk->showPercent(static_cast<float>(walk->finished) / static_cast<float>(walk->count));
        if (walk->done) walk->done(walk->results, walk->infos);
        // The call is over: let go of what the completion captured.
        walk->showPercent = nullptr;
        walk->done = nullptr;
    };

    if (walk->count == 0) {
        handInUntilTaken(dispatchQueue, [walk] {
            if (walk->showPercent) walk->showPercent(1.0f);
            if (walk->done) walk->done(walk->results, walk->infos);
            walk->showPercent = nullptr;
            walk->done = nullptr;
        });
        return;
    }

    auto filter = std::make_shared<const FilterFunc>(std::move(filterFunc));
    auto keys = std::make_shared<const ResourceKeys>(propertiesForKey);
    for (const platform::URL& url : urls) {
        platform::DispatchQueue::global().async([=] {
            auto rootDone = [walk, dispatchQueue, finish](
                                const std::shared_ptr<ScanFilesInformation>& info,
                                const Entries& entries) {
                handInUntilTaken(dispatchQueue, [walk, info, entries, finish] {
                    walk->finished += 1;
                    walk->infos[info->url] = info;
                    walk->results[info->url] = entries;
                    if (walk->finished == walk->count) finish();
                });
            };
            getListFromUrl(featureInfo, url, state, *keys, enumOptions, scanID, nullptr, *filter,
                           progress, rootDone, categoryInfo, isContainZeroItem);
        });
    }
}

void SuperScanService::getListFromUrl(
    const std::shared_ptr<FeatureInformation>& featureInfo, const platform::URL& url, Int state,
    const ResourceKeys& propertiesForKey, platform::NSDirectoryEnumerationOptions enumOptions,
    Int scanID, platform::DirectoryEnumerationErrorHandler errorHandle, FilterFunc filterFunc,
    ProgressCallback progress, RootDone done,
    const std::shared_ptr<CategoryInformation>& categoryInfo, bool isContainZeroItem) {
    // The ids never repeat within a root, so the entry set never merges two entries: a list
    // in taking order holds the same entries.
    Entries entries;
    Int64 folderSize = 0, fileSize = 0;
    Int folderNumber = 0, fileNumber = 0;
    const Int featureID = featureInfo ? featureInfo->finderID() : 0;
    auto fileManager = SuperScanService::fileManager();

    auto finishRoot = [&] {
        if (done)
            done(std::make_shared<ScanFilesInformation>(url, folderSize, folderNumber, fileSize,
                                                        fileNumber),
                 entries);
    };

    std::string rootPath = handleURLToString(url);
    bool isDirectory = false;
    if (!fileManager->fileExists(rootPath, &isDirectory)) return finishRoot();

    if (!isDirectory) {
        auto values = url.resourceValues(propertiesForKey);
        if (!values) return finishRoot();
        if (!filterFunc || !filterFunc(*values, nullptr)) return finishRoot();
        bool canDelete = canDeleteItem(handleStringToString(url.absoluteString()));
        Int64 size = values->fileSize ? *values->fileSize : defaultSize();
        if (isContainZeroItem || (values->fileSize && *values->fileSize > 0)) {
            entries.push_back(makeEntry(*values, url, state, static_cast<Int>(entries.size()), size,
                                        canDelete, tessaly::rawValue(FilesKind::File),
                                        categoryInfo));
        }
        fileSize += size;
        fileNumber += 1;
        postProgress(progress, rootPath, size);
        return finishRoot();
    }

    auto enumerator = fileManager->enumerator(url, propertiesForKey, enumOptions, errorHandle);
    if (!enumerator) return finishRoot();

    const bool keysHaveSize = [&] {
        for (auto k : propertiesForKey)
            if (k == platform::NSURLFileSizeKey) return true;
        return false;
    }();

    while (auto element = enumerator->nextObject()) {
        // After a stop nothing more is taken, so the rest of the walk is not read at all.
        if (scanStatusIs(featureID, ScanState::suspend)) break;
        auto values = element->resourceValues(propertiesForKey);
        if (!values) continue;
        if (scanStatusIs(scanID, ScanState::suspend)) {
            enumerator->skipDescendants();
            break;
        }
        if (!filterFunc || !filterFunc(*values, enumerator.get())) continue;

        Int kind = kindOf(*values);
        // A file's measure is its own size value, which the walk has already read.
        Int64 size = (kind == tessaly::rawValue(FilesKind::File) && keysHaveSize)
                         ? values->fileSize.value_or(defaultSize())
                         : calculateSize(*element, kind);
        if (kind == tessaly::rawValue(FilesKind::File)) {
            fileSize += size;
            fileNumber += 1;
        } else {
            folderSize += size;
            folderNumber += 1;
        }
        bool canDelete = canDeleteItem(element->path());
        if (isContainZeroItem || size > 0) {
            entries.push_back(makeEntry(*values, *element, state, static_cast<Int>(entries.size()),
                                        size, canDelete, kind, categoryInfo));
        }
        postProgress(progress, handleURLToString(*element), size);
    }
    finishRoot();
}

}  // namespace tessaly
