#pragma once
// XPC connections to services named by Mach service name (see Platform/XPC/README.md for the
// socket, the frames and the checks).
//
// A client connection connects lazily: the first message after resume() connects, starting the
// service's launchd job when nobody listens (Platform/Launchd). Every connection has its own
// serial queue; its incoming messages, the replies to its messages and its handlers run there,
// one at a time and in order, never on the main queue. Connections run in parallel.
//
// Breaks: when the service goes away under an established client connection, the connection is
// interrupted: every message still waiting for a reply fails with NSXPCConnectionInterrupted,
// the interruption handler runs, and the next message connects again (starting the job again).
// A client that cannot connect, a peer breaking the protocol, a server-side connection whose
// client went away, and invalidate() invalidate the connection for good: waiting messages fail
// with NSXPCConnectionInvalid, the invalidation handler runs (once), and every later message
// fails at once.
//
// Lifetime: a resumed connection stays alive until it is invalidated, also when its creator
// drops every reference; call invalidate() to end it. Handlers are released after invalidation.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Base/Error.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/Launchd/XPCPeerIdentity.h"
#include "Platform/XPC/XPCInterface.h"

namespace platform {

namespace xpc_detail {
struct ConnectionCore;
}

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int NSXPCConnectionInterrupted = 4097;
inline constexpr int NSXPCConnectionInvalid = 4099;
inline constexpr int NSXPCConnectionReplyInvalid = 4101;
// A message whose arguments do not fit the remote interface (it is not sent).
inline constexpr int NSCoderInvalidValueError = 4866;

// True for a usable service name: 1 to 80 bytes, no "/", no "..", no control characters.
bool isValidMachServiceName(const std::string& name);

// The reply block handed to an exported object with a message that expects a reply. Copies
// share one block; only the first call sends anything. Callable from any thread.
class XPCReplyBlock {
  public:
    struct State;
    XPCReplyBlock() = default;
    explicit XPCReplyBlock(std::shared_ptr<State> state) : state_(std::move(state)) {}

    explicit operator bool() const { return state_ != nullptr; }
    void operator()(PlistArray arguments) const;

  private:
    std::shared_ptr<State> state_;
};

// What an exported object does with a message: selector, its arguments (checked against the
// exported interface, without the reply block) and the reply block (empty when the selector
// has none).
using XPCExportedObject = std::function<void(const std::string& selector,
                                             const PlistArray& arguments, XPCReplyBlock reply)>;

class XPCRemoteObjectProxy {
  public:
    using ReplyHandler = std::function<void(const PlistArray& arguments)>;
    using ErrorHandler = std::function<void(const Error& error)>;

    // True when the connection's remote interface is the named protocol.
    bool conformsToProtocol(const std::string& protocolName) const;

    // Sends a message of the remote interface. A reply handler is called at most once, on the
    // connection's queue, with the reply's arguments. The error handler of this proxy is called
    // instead, once, when the message still waits for a reply as the connection breaks, at once
    // when the connection is already invalid, and at once (NSCoderInvalidValueError) when the
    // selector is not in the remote interface, the arguments do not fit it, or a reply handler
    // is given for a selector without a reply block.
    void send(const std::string& selector, PlistArray arguments,
              ReplyHandler reply = nullptr) const;

    XPCRemoteObjectProxy(std::shared_ptr<xpc_detail::ConnectionCore> core,
                         std::shared_ptr<ErrorHandler> errorHandler);

  private:
    std::shared_ptr<xpc_detail::ConnectionCore> core_;
    std::shared_ptr<ErrorHandler> errorHandler_;
};

class XPCConnection {
  public:
    enum class Options : unsigned {
        none = 0,
        // The service must run as root: its folder must be root's and writable by nobody else,
        // and the server's socket credentials must show uid 0; otherwise the connection is
        // invalidated before anything is sent.
        privileged = 1u << 12,
    };

    explicit XPCConnection(std::string machServiceName, Options options = Options::none);
    // A server-side connection (made by XPCListener).
    explicit XPCConnection(std::shared_ptr<xpc_detail::ConnectionCore> core);
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;
    ~XPCConnection();

    const std::string& serviceName() const;

    void setRemoteObjectInterface(XPCInterface interface);
    std::optional<XPCInterface> remoteObjectInterface() const;
    // Set both before resume(): messages are checked against the exported interface.
    void setExportedInterface(XPCInterface interface);
    void setExportedObject(XPCExportedObject object);

    std::shared_ptr<XPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(
        std::function<void(const Error&)> handler);
    std::shared_ptr<XPCRemoteObjectProxy> remoteObjectProxy();

    // An invalidation handler set once the connection has been invalidated runs at once (on
    // the connection's queue), still exactly once.
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    void resume();
    void invalidate();
    bool isValid() const;

    // The peer's credentials: for a server-side connection from the moment it is handed to the
    // listener's delegate; for a client once it has connected. nullopt before.
    std::optional<XPCPeerIdentity> peerIdentity() const;
    // The peer's opened executable (see XPCPeerIdentity), -1 when unknown. Owned by the
    // connection and valid while this object lives.
    int peerExecutableDescriptor() const;

    // The peer's pidfd (see XPCPeerIdentity), -1 when unknown; owned like the executable's.
    int peerProcessDescriptor() const;

    // Server side: decides, before each message from the peer is delivered, whether it may be
    // served (called on the connection's I/O thread); false invalidates the connection. Every
    // message is also refused, and the connection invalidated, when any of its bytes were sent
    // by another process than the peer, or the peer no longer runs the address space and the
    // executable it had when it connected (it exec'd, even the same program).
    using MessageCheck = std::function<bool(const XPCConnection& connection)>;
    void setMessageCheck(MessageCheck check);

    // Server side, for the listener's delegate that will not serve the peer: tells it why, in
    // a refusal frame sent in place of the greeting (see refusalText for what reaches it), and
    // invalidates the connection. Does nothing once the connection has been resumed. The
    // client's waiting messages fail with NSXPCConnectionInvalid and the text as description.
    void refuse(const std::string& reason);

    // True inside a task of this connection's queue.
    bool isCurrentQueue() const;

  private:
    std::shared_ptr<xpc_detail::ConnectionCore> core_;
};

inline XPCConnection::Options operator|(XPCConnection::Options a, XPCConnection::Options b) {
    return static_cast<XPCConnection::Options>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// Test hook: while set, a privileged client treats every server as not running as root (so a
// test running as root can see the refusal). It can only make the check stricter.
void setXPCTreatServersAsNonRootForTesting(bool enabled);

// Test hook: while set, a listener treats every peer as running in other user and pid
// namespaces than its own (for machines whose kernel lets no test make them). It can only make
// the check stricter.
void setXPCPeersInForeignNamespacesForTesting(bool enabled);

// Test hooks of the probes of peers (their processes, executables, memory), which run under a
// deadline on threads of their own: a deadline other than the default (zero restores it), and a
// seam every probe runs first, with the peer's uid, where a test can hold one for ever.
void setXPCPeerProbeDeadlineForTesting(std::chrono::milliseconds deadline);
void setXPCPeerProbeSeamForTesting(std::function<void(uid_t account)> seam);

// The refusal a peer in other namespaces than the server's gets.
// What a server tells a peer whose frame breaks a rule of the wire, before it closes.
inline constexpr const char* kXPCFrameLengthRefusal = "a frame's length is 0 or past 16 MiB";
inline constexpr const char* kXPCFrameTooLargeRefusal =
    "the request is larger than the service takes";
inline constexpr const char* kXPCMalformedFrameRefusal = "the frame is malformed";
inline constexpr const char* kXPCMessageIdRefusal =
    "the message id repeats an earlier one or is out of range";
inline constexpr const char* kXPCUnknownMessageRefusal =
    "the message is not one the service takes";
inline constexpr const char* kXPCUnexpectedFrameRefusal = "the frame answers nothing sent";
// Message ids count up from 1 on each connection and direction, to at most this.
inline constexpr Int64 kXPCMaxMessageId = Int64(1) << 32;
// What a server tells a peer of an account that holds as many connections waiting (for their
// check, or for one of its admitted ones to end) as it may.
inline constexpr const char* kXPCTooManyConnectionsRefusal =
    "too many connections from this account";
// What it tells a peer other than root's when the descriptors left are root's reserve.
inline constexpr const char* kXPCNoDescriptorsRefusal =
    "the service has no descriptors to spare";
// What it tells a peer of an account whose checks were lost (kMaxLostProbesPerAccount).
inline constexpr const char* kXPCLostChecksRefusal =
    "too many checks of this account's clients did not end";
inline constexpr const char* kXPCForeignNamespacesRefusal =
    "runs in another user or pid namespace than the service";

// What the budgets of the process's connections let through since the last reset (server-side
// ones for the queue), read by tests.
struct XPCBudgetCounters {
    std::size_t framesOverBudget = 0;     // refused for their decoded size, nothing built
    std::size_t largestDecodedFrame = 0;  // the largest decoded size of a frame taken
    std::size_t largestQueuedBytes = 0;   // the most one connection held: requests and replies
    std::size_t readsPaused = 0;          // times a connection stopped reading at its cap
    std::size_t readsPausedInProcess = 0;  // of those, at the cap over all connections
    std::size_t admissionWaits = 0;  // connections that waited for a slot of their account
};
XPCBudgetCounters xpcBudgetCountersForTesting();
void resetXPCBudgetCountersForTesting();
// Test seam: the cap on the bytes queued over all server-side connections of the process
// (0: the default, ConnectionCore::kMaxQueuedBytesInProcess).
void setXPCQueuedBytesInProcessCapForTesting(std::size_t bytes);

}  // namespace platform
