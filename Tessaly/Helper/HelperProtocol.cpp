#include "Tessaly/Helper/HelperProtocol.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tessaly {

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using platform::XPCType;

constexpr const char* kGetHelperVersion = "getHelperVersion:";
constexpr const char* kHandleEvent = "handleEvent:eventDict:reply:";
constexpr const char* kUninstall = "uninstall:";

bool boolAt(const PlistArray& args, size_t i) {
    if (i >= args.size()) return false;
    const bool* b = args[i].asBool();
    return b && *b;
}

Int32 int32At(const PlistArray& args, size_t i) {
    if (i >= args.size()) return 0;
    const Int64* n = args[i].asInteger();
    if (!n) return 0;
    // The wire carries 64 bits; a code outside 32 bits is pinned rather than wrapped.
    return static_cast<Int32>(std::clamp<Int64>(*n, std::numeric_limits<Int32>::min(),
                                                std::numeric_limits<Int32>::max()));
}

std::string stringAt(const PlistArray& args, size_t i) {
    if (i >= args.size()) return {};
    const std::string* s = args[i].asString();
    return s ? *s : std::string();
}

std::optional<PlistDict> dictAt(const PlistArray& args, size_t i) {
    if (i >= args.size()) return std::nullopt;
    const PlistDict* d = args[i].asDict();
    if (!d) return std::nullopt;
    return *d;
}

class HelperXPCProxy : public HelperProtocol {
  public:
    explicit HelperXPCProxy(std::shared_ptr<platform::XPCRemoteObjectProxy> proxy)
        : fixed_(std::move(proxy)) {}
    HelperXPCProxy(std::shared_ptr<platform::XPCConnection> connection,
                   std::function<void(const platform::Error&)> errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

    void getHelperVersion(std::function<void(std::string version)> reply) override {
        getHelperVersionWithFailure(std::move(reply), nullptr);
    }

    void getHelperVersionWithFailure(std::function<void(std::string version)> reply,
                                     HelperEventFailure failure) override {
        send(
            kGetHelperVersion, {},
            [reply = std::move(reply)](const PlistArray& args) {
                if (reply) reply(stringAt(args, 0));
            },
            std::move(failure));
    }

    void handleEvent(Int32 event, PlistDict eventDict, HelperEventReply reply) override {
        handleEventWithFailure(event, std::move(eventDict), std::move(reply), nullptr);
    }

    void handleEventWithFailure(Int32 event, PlistDict eventDict, HelperEventReply reply,
                                HelperEventFailure failure) override {
        send(
            kHandleEvent, {PlistValue(static_cast<Int64>(event)), PlistValue(std::move(eventDict))},
            [reply = std::move(reply)](const PlistArray& args) {
                if (reply) reply(boolAt(args, 0), int32At(args, 1), dictAt(args, 2));
            },
            std::move(failure));
    }

    void uninstall(std::function<void(bool ok, std::string message)> reply) override {
        send(
            kUninstall, {},
            [reply = std::move(reply)](const PlistArray& args) {
                if (reply) reply(boolAt(args, 0), stringAt(args, 1));
            },
            nullptr);
    }

  private:
    void send(const char* selector, PlistArray args,
              platform::XPCRemoteObjectProxy::ReplyHandler onReply, HelperEventFailure failure) {
        if (fixed_) {
            fixed_->send(selector, std::move(args), std::move(onReply));
            return;
        }
        auto shared = errorHandler_;
        auto proxy = connection_->remoteObjectProxyWithErrorHandler(
            [shared, failure = std::move(failure)](const platform::Error& error) {
                if (shared) shared(error);
                if (failure) failure(error);
            });
        proxy->send(selector, std::move(args), std::move(onReply));
    }

    std::shared_ptr<platform::XPCRemoteObjectProxy> fixed_;
    std::shared_ptr<platform::XPCConnection> connection_;
    std::function<void(const platform::Error&)> errorHandler_;
};

}  // namespace

void HelperProtocol::handleEventWithFailure(Int32 event, platform::PlistDict eventDict,
                                            HelperEventReply reply, HelperEventFailure) {
    handleEvent(event, std::move(eventDict), std::move(reply));
}

void HelperProtocol::getHelperVersionWithFailure(std::function<void(std::string version)> reply,
                                                 HelperEventFailure) {
    getHelperVersion(std::move(reply));
}

platform::XPCInterface helperProtocolInterface() {
    platform::XPCInterface iface(helperProtocolName);
    iface.addSelector(kGetHelperVersion, {}, 0, {XPCType::string()});
    iface.addSelector(
        kHandleEvent, {XPCType::integer(), XPCType::dictionary()}, 2,
        {XPCType::boolean(), XPCType::integer(), XPCType::optional(XPCType::dictionary())});
    iface.addSelector(kUninstall, {}, 0, {XPCType::boolean(), XPCType::string()});
    return iface;
}

std::shared_ptr<HelperProtocol> makeHelperProxy(
    std::shared_ptr<platform::XPCRemoteObjectProxy> proxy) {
    if (!proxy) return nullptr;
    return std::make_shared<HelperXPCProxy>(std::move(proxy));
}

std::shared_ptr<HelperProtocol> makeHelperProxy(
    std::shared_ptr<platform::XPCConnection> connection,
    std::function<void(const platform::Error&)> errorHandler) {
    if (!connection) return nullptr;
    return std::make_shared<HelperXPCProxy>(std::move(connection), std::move(errorHandler));
}

}  // namespace tessaly
