// The built-in workspace over a temporary root: only applications of that root are listed,
// started or signalled.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/AppKit/Workspace.h"
#include "Platform/Foundation/Process.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::NSRunningApplication;
using platform::NSWorkspace;
using platform::URL;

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
