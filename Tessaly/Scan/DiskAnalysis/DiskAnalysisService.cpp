#include "Tessaly/Scan/DiskAnalysis/DiskAnalysisService.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/System/Processors.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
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
    static std::mutex m;  // guards the completions by scan (registry)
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

std::shared_ptr<FileInformation> makeEntry(
    URL url, std::string title, Int64 size, bool canDelete, platform::Date date,
    std::optional<platform::ScanRecord> stamp = std::nullopt) {
    ScanEntryFields fields;
    fields.title = std::move(title);
    fields.size = size;
    fields.date = date;
    fields.canDelete = canDelete;
    fields.removeCategory = true;
    fields.fileKind = kFileKind;
    if (stamp) return makeScanEntry(std::move(url), std::move(fields), *stamp);
    return makeScanEntry(std::move(url), std::move(fields));
}

// A folder entry still to be walked, with what its listing above it read. Its entry's size is
// final once its own listing and every folder inside are measured; then it is added to the
// parent's.
struct PendingFolder {
    FileInformation* entry = nullptr;
    std::optional<platform::FolderFacts> facts;  // its mode, owner and group
    // What the listing above saw of it: it is listed only while it is still that folder.
    platform::DirectoryEnumerator::Listed seen;
    PendingFolder* parent = nullptr;  // null for a top-level folder
    // The folder it lies in, held open so it is opened by name, not by its whole path.
    std::shared_ptr<const platform::FolderHandle> parentFolder;
    std::atomic<Int64> below{0};     // sizes of the measured folders inside
    std::atomic<size_t> pending{1};  // its own listing and each folder inside not yet measured
    // Guarded by the scan's workMutex: for the progress reports in walk order.
    bool listed = false;
    bool passed = false;  // its files' bytes went with a report
    Int64 files = 0;      // the bytes of the files listed in it, set before `listed`
    std::vector<PendingFolder*> subfolders;
};

struct PendingTop {
    std::shared_ptr<FileInformation> entry;
    std::optional<platform::FolderFacts> facts;
    platform::DirectoryEnumerator::Listed listed;
};

// On one core the walk stays on the calling thread: more tasks would only take turns.
size_t walkingTasks() {
    const size_t cores = platform::availableProcessorCount();
    return cores == 1 ? 1 : std::max<size_t>(2, cores);
}

// Entries listed between two looks at the stop.
constexpr size_t kStopCheckEntries = 256;
// Folders held open for the folders inside them, at most; past it those are opened by path.
constexpr size_t kMaxHeldFolders = 256;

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
    platform::LoginAccount account;  // whose removal rights canDelete tells
    std::shared_ptr<FileInformation> root;
    Int topLevelCount = 0;
    Int merged = 0;

    // Folders, not top-level items, are the unit of work: every walking task takes folders from
    // one shared stack, lists each and puts the folders it finds back, so a tree of one large
    // folder keeps every core as busy as a tree of many. outstanding counts the folders on the
    // stack or being listed; the tasks end when it reaches 0.
    std::mutex workMutex;  // guards work, outstanding and nodes (with workReady)
    std::condition_variable workReady;
    std::vector<PendingFolder*> work;
    size_t outstanding = 0;
    std::vector<std::unique_ptr<PendingFolder>> nodes;  // every folder of the walk
    std::shared_ptr<std::vector<PendingTop>> topFolders;
    std::atomic<size_t> foldersLeft{0};

    // Progress goes out in the order of a walk of one thread (depth first, listing order),
    // whichever task listed a folder: a folder is reported once every folder before it is
    // listed. So a stop seen by the listing of one folder leaves every folder after it
    // unreported and, once the stop is seen, untaken. Each report carries the bytes of the
    // files listed in the folders passed since the one before, so the sizes reported add up
    // to what the walk has measured so far. Guarded by workMutex; the reports themselves go
    // out under progressMutex, in order.
    PendingFolder cursorRoot;
    std::vector<std::pair<PendingFolder*, size_t>> cursor;
    bool cursorStopped = false;
    Int64 unreported = 0;
    std::mutex progressMutex;  // guards the progress reports and unreported
    using Report = std::pair<std::string, Int64>;

    // Latched: a stop seen once holds for the rest of this scan, even when the feature's
    // status moves on to a new scan.
    mutable std::atomic<bool> halted{false};

    bool stopped() const {
        if (halted.load(std::memory_order_relaxed)) return true;
        if (completion->reported.load(std::memory_order_relaxed) ||
            SuperScanService::scanStatusIs(featureID, SuperScanService::ScanState::suspend)) {
            halted.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    void start(const URL& scanPath) {
        root = std::make_shared<FileInformation>(
            rawValue(CheckState::unchecked), 0, -1, scanPath.displayName(), platform::Image(), 0,
            platform::Date::now(), scanPath, "", true, true, std::any(),
            std::vector<std::shared_ptr<FileInformation>>(), nullptr, kFileKind, 0, nullptr);

        std::vector<URL> top;
        std::vector<bool> mounted;  // by item of top: a mount point, counted 0 and not walked
        if (auto enumerator = fileManager->enumerator(scanPath, listKeys(), kListOptions)) {
            while (auto url = enumerator->nextObject()) {
                mounted.push_back(url->resourceCache() &&
                                  enumerator->onAnotherMount(*url->resourceCache()));
                top.push_back(std::move(*url));
            }
        }
        if (showPercent) showPercent(DiskAnalysisService::listedFraction);
        if (top.empty()) {
            handIn([self = shared_from_this()] { self->finish(); });
            return;
        }

        topLevelCount = static_cast<Int>(top.size());
        FolderDeletableTest deletable(*fileManager, account, scanPath.path(), std::nullopt);
        auto folders = std::make_shared<std::vector<PendingTop>>();
        std::vector<std::shared_ptr<FileInformation>> files;  // null: an item without entry
        for (size_t i = 0; i < top.size(); ++i) {
            URL& url = top[i];
            auto values = url.resourceValues(listKeys());
            const bool canDelete = deletable(url);
            std::optional<platform::FolderFacts> facts;
            platform::DirectoryEnumerator::Listed listed;
            if (const auto& cache = url.resourceCache()) {
                facts = platform::FolderFacts{cache->owner, cache->group, cache->mode};
                listed = {cache->device, cache->inode};
            }
            std::string title = url.displayName();
            if (mounted[i]) {
                noteOnAnotherMount(url.path());
                files.push_back(makeEntry(std::move(url), std::move(title), 0, canDelete,
                                          platform::Date::now()));
            } else if (values && values->isDirectory.value_or(false)) {
                auto folder =
                    makeEntry(std::move(url), std::move(title), 0, canDelete, platform::Date::now());
                // Its entries are listed one by one: it goes only once they went, while empty.
                folder->scanRecord.contentsListed = true;
                folders->push_back({std::move(folder), facts, listed});
            } else if (values) {
                // A FIFO, a socket or a device node has no size: an entry of 0 bytes.
                files.push_back(makeEntry(std::move(url), std::move(title),
                                          values->fileSize.value_or(0), canDelete,
                                          platform::Date::now()));
            } else {
                files.push_back(nullptr);
            }
        }
        // Top-level items join the tree in listing order, files before folders.
        for (auto& entry : files) {
            if (entry) cursorRoot.files += entry->size;
            merge(std::move(entry));
        }
        if (folders->empty()) return;

        topFolders = folders;
        foldersLeft = folders->size();
        std::vector<Report> reports;
        {
            std::lock_guard<std::mutex> lock(workMutex);
            for (PendingTop& top : *folders) {
                auto node = std::make_unique<PendingFolder>();
                node->entry = top.entry.get();
                node->facts = top.facts;
                node->seen = top.listed;
                cursorRoot.subfolders.push_back(node.get());
                nodes.push_back(std::move(node));
            }
            // Pushed in reverse, so the stack hands them out in listing order.
            work.assign(cursorRoot.subfolders.rbegin(), cursorRoot.subfolders.rend());
            outstanding = work.size();
            cursorRoot.listed = true;
            cursor.emplace_back(&cursorRoot, 0);
            advanceCursor(reports);
        }
        report(reports);
        const size_t tasks = walkingTasks();
        if (tasks == 1) {
            walkFolders();
            return;
        }
        for (size_t t = 0; t < tasks; ++t)
            platform::DispatchQueue::global().async(
                [self = shared_from_this()] { self->walkFolders(); });
    }

    // One walking task: takes folders until none is left to list anywhere. After a stop the
    // folders still on the stack are taken without being listed.
    void walkFolders() {
        std::vector<std::unique_ptr<PendingFolder>> found;
        std::vector<Report> reports;
        for (;;) {
            PendingFolder* folder = nullptr;
            {
                std::unique_lock<std::mutex> lock(workMutex);
                workReady.wait(lock, [&] { return !work.empty() || outstanding == 0; });
                if (work.empty()) return;
                folder = work.back();
                work.pop_back();
            }
            found.clear();
            if (!stopped()) list(*folder, found);
            folder->parentFolder.reset();
            const bool keep = !stopped();
            if (keep) folder->pending.fetch_add(found.size(), std::memory_order_relaxed);
            bool last = false;
            reports.clear();
            {
                std::unique_lock<std::mutex> lock(workMutex);
                folder->listed = true;
                if (keep) {
                    for (auto& node : found) folder->subfolders.push_back(node.get());
                    work.insert(work.end(), folder->subfolders.rbegin(), folder->subfolders.rend());
                    outstanding += found.size();
                    for (auto& node : found) nodes.push_back(std::move(node));
                }
                outstanding -= 1;
                last = outstanding == 0;
                advanceCursor(reports);
                if (!reports.empty()) {
                    // Taken before the stack's lock is let go, so reports keep their order.
                    std::unique_lock<std::mutex> order(progressMutex);
                    lock.unlock();
                    emit(reports);
                }
            }
            if ((keep && !found.empty()) || last) workReady.notify_all();
            measured(folder);
        }
    }

    // Under workMutex: the paths of the folders that are next in walk order, up to the first
    // one not listed yet, each with the bytes passed since the report before.
    void advanceCursor(std::vector<Report>& reports) {
        while (!cursorStopped && !cursor.empty()) {
            auto& [node, next] = cursor.back();
            if (!node->listed) return;
            if (!node->passed) {
                node->passed = true;
                unreported += node->files;
            }
            if (next == node->subfolders.size()) {
                cursor.pop_back();
                continue;
            }
            PendingFolder* child = node->subfolders[next++];
            if (stopped()) {
                cursorStopped = true;
                return;
            }
            if (progress)
                reports.emplace_back(child->entry->url.path(), std::exchange(unreported, 0));
            cursor.emplace_back(child, 0);
        }
    }

    // Under progressMutex. A stop seen between two reports ends them.
    void emit(const std::vector<Report>& reports) {
        for (const auto& [path, bytes] : reports) {
            if (stopped()) return;
            progress(path, bytes);
        }
    }

    void report(const std::vector<Report>& reports) {
        if (reports.empty()) return;
        std::lock_guard<std::mutex> order(progressMutex);
        emit(reports);
    }

    // One more part of folder's subtree is measured; the last part completes it and, going
    // up, every folder it was the last part of.
    void measured(PendingFolder* folder) {
        while (folder && folder->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            FileInformation& entry = *folder->entry;
            entry.size += folder->below.load(std::memory_order_relaxed);
            PendingFolder* parent = folder->parent;
            if (parent)
                parent->below.fetch_add(entry.size, std::memory_order_relaxed);
            else if (foldersLeft.fetch_sub(1, std::memory_order_acq_rel) == 1)
                mergeFolders();
            folder = parent;
        }
    }

    // The folder's direct content in listing order: files with their sizes, folders at 0.
    // The listing is closed before any folder below is opened. Entries made in one listing
    // share its moment. A stop ends the listing early; nothing of it is reported then.
    void list(PendingFolder& folder, std::vector<std::unique_ptr<PendingFolder>>& found) {
        FileInformation& entry = *folder.entry;
        std::shared_ptr<platform::DirectoryEnumerator> enumerator;
        if (folder.parentFolder) {
            enumerator = fileManager->enumeratorInside(folder.parentFolder, entry.url, listKeys(),
                                                       kListOptions, folder.seen);
            folder.parentFolder.reset();
        }
        if (!enumerator) enumerator = fileManager->enumerator(entry.url, listKeys(), kListOptions);
        // Another folder (or a link) put in the place of the one listed is left out.
        if (!enumerator || enumerator->device() != folder.seen.device ||
            enumerator->rootInode() != folder.seen.inode)
            return;
        FolderDeletableTest deletable(*fileManager, account, entry.url.path(), folder.facts);
        std::shared_ptr<const platform::FolderHandle> here;
        bool held = false;
        const platform::Date now = platform::Date::now();
        // Gathered first, so the entry's list is allocated once at its final length.
        thread_local std::vector<std::shared_ptr<FileInformation>> children;
        children.clear();
        size_t sinceCheck = 0;
        Int64 files = 0;
        // The listing's facts come apart from its URLs: nothing is attached to an entry's URL.
        platform::FileStatus facts;
        while (auto url = enumerator->nextObject(facts)) {
            if (++sinceCheck == kStopCheckEntries) {
                sinceCheck = 0;
                if (stopped()) break;
            }
            const bool isDirectory = facts.isFolder();
            // A FIFO, a socket or a device node is an entry of 0 bytes with its record: the
            // folder holding it goes only when it went too.
            const bool special = !isDirectory && !facts.isRegular() && !facts.isLink();
            const bool canDelete = deletable(*url, &facts);
            const platform::FolderFacts childFacts{facts.owner, facts.group, facts.mode};
            // The URL's last component, decoded, is the name as listed.
            const std::string& name = enumerator->lastName();
            std::string title =
                platform::text::isValidUTF8(name) ? name : platform::text::decodeUTF8Lossy(name);
            // A mount point (a bind mount of a folder or a file included) counts 0 bytes and
            // is not walked.
            const bool mounted = enumerator->onAnotherMount(facts);
            if (mounted) noteOnAnotherMount(url->path());
            auto child = makeEntry(std::move(*url), std::move(title),
                                   isDirectory || mounted || special ? 0 : facts.size, canDelete,
                                   now, platform::scanRecordOf(facts));
            if (isDirectory && !mounted) {
                child->scanRecord.contentsListed = true;
                auto node = std::make_unique<PendingFolder>();
                node->entry = child.get();
                node->facts = childFacts;
                node->seen = {facts.device, facts.inode};
                node->parent = &folder;
                if (!held) {
                    held = true;
                    if (platform::FolderHandle::liveCount() < kMaxHeldFolders)
                        here = enumerator->rootFolder();
                }
                node->parentFolder = here;
                found.push_back(std::move(node));
            } else {
                files += child->size;
            }
            children.push_back(std::move(child));
        }
        enumerator.reset();
        entry.size += files;
        folder.files = files;
        entry.childrens.assign(std::make_move_iterator(children.begin()),
                               std::make_move_iterator(children.end()));
        children.clear();
    }

    // Every top-level folder is measured: merged in listing order.
    void mergeFolders() {
        auto folders = std::move(topFolders);
        for (PendingTop& folder : *folders) merge(std::move(folder.entry));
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
        if (halted.load(std::memory_order_relaxed) ||
            SuperScanService::scanStatusIs(featureID, SuperScanService::ScanState::suspend))
            return;
        if (completion->reported.exchange(true)) return;  // a stop has reported already
        if (showPercent) showPercent(DiskAnalysisService::walkedFraction);
        number(root);
        if (showPercent) showPercent(1.0f);
        auto category = std::make_shared<CategoryInformation>(
            rawValue(CheckState::unchecked), 0, "All", platform::Image(), root->size, "",
            tessaly::rawValue(CategoryInfomationKind::AnalysisDisk), std::vector<URL>{},
            std::vector<std::shared_ptr<FileInformation>>{root}, featureInfo, std::any(), 0, false);
        featureInfo->categoryInfo.push_back(category);
        SuperScanService::setScanStatus(featureID, SuperScanService::ScanState::end);
        if (done) done(featureInfo, root->size);
        completion->delivered.store(true);
    }

    // Depth-first pre-order from 1; the root keeps 0 and -1. Iterative: a deep tree would
    // otherwise take a stack frame per level.
    static void number(const std::shared_ptr<FileInformation>& root) {
        struct Frame {
            const std::shared_ptr<FileInformation>* parent;
            size_t next;
            FileInformation::ParentLink link;  // shared by its children
        };
        setCheckState(*root, CheckState::unchecked);
        Int counter = 0;
        std::vector<Frame> stack;
        stack.push_back({&root, 0, FileInformation::ParentLink(root)});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const std::shared_ptr<FileInformation>& parent = *frame.parent;
            if (frame.next == parent->childrens.size()) {
                stack.pop_back();
                continue;
            }
            const std::shared_ptr<FileInformation>& child = parent->childrens[frame.next++];
            setCheckState(*child, CheckState::unchecked);
            child->setFinderID(++counter);
            child->parentFinderID = parent->finderID();
            child->levelInt = parent->levelInt + 1;
            child->setParentFileInfo(frame.link);
            if (!child->childrens.empty())
                stack.push_back({&child, 0, FileInformation::ParentLink(child)});
        }
    }
};

const Int kRemoved = tessaly::rawValue(DeleteStatus::DeleteSuccess);

struct Pruning {
    Int64 removed = 0;
    std::vector<std::shared_ptr<FileInformation>> failed;
    std::string text;
    std::shared_ptr<platform::FileManager> fileManager;
    const DiskAnalysisService::FolderOutcomes* throughHelper = nullptr;

    // The folder of a ticked entry whose entries all went, removed while it is still the
    // folder scanned and empty (its record asks for that); why it is still there, or nullopt
    // when it is gone. The entry's own record tells a folder, never a lookup of its name, which
    // could fold to a case twin.
    std::optional<std::string> removeEmptied(const FileInformation& entry) {
        if (entry.scanRecord.recorded && entry.scanRecord.type != platform::FileStatus::Type::folder)
            return std::nullopt;
        if (throughHelper)
            if (auto sent = throughHelper->find(&entry); sent != throughHelper->end())
                return sent->second;
        const std::string quoted = "\u201c" + entry.url.lastPathComponent() + "\u201d";
        if (!entry.canDelete) {
            // Not the login's to remove; but when something came since, that is why it stays.
            auto folder = platform::openFolderNoFollow(entry.url.path(), platform::LeafMatch::exact);
            if (!folder && folder.errorNumber() == ENOENT) return std::nullopt;
            if (folder) {
                auto names = platform::listFolder(folder->get());
                if (names && !names->empty()) return quoted + " holds items added since the scan";
            }
            return quoted + " could not be removed";
        }
        platform::Error error;
        if (fileManager->removeItem(entry.url, entry.scanRecord, &error)) return std::nullopt;
        // Gone meanwhile: what the clean was to do.
        if (error.code == ENOENT) return std::nullopt;
        if (error.localizedDescription.empty()) return quoted + " could not be removed";
        return error.localizedDescription;
    }

    // A ticked entry after the removals: what went below it leaves the tree and counts, the
    // folder goes once emptied. True when the entry itself is gone; *bytes gets what left the
    // disk below it, *why the reason of the first item that stayed.
    bool pruneTicked(FileInformation& entry, Int64* bytes, std::string* why) {
        setCheckState(entry, CheckState::unchecked);
        if (entry.childrens.empty()) {
            if (entry.deleteStatus == kRemoved) {
                *bytes += entry.size;
                return true;
            }
            if (why->empty()) *why = entry.deleteErrorDesc;
            return false;
        }
        // A folder the clean refused itself (a home, the folder of the homes) keeps its reason.
        const bool refused = entry.deleteStatus == tessaly::rawValue(DeleteStatus::DeleteError) &&
                             !entry.deleteErrorDesc.empty();
        Int64 below = 0;
        std::erase_if(entry.childrens, [&](const std::shared_ptr<FileInformation>& child) {
            return child && pruneTicked(*child, &below, why);
        });
        entry.size -= below;
        *bytes += below;
        if (entry.childrens.empty() && !refused) {
            auto left = removeEmptied(entry);
            if (!left) return true;
            if (why->empty()) *why = *left;
        }
        entry.deleteStatus = tessaly::rawValue(DeleteStatus::DeleteError);
        if (refused)
            *why = entry.deleteErrorDesc;
        else
            entry.deleteErrorDesc = *why;
        return false;
    }

    // What left the disk of `parent`'s ticked entries is taken off its size (only the direct
    // parent's, as before).
    void removeChildren(FileInformation& parent) {
        Int64 total = 0;
        std::erase_if(parent.childrens, [&](const std::shared_ptr<FileInformation>& child) {
            if (!child) return false;
            if (checkState(*child) == CheckState::checked) {
                Int64 bytes = 0;
                std::string why;
                const bool gone = pruneTicked(*child, &bytes, &why);
                removed += bytes;
                total += bytes;
                if (gone) return true;
                // A ticked entry the clean did not remove (whole): it fails with the reason of
                // what kept it.
                failed.push_back(child);
                text += child->deleteErrorDesc;
                text += '\n';
                return false;
            }
            if (checkState(*child) == CheckState::mixed) {
                removeChildren(*child);
                setCheckState(*child, CheckState::unchecked);
            }
            return false;
        });
        parent.size -= total;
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
    scan->account = platform::loginAccount();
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
    const std::shared_ptr<CategoryInformation>& categorys, const FolderOutcomes* throughHelper) {
    Pruning pruning;
    pruning.fileManager = fileManager();
    pruning.throughHelper = throughHelper;
    if (categorys && !categorys->childrens.empty() && categorys->childrens.front())
        pruning.removeChildren(*categorys->childrens.front());
    return {pruning.removed, std::move(pruning.failed), std::move(pruning.text)};
}

}  // namespace tessaly
