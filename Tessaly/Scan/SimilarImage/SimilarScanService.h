#pragma once
// The similar-image finder. Its operations are all static; no instance is made.
//
// Fingerprints: an image file is reduced (ResizeImage) and its gray values become 36 bits by
// one of three algorithms; the search structures read runs of those bits as binary numbers.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Base/Types.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/URL.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {

class PercentService;
class SimilarNode;

class SimilarScanService : public SuperScanService {
  public:
    using Int = platform::Int;

    enum class AlgorithmEnum { DHA, AHA, PHA };

    // (36 fingerprint bits as 0 and 1, the reduction's gray values, its mean values).
    using FingerprintTriple = std::tuple<std::vector<Int>, std::vector<Int>, std::vector<Int>>;

    // What a scan leaves in its feature's attachInfomation: how many of the pictures it found
    // gave no fingerprint (unreadable, not a picture, corrupt, cut short or too large), counted
    // once the last fingerprint is in; 0 until then.
    struct ScanNotes {
        Int unreadPictures = 0;
    };

    // Image key -> the files of one image: the last is fingerprinted, the first is shown.
    using ImageTable = std::map<std::string, std::vector<platform::URL>>;
    using ImageSetTable = std::map<std::string, std::set<platform::URL>>;
    // (bytes freed, members whose removal failed, their error texts run together).
    using SortResult =
        std::tuple<platform::Int64, std::vector<std::shared_ptr<FileInformation>>, std::string>;

    // The scan: pictures from Spotlight under each scan path (the folder walk when it finds
    // none), photo libraries resolved through their databases, one fingerprint per image, near
    // matches grouped into the feature's one "All" category. Only regular files are pictures
    // (a link is not), one per file however many hard links name it; as many are decoded at
    // once as the process has processors, and one that gives no fingerprint is one log line
    // and counted in the feature's ScanNotes. Returns at once; done is called exactly once per
    // run. While the feature's entry says start only a log line is written.
    static void scanSimilar(const std::vector<platform::URL>& scanPaths,
                            const std::shared_ptr<FeatureInformation>& featureInfo,
                            Int thresholdValue, ProgressCallback progress,
                            PercentCallback showPercent, SingleDoneCallback singleDone,
                            FeatureDoneCallback done,
                            const std::shared_ptr<platform::SerialGCDService>& dispatch,
                            platform::QoSClass qosClass = platform::QoSClass::Background);
    static void scanProAPISimilar(const std::vector<platform::URL>& scanPaths,
                                  const std::shared_ptr<FeatureInformation>& featureInfo,
                                  Int thresholdValue, ProgressCallback progress,
                                  PercentCallback showPercent, SingleDoneCallback singleDone,
                                  FeatureDoneCallback done,
                                  const std::shared_ptr<platform::SerialGCDService>& dispatch,
                                  platform::QoSClass qosClass = platform::QoSClass::Background);
    // The same scan finding pictures by walking the folders, into the caller's category and
    // progress service. Walks on the calling thread.
    static void scanProCommonSimilar(const std::vector<platform::URL>& scanPaths,
                                     const std::shared_ptr<FeatureInformation>& featureInfo,
                                     Int thresholdValue,
                                     const std::shared_ptr<CategoryInformation>& allCategory,
                                     ProgressCallback progress, PercentCallback showPercent,
                                     SingleDoneCallback singleDone, FeatureDoneCallback done,
                                     const std::shared_ptr<platform::SerialGCDService>& dispatch,
                                     const std::shared_ptr<PercentService>& percentService,
                                     platform::QoSClass qosClass = platform::QoSClass::Background);
    // One image query per path, pictures (regular files only, one per file as in scanSimilar)
    // merged by base name, grouped by LSHSearch(6, 3, 3). It leaves no ScanNotes.
    // thresholdValue, progress and singleDone are not used.
    static void scanProTerminalSimilar(const std::vector<platform::URL>& scanPaths,
                                       const std::shared_ptr<FeatureInformation>& featureInfo,
                                       Int thresholdValue, ProgressCallback progress,
                                       PercentCallback showPercent, SingleDoneCallback singleDone,
                                       FeatureDoneCallback done,
                                       const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // Groups the nodes into allCategory's childrens (every pair compared, cutLength and
    // tablethreshold not used; the BK-tree again below 100 image keys; keys of several files
    // when nothing matched), then ends the scan: progress stopped, status end,
    // done(featureInfo, total size). Called from a task of serialQueue.
    static void NewLSHSearch(const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                             const std::shared_ptr<FeatureInformation>& featureInfo,
                             const std::shared_ptr<CategoryInformation>& allCategory,
                             const std::vector<std::shared_ptr<SimilarNode>>& resultSet,
                             const ImageTable& resultDict, Int cutLength, Int tablethreshold,
                             Int valuethreshold, PercentCallback showPercent,
                             FeatureDoneCallback done,
                             const std::shared_ptr<PercentService>& percentService);
    // The grouping's first pass only; no progress, log line or status change.
    static void LSHSearch(const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                          const std::shared_ptr<FeatureInformation>& featureInfo,
                          const std::shared_ptr<CategoryInformation>& allCategory,
                          const std::vector<std::shared_ptr<SimilarNode>>& resultSet,
                          const ImageSetTable& resultDict, Int cutLength, Int tablethreshold,
                          Int valuethreshold, FeatureDoneCallback done);

    // After a clean: drops removed members and groups left with fewer than two, renumbers,
    // unchecks and re-sums what remains.
    static SortResult sortCategory(const std::shared_ptr<CategoryInformation>& allCategory);

    // Logs the stop, sets the feature's scan-status entry to end and calls done(featureInfo, 0)
    // on the calling thread. The feature's running scan, if any, reports nothing more.
    static void stopSimilar(const std::shared_ptr<FeatureInformation>& featureInfo,
                            const FeatureDoneCallback& done);

    // Groups finished nodes with a BK-tree into two categories: "Similar" (fingerprints within
    // 2, split by how many gray values lie more than 10 from the group's first image) and
    // "Duplicate" (equal fingerprints, split by the file name up to the first "_"). Both are
    // attached to allCategory's sub-category list when it has one; every member entry also
    // joins allCategory's childrens and size. A group lists its searched node first, the others
    // by path, greatest first. Marks and tree links stay on the nodes.
    static void bkSearch(const std::vector<std::shared_ptr<SimilarNode>>& resultSet,
                         const std::shared_ptr<CategoryInformation>& allCategory);

    // nullopt when the file is not a regular file or does not decode within the budget; *why
    // then says which.
    static std::optional<FingerprintTriple> getFingerprint(const platform::URL& inputImg,
                                                           AlgorithmEnum algorithmEnum,
                                                           std::string* why = nullptr);

    // Unnormalised 2-D cosine transform of row-major sourceData; the fingerprintSize^2 lowest
    // coefficients against their mean (1 when not below it). Defined for width == height and
    // fingerprintSize not above them; other shapes, or too few values, give an empty array.
    static std::vector<Int> PHAAlgorithm(const std::vector<Int>& sourceData, Int width, Int height,
                                         Int fingerprintSize);

    // The same transform over the raw gray bytes of the image resized to (row / 2, column / 2)
    // points. The file's extension must be exactly "jpeg", "jpg", "png" or "tiff".
    static std::optional<std::vector<Int>> getPHashFingerprint(const platform::URL& inputImg,
                                                               Int row, Int column,
                                                               Int fingerprintSize);

    // v = 2v + digit for each character; a character that is not a decimal digit counts as 0
    // and the value wraps around past 64 bits.
    static Int stringBinary2Dec(const std::string& num);

    // Settings offered to the application; nothing reads them. Both start at 40.
    static double resizeImgWidth();
    static void setResizeImgWidth(double value);
    static double resizeImgHeight();
    static void setResizeImgHeight(double value);
};

// The fingerprint steps the algorithms are built from.
namespace similar_detail {

// Bit per index i >= 1 not a multiple of skipValue: 1 when data[i] < data[i - 1].
std::vector<platform::Int> DHAAlgorithm(const std::vector<platform::Int>& data,
                                        platform::Int skipValue);
// Bit per value: 1 when above mean = (sum of all values) / arrayLength, truncated. Empty when
// arrayLength is not positive.
std::vector<platform::Int> AHAAlgorithm(platform::Int arrayLength,
                                        const std::vector<platform::Int>& data);

}  // namespace similar_detail

}  // namespace tessaly
