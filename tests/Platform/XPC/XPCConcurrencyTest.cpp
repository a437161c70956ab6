#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "Platform/XPC/XPCConnectionCore.h"
#include "Platform/XPC/XPCProbe.h"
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

// A client that sends faster than it is served would hold the service's memory: at the caps
// on what one connection holds (requests by count, and requests and replies by their decoded
// bytes) the service stops reading it. The client waits; nothing is dropped, and everything
// is served once the queue moves.
TEST_F(XPCConcurrencyTest, APeerSendingFasterThanItIsServedWaitsAtTheCaps) {
    struct Case {
        const char* what;
        int requests;
        std::size_t textBytes;  // of each request's argument
    };
    const Case cases[] = {
        {"many small requests", 3000, 0},
        {"large requests", 60, 200 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetXPCBudgetCountersForTesting();
        Signal s;
        bool released = false;
        int delivered = 0;
        const std::string name = std::string("test.flood.") + std::to_string(c.requests);
        EchoService service(
            name, [&](XPCConnection&, const std::string&, const PlistArray&, XPCReplyBlock reply) {
                s.update([&] { ++delivered; });
                // The first request holds the connection's queue until the test lets it go.
                s.waitFor([&] { return released; });
                reply({PlistValue(Int64(0))});
            });
        ASSERT_TRUE(service.start());
        int fd = testsupport::connectToService(root.hostRoot(), name);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testsupport::answerGreeting(fd));
        std::string requests;
        for (Int64 id = 1; id <= c.requests; ++id) {
            xpcwire::Frame f;
            f.selector = "echo:reply:";
            f.id = id;
            f.args = {PlistValue(std::string(c.textBytes, 'x') + std::to_string(id))};
            requests += *xpcwire::encodeFrame(f);
        }
        // Written while the first request is held: the service must stop taking them on its
        // own, and the writer waits.
        std::thread writer([&] { ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL); });
        std::thread reader([&] {
            for (int i = 0; i < c.requests; ++i)
                if (!testsupport::readFrame(fd)) return;
        });
        ASSERT_TRUE(
            testsupport::eventually([&] { return xpcBudgetCountersForTesting().readsPaused > 0; }));
        std::shared_ptr<XPCConnection> server;
        ASSERT_TRUE(service.signal.waitFor([&] {
            if (!service.connections.empty()) server = service.connections.front();
            return server != nullptr;
        }));
        EXPECT_TRUE(server->isValid());
        const XPCBudgetCounters held = xpcBudgetCountersForTesting();
        EXPECT_LE(
            held.largestQueuedBytes,
            xpc_detail::ConnectionCore::kMaxQueuedBytesPerConnection + held.largestDecodedFrame);
        s.update([&] { released = true; });
        writer.join();
        reader.join();
        EXPECT_TRUE(s.waitFor([&] { return delivered == c.requests; }));
        EXPECT_TRUE(server->isValid());
        ::close(fd);
        EXPECT_TRUE(service.signal.waitFor([&] { return service.invalidations == 1; }));
    }
}

// Past the cap on what all connections hold together, a connection that holds anything reads
// no further until the total falls, however little it holds itself; one that holds nothing is
// still served. Nothing is dropped, and each connection's requests run in their order.
TEST_F(XPCConcurrencyTest, AtTheCapOverAllConnectionsOnlyThoseHoldingNothingRead) {
    constexpr int kRequests = 5;
    constexpr std::size_t kText = 100 * 1024;
    setXPCQueuedBytesInProcessCapForTesting(1);
    resetXPCBudgetCountersForTesting();
    Signal s;
    bool released = false;
    std::vector<std::size_t> order;
    EchoService service("test.processcap", [&](XPCConnection&, const std::string& selector,
                                               const PlistArray& args, XPCReplyBlock reply) {
        if (selector == "echo:reply:") {
            s.update([&] { order.push_back(args[0].asString()->size()); });
            // The first request holds its connection until the test lets it go.
            s.waitFor([&] { return released; });
        }
        reply({PlistValue(Int64(0))});
    });
    ASSERT_TRUE(service.start());
    int fd = testsupport::connectToService(root.hostRoot(), "test.processcap");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::answerGreeting(fd));
    std::string requests;
    for (Int64 id = 1; id <= kRequests; ++id) {
        xpcwire::Frame f;
        f.selector = "echo:reply:";
        f.id = id;
        // Told apart by their lengths.
        f.args = {PlistValue(std::string(kText + std::size_t(id), 'x'))};
        requests += *xpcwire::encodeFrame(f);
    }
    std::thread writer([&] { ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL); });
    ASSERT_TRUE(s.waitFor([&] { return order.size() == 1; }));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return xpcBudgetCountersForTesting().readsPausedInProcess > 0; }));

    // Another connection holds nothing: it is served while the first waits.
    auto other = client("test.processcap");
    other->resume();
    bool counted = false;
    other->remoteObjectProxy()->send("count:reply:", {Int64(1)},
                                     [&](const PlistArray&) { s.update([&] { counted = true; }); });
    EXPECT_TRUE(s.waitFor([&] { return counted; }));

    s.update([&] { released = true; });
    std::vector<Int64> replies;
    for (int i = 0; i < kRequests; ++i)
        if (auto frame = testsupport::readFrame(fd)) replies.push_back(frame->id);
    writer.join();
    EXPECT_EQ(replies, (std::vector<Int64>{1, 2, 3, 4, 5}));
    {
        std::lock_guard<std::mutex> lock(s.mutex());
        EXPECT_EQ(order, (std::vector<std::size_t>{kText + 1, kText + 2, kText + 3, kText + 4,
                                                   kText + 5}));
    }
    // One request queued behind the one running at most, where the connection's own cap would
    // have let all four wait.
    EXPECT_LT(xpcBudgetCountersForTesting().largestQueuedBytes, 2 * kText);
    setXPCQueuedBytesInProcessCapForTesting(0);
    ::close(fd);
}

// An account past its admitted connections waits for one of them to end, with no greeting, and
// its waiting connections then start in the order they came.
TEST_F(XPCConcurrencyTest, AnAccountPastItsAdmittedConnectionsWaitsForOneToEnd) {
    resetXPCBudgetCountersForTesting();
    Signal s;
    EchoService service("test.admitted", xpctest::echoBack);
    service.listener().setAdmittedLimitForTesting(2);
    ASSERT_TRUE(service.start());
    std::vector<std::shared_ptr<XPCConnection>> cs;
    std::vector<bool> replied(4, false);
    for (int i = 0; i < 4; ++i) {
        cs.push_back(client("test.admitted"));
        cs[i]->resume();
        cs[i]->remoteObjectProxy()->send("count:reply:", {Int64(i)}, [&, i](const PlistArray&) {
            s.update([&] { replied[std::size_t(i)] = true; });
        });
        // One at a time, so the order they come in is known.
        if (i < 2)
            ASSERT_TRUE(s.waitFor([&] { return replied[std::size_t(i)]; }));
        else
            ASSERT_TRUE(testsupport::eventually([&] {
                return xpcBudgetCountersForTesting().admissionWaits == std::size_t(i - 1);
            }));
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex());
        EXPECT_FALSE(replied[2]);
        EXPECT_FALSE(replied[3]);
    }
    xpctest::invalidateAndDrain(*cs[0]);
    ASSERT_TRUE(s.waitFor([&] { return replied[2]; }));
    {
        std::lock_guard<std::mutex> lock(s.mutex());
        EXPECT_FALSE(replied[3]);
    }
    xpctest::invalidateAndDrain(*cs[1]);
    EXPECT_TRUE(s.waitFor([&] { return replied[3]; }));
    for (auto& c : cs) xpctest::invalidateAndDrain(*c);
}

// A frame whose value would take far more memory than its bytes (one small number listed many
// times) is refused before anything is built; a request of real paths is taken.
TEST_F(XPCConcurrencyTest, AFrameIsRefusedBeforeItsValueIsBuiltWhenItWouldGrowPastItsBudget) {
    std::atomic<int> delivered{0};
    EchoService service("test.budget", [&](XPCConnection&, const std::string&, const PlistArray&,
                                           XPCReplyBlock reply) {
        ++delivered;
        if (reply) reply({PlistValue(Int64(0))});
    });
    ASSERT_TRUE(service.start());
    auto frameOf = [](PlistValue argument) {
        PlistDict root;
        root.set("selector", "echo:reply:");
        root.set("id", Int64(1));
        root.set("args", PlistArray{std::move(argument)});
        std::string body = *serializePlist(PlistValue(root), PlistFormat::Binary);
        const auto n = static_cast<std::uint32_t>(body.size());
        std::string out = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        return out + body;
    };
    PlistArray same(300000, PlistValue(Int64(7)));
    PlistDict paths;
    for (int i = 0; i < 5000; ++i) {
        PlistDict entry;
        entry.set("0", Int64(i));
        paths.set("/Users/alice/Library/Caches/com.example.app/blob-" + std::to_string(i), entry);
    }
    struct Case {
        const char* what;
        std::string frame;
        bool taken;
    };
    const Case cases[] = {
        {"one number 300 000 times", frameOf(PlistValue(same)), false},
        {"a request of 5 000 paths", frameOf(PlistValue(paths)), true},
    };
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetXPCBudgetCountersForTesting();
        int fd = testsupport::connectToService(root.hostRoot(), "test.budget");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testsupport::answerGreeting(fd));
        ASSERT_EQ(::send(fd, c.frame.data(), c.frame.size(), MSG_NOSIGNAL),
                  ssize_t(c.frame.size()));
        // Refused, the peer is told why before the connection closes.
        auto answer = testsupport::readFrame(fd);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->type, c.taken ? xpcwire::Frame::Type::reply
                                        : xpcwire::Frame::Type::refusal);
        if (!c.taken) {
            EXPECT_EQ(answer->text, kXPCFrameTooLargeRefusal);
        }
        ::close(fd);
        EXPECT_TRUE(service.signal.waitFor([&] { return service.invalidations == expected + 1; }));
        ++expected;
        const XPCBudgetCounters seen = xpcBudgetCountersForTesting();
        EXPECT_EQ(seen.framesOverBudget, c.taken ? 0u : 1u);
        EXPECT_LE(seen.largestDecodedFrame, xpcwire::decodedBudget(c.frame.size() - 4));
    }
    EXPECT_EQ(delivered.load(), 1);
}

// A frame the server will not take is answered with a refusal that says why, then the
// connection closes: a message id used before or past the range, a length past the frames',
// a body that is no frame, a selector the service does not export.
TEST_F(XPCConcurrencyTest, AFrameBreakingTheWireIsAnsweredWithARefusal) {
    EchoService service("test.refusals", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    auto message = [](Int64 id, const char* selector = "count:reply:") {
        xpcwire::Frame f;
        f.selector = selector;
        f.id = id;
        f.args = {PlistValue(Int64(1))};
        return *xpcwire::encodeFrame(f);
    };
    const std::string tooLong = {'\x01', '\0', '\0', '\x01'};
    const std::string notAList = {'\0', '\0', '\0', '\x04', 'a', 'b', 'c', 'd'};
    struct Case {
        const char* what;
        std::vector<std::string> frames;  // all but the last are answered
        const char* told;
    };
    const Case cases[] = {
        {"a repeated id", {message(1), message(1)}, kXPCMessageIdRefusal},
        {"an id below the last", {message(1), message(3), message(2)}, kXPCMessageIdRefusal},
        {"the largest id", {message(std::numeric_limits<Int64>::max())}, kXPCMessageIdRefusal},
        {"a length past 16 MiB", {tooLong}, kXPCFrameLengthRefusal},
        {"a body that is no list", {notAList}, kXPCMalformedFrameRefusal},
        {"an unknown selector", {message(1, "nothing:")}, kXPCUnknownMessageRefusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = testsupport::connectToService(root.hostRoot(), "test.refusals");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testsupport::answerGreeting(fd));
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const auto& bytes = c.frames[i];
            ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
            auto answer = testsupport::readFrame(fd);
            ASSERT_TRUE(answer.has_value());
            if (i + 1 < c.frames.size()) {
                EXPECT_EQ(answer->type, xpcwire::Frame::Type::reply);
                continue;
            }
            EXPECT_EQ(answer->type, xpcwire::Frame::Type::refusal);
            EXPECT_EQ(answer->text, c.told);
            EXPECT_FALSE(testsupport::readFrame(fd).has_value()) << "not closed";
        }
        ::close(fd);
    }
}

// One account cannot hold the slots of connections waiting for their check: past its share its
// connections are closed unchecked, it checks two at a time at most, and root is served; root's
// own connections beyond every slot wait for one, none is closed. (The checks here are held
// far past the probes' usual deadline.)
TEST_F(XPCConcurrencyTest, OneAccountHoldsOnlyItsShareOfTheSlotsAndRootIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    constexpr uid_t kOther = 4242;
    constexpr int kHostile = 20;
    Signal s;
    bool releaseOther = false, holdRoot = false;
    int otherChecks = 0, rootChecks = 0;
    setXPCPeerProbeDeadlineForTesting(std::chrono::minutes(10));
    XPCListener listener("test.slots");
    listener.setUncheckedLimitsForTesting(4, 16);
    listener.setDelegate([&](XPCListener&, std::shared_ptr<XPCConnection> c) {
        if (c->peerIdentity()->uid == kOther) {
            // A check that takes as long as the other account likes.
            s.update([&] { ++otherChecks; });
            s.waitFor([&] { return releaseOther; });
            return false;
        }
        s.update([&] { ++rootChecks; });
        s.waitFor([&] { return !holdRoot; });
        c->setExportedInterface(xpctest::echoInterface());
        c->setExportedObject([](const std::string&, const PlistArray& args, XPCReplyBlock reply) {
            if (reply) reply(args);
        });
        c->resume();
        return true;
    });
    ASSERT_TRUE(listener.resume());

    // The other account connects kHostile times and reports how many the listener closed.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root.hostRoot() + "/var/run/xpc/test.slots";
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t other = ::fork();
    if (other == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
            ::setresuid(kOther, kOther, kOther) != 0)
            ::_exit(126);
        pollfd fds[kHostile];
        for (auto& f : fds) {
            f.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            f.events = POLLIN;
            if (f.fd < 0 ||
                ::connect(f.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                ::_exit(126);
        }
        unsigned char closed = 0;
        for (int round = 0; round < 600 && closed < kHostile - 4; ++round) {
            if (::poll(fds, kHostile, 100) <= 0) continue;
            for (auto& f : fds)
                if (f.fd >= 0 && f.revents) {
                    f.fd = -1;
                    ++closed;
                }
        }
        if (::write(report[1], &closed, 1) != 1) ::_exit(126);
        while (true) ::pause();
    }
    ASSERT_GT(other, 0);
    ::close(report[1]);
    unsigned char closed = 0;
    ASSERT_EQ(::read(report[0], &closed, 1), 1);
    ::close(report[0]);
    EXPECT_EQ(closed, kHostile - 4);
    EXPECT_TRUE(s.waitFor([&] { return otherChecks == 2; }));

    auto served = [&](const std::shared_ptr<XPCConnection>& c) {
        bool replied = false;
        c->remoteObjectProxy()->send("count:reply:", {Int64(1)},
                                     [&](const PlistArray&) { s.update([&] { replied = true; }); });
        return s.waitFor([&] { return replied; });
    };
    auto first = client("test.slots");
    first->resume();
    EXPECT_TRUE(served(first));

    s.update([&] { releaseOther = true; });
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_TRUE(s.waitFor([&] { return otherChecks == 4; }));

    // Root, with its checks held, takes every slot and more: those beyond wait, none is closed.
    s.update([&] {
        holdRoot = true;
        rootChecks = 0;
    });
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        int fd = testsupport::connectToService(root.hostRoot(), "test.slots");
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    EXPECT_TRUE(s.waitFor([&] { return rootChecks == 4; }));
    s.update([&] { holdRoot = false; });
    for (int fd : fds) {
        EXPECT_TRUE(testsupport::answerGreeting(fd));
        ::close(fd);
    }
    setXPCPeerProbeDeadlineForTesting(std::chrono::milliseconds(0));
    std::lock_guard<std::mutex> lock(s.mutex());
    EXPECT_EQ(otherChecks, 4);
    EXPECT_EQ(rootChecks, 20);
}

namespace {

// One request to the service as the account `uid` (only this thread takes it, the kernel
// labels its connect and its bytes with it): whether it was answered, and how long it took.
std::pair<bool, double> servedAs(uid_t uid, const std::string& hostRoot, const std::string& name) {
    struct Outcome {
        Signal done;
        bool finished = false;
        std::pair<bool, double> result{false, 0};
    };
    auto outcome = std::make_shared<Outcome>();
    // Left behind where the service never takes the connection (its connect waits for ever).
    std::thread([outcome, uid, hostRoot, name] {
        const auto start = std::chrono::steady_clock::now();
        std::pair<bool, double> result{false, 0};
        if (uid == 0 || ::syscall(SYS_setresuid, uid, uid, 0) == 0) {
            int fd = testsupport::connectToService(hostRoot, name);
            xpcwire::Frame f;
            f.selector = "count:reply:";
            f.id = 1;
            f.args = {PlistValue(Int64(5))};
            const std::string frame = *xpcwire::encodeFrame(f);
            if (fd >= 0 && testsupport::answerGreeting(fd) &&
                ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())) {
                auto answer = testsupport::readFrame(fd);
                result.first = answer && answer->type == xpcwire::Frame::Type::reply;
            }
            if (fd >= 0) ::close(fd);
            if (uid != 0) ::syscall(SYS_setresuid, 0, 0, 0);
        }
        result.second =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        outcome->done.update([&] {
            outcome->result = result;
            outcome->finished = true;
        });
    }).detach();
    outcome->done.waitFor([&] { return outcome->finished; });
    std::lock_guard<std::mutex> lock(outcome->done.mutex());
    return outcome->result;
}

std::string statusLine(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line;
    return "";
}

}  // namespace

// One administrator opens many connections and holds them, or many whose checks take as long
// as it likes: what it may hold waiting is bounded (the rest is told "too many connections
// from this account"), the listener keeps descriptors for root, and root and a second
// administrator are served meanwhile. (The process runs with an open-files limit of 1 024, the
// helpers' default before they raise it.)
TEST_F(XPCConcurrencyTest, OneAdministratorsConnectionsLeaveRootAndAnotherServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    constexpr uid_t kHog = 4242, kOther = 4243;
    constexpr int kHeld = 300, kSlow = 100;
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit was;
        ~Restore() {
            ::setrlimit(RLIMIT_NOFILE, &was);
            setXPCPeerProbeDeadlineForTesting(std::chrono::milliseconds(0));
        }
    } restore{was};
    setXPCPeerProbeDeadlineForTesting(std::chrono::minutes(10));
    Signal s;
    bool slowChecks = false, release = false;
    XPCListener listener("test.fair");
    listener.setAdmittedLimitForTesting(4);
    listener.setPrivilegedAccounts([](uid_t uid) { return uid == kHog || uid == kOther; });
    listener.setDelegate([&](XPCListener&, std::shared_ptr<XPCConnection> c) {
        if (c->peerIdentity()->uid == kHog) {
            bool slow = false;
            s.waitFor([&] {
                slow = slowChecks;
                return !slowChecks || release;
            });
            if (slow) return false;
        }
        c->setExportedInterface(xpctest::echoInterface());
        c->setExportedObject([](const std::string&, const PlistArray& args, XPCReplyBlock reply) {
            if (reply) reply(args);
        });
        c->resume();
        return true;
    });
    ASSERT_TRUE(listener.resume());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root.hostRoot() + "/var/run/xpc/test.fair";
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const char* const tooMany = kXPCTooManyConnectionsRefusal;

    // The administrator opens `count` connections and reports, once `refusedExpected` of them
    // were told it has too many, how many were (or what it saw by the end of a minute).
    auto hog = [&](int count, int refusedExpected, pid_t* pid) {
        int report[2];
        EXPECT_EQ(::pipe(report), 0);
        *pid = ::fork();
        if (*pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kHog, kHog, kHog) != 0 ||
                ::setresuid(kHog, kHog, kHog) != 0)
                ::_exit(126);
            static pollfd fds[kHeld];
            int refused = 0, connected = 0;
            for (int i = 0; i < count; ++i) {
                fds[i].fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                fds[i].events = POLLIN;
                if (fds[i].fd >= 0 &&
                    ::connect(fds[i].fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
                    ++connected;
            }
            for (int round = 0; round < 600 && refused < refusedExpected; ++round) {
                if (::poll(fds, nfds_t(count), 100) <= 0) continue;
                for (int i = 0; i < count; ++i)
                    if (fds[i].fd >= 0 && fds[i].revents) {
                        char buf[1024];
                        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                        if (n > 0 && ::memmem(buf, size_t(n), tooMany, std::strlen(tooMany)))
                            ++refused;
                        fds[i].fd = -1;  // kept open: the greeted ones stay connected
                    }
            }
            int said[2] = {connected, refused};
            if (::write(report[1], said, sizeof said) != sizeof said) ::_exit(126);
            while (true) ::pause();
        }
        ::close(report[1]);
        int said[2] = {-1, -1};
        pollfd wait{report[0], POLLIN, 0};
        if (::poll(&wait, 1, 90000) == 1) {
            EXPECT_EQ(::read(report[0], said, sizeof said), 8);
        }
        ::close(report[0]);
        return std::make_pair(said[0], said[1]);
    };
    auto end = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };

    // Held: four admitted, 64 waiting for them, the rest refused.
    pid_t held = 0;
    auto [connected, refused] =
        hog(kHeld, kHeld - 4 - int(XPCListener::kMaxWaitingPerAccount), &held);
    EXPECT_EQ(connected, kHeld);
    EXPECT_EQ(refused, kHeld - 4 - int(XPCListener::kMaxWaitingPerAccount));
    auto rootServed = servedAs(0, root.hostRoot(), "test.fair");
    auto otherServed = servedAs(kOther, root.hostRoot(), "test.fair");
    EXPECT_TRUE(rootServed.first);
    EXPECT_TRUE(otherServed.first);
    std::printf("%d held: root waited %.3f s, the other administrator %.3f s; %s, %s\n", kHeld,
                rootServed.second, otherServed.second, statusLine("VmRSS").c_str(),
                statusLine("Threads").c_str());
    end(held);

    // Checks that last: 32 wait for theirs, two at a time, the rest refused.
    s.update([&] { slowChecks = true; });
    pid_t slow = 0;
    std::tie(connected, refused) =
        hog(kSlow, kSlow - int(XPCListener::kMaxUncheckedPerPrivilegedAccount), &slow);
    EXPECT_EQ(refused, kSlow - int(XPCListener::kMaxUncheckedPerPrivilegedAccount));
    rootServed = servedAs(0, root.hostRoot(), "test.fair");
    otherServed = servedAs(kOther, root.hostRoot(), "test.fair");
    EXPECT_TRUE(rootServed.first);
    EXPECT_TRUE(otherServed.first);
    std::printf("%d slow checks: root waited %.3f s, the other administrator %.3f s; %s, %s\n",
                kSlow, rootServed.second, otherServed.second, statusLine("VmRSS").c_str(),
                statusLine("Threads").c_str());
    s.update([&] { release = true; });
    end(slow);
    listener.invalidateAndWait();
}

// One account pipelines requests on as many connections as it may: its requests run two at a
// time, in turn, and root's and another account's are served while it waits.
TEST_F(XPCConcurrencyTest, OneAccountsPipelinedRequestsTakeTheirTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    constexpr uid_t kHog = 4242, kOther = 4243;
    constexpr int kConnections = 8, kRequests = 40;
    std::atomic<int> running{0}, most{0}, served{0};
    EchoService service("test.turns", [&](XPCConnection& c, const std::string&,
                                          const PlistArray& args, XPCReplyBlock reply) {
        if (c.peerIdentity()->uid == kHog) {
            const int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --running;
            ++served;
        }
        if (reply) reply(args);
    });
    ASSERT_TRUE(service.start());
    std::string pipelined;
    for (int i = 1; i <= kRequests; ++i) {
        xpcwire::Frame f;
        f.selector = "count:reply:";
        f.id = i;
        f.args = {PlistValue(Int64(i))};
        pipelined += *xpcwire::encodeFrame(f);
    }
    const std::string hostRoot = root.hostRoot();
    pid_t hog = ::fork();
    if (hog == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kHog, kHog, kHog) != 0 ||
            ::setresuid(kHog, kHog, kHog) != 0)
            ::_exit(126);
        for (int i = 0; i < kConnections; ++i) {
            int fd = testsupport::connectToService(hostRoot, "test.turns");
            if (fd < 0 || !testsupport::answerGreeting(fd) ||
                ::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL) !=
                    ssize_t(pipelined.size()))
                ::_exit(126);
        }
        while (true) ::pause();
    }
    ASSERT_GT(hog, 0);
    ASSERT_TRUE(testsupport::eventually([&] { return served.load() >= 4; }));
    auto rootServed = servedAs(0, hostRoot, "test.turns");
    auto otherServed = servedAs(kOther, hostRoot, "test.turns");
    const int servedMeanwhile = served.load();
    EXPECT_TRUE(rootServed.first);
    EXPECT_TRUE(otherServed.first);
    EXPECT_LT(servedMeanwhile, kConnections * kRequests) << "the others were served only after";
    EXPECT_LE(most.load(), int(xpc_detail::kRequestsRunningPerAccount));
    std::printf("%d x %d pipelined: root waited %.3f s, the other account %.3f s; %s, %s\n",
                kConnections, kRequests, rootServed.second, otherServed.second,
                statusLine("VmRSS").c_str(), statusLine("Threads").c_str());
    EXPECT_TRUE(testsupport::eventually([&] { return served.load() == kConnections * kRequests; }));
    ::kill(hog, SIGKILL);
    ::waitpid(hog, nullptr, 0);
}

// Whatever a peer makes the probes of its process wait for (a page or an executable on a file
// system of its own that never answers), the listener goes on: the stalled checks are refused
// at their deadline, their threads written off, the account gets no more once four are lost,
// and root and another administrator are served meanwhile.
TEST_F(XPCConcurrencyTest, AProbeThatNeverReturnsHoldsUpNobodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    constexpr uid_t kStalled = 4243, kOther = 4244;
    constexpr int kStalledConnections = 8;
    Signal s;
    bool release = false;
    int held = 0;
    // Short beside the usual, ample for a real check in a sanitizer build.
    setXPCPeerProbeDeadlineForTesting(std::chrono::milliseconds(2000));
    setXPCPeerProbeSeamForTesting([&](uid_t account) {
        if (account != kStalled) return;
        s.update([&] { ++held; });
        s.waitFor([&] { return release; }, std::chrono::seconds(600));
    });
    EchoService service("test.stall", xpctest::echoBack);
    service.listener().setPrivilegedAccounts(
        [](uid_t uid) { return uid == kStalled || uid == kOther; });
    ASSERT_TRUE(service.start());

    // A child of an account connects and reports what it heard: the stalled one how many of
    // its connections ended, the other whether its request was answered.
    xpcwire::Frame request;
    request.type = xpcwire::Frame::Type::message;
    request.selector = "count:reply:";
    request.id = 1;
    request.args = {PlistValue(Int64(1))};
    const std::string requestBytes = *xpcwire::encodeFrame(request);
    auto spawn = [&](uid_t uid, int report) {
        pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        unsigned char heard = 0;
        if (uid == kStalled) {
            pollfd fds[kStalledConnections];
            for (auto& f : fds) {
                f.fd = testsupport::connectToService(root.hostRoot(), "test.stall");
                f.events = POLLIN;
                if (f.fd < 0) ::_exit(126);
            }
            for (int round = 0; round < 600 && heard < kStalledConnections; ++round) {
                if (::poll(fds, kStalledConnections, 100) <= 0) continue;
                for (auto& f : fds)
                    if (f.fd >= 0 && f.revents) {
                        f.fd = -1;
                        ++heard;
                    }
            }
        } else {
            int fd = testsupport::connectToService(root.hostRoot(), "test.stall");
            char byte;
            heard = fd >= 0 && testsupport::answerGreeting(fd) &&
                    ::send(fd, requestBytes.data(), requestBytes.size(), MSG_NOSIGNAL) ==
                        ssize_t(requestBytes.size()) &&
                    ::recv(fd, &byte, 1, 0) == 1;
        }
        if (::write(report, &heard, 1) != 1) ::_exit(126);
        ::_exit(0);
    };
    auto heardFrom = [](int report) {
        unsigned char heard = 0;
        EXPECT_EQ(::read(report, &heard, 1), 1);
        ::close(report);
        return int(heard);
    };
    int stalledReport[2], otherReport[2];
    ASSERT_EQ(::pipe(stalledReport), 0);
    ASSERT_EQ(::pipe(otherReport), 0);
    pid_t stalled = spawn(kStalled, stalledReport[1]);
    ASSERT_GT(stalled, 0);
    ::close(stalledReport[1]);
    // Its probes hang: two checks of one account at most, so others' checks still start.
    ASSERT_TRUE(s.waitFor([&] { return held >= 2; }));

    auto c = client("test.stall");
    c->resume();
    bool replied = false;
    c->remoteObjectProxy()->send("count:reply:", {Int64(1)},
                                 [&](const PlistArray&) { s.update([&] { replied = true; }); });
    EXPECT_TRUE(s.waitFor([&] { return replied; }));
    pid_t other = spawn(kOther, otherReport[1]);
    ASSERT_GT(other, 0);
    ::close(otherReport[1]);
    EXPECT_EQ(heardFrom(otherReport[0]), 1);

    // Every connection of the stalled account ended, refused at its deadline or, once four
    // probes were lost, unchecked; four threads at most were written off.
    EXPECT_EQ(heardFrom(stalledReport[0]), kStalledConnections);
    EXPECT_TRUE(xpc_detail::accountLostTooManyProbes(kStalled));
    {
        std::lock_guard<std::mutex> lock(s.mutex());
        EXPECT_LE(held, int(xpc_detail::kMaxLostProbesPerAccount));
    }
    for (pid_t pid : {stalled, other}) ::waitpid(pid, nullptr, 0);

    // Once they come back, the account is checked again.
    s.update([&] { release = true; });
    EXPECT_TRUE(testsupport::eventually([&] { return !xpc_detail::accountLostTooManyProbes(kStalled); }));
    setXPCPeerProbeSeamForTesting(nullptr);
    setXPCPeerProbeDeadlineForTesting(std::chrono::milliseconds(0));
}

// A listener going idle while its accepting thread holds a connection it has just taken from
// the kernel's queue (nothing queued, nothing counted yet: it looks idle): it stops taking
// connections at once, and the one in hand is still checked and served. A client that found
// the name before it went is refused, not queued to be reset later.
TEST_F(XPCConcurrencyTest, AListenerGoingIdleServesTheConnectionItHasTaken) {
    EchoService service("test.idle", xpctest::echoBack);
    Signal gate;
    bool taken = false, released = false;
    std::atomic<int> seen{0};
    service.listener().setAcceptedSeamForTesting([&] {
        if (seen++ > 0) return;
        gate.update([&] { taken = true; });
        gate.waitFor([&] { return released; });
    });
    ASSERT_TRUE(service.start());
    const std::string socketPath = root.host("/var/run/xpc/test.idle");
    // Held by its inode: a connect through it reaches the socket even once the name is gone.
    const int byInode = ::open(socketPath.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(byInode, 0);

    auto c = client("test.idle");
    c->resume();
    Signal s;
    std::optional<Int64> answer;
    std::vector<int> codes;
    c->remoteObjectProxyWithErrorHandler([&](const Error& e) {
         s.update([&] { codes.push_back(e.code); });
     })->send("count:reply:", {Int64(7)}, [&](const PlistArray& args) {
        s.update([&] { answer = args.at(0).asInteger() ? *args.at(0).asInteger() : -1; });
    });
    ASSERT_TRUE(gate.waitFor([&] { return taken; }));
    const int lateClient = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lateClient, 0);

    std::optional<bool> stopped;
    std::size_t delegatedBeforeReturn = 0;
    std::thread idle([&] {
        const bool r = service.listener().invalidateIfIdle();
        {
            std::lock_guard<std::mutex> lock(service.signal.mutex());
            delegatedBeforeReturn = service.connections.size();
        }
        s.update([&] { stopped = r; });
    });
    // The name goes while the accepting thread still holds the connection.
    EXPECT_TRUE(testsupport::eventually([&] {
        struct stat st;
        return ::lstat(socketPath.c_str(), &st) != 0 && errno == ENOENT;
    }));
    sockaddr_un late{};
    late.sun_family = AF_UNIX;
    std::snprintf(late.sun_path, sizeof late.sun_path, "/proc/self/fd/%d", byInode);
    const int lateResult =
        ::connect(lateClient, reinterpret_cast<const sockaddr*>(&late), sizeof late);
    const int lateError = errno;
    EXPECT_EQ(lateResult, -1);
    EXPECT_EQ(lateError, ECONNREFUSED);
    ::close(lateClient);
    ::close(byInode);

    gate.update([&] { released = true; });
    ASSERT_TRUE(s.waitFor([&] { return answer.has_value() || !codes.empty(); }));
    idle.join();
    std::lock_guard<std::mutex> lock(s.mutex());
    EXPECT_EQ(answer, std::optional<Int64>(7));
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(stopped, std::optional<bool>(true));
    // Returned only once the connection it held had been handed to the delegate.
    EXPECT_EQ(delegatedBeforeReturn, 1u);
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
