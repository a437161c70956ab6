#pragma once
// A listener on a Mach service name: binds <root>/var/run/xpc/<name> and hands every new
// connection, with its peer's identity already read, to the delegate. The delegate answers
// shouldAcceptNewConnection: true keeps the connection (it is still suspended: set the exported
// interface and object and resume it), false closes it before any message is read.
//
// The delegate runs on one of a few checking threads of the listener, never on the thread that
// accepts: a slow check delays neither new connections nor the checks of other ones. At most
// four checks run at once and 64 wait; a connection beyond that is closed unchecked. The
// delegate must therefore be safe to call from several threads. Connections live on after the
// listener is invalidated; connections still waiting for their check then are closed.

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
    // Invalidates and waits for the listener's thread (unless called from it).
    ~XPCListener();

    const std::string& machServiceName() const;
    void setDelegate(Delegate delegate);

    // Starts listening. False (with *error) for an invalid name, a service folder that is not
    // root's (or, when not root, the process's own) or that others may write, or a name that
    // another live listener holds. A second call does nothing and returns the first's result.
    bool resume(Error* error = nullptr);
    // Stops accepting and removes the socket. Idempotent.
    void invalidate();

    // What the listener hands to clients that should connect to it: {"$endpoint": <name>}.
    PlistValue endpoint() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
