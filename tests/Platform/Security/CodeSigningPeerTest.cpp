// A real XPC listener checking real child processes: copies of this test program, one signed
// as the application, others not or as another one. The child side is the disabled test below,
// run only in those children.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Security/PeerRuntime.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCListener.h"
#include "tests/Platform/Security/CodeSigningTestSupport.h"
#include "tests/Platform/XPC/XPCTestSupport.h"
#include "tests/support/ThisProgram.h"

extern char** environ;

namespace platform {
namespace {

using codesigntest::klarevoIdentity;
using xpctest::Signal;

constexpr const char* kRootVariable = "CODESIGNING_PEER_ROOT";
constexpr const char* kServiceVariable = "CODESIGNING_PEER_SERVICE";
constexpr const char* kActionVariable = "CODESIGNING_PEER_ACTION";
constexpr const char* kService = "test.codesigning.peer";

// What a child does to itself before it connects: "load:<library>" maps a library, "traced"
// has a process of its own trace it. The tracer, if any, is returned to be ended afterwards.
pid_t prepareChild(const std::string& action) {
    if (action.rfind("load:", 0) == 0) {
        EXPECT_TRUE(::dlopen(action.substr(5).c_str(), RTLD_NOW)) << ::dlerror();
    } else if (action == "as-user" || action == "as-user-dumpable") {
        // Another account than the listener's, non-dumpable as the signed programs make
        // themselves, or left dumpable: then any program of that account could rewrite it.
        constexpr uid_t kUser = 4246;
        EXPECT_EQ(::setgroups(0, nullptr), 0);
        EXPECT_EQ(::setresgid(kUser, kUser, kUser), 0);
        EXPECT_EQ(::setresuid(kUser, kUser, kUser), 0);
        EXPECT_EQ(::prctl(PR_SET_DUMPABLE, action == "as-user" ? 0 : 1), 0);
    } else if (action == "traced") {
        pid_t tracer = testsupport::traceThisProcess();
        EXPECT_GT(tracer, 0) << "could not be traced";
        return tracer;
    }
    return 0;
}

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
    const char* action = std::getenv(kActionVariable);
    pid_t tracer = prepareChild(action ? action : "");
    auto c = std::make_shared<XPCConnection>(service);
    c->setRemoteObjectInterface(pingInterface());
    c->resume();
    Signal s;
    bool answered = false, failed = false;
    c->remoteObjectProxyWithErrorHandler([&](const Error&) {
         s.update([&] { failed = true; });
     })->send("ping:reply:", {PlistValue("ping")}, [&](const PlistArray& args) {
        s.update([&] { answered = args.size() == 1 && args[0] == PlistValue("pong"); });
    });
    EXPECT_TRUE(s.waitFor([&] { return answered || failed; }));
    xpctest::invalidateAndDrain(*c);
    testsupport::endTracer(tracer);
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
    int runChild(const std::string& hostPath, const std::string& logName,
                 std::vector<std::string> environment = {}) {
        environment.push_back(std::string(kRootVariable) + "=" + root().hostRoot());
        environment.push_back(std::string(kServiceVariable) + "=" + kService);
        return testsupport::runDisabledTestIn(hostPath,
                                              "CodeSigningPeerChild.DISABLED_AsksTheService",
                                              environment, host("/" + logName));
    }
};

TEST_F(CodeSigningPeerTest, OnlyTheSignedApplicationIsAccepted) {
    trustPlatformRoot();
    std::string signedPath = copyOfSelf(kExecutable);
    std::string why;
    ASSERT_TRUE(signExecutable(signedPath, klarevoIdentity(), trusted, &why)) << why;
    std::string unsignedPath = copyOfSelf("/Applications/Unsigned/Klarevo");
    std::string otherPath = copyOfSelf("/Applications/Other.app/Contents/MacOS/Other");
    CodeIdentity other = klarevoIdentity();
    other.identifier = "com.velmora.Other";
    ASSERT_TRUE(signExecutable(otherPath, other, trusted, &why)) << why;
    // The same, as the installers leave it: no account but root can read it.
    std::string installedPath = copyOfSelf("/Applications/Installed.app/Contents/MacOS/Klarevo");
    ASSERT_TRUE(signExecutable(installedPath, klarevoIdentity(), trusted, &why)) << why;
    ASSERT_TRUE(testsupport::makeInstalledStyle(installedPath));
    std::string strangerPath = copyOfSelf("/Applications/Stranger/Klarevo");
    ASSERT_TRUE(signExecutable(strangerPath, klarevoIdentity(), codesigntest::newKey(), &why));

    struct Verdict {
        pid_t pid;
        bool accepted;
        std::string why;
    };
    Signal s;
    std::vector<Verdict> verdicts;  // guarded by s
    std::vector<std::shared_ptr<XPCConnection>> accepted;
    int invalidations = 0;
    XPCListener listener(kService);
    listener.setDelegate([&](XPCListener&, std::shared_ptr<XPCConnection> c) {
        std::string reason;
        bool ok = peerSatisfiesRequirement(*c, codesigntest::kAuthorizedClients, &reason);
        s.update([&] { verdicts.push_back({c->peerIdentity()->pid, ok, reason}); });
        if (!ok) return false;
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

    // A library anyone could have written: in a folder others may write.
    mkdir("/Users/Shared");
    chmod("/Users/Shared", 0777);
    std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1",
                               host("/Users/Shared/libinjected.so"));
    struct Child {
        const char* what;
        std::string path;
        bool admitted;
        const char* reason;  // part of the refusal's text
        std::vector<std::string> environment;
    };
    const Child children[] = {
        {"unsigned", unsignedPath, false, "unsigned", {}},
        {"signed as another application", otherPath, false, "does not satisfy", {}},
        {"signed by an untrusted key", strangerPath, false, "not a trusted anchor", {}},
        {"with a loader variable",
         signedPath,
         false,
         "LD_LIBRARY_PATH",
         {"LD_LIBRARY_PATH=/Users/Shared"}},
        {"with an injected library",
         signedPath,
         false,
         "libinjected.so",
         {std::string(kActionVariable) + "=load:" + host("/Users/Shared/libinjected.so")}},
        {"traced", signedPath, false, "traced", {std::string(kActionVariable) + "=traced"}},
        {"another account, dumpable",
         signedPath,
         false,
         "the client can be changed by other programs",
         {std::string(kActionVariable) + "=as-user-dumpable"}},
        {"another account, not dumpable, its program readable to it",
         signedPath,
         false,
         kReadableProgramReason,
         {std::string(kActionVariable) + "=as-user"}},
        {"another account, not dumpable",
         installedPath,
         true,
         "",
         {std::string(kActionVariable) + "=as-user"}},
        {"signed as the application", signedPath, true, "", {}},
    };
    size_t n = 0;
    for (const auto& child : children) {
        std::string log = "child-" + std::to_string(n) + ".log";
        int status = runChild(child.path, log, child.environment);
        EXPECT_EQ(status == 0, child.admitted) << child.what << ": " << read("/" + log);
        ++n;
        std::lock_guard<std::mutex> lock(s.mutex());
        ASSERT_GE(verdicts.size(), n) << child.what << ": the listener saw no connection";
        EXPECT_EQ(verdicts.back().accepted, child.admitted) << child.what;
        EXPECT_NE(verdicts.back().why.find(child.reason), std::string::npos)
            << child.what << ": " << verdicts.back().why;
    }
    // The accepted children hung up when they were done; the service kept serving after
    // refusals.
    EXPECT_TRUE(s.waitFor([&] { return invalidations == 2; }));
    listener.invalidate();
}

}  // namespace
}  // namespace platform
