#include "Tessaly/Scan/DiskAnalysis/DiskAnalysisService.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/DeletableRule.h"
#include "Tessaly/Scan/ScanEntry.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

using platform::JThreadSatefy;

// One level at a time, hidden items included, package contents listed like any folder's.
constexpr platform::NSDirectoryEnumerationOptions kListOptions =
    platform::skipsSubdirectoryDescendants | platform::skipsPackageDescendants;

// Read from the facts the listing already has, so an item costs the listing's one lstat.
const std::vector<platform::URLResourceKey>& listKeys() {
    static const std::vector<platform::URLResourceKey> keys = {platform::NSURLIsDirectoryKey,
                                                               platform::NSURLFileSizeKey};
    return keys;
}

const Int kFileKind = tessaly::rawValue(FilesKind::File);

// Whether one scan has reported its completion, from its finish or from a stop. Whichever
// sets `reported` first reports; `delivered` once the finish's report is out, or as soon as a
// stop claims it. Every stop completes, except one meeting the finish while it reports.
struct Completion {
    std::atomic<bool> reported{false};
    std::atomic<bool> delivered{false};
};

// The latest scan of each feature, so a stop can claim that scan's completion.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<Int, std::shared_ptr<Completion>>& registry() {
    static auto* r = new std::map<Int, std::shared_ptr<Completion>>();
    return *r;
}

std::shared_ptr<Completion> registerScan(Int featureID) {
    auto completion = std::make_shared<Completion>();
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[featureID] = completion;
    return completion;
}

std::shared_ptr<Completion> latestScan(Int featureID) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(featureID);
    return it == registry().end() ? nullptr : it->second;
}

std::shared_ptr<FileInformation> makeEntry(URL url, std::string title, Int64 size, bool canDelete,
                                           platform::Date date) {
    ScanEntryFields fields;
    fields.title = std::move(title);
    fields.size = size;
    fields.date = date;
    fields.canDelete = canDelete;
    fields.removeCategory = true;
    fields.fileKind = kFileKind;
    return makeScanEntry(std::move(url), std::move(fields));
}

// A folder entry still to be walked, with what its listing above it read.
struct PendingFolder {
    FileInformation* entry;
    mode_t mode;
};

struct PendingTop {
    std::shared_ptr<FileInformation> entry;
    mode_t mode;
};

size_t walkingTasks() {
    return std::max<size_t>(2, std::thread::hardware_concurrency());
}

// One scan, shared by its tasks. root's size and childrens and merged change only in tasks
// of dispatch once the top-level folders' walks have started.
class DiskScan : public std::enable_shared_from_this<DiskScan> {
  public:
    std::shared_ptr<FeatureInformation> featureInfo;
    Int featureID = 0;
    ProgressCallback progress;
    PercentCallback showPercent;
    FeatureDoneCallback done;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    std::shared_ptr<Completion> completion;
    std::shared_ptr<platform::FileManager> fileManager;
    bool plainManager = false;
    uid_t uid = 0;
    std::shared_ptr<FileInformation> root;
    Int topLevelCount = 0;
    Int merged = 0;

    bool stopped() const {
        return completion->reported.load(std::memory_order_relaxed) ||
               SuperScanService::scanStatusIs(featureID, SuperScanService::ScanState::suspend);
    }

    void start(const URL& scanPath) {
        root = std::make_shared<FileInformation>(
            0, 0, -1, scanPath.displayName(), platform::Image(), 0, platform::Date::now(), scanPath,
            "", true, true, std::any(), std::vector<std::shared_ptr<FileInformation>>(), nullptr,
            kFileKind, 0, nullptr);

        std::vector<URL> top;
        if (auto enumerator = fileManager->enumerator(scanPath, listKeys(), kListOptions)) {
            while (auto url = enumerator->nextObject()) top.push_back(std::move(*url));
        }
        if (showPercent) showPercent(DiskAnalysisService::listedFraction);
        if (top.empty()) {
            handIn([self = shared_from_this()] { self->finish(); });
            return;
        }

        topLevelCount = static_cast<Int>(top.size());
        FolderDeletableTest deletable(*fileManager, plainManager, uid, scanPath.path(),
                                      std::nullopt);
        auto folders = std::make_shared<std::vector<PendingTop>>();
        std::vector<std::shared_ptr<FileInformation>> files;  // null: an item without entry
        for (URL& url : top) {
            auto values = url.resourceValues(listKeys());
            const bool canDelete = deletable(url);
            const mode_t mode = url.resourceCache() ? url.resourceCache()->mode : 0;
            std::string title = url.displayName();
            if (values && values->isDirectory.value_or(false)) {
                folders->push_back({makeEntry(std::move(url), std::move(title), 0, canDelete,
                                              platform::Date::now()),
                                    mode});
            } else if (values && values->fileSize) {
                files.push_back(makeEntry(std::move(url), std::move(title), *values->fileSize,
                                          canDelete, platform::Date::now()));
            } else {
                files.push_back(nullptr);
            }
        }
        // The top-level folders are walked in parallel, one task per core: each task takes the
        // next folder not yet taken, walks it whole and merges it.
        if (!folders->empty()) {
            auto next = std::make_shared<std::atomic<size_t>>(0);
            const size_t tasks = std::min(folders->size(), walkingTasks());
            for (size_t t = 0; t < tasks; ++t) {
                platform::DispatchQueue::global().async([self = shared_from_this(), folders, next] {
                    for (size_t i; (i = next->fetch_add(1)) < folders->size();) {
                        const PendingTop& folder = (*folders)[i];
                        self->walk(*folder.entry, folder.mode);
                        self->merge(folder.entry);
                    }
                });
            }
        }
        for (auto& entry : files) merge(std::move(entry));
    }

    // The whole subtree below a folder entry, on the calling thread.
    void walk(FileInformation& entry, mode_t mode) {
        if (stopped()) return;
        if (progress) progress(entry.url.path(), 0);
        std::vector<PendingFolder> folders;
        list(entry, mode, folders);
        for (const PendingFolder& folder : folders) {
            walk(*folder.entry, folder.mode);
            entry.size += folder.entry->size;
        }
    }

    // The folder's direct content in listing order: files with their sizes, folders at 0.
    // The listing is closed before any folder below is opened. Entries made in one listing
    // share its moment.
    void list(FileInformation& entry, mode_t mode, std::vector<PendingFolder>& folders) {
        auto enumerator = fileManager->enumerator(entry.url, listKeys(), kListOptions);
        if (!enumerator) return;
        FolderDeletableTest deletable(*fileManager, plainManager, uid, entry.url.path(), mode);
        const platform::Date now = platform::Date::now();
        // Gathered first, so the entry's list is allocated once at its final length.
        thread_local std::vector<std::shared_ptr<FileInformation>> children;
        children.clear();
        while (auto url = enumerator->nextObject()) {
            auto values = url->resourceValues(listKeys());
            if (!values) continue;
            const bool isDirectory = values->isDirectory.value_or(false);
            // Without a size (a device, a socket) a non-folder has no place in the tree.
            if (!isDirectory && !values->fileSize) continue;
            const bool canDelete = deletable(*url);
            const mode_t childMode = url->resourceCache() ? url->resourceCache()->mode : 0;
            std::string title = url->displayName();
            auto child = makeEntry(std::move(*url), std::move(title),
                                   isDirectory ? 0 : *values->fileSize, canDelete, now);
            if (isDirectory)
                folders.push_back({child.get(), childMode});
            else
                entry.size += child->size;
            children.push_back(std::move(child));
        }
        enumerator.reset();
        entry.childrens.assign(std::make_move_iterator(children.begin()),
                               std::make_move_iterator(children.end()));
        children.clear();
    }

    // Merges one top-level item (or counts one that has no entry) on dispatch.
    void merge(std::shared_ptr<FileInformation> entry) {
        handIn([self = shared_from_this(), entry = std::move(entry)] {
            self->merged += 1;
            if (entry) {
                self->root->size += entry->size;
                self->root->childrens.push_back(entry);
            }
            if (self->merged == self->topLevelCount) self->finish();
        });
    }

    // syncRun until the runner takes the task; a stopped runner drops it.
    void handIn(const std::function<void()>& task) {
        for (;;) {
            bool again = false;
            dispatch->syncRun(task, [&again](JThreadSatefy::THREADRUNERROR error) {
                again = error != JThreadSatefy::THREADRUNERROR::STOPPED;
            });
            if (!again) return;
        }
    }

    // Inside a task of dispatch.
    void finish() {
        if (SuperScanService::scanStatusIs(featureID, SuperScanService::ScanState::suspend)) return;
        if (completion->reported.exchange(true)) return;  // a stop has reported already
        if (showPercent) showPercent(DiskAnalysisService::walkedFraction);
        Int counter = 0;
        number(root, counter);
        if (showPercent) showPercent(1.0f);
        auto category = std::make_shared<CategoryInformation>(
            0, 0, "All", platform::Image(), root->size, "",
            tessaly::rawValue(CategoryInfomationKind::AnalysisDisk), std::vector<URL>{},
            std::vector<std::shared_ptr<FileInformation>>{root}, featureInfo, std::any(), 0, false);
        featureInfo->categoryInfo.push_back(category);
        SuperScanService::setScanStatus(featureID, SuperScanService::ScanState::end);
        if (done) done(featureInfo, root->size);
        completion->delivered.store(true);
    }

    // Depth-first pre-order from 1; the root keeps 0 and -1.
    static void number(const std::shared_ptr<FileInformation>& parent, Int& counter) {
        parent->state = 0;
        for (const auto& child : parent->childrens) {
            counter += 1;
            child->state = 0;
            child->setFinderID(counter);
            child->parentFinderID = parent->finderID();
            child->levelInt = parent->levelInt + 1;
            child->setParentFileInfo(parent);
            number(child, counter);
        }
    }
};

// A leaf is gone when the clean removed it; an entry with entries when all its leaves are.
bool leavesGone(const FileInformation& entry) {
    if (entry.childrens.empty())
        return entry.deleteStatus == tessaly::rawValue(DeleteStatus::DeleteSuccess);
    for (const auto& child : entry.childrens)
        if (!child || !leavesGone(*child)) return false;
    return true;
}

struct Pruning {
    Int64 removed = 0;
    std::vector<std::shared_ptr<FileInformation>> failed;
    std::string text;
    std::shared_ptr<platform::FileManager> fileManager;

    void removeChildren(FileInformation& parent) {
        std::vector<size_t> drop;
        for (size_t i = 0; i < parent.childrens.size(); ++i) {
            const auto& child = parent.childrens[i];
            if (!child) continue;
            if (child->state == 1) {
                if (leavesGone(*child)) {
                    auto values = child->url.resourceValues({platform::NSURLIsDirectoryKey});
                    if (values && values->isDirectory.value_or(false) && child->canDelete)
                        fileManager->removeItem(child->url);
                    removed += child->size;
                    drop.push_back(i);
                    if (auto up = child->parentFileInfo()) up->size -= child->size;
                } else {
                    failed.push_back(child);
                    text += child->deleteErrorDesc;
                    text += '\n';
                    child->state = 0;
                }
            }
            if (child->state == -1) {
                removeChildren(*child);
                child->state = 0;
            }
        }
        for (auto it = drop.rbegin(); it != drop.rend(); ++it)
            parent.childrens.erase(parent.childrens.begin() + static_cast<std::ptrdiff_t>(*it));
    }
};

}  // namespace

void DiskAnalysisService::scanDiskAnalysisService(
    const std::shared_ptr<FeatureInformation>& featureInfo, const URL& scanPath,
    ProgressCallback progress, PercentCallback showPercent, SingleDoneCallback singleDone,
    FeatureDoneCallback done, const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    scanProDiskAnalysis(featureInfo, scanPath, std::move(progress), std::move(showPercent),
                        std::move(singleDone), std::move(done), dispatch);
}

void DiskAnalysisService::scanProDiskAnalysis(
    const std::shared_ptr<FeatureInformation>& featureInfo, const URL& scanPath,
    ProgressCallback progress, PercentCallback showPercent, SingleDoneCallback /*singleDone*/,
    FeatureDoneCallback done, const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    if (!featureInfo || !dispatch) return;
    const Int id = featureInfo->finderID();
    if (scanStatusIs(id, ScanState::start)) {
        LogService::shard().log(LogService::LogLevel::Info, "scanDiskAnalysisService Scanning");
        return;
    }
    setScanStatus(id, ScanState::start);

    auto scan = std::make_shared<DiskScan>();
    scan->featureInfo = featureInfo;
    scan->featureID = id;
    scan->progress = std::move(progress);
    scan->showPercent = std::move(showPercent);
    scan->done = std::move(done);
    scan->dispatch = dispatch;
    scan->completion = registerScan(id);
    scan->fileManager = fileManager();
    scan->plainManager = isPlainFileManager(*scan->fileManager);
    scan->uid = platform::currentUID();
    scan->start(scanPath);
}

void DiskAnalysisService::stopDsikAnalysis(const std::shared_ptr<FeatureInformation>& featureInfo,
                                           FeatureDoneCallback done) {
    if (!featureInfo) return;
    LogService::shard().log(LogService::LogLevel::Info,
                            "DiskAnalysisService stopDiskAnalysis Supend");
    const Int id = featureInfo->finderID();
    setScanStatus(id, ScanState::suspend);
    auto completion = latestScan(id);
    if (completion) {
        if (!completion->reported.exchange(true))
            completion->delivered.store(true);
        else if (!completion->delivered.load())
            return;  // the finish is reporting this scan's completion
    }
    if (done) done(featureInfo, 0);
}

DiskAnalysisService::SortResult DiskAnalysisService::sortCategory(
    const std::shared_ptr<CategoryInformation>& categorys) {
    Pruning pruning;
    pruning.fileManager = fileManager();
    if (categorys && !categorys->childrens.empty() && categorys->childrens.front())
        pruning.removeChildren(*categorys->childrens.front());
    return {pruning.removed, std::move(pruning.failed), std::move(pruning.text)};
}

}  // namespace tessaly
