// Size measures and single-item records of the scanner base.
//
// Sizes are logical byte counts (the file-size resource value). A tree measure sums what lies
// below the item, not the item itself. When the file manager gives no enumerator for a tree
// (missing, unreadable, not a folder) both tree measures return 0.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <set>

#include "Platform/FileSystem/OwnershipRule.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ParallelListing.h"
#include "Platform/Foundation/RegularExpression.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/System/Processors.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/ScanEntry.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace {

using platform::URLResourceKey;

const std::vector<URLResourceKey>& sizeKeys() {
    static const std::vector<URLResourceKey> keys{platform::NSURLFileSizeKey};
    return keys;
}

constexpr SuperScanService::Int kFileKind = static_cast<SuperScanService::Int>(FilesKind::File);

SuperScanService::Int64 singleItemSize(const platform::URL& url) {
    auto values = url.resourceValues(sizeKeys());
    if (values && values->fileSize) return *values->fileSize;
    return SuperScanService::defaultSize();
}

// A measure reads each element's facts where the listing left them: it keeps no element.
SuperScanService::Int64 sizeOf(const platform::URL& element, const platform::FileStatus& facts,
                               SuperScanService::Int64 fallback) {
    const auto values = platform::makeResourceValues(element, facts, sizeKeys());
    return values.fileSize ? *values.fileSize : fallback;
}

// Every listing of a parallel measure adds its sum here; a stop seen by one ends them all.
class SizeVisitor : public platform::ParallelListing::Visitor {
  public:
    explicit SizeVisitor(std::optional<SuperScanService::Int> stopID)
        : stopID_(stopID), fallback_(SuperScanService::defaultSize()) {}

    void list(platform::ParallelListing::Listing& folder) override {
        auto& enumerator = folder.enumerator();
        SuperScanService::Int64 sum = 0;
        size_t sinceCheck = 0;
        platform::FileStatus facts;
        while (auto element = enumerator.nextObjectInHeap(facts)) {
            if (stopID_ && ++sinceCheck == kSizeStopCheckEntries) {
                sinceCheck = 0;
                if (stopped()) return;
            }
            folder.handOn(nullptr);
            // A mount point inside counts 0 bytes; the walk does not go into it.
            if (passedAsMounted(enumerator, *element, facts)) continue;
            sum += sizeOf(*element, facts, fallback_);
        }
        sum_.fetch_add(sum, std::memory_order_relaxed);
    }

    bool stopped() override {
        if (halted_.load(std::memory_order_relaxed)) return true;
        if (!stopID_ ||
            !SuperScanService::scanStatusIs(*stopID_, SuperScanService::ScanState::suspend))
            return false;
        halted_.store(true, std::memory_order_relaxed);
        return true;
    }

    std::optional<SuperScanService::Int64> result() const {
        if (halted_.load()) return std::nullopt;
        return sum_.load();
    }

  private:
    static constexpr size_t kSizeStopCheckEntries = 64;
    std::optional<SuperScanService::Int> stopID_;
    SuperScanService::Int64 fallback_;
    std::atomic<SuperScanService::Int64> sum_{0};
    std::atomic<bool> halted_{false};
};

// Sums the elements below url; stopID, when given, is the feature whose suspend ends the
// measure with nullopt. Trees are listed on every core at once, when there is more than one.
std::optional<SuperScanService::Int64> treeSize(const platform::URL& url,
                                                std::optional<SuperScanService::Int> stopID) {
    auto fileManager = tessaly::fileManager();
    auto enumerator = fileManager->enumerator(url, sizeKeys(), 0, {});
    if (!enumerator) return 0;
    if (const size_t workers = platform::availableProcessorCount(); workers > 1) {
        if (stopID && SuperScanService::scanStatusIs(*stopID, SuperScanService::ScanState::suspend))
            return std::nullopt;
        SizeVisitor visitor(stopID);
        platform::ParallelListing::run(std::move(enumerator), visitor, nullptr, workers);
        return visitor.result();
    }
    SuperScanService::Int64 sum = 0;
    const SuperScanService::Int64 fallback = SuperScanService::defaultSize();
    platform::FileStatus facts;
    while (auto element = enumerator->nextObjectInHeap(facts)) {
        if (stopID && SuperScanService::scanStatusIs(*stopID, SuperScanService::ScanState::suspend))
            return std::nullopt;
        if (passedAsMounted(*enumerator, *element, facts)) continue;
        sum += sizeOf(*element, facts, fallback);
    }
    return sum;
}

SuperScanService::Int kindOf(const platform::URLResourceValues& values) {
    if (values.isPackage.value_or(false))
        return static_cast<SuperScanService::Int>(FilesKind::Package);
    if (values.isDirectory.value_or(false))
        return static_cast<SuperScanService::Int>(FilesKind::Folder);
    return kFileKind;
}

std::shared_ptr<FileInformation> makeRecord(const platform::URL& given,
                                            const SuperScanService::ResourceKeys& keys,
                                            const std::shared_ptr<CategoryInformation>& category,
                                            std::optional<SuperScanService::Int64> inputSize) {
    const platform::URL url = spelledAsOnDisk(given);
    auto values = url.resourceValues(keys);
    if (!values) return nullptr;
    // Taken before the item is measured: a clean removes it only while it is still this one.
    const platform::ScanRecord record = scanRecordOfListed(url);
    SuperScanService::Int kind = kindOf(*values);
    SuperScanService::Int64 size =
        inputSize ? *inputSize : SuperScanService::calculateSize(url, kind);
    bool canDelete = SuperScanService::canDeleteItem(url.path());
    std::string title =
        values->localizedName ? *values->localizedName : SuperScanService::defaultTitle();
    platform::Image icon =
        values->effectiveIcon ? *values->effectiveIcon : SuperScanService::defaultImage();
    platform::Date date = values->creationDate ? *values->creationDate : platform::Date::now();
    std::string description = values->localizedTypeDescription ? *values->localizedTypeDescription
                                                               : SuperScanService::defaultTitle();
    SuperScanService::Int finderID = 0;
    SuperScanService::Int parentFinderID = 0;
    if (category) {
        finderID = static_cast<SuperScanService::Int>(category->childrens.size());
        parentFinderID = category->finderID();
    }
    auto entry = std::make_shared<FileInformation>(
        rawValue(CheckState::unchecked), finderID, parentFinderID, std::move(title),
        std::move(icon), size, date, url, description, canDelete, false, std::any(),
        std::vector<std::shared_ptr<FileInformation>>{}, category, kind, 0, nullptr);
    entry->scanRecord = record;
    return entry;
}

// The decimal number from the first digit of the line on; 0 when there is none. A number too
// large for Int64 reads as the largest one.
SuperScanService::Int64 firstNumberIn(const std::string& line) {
    auto it = std::find_if(line.begin(), line.end(),
                           [](unsigned char c) { return std::isdigit(c) != 0; });
    SuperScanService::Int64 value = 0;
    constexpr SuperScanService::Int64 kMax = std::numeric_limits<SuperScanService::Int64>::max();
    for (; it != line.end() && std::isdigit(static_cast<unsigned char>(*it)); ++it) {
        int digit = *it - '0';
        if (value > (kMax - digit) / 10) return kMax;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

SuperScanService::Int64 SuperScanService::calculateSize(const platform::URL& url, Int kind) {
    if (kind == kFileKind) return singleItemSize(url);
    return *treeSize(url, std::nullopt);
}

SuperScanService::Int64 SuperScanService::appCalculateSize(const platform::URL& url, Int kind,
                                                           Int finderID) {
    if (kind == kFileKind) return singleItemSize(url);
    return treeSize(url, finderID).value_or(0);
}

std::shared_ptr<FileInformation> SuperScanService::getFileInformationFromUrl(
    const platform::URL& url, const ResourceKeys& propertiesForKey,
    std::optional<Int64> inputSize) {
    return makeRecord(url, propertiesForKey, nullptr, inputSize);
}

std::shared_ptr<FileInformation> SuperScanService::getFileInformationFromUrl(
    const platform::URL& url, const ResourceKeys& propertiesForKey,
    const std::shared_ptr<CategoryInformation>& categoryInfo, std::optional<Int64> inputSize) {
    return makeRecord(url, propertiesForKey, categoryInfo, inputSize);
}

SuperScanService::Int64 SuperScanService::getPackageSizeFromTerminal(const platform::URL& url) {
    std::string path = url.path();
    // A path becomes the tool's argument: never one the tool could read as an option.
    if (path.empty() || path.front() == '-') return 0;
    std::string output = TerminalUtils::runTerminal("/usr/bin/mdls", {path});
    std::set<std::string> lines;  // sorted, each line once
    for (auto& line : platform::text::split(output, "\n")) {
        if (platform::text::contains(line, "kMDItemPhysicalSize") ||
            platform::text::contains(line, "kMDItemFSSize"))
            lines.insert(std::move(line));
    }
    if (lines.empty()) return 0;
    return firstNumberIn(*lines.begin());
}

std::vector<std::string> SuperScanService::regexGetSub(const std::string& pattern,
                                                       const std::string& str) {
    auto regex =
        platform::RegularExpression::make(pattern, platform::RegularExpression::caseInsensitive);
    if (!regex) return {};
    return regex->matchedSubstrings(str);
}

std::vector<std::shared_ptr<CategoryInformation>> SuperScanService::largeAndOldFileFilterAllFile(
    const std::vector<std::shared_ptr<CategoryInformation>>& /*category*/) {
    return {};
}

bool SuperScanService::canDeleteItem(const std::string& path) {
    return platform::decideRemoval(platform::loginAccount(), fileManager()->removalFacts(path),
                                   platform::lastComponent(path))
               .route == platform::RemovalRoute::inProcess;
}

}  // namespace tessaly
