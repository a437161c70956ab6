#pragma once
// Disk usage below one folder: the folder becomes the root of a tree with one entry for every
// file and sub-folder below it, each folder sized by the sum of its entries. The tree is
// appended to the feature as a category "All" (kind AnalysisDisk) and the feature and the
// root's size go to done.
//
// An entry's directory flag and size are the item's own: a symbolic link is a file entry of
// the link's own size and is never followed; a package is walked like any folder; hidden
// items and empty files are in the tree. Every entry has fileKind File.
//
// Threads: the caller lists the top level and measures its files; the top-level folders are
// walked in parallel by global-queue tasks (one per core, each walking one whole folder at a
// time); every top-level item is merged into the root on dispatch, where the finish also runs.
// progress (folder path, 0) comes on the walking threads, showPercent on the caller's thread
// (one third) and on dispatch's (two thirds, 1.0), done on dispatch's. singleDone is never
// called.
//
// A scan completes exactly once: with done(feature, size) from its finish, or with
// done(feature, 0) from stopDsikAnalysis, whichever comes first; the other then reports
// nothing. After SuperScanService::stopScan no completion comes at all.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Tessaly/Model/Common.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class DiskAnalysisService : public SuperScanService {
  public:
    DiskAnalysisService() = default;

    // Returns once the top level is listed and its files merged; the folders' walks go on.
    static void scanDiskAnalysisService(
        const std::shared_ptr<FeatureInformation>& featureInfo, const URL& scanPath,
        ProgressCallback progress, PercentCallback showPercent, SingleDoneCallback singleDone,
        FeatureDoneCallback done, const std::shared_ptr<platform::SerialGCDService>& dispatch);
    static void scanProDiskAnalysis(const std::shared_ptr<FeatureInformation>& featureInfo,
                                    const URL& scanPath, ProgressCallback progress,
                                    PercentCallback showPercent, SingleDoneCallback singleDone,
                                    FeatureDoneCallback done,
                                    const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // Stops the feature's scan: its walks end at their next folder and its finish reports
    // nothing. Calls done(featureInfo, 0) before returning, also after a finished scan; only
    // a stop that meets the finish while it is reporting adds nothing.
    static void stopDsikAnalysis(const std::shared_ptr<FeatureInformation>& featureInfo,
                                 FeatureDoneCallback done);

    // (bytes removed, checked entries not removed, their error texts each followed by "\n").
    using SortResult =
        std::tuple<Int64, std::vector<std::shared_ptr<FileInformation>>, std::string>;

    // After a clean of the tree under the category's first entry: drops the checked entries
    // that are gone (a leaf whose deleteStatus is DeleteSuccess, or a folder all of whose
    // leaves are), removes the directories of emptied folders the user may delete while they
    // are empty (one that holds something added since the scan stays, with that reason),
    // subtracts what went from the entry it was in, and unchecks every checked entry that stays
    // and every mixed one. A checked folder that stays keeps what did not go, and the reason of
    // the first item that stayed; the bytes counted are those of every leaf that went. Nothing
    // is renumbered. `throughHelper`: the emptied folders the clean sent to the privileged
    // helper and what became of each (nullopt: removed; else why it stays), taken as they are.
    using FolderOutcomes =
        std::unordered_map<const FileInformation*, std::optional<std::string>>;
    static SortResult sortCategory(const std::shared_ptr<CategoryInformation>& categorys,
                                   const FolderOutcomes* throughHelper = nullptr);

    static constexpr float listedFraction = 0.33333334f;
    static constexpr float walkedFraction = 0.6666667f;
};

}  // namespace tessaly
