/*
 * Exercises message passing over Unix domain sockets, from name checks and connecting to replies,
 * refusals and invalidation. Most tests run a listener and a client inside the one test process.
 * Others speak the wire format by hand through a raw socket, some from forked children, to send
 * what the normal client would not. A served connection goes through a fixed order: the delegate
 * accepts the peer, the server sends a greeting, the client echoes it, and only then do message
 * frames reach the exported object. Handlers record what they see inside Signal::update, and the
 * test thread blocks in waitFor until the recorded values satisfy its condition.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Launchd/XPCSocket.h"
#include "Platform/XPC/XPCWire.h"
#include "tests/Platform/XPC/XPCTestSupport.h"
#include "tests/support/RawXPC.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ThisProgram.h"

namespace platform {
namespace {

using xpctest::EchoService;
using xpctest::Signal;

// Gives each test its own TempRoot, whose hostRoot() is the prefix of the socket paths the tests
// look at, and ends every connection made through client() when the test is over.
class XPCConnectionTest : public ::testing::Test {
  protected:
    testsupport::TempRoot root;

    // The connection comes back not yet resumed, so a test can install handlers or queue messages
    // before anything is connected. It already has the echo interface set, which decides the
    // selectors and argument types a proxy accepts.
    std::shared_ptr<XPCConnection> client(
        const std::string& name, XPCConnection::Options options = XPCConnection::Options::none) {
        auto c = std::make_shared<XPCConnection>(name, options);
        c->setRemoteObjectInterface(xpctest::echoInterface());
        clients.push_back(c);
        return c;
    }
    // Runs after a failed ASSERT too, so a test that returns early still has its connections
    // ended. Some tests have already invalidated theirs, so invalidate() has to accept a second
    // call.
    void TearDown() override {
        for (auto& c : clients) c->invalidate();
    }
    // Shared ownership keeps each connection alive past the end of the test body, until TearDown
    // has invalidated it.
    std::vector<std::shared_ptr<XPCConnection>> clients;
};

TEST(XPCServiceNameTest, NamesThatCouldLeaveTheServiceFolderAreRefused) {
    struct Case {
        const char* name;
        bool valid;
    };
    // Single dots, dashes and underscores inside a name are fine, but two dots in a row are
    // refused even in the middle, as in "a..b", where they would not climb out of a folder.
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
    // A name of 81 characters made only of an allowed letter fails on its length alone.
    EXPECT_FALSE(isValidMachServiceName(std::string(81, 'a')));
    // The explicit length 5 keeps the NUL and the x after it. Without it the string would end at
    // "nul", which is an ordinary name, and the check would test nothing.
    EXPECT_FALSE(isValidMachServiceName(std::string("nul\0x", 5)));
}

TEST_F(XPCConnectionTest, InvalidNamesNeitherListenNorConnect) {
    XPCListener listener("../escape");
    Error error;
    // The listener reports a bad name at once through its return value and error, while the client
    // below reports it later through its handlers.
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
    // Waits for both the invalidation and the message's error, so the test does not depend on
    // which handler runs first.
    ASSERT_TRUE(s.waitFor([&] { return invalidations == 1 && code != 0; }));
    EXPECT_EQ(code, NSXPCConnectionInvalid);
    struct stat st;
    // From the folder var/run/xpc the name "../escape" would lead to var/run/escape. lstat does
    // not follow links, so even a dangling link there would be noticed.
    EXPECT_NE(::lstat((root.hostRoot() + "/var/run/escape").c_str(), &st), 0);
}

TEST_F(XPCConnectionTest, RoundTripRepliesOnTheConnectionsQueue) {
    EchoService service("test.echo", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    struct stat st;
    // lstat looks at the entry itself, so a link that leads to a socket would not pass the
    // S_ISSOCK check.
    ASSERT_EQ(::lstat((root.hostRoot() + "/var/run/xpc/test.echo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    auto c = client("test.echo");
    c->resume();
    Signal s;
    std::optional<PlistArray> got;
    // Both start at the opposite of what is expected, so a reply block that failed to set them
    // would fail the test.
    bool onQueue = false, onMain = true;
    PlistDict payload;
    payload.set("path", "/Users/alice/Library/Caches/a b");
    // The second number is 1099511627776, which needs more than 32 bits and would come back
    // changed if any step narrowed it.
    payload.set("sizes", PlistArray{PlistValue(Int64(1)), PlistValue(Int64(1) << 40)});
    payload.set("flag", false);
    // The 0 would end the data early if it were treated as a C string, and 255 is not valid UTF-8,
    // so the bytes only survive as binary data.
    payload.set("blob", PlistData{{0, 255, 7}});
    auto proxy = c->remoteObjectProxyWithErrorHandler([](const Error&) { ADD_FAILURE(); });
    EXPECT_TRUE(proxy->conformsToProtocol("EchoProtocol"));
    EXPECT_FALSE(proxy->conformsToProtocol("HelperProtocol"));
    proxy->send("echo:reply:", {payload}, [&](const PlistArray& args) {
        // Both answers depend on the calling thread, so they are taken here in the reply block and
        // not in the test body.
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
    // The counterpart of onQueue: asked from the test's own thread the answer must be no, which
    // shows that isCurrentQueue() does not simply say yes to everyone.
    EXPECT_FALSE(c->isCurrentQueue());
}

TEST_F(XPCConnectionTest, ReplyBlockSendsOnlyOnce) {
    EchoService service("test.once", [](XPCConnection&, const std::string&, const PlistArray& args,
                                        XPCReplyBlock reply) {
        // The copy has to share its used-up state with the original. Of the three calls below only
        // the first may send, whether the later ones come through the copy or through the same
        // block with another value.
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
    // With three messages sent and three replies received, an extra reply or a -1 would show up
    // either in this list or as a call to the error handler.
    ASSERT_TRUE(s.waitFor([&] { return replies.size() == 3; }));
    // A second reply to an id would have broken the connection; none was sent.
    EXPECT_EQ(replies, (std::vector<Int64>{1, 2, 3}));
    EXPECT_TRUE(c->isValid());
    EXPECT_EQ(errors, 0);
}

// An error found on the client's side, before anything is sent, fails only that message and leaves
// the connection usable. After invalidate() the same proxy still works as an object, but each send
// ends in the error handler.
TEST_F(XPCConnectionTest, LocalMistakesAndDeadConnectionsCallTheErrorHandlerAtOnce) {
    EchoService service("test.dead", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    auto c = client("test.dead");
    c->resume();
    Signal s;
    std::vector<int> codes;
    auto proxy = c->remoteObjectProxyWithErrorHandler(
        [&](const Error& e) { s.update([&] { codes.push_back(e.code); }); });
    // Three different mistakes in turn: an argument of the wrong type, a selector the interface
    // does not have, and a reply block for a message that takes none.
    proxy->send("count:reply:", {PlistValue("not an integer")}, [](const PlistArray&) {});
    proxy->send("unknown:", {});
    proxy->send("note:", {PlistValue("x")}, [](const PlistArray&) {});  // no reply block
    ASSERT_TRUE(s.waitFor([&] { return codes.size() == 3; }));
    // The parentheses matter: they build three copies of the code, where braces would build a list
    // of the two values.
    EXPECT_EQ(codes, (std::vector<int>(3, NSCoderInvalidValueError)));
    EXPECT_TRUE(c->isValid());

    c->invalidate();
    bool replied = false;
    // The message itself is correct this time, so the error can only come from the state of the
    // connection.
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
    // The two handlers are counted apart because a connection that never reached a server must
    // report invalidation and not interruption.
    c->setInvalidationHandler([&] { s.update([&] { ++invalidations; }); });
    c->setInterruptionHandler([&] { s.update([&] { ++interruptions; }); });
    auto proxy = c->remoteObjectProxyWithErrorHandler(
        [&](const Error& e) { s.update([&] { codes.push_back(e.code); }); });
    // Sent before resume: queued, then failed when the connect finds nobody.
    proxy->send("count:reply:", {Int64(1)}, [](const PlistArray&) { ADD_FAILURE(); });
    proxy->send("count:reply:", {Int64(2)}, [](const PlistArray&) { ADD_FAILURE(); });
    c->resume();
    // Each of the two queued messages must get its own error, so the wait is for two codes and not
    // just for the invalidation.
    ASSERT_TRUE(s.waitFor([&] { return invalidations == 1 && codes.size() == 2; }));
    EXPECT_EQ(codes, (std::vector<int>(2, NSXPCConnectionInvalid)));
    EXPECT_EQ(interruptions, 0);
    EXPECT_FALSE(c->isValid());
}

// The delegate can read who the peer is while it decides, before the connection is resumed. Client
// and server are the same process here, so the expected identity is the test's own pid, ids and
// executable.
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
        // Compares the inode behind the descriptor with the one in the identity, so that both are
        // known to mean the same file and not merely the same path.
        bool fdMatches =
            fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == c->peerIdentity()->executableInode;
        s.update([&] {
            seen = c->peerIdentity();
            // Stays -1 unless the descriptor matched, so the single check further down covers both
            // a missing descriptor and one for another file.
            exeFd = fdMatches ? fd : -1;
        });
        // The connection is fully set up although it will be refused. Without an exported object
        // no message could be delivered anyway, and messageDelivered would prove nothing.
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
    // readlink does not add a terminating NUL, so the string below is built from the returned
    // length.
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
    // Nothing is known about the server before the connection is made. The reply awaited below
    // shows that it has been, and the identity must be there by then.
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

sockaddr_un serviceAddress(const std::string& rootPath, const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = rootPath + "/var/run/xpc/" + name;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A socket connected as a client of ours connects: its bytes carry its credentials.
int rawConnect(const std::string& rootPath, const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = serviceAddress(rootPath, name);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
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
        // On Linux a Unix socket that is closed with unread data in it gives its peer ECONNRESET
        // instead of an end of file, so a reset counts as closed too.
        if (n < 0) return errno == ECONNRESET;
    }
}

// Builds the bytes of one message, always with id 1. A test that must tell two messages apart
// builds the second frame itself with another id. The encoded result is dereferenced unchecked, so
// the arguments must be encodable.
std::string frameFor(const std::string& selector, PlistArray args) {
    xpcwire::Frame f;
    f.selector = selector;
    f.id = 1;
    f.args = std::move(args);
    return *xpcwire::encodeFrame(f);
}

// Each case gets a fresh connection, sends one bad frame and expects the server to hang up without
// the exported object being called. The same service takes all the cases in turn, which shows that
// one bad connection does not harm the next.
TEST_F(XPCConnectionTest, HostileFramesInvalidateTheConnectionWithoutACrash) {
    std::atomic<int> delivered{0};
    EchoService service("test.hostile", [&](XPCConnection&, const std::string&, const PlistArray&,
                                            XPCReplyBlock reply) {
        ++delivered;
        if (reply) reply({PlistValue(Int64(0))});
    });
    ASSERT_TRUE(service.start());

    // The header is the big-endian length 16 and exactly 16 bytes follow, so the frame is complete
    // and fails on its contents. The explicit 4 is needed because the header begins with NUL
    // bytes.
    std::string garbageBody = std::string("\x00\x00\x00\x10", 4) + "0123456789abcdef";
    // No body follows this header, so the server has to give up on the length alone instead of
    // waiting for the rest.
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
    std::string greeting;  // a second greeting, or one that is not the server's
    {
        xpcwire::Frame f;
        f.type = xpcwire::Frame::Type::greeting;
        // The nonce has the proper length, so the frame is well formed. What is wrong is its
        // value, or that it comes after the exchange is over.
        f.nonce = std::string(xpcwire::kNonceLength, 'x');
        greeting = *xpcwire::encodeFrame(f);
    }
    // A message the server would answer on a properly greeted connection; it is refused only
    // because it arrives where the echo belongs.
    const std::string valid = frameFor("count:reply:", {PlistValue(Int64(5))});
    struct Case {
        const char* what;
        std::string bytes;
        bool echoed;  // whether the client echoed the server's greeting first
    };
    const Case cases[] = {
        {"oversized length", bigHeader, true},
        {"garbage body", garbageBody, true},
        {"wrong-typed argument", wrongType, true},
        {"unknown selector", unknown, true},
        {"argument count", tooManyArgs, true},
        {"unsolicited reply", reply, true},
        {"a second greeting", greeting, true},
        {"a message in place of the echo", valid, false},
        {"an echo of another nonce", greeting, false},
    };
    int expectedInvalidations = 0;
    for (const auto& [what, bytes, echoed] : cases) {
        int fd = rawConnect(root.hostRoot(), "test.hostile");
        ASSERT_GE(fd, 0) << what;
        // answerGreeting completes the exchange, while readFrame takes the greeting off the socket
        // and leaves it unanswered, so that the bytes below stand in the place of the echo.
        if (echoed)
            ASSERT_TRUE(testsupport::answerGreeting(fd)) << what;
        else
            ASSERT_TRUE(testsupport::readFrame(fd)) << what;
        // MSG_NOSIGNAL turns a write to a socket already closed by the server into an error;
        // otherwise SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(closedByServer(fd)) << what;
        ::close(fd);
        ++expectedInvalidations;
        // The count runs on over all cases of the one service, so the third case waits for three
        // invalidations.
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

// Two lower-case digits per byte, so 0x4f becomes "4f". An environment variable cannot hold the
// NUL bytes a frame header contains, hence the detour. The loop variable is unsigned because a
// negative char would index outside the digits.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// In a child only: the program a served client execs, writing one more message on the socket
// it inherited, then waiting for the server to hang up.
TEST(XPCExecChild, DISABLED_WritesAMessage) {
    const char* fd = std::getenv("XPC_EXEC_FD");
    const char* frame = std::getenv("XPC_EXEC_FRAME");
    if (!fd || !frame) GTEST_SKIP() << "run by XPCConnectionTest in a child process";
    std::string bytes;
    // Takes two digits at a time, so "4f" becomes the byte 0x4f; a lone last digit would be
    // ignored.
    for (size_t i = 0; frame[i] && frame[i + 1]; i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(frame + i, 2), nullptr, 16)));
    int socket = std::atoi(fd);
    ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(closedByServer(socket));
}

// The connecting process passed; what counts is who wrote each message: a child it forked,
// or the process itself after an exec of other code (here a copy of this program: another
// file), ends the connection.
TEST_F(XPCConnectionTest, MessagesAreJudgedByTheProcessThatSentThem) {
    // Goes to 1 with the message this process writes, stays there when the forked child writes,
    // then goes to 2 with the message the second child sends before its exec and stays there after
    // it.
    std::atomic<int> delivered{0};
    EchoService service("test.sender", [&](XPCConnection&, const std::string&, const PlistArray&,
                                           XPCReplyBlock reply) {
        ++delivered;
        if (reply) reply({PlistValue(Int64(0))});
    });
    ASSERT_TRUE(service.start());
    const std::string message = frameFor("count:reply:", {PlistValue(Int64(1))});
    auto readReply = [](int fd) {
        char buf[256];
        return ::recv(fd, buf, sizeof buf, 0) > 0;
    };

    int fd = rawConnect(root.hostRoot(), "test.sender");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::answerGreeting(fd));
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
    // Waiting for the reply makes sure the first message was served before the fork, so the count
    // of 1 below cannot be the child's message.
    ASSERT_TRUE(readReply(fd));
    // The child shares the connected socket and writes the same bytes that were just served. It
    // leaves through _exit so that it does not run the parent's exit handlers or flush its copied
    // output buffers.
    pid_t child = ::fork();
    if (child == 0) {
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
    EXPECT_TRUE(service.signal.waitFor([&] { return service.invalidations == 1; }));
    EXPECT_EQ(delivered.load(), 1) << "the forked child's message was served";

    // Everything the child needs is made before the fork: it only calls the system.
    const sockaddr_un addr = serviceAddress(root.hostRoot(), "test.sender");
    // A number fixed in advance lets the environment string be built before the fork. dup2 puts
    // the socket there, and the duplicate has no close-on-exec flag, so it stays open in the new
    // program.
    const int childFd = 100;
    std::string fdVariable = "XPC_EXEC_FD=" + std::to_string(childFd);
    std::string frameVariable = "XPC_EXEC_FRAME=" + hex(message);
    std::string filter = "--gtest_filter=XPCExecChild.DISABLED_WritesAMessage";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string other = testsupport::copyOfThisProgram(root.hostRoot() + "/other-program");
    ASSERT_FALSE(other.empty());
    char* argv[] = {other.data(), filter.data(), disabled.data(), nullptr};
    char* envp[] = {fdVariable.data(), frameVariable.data(), nullptr};
    child = ::fork();
    if (child == 0) {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        int on = 1;
        char buf[256];
        // The child first gets a message answered under the original program, so its connection is
        // known to be good when the exec happens. Status 126 means one of these steps failed, 127
        // that the exec did.
        if (s < 0 || ::dup2(s, childFd) < 0 ||
            ::setsockopt(childFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            ::connect(childFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            !testsupport::answerGreeting(childFd) ||
            ::send(childFd, message.data(), message.size(), MSG_NOSIGNAL) <= 0 ||
            ::recv(childFd, buf, sizeof buf, 0) <= 0)
            ::_exit(126);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Zero means the program started by the exec managed to write its message and then saw the
    // server hang up.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(service.signal.waitFor([&] { return service.invalidations == 2; }));
    EXPECT_EQ(delivered.load(), 2) << "the message written after the exec was served";
}

// The server speaks first, once its delegate has accepted the peer: whatever the peer wrote
// before that (a process that exec'd a checked program after writing, say) is dropped, and the
// connection serves only what follows the echo of the greeting.
TEST_F(XPCConnectionTest, BytesWrittenBeforeTheGreetingAreNeverServed) {
    Signal s;
    bool written = false;
    std::vector<Int64> served;
    XPCListener listener("test.greeting");
    listener.setDelegate([&](XPCListener&, std::shared_ptr<XPCConnection> c) {
        // The check takes until the peer has written its early message.
        EXPECT_TRUE(s.waitFor([&] { return written; }));
        c->setExportedInterface(xpctest::echoInterface());
        c->setExportedObject([&](const std::string&, const PlistArray& args, XPCReplyBlock reply) {
            s.update([&] { served.push_back(*args[0].asInteger()); });
            if (reply) reply({args[0]});
        });
        c->resume();
        return true;
    });
    ASSERT_TRUE(listener.resume());

    int fd = rawConnect(root.hostRoot(), "test.greeting");
    ASSERT_GE(fd, 0);
    const std::string early = frameFor("count:reply:", {PlistValue(Int64(1))});
    ASSERT_EQ(::send(fd, early.data(), early.size(), MSG_NOSIGNAL), ssize_t(early.size()));
    // Releases the delegate, which has been waiting since the connect. Only after this can the
    // greeting that the next line reads be sent.
    s.update([&] { written = true; });
    ASSERT_TRUE(testsupport::answerGreeting(fd));
    xpcwire::Frame late;
    late.selector = "count:reply:";
    // Different from the early message's id, so the first answer on the socket tells which of the
    // two messages was served.
    late.id = 2;
    late.args = {PlistValue(Int64(2))};
    const std::string bytes = *xpcwire::encodeFrame(late);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    auto answer = testsupport::readFrame(fd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, xpcwire::Frame::Type::reply);
    EXPECT_EQ(answer->id, 2);
    ::close(fd);
    // The served list is filled from the connection's side, so it is read under the Signal's lock.
    std::lock_guard<std::mutex> lock(s.mutex());
    EXPECT_EQ(served, std::vector<Int64>{2});
    listener.invalidate();
}

// ---- namespaces and refusals ----

// What the forging child reports: its message served (1), the connection ended unserved (0),
// a refusal in place of the greeting (2), or a failure to set the namespaces up (77).
constexpr int kForgedServed = 1, kForgedRefused = 2, kNoNamespaces = 77;

// In a child of the test: a user and pid namespace of its own, whose first process connects and
// forks a sender; the sender, which owns that pid namespace through its user namespace, names
// the connecting process in the credentials of everything it writes. Only system calls.
[[noreturn]] void forgeFromOwnNamespaces(const sockaddr_un& addr, const std::string& message) {
    // The new pid namespace applies only to children made afterwards, not to the caller itself,
    // which is why the first fork is needed before connecting.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(kNoNamespaces);
    // The whole text must go in with one write, since the kernel takes an id map only once. A
    // short write therefore counts as failure.
    auto put = [](const char* file, const char* text) {
        int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
        if (fd >= 0) ::close(fd);
        return ok;
    };
    // The order matters: a process without privileges outside the namespace may write gid_map only
    // after setgroups is denied. "0 0 1" maps a single id, 0 inside to 0 outside; if the kernel
    // refuses that, the test is skipped.
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 0 1") ||
        !put("/proc/self/gid_map", "0 0 1"))
        ::_exit(kNoNamespaces);
    // Passes on the child's exit code, or 126 if a signal ended it. A wait interrupted by a signal
    // is started again.
    auto waitFor = [](pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
    };
    pid_t first = ::fork();
    if (first < 0) ::_exit(kNoNamespaces);
    if (first > 0) ::_exit(waitFor(first));
    // pid 1 of the new namespace: the peer the service checks.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        ::_exit(126);
    // Taken before the fork, so the sender holds the pid of the process that connected and not its
    // own.
    const pid_t peer = ::getpid();
    pid_t sender = ::fork();
    if (sender < 0) ::_exit(126);
    if (sender > 0) ::_exit(waitFor(sender));
    // Without a limit a silent server would leave all three processes waiting. A timeout ends the
    // read below with exit code 0, the same as a closed connection.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    static char frame[2048];
    // Reads the 4 header bytes first, then the body. A header of 00 00 00 50 gives 80, so want
    // grows from 4 to 84. Asking for no more than want - have makes have stop at exactly 4, where
    // the length is worked out.
    size_t have = 0, want = 4;
    while (have < want) {
        ssize_t n = ::recv(fd, frame + have, want - have, 0);
        if (n <= 0) ::_exit(0);
        have += static_cast<size_t>(n);
        if (have == 4) {
            const auto* h = reinterpret_cast<const unsigned char*>(frame);
            want = 4 + ((size_t(h[0]) << 24) | (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3]);
            // A frame that would not fit the buffer counts as a failure of the test's own setup,
            // not as an answer from the server.
            if (want > sizeof frame) ::_exit(126);
        }
    }
    // The word is looked for in the raw bytes instead of decoding the frame, which keeps this
    // forked process to simple calls.
    if (::memmem(frame, have, "refusal", 7)) ::_exit(kForgedRefused);
    // The frame just read is sent back unchanged as the echo, followed by the message, both in the
    // name of the connecting process. If either cannot be sent, the connection has ended without
    // serving anything.
    if (!testsupport::sendWithCredentials(fd, frame, have, peer, 0, 0) ||
        !testsupport::sendWithCredentials(fd, message.data(), message.size(), peer, 0, 0))
        ::_exit(0);
    char reply[256];
    ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 ? kForgedServed : 0);
}

// A peer that owns a pid namespace through a user namespace of its own could have any process
// in it speak in its name: the service refuses it before the greeting, and says why.
TEST_F(XPCConnectionTest, APeerInAUserAndPidNamespaceOfItsOwnIsRefusedBeforeAnyoneSpeaksForIt) {
    std::atomic<int> delivered{0};
    EchoService service("test.namespaces", [&](XPCConnection&, const std::string&,
                                               const PlistArray&, XPCReplyBlock reply) {
        ++delivered;
        if (reply) reply({PlistValue(Int64(0))});
    });
    ASSERT_TRUE(service.start());
    const sockaddr_un addr = serviceAddress(root.hostRoot(), "test.namespaces");
    const std::string message = frameFor("count:reply:", {PlistValue(Int64(1))});
    pid_t child = ::fork();
    // The function never returns, so the child cannot run on into the assertions below as a second
    // copy of the test.
    if (child == 0) forgeFromOwnNamespaces(addr, message);
    ASSERT_GT(child, 0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Must come before the checks below: without the namespaces nobody connected, so there is no
    // refusal to look for and no invalidation to wait for.
    if (WEXITSTATUS(status) == kNoNamespaces)
        GTEST_SKIP() << "the kernel lets no process here make a user and pid namespace";
    EXPECT_EQ(WEXITSTATUS(status), kForgedRefused);
    EXPECT_EQ(delivered.load(), 0);
    EXPECT_TRUE(service.signal.waitFor([&] { return service.invalidations == 1; }));
}

// The same refusal where the kernel allows no such namespaces: the seam shows every peer as
// foreign, and the client hears why.
TEST_F(XPCConnectionTest, APeerInOtherNamespacesHearsWhyItIsRefused) {
    std::atomic<int> delivered{0};
    EchoService service("test.foreign", [&](XPCConnection&, const std::string&, const PlistArray&,
                                            XPCReplyBlock) { ++delivered; });
    ASSERT_TRUE(service.start());
    // The switch holds for the whole process, so it is set before the client resumes and cleared
    // as soon as the error has arrived.
    setXPCPeersInForeignNamespacesForTesting(true);
    auto c = client("test.foreign");
    c->resume();
    Signal s;
    std::vector<Error> errors;
    auto proxy = c->remoteObjectProxyWithErrorHandler(
        [&](const Error& e) { s.update([&] { errors.push_back(e); }); });
    proxy->send("count:reply:", {Int64(1)}, [](const PlistArray&) {});
    // EXPECT and not ASSERT, because a return at this point would skip the next line and leave the
    // switch on for the tests that follow.
    EXPECT_TRUE(s.waitFor([&] { return errors.size() == 1; }));
    setXPCPeersInForeignNamespacesForTesting(false);
    std::lock_guard<std::mutex> lock(s.mutex());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, NSXPCConnectionInvalid);
    EXPECT_EQ(errors[0].localizedDescription, kXPCForeignNamespacesRefusal);
    EXPECT_EQ(delivered.load(), 0);
}

// A server that will not serve a peer says why in place of the greeting; the client gives the
// text to every message's error and ends the connection. Later (a frame the server would not
// take) a refusal ends the connection the same way.
TEST_F(XPCConnectionTest, ARefusalSaysWhyAndEndsTheConnection) {
    XPCListener listener("test.refusal");
    listener.setDelegate([](XPCListener&, std::shared_ptr<XPCConnection> c) {
        c->refuse("not an administrator");
        return false;
    });
    ASSERT_TRUE(listener.resume());
    auto c = client("test.refusal");
    c->resume();
    Signal s;
    std::vector<Error> errors;
    auto proxy = c->remoteObjectProxyWithErrorHandler(
        [&](const Error& e) { s.update([&] { errors.push_back(e); }); });
    proxy->send("count:reply:", {Int64(1)}, [](const PlistArray&) {});
    ASSERT_TRUE(s.waitFor([&] { return errors.size() == 1; }));
    // Later messages fail at once, with the same reason.
    proxy->send("note:", {PlistValue("again")});
    ASSERT_TRUE(s.waitFor([&] { return errors.size() == 2; }));
    {
        // The inner scope gives the lock back before s is used again for the late refusal.
        std::lock_guard<std::mutex> lock(s.mutex());
        for (const auto& e : errors) {
            EXPECT_EQ(e.code, NSXPCConnectionInvalid);
            EXPECT_EQ(e.localizedDescription, "not an administrator");
        }
    }
    EXPECT_FALSE(c->isValid());
    // What reaches the socket: the refusal frame alone, then the end.
    int fd = rawConnect(root.hostRoot(), "test.refusal");
    ASSERT_GE(fd, 0);
    // Reads as a plain socket client to see the frames themselves: the first one is already the
    // refusal, with no greeting before it.
    auto first = testsupport::readFrame(fd);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, xpcwire::Frame::Type::refusal);
    EXPECT_EQ(first->text, "not an administrator");
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
    listener.invalidate();

    // A server of our own making that greets first and refuses after.
    auto dir = xpc_detail::openServiceDirectory(true);
    ASSERT_TRUE(dir.ok()) << dir.error().text;
    auto bound = xpc_detail::listenService(dir->get(), "test.late-refusal");
    ASSERT_TRUE(bound.ok()) << bound.error().text;
    // Takes over the listening socket. Setting its status flags to 0 clears O_NONBLOCK, so accept4
    // in the thread below waits for the client instead of failing at once.
    UniqueFd server = std::move(bound->socket);
    ::fcntl(server.get(), F_SETFL, 0);
    std::thread serve([&] {
        int peer = ::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        ::fcntl(peer, F_SETFL, 0);
        xpcwire::Frame refusal;
        refusal.type = xpcwire::Frame::Type::refusal;
        refusal.text = "too late";
        auto bytes = *xpcwire::encodeFrame(refusal);
        // Sent only once the greeting exchange has worked, so the client is past the point where
        // the first half of the test was refused.
        if (testsupport::greetClient(peer)) ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char buf[256];
        // Keeps the socket open and empties it until the client hangs up, so the client reads the
        // refusal rather than a reset caused by unread data.
        while (::recv(peer, buf, sizeof buf, 0) > 0) {
        }
        ::close(peer);
    });
    auto late = client("test.late-refusal");
    late->resume();
    Error seen;
    bool failed = false;
    late->remoteObjectProxyWithErrorHandler([&](const Error& e) {
            // The error and the flag change in one update, so a waiter that sees failed also sees
            // the complete error.
            s.update([&] {
                seen = e;
                failed = true;
            });
        })
        ->send("count:reply:", {Int64(1)}, [](const PlistArray&) {});
    EXPECT_TRUE(s.waitFor([&] { return failed; }));
    // Has to come before the join: the server thread leaves its read loop only when the client's
    // end closes, even if the refusal never arrived.
    late->invalidate();
    serve.join();
    std::lock_guard<std::mutex> lock(s.mutex());
    EXPECT_EQ(seen.code, NSXPCConnectionInvalid);
    EXPECT_EQ(seen.localizedDescription, "too late");
    EXPECT_FALSE(late->isValid());
}

// A reply past the receiver's decoded budget arrives in parts, whole.
TEST_F(XPCConnectionTest, AReplyPastOneFrameArrivesInParts) {
    constexpr int kEntries = 120000;
    EchoService service("test.parts", [](XPCConnection&, const std::string&, const PlistArray&,
                                         XPCReplyBlock reply) {
        PlistDict big;
        // Each entry is a small dictionary under its own path, which makes the reply large through
        // its number of values and not through a few long strings.
        for (int i = 0; i < kEntries; ++i) {
            PlistDict item;
            item.set("DeleteStatus", Int64(1));
            big.set("/Users/alice/gone/" + std::to_string(i), PlistValue(std::move(item)));
        }
        if (reply) reply({PlistValue(std::move(big))});
    });
    ASSERT_TRUE(service.start());
    auto c = client("test.parts");
    c->resume();
    Signal s;
    std::optional<std::size_t> entries;
    // An error also fills entries, with 0, so a failure ends the wait at once and then differs
    // from the expected 120000.
    c->remoteObjectProxyWithErrorHandler([&](const Error&) { s.update([&] { entries = 0; }); })
        ->send("echo:reply:", {PlistValue(Int64(0))}, [&](const PlistArray& args) {
            // An empty reply or one that is not a dictionary counts as 0 entries too, so it fails
            // the comparison instead of reading through a null pointer.
            const PlistDict* d = args.empty() ? nullptr : args[0].asDict();
            s.update([&] { entries = d ? d->size() : 0; });
        });
    // Given a far longer limit than the other waits because the whole reply has to be built,
    // encoded, sent and decoded first.
    ASSERT_TRUE(s.waitFor([&] { return entries.has_value(); }, std::chrono::seconds(300)));
    EXPECT_EQ(*entries, std::size_t(kEntries));
    xpctest::invalidateAndDrain(*c);
}

TEST_F(XPCConnectionTest, ClientRefusesWrongTypedReply) {
    // A server that answers count:reply: with a string, through its own interface.
    XPCListener rogue("test.rogue");
    rogue.setDelegate([](XPCListener&, std::shared_ptr<XPCConnection> c) {
        XPCInterface lying("EchoProtocol");
        // The server's own interface declares the reply as a string, so its side lets the value
        // pass. The client's echo interface expects an integer, which leaves the client as the one
        // that must catch it.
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
    // The pending message must end in its error handler and not in the reply block, and the wrong
    // type must end the whole connection, not just this one message.
    ASSERT_TRUE(s.waitFor([&] { return invalidations == 1 && codes.size() == 1; }));
    EXPECT_EQ(codes[0], NSXPCConnectionInvalid);
}

// ---- privileged clients ----

class XPCPrivilegedTest : public XPCConnectionTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    }
    // Also runs when SetUp has skipped the test. The switch is cleared whether or not the test set
    // it, and the base version is called by name because this override would otherwise leave the
    // clients alive.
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

// The server does run as root, and the switch makes the client take it for one that does not. The
// count shows that the message was held back by the client, not merely left without a reply.
TEST_F(XPCPrivilegedTest, ServerNotRunningAsRootIsRefusedBeforeAnythingIsSent) {
    std::atomic<int> delivered{0};
    EchoService service("test.nonroot", [&](XPCConnection&, const std::string&, const PlistArray&,
                                            XPCReplyBlock reply) {
        ++delivered;
        reply({PlistValue(Int64(1))});
    });
    ASSERT_TRUE(service.start());
    // Set before the client connects, since the server is judged on connecting; TearDown clears
    // it.
    setXPCTreatServersAsNonRootForTesting(true);
    EXPECT_EQ(roundTrip("test.nonroot"), std::make_pair(false, NSXPCConnectionInvalid));
    EXPECT_EQ(delivered.load(), 0);
}

TEST_F(XPCPrivilegedTest, ServiceFolderWritableByOthersIsRefused) {
    EchoService service("test.openfolder", xpctest::echoBack);
    ASSERT_TRUE(service.start());
    std::string folder = root.hostRoot() + "/var/run/xpc";
    // Done after the service has started, so the listener and its socket are in order and the
    // folder's mode is the one thing that can turn the client away.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(roundTrip("test.openfolder"), std::make_pair(false, NSXPCConnectionInvalid));
    ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace platform
