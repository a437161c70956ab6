#pragma once
// Removal of what the user selected in a result tree. Each entry point returns at once; one
// global-queue task makes the run's record (HelperCleanService), walks the tree for the checked
// entries, removes those the user may delete with the file manager and hands the others to the
// privileged half of the run. The receiver hears progress 0.25 and 0.5 from that task, then
// 0.75 and exactly one cleanFinish from the thread that ends the run (the task itself, or the
// thread the privileged helper's answer comes on); never from the main queue.
//
// Check-box states: 1 checked, 0 unchecked, -1 mixed (some descendants checked). A queued entry
// and every leaf below it are marked Deleteing when queued; the removal passes set each leaf to
// DeleteSuccess or DeleteError. Removal never follows a symbolic link: a link entry removes the
// link, and a folder's removal removes the links inside it, not what they point to.

#include <functional>
#include <memory>
#include <vector>

#include "Tessaly/Model/Common.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Units/FileManagerSlot.h"

namespace platform {
class FileManager;
}

namespace tessaly {

class HelperCleanService;

// The scanner a tree came from; it picks the update that prunes the tree after the clean.
enum class CleanServiceType : Int {
    Common = 0,           // junk categories
    LargeAndOldFile = 1,  // large and old files
    Duplicate = 2,        // duplicate groups
    Similar = 3,          // similar-image groups
    Uninstall = 4,        // applications and their leftovers
    AnalysisDisk = 5,     // disk-usage tree
};

template <>
struct RawValueRange<CleanServiceType> {
    static constexpr Int first = 0, last = 5;
};

// The application's receiver of one run; the run holds it until it has finished. Besides these
// two the application's protocol has an operation of its own that the library never calls.
class CleanServiceProtocol {
  public:
    virtual ~CleanServiceProtocol() = default;
    // Once per run: the run's categories (pruned), the bytes removed, the entries that were
    // not removed, a DeleteStatus raw value (0 went through, 3 failed) and the error text.
    virtual void cleanFinish(const std::vector<std::shared_ptr<CategoryInformation>>& categorys,
                             Int64 size,
                             const std::vector<std::shared_ptr<FileInformation>>& errorFiles,
                             Int status, const std::string& desc) = 0;
    virtual void cleanProgress(float fraction) = 0;
};

class CleanService {
  public:
    CleanService() = delete;

    // --- entry points ---
    // Junk categories (Common) and applications (Uninstall, which needs the feature).
    static void cleanCategorys(
        const std::vector<std::shared_ptr<CategoryInformation>>& cleanCategorys,
        CleanServiceType cleanType, std::shared_ptr<CleanServiceProtocol> finishService,
        const std::shared_ptr<FeatureInformation>& featureInfo);
    // The disk-usage tree: the category's first entry is its root, the measured folder, which
    // never goes itself: checked, it stands for what lies inside it. What else is never removed
    // (KeepRule.h: a home, the folder of the homes, ...) is not queued; checked, it fails with
    // the reason.
    // The feature is not used.
    static void cleanDiskAnalysis(const std::shared_ptr<CategoryInformation>& allCategory,
                                  CleanServiceType cleanType,
                                  std::shared_ptr<CleanServiceProtocol> finishService,
                                  const std::shared_ptr<FeatureInformation>& featureInfo);
    // Duplicate or similar-image groups: the category's entries are the groups. A group never
    // loses its last copy (KeepRule.h): when every member is ticked, the first in path order
    // stays (unticked, the group then mixed) and the finish's text names it. Ticked members go
    // only while a member that stays is still as the scan saw it (a duplicate: still holding
    // the group's content), and a duplicate folder only while its own content is still the
    // group's; otherwise they fail with the reason, unqueued.
    static void cleanDuplicateAndSimilarCategorys(
        const std::shared_ptr<CategoryInformation>& allCategory, CleanServiceType cleanType,
        std::shared_ptr<CleanServiceProtocol> finishService);
    // Large and old files: only checked entries of the category count.
    static void cleanLargeAndOldCategorys(const std::shared_ptr<CategoryInformation>& allCategory,
                                          CleanServiceType cleanType,
                                          std::shared_ptr<CleanServiceProtocol> finishService);

    // --- the selection walks of the entry points, on the calling thread ---
    // Each queues into the run what its entry point would remove (a dry run may stop there).
    static void selectCategorys(const std::vector<std::shared_ptr<CategoryInformation>>& categorys,
                                HelperCleanService& helperService);
    static void selectDiskAnalysis(const std::shared_ptr<CategoryInformation>& allCategory,
                                   HelperCleanService& helperService);
    static void selectDuplicateAndSimilarCategorys(
        const std::shared_ptr<CategoryInformation>& allCategory, HelperCleanService& helperService);
    static void selectLargeAndOldCategorys(const std::shared_ptr<CategoryInformation>& allCategory,
                                           HelperCleanService& helperService);

    // Queues one entry: the entry and every leaf below it get the status (callers pass
    // Deleteing), and the entry goes to commonDelete when the user may delete it (its canDelete,
    // and the deletable rule for the login user as the item's folder is now), else to
    // helperDelete.
    static void updateDeleteStatus(const std::shared_ptr<FileInformation>& file, Int status,
                                   HelperCleanService& helperService);
    // The walk of a mixed entry: checked children are queued, mixed ones walked, the entry
    // itself never queued. Does nothing for an entry that is not mixed.
    static void handleMixStatus(const std::shared_ptr<FileInformation>& childrens,
                                HelperCleanService& helperService);

    // The in-process pass and the hand-over to the privileged half.
    static void deleteFiles(const std::shared_ptr<HelperCleanService>& helpToolCleanService);

    // Removes one entry in-process: a leaf through the file manager, while it is still the item
    // the scan recorded, an entry with children leaf by leaf (its own folder stays). Returns the
    // number of leaves that could not be removed; each of those has its reason. partialBytes,
    // when given, gets the bytes that went from leaves that failed as a whole (a folder that
    // kept a mount inside).
    static Int deleteFile(const std::shared_ptr<FileInformation>& file,
                          Int64* partialBytes = nullptr);

  private:
    // The disk-usage walk below the measured folder: as handleMixStatus, but what is never
    // removed (KeepRule.h) is not queued and fails with the reason.
    static void selectDiskEntry(const std::shared_ptr<FileInformation>& entry,
                                HelperCleanService& helperService);
    // deleteFile within a run: a leaf the login user may not remove, or whose removal the
    // system refused for lack of rights, is handed over to the run's privileged half.
    // listed: file is a child of the queued entry.
    static Int removeInProcess(const std::shared_ptr<FileInformation>& file,
                               HelperCleanService* run, bool listed, Int64* partialBytes);
    // One entry point's task: refuse a run that cannot be completed, select, remove.
    static void startRun(std::shared_ptr<HelperCleanService> run,
                         std::shared_ptr<FeatureInformation> featureInfo, bool setsFeature,
                         std::function<void(HelperCleanService&)> select);
};

}  // namespace tessaly
