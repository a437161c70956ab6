/*
 * Carries calls to the privileged helper over XPC and holds work back until the helper's version
 * is known to be new enough. A call becomes a selector with property-list arguments, and its reply
 * is unpacked by position into typed values. The proxy either uses one ready remote object or asks
 * its connection for a new one per call, so that a call can have its own failure handler. The
 * version gate sits on top: it asks for the version, then runs one of two continuations, with an
 * atomic flag deciding which came first.
 */
#include "Tessaly/Helper/HelperProtocol.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

namespace tessaly {

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using platform::XPCType;

// These names are used both to send and to declare the interface in helperProtocolInterface; the
// arguments and replies of the two places must change together.
constexpr const char* kGetHelperVersion = "getHelperVersion:";
constexpr const char* kHandleEvent = "handleEvent:eventDict:reply:";
constexpr const char* kUninstall = "uninstall:";

// A missing value or one of another type reads as false, so a malformed reply never passes for a
// success.
bool boolAt(const PlistArray& args, size_t i) {
    if (i >= args.size()) return false;
    const bool* b = args[i].asBool();
    return b && *b;
}

Int32 int32At(const PlistArray& args, size_t i) {
    // Missing and non-integer values read as 0. A wire value of 5000000000 comes out as
    // 2147483647.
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

// nullopt means that the reply carried no dictionary, which stays distinct from an empty one.
std::optional<PlistDict> dictAt(const PlistArray& args, size_t i) {
    if (i >= args.size()) return std::nullopt;
    const PlistDict* d = args[i].asDict();
    if (!d) return std::nullopt;
    return *d;
}

// Works in one of two modes, fixed by the constructor: through fixed_, or through connection_ with
// errorHandler_. The makeHelperProxy functions turn null pointers away, so send can use whichever
// is set without a further test.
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
        // A ready proxy takes no handler per call, so failure is released uncalled. Whatever it
        // held then depends on the reply block alone.
        if (fixed_) {
            fixed_->send(selector, std::move(args), std::move(onReply));
            return;
        }
        // The handler is copied into the block instead of reaching it through this, so an error
        // can still be reported after this object is gone.
        auto shared = errorHandler_;
        auto proxy = connection_->remoteObjectProxyWithErrorHandler(
            [shared, failure = std::move(failure)](const platform::Error& error) {
                // The connection-wide handler hears of an error before the call's own does.
                if (shared) shared(error);
                if (failure) failure(error);
            });
        proxy->send(selector, std::move(args), std::move(onReply));
    }

    std::shared_ptr<platform::XPCRemoteObjectProxy> fixed_;
    std::shared_ptr<platform::XPCConnection> connection_;
    std::function<void(const platform::Error&)> errorHandler_;
};

// The numbers of a dotted version; empty when it is not one.
std::vector<Int64> versionNumbers(const std::string& text) {
    std::vector<Int64> numbers;
    Int64 n = 0;
    size_t digits = 0;
    // Runs one position past the end, so that the end closes the last number just as a dot does:
    // "1.2.10" gives 1, 2, 10. An empty part, as in "1..2", "1." or empty text, rejects the whole
    // string.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0) return {};
            numbers.push_back(n);
            n = 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 9) {
            // At most nine digits get here for each part, so n stays below 1000000000; a tenth
            // digit rejects the whole version.
            n = n * 10 + (text[i] - '0');
            ++digits;
        } else {
            return {};
        }
    }
    return numbers;
}

// Runs `refused` once unless `go` or `refused` ran first; the reply block and the failure
// handler hold it, so a proxy that drops both unanswered still ends the question, and a break
// reported after the reply block went still says the connection's own failure.
struct VersionQuestion {
    std::function<void()> go;
    std::function<void(const std::string&)> refused;
    // Set by whichever of refuse and proceed comes first; the later ones then do nothing, even
    // from another thread.
    std::atomic<bool> answered{false};
    // Runs when the last holder lets go. After an answer the flag is already set and this has no
    // effect.
    ~VersionQuestion() { refuse("the privileged helper did not say its version"); }
    void refuse(const std::string& why) {
        if (!answered.exchange(true) && refused) refused(why);
    }
    void proceed() {
        if (!answered.exchange(true) && go) go();
    }
};

}  // namespace

std::optional<ScannedItemRequest> ScannedItemRequest::make(std::string path,
                                                           const platform::ScanRecord& record) {
    // An item the scan did not record gets no request, so callers must handle nullopt;
    // noScanRecordText words that case.
    if (!record.recorded) return std::nullopt;
    return ScannedItemRequest(std::move(path), record);
}

PlistDict ScannedItemRequest::entry() const {
    PlistDict entry;
    // Only the record goes into the entry; the path is not part of it.
    entry.set(platform::kScanRecordKey, PlistValue(platform::scanRecordToPlist(record_)));
    return entry;
}

std::string noScanRecordText(const std::string& path) {
    return path + " has no record of the scan";
}

bool checksScanRecords(const std::string& helperVersion, const char* needed) {
    const auto have = versionNumbers(helperVersion);
    const auto need = versionNumbers(needed);
    // A helper whose version can't be read counts as too old.
    if (have.empty()) return false;
    // Parts compare as numbers and missing ones count as 0: 1.10 is above 1.9, and 1.2 meets a
    // need of 1.2.0.
    for (size_t i = 0; i < std::max(have.size(), need.size()); ++i) {
        const Int64 a = i < have.size() ? have[i] : 0;
        const Int64 b = i < need.size() ? need[i] : 0;
        if (a != b) return a > b;
    }
    return true;
}

void whenHelperChecksRecords(const std::shared_ptr<HelperProtocol>& helper,
                             std::function<void()> go,
                             std::function<void(const std::string& why)> refused,
                             const char* needed) {
    auto question = std::make_shared<VersionQuestion>();
    question->go = std::move(go);
    question->refused = std::move(refused);
    if (!helper) {
        question->refuse("no privileged helper");
        return;
    }
    // needed is captured as a bare pointer, so its text must live until the reply arrives; a
    // string literal does.
    auto onVersion = [question, needed](std::string version) {
        // Both versions have to be met, so needed can raise the bar above birthTimeHelperVersion
        // but not lower it.
        if (checksScanRecords(version, needed) && checksScanRecords(version, birthTimeHelperVersion))
            question->proceed();
        else
            question->refuse("the privileged helper (version " + version +
                             ") does not check the scan's records");
    };
    auto onFailure = [question](const platform::Error& e) {
        question->refuse(e.localizedDescription);
    };
    // From here only the two callbacks hold the question. If the helper drops both unanswered, the
    // refusal comes at once; with this reference kept it would wait until the function returns.
    question.reset();
    helper->getHelperVersionWithFailure(std::move(onVersion), std::move(onFailure));
}

// The fallback for implementations without failure reports of their own: the call goes through and
// the failure handler is dropped.
void HelperProtocol::handleEventWithFailure(Int32 event, platform::PlistDict eventDict,
                                            HelperEventReply reply, HelperEventFailure) {
    handleEvent(event, std::move(eventDict), std::move(reply));
}

// The failure handler is dropped here too, so a version question then ends through its reply
// block: by an answer, or by the refusal when the block is released.
void HelperProtocol::getHelperVersionWithFailure(std::function<void(std::string version)> reply,
                                                 HelperEventFailure) {
    getHelperVersion(std::move(reply));
}

platform::XPCInterface helperProtocolInterface() {
    platform::XPCInterface iface(helperProtocolName);
    // Reply types stand in the order the proxy's handlers read them; for handleEvent that is a
    // boolean at 0, an integer at 1 and an optional dictionary at 2.
    iface.addSelector(kGetHelperVersion, {}, 0, {XPCType::string()});
    iface.addSelector(
        kHandleEvent, {XPCType::integer(), XPCType::dictionary()}, 2,
        {XPCType::boolean(), XPCType::integer(), XPCType::optional(XPCType::dictionary())});
    iface.addSelector(kUninstall, {}, 0, {XPCType::boolean(), XPCType::string()});
    return iface;
}

std::shared_ptr<HelperProtocol> makeHelperProxy(
    std::shared_ptr<platform::XPCRemoteObjectProxy> proxy) {
    // A null proxy gives a null helper, which whenHelperChecksRecords answers with a refusal.
    if (!proxy) return nullptr;
    return std::make_shared<HelperXPCProxy>(std::move(proxy));
}

std::shared_ptr<HelperProtocol> makeHelperProxy(
    std::shared_ptr<platform::XPCConnection> connection,
    std::function<void(const platform::Error&)> errorHandler) {
    // Needed because send calls through connection_ without testing it.
    if (!connection) return nullptr;
    return std::make_shared<HelperXPCProxy>(std::move(connection), std::move(errorHandler));
}

}  // namespace tessaly
