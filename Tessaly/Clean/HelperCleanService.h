#pragma once
// The record of one deletion run, its two halves and its completion.
//
// A run has an in-process half (CleanService::deleteFiles) and a privileged half
// (deleteHelperFile). Each counts itself in cleanFinshCount and calls allFinish(); the
// in-process half always counts first, on the run's task, and only then starts the privileged
// half, so the two never write the run at the same time. allFinish() acts once, at count 2:
// progress 0.75, the update that prunes the tree of the run's clean type, then cleanFinish.
//
// The privileged half sends the leaves that are still to go (those of entries the user may not
// delete, and the leaves of in-process entries that could not be removed; never a leaf already
// removed) through the helper-deletion slot below. Until the privileged helper client fills
// that slot, every run finds no helper: those leaves fail with "Cann't Get Helper.Unkown
// reason." and the run reports status 3.
//
// Outcomes: a leaf counts as removed only at DeleteSuccess. A checked leaf that ends the run at
// Deleteing, DeleteError or None was not removed: it is reported as failed and stays in the
// tree.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Model/Common.h"
#include "Tessaly/Model/FileInformation.h"

namespace tessaly {

class HelperProtocol;  // the privileged helper's proxy, declared with the helper client

// What the privileged helper made of the leaves it was handed.
struct HelperDeletionResult {
    // False when no helper could be had. `failure` then says why (nullopt: no reason given,
    // reported as "Install Fail!"), and every leaf handed over fails with that text.
    bool helperReached = false;
    std::optional<std::string> failure;

    // With a helper: one outcome per answer, by position in the list of leaves handed over.
    // A position may come more than once (the last answer holds); a leaf no answer names stays
    // at Deleteing and counts as failed.
    struct Outcome {
        std::size_t index = 0;
        bool removed = false;
        std::string errorDesc;  // when not removed
    };
    std::vector<Outcome> outcomes;
};

class HelperCleanService : public std::enable_shared_from_this<HelperCleanService> {
  public:
    // --- the helper-deletion slot ---
    // Called by the privileged half with the run and its leaves still to remove (leaves of
    // commonDeleteAbnormal first, then of helperDelete, each in childrens order). It must call
    // `done` exactly once, on any thread, also when the connection breaks before an answer;
    // the run completes on that thread. Later calls of `done` are ignored.
    using HelperDeletionDone = std::function<void(HelperDeletionResult result)>;
    using HelperDeletion = std::function<void(
        const std::shared_ptr<HelperCleanService>& run,
        const std::vector<std::shared_ptr<FileInformation>>& leaves, HelperDeletionDone done)>;
    // Null puts back the built-in slot, which finds no helper.
    static void setHelperDeletion(HelperDeletion deletion);
    static HelperDeletion helperDeletion();

    // --- the updates that prune a tree after a clean (every type but Common) ---
    struct PostCleanResult {
        Int64 size = 0;  // bytes of the entries taken out
        std::vector<std::shared_ptr<FileInformation>> errorFiles;
        std::string desc;  // their error texts, each followed by the update's separator
        // The application scanner's update gives the list the finish reports instead of the
        // run's categories.
        std::optional<std::vector<std::shared_ptr<CategoryInformation>>> categorys;
    };
    // Called once per run after both halves, on the thread that ends the run. The argument of
    // each update is checked before the run starts: the first category (Uninstall: the feature)
    // is there.
    using PostCleanUpdate = std::function<PostCleanResult(HelperCleanService& run)>;
    // Replaces the update of one type; null puts back the built-in one (none for the types
    // whose scanner has not plugged one in). Common is always sortCategory.
    static void setPostCleanUpdate(CleanServiceType type, PostCleanUpdate update);
    static PostCleanUpdate postCleanUpdate(CleanServiceType type);

    // Texts of runs refused before anything is removed (status 3).
    static constexpr const char* noCategoryText = "No category to clean.";
    static constexpr const char* noFeatureText = "No feature to clean.";
    static constexpr const char* noUpdateText = "No update after a clean for this tree.";
    // Texts of the run's other failures.
    static constexpr const char* abnormalStatusText = "ABNORMAL STATUS!!!";
    static constexpr const char* installFailText = "Install Fail!";
    static constexpr const char* noHelperText = "Cann't Get Helper.Unkown reason.";

    HelperCleanService(std::shared_ptr<CleanServiceProtocol> finishService,
                       CleanServiceType cleanType,
                       std::vector<std::shared_ptr<CategoryInformation>> cleanCategorys);
    virtual ~HelperCleanService() = default;
    HelperCleanService(const HelperCleanService&) = delete;
    HelperCleanService& operator=(const HelperCleanService&) = delete;

    // --- the record ---
    std::shared_ptr<CleanServiceProtocol> finishService;
    // Handed back in the finish; for Uninstall replaced by the list the update gives.
    std::vector<std::shared_ptr<CategoryInformation>> cleanCategorys;
    Int cleanFinshCount = 0;  // halves counted; the completion acts at 2
    // Entries the user may delete; after the in-process pass only those removed completely.
    FileInformationSet commonDelete;
    // Entries of commonDelete whose removal failed at some leaf; their leaves go to the helper.
    FileInformationSet commonDeleteAbnormal;
    Int commonDeleteFinishCount = 0;
    Int commonDeleteAbnormalCount = 0;
    FileInformationSet helperDelete;  // entries the user may not delete
    Int helperDeleteFinishCount = 0;  // no step changes it
    std::shared_ptr<HelperProtocol> privilegeHelper;
    Int errorStatus = 0;  // DeleteStatus raw value handed to the finish
    std::string errorDesc;
    CleanServiceType cleanType;
    // Bytes removed in-process: the size of every entry removed completely, and of each leaf
    // removed of an entry that was not.
    Int64 commonDeleteSize = 0;
    Int64 helperDeleteSize = 0;                              // bytes the helper removed
    std::shared_ptr<FeatureInformation> featureInformation;  // set for cleanCategorys runs

    // --- the run's steps ---
    // The completion: acts only once cleanFinshCount is 2, and at most once.
    virtual void allFinish();
    // Counts the in-process half.
    virtual void commonFinish();
    // The privileged half: hands the leaves still to go to the helper-deletion slot (or counts
    // itself at once when there are none). At most once per run.
    virtual void deleteHelperFile();
    // The Common update: prunes the run's categories in place and gives the leaves that were
    // not removed (each once, in walk order) and their error texts each followed by ",".
    virtual std::pair<std::vector<std::shared_ptr<FileInformation>>, std::string> sortCategory(
        HelperCleanService& helpToolCleanService);

  private:
    friend class CleanService;

    // Finishes the run at once, without removing or pruning anything, when it has nothing it
    // can work on: status 3 and the reason. True when it did.
    bool refuseUnworkable();
    // Ends the run after a failed in-process consistency check.
    void abnormalFinish();
    // The leaves the privileged half sends, as it would send them now.
    std::vector<std::shared_ptr<FileInformation>> helperLeaves() const;

    void finish(const std::vector<std::shared_ptr<CategoryInformation>>& categorys, Int64 size,
                const std::vector<std::shared_ptr<FileInformation>>& errorFiles, Int status,
                const std::string& desc);
    void helperDone(const std::vector<std::shared_ptr<FileInformation>>& leaves,
                    HelperDeletionResult result);

    std::atomic<bool> helperStarted_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace tessaly
