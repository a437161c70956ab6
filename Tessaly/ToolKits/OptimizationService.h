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

  private:
    void runHelperTask(OptimizationID operation, TaskFinish finish);
};

}  // namespace tessaly
