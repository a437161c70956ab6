// The built-in workspace over a temporary root: only applications of that root are listed,
// started or signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Platform/AppKit/Workspace.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/Process.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ThisProgram.h"

namespace {

using platform::NSRunningApplication;
using platform::NSWorkspace;
using platform::URL;

constexpr const char* kRootVariable = "WORKSPACE_TEST_ROOT";

// This account's processes named one of `names`, found by what anyone may read of a process
// (its status: name and real uid).
std::map<std::string, pid_t> processesNamed(const std::vector<std::string>& names) {
    std::map<std::string, pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line, name;
        uid_t uid = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
            if (line.rfind("Uid:\t", 0) == 0) uid = static_cast<uid_t>(std::stoul(line.substr(5)));
        }
        if (uid == ::getuid() && std::find(names.begin(), names.end(), name) != names.end())
            found[name] = static_cast<pid_t>(std::stol(pid));
    }
    return found;
}

// In a child only, run as another account as the host is: opens both bundles, then says what
// the running-applications list holds and what this account may read of each process.
TEST(WorkspaceAsTheUser, DISABLED_OpensAndLists) {
    const char* root = std::getenv(kRootVariable);
    if (!root) GTEST_SKIP() << "run by WorkspaceTest in a child process";
    ASSERT_TRUE(platform::setFileSystemRoot(root));
    NSWorkspace workspace;
    for (const char* app : {"/Applications/Readable.app", "/Applications/Sealed.app"})
        ASSERT_TRUE(workspace.openURL(URL::fileURLWithPath(app))) << app;
    std::map<std::string, pid_t> running;
    ASSERT_TRUE(testsupport::eventually([&] {
        running = processesNamed({"Readable", "Sealed"});
        return running.size() == 2;
    }));
    for (const auto& [name, pid] : running) {
        char target[PATH_MAX];
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        const bool shown = ::readlink(exe.c_str(), target, sizeof target) > 0;
        std::printf("%s: executable %s\n", name.c_str(), shown ? "shown" : std::strerror(errno));
    }
    for (const auto& app : workspace.runningApplications())
        std::printf("listed %s\n", app->bundleIdentifier().value_or("?").c_str());
    for (const auto& [name, pid] : running) ::kill(pid, SIGTERM);
}

class WorkspaceTest : public testsupport::TempRootTest {
  protected:
    void TearDown() override {
        // Whatever still runs from this root was started here.
        for (const auto& app : workspace_.runningApplications()) app->terminate();
        for (auto& p : started_) {
            p.terminate();
            p.waitUntilExit();
        }
        TempRootTest::TearDown();
    }

    std::shared_ptr<NSRunningApplication> find(const std::string& identifier) {
        for (const auto& app : workspace_.runningApplications())
            if (app->bundleIdentifier() == identifier) return app;
        return nullptr;
    }

    // Starts the executable directly and waits until it runs as itself.
    void start(const std::string& logicalExecutable) {
        platform::Process p;
        p.setLaunchPath(logicalExecutable);
        ASSERT_TRUE(p.launch());
        started_.push_back(p);
        const std::string exe = "/proc/" + std::to_string(p.processIdentifier()) + "/exe";
        ASSERT_TRUE(testsupport::eventually([&] {
            std::error_code ec;
            return std::filesystem::read_symlink(exe, ec).string() == host(logicalExecutable);
        }));
    }

    NSWorkspace workspace_;
    std::vector<platform::Process> started_;
};

TEST_F(WorkspaceTest, OpenedApplicationIsListedAndQuitsWhenAsked) {
    testsupport::makeWaitingApp(root(), "/Applications/Waiter.app", "com.example.waiter");
    ASSERT_TRUE(workspace_.openURL(URL::fileURLWithPath("/Applications/Waiter.app")));
    std::shared_ptr<NSRunningApplication> app;
    ASSERT_TRUE(
        testsupport::eventually([&] { return (app = find("com.example.waiter")) != nullptr; }));
    EXPECT_TRUE(app->terminate());
    EXPECT_TRUE(testsupport::eventually([&] { return find("com.example.waiter") == nullptr; }));
    // Held by its pidfd: once the process is gone nothing is signalled, whoever has the pid now.
    EXPECT_TRUE(testsupport::eventually([&] { return !app->terminate(); }));
}

TEST_F(WorkspaceTest, OnlyExecutablesOfContentsMacOSCount) {
    testsupport::makeWaitingApp(root(), "/Applications/Listed.app", "com.example.listed");
    testsupport::makeWaitingApp(root(), "/Applications/Hidden.app", "com.example.hidden",
                                "Resources");
    testsupport::makeWaitingApp(root(), "/Applications/Bare.app", "");
    start("/Applications/Hidden.app/Contents/Resources/Hidden");
    start("/Applications/Bare.app/Contents/MacOS/Bare");
    start("/Applications/Listed.app/Contents/MacOS/Listed");
    std::vector<std::optional<std::string>> identifiers;
    for (const auto& app : workspace_.runningApplications())
        identifiers.push_back(app->bundleIdentifier());
    std::sort(identifiers.begin(), identifiers.end());
    EXPECT_EQ(identifiers,
              (std::vector<std::optional<std::string>>{std::nullopt, "com.example.listed"}));
}

// The host runs as the user, so its list is the user's. An application the kernel keeps from
// the user's other programs (not dumpable: here because its executable is root's and 0711, as an
// installed program's is, or by its own prctl at start) shows the user neither its executable
// nor a /proc folder of the user's; what the user may still read of it, its name and command
// line, the process writes itself, so nothing names its executable in a way the list could
// trust. Such an application is not in the user's list: a limit, not a fault.
TEST_F(WorkspaceTest, AnApplicationNotDumpableIsNotInItsUsersList) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI, to run as another account";
    testsupport::makeWaitingApp(root(), "/Applications/Readable.app", "com.example.readable");
    testsupport::makeWaitingApp(root(), "/Applications/Sealed.app", "com.example.sealed");
    chmod("/Applications/Sealed.app/Contents/MacOS/Sealed", 0711);
    const std::string lister = testsupport::copyOfThisProgram(host("/usr/bin/lister"));
    const std::string log = host("/lister.log");
    const int status =
        testsupport::runDisabledTestAs(testsupport::kNobodyUID, testsupport::kNogroupGID, lister,
                                       "WorkspaceAsTheUser.DISABLED_OpensAndLists",
                                       {std::string(kRootVariable) + "=" + root().hostRoot()}, log);
    for (pid_t pid : testsupport::processesRunningFrom(root().hostRoot())) ::kill(pid, SIGKILL);
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("Readable: executable shown"), std::string::npos) << said;
    EXPECT_NE(said.find("listed com.example.readable"), std::string::npos) << said;
    EXPECT_NE(said.find("Sealed: executable Permission denied"), std::string::npos) << said;
    EXPECT_EQ(said.find("listed com.example.sealed"), std::string::npos) << said;
}

TEST_F(WorkspaceTest, OpeningNeedsABundleWithAPlainExecutableName) {
    testsupport::makeWaitingApp(root(), "/Applications/Fine.app", "com.example.fine");
    auto plist = [&](const std::string& app, const std::string& executable) {
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleExecutable</key><string>" +
                      executable + "</string></dict></plist>\n");
    };
    plist("/Applications/Up.app", "../../Fine.app/Contents/MacOS/Fine");
    plist("/Applications/Empty.app", "");
    plist("/Applications/Missing.app", "Missing");
    writeFile("/Applications/File.app", "not a bundle");
    for (const char* path :
         {"/Applications/Up.app", "/Applications/Empty.app", "/Applications/Missing.app",
          "/Applications/File.app", "/Applications/None.app"})
        EXPECT_FALSE(workspace_.openURL(URL::fileURLWithPath(path))) << path;
    EXPECT_FALSE(workspace_.openURL(URL::emptyPath()));
    EXPECT_TRUE(workspace_.runningApplications().empty());
}

}  // namespace
