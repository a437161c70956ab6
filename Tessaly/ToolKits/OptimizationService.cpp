/*
 * Carries the DNS flush and the Spotlight rebuild to the privileged helper and turns its answer
 * into the caller's finish. Both tasks meet in runHelperTask, which obtains a proxy, builds the
 * request and hands over one handler for a reply and one for a broken connection. Each of these
 * endings stores its reason before it calls finish, so a finish that asks lastTaskReason finds its
 * own task's reason, unless another task has ended in between.
 */
#include "Tessaly/ToolKits/OptimizationService.h"

#include <utility>

#include "Tessaly/ToolKits/MaintenanceRequest.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {

std::optional<OptimizationService::OptimizationID> OptimizationService::OptimizationIDFromRawValue(
    Int raw) {
    // The bounds must follow the enumerators: 3 gives Clean, while 0 and 5 give none instead of a
    // value without a name.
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

std::string OptimizationService::lastTaskReason() const {
    // The lock is held until the returned copy is made, so a reply on another thread cannot change
    // the text midway.
    std::lock_guard<std::mutex> lock(lastTaskReason_->mutex);
    return lastTaskReason_->text;
}

void OptimizationService::ReasonSlot::set(std::string reason) {
    std::lock_guard<std::mutex> lock(mutex);
    text = std::move(reason);
}

namespace {
// A reason from the helper is shown to a person: one line, of a bounded length.
std::string boundedReason(const platform::PlistDict& result) {
    const platform::PlistValue* value = result.find("Reason");
    const std::string* text = value ? value->asString() : nullptr;
    if (!text) return "";
    std::string line = text->substr(0, 300);
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would compare as -61 and be
    // blanked like a control character.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return line;
}
}  // namespace

void OptimizationService::runHelperTask(OptimizationID operation, TaskFinish finish) {
    std::string why;
    auto proxy = maintenance::getHelper(&why);
    if (!proxy) {
        lastTaskReason_->set(why);
        finish(false, privilegeInstallFailText);
        return;
    }
    platform::PlistDict eventDict;
    eventDict.set("OperationValue", static_cast<Int64>(operation));
    // The helper's tools wait no longer than the application's own would; the request keeps
    // its plain form while that is the default.
    if (TerminalUtils::toolDeadline() != TerminalUtils::defaultToolDeadline)
        eventDict.set("ToolDeadline", static_cast<Int64>(TerminalUtils::toolDeadline().count()));
    // Both handlers need the one callback, so it is moved into shared storage instead of being
    // copied for each.
    auto shared = std::make_shared<TaskFinish>(std::move(finish));
    auto reason = lastTaskReason_;
    maintenance::send(
        proxy, std::move(eventDict),
        [shared, reason](bool ok, Int32 code, std::optional<platform::PlistDict> result) {
            // A success clears the reason an earlier failure left; a failure without a dictionary
            // also leaves "", and only its code reaches finish, as in "error code:5".
            reason->set(!ok && result ? boundedReason(*result) : "");
            if (ok)
                (*shared)(true, "");
            else
                (*shared)(false, "error code:" + std::to_string(code));
        },
        [shared, reason](const std::string& why) {
            reason->set(why);
            (*shared)(false, privilegeInstallFailText);
        });
}

}  // namespace tessaly
