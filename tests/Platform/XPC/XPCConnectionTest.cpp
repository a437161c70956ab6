#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/XPC/XPCWire.h"
#include "tests/Platform/XPC/XPCTestSupport.h"

namespace platform {
namespace {

using xpctest::EchoService;
using xpctest::Signal;

class XPCConnectionTest : public ::testing::Test {
  protected:
    xpctest::TempRoot root;

    std::shared_ptr<XPCConnection> client(
        const std::string& name, XPCConnection::Options options = XPCConnection::Options::none) {
        auto c = std::make_shared<XPCConnection>(name, options);
        c->setRemoteObjectInterface(xpctest::echoInterface());
        clients.push_back(c);
        return c;
    }
    void TearDown() override {
        for (auto& c : clients) c->invalidate();
    }
    std::vector<std::shared_ptr<XPCConnection>> clients;
};

TEST(XPCServiceNameTest, NamesThatCouldLeaveTheServiceFolderAreRefused) {
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {
        {"com.velmora.KlarevoHelper", true},
        {"Quorvex", true},
        {"a.b-c_d", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc", false},
        {"a..b", false},
        {"a/b", false},
        {"/abs", false},
        {"tab\tname", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidMachServiceName(c.name), c.valid) << c.name;
    EXPECT_FALSE(isValidMachServiceName(std::string(81, 'a')));
    EXPECT_FALSE(isValidMachServiceName(std::string("nul\0x", 5)));
}

TEST_F(XPCConnectionTest, InvalidNamesNeitherListenNorConnect) {
    XPCListener listener("../escape");
    Error error;
    EXPECT_FALSE(listener.resume(&error));
    EXPECT_EQ(error.code, EINVAL);

    auto c = client("../escape");
    Signal s;
    int invalidations = 0, code = 0;
    c->setInvalidationHandler([&] { s.update([&] { ++invalidations; }); });
    c->resume();
    c->remoteObjectProxyWithErrorHandler([&](const Error& e) {
         s.update([&] { code = e.code; });
     })->send("note:", {PlistValue("x")});
    ASSERT_TRUE(s.waitFor([&] { return invalidations == 1 && code != 0; }));
    EXPECT_EQ(code, NSXPCConnectionInvalid);
    struct stat st;
    EXPECT_NE(::lstat((root.path() + "/var/run/escape").c_str(), &st), 0);
}

TEST_F(XPCConnectionTest, RoundTripRepliesOnTheConnectionsQueue) {
    EchoService service("test.echo", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    struct stat st;
    ASSERT_EQ(::lstat((root.path() + "/var/run/xpc/test.echo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    auto c = client("test.echo");
    c->resume();
    Signal s;
    std::optional<PlistArray> got;
    bool onQueue = false, onMain = true;
    PlistDict payload;
    payload.set("path", "/Users/alice/Library/Caches/a b");
    payload.set("sizes", PlistArray{PlistValue(Int64(1)), PlistValue(Int64(1) << 40)});
    payload.set("flag", false);
    payload.set("blob", PlistData{{0, 255, 7}});
    auto proxy = c->remoteObjectProxyWithErrorHandler([](const Error&) { ADD_FAILURE(); });
    EXPECT_TRUE(proxy->conformsToProtocol("EchoProtocol"));
    EXPECT_FALSE(proxy->conformsToProtocol("HelperProtocol"));
    proxy->send("echo:reply:", {payload}, [&](const PlistArray& args) {
        bool queue = c->isCurrentQueue();
        bool main = isMainThread();
        s.update([&] {
            got = args;
            onQueue = queue;
            onMain = main;
        });
    });
    ASSERT_TRUE(s.waitFor([&] { return got.has_value(); }));
    EXPECT_EQ(*got, (PlistArray{payload}));
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(onMain);
    EXPECT_FALSE(c->isCurrentQueue());
}

TEST_F(XPCConnectionTest, ReplyBlockSendsOnlyOnce) {
    EchoService service("test.once", [](XPCConnection&, const std::string&, const PlistArray& args,
                                        XPCReplyBlock reply) {
        XPCReplyBlock copy = reply;
        reply(args);
        copy(args);
        reply({PlistValue(Int64(-1))});
    });
    ASSERT_TRUE(service.start());
    auto c = client("test.once");
    c->resume();
    Signal s;
    std::vector<Int64> replies;
    int errors = 0;
    auto proxy =
        c->remoteObjectProxyWithErrorHandler([&](const Error&) { s.update([&] { ++errors; }); });
    for (Int64 i = 1; i <= 3; ++i)
        proxy->send("count:reply:", {i}, [&](const PlistArray& a) {
            s.update([&] { replies.push_back(*a[0].asInteger()); });
        });
    ASSERT_TRUE(s.waitFor([&] { return replies.size() == 3; }));
    // A second reply to an id would have broken the connection; none was sent.
    EXPECT_EQ(replies, (std::vector<Int64>{1, 2, 3}));
    EXPECT_TRUE(c->isValid());
    EXPECT_EQ(errors, 0);
}

TEST_F(XPCConnectionTest, LocalMistakesAndDeadConnectionsCallTheErrorHandlerAtOnce) {
    EchoService service("test.dead", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    auto c = client("test.dead");
    c->resume();
    Signal s;
    std::vector<int> codes;
    auto proxy = c->remoteObjectProxyWithErrorHandler(
        [&](const Error& e) { s.update([&] { codes.push_back(e.code); }); });
    proxy->send("count:reply:", {PlistValue("not an integer")}, [](const PlistArray&) {});
    proxy->send("unknown:", {});
    proxy->send("note:", {PlistValue("x")}, [](const PlistArray&) {});  // no reply block
    ASSERT_TRUE(s.waitFor([&] { return codes.size() == 3; }));
    EXPECT_EQ(codes, (std::vector<int>(3, NSCoderInvalidValueError)));
    EXPECT_TRUE(c->isValid());

    c->invalidate();
    bool replied = false;
    proxy->send("count:reply:", {Int64(1)}, [&](const PlistArray&) { replied = true; });
    ASSERT_TRUE(s.waitFor([&] { return codes.size() == 4; }));
    EXPECT_EQ(codes.back(), NSXPCConnectionInvalid);
    EXPECT_FALSE(replied);
}

TEST_F(XPCConnectionTest, NoListenerAndNoJobInvalidatesWithPendingErrors) {
    auto c = client("test.nobody");
    Signal s;
    int invalidations = 0, interruptions = 0;
    std::vector<int> codes;
    c->setInvalidationHandler([&] { s.update([&] { ++invalidations; }); });
    c->setInterruptionHandler([&] { s.update([&] { ++interruptions; }); });
    auto proxy = c->remoteObjectProxyWithErrorHandler(
        [&](const Error& e) { s.update([&] { codes.push_back(e.code); }); });
    // Sent before resume: queued, then failed when the connect finds nobody.
    proxy->send("count:reply:", {Int64(1)}, [](const PlistArray&) { ADD_FAILURE(); });
    proxy->send("count:reply:", {Int64(2)}, [](const PlistArray&) { ADD_FAILURE(); });
    c->resume();
    ASSERT_TRUE(s.waitFor([&] { return invalidations == 1 && codes.size() == 2; }));
    EXPECT_EQ(codes, (std::vector<int>(2, NSXPCConnectionInvalid)));
    EXPECT_EQ(interruptions, 0);
    EXPECT_FALSE(c->isValid());
}

TEST_F(XPCConnectionTest, ListenerSeesPeerIdentityBeforeAnyMessage) {
    XPCListener listener("test.identity");
    Signal s;
    std::optional<XPCPeerIdentity> seen;
    bool messageDelivered = false;
    int exeFd = -1;
    listener.setDelegate([&](XPCListener& l, std::shared_ptr<XPCConnection> c) {
        EXPECT_EQ(&l, &listener);
        struct stat st;
        int fd = c->peerExecutableDescriptor();
        bool fdMatches =
            fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == c->peerIdentity()->executableInode;
        s.update([&] {
            seen = c->peerIdentity();
            exeFd = fdMatches ? fd : -1;
        });
        c->setExportedInterface(xpctest::echoInterface());
        c->setExportedObject([&](const std::string&, const PlistArray&, XPCReplyBlock) {
            s.update([&] { messageDelivered = true; });
        });
        return false;  // refused: its message must never arrive
    });
    ASSERT_TRUE(listener.resume());
    auto c = client("test.identity");
    c->resume();
    c->remoteObjectProxy()->send("note:", {PlistValue("hello")});
    ASSERT_TRUE(s.waitFor([&] { return seen.has_value(); }));
    EXPECT_EQ(seen->pid, ::getpid());
    EXPECT_EQ(seen->uid, ::geteuid());
    EXPECT_EQ(seen->gid, ::getegid());
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(seen->executablePath, std::string(self, static_cast<size_t>(n)));
    EXPECT_TRUE(seen->boundByPidfd);
    EXPECT_GE(exeFd, 0);

    // A refused client sees its connection end: interrupted, and reconnecting is refused again.
    Signal t;
    int errors = 0;
    auto proxy =
        c->remoteObjectProxyWithErrorHandler([&](const Error&) { t.update([&] { ++errors; }); });
    proxy->send("count:reply:", {Int64(1)}, [](const PlistArray&) {});
    ASSERT_TRUE(t.waitFor([&] { return errors == 1; }));
    EXPECT_FALSE(messageDelivered);
}

TEST_F(XPCConnectionTest, ClientSeesTheServersIdentityOnceConnected) {
    EchoService service("test.server.id", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    auto c = client("test.server.id");
    EXPECT_FALSE(c->peerIdentity());
    c->resume();
    Signal s;
    bool done = false;
    c->remoteObjectProxy()->send("count:reply:", {Int64(1)},
                                 [&](const PlistArray&) { s.update([&] { done = true; }); });
    ASSERT_TRUE(s.waitFor([&] { return done; }));
    ASSERT_TRUE(c->peerIdentity());
    EXPECT_EQ(c->peerIdentity()->pid, ::getpid());
    EXPECT_EQ(c->peerIdentity()->uid, ::geteuid());
}

// ---- hostile peers ----

int rawConnect(const std::string& rootPath, const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = rootPath + "/var/run/xpc/" + name;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the socket (read gives end of file or a reset).
bool closedByServer(int fd) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

std::string frameFor(const std::string& selector, PlistArray args) {
    xpcwire::Frame f;
    f.selector = selector;
    f.id = 1;
    f.args = std::move(args);
    return *xpcwire::encodeFrame(f);
}

TEST_F(XPCConnectionTest, HostileFramesInvalidateTheConnectionWithoutACrash) {
    std::atomic<int> delivered{0};
    EchoService service("test.hostile", [&](XPCConnection&, const std::string&, const PlistArray&,
                                            XPCReplyBlock reply) {
        ++delivered;
        if (reply) reply({PlistValue(Int64(0))});
    });
    ASSERT_TRUE(service.start());

    std::string garbageBody = std::string("\x00\x00\x00\x10", 4) + "0123456789abcdef";
    std::string bigHeader("\x04\x00\x00\x01", 4);  // 64 MiB + 1
    std::string wrongType = frameFor("count:reply:", {PlistValue("seven")});
    std::string unknown = frameFor("rm:", {});
    std::string tooManyArgs = frameFor("note:", {PlistValue("a"), PlistValue("b")});
    std::string reply;  // a reply to a message the server never sent
    {
        xpcwire::Frame f;
        f.type = xpcwire::Frame::Type::reply;
        f.id = 99;
        reply = *xpcwire::encodeFrame(f);
    }
    std::vector<std::pair<const char*, std::string>> cases = {
        {"oversized length", bigHeader},     {"garbage body", garbageBody},
        {"wrong-typed argument", wrongType}, {"unknown selector", unknown},
        {"argument count", tooManyArgs},     {"unsolicited reply", reply},
    };
    int expectedInvalidations = 0;
    for (auto& [what, bytes] : cases) {
        int fd = rawConnect(root.path(), "test.hostile");
        ASSERT_GE(fd, 0) << what;
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(closedByServer(fd)) << what;
        ::close(fd);
        ++expectedInvalidations;
        EXPECT_TRUE(service.signal.waitFor([&] {
            return service.invalidations == expectedInvalidations;
        })) << what;
    }
    EXPECT_EQ(delivered.load(), 0);

    // The listener still serves well-behaved clients.
    auto c = client("test.hostile");
    c->resume();
    Signal s;
    bool done = false;
    c->remoteObjectProxy()->send("count:reply:", {Int64(5)},
                                 [&](const PlistArray&) { s.update([&] { done = true; }); });
    EXPECT_TRUE(s.waitFor([&] { return done; }));
}

TEST_F(XPCConnectionTest, ClientRefusesWrongTypedReply) {
    // A server that answers count:reply: with a string, through its own interface.
    XPCListener rogue("test.rogue");
    rogue.setDelegate([](XPCListener&, std::shared_ptr<XPCConnection> c) {
        XPCInterface lying("EchoProtocol");
        lying.addSelector("count:reply:", {XPCType::integer()}, 1, {XPCType::string()});
        c->setExportedInterface(lying);
        c->setExportedObject([](const std::string&, const PlistArray&, XPCReplyBlock reply) {
            reply({PlistValue("not a number")});
        });
        c->resume();
        return true;
    });
    ASSERT_TRUE(rogue.resume());
    auto c = client("test.rogue");
    Signal s;
    int invalidations = 0;
    std::vector<int> codes;
    c->setInvalidationHandler([&] { s.update([&] { ++invalidations; }); });
    c->resume();
    c->remoteObjectProxyWithErrorHandler([&](const Error& e) {
         s.update([&] { codes.push_back(e.code); });
     })->send("count:reply:", {Int64(1)}, [](const PlistArray&) { ADD_FAILURE(); });
    ASSERT_TRUE(s.waitFor([&] { return invalidations == 1 && codes.size() == 1; }));
    EXPECT_EQ(codes[0], NSXPCConnectionInvalid);
}

// ---- privileged clients ----

class XPCPrivilegedTest : public XPCConnectionTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    }
    void TearDown() override {
        setXPCTreatServersAsNonRootForTesting(false);
        XPCConnectionTest::TearDown();
    }

    // Sends one message on a privileged connection: its reply, or the error code.
    std::pair<bool, int> roundTrip(const std::string& name) {
        auto c = client(name, XPCConnection::Options::privileged);
        c->resume();
        Signal s;
        bool replied = false;
        int code = 0;
        c->remoteObjectProxyWithErrorHandler([&](const Error& e) {
             s.update([&] { code = e.code; });
         })->send("count:reply:", {Int64(1)}, [&](const PlistArray&) {
            s.update([&] { replied = true; });
        });
        EXPECT_TRUE(s.waitFor([&] { return replied || code != 0; }));
        std::lock_guard<std::mutex> lock(s.mutex());
        return {replied, code};
    }
};

TEST_F(XPCPrivilegedTest, RootServerIsUsed) {
    EchoService service("test.root", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    EXPECT_EQ(roundTrip("test.root"), std::make_pair(true, 0));
}

TEST_F(XPCPrivilegedTest, ServerNotRunningAsRootIsRefusedBeforeAnythingIsSent) {
    std::atomic<int> delivered{0};
    EchoService service("test.nonroot", [&](XPCConnection&, const std::string&, const PlistArray&,
                                            XPCReplyBlock reply) {
        ++delivered;
        reply({PlistValue(Int64(1))});
    });
    ASSERT_TRUE(service.start());
    setXPCTreatServersAsNonRootForTesting(true);
    EXPECT_EQ(roundTrip("test.nonroot"), std::make_pair(false, NSXPCConnectionInvalid));
    EXPECT_EQ(delivered.load(), 0);
}

TEST_F(XPCPrivilegedTest, ServiceFolderWritableByOthersIsRefused) {
    EchoService service("test.openfolder", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    std::string folder = root.path() + "/var/run/xpc";
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(roundTrip("test.openfolder"), std::make_pair(false, NSXPCConnectionInvalid));
    ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace platform
