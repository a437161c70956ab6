#pragma once
// The helper's service: accepts connections from the application only, and answers its
// messages, each exactly once. CloseHelper is answered (true, 0, no result) at once and ends
// the service once nothing runs and every client has gone: ending while a client is still
// connected could lose a reply on its way, and the application ends its connection when it
// quits.
//
// Replies to handleEvent:eventDict:reply: (ok, code, result):
//   Delete       result keyed by path: {"DeleteStatus", "DeleteDesc" when not 1, the request's
//                index keys with their numbers}; ok when every item went; code 0 or the first
//                failure's errno. Every path entry holds the scan's record under
//                "ScanRecord" and is removed only while the item is still that one ("<path>
//                changed since the scan", "<path> is gone" otherwise); one without a record is
//                not touched ("<path> has no record of the scan"). A folder entry may hold the
//                listing the scan read of it under "FolderListing": it then goes entry by
//                entry, each checked, each folder only while empty. Another name of a file a
//                Delete of the same connection removed one name of still matches its record.
//   Shred        ok when every path was shredded; result keyed by path: {"DeleteStatus" 1, 5
//                (overwrite failed) or 3 (removal failed), "Path", "DeleteDesc"}.
//   Maintenance  1 CleanDNS, 2 RebuildSpotlight: ok, code = the failing tool's exit status (127
//                when it could not be started, ETIMEDOUT past its deadline, the shorter of
//                the service's and the request's "ToolDeadline" in ms), and on a failure the
//                result {"Reason": "dscacheutil did not answer within 3 s"}. 3 Clean, 4 Move
//                ("ToPath"): ok when all went, else result keyed by the source path of each
//                failure:
//                {"DeleteStatus" 3 or 6, "DeleteDesc"}. A Clean entry is a scanned plug-in and
//                holds its record, checked as a Delete's; a Move entry of a scanned plug-in
//                holds its record beside "ToPath" and moves only while the item is still that
//                one ("<path> changed since the scan", "<path> is gone"); the path the user
//                switched holds "NamedByUser" true instead, and an entry with neither fails
//                ("<path> has no record of the scan"). Either is moved without following links,
//                never a mount point. Only items directly in the plug-in folders
//                (/Library/Spotlight, PreferencePanes, Internet Plug-Ins and their " Disabled"
//                twins) are removed or moved, a move only to the twin; anything else fails with
//                EACCES and the reason. A move whose name was taken by then goes to a free one,
//                which the result gives under the source path: {"ToPath"}.
//   Anything else (unknown event or operation): ok false, code EINVAL, no result.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Host/PrivilegedEventHelper/EventProtocol.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/XPC/XPCConnection.h"

namespace platform {
class RemovalLedger;
}

namespace eventhelper {

struct EventReply {
    bool ok = false;
    std::int64_t code = 0;
    std::optional<platform::PlistDict> result;
};

struct ServiceSettings {
    // What getHelperVersion: answers. From 1.1.0 on, a Delete checks the scan's records; from
    // 1.2.0 on, every scanned item (Delete, plug-in Clean) must come with one; from 1.3.0 on, a
    // plug-in Move checks the record it carries; from 1.4.0 on, every record's birth time.
    std::string version = "1.4.0";
    // Decides whether the account of a new connection may use the service (the program: root
    // and the administrators), asked first. Unset: every account may.
    std::function<bool(const platform::XPCConnection& connection, std::string* why)> userCheck;
    // Decides whether a new connection's code may talk to the service (ClientCheck.h in the
    // program). Unset: nobody may.
    std::function<bool(const platform::XPCConnection& connection, std::string* why)> clientCheck;
    // Asked again before each request of an accepted client is served: false drops the
    // connection unanswered. Unset: every request is served.
    std::function<bool(const platform::XPCConnection& connection, std::string* why)> requestCheck;
    // Called once, on some connection's queue, when CloseHelper has been asked for, nothing is
    // running and no client is connected any more.
    std::function<void()> onClose;
    // How long the service may have no connection before it ends: then onIdle runs, one call
    // at a time (the program stops listening there, unless a client is on its way in: then it
    // returns false and the count starts again; returning true, the clients that reached the
    // socket before it stopped have been accepted), and the service ends as after CloseHelper,
    // once what it had accepted is done. No onIdle: no idle exit.
    std::chrono::milliseconds idleExit{60000};
    std::function<bool()> onIdle;
    // One line per refused client or failed item; never request contents beyond paths.
    std::function<void(const std::string& line)> log;
    // The fixed tools of the maintenance operations, logical paths under the file-system root.
    std::vector<std::vector<std::string>> cleanDNSCommands = {
        {"/usr/bin/dscacheutil", "-flushcache"}, {"/usr/bin/killall", "-HUP", "mDNSResponder"}};
    std::vector<std::vector<std::string>> rebuildSpotlightCommands = {
        {"/usr/bin/mdutil", "-E", "/"}};
    // How long one of those tools may run: one still running then is ended with its whole
    // process group, and the operation fails (code ETIMEDOUT, a log line naming the tool).
    std::chrono::milliseconds toolDeadline{60000};
    // What uninstall: removes: the installed tool and its launchd list.
    std::vector<std::string> installedFiles;
};

class EventHelperService : public std::enable_shared_from_this<EventHelperService> {
  public:
    explicit EventHelperService(ServiceSettings settings);

    // The listener's delegate: true keeps (and resumes) the connection, false refuses it and
    // tells the client why ("not an administrator", or what platform::codeCheckRefusal says).
    // A refused client never ends the service.
    bool accept(const std::shared_ptr<platform::XPCConnection>& connection);

    // One message as the exported object receives it. `ledger`: what the Deletes of the
    // connection it came on removed so far (the other names of a hard-linked file), so that a
    // clean sent in parts is one clean; none, the message's own.
    void handleMessage(const std::string& selector, const platform::PlistArray& arguments,
                       platform::XPCReplyBlock reply, platform::RemovalLedger* ledger = nullptr);

    // One event, as handleEvent:eventDict:reply: answers it (CloseHelper: see above).
    EventReply handleEvent(std::int64_t event, const platform::PlistDict& eventDict,
                           platform::RemovalLedger* ledger = nullptr);

    bool closeRequested() const { return closing_.load(); }

    // Starts the idle count (the program, once it listens); each time the last client leaves it
    // starts again.
    void startIdleTimer();

  private:
    EventReply deleteItems(const platform::PlistDict& eventDict, platform::RemovalLedger* ledger);
    EventReply shredItems(const platform::PlistDict& eventDict);
    EventReply maintenance(const platform::PlistDict& eventDict);
    EventReply runCommands(const std::vector<std::vector<std::string>>& commands,
                           std::chrono::milliseconds deadline);
    void requestClose();
    void finishRequest();
    void closeIfIdle();
    void log(const std::string& line) const;

    ServiceSettings settings_;
    std::atomic<int> running_{0};
    std::atomic<int> connected_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> idleGeneration_{0};
    std::atomic<bool> idled_{false};
    std::atomic<bool> idling_{false};  // onIdle runs
};

}  // namespace eventhelper
