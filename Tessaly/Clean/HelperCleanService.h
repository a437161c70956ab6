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
// delete, and the leaves of in-process entries that the login user may not remove or whose
// removal was refused for lack of rights; never a leaf already removed, nor one that failed for
// another reason: changed since the scan, gone, behind a link, on another file system) to the
// privileged helper as one Delete request, through PrivilegeHelper's shared proxy: one key per
// path, whose entry maps "0", "1", ... to the leaves' indexes in the run's table (a path sent
// twice gets a second key) and holds the scan's record of the item under "ScanRecord", which the
// helper checks before it removes anything (ScannedItemRequest: a leaf without a record fails,
// "<path> has no record of the scan", and is never sent). The request goes only to a helper that
// answers the record-checking version (whenHelperChecksRecords); an older one fails every leaf
// with the reason. The reply marks the leaves its items name. When no
// helper can be had, or the connection breaks before the reply, every leaf sent fails with the
// reason and the run still completes, once; the leaves that failed in-process keep their own.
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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Model/Common.h"
#include "Tessaly/Model/FileInformation.h"

namespace platform {
class RemovalLedger;
}

namespace tessaly {

class HelperProtocol;  // the privileged helper's proxy, declared with the helper client
class CleanDeletableTest;

class HelperCleanService : public std::enable_shared_from_this<HelperCleanService> {
  public:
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
    virtual ~HelperCleanService();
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
    // Members of duplicate or similar groups whose every member was ticked: the first of each
    // such group is kept (left unticked) and named in the finish's text, not as a failure.
    std::vector<std::shared_ptr<FileInformation>> keptCopies;
    // The finish's line for one kept member.
    static std::string keptText(const FileInformation& kept);
    // Disk usage: the emptied folders sent to the helper after their contents, and what became
    // of each (nullopt: removed; else why it stays), for the pruning after the clean.
    std::unordered_map<const FileInformation*, std::optional<std::string>> emptiedFolderOutcomes;

    // Items per request sent to the privileged helper: a frame the helper takes is bounded, so
    // a larger clean is sent in parts, one after the other.
    static constexpr size_t defaultRequestPartLimit = 4096;
    static size_t requestPartLimit();
    static void setRequestPartLimitForTesting(size_t items);  // 0: the default

    // --- the run's steps ---
    // The completion: acts only once cleanFinshCount is 2, and at most once.
    virtual void allFinish();
    // Counts the in-process half.
    virtual void commonFinish();
    // The privileged half: sends the leaves still to go to the helper (or counts itself at once
    // when there are none). At most once per run; returns once the request is handed to the
    // proxy or the half is counted without one.
    virtual void deleteHelperFile();
    // Records that no helper could be had, fails the leaves that were to be sent and counts the
    // privileged half. A missing text reads "Install Fail!".
    virtual void updateErrorInfo(Int status, const std::optional<std::string>& desc);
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
    // One Delete request: the leaves by index, and the dictionary sent.
    struct HelperRequest {
        std::vector<std::shared_ptr<FileInformation>> indexTable;
        platform::PlistDict eventDict;
        // An entry carries a folder's listing, which only a newer helper reads.
        bool listsFolders = false;
        std::atomic<bool> answered{false};
    };
    // Leaves of in-process entries handed over to the helper: the login user may not remove
    // them, or the system refused their removal for lack of rights.
    using HandedOver = std::unordered_set<const FileInformation*>;
    // Adds the leaves of one entry still to go to the request (of those in `only`, when given),
    // each with the scan's record of it.
    // A file with other names that the in-process pass changed by removing one of them is sent
    // with its record as that removal left it.
    static void addToEventDict(const std::shared_ptr<FileInformation>& file, HelperRequest& request,
                               const HandedOver* only = nullptr,
                               const platform::RemovalLedger* ledger = nullptr);
    // The owner rule for the login user, as the entry's folder is now: false only for what
    // goes to the helper. An entry whose facts cannot be read stays with the in-process
    // removal, which fails it with what changed (never the helper's).
    bool loginMayRemove(const FileInformation& file);
    // Disk usage and large-old list what lies anywhere on the disk: an entry outside the login
    // user's home that she may not remove is never the helper's to guess. The text it fails
    // with ("“<name>” belongs to the system or another user"), or nullopt when it may go to the
    // helper.
    std::optional<std::string> keptFromHelper(const FileInformation& file) const;
    void handOver(const FileInformation& leaf) { handedOver_.insert(&leaf); }
    // Adds the contents-listed folders below (and at) `file` whose leaves all went or are in
    // `sent`, and that the login may not remove, each after those inside it. True when every
    // leaf below went or is sent.
    bool addEmptiedFolders(const std::shared_ptr<FileInformation>& file, HelperRequest& request,
                           const std::unordered_set<const FileInformation*>& sent);
    // One item's outcome from the helper: a leaf's status (and bytes), a folder's in
    // emptiedFolderOutcomes.
    void noteOutcome(FileInformation& sent, bool removed, const std::string& desc);
    // The reply: marks the leaves its items name, then counts the privileged half.
    void eventReply(HelperRequest& request, const std::optional<platform::PlistDict>& result);
    // The reply's outcomes put on the leaves they name.
    void applyReply(HelperRequest& request, const std::optional<platform::PlistDict>& result);
    // One part of a request: its entries, and the leaves they stand for.
    struct RequestPart {
        platform::PlistDict eventDict;
        std::vector<size_t> leaves;
    };
    static std::shared_ptr<std::vector<RequestPart>> splitRequest(
        const platform::PlistDict& eventDict, size_t limit);
    // The items an entry of a request counts for: 1, and the entries of a folder's listing.
    static size_t itemsOf(const platform::PlistValue& entry);
    // Replaces the part by two or more smaller ones; false when it holds one entry.
    static bool halvePart(std::vector<RequestPart>& parts, size_t at);
    void sendPart(const std::shared_ptr<HelperRequest>& request,
                  const std::shared_ptr<std::vector<RequestPart>>& parts, size_t at);
    // Fails every leaf of the request with the text, which the finish then gives once.
    void failRequest(HelperRequest& request, const std::string& desc);
    // The finish's text with the helper's failure said once, not once per leaf it failed.
    std::string withHelperFailureOnce(const std::string& desc) const;
    // Folders above leaves that were not removed fail too; then the half is counted.
    void helperHalfDone();

    void finish(const std::vector<std::shared_ptr<CategoryInformation>>& categorys, Int64 size,
                const std::vector<std::shared_ptr<FileInformation>>& errorFiles, Int status,
                const std::string& desc);
    std::unique_ptr<CleanDeletableTest> deletableNow_;  // made on first use
    HandedOver handedOver_;
    // What this run's own removals changed (the other names of a hard-linked file).
    std::unique_ptr<platform::RemovalLedger> ledger_;
    std::atomic<bool> helperStarted_{false};
    std::shared_ptr<HelperRequest> request_;  // the request the privileged half builds
    std::string helperFailure_;               // why the helper failed the whole request, if it did
    std::atomic<bool> finished_{false};
};

}  // namespace tessaly
