#pragma once
// The shared state behind XPCConnection handles (internal to Platform/XPC).
//
// Threads: one I/O thread per resumed connection owns the socket (connect, reads, writes);
// everything user code sees runs on the connection's serial DispatchQueue. The I/O thread and
// every queued task hold the core, so a resumed connection lives until it is invalidated.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Launchd/RootedFiles.h"
#include "Platform/Launchd/XPCSocket.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCWire.h"

namespace platform::xpc_detail {

struct ConnectionCore;

// The slots of admitted connections, per account (the peer's uid), of one listener. A
// connection past its account's limit waits, accepted and checked but not yet greeted, with no
// thread of its own, until one of that account's admitted connections ends; then it starts in
// the order it came.
// Those waiting are bounded per account, root's aside: one past that is refused
// (kXPCTooManyConnectionsRefusal).
class AdmissionGate {
  public:
    AdmissionGate(std::size_t limit, std::size_t waitingLimit)
        : limit_(limit), waitingLimit_(waitingLimit) {}
    void setLimit(std::size_t limit);
    void setWaitingLimit(std::size_t waitingLimit);
    enum class Admission { start, wait, refuse };
    // start: its slot is taken; wait: it waits for one; refuse: its account has too many
    // waiting already.
    Admission admit(const std::shared_ptr<ConnectionCore>& core, uid_t uid);
    // An admitted connection ended: its slot goes to the next one waiting, if any.
    void release(uid_t uid);
    // A waiting connection that ended before its turn.
    void forget(const ConnectionCore* core, uid_t uid);

  private:
    struct Account {
        std::size_t admitted = 0;
        std::deque<std::shared_ptr<ConnectionCore>> waiting;
    };
    std::mutex m_;
    std::size_t limit_;
    std::size_t waitingLimit_;
    std::map<uid_t, Account> accounts_;
};

// Server-side connections alive in the process: each holds up to four descriptors (its socket,
// its wake-up event, the peer's pidfd and executable).
std::size_t serverConnectionsAlive();
inline constexpr std::size_t kDescriptorsPerServerConnection = 4;

// Requests of one account (the peer's uid), over all its server-side connections, run at most
// kRequestsRunningPerAccount at once, in the order they came: however many connections one
// account fills, the pool's threads and the processors go to every account in turn.
inline constexpr std::size_t kRequestsRunningPerAccount = 2;

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    enum class Side { client, server };
    enum class State { suspended, active, invalid };
    using ErrorHandler = XPCRemoteObjectProxy::ErrorHandler;

    struct Pending {
        std::shared_ptr<ErrorHandler> onError;
        XPCRemoteObjectProxy::ReplyHandler onReply;
        std::vector<XPCType> replyTypes;
        // A reply in parts: where they go (argument, keys down from it), the entries received
        // so far, and their decoded size.
        std::pair<std::size_t, std::vector<std::string>> partsAt;
        PlistDict parts;
        std::size_t partBytes = 0;
    };

    // Deliveries queued and not yet run before a client's I/O thread stops reading the socket.
    static constexpr std::size_t kMaxInFlight = 256;
    // A server-side connection stops reading its peer while it holds this many requests not yet
    // run and replies not yet sent, or this many bytes of them (requests decoded) together: a
    // peer that sends faster than it is served, or reads no replies, waits, and holds no more of
    // our memory.
    static constexpr std::size_t kMaxQueuedRequests = 1024;
    static constexpr std::size_t kMaxQueuedBytesPerConnection = std::size_t(4) << 20;
    // Replies of requests already taken that a peer leaves unread: past this it is dropped.
    static constexpr std::size_t kMaxQueuedReplies = 2 * kMaxQueuedRequests;
    static constexpr std::size_t kMaxQueuedBytes = 2 * std::size_t(xpcwire::kMaxFrameLength);
    // Bytes of frames still arriving, over all server connections of the process: one frame
    // fits, many half-sent ones do not.
    static constexpr std::size_t kMaxPartialBytesInProcess =
        4 * std::size_t(xpcwire::kMaxFrameLength);
    // Requests not yet run and replies not yet sent, over all server connections of the
    // process: past this, a connection that holds any of them reads no further until the total
    // falls below it; one that holds none still reads, so no peer's backlog stalls the others.
    static constexpr std::size_t kMaxQueuedBytesInProcess = std::size_t(64) << 20;

    ConnectionCore(std::string name, bool privileged);  // client
    // Server side, from the accepting thread: the peer's credentials and pidfd only.
    ConnectionCore(std::string name, UniqueFd socket, XPCPeerIdentity peer, UniqueFd pidfd,
                   bool pidfdFromKernel);
    // Server side, a probe (XPCProbe.h) before the listener's delegate: the peer's executable
    // and whether it shares our namespaces.
    void identifyPeer();
    ~ConnectionCore();

    void resume();
    // Starts the I/O thread of a connection resumed while it waited for admission.
    void startAdmitted();
    void invalidate(int code = NSXPCConnectionInvalid);
    void send(const std::string& selector, PlistArray arguments,
              XPCRemoteObjectProxy::ReplyHandler reply, std::shared_ptr<ErrorHandler> onError);
    void sendReply(Int64 id, const std::vector<XPCType>& types, PlistArray arguments);
    // Server side, before resume: a refusal frame in place of the greeting, then invalidate.
    void refuse(const std::string& reason);
    bool isCurrentQueue() const;
    // Runs a handler set after invalidation on the connection's queue.
    void runAfterInvalidation(std::function<void()> handler);

    const Side side;
    const std::string name;
    const bool privileged;
    DispatchQueue queue;

    mutable std::mutex m;
    State state = State::suspended;
    bool ioStarted = false;
    UniqueFd socket;
    UniqueFd wake;
    std::deque<std::string> outbox;
    std::size_t outOffset = 0;
    std::size_t outBytes = 0;
    Int64 nextId = 1;
    std::map<Int64, Pending> pending;
    std::size_t inFlight = 0;
    std::size_t queuedRequestBytes = 0;  // server side: decoded requests not yet run
    bool readPaused = false;             // server side: stopped reading at the caps
    // Server side: the listener's slots of admitted connections, and whether this one holds a
    // slot or waits for one.
    std::shared_ptr<AdmissionGate> admission;
    bool admitted = false;
    bool waitingAdmission = false;
    std::optional<XPCInterface> remoteInterface;
    std::optional<XPCInterface> exportedInterface;
    XPCExportedObject exported;
    std::function<void()> onInvalidate;
    std::function<void()> onInterrupt;
    std::optional<XPCPeerIdentity> peer;
    UniqueFd peerPidfd;
    UniqueFd peerExecutable;
    bool peerPidfdFromKernel = false;
    bool peerInOurNamespaces = false;  // server side: set by identifyPeer
    XPCConnection::MessageCheck messageCheck;
    // The greeting: the server's nonce, and whether it has been sent back (server) or received
    // and echoed (client) on the current socket.
    std::string nonce;
    bool greeted = false;
    // Client side: the socket closed before any greeting once already since the last one.
    bool reconnectedBeforeGreeting = false;
    // Client side: why the server refused the peer, from its refusal frame.
    std::string refusal;

  private:
    friend class AccountTurns;
    void run();
    void connectClient();
    void readSome(int fd);
    bool takeReadyFrames(int fd);
    bool serverMayReadLocked();
    bool sendRefusalNow(int fd, const std::string& reason);
    void writeSome(int fd);
    void handleBody(const std::string& body);
    // A frame broke the protocol: a server tells its peer why (a refusal frame, when no frame
    // of its own is half written), then the connection is invalidated.
    void breakProtocol(const char* why);
    bool greetPeer(int fd);
    void handleGreeting(const xpcwire::Frame& frame);
    void peerGone();
    void interrupt();
    void wakeLocked();
    void post(std::function<void()> task, bool counted);
    void fail(const std::shared_ptr<ErrorHandler>& onError, int code,
              const std::string& refusalText = {});
    void notifyBreak(std::map<Int64, Pending> waiting, int code, std::function<void()> handler,
                     bool releaseAfter);
    void releaseHandlers();
    bool senderIsPeer(pid_t pid, uid_t uid, gid_t gid) const;
    bool messageMayBeServed();
    void countPartialBytes();
    // Brings this connection's share of the process's queued bytes up to date (locked).
    void countQueuedLocked();
    bool startIOThread();
    void releaseAdmission();

    xpcwire::FrameReader reader_;     // I/O thread only
    Int64 lastMessageId_ = 0;         // I/O thread only: of the last message received
    std::size_t partialCounted_ = 0;  // this connection's share of the process's partial bytes
    std::size_t queuedCounted_ = 0;   // its share of the process's queued bytes (locked)
};

}  // namespace platform::xpc_detail
