#include "Tessaly/ToolKits/OptimizationService.h"

#include <utility>

#include "Tessaly/ToolKits/MaintenanceRequest.h"

namespace tessaly {

std::optional<OptimizationService::OptimizationID> OptimizationService::OptimizationIDFromRawValue(
    Int raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<OptimizationID>(raw);
}

std::shared_ptr<OptimizationService> OptimizationService::shard() {
    static const std::shared_ptr<OptimizationService> instance =
        std::make_shared<OptimizationService>();
    return instance;
}

void OptimizationService::cleanDNS(TaskFinish finish) {
    runHelperTask(OptimizationID::CleanDNS, std::move(finish));
}

void OptimizationService::rebuildSpotlight(TaskFinish finish) {
    runHelperTask(OptimizationID::RebuildSpotlight, std::move(finish));
}

void OptimizationService::runHelperTask(OptimizationID operation, TaskFinish finish) {
    auto proxy = maintenance::getHelper();
    if (!proxy) {
        finish(false, privilegeInstallFailText);
        return;
    }
    platform::PlistDict eventDict;
    eventDict.set("OperationValue", static_cast<Int64>(operation));
    auto shared = std::make_shared<TaskFinish>(std::move(finish));
    maintenance::send(
        proxy, std::move(eventDict),
        [shared](bool ok, Int32 code, std::optional<platform::PlistDict>) {
            if (ok)
                (*shared)(true, "");
            else
                (*shared)(false, "error code:" + std::to_string(code));
        },
        [shared] { (*shared)(false, privilegeInstallFailText); });
}

}  // namespace tessaly
