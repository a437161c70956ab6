/*
 * Finds the big files of the user's home folder, sorts each by type, age and size, and rebuilds
 * that sorting after a clean. A run asks Spotlight's mdfind for candidates, or walks the folder
 * when the tool is missing; both ways end in a TreeFill, which empties the "All" category and adds
 * entries while it holds the tree lock. The result then goes through deliver, which sets the scan
 * status to end and calls done on the main queue. sortCategory takes the same lock, so a clean's
 * update and a TreeFill do not interleave.
 */
#include "Tessaly/Scan/LargeAndOldFile/LargeAndOldFileService.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Spotlight/MetadataItem.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Scan/ScanEntry.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace {

using Kind = LargeAndOldFileService::LargeAndFileKind;
using platform::URLResourceKey;

constexpr const char* kMdfind = "/usr/bin/mdfind";
constexpr int kMaxSymlinks = 40;  // as the kernel allows on one lookup

// At or above this size a file is Huge: 500 * 1048576 bytes by default. Being atomic, it can be
// set while another thread files entries; files filed later use the new limit, earlier ones keep
// their bucket until they are filed again.
std::atomic<Int64>& hugeSize() {
    static std::atomic<Int64> value{524288000};
    return value;
}

std::atomic<Int64>& averageSize() {
    static std::atomic<Int64> value{104857600};
    return value;
}

// A run accepted after a stop can overlap the stopped one, and a clean's update may be called
// on its own thread: every change of a large-and-old tree happens under this lock.
std::mutex& treeMutex() {
    static std::mutex m;  // guards the large and old result trees
    return m;
}

void log(const std::string& text) {
    LogService::shard().log(LogService::LogLevel::Info, text);
}

std::string homeFolder() {
    return "/Users/" + platform::NSUserName();
}

struct ReferenceTimes {
    Date year, month, week;
};

ReferenceTimes referenceTimesNow() {
    const Date now = Date::now();
    return {now.addingTimeInterval(-31536000), now.addingTimeInterval(-2592000),
            now.addingTimeInterval(-604800)};
}

// fileIntoBuckets indexes and dereferences the buckets without a check of its own, so each path to
// it has to pass this test first. More than twelve buckets are accepted.
bool hasBuckets(const CategoryInformation& all) {
    if (!all.childrenCateogry || all.childrenCateogry->size() < LargeAndOldFileService::bucketCount)
        return false;
    for (size_t i = 0; i < LargeAndOldFileService::bucketCount; ++i)
        if (!(*all.childrenCateogry)[i]) return false;
    return true;
}

std::shared_ptr<CategoryInformation> allCategoryOf(const std::shared_ptr<FeatureInformation>& f) {
    if (!f || f->categoryInfo.empty()) return nullptr;
    const auto& all = f->categoryInfo.front();
    return all && hasBuckets(*all) ? all : nullptr;
}

// Filing adds to a bucket's size and does not set it, so a bucket left unemptied would count files
// twice.
void emptyBuckets(CategoryInformation& all) {
    if (!all.childrenCateogry) return;
    for (const auto& bucket : *all.childrenCateogry) {
        if (!bucket) continue;
        bucket->childrens.clear();
        bucket->size = 0;
    }
}

const SuperScanService::ResourceKeys& entryKeys() {
    static const SuperScanService::ResourceKeys keys = {
        platform::NSURLLocalizedNameKey,           platform::NSURLFileSizeKey,
        platform::NSURLEffectiveIconKey,           platform::NSURLIsRegularFileKey,
        platform::NSURLContentModificationDateKey, platform::NSURLLocalizedTypeDescriptionKey};
    return keys;
}

// What the walk looks at before it reads a file's values in full.
const SuperScanService::ResourceKeys& floorKeys() {
    static const SuperScanService::ResourceKeys keys = {platform::NSURLFileSizeKey,
                                                        platform::NSURLIsRegularFileKey};
    return keys;
}

// The id is the number of entries already in "All", so it equals the position the entry will get:
// 0 for the first, 1 for the next. This holds only if the caller appends each entry before making
// another, as TreeFill::add does.
std::shared_ptr<FileInformation> makeEntry(const std::shared_ptr<CategoryInformation>& all,
                                           const URL& url, const platform::URLResourceValues& v) {
    ScanEntryFields fields;
    fields.state = all->state;
    fields.finderID = static_cast<Int>(all->childrens.size());
    fields.parentFinderID = all->finderID();
    fields.title = v.localizedName ? *v.localizedName : SuperScanService::defaultTitle();
    fields.icon = v.effectiveIcon ? *v.effectiveIcon : SuperScanService::defaultImage();
    fields.size = v.fileSize.value_or(0);
    fields.date = v.contentModificationDate ? *v.contentModificationDate : Date::now();
    fields.category = all;
    fields.fileKind = rawValue(FilesKind::File);
    return makeScanEntry(url, std::move(fields));
}

// The raw values of the three groups (0 to 4, 5 to 8, 9 to 11) do not overlap, so the map ends
// with three keys. With the default limits, a movie of 629145600 bytes changed 40 days ago goes to
// buckets 2, 6 and 9: it fails the year test, passes the 30-day one and is above 524288000.
void fileIntoBuckets(const CategoryInformation& all, const std::shared_ptr<FileInformation>& file,
                     const ReferenceTimes& times) {
    const Date& d = file->date;
    const Int64 s = file->size;
    Kind age = d < times.year    ? Kind::OneYear
               : d < times.month ? Kind::OneMonth
               : d < times.week  ? Kind::OneWeek
                                 : Kind::LastWeek;
    // With the default limits, exactly 524288000 bytes is Huge and exactly 104857600 is Average.
    // The huge test comes first, so it wins if the average limit is set above the huge one.
    Kind size = s >= hugeSize().load()     ? Kind::Huge
                : s < averageSize().load() ? Kind::Small
                                           : Kind::Average;
    LargeAndOldFileService::BucketMap buckets;
    for (Int k : {LargeAndOldFileService::sortTypeFile(file), rawValue(age), rawValue(size)}) {
        const auto& bucket = (*all.childrenCateogry)[static_cast<size_t>(k)];
        bucket->size += s;
        bucket->childrens.push_back(file);
        buckets[k] = bucket;
    }
    file->attachInformation = std::move(buckets);
}

// One run's filling of the "All" category, from emptying it to its last entry, under the tree
// lock. A feature that lost its shape since the run began is filled with nothing.
class TreeFill {
  public:
    // Waits until the lock is free and keeps it until the object goes out of scope, so the scope
    // around a TreeFill sets how long other runs and sortCategory wait.
    TreeFill(const std::shared_ptr<FeatureInformation>& feature, const ReferenceTimes& times)
        : lock_(treeMutex()), all_(allCategoryOf(feature)), times_(times) {
        if (!all_) return;
        all_->childrens.clear();
        all_->size = 0;
        emptyBuckets(*all_);
    }

    explicit operator bool() const { return all_ != nullptr; }

    // Items whose values cannot be read, and items that are not regular files, are passed over.
    void add(const URL& url) {
        auto values = url.resourceValues(entryKeys());
        if (!values || !values->isRegularFile.value_or(true)) return;
        auto entry = makeEntry(all_, url, *values);
        fileIntoBuckets(*all_, entry, times_);
        all_->size += entry->size;
        all_->childrens.push_back(std::move(entry));
    }

    Int64 total() const { return all_ ? all_->size : 0; }

  private:
    // Has to stay the first member: members are initialised in declaration order, so the lock is
    // held before allCategoryOf reads the tree.
    std::lock_guard<std::mutex> lock_;
    std::shared_ptr<CategoryInformation> all_;
    ReferenceTimes times_;
};

// The path with every symbolic link on the way followed, as the kernel would follow them, read
// through the file manager so that it holds under the file-system root; nullopt when some part
// of it cannot be looked at.
std::optional<std::string> resolvedPath(std::string_view path) {
    auto fm = tessaly::fileManager();
    // Used as a stack: "/a/b/c" is stored as c, b, a, so pop_back yields the components from left
    // to right and a link's target can be pushed on top of what remains.
    std::vector<std::string> rest;  // components still to walk, the next one last
    auto push = [&rest](std::string_view p) {
        auto parts = platform::text::split(p, "/");
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (!it->empty()) rest.push_back(std::move(*it));
    };
    push(path);
    std::string resolved;  // "" stands for "/"
    int links = 0;
    // Take "/a/l/f" where l links to "../x": after a, l is replaced by ".." and x; ".." cuts
    // resolved from "/a" to "", and x and f then give "/x/f".
    while (!rest.empty()) {
        const std::string& component = rest.back();
        if (component == "." || component == "..") {
            // With nothing resolved yet rfind gives npos, which min turns into the length 0, so
            // ".." at the root stays there instead of making erase throw.
            if (component == "..") resolved.erase(std::min(resolved.rfind('/'), resolved.size()));
            rest.pop_back();
            continue;
        }
        std::string next = resolved + "/" + component;
        rest.pop_back();
        auto attributes = fm->attributesOfItem(next);
        if (!attributes) return std::nullopt;
        if (attributes->isSymlink()) {
            auto target = fm->destinationOfSymbolicLink(next);
            if (++links > kMaxSymlinks || !target || target->empty()) return std::nullopt;
            // An absolute target starts again at the root; a relative one goes on from the folder
            // holding the link, which resolved still names.
            if (target->front() == '/') resolved.clear();
            push(*target);
            continue;
        }
        resolved = std::move(next);
    }
    return resolved.empty() ? std::string("/") : resolved;
}

// The paths of the tool's output that name something inside the home folder, also once their
// links are followed: "/Users/<login>X/..." and "/Users/<login>/link-to-elsewhere/..." do not.
std::vector<URL> homeFileURLs(const std::vector<std::string>& paths) {
    const std::string home = homeFolder();
    // The home folder may itself be reached through a link, and resolved file paths would then not
    // start with its plain form. If it cannot be resolved, no file is taken.
    auto resolvedHome = resolvedPath(home);
    if (!resolvedHome) return {};
    const std::string prefix = home + "/";
    const std::string resolvedPrefix = *resolvedHome == "/" ? "/" : *resolvedHome + "/";
    std::vector<URL> urls;
    for (const auto& path : paths) {
        // The plain text test comes first, so the lookups of resolvedPath are spent on candidates
        // alone. It also drops any empty piece left by the split.
        if (!platform::text::hasPrefix(path, prefix)) continue;
        auto resolved = resolvedPath(path);
        if (resolved && platform::text::hasPrefix(*resolved, resolvedPrefix))
            urls.push_back(URL::fileURLWithPath(path, false));
    }
    return urls;
}

// The total travels by value because another run may already be refilling the tree when the main
// queue gets here. The feature must not be null. The status is set to end before done is called,
// so done can start a new scan without being refused for this run.
void deliver(const std::shared_ptr<FeatureInformation>& feature, FeatureDoneCallback done,
             Int64 total, bool logFinish) {
    platform::DispatchQueue::main().async([feature, done = std::move(done), total, logFinish] {
        if (logFinish) log("LargeAndOldScanService Finish");
        SuperScanService::setScanStatus(feature->finderID(), SuperScanService::ScanState::end);
        if (done) done(feature, total);
    });
}

// Paths are resolved before the lock is taken, so the tree is locked for the filling alone. The
// output has to be complete: TreeFill empties the tree first, so a second call would replace what
// the first one filed.
void parseOutput(const std::string& output, const std::shared_ptr<FeatureInformation>& feature,
                 FeatureDoneCallback done, const std::shared_ptr<PercentService>& percent,
                 const ReferenceTimes& times) {
    // NUL-separated: a name holding a line feed stays one path.
    auto paths = platform::text::split(output, std::string_view("\0", 1));
    percent->progressStep();
    const std::vector<URL> urls = homeFileURLs(paths);
    Int64 total = 0;
    {
        TreeFill fill(feature, times);
        if (fill)
            for (const auto& url : urls) fill.add(url);
        total = fill.total();
    }
    percent->progressStep();
    deliver(feature, std::move(done), total, true);
}

// The caller's fill holds the tree lock for the whole walk. Each item is first read with the two
// floorKeys; the fuller set, icon included, is read in add for the files that pass both tests.
void walkHome(TreeFill& fill) {
    auto enumerator = tessaly::fileManager()->enumerator(
        URL::fileURLWithPath(homeFolder(), true), floorKeys(),
        platform::skipsHiddenFiles | platform::skipsPackageDescendants, {});
    if (!enumerator) return;
    while (auto url = enumerator->nextObject()) {
        auto values = url->resourceValues(floorKeys());
        if (!values || !values->isRegularFile.value_or(true)) continue;
        // A file of exactly 52428800 bytes is left out, matching the ">" of the Spotlight query;
        // one without a size counts as 0 and is left out too.
        if (values->fileSize.value_or(0) <= LargeAndOldFileService::sizeFloor) continue;
        fill.add(*url);
    }
}

}  // namespace

LargeAndOldFileService::Int64 LargeAndOldFileService::HugeSize() {
    return hugeSize().load();
}

void LargeAndOldFileService::setHugeSize(Int64 value) {
    hugeSize().store(value);
}

LargeAndOldFileService::Int64 LargeAndOldFileService::AverageSize() {
    return averageSize().load();
}

void LargeAndOldFileService::setAverageSize(Int64 value) {
    averageSize().store(value);
}

void LargeAndOldFileService::scanLargeAndOldFile(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    scanProLargeAndOldFileFast(featureInfo, std::move(progress), std::move(showPercent),
                               std::move(singleDone), std::move(done), dispatch);
}

void LargeAndOldFileService::scanProLargeAndOldFileFast(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
    PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    if (!featureInfo || !dispatch) return;
    const Int id = featureInfo->finderID();
    if (scanStatusIs(id, ScanState::start)) {
        log("LargeAndOldScanService Scanning");
        return;
    }
    if (!allCategoryOf(featureInfo)) {
        deliver(featureInfo, std::move(done), 0, false);
        return;
    }
    // From here on each way out has to reach deliver, which sets the entry back to end; otherwise
    // later scans of this feature would be refused.
    setScanStatus(id, ScanState::start);
    log("LargeAndOldScanService Start");
    const ReferenceTimes times = referenceTimesNow();
    // The run's own service: stopScan does not reach it.
    auto percent = PercentService::make(showPercent, 3, 1.0f);
    percent->startTime();
    // The first of the three steps; parseOutput or the walk makes the other two.
    percent->progressStep();
    platform::DispatchQueue::global().async([=]() {
        if (!platform::FileManager::defaultManager()->fileExists(kMdfind)) {
            log("LargeAndOldScanService Code = 2");
            scanProLargeAndOldFileCommon(featureInfo, progress, showPercent, singleDone, done,
                                         dispatch, percent);
            return;
        }
        // The -0 option and the split on NUL in parseOutput depend on each other: a change to one
        // needs the same change in the other.
        TerminalUtils::realTimeRunTerminal(
            kMdfind,
            {"-0", "-onlyin", homeFolder(), "kMDItemFSSize > " + std::to_string(sizeFloor)},
            dispatch, [featureInfo, done, percent, times](const std::string& output) {
                parseOutput(output, featureInfo, done, percent, times);
            });
    });
}

void LargeAndOldFileService::scanProLargeAndOldFileCommon(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback /*progress*/,
    PercentCallback /*showPercent*/, SingleDoneCallback /*singleDone*/, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& /*dispatch*/,
    const std::shared_ptr<PercentService>& percentService) {
    if (!featureInfo) return;
    const ReferenceTimes times = referenceTimesNow();
    platform::DispatchQueue::global().async([featureInfo, done, percentService, times]() {
        Int64 total = 0;
        {
            TreeFill fill(featureInfo, times);
            if (percentService) percentService->progressStep();
            if (fill) walkHome(fill);
            total = fill.total();
        }
        if (percentService) percentService->progressStep();
        deliver(featureInfo, done, total, true);
    });
}

void LargeAndOldFileService::addToChildrenCategory(
    const std::shared_ptr<CategoryInformation>& allCategory,
    const std::shared_ptr<FileInformation>& file, const Date& yearTime, const Date& monthTime,
    const Date& weekTime) {
    if (!allCategory || !file || !hasBuckets(*allCategory)) return;
    fileIntoBuckets(*allCategory, file, {yearTime, monthTime, weekTime});
}

LargeAndOldFileService::Int LargeAndOldFileService::sortTypeFile(
    const std::shared_ptr<FileInformation>& file) {
    constexpr Int other = tessaly::rawValue(Kind::Other);
    if (!file) return other;
    auto item = platform::NSMetadataItem::make(file->url);
    if (!item) return other;
    auto tree = item->valueForAttribute(platform::kMDItemContentTypeTree);
    const platform::PlistArray* list = tree ? tree->asArray() : nullptr;
    if (!list) return other;
    for (const auto& value : *list)
        if (!value.isString()) return other;
    static const std::pair<std::string_view, Kind> words[] = {{"image", Kind::Picture},
                                                              {"movie", Kind::Movies},
                                                              {"audio", Kind::Music},
                                                              {"archive", Kind::Archives}};
    // The outer loop runs over the identifiers, so the earliest one that contains a word decides.
    // For public.mpeg-4, public.movie, public.audiovisual-content the result is Movies (2), found
    // before the "audio" in the third is reached.
    for (const auto& value : *list) {
        const std::string identifier = platform::text::lowercased(*value.asString());
        for (const auto& [word, kind] : words)
            if (identifier.find(word) != std::string::npos) return tessaly::rawValue(kind);
    }
    return other;
}

LargeAndOldFileService::SortResult LargeAndOldFileService::sortCategory(
    const std::shared_ptr<CategoryInformation>& allCategory) {
    SortResult result{0, {}, ""};
    if (!allCategory) return result;
    auto& [removed, failed, errors] = result;
    std::lock_guard<std::mutex> lock(treeMutex());
    CategoryInformation& all = *allCategory;

    // One pass keeps the order of what stays, as removing highest position first would.
    std::vector<std::shared_ptr<FileInformation>> kept;
    kept.reserve(all.childrens.size());
    for (auto& entry : all.childrens) {
        if (!entry) continue;
        // An entry that is not selected stays whatever its deleteStatus says. A selected one with
        // a status other than DeleteSuccess is reported as failed and stays in the list.
        if (checkState(*entry) == CheckState::checked) {
            if (entry->deleteStatus == tessaly::rawValue(DeleteStatus::DeleteSuccess)) {
                removed += entry->size;
                continue;
            }
            // Copied here before the move below, which leaves entry null.
            failed.push_back(entry);
            errors += entry->deleteErrorDesc;
            errors += ",";
        }
        kept.push_back(std::move(entry));
    }
    all.childrens = std::move(kept);
    // Restores the rule of makeEntry that id equals position. If entries of 60, 200 and 600 bytes
    // lose the second, the others get ids 0 and 1, removed is 200 and the new total is 660.
    Int position = 0;
    for (const auto& entry : all.childrens) {
        entry->setFinderID(position++);
        setCheckState(*entry, CheckState::unchecked);
    }

    // The clock is read again, so an entry can move to an older age bucket although its file did
    // not change.
    const ReferenceTimes times = referenceTimesNow();
    const bool refile = hasBuckets(all);
    if (refile) emptyBuckets(all);
    Int64 sum = 0;
    for (const auto& entry : all.childrens) {
        sum += entry->size;
        if (refile) fileIntoBuckets(all, entry, times);
    }
    all.size = sum;
    return result;
}

}  // namespace tessaly
