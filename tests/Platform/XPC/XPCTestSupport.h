#pragma once
// Fixture pieces shared by the XPC tests: draining a connection and an in-process echo service.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCListener.h"
#include "tests/support/Signal.h"

namespace platform::xpctest {

using testsupport::Signal;

// Invalidates the connection and returns once its invalidation notifications have run, so
// handlers that capture a test's locals cannot run after the test.
inline void invalidateAndDrain(XPCConnection& connection) {
    connection.invalidate();
    Signal drained;
    bool done = false;
    connection
        .remoteObjectProxyWithErrorHandler(
            [&](const Error&) { drained.update([&] { done = true; }); })
        ->send("", {});
    EXPECT_TRUE(drained.waitFor([&] { return done; }));
}

inline XPCInterface echoInterface() {
    XPCInterface iface("EchoProtocol");
    iface.addSelector("echo:reply:", {XPCType::any()}, 1, {XPCType::any()});
    iface.addSelector("note:", {XPCType::string()});
    iface.addSelector("count:reply:", {XPCType::integer()}, 1, {XPCType::integer()});
    iface.addSelector("hold:reply:", {XPCType::integer()}, 1, {XPCType::integer()});
    return iface;
}

// A listener whose accepted connections export echoInterface() through `handler`; it keeps
// every accepted server-side connection.
class EchoService {
  public:
    using Handler = std::function<void(XPCConnection& server, const std::string& selector,
                                       const PlistArray& args, XPCReplyBlock reply)>;

    EchoService(const std::string& name, Handler handler)
        : listener_(name), handler_(std::move(handler)) {
        listener_.setDelegate([this](XPCListener&, std::shared_ptr<XPCConnection> c) {
            std::weak_ptr<XPCConnection> weak = c;
            c->setExportedInterface(echoInterface());
            c->setExportedObject([this, weak](const std::string& selector, const PlistArray& args,
                                              XPCReplyBlock reply) {
                if (auto conn = weak.lock()) handler_(*conn, selector, args, reply);
            });
            c->setInvalidationHandler([this] { signal.update([this] { ++invalidations; }); });
            signal.update([&] {
                identities.push_back(*c->peerIdentity());
                connections.push_back(c);
            });
            c->resume();
            return true;
        });
    }
    ~EchoService() {
        listener_.invalidate();
        std::vector<std::shared_ptr<XPCConnection>> all;
        {
            std::lock_guard<std::mutex> lock(signal.mutex());
            all = connections;
        }
        for (auto& c : all) c->invalidate();
        // Their invalidation handlers use this object: wait until every one has run.
        signal.waitFor([&] { return invalidations >= static_cast<int>(all.size()); });
    }
    bool start() { return listener_.resume(); }
    XPCListener& listener() { return listener_; }

    Signal signal;
    int invalidations = 0;                                    // guarded by signal's mutex
    std::vector<XPCPeerIdentity> identities;                  // guarded by signal's mutex
    std::vector<std::shared_ptr<XPCConnection>> connections;  // guarded by signal's mutex

  private:
    XPCListener listener_;
    Handler handler_;
};

inline void echoBack(XPCConnection&, const std::string& selector, const PlistArray& args,
                     XPCReplyBlock reply) {
    if (reply && selector != "hold:reply:") reply(args);
}

}  // namespace platform::xpctest
