/*
 * Keeps the duplicate finder's process-wide settings, ends a scan on request and turns a folder's
 * contents into one digest. A folder passes through walkFolderFiles, which opens its files one by
 * one, and readFolder, which joins their digests or gives up on the whole folder;
 * getMD5FromFolderPath repacks that result as a tuple. The settings and a run's progress service
 * and pair copies sit behind mutexes held just long enough to copy or assign. A stop claims the
 * feature's latest run before it reports 0 itself.
 */
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"

#include <algorithm>
#include <any>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/FileHashUnit.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

namespace {

struct Settings {
    std::mutex mutex;  // guards limitSize and titles
    Int limitSize = 512;
    std::map<Int, std::string> titles;
};
// Built on the first call, so it is ready whatever order other statics are initialised in.
Settings& settings() {
    static Settings s;
    return s;
}

}  // namespace

// --- one run's completion ---

namespace duplicate_detail {

// Shared by stopLine and stopDuplicate, so both hand ScanRun the same text.
constexpr const char* kStopLine = "DuplicateScanService stopDuplicate Supend";

std::shared_ptr<DuplicateRun> DuplicateRun::begin(
    const std::shared_ptr<FeatureInformation>& feature, FeatureDoneCallback done) {
    return LatestRuns<DuplicateRun>::begin(feature, std::move(done));
}

void DuplicateRun::silenceLatest(Int featureID) {
    auto run = LatestRuns<DuplicateRun>::latest(featureID);
    // The claim takes over the run's one completion; when it fails, the run has already been
    // completed or silenced and its timer is left alone.
    if (!run || !run->claim()) return;
    if (auto percent = run->percentService()) percent->stopTime();
}

void DuplicateRun::setPercentService(std::shared_ptr<PercentService> service) {
    std::lock_guard<std::mutex> lock(mutex_);
    percentService_ = std::move(service);
}

std::shared_ptr<PercentService> DuplicateRun::percentService() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return percentService_;
}

void DuplicateRun::setPairCopies(std::shared_ptr<const Paths> paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    pairCopies_ = std::move(paths);
}

std::shared_ptr<const DuplicateRun::Paths> DuplicateRun::pairCopies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairCopies_;
}

// One mutex for all features, so changes to the trees of different features also wait for each
// other.
std::mutex& DuplicateRun::treeMutex() {
    static std::mutex m;  // guards the duplicate result trees
    return m;
}

const char* DuplicateRun::stopLine() const {
    return kStopLine;
}

}  // namespace duplicate_detail

// --- settings and stop ---

DuplicateScanService::Int DuplicateScanService::limitSize() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().limitSize;
}

bool DuplicateScanService::setLimitSize(Int value) {
    // Dividing the maximum avoids the overflow being tested for: 9007199254740991 is the largest
    // value accepted, and one more times 1024 would be 2^63.
    if (value < 0 || value > std::numeric_limits<Int64>::max() / 1024) return false;
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().limitSize = value;
    return true;
}

// Returns a copy, so a caller can go through it without the lock and sees no later change.
std::map<DuplicateScanService::Int, std::string> DuplicateScanService::childrenCateogryDict() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().titles;
}

void DuplicateScanService::setChildrenCateogryDict(std::map<Int, std::string> titles) {
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().titles = std::move(titles);
}

void DuplicateScanService::stopDuplicate(const std::shared_ptr<FeatureInformation>& featureInfo,
                                         const FeatureDoneCallback& done) {
    const Int featureID = featureInfo ? featureInfo->finderID() : 0;
    // Silencing comes before done, so the run cannot add its own completion to the 0 reported
    // here.
    duplicate_detail::DuplicateRun::silenceLatest(featureID);
    ScanRun::logStopAndEnd(featureID, duplicate_detail::kStopLine);
    if (done) done(featureInfo, 0);
}

// --- folder digest ---

namespace duplicate_detail {

bool walkFolderFiles(const URL& folderURL, const FileHashUnit::StopTest& stopped,
                     const FolderFileVisit& visit) {
    bool failed = false;
    // Hidden items are listed so that a folder holding any can be told apart.
    auto enumerator = tessaly::fileManager()->enumerator(
        folderURL, {}, 0, [&failed](const URL&, const platform::Error&) {
            failed = true;  // a part that cannot be read: the folder cannot be compared
            return false;
        });
    if (!enumerator) return false;
    while (auto url = enumerator->nextObject()) {
        const std::string name = url->lastPathComponent();
        if (!name.empty() && name.front() == '.') {
            // Finder's view settings say nothing of the content.
            if (name != ".DS_Store") return false;
            // Matters if the item is a directory: its contents must not reach the digest either.
            enumerator->skipDescendants();
            continue;
        }
        // Folders add nothing themselves, so names and empty sub-folders leave no trace in what
        // the visits see.
        if (url->hasDirectoryPath()) continue;
        // Opened in its folder: any depth, and one descriptor per level of the walk's window.
        auto reader = enumerator->openLastElement(true);
        if (!reader) {
            // A symlink or a special file is not content.
            if (platform::ContentReader::isRefusal(reader.errorNumber())) continue;
            // Leaving out one unreadable file could make two different folders look alike, so the
            // whole folder is given up.
            return false;
        }
        if (!visit(*url, **reader)) return false;
    }
    // An enumeration ended by an error leaves the loop like a complete one; the flag tells them
    // apart. The stop test is asked just here, so during the walk a stop takes effect only through
    // a visit that returns false.
    return !failed && !stopped();
}

FolderRead readFolder(const URL& folderURL, const FileHashUnit::StopTest& stopped) {
    FolderRead read;
    FileHashUnit& unit = FileHashUnit::shard();
    const bool whole =
        walkFolderFiles(folderURL, stopped, [&](const URL& url, platform::ContentReader& reader) {
            auto digest = unit.digestReader(reader, -1, stopped);
            if (!digest.md5) return false;  // unreadable, or cut short by a stop
            read.digest += *digest.md5;
            read.fileStamps.push_back(stampOf(digest));
            // Moves the text out, so it must follow the append to the joined digest: files "aa"
            // and "bb" give "aabb", in walk order.
            read.fileDigests.push_back(std::move(*digest.md5));
            read.files.push_back(url);
            read.identities.push_back(digest.identity);
            read.total += digest.size;
            return true;
        });
    if (!whole) return {};
    // After sorting, identities no longer line up by index with files, fileDigests and fileStamps.
    std::sort(read.identities.begin(), read.identities.end());
    return read;
}

std::string_view pathText(const URL& url) {
    std::string_view text = url.absoluteString();
    constexpr std::string_view scheme = "file://";
    if (text.starts_with(scheme)) text.remove_prefix(scheme.size());
    return platform::withoutTrailingSlash(text);
}

platform::ScanRecord stampOf(const FileHashUnit::Digest& digest) {
    return digest.record;
}

}  // namespace duplicate_detail

DuplicateScanService::FolderDigest DuplicateScanService::getMD5FromFolderPath(
    const URL& folderURL) {
    FileHashUnit& unit = FileHashUnit::shard();
    // No run is known here, so the stop test reads the shared unit's state.
    auto read = duplicate_detail::readFolder(
        folderURL, [&unit] { return unit.scanState() == rawValue(ScanState::suspend); });
    // Must be built before the file list is moved into the result.
    std::unordered_set<URL> sized(read.files.begin(), read.files.end());
    return {std::move(read.digest), std::move(read.files), read.total, std::move(sized)};
}

}  // namespace tessaly
