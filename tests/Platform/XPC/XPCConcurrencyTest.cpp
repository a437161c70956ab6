#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Platform/XPC/XPCWire.h"
#include "tests/Platform/XPC/XPCTestSupport.h"
#include "tests/support/RawXPC.h"
#include "tests/support/TempRoot.h"

namespace platform {
namespace {

using xpctest::EchoService;
using xpctest::Signal;

class XPCConcurrencyTest : public ::testing::Test {
  protected:
    testsupport::TempRoot root;

    std::shared_ptr<XPCConnection> client(const std::string& name) {
        auto c = std::make_shared<XPCConnection>(name);
        c->setRemoteObjectInterface(xpctest::echoInterface());
        clients.push_back(c);
        return c;
    }
    void TearDown() override {
        for (auto& c : clients) c->invalidate();
    }
    std::vector<std::shared_ptr<XPCConnection>> clients;
};

TEST_F(XPCConcurrencyTest, OneConnectionDeliversMessagesOneAtATimeInOrder) {
    std::mutex m;
    std::vector<Int64> handled;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    EchoService service("test.order", [&](XPCConnection&, const std::string&,
                                          const PlistArray& args, XPCReplyBlock reply) {
        if (running.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard<std::mutex> lock(m);
            handled.push_back(*args[0].asInteger());
        }
        std::this_thread::yield();
        running.fetch_sub(1);
        reply(args);
    });
    ASSERT_TRUE(service.start());
    auto c = client("test.order");
    c->resume();
    constexpr Int64 kCount = 500;
    Signal s;
    std::vector<Int64> replies;
    auto proxy = c->remoteObjectProxy();
    for (Int64 i = 0; i < kCount; ++i)
        proxy->send("count:reply:", {i}, [&](const PlistArray& a) {
            s.update([&] { replies.push_back(*a[0].asInteger()); });
        });
    ASSERT_TRUE(s.waitFor([&] { return replies.size() == size_t(kCount); }));
    std::vector<Int64> expected(kCount);
    for (Int64 i = 0; i < kCount; ++i) expected[size_t(i)] = i;
    EXPECT_EQ(replies, expected);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(handled, expected);
    EXPECT_FALSE(overlapped.load());
}

TEST_F(XPCConcurrencyTest, TwoConnectionsRunInParallel) {
    // The first connection's message waits until the second connection's message has run: with
    // one queue for both, it would wait for ever.
    Signal gate;
    bool started = false, released = false;
    EchoService service("test.parallel", [&](XPCConnection&, const std::string&,
                                             const PlistArray& args, XPCReplyBlock reply) {
        Int64 role = *args[0].asInteger();
        if (role == 1) {
            gate.update([&] { started = true; });
            bool ok = gate.waitFor([&] { return released; });
            reply({PlistValue(Int64(ok ? 1 : 0))});
        } else {
            gate.update([&] { released = true; });
            reply({PlistValue(Int64(2))});
        }
    });
    ASSERT_TRUE(service.start());
    auto first = client("test.parallel");
    auto second = client("test.parallel");
    first->resume();
    second->resume();
    Signal s;
    std::optional<Int64> a, b;
    first->remoteObjectProxy()->send("count:reply:", {Int64(1)}, [&](const PlistArray& r) {
        s.update([&] { a = *r[0].asInteger(); });
    });
    // Make sure the first message is being handled before the second is sent.
    ASSERT_TRUE(gate.waitFor([&] { return started; }));
    second->remoteObjectProxy()->send("count:reply:", {Int64(2)}, [&](const PlistArray& r) {
        s.update([&] { b = *r[0].asInteger(); });
    });
    ASSERT_TRUE(s.waitFor([&] { return a && b; }, std::chrono::seconds(60)));
    EXPECT_EQ(*a, 1);
    EXPECT_EQ(*b, 2);
}

TEST_F(XPCConcurrencyTest, ServerGoingAwayFailsEveryPendingMessageOnce) {
    Signal held;
    int holding = 0;
    EchoService service("test.death", [&](XPCConnection&, const std::string& selector,
                                          const PlistArray& args, XPCReplyBlock reply) {
        if (selector == "hold:reply:")
            held.update([&] { ++holding; });  // never answered
        else
            reply(args);
    });
    ASSERT_TRUE(service.start());
    auto c = client("test.death");
    Signal s;
    int interruptions = 0, invalidations = 0, replies = 0;
    std::vector<int> codes;
    c->setInterruptionHandler([&] { s.update([&] { ++interruptions; }); });
    c->setInvalidationHandler([&] { s.update([&] { ++invalidations; }); });
    c->resume();
    auto proxy = c->remoteObjectProxyWithErrorHandler(
        [&](const Error& e) { s.update([&] { codes.push_back(e.code); }); });
    constexpr int kPending = 5;
    for (Int64 i = 0; i < kPending; ++i)
        proxy->send("hold:reply:", {i}, [&](const PlistArray&) { s.update([&] { ++replies; }); });
    proxy->send("note:", {PlistValue("no reply expected")});
    ASSERT_TRUE(held.waitFor([&] { return holding == kPending; }));

    // The service drops the client: every held message fails once, the connection is only
    // interrupted.
    std::shared_ptr<XPCConnection> server;
    {
        std::lock_guard<std::mutex> lock(service.signal.mutex());
        server = service.connections.at(0);
    }
    server->invalidate();
    ASSERT_TRUE(s.waitFor([&] { return interruptions == 1 && codes.size() == kPending; }));
    EXPECT_EQ(codes, std::vector<int>(kPending, NSXPCConnectionInterrupted));

    // The next message connects again.
    bool again = false;
    proxy->send("count:reply:", {Int64(9)},
                [&](const PlistArray&) { s.update([&] { again = true; }); });
    ASSERT_TRUE(s.waitFor([&] { return again; }));
    {
        std::lock_guard<std::mutex> lock(s.mutex());
        EXPECT_EQ(replies, 0);
        EXPECT_EQ(codes.size(), size_t(kPending));
        EXPECT_EQ(invalidations, 0);
        EXPECT_EQ(interruptions, 1);
    }
    xpctest::invalidateAndDrain(*c);
}

// A client that sends faster than it is served holds the service's memory: past the cap on
// queued requests the service drops it, and what it had queued is not served.
TEST_F(XPCConcurrencyTest, APeerQueueingPastTheCapIsDroppedAndItsQueueNotServed) {
    Signal s;
    bool released = false;
    int delivered = 0;
    EchoService service("test.flood", [&](XPCConnection&, const std::string&, const PlistArray&,
                                          XPCReplyBlock reply) {
        s.update([&] { ++delivered; });
        // The first request holds the connection's queue until the test lets it go.
        s.waitFor([&] { return released; });
        reply({PlistValue(Int64(0))});
    });
    ASSERT_TRUE(service.start());
    int fd = testsupport::connectToService(root.hostRoot(), "test.flood");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::answerGreeting(fd));
    std::string requests;
    for (Int64 id = 1; id <= 2000; ++id) {
        xpcwire::Frame f;
        f.selector = "hold:reply:";
        f.id = id;
        f.args = {PlistValue(id)};
        requests += *xpcwire::encodeFrame(f);
    }
    // Written while the first request is held: the service must stop taking them on its own.
    std::thread writer([&] { ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL); });
    std::shared_ptr<XPCConnection> server;
    ASSERT_TRUE(service.signal.waitFor([&] {
        if (!service.connections.empty()) server = service.connections.front();
        return server != nullptr;
    }));
    EXPECT_TRUE(testsupport::eventually([&] { return !server->isValid(); }));
    s.update([&] { released = true; });
    writer.join();
    ::close(fd);
    // The invalidation handler runs on the connection's queue after all that was queued there.
    EXPECT_TRUE(service.signal.waitFor([&] { return service.invalidations == 1; }));
    std::lock_guard<std::mutex> lock(s.mutex());
    EXPECT_EQ(delivered, 1);
}

TEST_F(XPCConcurrencyTest, InvalidationHandlerRunsOncePerConnection) {
    EchoService service("test.invalidate", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    auto c = client("test.invalidate");
    Signal s;
    int invalidations = 0;
    std::vector<int> codes;
    c->setInvalidationHandler([&] { s.update([&] { ++invalidations; }); });
    c->resume();
    auto proxy = c->remoteObjectProxyWithErrorHandler(
        [&](const Error& e) { s.update([&] { codes.push_back(e.code); }); });
    bool connected = false;
    proxy->send("count:reply:", {Int64(1)},
                [&](const PlistArray&) { s.update([&] { connected = true; }); });
    ASSERT_TRUE(s.waitFor([&] { return connected; }));
    proxy->send("hold:reply:", {Int64(2)}, [](const PlistArray&) {});

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { c->invalidate(); });
    for (auto& t : threads) t.join();
    // The error of a send after the invalidation is queued behind its notifications.
    proxy->send("note:", {PlistValue("late")});
    ASSERT_TRUE(s.waitFor([&] { return codes.size() == 2; }));
    EXPECT_EQ(codes, (std::vector<int>{NSXPCConnectionInvalid, NSXPCConnectionInvalid}));
    EXPECT_EQ(invalidations, 1);
    // The server side notices the client leaving, once.
    EXPECT_TRUE(service.signal.waitFor([&] { return service.invalidations == 1; }));
}

}  // namespace
}  // namespace platform
