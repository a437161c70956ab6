/*
 * Obtains a proxy to the privileged helper and sends it one Maintenance event, folding three
 * endings (a reply, a reported failure, a reply block dropped unanswered) into a single callback.
 * The reply block owns a shared ReplyWatch, the failure block merely observes it, and whichever
 * ending claims its flag first is the one the caller hears of.
 */
#include "Tessaly/ToolKits/MaintenanceRequest.h"

#include <atomic>
#include <utility>

#include "Platform/Foundation/Bundle.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Tessaly/Helper/PrivilegeHelper.h"
#include "Tessaly/Model/Enumerations.h"

namespace tessaly::maintenance {

namespace {

// Runs `broken` once unless `answered` was set first; the reply block alone holds it, so a
// proxy that drops the block unanswered still ends the request.
struct ReplyWatch {
    explicit ReplyWatch(std::function<void(const std::string&)> b) : broken(std::move(b)) {}
    ReplyWatch(const ReplyWatch&) = delete;
    ReplyWatch& operator=(const ReplyWatch&) = delete;
    ~ReplyWatch() { fire(""); }
    // True for the first of reply and failure.
    bool claim() { return !answered.exchange(true); }
    void fire(const std::string& why) {
        if (claim() && broken) broken(why);
    }
    // Atomic because the reply and the failure may arrive on different threads; exchange lets just
    // one of them see false.
    std::atomic<bool> answered{false};
    std::function<void(const std::string&)> broken;
};

}  // namespace

std::shared_ptr<HelperProtocol> getHelper(std::string* why) {
    auto identifier = platform::Bundle::main().bundleIdentifier();
    if (!identifier || identifier->empty()) {
        if (why) *why = "the application bundle has no identifier";
        return nullptr;
    }
    auto [tool, message] = PrivilegeHelper::shard()->getHelperTool(
        *identifier + "Helper", platform::kSMDomainSystemLaunchd);
    if (!tool && why) *why = message.value_or("");
    return tool;
}

void send(const std::shared_ptr<HelperProtocol>& proxy, platform::PlistDict eventDict,
          HelperEventReply reply, std::function<void()> broken) {
    // The wrapping lambda is never an empty function, so the test in ReplyWatch::fire cannot
    // notice a missing `broken`; it is tested inside instead.
    send(proxy, std::move(eventDict), std::move(reply),
         [broken = std::move(broken)](const std::string&) {
             if (broken) broken();
         });
}

void send(const std::shared_ptr<HelperProtocol>& proxy, platform::PlistDict eventDict,
          HelperEventReply reply, std::function<void(const std::string& why)> broken) {
    auto watch = std::make_shared<ReplyWatch>(std::move(broken));
    // The failure block gets a weak reference, since a strong one would keep the watch alive after
    // the reply block is gone and hold back the report from its destructor.
    std::weak_ptr<ReplyWatch> weak = watch;
    HelperEventReply onReply = [watch, reply = std::move(reply)](
                                   bool ok, Int32 code, std::optional<platform::PlistDict> result) {
        if (watch->claim()) reply(ok, code, std::move(result));
    };
    // Leaves onReply as the sole owner before the call, so that the watch ends with the last copy
    // of that block.
    watch.reset();
    HelperEventFailure onFailure = [weak](const platform::Error& error) {
        if (auto w = weak.lock()) w->fire(error.localizedDescription);
    };
    proxy->handleEventWithFailure(static_cast<Int32>(rawValue(HelperHanldeEventID::Maintenance)),
                                  std::move(eventDict), std::move(onReply), std::move(onFailure));
}

}  // namespace tessaly::maintenance
