#pragma once
// A listener on a Mach service name: binds <root>/var/run/xpc/<name> and hands every new
// connection, with its peer's identity already read, to the delegate. The delegate answers
// shouldAcceptNewConnection: true keeps the connection (it is still suspended: set the exported
// interface and object and resume it), false closes it before any message is read.
//
// The delegate runs on one of a few checking threads of the listener, never on the thread that
// accepts: a slow check delays neither new connections nor the checks of other ones. At most
// four checks run at once, and no account can take them all or hold the slots of those
// waiting (see setPrivilegedAccounts). The delegate must therefore be safe to call from several
// threads. Connections live on after the listener is invalidated; connections still waiting
// for their check then are closed.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/XPC/XPCConnection.h"

namespace platform {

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
    // peer's uid) and in all. A connection of an account at its limit is closed unchecked,
    // unless the account is root or one this function names (the service's administrators):
    // those are held to the limit in all only. At that limit the listener accepts nothing more
    // until a check ends, so new connections wait in the kernel's queue and none of those
    // waiting is closed to make room. Checks of root and the named accounts go first, and one
    // checking thread is kept for them. Set before resume(); called on the accepting thread.
    static constexpr std::size_t kMaxUncheckedPerAccount = 8;
    static constexpr std::size_t kMaxUnchecked = 64;
    void setPrivilegedAccounts(std::function<bool(uid_t uid)> isPrivileged);
    // Test seam: lower limits (never raised above the defaults).
    void setUncheckedLimitsForTesting(std::size_t perAccount, std::size_t total);

    // Starts listening. False (with *error) for an invalid name, a service folder that is not
    // root's (or, when not root, the process's own) or that others may write, or a name that
    // another live listener holds. A second call does nothing and returns the first's result.
    bool resume(Error* error = nullptr);
    // Stops accepting and removes the socket. Idempotent.
    void invalidate();
    // Invalidates, then waits until the listener's threads have ended, so that nothing of it
    // runs on after its owner has gone. From one of those threads (a delegate's) it cannot
    // wait: the threads then end on their own.
    void invalidateAndWait();

    // What the listener hands to clients that should connect to it: {"$endpoint": <name>}.
    PlistValue endpoint() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
