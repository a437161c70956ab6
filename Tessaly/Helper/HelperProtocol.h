#pragma once
// The privileged helper's one interface, as the library speaks it: the three messages, the event
// numbers and per-item statuses, and the proxy that sends them over an XPC connection.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCInterface.h"
#include "Tessaly/Model/Common.h"

namespace tessaly {

enum class HelperHanldeEventID : Int { Delete = 1, Shred = 2, Maintenance = 3, CloseHelper = 4 };

// The per-item status under "DeleteStatus" in replies.
enum class HelperEventErrorID : Int {
    Success = 1,
    OverTime = 2,
    DeleteError = 3,
    NoCause = 4,
    ShreadFail = 5,
    MoveFail = 6,
};

inline constexpr const char* helperProtocolName = "HelperProtocol";

// (ok, code, result); result is nullopt when the helper sent none.
using HelperEventReply =
    std::function<void(bool ok, Int32 code, std::optional<platform::PlistDict> result)>;
// Why a message got no reply: it could not be sent, or the connection broke before the reply.
using HelperEventFailure = std::function<void(const platform::Error& error)>;

// The remote proxy of the helper. Replies come on the connection's queue, never on the main
// queue; a message that fails on the way gets no reply (the proxy's error handler runs instead).
class HelperProtocol {
  public:
    virtual ~HelperProtocol() = default;
    virtual void getHelperVersion(std::function<void(std::string version)> reply) = 0;
    virtual void handleEvent(Int32 event, platform::PlistDict eventDict,
                             HelperEventReply reply) = 0;
    virtual void uninstall(std::function<void(bool ok, std::string message)> reply) = 0;

    // handleEvent for senders that must hear of a break: exactly one of `reply` and `failure`
    // runs, `failure` when the message cannot be sent or the connection breaks before the reply.
    // The default hands the message to handleEvent and never fails (for proxies that cannot
    // break, such as fakes).
    virtual void handleEventWithFailure(Int32 event, platform::PlistDict eventDict,
                                        HelperEventReply reply, HelperEventFailure failure);
    // getHelperVersion likewise; the default never fails.
    virtual void getHelperVersionWithFailure(std::function<void(std::string version)> reply,
                                             HelperEventFailure failure);
};

// A scanned item as a request to the helper names it: its path and the scan's record of it,
// which the helper compares with the item before anything goes. There is none without a record,
// so no sender can hand a scanned item over unchecked; a path the user named is not a scanned
// item and has forms of its own (Shred, the plug-in switch).
class ScannedItemRequest {
  public:
    // nullopt when nothing was recorded.
    static std::optional<ScannedItemRequest> make(std::string path,
                                                  const platform::ScanRecord& record);
    const std::string& path() const { return path_; }
    const platform::ScanRecord& record() const { return record_; }
    // The item's entry in a request: the record under "ScanRecord"; the sender adds its own
    // keys beside it.
    platform::PlistDict entry() const;

  private:
    ScannedItemRequest(std::string path, const platform::ScanRecord& record)
        : path_(std::move(path)), record_(record) {}
    std::string path_;
    platform::ScanRecord record_;
};

// Why an item without a record was not handed to the helper.
std::string noScanRecordText(const std::string& path);

// The first helper version that checks every scanned item's record and refuses one without.
inline constexpr const char* recordCheckingHelperVersion = "1.2.0";
// The first that checks the record a plug-in Move carries (an older one moves what lies at the
// path, whatever it is).
inline constexpr const char* recordCheckingMoveHelperVersion = "1.3.0";
// The first that removes a folder sent with its listing entry by entry (an older one ignores the
// listing and removes the folder whole).
inline constexpr const char* folderListingHelperVersion = "1.3.0";
// The first that compares the birth time a record carries: an older one takes a folder made
// again on the scanned one's freed inode for the scanned folder. Every request with records
// needs it, besides what the request itself needs.
inline constexpr const char* birthTimeHelperVersion = "1.4.0";
// Dotted numbers compared field by field ("1.10.0" is above "1.9"); a text that is not one is
// below every version.
bool checksScanRecords(const std::string& helperVersion,
                       const char* needed = recordCheckingHelperVersion);
// Asks the helper's version first: `go` runs when it is `needed` or later, `refused` with the
// reason otherwise, also when the question fails or goes unanswered. Exactly one of them runs,
// once, on the thread that learns the answer.
void whenHelperChecksRecords(const std::shared_ptr<HelperProtocol>& helper,
                             std::function<void()> go,
                             std::function<void(const std::string& why)> refused,
                             const char* needed = recordCheckingHelperVersion);

// The wire interface: "getHelperVersion:", "handleEvent:eventDict:reply:", "uninstall:".
platform::XPCInterface helperProtocolInterface();

// A HelperProtocol that sends through an XPC proxy of a connection whose remote interface is
// helperProtocolInterface(). One XPC proxy has one error handler for all its messages, so this
// proxy cannot tell which message broke: handleEventWithFailure never calls `failure`.
std::shared_ptr<HelperProtocol> makeHelperProxy(
    std::shared_ptr<platform::XPCRemoteObjectProxy> proxy);
// The same over a connection: every message gets its own XPC proxy, whose error handler runs
// `errorHandler` and then that message's failure path.
std::shared_ptr<HelperProtocol> makeHelperProxy(
    std::shared_ptr<platform::XPCConnection> connection,
    std::function<void(const platform::Error&)> errorHandler);

}  // namespace tessaly
