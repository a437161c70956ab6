#pragma once
// The large-and-old-files scan: the big files of the user's home folder, each filed three
// times over into the twelve buckets of the feature's "All" category (by type, by age and by
// size), and the update of that tree after a clean.
//
// The tree it fills: the feature's first category is "All"; its childrenCateogry holds the
// twelve buckets, bucket i at position i (i = LargeAndFileKind raw value). A feature of any
// other shape is refused: its scan-status entry is set to end and done(feature, 0) comes on the
// main queue, nothing else.
//
// Candidates come from "/usr/bin/mdfind" (NUL-separated output; only paths that lie inside the
// home folder once their symbolic links are resolved are kept), or, where that tool is missing,
// from a walk of the home folder with the same 52428800-byte floor.
//
// A run does not look for stop requests: a stopped run goes on to the end and reports
// everything. So a new run may be accepted while a stopped one still works; the tree is
// changed under one lock, so the two fill it one after the other, each from empty.
//
// An entry's attachInformation holds a BucketMap: its three bucket raw values mapped to weak
// links to those buckets (the "All" category owns the buckets; an owning link here would make
// entry -> bucket -> entry cycles that are never freed).

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Tessaly/Model/Common.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class CategoryInformation;
class FeatureInformation;
class FileInformation;
class PercentService;

class LargeAndOldFileService : public SuperScanService {
  public:
    // Raw value = position of the bucket in the "All" category's childrenCateogry.
    enum class LargeAndFileKind : Int {
        Archives = 0,
        Picture = 1,
        Movies = 2,
        Music = 3,
        Other = 4,
        OneYear = 5,
        OneMonth = 6,
        OneWeek = 7,
        LastWeek = 8,
        Huge = 9,
        Average = 10,
        Small = 11,
    };
    static constexpr size_t bucketCount = 12;

    using BucketMap = std::map<Int, std::weak_ptr<CategoryInformation>>;
    // (bytes removed, entries whose removal failed, their error texts each followed by ",")
    using SortResult =
        std::tuple<Int64, std::vector<std::shared_ptr<FileInformation>>, std::string>;

    LargeAndOldFileService() = default;

    // Size limits of the size buckets, read again at every bucketing.
    static Int64 HugeSize();  // 524288000 by default
    static void setHugeSize(Int64 value);
    static Int64 AverageSize();  // 104857600 by default
    static void setAverageSize(Int64 value);

    // The files looked at: Spotlight's query and the walk both take only files above this size.
    static constexpr Int64 sizeFloor = 52428800;

    // The entry point: runs scanProLargeAndOldFileFast. Returns at once; done(feature, size of
    // "All") comes once on the main queue. progress and singleDone are never called;
    // showPercent is driven by the run's own three-step progress service.
    static void scanLargeAndOldFile(const std::shared_ptr<FeatureInformation>& featureInfo,
                                    ProgressCallback progress, PercentCallback showPercent,
                                    SingleDoneCallback singleDone, FeatureDoneCallback done,
                                    const std::shared_ptr<platform::SerialGCDService>& dispatch);
    // Refuses (logging "LargeAndOldScanService Scanning", calling nothing) while the feature's
    // scan-status entry says start.
    static void scanProLargeAndOldFileFast(
        const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
        PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
        const std::shared_ptr<platform::SerialGCDService>& dispatch);
    // The home-folder walk, on a global-queue task; uses featureInfo, done and percentService
    // (which may be null). It neither reads nor sets the start state.
    static void scanProLargeAndOldFileCommon(
        const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
        PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
        const std::shared_ptr<platform::SerialGCDService>& dispatch,
        const std::shared_ptr<PercentService>& percentService);

    // Files one entry into its type, age and size buckets (not into "All") and stores its
    // BucketMap. Dates equal to a reference time go to the younger bucket. Does nothing when
    // the category does not hold the twelve buckets.
    static void addToChildrenCategory(const std::shared_ptr<CategoryInformation>& allCategory,
                                      const std::shared_ptr<FileInformation>& file,
                                      const Date& yearTime, const Date& monthTime,
                                      const Date& weekTime);
    // The raw value (0 to 4) of the entry's type bucket, from its content-type tree.
    static Int sortTypeFile(const std::shared_ptr<FileInformation>& file);

    // After a clean: drops the selected entries whose removal succeeded, renumbers the rest
    // 0..n-1 and turns them off, re-files them into the buckets against the current time and
    // limits (buckets left alone when the twelve are missing), recomputes every size.
    static SortResult sortCategory(const std::shared_ptr<CategoryInformation>& allCategory);
};

template <>
struct RawValueRange<LargeAndOldFileService::LargeAndFileKind> {
    static constexpr Int first = 0, last = 11;
};

}  // namespace tessaly
