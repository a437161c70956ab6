#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"

#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/FileManager.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Units/FileHashUnit.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

namespace {

struct Settings {
    std::mutex mutex;
    Int limitSize = 512;
    std::map<Int, std::string> titles;
};
Settings& settings() {
    static Settings s;
    return s;
}

}  // namespace

// --- one run's completion ---

namespace duplicate_detail {

constexpr const char* kStopLine = "DuplicateScanService stopDuplicate Supend";

std::shared_ptr<DuplicateRun> DuplicateRun::begin(
    const std::shared_ptr<FeatureInformation>& feature, FeatureDoneCallback done) {
    return LatestRuns<DuplicateRun>::begin(feature, std::move(done));
}

void DuplicateRun::silenceLatest(Int featureID) {
    if (auto run = LatestRuns<DuplicateRun>::latest(featureID)) run->claim();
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
    if (value < 0 || value > std::numeric_limits<Int64>::max() / 1024) return false;
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().limitSize = value;
    return true;
}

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
    duplicate_detail::DuplicateRun::silenceLatest(featureID);
    ScanRun::logStopAndEnd(featureID, duplicate_detail::kStopLine);
    if (done) done(featureInfo, 0);
}

// --- folder digest ---

DuplicateScanService::FolderDigest DuplicateScanService::getMD5FromFolderPath(
    const URL& folderURL) {
    FolderDigest none{"", {}, 0, {}};
    // Hidden items are listed so that a folder holding any can be told apart.
    auto enumerator = fileManager()->enumerator(folderURL, {}, 0);
    if (!enumerator) return none;
    std::string digest;
    std::vector<URL> files;
    Int total = 0;
    std::unordered_set<URL> sized;
    FileHashUnit& unit = FileHashUnit::shard();
    while (auto url = enumerator->nextObject()) {
        const std::string name = url->lastPathComponent();
        if (!name.empty() && name.front() == '.') {
            // Finder's view settings say nothing of the content.
            if (name != ".DS_Store") return none;
            enumerator->skipDescendants();
            continue;
        }
        if (url->hasDirectoryPath()) continue;
        auto result = unit.digestFile(url->path());
        if (!result.md5) {
            // A stop is the scan's to see; a symlink or a special file is not content.
            if (result.stopped || result.notRegular) continue;
            return none;  // a regular file that could not be read
        }
        digest += *result.md5;
        files.push_back(*url);
        total += result.size;
        sized.insert(*url);
    }
    return {std::move(digest), std::move(files), total, std::move(sized)};
}

}  // namespace tessaly
