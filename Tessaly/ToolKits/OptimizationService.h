#pragma once
// The optimisation tasks, reached through the shared instance. The DNS flush and the Spotlight
// rebuild are Maintenance requests to the privileged helper: `finish` runs on the caller's
// thread, before the call returns, when no helper can be had, and otherwise once, on the queue
// that delivers the reply (a connection that breaks before the reply reports as no helper).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "Tessaly/Model/Common.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Scan/ScanCallbacks.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class CategoryInformation;
class FeatureInformation;
class FileInformation;

class OptimizationService {
  public:
    // The operation sent under "OperationValue" of a Maintenance request.
    enum class OptimizationID : Int { CleanDNS = 1, RebuildSpotlight = 2, Clean = 3, Move = 4 };
    static std::optional<OptimizationID> OptimizationIDFromRawValue(Int raw);

    // The keys of the task descriptions the application passes to the task listing.
    enum class OptimizationSting { FreeUpRAM, SpeedUpMail, CleanDNS, LoginItem, FreeUpPurgeable };

    using TaskFinish = std::function<void(bool ok, const std::string& text)>;
    using PurgeableFinish = std::function<void(bool ok, const std::optional<std::string>& text)>;
    using RamFinish =
        std::function<void(bool ok, float freed, const std::optional<std::string>& text)>;
    // Lower-cased bundle identifier to the TCC services recorded for it.
    using PermissionTable = std::map<std::string, std::set<std::string>>;

    static constexpr const char* privilegeInstallFailText = "Privilege Install Fail!";
    // The memory release reads the size of one of these: the system's emoji font, or else the
    // language runtime the application carries in its private Frameworks folder.
    static constexpr const char* emojiFontPath = "/System/Library/Fonts/Apple Color Emoji.ttc";
    static constexpr const char* runtimeLibraryName = "libswiftCore.dylib";

    OptimizationService() = default;
    virtual ~OptimizationService() = default;
    OptimizationService(const OptimizationService&) = delete;
    OptimizationService& operator=(const OptimizationService&) = delete;

    // The one shared instance, created on first use.
    static std::shared_ptr<OptimizationService> shard();

    // Replaces the feature's categories with the five task categories (descriptions from
    // cateDesc, "" when absent): four on the caller's thread between showPercent(0.3) and
    // showPercent(0.7), then "Login Item", filled by scanLoginItem and appended on the main
    // queue with showPercent(1.0) and done(featureInfo, 0). progress, singleDone and dispatch
    // are not used; a missing callback is skipped, a missing feature does nothing.
    virtual void scanOptimization(const std::shared_ptr<FeatureInformation>& featureInfo,
                                  const std::map<OptimizationSting, std::string>& cateDesc,
                                  ProgressCallback progress, PercentCallback showPercent,
                                  SingleDoneCallback singleDone, FeatureDoneCallback done,
                                  const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // On a global-queue thread: makes the support folder when missing (its parent must exist),
    // has "/bin/dd" fill "largefile" in it with as many 512 MiB blocks as the volume's free
    // space less the reserve holds, and removes the file. (true, none) once it is removed, else
    // (false, the error's text), whatever dd reported; (false, ...) without dd when the free
    // space cannot be read. Anything already under "largefile" (a filler an interrupted run
    // left, a link, a file with other names) is removed before dd runs, so dd never writes
    // through it. dd and the filler go when the program ends by SIGINT, SIGTERM or SIGHUP (once
    // it has installed platform::installTerminationCleanup()).
    virtual void cleanPurgeable(PurgeableFinish finish);
    static constexpr std::uint64_t purgeableBlockBytes = std::uint64_t{512} << 20;
    static constexpr std::uint64_t purgeableReserveBytes = std::uint64_t{1} << 30;
    // The blocks dd writes: (available - reserve) / block, 0 when no more than the reserve.
    static Int64 purgeableBlockCount(std::uint64_t availableBytes);

    // Reads the size of the emoji font (with "Start1"/"Start2" in the system log) or, without
    // the font, of the runtime library, and then runs the release on a global-queue thread;
    // finish(true, used before - used after, "") on the main queue, or (false, the drop, the
    // reason) when the block could not be allocated, or (false, 0, "the memory statistics
    // cannot be read") when they cannot (nothing is touched then). The block is at most the
    // available memory and FreeUpRamService's bound. Without a readable size nothing runs and
    // finish is never called.
    virtual void freeUpRam(RamFinish finish);

    // (true, ""), (false, "error code:" + the helper's code) or (false, "Privilege Install Fail!").
    virtual void cleanDNS(TaskFinish finish);

    // Moves the "Envelope*" files of every Mail data folder into the support folder's "SpeeUp",
    // emptied first. (true, "") or (false, "Empty" / "Create Directory Fail:..." /
    // "Delete Cache File Fail:..."); nothing is rolled back. A "SpeeUp" that is not a real
    // folder counts as one that could not be made, and nothing in it is removed.
    virtual std::pair<bool, std::string> speedUpMail();

    virtual void rebuildSpotlight(TaskFinish finish);

    // Why the last cleanDNS or rebuildSpotlight failed, in words, set before its finish runs:
    // the helper's refusal, why no helper could be had, or what its tool did ("dscacheutil did
    // not answer within 3 s"). "" after a success or when nothing more was said.
    std::string lastTaskReason() const;

    // Appends one entry per application owning launchd services of the user, each holding one
    // entry per service label with its state ("Start" or "Close"). Returns once launchctl and
    // mdfind have ended; `finishFunc` runs once, after the entries are in, on a private runner
    // (possibly after the return). When launchctl gave no answer the category holds no entry
    // and its description says why ("/bin/launchctl ended with status 3").
    virtual void scanLoginItem(const std::shared_ptr<CategoryInformation>& cates,
                               std::function<void()> finishFunc);
    // Switches the label entry's service: on ("Close" in its text) opens its application and
    // enables the service, all before the return (nothing at all for an application that is
    // not trusted, see LoginItemsAndLauchAgentsService::trustedApplication); off asks the
    // running applications whose identifier is that of the label's application (the entry's
    // parent) to quit, and none when it has none, then disables it, and returns at once. The
    // text changes only when launchctl succeeds; `finish` is called exactly once either way.
    virtual void updateLoginItem(const std::shared_ptr<FileInformation>& item,
                                 std::function<void()> finish);

    // The services the user's and then the system's TCC.db record for the identifier, matched
    // without regard to case; empty when there are none. The databases are only read.
    static PermissionTable singleApplicationPermission(const std::string& bundleID);
    // Resets the service for the identifier with tccutil. False without running it for a service
    // that has no short name or an identifier tccutil could misread.
    static bool cleanSinglePermission(PrivacyScanService::AppPermissionsName permisssionName,
                                      const std::string& bundleID);
    // The same reset, with why it was not done ("" when it was): tccutil named with its failure.
    static std::string cleanSinglePermissionFailure(
        PrivacyScanService::AppPermissionsName permisssionName, const std::string& bundleID);

    // NSHomeDirectory() + "/Library/Application Support/" + the main bundle's identifier, or
    // "com.cleanpurgeable" when it has none.
    static std::string supportFolder();

  private:
    void runHelperTask(OptimizationID operation, TaskFinish finish);
    // Shared with the replies, which may come after this object is gone.
    struct ReasonSlot {
        std::mutex mutex;  // guards text
        std::string text;
        void set(std::string reason);
    };
    std::shared_ptr<ReasonSlot> lastTaskReason_ = std::make_shared<ReasonSlot>();
};

}  // namespace tessaly
