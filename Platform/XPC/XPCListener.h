#pragma once
// A listener on a Mach service name: binds <root>/var/run/xpc/<name> and hands every new
// connection, with its peer's identity already read, to the delegate. The delegate answers
// shouldAcceptNewConnection: true keeps the connection (it is still suspended: set the exported
// interface and object and resume it), false closes it before any message is read.
//
// The thread that accepts reads the peer's credentials and pidfd from the socket and nothing
// else. Everything that looks at the peer's process (its executable, its namespaces) and the
// delegate itself run later as one probe (Platform/XPC/XPCProbe.h): on a thread of its own,
// under a deadline, after the account check (setAccountCheck). A check that has not ended by
// then refuses the connection ("the client could not be checked in time"); its thread is
// written off. Checks are started by a few checking threads, at most four at once and at most
// two of one account other than root, and no account can hold the slots of those waiting (see
// setPrivilegedAccounts). The delegate must therefore be safe to call from several threads.
// Connections live on after the listener is invalidated; connections still waiting for their
// check then are closed.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Base/Error.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/XPC/XPCConnection.h"

namespace platform {

// What a peer whose check did not end within its deadline is told.
inline constexpr const char* kXPCCheckTimedOutRefusal = "the client could not be checked in time";

class XPCListener {
  public:
    using Delegate =
        std::function<bool(XPCListener& listener, std::shared_ptr<XPCConnection> newConnection)>;

    explicit XPCListener(std::string machServiceName);
    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;
    // invalidateAndWait().
    ~XPCListener();

    const std::string& machServiceName() const;
    void setDelegate(Delegate delegate);

    // Connections not yet checked (waiting or in their check) are limited per account (the
    // peer's uid) and in all. A connection of an account at its limit is refused unchecked
    // (kXPCTooManyConnectionsRefusal): 8 of an account, 32 of one this function names (the
    // service's administrators); root is held to the limit in all only. At that limit the
    // listener accepts nothing more until a check ends, so new connections wait in the
    // kernel's queue and none of those waiting is closed to make room. Checks of root and the
    // named accounts go first, and one checking thread is kept for them; no account but root
    // has more than two in their check, so each account's checks take their turn. A peer other
    // than root's is refused (kXPCNoDescriptorsRefusal) while the server-side connections'
    // descriptors would leave less than root's reserve of the open-files limit.
    // Set before resume(); called on the accepting thread.
    static constexpr std::size_t kMaxUncheckedPerAccount = 8;
    static constexpr std::size_t kMaxUncheckedPerPrivilegedAccount = 32;
    static constexpr std::size_t kMaxUnchecked = 256;
    void setPrivilegedAccounts(std::function<bool(uid_t uid)> isPrivileged);
    // Asked first for every new connection, on a checking thread, before anything of the
    // peer's process is read: it may look at the peer's credentials only (peerIdentity() then
    // holds pid, uid and gid). False refuses the connection with *refusal as its text. Unset:
    // every account goes on to the delegate. Set before resume().
    using AccountCheck =
        std::function<bool(const XPCConnection& connection, std::string* refusal)>;
    void setAccountCheck(AccountCheck check);
    // Test seam: lower limits (never raised above the defaults).
    void setUncheckedLimitsForTesting(std::size_t perAccount, std::size_t total);
    // Descriptors kept for root's connections.
    static constexpr std::size_t kDescriptorsReservedForRoot = 256;
    // Connections admitted (checked, accepted and resumed) at once, per account, root's
    // included: one past the limit waits, greeted by nobody and with no thread of its own, until
    // one of its account's ends, and then starts in the order it came.
    static constexpr std::size_t kMaxAdmittedPerAccount = 64;
    // Those waiting for one of their account's to end, root's aside: one past them is refused
    // (kXPCTooManyConnectionsRefusal).
    static constexpr std::size_t kMaxWaitingPerAccount = 64;
    // Test seam: lower limits (never raised above the defaults).
    void setAdmittedLimitForTesting(std::size_t perAccount,
                                    std::size_t waitingPerAccount = kMaxWaitingPerAccount);
    // Test seam: runs on the accepting thread with each connection it takes from the kernel's
    // queue, before anything is done with it. Set before resume().
    void setAcceptedSeamForTesting(std::function<void()> seam);

    // Starts listening. False (with *error) for an invalid name, a service folder that is not
    // root's (or, when not root, the process's own) or that others may write, or a name that
    // another live listener holds. A second call does nothing and returns the first's result.
    bool resume(Error* error = nullptr);
    // Stops accepting and removes the socket. Idempotent.
    void invalidate();
    // Invalidates, then waits until the listener's threads have ended and no delegate call
    // runs, so that nothing of it runs on after its owner has gone (a probe thread written off
    // may still be held where the peer made it wait, but it calls no delegate any more). From a
    // delegate it cannot wait: the threads then end on their own.
    void invalidateAndWait();

    // For a service that ends when idle (no admitted connection; what waits in the kernel's
    // queue or for its check does not count). The listener stops taking connections at once
    // (its name goes; a connect is refused, so the client starts the next instance), accepts
    // what the kernel had queued until then, checks it and what waited for its check and
    // hands them to the delegate as ever, then ends as invalidateAndWait() does, and true;
    // false only for a listener that was not listening. No connection that reached the socket
    // is closed unchecked.
    bool invalidateIfIdle();

    // What the listener hands to clients that should connect to it: {"$endpoint": <name>}.
    PlistValue endpoint() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
