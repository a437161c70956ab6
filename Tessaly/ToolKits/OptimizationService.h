#pragma once
// The optimisation tasks, reached through the shared instance. The DNS flush and the Spotlight
// rebuild are Maintenance requests to the privileged helper: `finish` runs on the caller's
// thread, before the call returns, when no helper can be had, and otherwise once, on the queue
// that delivers the reply (a connection that breaks before the reply reports as no helper).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/Model/Common.h"

namespace tessaly {

class CategoryInformation;
class FileInformation;

class OptimizationService {
  public:
    // The operation sent under "OperationValue" of a Maintenance request.
    enum class OptimizationID : Int { CleanDNS = 1, RebuildSpotlight = 2, Clean = 3, Move = 4 };
    static std::optional<OptimizationID> OptimizationIDFromRawValue(Int raw);

    // The keys of the task descriptions the application passes to the task listing.
    enum class OptimizationSting { FreeUpRAM, SpeedUpMail, CleanDNS, LoginItem, FreeUpPurgeable };

    using TaskFinish = std::function<void(bool ok, const std::string& text)>;

    static constexpr const char* privilegeInstallFailText = "Privilege Install Fail!";

    OptimizationService() = default;
    virtual ~OptimizationService() = default;
    OptimizationService(const OptimizationService&) = delete;
    OptimizationService& operator=(const OptimizationService&) = delete;

    // The one shared instance, created on first use.
    static std::shared_ptr<OptimizationService> shard();

    // (true, ""), (false, "error code:" + the helper's code) or (false, "Privilege Install Fail!").
    virtual void cleanDNS(TaskFinish finish);
    virtual void rebuildSpotlight(TaskFinish finish);

    // Appends one entry per application owning launchd services of the user, each holding one
    // entry per service label with its state ("Start" or "Close"). Returns once launchctl and
    // mdfind have ended; `finishFunc` runs once, after the entries are in, on a private runner
    // (possibly after the return).
    virtual void scanLoginItem(const std::shared_ptr<CategoryInformation>& cates,
                               std::function<void()> finishFunc);
    // Switches the label entry's service: on ("Close" in its text) opens its application and
    // enables the service, all before the return; off asks the running applications that
    // belong to the label to quit and then disables it, and returns at once. The text changes
    // only when launchctl succeeds; `finish` is called exactly once either way.
    virtual void updateLoginItem(const std::shared_ptr<FileInformation>& item,
                                 std::function<void()> finish);

  private:
    void runHelperTask(OptimizationID operation, TaskFinish finish);
};

}  // namespace tessaly
