#pragma once
// The duplicate finder: files and folders of equal size, item count and content digest,
// grouped into a tree of groups filed by kind, and the update of that tree after a clean.
// Everything is static.
//
// The tree: the feature's first category (the duplicate category) holds one group entry per
// group of duplicates in its childrens, each group entry holding its members; its
// childrenCateogry holds one kind category per key of childrenCateogryDict (finderID = key).
// A group entry is one object standing in the duplicate category and in every kind category
// it is filed in. Kind categories are found by finderID; a kind without a category is not
// filed (one log line).
//
// One completion per run: a run reports through done exactly once, with its total, or with 0
// when it is stopped, whether by stopScan (seen at the stages' checkpoints) or by
// stopDuplicate (which reports at once, ends the progress with 1.0 and silences the rest of
// the run). A new scan of the feature silences its previous run first: a run stopped but not
// yet at a checkpoint then reports nothing and leaves the tree to the new one. A run's digests
// stop at its own stop only, never at another feature's.
//
// Members of a group are in path order, groups in the path order of their first members (each
// titled by it); a clean keeps the first when all are ticked. Folder pairs are found wherever
// they lie: only a folder inside a pair is not compared again.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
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

namespace duplicate_detail {
class DuplicateRun;
}

class DuplicateScanService : public SuperScanService {
  public:
    // One kind category each; raw value = the category's finderID.
    enum class DuplicateKind : Int {
        File = 0,
        Folder = 1,
        Document = 2,
        Media = 3,
        Picture = 4,
        Other = 5,
        Archive = 6,
    };

    // One candidate file or folder.
    struct DuplicateInfo {
        DuplicateInfo(Int fileNumSum, Int fileSize, URL path, bool fileOrPath)
            : fileNumSum(fileNumSum),
              fileSize(fileSize),
              path(std::move(path)),
              fileOrPath(fileOrPath) {}

        Int fileNumSum;  // 1 for a file; a folder: itself plus the counts of its entries
        Int fileSize;    // a file's bytes; a folder's accumulated size
        URL path;
        bool fileOrPath;                   // true for a file
        // The record's sub-folder sizes. Left empty: a folder pair is left out only by where it
        // lies, inside a copy, never by another folder's size, so nothing reads them.
        std::unordered_set<Int> sizeList;
        // A file as it was when its digest was read; nothing recorded when unknown.
        platform::ScanRecord scanRecord;
    };

    // Size (or digest) -> the candidates that share it, in the order they were recorded.
    using SizeTable = std::unordered_map<Int, std::vector<DuplicateInfo>>;
    using DigestTable = std::unordered_map<std::string, std::vector<DuplicateInfo>>;
    // (folder digest, digested files, their byte total, the digested files whose size was read)
    using FolderDigest = std::tuple<std::string, std::vector<URL>, Int, std::unordered_set<URL>>;
    // (bytes freed, members whose removal failed, their error texts each with its separator)
    using SortResult =
        std::tuple<Int64, std::vector<std::shared_ptr<FileInformation>>, std::string>;

    DuplicateScanService() = default;

    // Size limit in KiB: a candidate is strictly larger than limitSize * 1024 bytes. 512 at
    // first. A value whose product with 1024 does not fit Int64 (or a negative one) is refused:
    // false, the limit unchanged.
    static Int limitSize();
    static bool setLimitSize(Int value);

    // The title of each kind category, by DuplicateKind raw value; empty at first.
    static std::map<Int, std::string> childrenCateogryDict();
    static void setChildrenCateogryDict(std::map<Int, std::string> titles);

    // Logs "DuplicateScanService stopDuplicate Supend", sets the feature's scan status to end
    // and calls done(featureInfo, 0) on the calling thread. The running scan of the feature
    // reports nothing more.
    static void stopDuplicate(const std::shared_ptr<FeatureInformation>& featureInfo,
                              const FeatureDoneCallback& done);

    // The digests of a folder's regular files at any depth (packages entered), joined in
    // enumeration order (names in byte order). "" with no files listed when the folder cannot
    // be compared: a sub-folder or regular file could not be opened or read, the shared stop
    // flag cut a digest short, or the folder holds hidden items other than ".DS_Store", which
    // are not digested. Symlinks and special files are passed over unopened. Files are opened
    // relative to their folder, so depth never hides one.
    static FolderDigest getMD5FromFolderPath(const URL& folderURL);

    // The last stage: turns every digest group with two or more readable items into a group
    // entry under the duplicate category, files it by kind and ends the scan with done(total).
    // Returns once the kind categories exist; done comes from a private runner's thread.
    static void organizeDataForDuplicate(
        const DigestTable& MD5AndFileInfo, const DigestTable& MD5AndFolderInfo,
        const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
        PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
        const std::shared_ptr<platform::SerialGCDService>& dispatch,
        const std::shared_ptr<PercentService>& percentService);

    // The kinds of a file (DuplicateKind raw values, each once) from its content-type tree:
    // always File; Picture, Media, Document, Archive by word; Other when none matched.
    static std::vector<Int> sortFile(const std::shared_ptr<FileInformation>& file);

    // After a clean: takes out every removed member, drops groups left with fewer than two,
    // renumbers, turns every check box off, recomputes sizes and rebuilds the kind categories.
    // Error texts end with "," for a member of a fully selected group and "\n" for one of a
    // partly selected group.
    static SortResult sortCategory(const std::shared_ptr<CategoryInformation>& allCategory);

    // The entry point: logs "Start Duplicate FeatureInfo:<finderID>" and runs scanProDuplicate.
    static void scanDuplicate(const std::shared_ptr<FeatureInformation>& featureInfo,
                              const std::vector<URL>& scanPaths, ProgressCallback progress,
                              PercentCallback showPercent, SingleDoneCallback singleDone,
                              FeatureDoneCallback done,
                              const std::shared_ptr<platform::SerialGCDService>& dispatch,
                              platform::QoSClass qosClass = platform::QoSClass::Background);
    // Refuses (logging "DuplicateScanService Scanning", calling nothing) while the feature's
    // status says start. Roots are the scan paths (short ones replaced by their entries),
    // resolved; a root equal to or inside another is walked once. Returns once the walks are
    // handed out; done comes once (see above).
    static void scanProDuplicate(const std::shared_ptr<FeatureInformation>& featureInfo,
                                 const std::vector<URL>& scanPaths, ProgressCallback progress,
                                 PercentCallback showPercent, SingleDoneCallback singleDone,
                                 FeatureDoneCallback done,
                                 const std::shared_ptr<platform::SerialGCDService>& dispatch,
                                 platform::QoSClass qosClass = platform::QoSClass::Background);

    // An experimental walk of the large files below the scan paths: each path is replaced by
    // its immediate non-hidden entries, each entry walked in full depth (hidden items and
    // package contents too, directories that are not plain folders skipped) and every file of
    // at least limitSize KiB reported through progress; showPercent(1.0) once per root. It
    // compares and keeps nothing, calls neither singleDone nor done, sets no status entry, and
    // writes "ZQTest Scan Done" to the system log after the last root. The walk stops early
    // under a suspend.
    static void scanTestAProDuplicate(const std::shared_ptr<FeatureInformation>& featureInfo,
                                      const std::vector<URL>& scanPaths, ProgressCallback progress,
                                      PercentCallback showPercent, SingleDoneCallback singleDone,
                                      FeatureDoneCallback done,
                                      const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // The digest phase: folder groups digested, then file size groups of two or more, files
    // read inside a digested folder skipped; both digest tables go to the result tree.
    static void analysisDataForDuplicate(
        const SizeTable& preSizeAndFilePath, const SizeTable& sizeAndFolderPath,
        const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
        PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
        const std::shared_ptr<platform::SerialGCDService>& dispatch,
        const std::shared_ptr<PercentService>& percentService,
        platform::QoSClass qosClass = platform::QoSClass::Background);

    // The run-aware forms, for the scan's own stages.
    static void analysisDataForDuplicate(
        const std::shared_ptr<duplicate_detail::DuplicateRun>& run,
        const SizeTable& preSizeAndFilePath, const SizeTable& sizeAndFolderPath,
        const std::shared_ptr<platform::SerialGCDService>& dispatch,
        const std::shared_ptr<PercentService>& percentService);
    static void organizeDataForDuplicate(const std::shared_ptr<duplicate_detail::DuplicateRun>& run,
                                         const DigestTable& MD5AndFileInfo,
                                         const DigestTable& MD5AndFolderInfo,
                                         const std::shared_ptr<PercentService>& percentService);
};

template <>
struct RawValueRange<DuplicateScanService::DuplicateKind> {
    static constexpr Int first = 0, last = 6;
};

}  // namespace tessaly
