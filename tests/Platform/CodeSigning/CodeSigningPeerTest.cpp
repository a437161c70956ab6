// A real XPC listener checking real child processes: copies of this test program, one signed
// as the application, others not or as another one. The child side is the disabled test below,
// run only in those children.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCListener.h"
#include "tests/Platform/CodeSigning/CodeSigningTestSupport.h"
#include "tests/support/ThisProgram.h"
#include "tests/Platform/XPC/XPCTestSupport.h"

extern char** environ;

namespace platform {
namespace {

using codesigntest::klarevoIdentity;
using xpctest::Signal;

constexpr const char* kRootVariable = "CODESIGNING_PEER_ROOT";
constexpr const char* kServiceVariable = "CODESIGNING_PEER_SERVICE";
constexpr const char* kService = "test.codesigning.peer";

// Shared by both ends: the child sets it as the remote interface and the listener as the exported
// one, so the selector and its argument types can't drift apart.
XPCInterface pingInterface() {
    XPCInterface iface("PingProtocol");
    iface.addSelector("ping:reply:", {XPCType::string()}, 1, {XPCType::string()});
    return iface;
}

// In a child only: connects to the service and passes when it answers.
TEST(CodeSigningPeerChild, DISABLED_AsksTheService) {
    const char* root = std::getenv(kRootVariable);
    const char* service = std::getenv(kServiceVariable);
    if (!root || !service) GTEST_SKIP() << "run by CodeSigningPeerTest in a child process";
    ASSERT_TRUE(setFileSystemRoot(root));
    auto c = std::make_shared<XPCConnection>(service);
    c->setRemoteObjectInterface(pingInterface());
    c->resume();
    Signal s;
    // Both flags are written by callbacks through s and read in the wait below. Either one ends
    // that wait, so a refused child finishes as soon as its error handler runs.
    bool answered = false, failed = false;
    c->remoteObjectProxyWithErrorHandler([&](const Error&) {
         s.update([&] { failed = true; });
     })->send("ping:reply:", {PlistValue("ping")}, [&](const PlistArray& args) {
        s.update([&] { answered = args.size() == 1 && args[0] == PlistValue("pong"); });
    });
    EXPECT_TRUE(s.waitFor([&] { return answered || failed; }));
    // The callbacks hold s and both flags by reference, so the connection is wound down before
    // these go out of scope.
    xpctest::invalidateAndDrain(*c);
    EXPECT_TRUE(answered);
}

class CodeSigningPeerTest : public codesigntest::CodeSigningFixture {
  protected:
    // A copy of this program at `logical`; its host path.
    std::string copyOfSelf(const std::string& logical) {
        return testsupport::copyOfThisProgram(host(logical));
    }

    // Runs the child side in the program at `hostPath`; its exit status (-1 when it did not
    // exit normally).
    int runChild(const std::string& hostPath, const std::string& logName) {
        // The child learns its root and service name from the environment alone. Its output goes
        // to a log under the root, which the test prints when the exit status is unexpected.
        return testsupport::runDisabledTestIn(
            hostPath, "CodeSigningPeerChild.DISABLED_AsksTheService",
            {std::string(kRootVariable) + "=" + root().hostRoot(),
             std::string(kServiceVariable) + "=" + kService},
            host("/" + logName));
    }
};

TEST_F(CodeSigningPeerTest, OnlyTheSignedApplicationIsAccepted) {
    trustPlatformRoot();
    std::string signedPath = copyOfSelf(kExecutable);
    std::string why;
    ASSERT_TRUE(signExecutable(signedPath, klarevoIdentity(), trusted, &why)) << why;
    std::string unsignedPath = copyOfSelf("/Applications/Unsigned/Klarevo");
    std::string otherPath = copyOfSelf("/Applications/Other.app/Contents/MacOS/Other");
    // The same identity and trusted key but for the identifier, so this refusal must come from the
    // requirement and not from the signature's key.
    CodeIdentity other = klarevoIdentity();
    other.identifier = "com.velmora.Other";
    ASSERT_TRUE(signExecutable(otherPath, other, trusted, &why)) << why;
    // The reverse case: the right identity signed with a fresh key, so the refusal must come from
    // the trust anchor.
    std::string strangerPath = copyOfSelf("/Applications/Stranger/Klarevo");
    ASSERT_TRUE(signExecutable(strangerPath, klarevoIdentity(), codesigntest::newKey(), &why));

    struct Verdict {
        pid_t pid;
        bool accepted;
        std::string why;
    };
    Signal s;
    std::vector<Verdict> verdicts;  // guarded by s
    // Holds a reference to each accepted connection for the rest of the test.
    std::vector<std::shared_ptr<XPCConnection>> accepted;
    int invalidations = 0;
    XPCListener listener(kService);
    listener.setDelegate([&](XPCListener&, std::shared_ptr<XPCConnection> c) {
        std::string reason;
        bool ok = peerSatisfiesRequirement(*c, codesigntest::kAuthorizedClients, &reason);
        // Recorded before the delegate answers and for refusals as well, so each child that
        // reaches the listener leaves a verdict.
        s.update([&] { verdicts.push_back({c->peerIdentity()->pid, ok, reason}); });
        if (!ok) return false;
        // The interface, object and invalidation handler are set before resume, because messages
        // may arrive as soon as the connection is resumed.
        c->setExportedInterface(pingInterface());
        c->setExportedObject([](const std::string&, const PlistArray&, XPCReplyBlock reply) {
            if (reply) reply({PlistValue("pong")});
        });
        c->setInvalidationHandler([&] { s.update([&] { ++invalidations; }); });
        s.update([&] { accepted.push_back(c); });
        c->resume();
        return true;
    });
    ASSERT_TRUE(listener.resume());

    struct Child {
        const char* what;
        std::string path;
        bool admitted;
        // An empty reason is found in any text, so the admitted child passes this check whatever
        // its verdict says.
        const char* reason;  // part of the refusal's text
    };
    const Child children[] = {
        {"unsigned", unsignedPath, false, "unsigned"},
        {"signed as another application", otherPath, false, "does not satisfy"},
        {"signed by an untrusted key", strangerPath, false, "not a trusted anchor"},
        {"signed as the application", signedPath, true, ""},
    };
    // Children run one after another, and n counts those finished. The first child logs to
    // child-0.log, then n becomes 1 and at least one verdict must exist, which also makes
    // verdicts.back() valid and this child's own.
    size_t n = 0;
    for (const auto& child : children) {
        std::string log = "child-" + std::to_string(n) + ".log";
        int status = runChild(child.path, log);
        // A child that crashed (-1) also counts as not admitted here, so the verdict checks that
        // follow are what tells a real refusal from a child that never connected.
        EXPECT_EQ(status == 0, child.admitted) << child.what << ": " << read("/" + log);
        ++n;
        // Verdicts are read here outside s.update, so the mutex of s is taken directly, and held
        // to the end of the iteration.
        std::lock_guard<std::mutex> lock(s.mutex());
        ASSERT_GE(verdicts.size(), n) << child.what << ": the listener saw no connection";
        EXPECT_EQ(verdicts.back().accepted, child.admitted) << child.what;
        EXPECT_NE(verdicts.back().why.find(child.reason), std::string::npos)
            << child.what << ": " << verdicts.back().why;
    }
    // The accepted child hung up when it was done; the service kept serving after refusals.
    EXPECT_TRUE(s.waitFor([&] { return invalidations == 1; }));
    listener.invalidate();
}

}  // namespace
}  // namespace platform
