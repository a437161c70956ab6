// The directory walk: roots in parallel on the global queue, one merge per root on the caller's
// serial runner, one completion per call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Base/Date.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ParallelListing.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/System/BlockPool.h"
#include "Platform/System/Processors.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/DeletableRule.h"
#include "Tessaly/Scan/ScanEntry.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

using platform::JThreadSatefy;
using platform::SerialGCDService;

constexpr std::uint64_t kMergeRetryMicros = 500000;

// A walk that reads the size value measures a file by it, with no look of its own.
bool asksForFileSize(const SuperScanService::ResourceKeys& keys) {
    for (auto k : keys)
        if (k == platform::NSURLFileSizeKey) return true;
    return false;
}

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
// nests hand-ins inside each other. Each hand-in copies only a pointer to the task, not what
// the task holds.
void handInUntilTaken(const std::shared_ptr<SerialGCDService>& queue,
                      const std::shared_ptr<const std::function<void()>>& shared) {
    const std::function<void()> task = [shared] { (*shared)(); };
    for (;;) {
        struct Attempt {
            std::mutex m;  // guards handingIn and retry
            bool handingIn = true;
            bool retry = false;
        };
        auto attempt = std::make_shared<Attempt>();
        queue->asyncRun(task, [attempt, queue, shared](JThreadSatefy::THREADRUNERROR error) {
            if (error == JThreadSatefy::THREADRUNERROR::STOPPED) return;
            {
                std::lock_guard<std::mutex> lock(attempt->m);
                if (attempt->handingIn) {
                    attempt->retry = true;
                    return;
                }
            }
            platform::sleepMicros(kMergeRetryMicros);
            handInUntilTaken(queue, shared);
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

void handInUntilTaken(const std::shared_ptr<SerialGCDService>& queue, std::function<void()> task) {
    handInUntilTaken(queue, std::make_shared<const std::function<void()>>(std::move(task)));
}

// The filter reads the listing's facts where they are, with the values for keysSeen. An element
// it takes gets its values for `keys` (read again when the filter saw fewer, `narrow`) and keeps
// a copy of the facts; nullopt for an element it passes by.
std::optional<platform::URLResourceValues> takenValues(
    platform::URL& element, const platform::FileStatus& facts,
    const SuperScanService::ResourceKeys& keysSeen, const SuperScanService::ResourceKeys& keys,
    bool narrow, const SuperScanService::FilterFunc& filter, platform::DirectoryEnumerator& walk) {
    auto values = platform::makeResourceValues(element, facts, keysSeen);
    if (!filter || !filter(values, &walk)) return std::nullopt;
    if (narrow) values = platform::makeResourceValues(element, facts, keys);
    element.setResourceCache(std::make_shared<const platform::FileStatus>(facts));
    return values;
}

platform::Int walkKindOf(const platform::URLResourceValues& values) {
    if (values.isPackage.value_or(false)) return tessaly::rawValue(FilesKind::Package);
    if (values.isDirectory.value_or(false)) return tessaly::rawValue(FilesKind::Folder);
    return tessaly::rawValue(FilesKind::File);
}

std::shared_ptr<FileInformation> makeEntry(const platform::URLResourceValues& values,
                                           platform::URL url, platform::Int state,
                                           platform::Int finderID, platform::Int64 size,
                                           bool canDelete, platform::Int fileKind,
                                           const std::shared_ptr<CategoryInformation>& category) {
    ScanEntryFields fields;
    fields.state = state;
    fields.finderID = finderID;
    fields.parentFinderID = category ? category->finderID() : 0;
    fields.title = values.localizedName ? *values.localizedName : SuperScanService::defaultTitle();
    fields.icon = values.effectiveIcon ? *values.effectiveIcon : SuperScanService::defaultImage();
    fields.size = size;
    fields.date = values.creationDate ? *values.creationDate : platform::Date::now();
    fields.canDelete = canDelete;
    fields.category = category;
    fields.fileKind = fileKind;
    return makeScanEntry(std::move(url), std::move(fields));
}

// The progress calls of one root, handed to the main queue in taking order. Calls are
// gathered into one block per batch, so a walk of many small items does not wake the main
// thread once per item; a batch goes out when it is large or has waited a moment, and always
// before the root completes.
class ProgressBatch {
  public:
    explicit ProgressBatch(const ProgressCallback& progress) : progress_(progress) {}
    ProgressBatch(const ProgressBatch&) = delete;
    ProgressBatch& operator=(const ProgressBatch&) = delete;
    ~ProgressBatch() { flush(); }

    void add(std::string path, platform::Int64 size) {
        if (!progress_) return;
        pending_.emplace_back(std::move(path), size);
        if (pending_.size() >= kMaxCalls || Clock::now() - sent_ >= kMaxDelay) flush();
    }

    void flush() {
        if (pending_.empty()) return;
        sent_ = Clock::now();
        platform::DispatchQueue::main().async([progress = progress_, calls = std::move(pending_)] {
            for (const auto& [path, size] : calls) progress(path, size);
        });
        pending_.clear();
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxCalls = 256;
    static constexpr auto kMaxDelay = std::chrono::milliseconds(20);

    ProgressCallback progress_;
    std::vector<std::pair<std::string, platform::Int64>> pending_;
    Clock::time_point sent_{};
};

// The items one root has taken, finished (counted, made entries, reported) in taking order.
// A folder or package is measured by a whole walk of its own; those measures run on the global
// queue in small batches while the walk goes on. The walking thread runs any batch no worker
// has started yet itself, so it never waits on a queue that is slow to start one.
class TakenInOrder {
  public:
    struct Item {
        platform::URL url;
        platform::URLResourceValues values;
        platform::Int kind = 0;
        bool canDelete = false;
        platform::Int64 size = 0;
        bool measured = false;
    };
    using Finish = std::function<void(Item&)>;

    // beforeWait runs before the walking thread blocks on a measure.
    TakenInOrder(Finish finish, std::function<void()> beforeWait)
        : finish_(std::move(finish)), beforeWait_(std::move(beforeWait)) {}
    TakenInOrder(const TakenInOrder&) = delete;
    TakenInOrder& operator=(const TakenInOrder&) = delete;
    ~TakenInOrder() { drain(); }

    void add(Item item) {
        if (item.measured && queue_.empty() && !open_) {
            finish_(item);
            return;
        }
        if (!open_) open_ = std::make_shared<Batch>();
        if (!item.measured) ++openMeasures_;
        open_->items.push_back(std::move(item));
        if (openMeasures_ >= kBatchMeasures) submit(true);
        finishReady(false);
        while (queue_.size() > kMaxBatches) finishFront();
    }

    // Finishes everything still pending.
    void drain() {
        if (open_) submit(false);
        while (!queue_.empty()) finishFront();
    }

  private:
    static constexpr size_t kBatchMeasures = 4;
    static constexpr size_t kMaxBatches = 64;

    struct Batch {
        std::vector<Item> items;
        std::atomic<bool> claimed{false};
        std::mutex m;  // guards done (with cv)
        std::condition_variable cv;
        bool done = false;
    };

    static void measure(Batch& batch) {
        if (batch.claimed.exchange(true)) return;
        for (Item& item : batch.items)
            if (!item.measured) item.size = SuperScanService::calculateSize(item.url, item.kind);
        std::lock_guard<std::mutex> lock(batch.m);
        batch.done = true;
        batch.cv.notify_all();
    }

    static bool isDone(Batch& batch) {
        std::lock_guard<std::mutex> lock(batch.m);
        return batch.done;
    }

    void submit(bool toQueue) {
        auto batch = std::move(open_);
        open_.reset();
        openMeasures_ = 0;
        queue_.push_back(batch);
        if (toQueue) platform::DispatchQueue::global().async([batch] { measure(*batch); });
    }

    void finishReady(bool) {
        while (!queue_.empty() && isDone(*queue_.front())) finishFront();
    }

    void finishFront() {
        auto batch = queue_.front();
        queue_.pop_front();
        measure(*batch);  // runs it here unless a worker has it
        if (!isDone(*batch) && beforeWait_) beforeWait_();
        {
            std::unique_lock<std::mutex> lock(batch->m);
            batch->cv.wait(lock, [&] { return batch->done; });
        }
        for (Item& item : batch->items) finish_(item);
    }

    Finish finish_;
    std::function<void()> beforeWait_;
    std::deque<std::shared_ptr<Batch>> queue_;
    std::shared_ptr<Batch> open_;
    size_t openMeasures_ = 0;
};

// A walk of one root whose folders are listed on several workers at once: each listing filters,
// measures and describes its items where it runs, and the items are counted, numbered and
// reported in the order of a walk of one thread. The filter is called on several threads.
class ParallelWalk : public platform::ParallelListing::Visitor {
  public:
    struct Settings {
        platform::Int featureID = 0;
        platform::Int scanID = 0;
        platform::Int state = 0;
        const SuperScanService::ResourceKeys* keys = nullptr;
        const SuperScanService::ResourceKeys* filterKeys = nullptr;  // empty: keys
        const SuperScanService::FilterFunc* filter = nullptr;
        const std::shared_ptr<CategoryInformation>* category = nullptr;
        bool isContainZeroItem = false;
        bool reports = false;  // a progress callback is there
    };
    // What the walk adds up for the root, in walk order.
    struct Totals {
        SuperScanService::Entries entries;
        platform::Int64 folderSize = 0, fileSize = 0;
        platform::Int folderNumber = 0, fileNumber = 0;
    };

    ParallelWalk(const Settings& settings, platform::FileManager& fileManager, size_t workers,
                 Totals& totals, ProgressBatch& reports)
        : settings_(settings),
          fileManager_(fileManager),
          deletable_(workers),
          owned_(workers),
          totals_(totals),
          reports_(reports),
          keysHaveSize_(asksForFileSize(*settings.keys)) {}

    void run(std::shared_ptr<platform::DirectoryEnumerator> root, size_t workers) {
        Folder top;
        platform::ParallelListing::run(std::move(root), *this, &top, workers);
    }

  private:
    struct Taken {
        std::shared_ptr<FileInformation> entry;  // null: counted, but measured 0
        platform::Int kind = 0;
        platform::Int64 size = 0;
        std::string reported;
    };
    struct Folder {
        std::vector<Taken> taken;
        std::vector<size_t> cuts;  // taken.size() as each folder inside was handed on
    };

    void list(platform::ParallelListing::Listing& listing) override {
        auto& here = *static_cast<Folder*>(listing.data());
        auto& enumerator = listing.enumerator();
        auto& deletable = deletable_[listing.worker()];
        if (!deletable) deletable.emplace(fileManager_);
        const SuperScanService::ResourceKeys& keys = *settings_.keys;
        const bool narrowFilter = !settings_.filterKeys->empty();
        const SuperScanService::ResourceKeys& keysSeen =
            narrowFilter ? *settings_.filterKeys : keys;
        size_t sinceCheck = 0;
        platform::FileStatus facts;
        while (auto element = enumerator.nextObjectInHeap(facts)) {
            if (++sinceCheck == kStopCheckEntries) {
                sinceCheck = 0;
                if (stopped()) return;
            }
            if (auto values = takenValues(*element, facts, keysSeen, keys, narrowFilter,
                                          *settings_.filter, enumerator))
                take(here, *element, *values, *deletable, enumerator.level(),
                     passedAsMounted(enumerator, *element, facts));
            // After the filter has had its say on going into the folder.
            if (listing.entersLast()) {
                here.cuts.push_back(here.taken.size());
                auto folder = std::make_unique<Folder>();
                listing.handOn(folder.get());
                owned_[listing.worker()].push_back(std::move(folder));
            }
        }
    }

    void take(Folder& here, platform::URL& url, platform::URLResourceValues& values,
              WalkDeletableTest& deletable, platform::Int level, bool mounted) {
        Taken item;
        item.kind = walkKindOf(values);
        if (!mounted)
            item.size = item.kind == tessaly::rawValue(FilesKind::File) && keysHaveSize_
                            ? values.fileSize.value_or(SuperScanService::defaultSize())
                            : SuperScanService::calculateSize(url, item.kind);
        const bool canDelete = deletable(url, values.path ? *values.path : url.path(), level);
        if (settings_.reports) item.reported = SuperScanService::handleURLToString(url);
        if (settings_.isContainZeroItem || item.size > 0)
            item.entry = makeEntry(values, std::move(url), settings_.state, 0, item.size, canDelete,
                                   item.kind, *settings_.category);
        here.taken.push_back(std::move(item));
    }

    void inOrder(void* data, size_t part) override {
        auto& folder = *static_cast<Folder*>(data);
        const size_t from = part == 0 ? 0 : folder.cuts[part - 1];
        const size_t to = part < folder.cuts.size() ? folder.cuts[part] : folder.taken.size();
        for (size_t i = from; i < to; ++i) {
            Taken& item = folder.taken[i];
            if (item.kind == tessaly::rawValue(FilesKind::File)) {
                totals_.fileSize += item.size;
                totals_.fileNumber += 1;
            } else {
                totals_.folderSize += item.size;
                totals_.folderNumber += 1;
            }
            if (item.entry) {
                item.entry->setFinderID(static_cast<platform::Int>(totals_.entries.size()));
                totals_.entries.push_back(std::move(item.entry));
            }
            reports_.add(std::move(item.reported), item.size);
        }
        if (part == folder.cuts.size()) {
            folder.taken = {};
            folder.cuts = {};
        }
    }

    // Latched: once either stop test reads suspend, nothing more is listed or taken.
    bool stopped() override {
        if (halted_.load(std::memory_order_relaxed)) return true;
        if (SuperScanService::scanStatusIs(settings_.featureID,
                                           SuperScanService::ScanState::suspend) ||
            SuperScanService::scanStatusIs(settings_.scanID,
                                           SuperScanService::ScanState::suspend)) {
            halted_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    // Items listed between two looks at the stop.
    static constexpr size_t kStopCheckEntries = 32;

    const Settings& settings_;
    platform::FileManager& fileManager_;
    std::vector<std::optional<WalkDeletableTest>> deletable_;  // by worker
    std::vector<std::vector<std::unique_ptr<Folder>>> owned_;  // by worker
    Totals& totals_;
    ProgressBatch& reports_;
    const bool keysHaveSize_;
    std::atomic<bool> halted_{false};
};

}  // namespace

namespace {

template <class Allocator>
std::shared_ptr<FileInformation> entryOf(const Allocator& allocator, platform::URL url,
                                         ScanEntryFields fields,
                                         const platform::ScanRecord& record) {
    auto entry = std::allocate_shared<FileInformation>(
        allocator, fields.state, fields.finderID, fields.parentFinderID, std::move(fields.title),
        std::move(fields.icon), fields.size, fields.date, std::move(url), std::string_view(),
        fields.canDelete, fields.removeCategory, std::any(),
        std::vector<std::shared_ptr<FileInformation>>(), fields.category, fields.fileKind, 0,
        nullptr);
    entry->scanRecord = record;
    return entry;
}

}  // namespace

void noteOnAnotherMount(const std::string& path) {
    LogService::shard().log(LogService::LogLevel::Info,
                            "“" + path + "” is on another file system: counted as 0 bytes");
}

platform::URL spelledAsOnDisk(const platform::URL& url) {
    if (url.resourceCache() || !url.isFileURL()) return url;
    const std::string path = url.path();
    std::string disk = platform::onDiskSpelling(path);
    if (disk == path) return url;
    return platform::URL::fileURLWithPath(disk, url.hasDirectoryPath());
}

bool passedAsMounted(const platform::DirectoryEnumerator& walk, const platform::URL& element,
                     const platform::FileStatus& facts) {
    if (!walk.onAnotherMount(facts)) return false;
    noteOnAnotherMount(element.path());
    return true;
}

platform::ScanRecord scanRecordOfListed(const platform::URL& url) {
    if (url.resourceCache()) return platform::scanRecordOf(*url.resourceCache());
    if (!url.isFileURL()) return {};
    auto now = platform::scanRecordAt(url.path());
    return now ? *now : platform::ScanRecord{};
}

std::shared_ptr<FileInformation> makeScanEntry(platform::URL url, ScanEntryFields fields) {
    // What the listing saw, so that a clean removes the item only while it is still that one.
    const platform::ScanRecord record = scanRecordOfListed(url);
    // A scan keeps its entries together until its results go: they fill the pool's blocks
    // together instead of growing the heap a page at a time.
    return entryOf(platform::BlockPoolAllocator<FileInformation>(), url.pooledCopy(),
                   std::move(fields), record);
}

std::shared_ptr<FileInformation> makeScanEntry(platform::URL url, ScanEntryFields fields,
                                               const platform::ScanRecord& record) {
    return entryOf(platform::BlockPoolAllocator<FileInformation>(), std::move(url),
                   std::move(fields), record);
}

void SuperScanService::getListFromUrls(
    const std::shared_ptr<FeatureInformation>& featureInfo, const std::vector<platform::URL>& urls,
    Int state, const ResourceKeys& propertiesForKey,
    platform::NSDirectoryEnumerationOptions enumOptions, Int scanID, ProgressCallback progress,
    PercentCallback showPercent, FilterFunc filterFunc, WalkDone done,
    const std::shared_ptr<platform::SerialGCDService>& dispatchQueue,
    const std::shared_ptr<CategoryInformation>& categoryInfo, bool isContainZeroItem,
    ResourceKeys filterKeys, bool listInParallel) {
    if (!dispatchQueue) return;  // nowhere to merge: nothing is walked, done never comes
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
    auto seenKeys = std::make_shared<const ResourceKeys>(std::move(filterKeys));
    for (const platform::URL& url : urls) {
        platform::DispatchQueue::global().async([=] {
            auto rootDone = [walk, dispatchQueue, finish](
                                const std::shared_ptr<ScanFilesInformation>& info,
                                const Entries& entries) {
                // Copied once; the runner task, which runs once, moves them into place.
                auto held = std::make_shared<Entries>(entries);
                handInUntilTaken(dispatchQueue, [walk, info, held, finish] {
                    walk->finished += 1;
                    walk->infos[info->url] = info;
                    walk->results[info->url] = std::move(*held);
                    if (walk->finished == walk->count) finish();
                });
            };
            getListFromUrl(featureInfo, url, state, *keys, enumOptions, scanID, nullptr, *filter,
                           progress, rootDone, categoryInfo, isContainZeroItem, *seenKeys,
                           listInParallel);
        });
    }
}

void SuperScanService::getListFromUrl(
    const std::shared_ptr<FeatureInformation>& featureInfo, const platform::URL& url, Int state,
    const ResourceKeys& propertiesForKey, platform::NSDirectoryEnumerationOptions enumOptions,
    Int scanID, platform::DirectoryEnumerationErrorHandler errorHandle, FilterFunc filterFunc,
    ProgressCallback progress, RootDone done,
    const std::shared_ptr<CategoryInformation>& categoryInfo, bool isContainZeroItem,
    const ResourceKeys& filterKeys, bool listInParallel) {
    // The ids never repeat within a root, so the entry set never merges two entries: a list
    // in taking order holds the same entries.
    Entries entries;
    Int64 folderSize = 0, fileSize = 0;
    Int folderNumber = 0, fileNumber = 0;
    const Int featureID = featureInfo ? featureInfo->finderID() : 0;
    auto fileManager = tessaly::fileManager();

    ProgressBatch reports(progress);
    auto finishRoot = [&] {
        reports.flush();
        if (done)
            done(std::make_shared<ScanFilesInformation>(url, folderSize, folderNumber, fileSize,
                                                        fileNumber),
                 entries);
    };

    std::string rootPath = handleURLToString(url);
    bool isDirectory = false;
    if (!fileManager->fileExists(rootPath, &isDirectory)) return finishRoot();

    if (!isDirectory) {
        // The root itself is the item: shown under its name on disk, with what it is now as
        // the record its removal checks.
        platform::URL item = spelledAsOnDisk(url);
        if (auto facts = platform::lstatHost(platform::toHostPath(item.path())))
            item.setResourceCache(std::make_shared<const platform::FileStatus>(*facts));
        auto values = item.resourceValues(propertiesForKey);
        if (!values) return finishRoot();
        if (!filterFunc || !filterFunc(*values, nullptr)) return finishRoot();
        bool canDelete = canDeleteItem(handleStringToString(std::string(item.absoluteString())));
        Int64 size = values->fileSize ? *values->fileSize : defaultSize();
        if (isContainZeroItem || (values->fileSize && *values->fileSize > 0)) {
            entries.push_back(makeEntry(*values, std::move(item), state,
                                        static_cast<Int>(entries.size()), size, canDelete,
                                        tessaly::rawValue(FilesKind::File), categoryInfo));
        }
        fileSize += size;
        fileNumber += 1;
        reports.add(rootPath, size);
        return finishRoot();
    }

    auto enumerator = fileManager->enumerator(url, propertiesForKey, enumOptions, errorHandle);
    if (!enumerator) return finishRoot();

    // An error handler sees the walk's errors one at a time: it keeps the walk of one thread,
    // as does a single core.
    const size_t workers = listInParallel ? platform::availableProcessorCount() : 1;
    if (workers > 1 && !errorHandle) {
        ParallelWalk::Settings settings;
        settings.featureID = featureID;
        settings.scanID = scanID;
        settings.state = state;
        settings.keys = &propertiesForKey;
        settings.filterKeys = &filterKeys;
        settings.filter = &filterFunc;
        settings.category = &categoryInfo;
        settings.isContainZeroItem = isContainZeroItem;
        settings.reports = static_cast<bool>(progress);
        ParallelWalk::Totals totals;
        {
            ParallelWalk walk(settings, *fileManager, workers, totals, reports);
            walk.run(std::move(enumerator), workers);
        }
        entries = std::move(totals.entries);
        folderSize = totals.folderSize;
        fileSize = totals.fileSize;
        folderNumber = totals.folderNumber;
        fileNumber = totals.fileNumber;
        return finishRoot();
    }

    const bool keysHaveSize = asksForFileSize(propertiesForKey);

    TakenInOrder taken(
        [&](TakenInOrder::Item& item) {
            if (item.kind == tessaly::rawValue(FilesKind::File)) {
                fileSize += item.size;
                fileNumber += 1;
            } else {
                folderSize += item.size;
                folderNumber += 1;
            }
            // The path is built only for a progress callback to see.
            std::string reported = progress ? handleURLToString(item.url) : std::string();
            if (isContainZeroItem || item.size > 0) {
                entries.push_back(makeEntry(item.values, std::move(item.url), state,
                                            static_cast<Int>(entries.size()), item.size,
                                            item.canDelete, item.kind, categoryInfo));
            }
            reports.add(std::move(reported), item.size);
        },
        [&] { reports.flush(); });
    WalkDeletableTest deletable(*fileManager);
    // A walk that takes few of the items it passes builds names and icons for those alone.
    const bool narrowFilter = !filterKeys.empty();
    const ResourceKeys& keysSeen = narrowFilter ? filterKeys : propertiesForKey;
    platform::FileStatus facts;
    while (auto element = enumerator->nextObjectInHeap(facts)) {
        // After a stop nothing more is taken, so the rest of the walk is not read at all.
        if (scanStatusIs(featureID, ScanState::suspend)) break;
        if (scanStatusIs(scanID, ScanState::suspend)) {
            enumerator->skipDescendants();
            break;
        }
        auto values = takenValues(*element, facts, keysSeen, propertiesForKey, narrowFilter,
                                  filterFunc, *enumerator);
        if (!values) continue;

        TakenInOrder::Item item;
        item.kind = walkKindOf(*values);
        // A file's measure is its own size value, which the walk has already read.
        if (passedAsMounted(*enumerator, *element, facts)) {
            item.measured = true;
        } else if (item.kind == tessaly::rawValue(FilesKind::File)) {
            item.size = keysHaveSize ? values->fileSize.value_or(defaultSize())
                                     : calculateSize(*element, item.kind);
            item.measured = true;
        }
        item.canDelete = deletable(*element, element->path(), enumerator->level());
        item.url = std::move(*element);
        item.values = std::move(*values);
        taken.add(std::move(item));
    }
    taken.drain();
    finishRoot();
}

}  // namespace tessaly
