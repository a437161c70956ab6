// The built program, started through the launchd stand-in inside a temporary root, with real
// clients: this test process (unsigned) and copies of this test program as child processes,
// signed as the application or by a key nobody trusts. The child side is the disabled test
// below, run only in those children.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/Security/CodeSigning.h"
#include "Platform/XPC/XPCConnection.h"
#include "Quorvex/HelperProtocol.h"
#include "tests/Quorvex/QuorvexTestSupport.h"
#include "tests/support/Signal.h"
#include "tests/support/ThisProgram.h"

extern char** environ;

namespace quorvextest {
namespace {

using testsupport::eventually;

using platform::PlistArray;
using platform::PlistValue;

constexpr const char* kRootVariable = "QUORVEX_CLIENT_ROOT";
constexpr const char* kActionVariable = "QUORVEX_CLIENT_ACTION";
constexpr const char* kClientPath = "/Applications/Klarevo.app/Contents/MacOS/Klarevo";
constexpr const char* kStrangerPath = "/Applications/Stranger/Klarevo";

// Asks the service for its version; the answer, or nullopt when the connection broke.
std::optional<std::string> askVersion(platform::XPCConnection& c) {
    auto seen = std::make_shared<Observed>();
    auto answer = std::make_shared<std::optional<std::string>>();
    auto done = std::make_shared<bool>(false);
    c.remoteObjectProxyWithErrorHandler([seen, done](const platform::Error&) {
         seen->update([&] { *done = true; });
     })->send(quorvex::kGetVersionSelector, {}, [seen, answer, done](const PlistArray& a) {
        seen->update([&] {
            if (!a.empty() && a[0].asString()) *answer = *a[0].asString();
            *done = true;
        });
    });
    seen->waitFor([&] { return *done; });
    std::lock_guard lock(seen->mutex);
    return *answer;
}

// In a child only: connects, prints the version it gets, then does its action.
TEST(QuorvexClientChild, DISABLED_UsesTheService) {
    const char* root = std::getenv(kRootVariable);
    const char* action = std::getenv(kActionVariable);
    if (!root || !action) GTEST_SKIP() << "run by ProgramTest in a child process";
    ASSERT_TRUE(platform::setFileSystemRoot(root));
    platform::XPCConnection c("Quorvex");
    c.setRemoteObjectInterface(quorvex::helperProtocolInterface());
    auto broke = std::make_shared<Observed>();
    auto interrupted = std::make_shared<bool>(false);
    c.setInterruptionHandler([broke, interrupted] { broke->update([&] { *interrupted = true; }); });
    c.resume();
    auto version = askVersion(c);
    ASSERT_TRUE(version) << "refused";
    std::printf("version: %s\n", version->c_str());
    std::string what = action;
    auto proxy = c.remoteObjectProxy();
    if (what == "quit") {
        PlistArray args{PlistValue(platform::PlistDict{}), PlistValue(platform::Int64(140)),
                        PlistValue(platform::Int64(0))};
        proxy->send(quorvex::kOperationSelector, std::move(args));
    } else if (what == "exit3") {
        proxy->send(quorvex::kExitWithCodeSelector, {PlistValue(platform::Int64(3))});
    }
    // Waits for the service to end (quit, exit) or hangs up itself (leave). The end breaks the
    // connection; a request sent after it would start the service again, as an interrupted
    // connection does, so the end is waited for and nothing more is asked.
    if (what != "leave") {
        EXPECT_TRUE(broke->waitFor([&] { return *interrupted; })) << "the service did not end";
    }
    c.invalidate();
}

class ProgramTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        static int counter = 0;
        label_ = "Quorvex.test." + std::to_string(::getpid()) + "." + std::to_string(++counter);
        // The job, as installed: the embedded launchd list with the program's place.
        auto job = builtProgramPlist(platform::EmbeddedPlistKind::launchd);
        ASSERT_TRUE(job.ok());
        platform::PlistDict list = *job;
        list.set("Label", label_);
        list.set("Program", "/Library/PrivilegedHelperTools/Quorvex");
        mkdir("/Library/PrivilegedHelperTools");
        std::filesystem::create_symlink(builtProgramPath(),
                                        host("/Library/PrivilegedHelperTools/Quorvex"));
        writeFile("/Library/LaunchDaemons/Quorvex.plist",
                  *platform::serializePlist(PlistValue(list), platform::PlistFormat::XML));
        chmod("/Library/LaunchDaemons/Quorvex.plist", 0644);

        // Anchors trusting a fresh key as the platform root, and the signed application.
        auto key = platform::generateCodeSigningKey();
        ASSERT_TRUE(key);
        mkdir("/Library/Security");
        chmod("/Library", 0755);
        chmod("/Library/Security", 0755);
        writeFile(platform::kCodeSigningAnchorsPath,
                  platform::codeSigningAnchorsPlist({{key->publicKey, true, false}}));
        chmod(platform::kCodeSigningAnchorsPath, 0644);
        std::string why;
        ASSERT_TRUE(platform::signExecutable(copyOfSelf(kClientPath), klarevo(), *key, &why))
            << why;
        auto stranger = platform::generateCodeSigningKey();
        ASSERT_TRUE(stranger);
        ASSERT_TRUE(platform::signExecutable(copyOfSelf(kStrangerPath), klarevo(), *stranger, &why))
            << why;
    }
    void TearDown() override {
        platform::launchd::stopJob(label_);
        TempRootTest::TearDown();
    }

    static platform::CodeIdentity klarevo() { return testsupport::applicationIdentity(); }

    std::string copyOfSelf(const std::string& logical) {
        return testsupport::copyOfThisProgram(host(logical));
    }

    // Runs the client side in the copy at `logical`; its exit status and output.
    std::pair<int, std::string> runClient(const std::string& logical, const std::string& action) {
        std::string log = host("/client-" + std::to_string(++clients_) + ".log");
        int status = testsupport::runDisabledTestIn(
            host(logical), "QuorvexClientChild.DISABLED_UsesTheService",
            {std::string(kRootVariable) + "=" + root().hostRoot(),
             std::string(kActionVariable) + "=" + action},
            log);
        return {status, hostFileBytes(log)};
    }

    // Starts the program the way a first client does: this unsigned process connects, which
    // launches the job, and is refused.
    void startByFirstConnection() {
        int before = platform::launchd::jobStatus(label_).launchCount;
        platform::XPCConnection c("Quorvex");
        c.setRemoteObjectInterface(quorvex::helperProtocolInterface());
        c.resume();
        EXPECT_FALSE(askVersion(c)) << "an unsigned client was served";
        c.invalidate();
        auto status = platform::launchd::jobStatus(label_);
        EXPECT_EQ(status.launchCount, before + 1);
        EXPECT_TRUE(status.running);
    }

    std::optional<int> exitStatusOnceEnded() {
        if (!eventually([&] { return !platform::launchd::jobStatus(label_).running; }))
            return std::nullopt;
        auto status = platform::launchd::jobStatus(label_);
        if (status.lastExitBySignal) return -1;
        return status.lastExitStatus;
    }

    std::string label_;
    int clients_ = 0;
};

TEST_F(ProgramTest, StartsOnTheFirstConnectionServesOnlyTheApplicationAndEndsWhenItLeaves) {
    EXPECT_EQ(platform::launchd::jobStatus(label_).launchCount, 0);
    startByFirstConnection();
    pid_t pid = platform::launchd::jobStatus(label_).pid;

    // Signed, but by a key nobody trusts: refused, and the program keeps running.
    auto [strangerStatus, strangerLog] = runClient(kStrangerPath, "leave");
    EXPECT_NE(strangerStatus, 0) << strangerLog;
    EXPECT_TRUE(platform::launchd::jobStatus(label_).running);

    auto [status, log] = runClient(kClientPath, "leave");
    EXPECT_EQ(status, 0) << log;
    auto info = builtProgramPlist(platform::EmbeddedPlistKind::info);
    EXPECT_NE(log.find("version: " + *info->find("CFBundleVersion")->asString() + "\n"),
              std::string::npos)
        << log;
    // Its only client gone, the program ends with status 1; one launch served everyone.
    EXPECT_EQ(exitStatusOnceEnded(), 1);
    EXPECT_EQ(platform::launchd::jobStatus(label_).pid, pid);
    EXPECT_EQ(platform::launchd::jobStatus(label_).launchCount, 1);
}

TEST_F(ProgramTest, QuitEndsWithStatusZeroAndExitWithCodeWithItsCode) {
    struct Case {
        const char* action;
        int status;
    } cases[] = {{"quit", 0}, {"exit3", 3}};
    for (const auto& c : cases) {
        startByFirstConnection();
        auto [clientStatus, log] = runClient(kClientPath, c.action);
        EXPECT_EQ(clientStatus, 0) << c.action << ": " << log;
        EXPECT_EQ(exitStatusOnceEnded(), c.status) << c.action;
    }
}

}  // namespace
}  // namespace quorvextest
