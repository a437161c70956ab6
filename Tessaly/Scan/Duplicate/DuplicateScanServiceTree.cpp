// The result tree: group entries under the duplicate category, filed by kind.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Spotlight/MetadataItem.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

using duplicate_detail::DuplicateRun;
using duplicate_detail::KindCategories;
using Kind = DuplicateScanService::DuplicateKind;

namespace {

// A function-local static, so the list is built once, and safely, even though membersOf runs on
// several concurrent tasks.
const std::vector<platform::URLResourceKey>& entryKeys() {
    static const std::vector<platform::URLResourceKey> keys = {
        platform::NSURLLocalizedNameKey,
        platform::NSURLFileSizeKey,
        platform::NSURLEffectiveIconKey,
        platform::NSURLIsDirectoryKey,
        platform::NSURLIsPackageKey,
        platform::NSURLContentModificationDateKey,
        platform::NSURLLocalizedTypeDescriptionKey};
    return keys;
}

using Entries = std::vector<std::shared_ptr<FileInformation>>;

// One organising call; its counters, totals and the tree change only on `runner`.
struct TreeBuild {
    std::shared_ptr<DuplicateRun> run;
    std::shared_ptr<CategoryInformation> category;
    // Points at the same category objects as the category's own childrenCateogry, so a group filed
    // through this map shows up in the tree.
    KindCategories kinds;
    // Lives as long as the build, so an absent kind is logged once however many groups ask for it.
    std::set<Int> missingKinds;
    // Each build has its own serial runner, which is why the counters below carry no lock.
    std::shared_ptr<platform::SerialGCDService> runner =
        std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    std::shared_ptr<PercentService> percentService;
    // Expected attachments per half, taken from the table sizes before either half starts;
    // fileGroups and folderGroups count up to them.
    size_t fileGroupCount = 0;
    size_t folderGroupCount = 0;
    // Halves finished so far, files and folders; at 2 the run is reported.
    Int completion = 0;
    size_t fileGroups = 0;
    size_t folderGroups = 0;
    // Bytes of the attached members, not of all records found; the sum of both totals goes to the
    // done callback.
    Int64 fileTotal = 0;
    Int64 folderTotal = 0;
};

// Groups are attached as their digests come in: once all are there, they are listed in the
// path order of their first members (the member each is titled by), every run the same.
void orderGroups(const std::shared_ptr<TreeBuild>& b) {
    // The check for a reported run and the reordering share one lock, so a newer scan cannot start
    // filling the same category between them.
    std::lock_guard<std::mutex> tree(DuplicateRun::treeMutex());
    if (b->run->reported()) return;
    duplicate_detail::orderByFirstMember(b->category->childrens);
    // attach numbered the groups by arrival, which sorting makes stale, so the IDs and the
    // members' links to them are rewritten together. A group that arrived third but sorts first
    // changes from 2 to 0.
    for (size_t i = 0; i < b->category->childrens.size(); ++i) {
        const auto& group = b->category->childrens[i];
        group->setFinderID(static_cast<Int>(i));
        for (const auto& m : group->childrens) m->parentFinderID = group->finderID();
    }
    // Kind lists hold the same group objects, so they need sorting but no second renumbering.
    for (const auto& [key, kind] : b->kinds) duplicate_detail::orderByFirstMember(kind->childrens);
}

// Reached from attach on the runner and from startHalf on a global queue; going through the runner
// keeps the count of finished halves on one thread at a time.
void halfDone(const std::shared_ptr<TreeBuild>& b) {
    platform::asyncRunRetrying(b->runner, [b] {
        // The first half to end makes this 1 and returns. Whichever half makes it 2 finds every
        // attachment of both halves already done, since each half reports only after its last one.
        if (++b->completion != 2) return;
        // Ordering comes before the claim below: orderGroups leaves a reported run's tree alone,
        // and the done callback must find the list in its final order.
        orderGroups(b);
        if (b->percentService) {
            b->percentService->progressStep();
            b->percentService->stopTime();
        }
        // stopDuplicate has reported this run already: nothing more.
        if (!b->run->claim()) return;
        LogService::shard().log(LogService::LogLevel::Info, "DuplicateScanService Finish");
        // The state changes before the callback runs, because scanProDuplicate refuses a feature
        // that is still in the start state; a callback may thus begin a new scan.
        SuperScanService::setScanStatus(b->run->featureID(), SuperScanService::ScanState::end);
        if (b->run->done()) b->run->done()(b->run->feature(), b->fileTotal + b->folderTotal);
    });
}

// The attachment of one group on the runner; fewer than two members only count.
void attach(const std::shared_ptr<TreeBuild>& b, Entries members, std::vector<Int> kindList,
            bool folders, std::string digest) {
    platform::asyncRunRetrying(b->runner, [b, members = std::move(members),
                                           kindList = std::move(kindList), folders,
                                           digest = std::move(digest)] {
        std::unique_lock<std::mutex> tree(DuplicateRun::treeMutex());
        // A run silenced by a newer scan of the feature leaves the tree to that scan.
        if (members.size() >= 2 && !b->run->reported()) {
            const auto& first = members.front();
            // The ID is provisional, the number of groups attached so far, and the size starts at
            // 0 to be summed from the members below. The digest travels with the group as its
            // attached value.
            auto group = std::make_shared<FileInformation>(
                rawValue(CheckState::unchecked), static_cast<Int>(b->category->childrens.size()),
                b->category->finderID(), first->title, first->icon, 0, platform::Date::now(),
                URL::fileURLWithPath(""), "", true, false,
                std::any(duplicate_detail::GroupDigest{digest, folders}), Entries{}, b->category,
                rawValue(folders ? FilesKind::Folder : FilesKind::File), 0, nullptr);
            const FileInformation::ParentLink up(group);
            for (size_t i = 0; i < members.size(); ++i) {
                const auto& m = members[i];
                m->setParentFileInfo(up);
                m->setParentCategoryInfo(b->category);
                m->parentFinderID = group->finderID();
                m->setFinderID(static_cast<Int>(i));
                (folders ? b->folderTotal : b->fileTotal) += m->size;
                // Grows with each member: two copies of 500 bytes make a group of 1000, so the
                // size covers all copies and not just the redundant ones.
                group->size += m->size;
                group->childrens.push_back(m);
            }
            // Must follow the member loop, because fileGroup adds the group's size to each kind
            // and would add 0 before it.
            duplicate_detail::fileGroup(b->kinds, group, kindList, b->missingKinds);
            b->category->childrens.push_back(group);
        }
        // The lock guards the tree alone; the counters belong to the runner, so it is released
        // before they are touched.
        tree.unlock();
        size_t& counter = folders ? b->folderGroups : b->fileGroups;
        // Counts skipped groups too, or the half would never end. With three file groups, one of
        // them left with a single readable member, the counter still goes 1, 2, 3 and the third
        // calls halfDone.
        if (++counter == (folders ? b->folderGroupCount : b->fileGroupCount)) halfDone(b);
    });
}

// Member entries of the readable items of one group (the factory measures files again;
// folders keep the digest phase's byte totals).
Entries membersOf(const std::vector<DuplicateScanService::DuplicateInfo>& records, bool folders,
                  const DuplicateRun& run) {
    // Looked up for files only and may be null, hence the test before it is used.
    const auto pairCopies = folders ? nullptr : run.pairCopies();
    Entries kept;
    for (const auto& r : records) {
        auto entry = SuperScanService::getFileInformationFromUrl(
            r.path, entryKeys(),
            folders ? std::optional<Int64>(static_cast<Int64>(r.fileSize)) : std::nullopt);
        // Unreadable items drop out here, so the result can be shorter than the records, even
        // empty; attach then skips a group with fewer than two left.
        if (!entry) continue;
        // What the clean must still find: a file as its digest was read, a folder as it is.
        if (folders) {
            auto now = platform::scanRecordAt(r.path.path());
            entry->scanRecord = now ? *now : platform::ScanRecord{};
            // And every entry in it, links and empty folders too: it goes only while it holds
            // just those.
            auto listing = platform::listFolderTree(r.path.path());
            // A folder that cannot be listed is left out of its group, whereas a missing scan
            // record above only leaves an empty one.
            if (!listing) continue;
            entry->attachInformation =
                std::make_shared<const platform::FolderListing>(std::move(*listing));
        } else {
            entry->scanRecord = r.scanRecord;
            if (pairCopies && pairCopies->count(r.path.path()))
                entry->attachInformation = duplicate_detail::PairCopy{};
        }
        kept.push_back(std::move(entry));
    }
    // Members in path order: the first, which a clean keeps when every member is ticked, is
    // the same one every run.
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a->url.path() < b->url.path(); });
    return kept;
}

void startHalf(const std::shared_ptr<TreeBuild>& b, const DuplicateScanService::DigestTable& table,
               bool folders) {
    // With no groups, no attach call would ever bring the counter to its target, so the half is
    // reported finished here; otherwise completion would stop at 1.
    if (table.empty()) {
        halfDone(b);
        return;
    }
    // The key is cut at its last slash, so "ab12/4096" yields "ab12"; file keys are used whole.
    for (const auto& [key, records] : table) {
        // A folder group's key is its digest and its size.
        std::string digest = folders ? key.substr(0, key.rfind('/')) : key;
        // The lambda copies the records and the digest, so it does not depend on the table, which
        // may be gone when it runs. Groups are read concurrently and reach the runner in no fixed
        // order.
        platform::DispatchQueue::global().async([b, records, folders, digest] {
            // A stopped run, or a file digest with one record, still sends an empty attachment so
            // that its half can reach its count.
            if (b->run->stopped() || (!folders && records.size() < 2)) {
                attach(b, {}, {}, folders, "");
                return;
            }
            Entries members = membersOf(records, folders, *b->run);
            // A file group takes its kinds from its first member in path order; with no members
            // the list stays empty and attach files nothing.
            std::vector<Int> kinds;
            if (folders)
                kinds = {rawValue(Kind::Other), rawValue(Kind::Folder)};
            else if (!members.empty())
                kinds = DuplicateScanService::sortFile(members.front());
            attach(b, std::move(members), std::move(kinds), folders, digest);
        });
    }
}

}  // namespace

namespace duplicate_detail {

// Replaces the category's kind list with fresh, empty kinds and returns them keyed by kind. The
// category must not be null, and callers that share the tree with a running scan hold the tree
// lock.
KindCategories makeKindCategories(const std::shared_ptr<CategoryInformation>& category,
                                  const std::shared_ptr<FeatureInformation>& feature) {
    KindCategories kinds;
    if (category->childrenCateogry) category->childrenCateogry->clear();
    category->childrenCateogry.emplace();
    for (const auto& [key, title] : DuplicateScanService::childrenCateogryDict()) {
        auto kind = std::make_shared<CategoryInformation>(
            rawValue(CheckState::unchecked), key, title, Image(), 0, "",
            rawValue(CategoryInfomationKind::Common), std::vector<URL>{}, Entries{}, feature,
            std::any(), 1, false);
        kind->setParentCategory(category);
        category->childrenCateogry->push_back(kind);
        kinds[key] = kind;
    }
    return kinds;
}

// Paths are read once per group rather than at each comparison. A null group, or one without a
// first member, gets an empty key and sorts to the front.
void orderByFirstMember(std::vector<std::shared_ptr<FileInformation>>& groups) {
    auto firstPath = [](const std::shared_ptr<FileInformation>& g) {
        return g && !g->childrens.empty() && g->childrens.front() ? g->childrens.front()->url.path()
                                                                  : std::string();
    };
    std::vector<std::pair<std::string, std::shared_ptr<FileInformation>>> keyed;
    keyed.reserve(groups.size());
    // firstPath can still read the group here: std::move is only a cast, and the pointer is moved
    // inside emplace_back, after both arguments are evaluated.
    for (auto& g : groups) keyed.emplace_back(firstPath(g), std::move(g));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) groups[i] = std::move(keyed[i].second);
}

// Files one group under each listed kind, adding its full size each time: 3000 bytes under Other
// and Folder raise both by 3000, so kind sizes do not add up to the category's total. The group's
// size must be final by now.
void fileGroup(const KindCategories& kinds, const std::shared_ptr<FileInformation>& group,
               const std::vector<Int>& kindList, std::set<Int>& missing) {
    for (Int kind : kindList) {
        auto it = kinds.find(kind);
        if (it == kinds.end()) {
            if (missing.insert(kind).second)
                LogService::shard().log(
                    LogService::LogLevel::Info,
                    "DuplicateScanService no category for kind " + std::to_string(kind));
            continue;
        }
        it->second->size += group->size;
        it->second->childrens.push_back(group);
    }
}

}  // namespace duplicate_detail

// Entry for callers without a run: it begins one around the done callback and passes it on. The
// unnamed parameters have no effect.
void DuplicateScanService::organizeDataForDuplicate(
    const DigestTable& MD5AndFileInfo, const DigestTable& MD5AndFolderInfo,
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback /*progress*/,
    PercentCallback /*showPercent*/, SingleDoneCallback /*singleDone*/, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& /*dispatch*/,
    const std::shared_ptr<PercentService>& percentService) {
    organizeDataForDuplicate(DuplicateRun::begin(featureInfo, std::move(done)), MD5AndFileInfo,
                             MD5AndFolderInfo, percentService);
}

void DuplicateScanService::organizeDataForDuplicate(
    const std::shared_ptr<DuplicateRun>& run, const DigestTable& MD5AndFileInfo,
    const DigestTable& MD5AndFolderInfo, const std::shared_ptr<PercentService>& percentService) {
    if (run->reported()) return;
    if (run->suspended()) {
        run->stopHere();
        return;
    }
    const auto& feature = run->feature();
    if (!feature || feature->categoryInfo.empty() || !feature->categoryInfo.front()) {
        // Nowhere to put groups: end empty rather than guess a category.
        if (percentService) percentService->stopTime();
        // Claimed before reporting, so a run that was already reported does not call done a second
        // time.
        if (!run->claim()) return;
        LogService::shard().log(LogService::LogLevel::Info,
                                "DuplicateScanService Finish: no duplicate category");
        SuperScanService::setScanStatus(run->featureID(), ScanState::end);
        if (run->done()) run->done()(feature, 0);
        return;
    }
    auto b = std::make_shared<TreeBuild>();
    b->run = run;
    b->category = feature->categoryInfo.front();
    b->percentService = percentService;
    b->fileGroupCount = MD5AndFileInfo.size();
    b->folderGroupCount = MD5AndFolderInfo.size();
    {
        // Checked again under the lock, since the run may have been silenced after the first
        // check; clearing then would wipe the newer scan's groups.
        std::lock_guard<std::mutex> tree(DuplicateRun::treeMutex());
        if (run->reported()) return;
        b->category->childrens.clear();
        b->kinds = duplicate_detail::makeKindCategories(b->category, feature);
    }

    // Copied because both halves start after this method may have returned, when the caller's
    // tables need not exist any more.
    auto fileTable = std::make_shared<const DigestTable>(MD5AndFileInfo);
    auto folderTable = std::make_shared<const DigestTable>(MD5AndFolderInfo);
    platform::DispatchQueue::global().async([b, fileTable] { startHalf(b, *fileTable, false); });
    platform::DispatchQueue::global().async([b, folderTable] { startHalf(b, *folderTable, true); });
}

// Matches words in the item's content type tree and returns the kinds in ascending order without
// repeats. File is always among them, and one item can have several kinds.
std::vector<DuplicateScanService::Int> DuplicateScanService::sortFile(
    const std::shared_ptr<FileInformation>& file) {
    std::set<Int> kinds = {tessaly::rawValue(Kind::File)};
    auto item = file ? platform::NSMetadataItem::make(file->url) : std::nullopt;
    auto tree = item ? item->valueForAttribute(platform::kMDItemContentTypeTree) : std::nullopt;
    const platform::PlistArray* list = tree ? tree->asArray() : nullptr;
    // Without a type tree the answer is File alone; Other is reserved for a tree that was read but
    // matched nothing.
    if (!list) return {kinds.begin(), kinds.end()};
    // A separate pass, so one entry that is not a string gives File alone instead of a partly
    // matched set.
    for (const auto& value : *list)
        if (!value.isString()) return {kinds.begin(), kinds.end()};
    for (const auto& value : *list) {
        const std::string id = platform::text::lowercased(*value.asString());
        auto has = [&id](const char* word) { return id.find(word) != std::string::npos; };
        // The exclusion keeps disk images out of Picture: "public.disk-image" contains "-image",
        // while "public.image" does not. It applies per identifier, so another one in the same
        // tree can still add Picture.
        if (has("image") && !has("-image")) kinds.insert(tessaly::rawValue(Kind::Picture));
        if (has("movie")) kinds.insert(tessaly::rawValue(Kind::Media));
        if (has("document")) kinds.insert(tessaly::rawValue(Kind::Document));
        if (has("archive")) kinds.insert(tessaly::rawValue(Kind::Archive));
    }
    // Size 1 means only the initial File is there, so no word matched.
    if (kinds.size() == 1) kinds.insert(tessaly::rawValue(Kind::Other));
    return {kinds.begin(), kinds.end()};
}

}  // namespace tessaly
