/*
 * Builds application bundles under a temporary root and asks the shared workspace which path
 * answers to an identifier. The bundles differ in folder, name, depth and extension, so each
 * lookup tests one search rule. One bundle is later removed, and the same workspace object must
 * then give the other copy.
 */
#include <gtest/gtest.h>

#include "Platform/AppKit/Workspace.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/TempRoot.h"

namespace {

using WorkspaceApplicationsTest = testsupport::TempRootTest;

TEST_F(WorkspaceApplicationsTest, FindsTheFirstBundleOfTheIdentifierIgnoringCase) {
    testsupport::makeApp(root(), "/Users/alice/Applications/Notes.app", "com.example.Notes", "", 1);
    testsupport::makeApp(root(), "/System/Applications/Notes.app", "com.example.Notes", "", 1);
    testsupport::makeApp(root(), "/Applications/Utilities/Tool.app", "com.example.tool", "", 1);
    // B.app is made before A.app, so the expected A.app can't come from creation order.
    testsupport::makeApp(root(), "/Applications/B.app", "com.example.twice", "", 1);
    testsupport::makeApp(root(), "/Applications/A.app", "com.example.twice", "", 1);
    testsupport::makeApp(root(), "/Applications/Deep/Inner.app", "com.example.inner", "", 1);
    testsupport::makeApp(root(), "/Applications/NotAnApp", "com.example.plain", "", 1);
    auto workspace = platform::NSWorkspace::sharedWorkspace();
    auto path = [&](const std::string& id) -> std::string {
        auto url = workspace->URLForApplicationWithBundleIdentifier(id);
        return url ? url->path() : "<none>";
    };
    EXPECT_EQ(path("COM.EXAMPLE.NOTES"), "/System/Applications/Notes.app");
    EXPECT_EQ(path("com.example.tool"), "/Applications/Utilities/Tool.app");
    EXPECT_EQ(path("com.example.twice"), "/Applications/A.app");
    // Inner.app sits below Applications/Deep, which isn't searched, although
    // Applications/Utilities is.
    EXPECT_EQ(path("com.example.inner"), "<none>");
    EXPECT_EQ(path("com.example.plain"), "<none>");
    EXPECT_EQ(path("com.example"), "<none>");
    EXPECT_EQ(path(""), "<none>");
    // An answer kept from the first lookup would now be stale and fail the next check.
    root().remove("/System/Applications/Notes.app");
    EXPECT_EQ(path("com.example.notes"), "/Users/alice/Applications/Notes.app");
    auto url = workspace->URLForApplicationWithBundleIdentifier("com.example.notes");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->hasDirectoryPath());
}

}  // namespace
