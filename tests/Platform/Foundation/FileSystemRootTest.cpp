/*
 * Checks how logical paths are mapped to host paths below a settable root and back again. The text
 * clean-up comes first, then the mapping without a root, where paths pass unchanged, and then the
 * mapping under the fixture's temporary root. With PLATFORM_ROOT_GUARD defined, further tests
 * check that guardMutation returns for places inside the root and ends the process for places
 * outside. The root belongs to the whole process, so a test that changes it has to put it back.
 */
#include "Platform/Foundation/FileSystemRoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/TempRoot.h"

using namespace platform;

TEST(FileSystemRootTest, NormalizePath) {
    // Only a part that is exactly ".." climbs; "..b" is an ordinary name and stays.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/"},      {"//a//b/", "/a/b"},    {"/a/./b", "/a/b"},       {"/a/../b", "/b"},
        {"/../..", "/"}, {"/a/b/../../..", "/"}, {"/a/..b/c", "/a/..b/c"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizePath(c.in), c.out) << c.in;
}

TEST(FileSystemRootTest, WithoutARootPathsAreUnchanged) {
    // Holds only if no earlier test in the same process has left a root set.
    ASSERT_FALSE(hasFileSystemRoot());
    EXPECT_EQ(fileSystemRoot(), "/");
    EXPECT_EQ(toHostPath("/etc/hosts"), "/etc/hosts");
    EXPECT_EQ(toHostPath(""), "");
    EXPECT_EQ(toLogicalPath("/etc/hosts"), "/etc/hosts");
}

class FileSystemRootMappingTest : public testsupport::TempRootTest {};

TEST_F(FileSystemRootMappingTest, MapsBothWays) {
    const std::string r = root().hostRoot();
    ASSERT_TRUE(hasFileSystemRoot());
    EXPECT_EQ(fileSystemRoot(), r);
    // A trailing slash survives the mapping, whereas normalizePath drops it.
    struct Case {
        const char* logical;
        std::string host;
    } cases[] = {
        {"/Users/alice", r + "/Users/alice"},
        {"/Users/alice/", r + "/Users/alice/"},
        {"relative/x", r + "/relative/x"},
        {"/", r + "/"},
        // ".." never reaches above the root.
        {"/..", r + "/"},
        {"/../../etc/passwd", r + "/etc/passwd"},
        {"/a/../b/./c/", r + "/b/c/"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(toHostPath(c.logical), c.host) << c.logical;

    EXPECT_EQ(toLogicalPath(r), "/");
    EXPECT_EQ(toLogicalPath(r + "/"), "/");
    EXPECT_EQ(toLogicalPath(r + "/Users/alice"), "/Users/alice");
    EXPECT_EQ(toLogicalPath(r + "x/y"), std::nullopt);  // a sibling sharing the prefix
    EXPECT_EQ(toLogicalPath("/etc/passwd"), std::nullopt);
}

TEST_F(FileSystemRootMappingTest, RefusesFoldersThatAreNotThere) {
    const std::string r = root().hostRoot();
    EXPECT_FALSE(setFileSystemRoot(r + "/missing"));
    writeFile("/plain", "x");
    EXPECT_FALSE(setFileSystemRoot(host("/plain")));
    EXPECT_EQ(fileSystemRoot(), r);  // unchanged
    // A root given through a link is stored canonical.
    symlink("/link", "/Users");
    // The argument is worked out under the old root before the call replaces it.
    ASSERT_TRUE(setFileSystemRoot(host("/link")));
    EXPECT_EQ(fileSystemRoot(), r + "/Users");
    // Gives the fixture its own root back before it is torn down.
    ASSERT_TRUE(setFileSystemRoot(r));
}

#ifdef PLATFORM_ROOT_GUARD

class GuardTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        // In this style a death check starts the test program afresh instead of going on from a
        // bare fork, which matters once threads exist.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        TempRootTest::SetUp();
    }
};

TEST_F(GuardTest, AllowsMutationsInsideTheRoot) {
    const std::string r = root().hostRoot();
    guardMutation(r);
    guardMutation(r + "/Users/alice/new/deeper/file");
    // A link inside the root may itself be removed, wherever it points.
    root().rawSymlink("/out", "/etc");
    guardMutation(r + "/out");
}

TEST_F(GuardTest, AbortsMutationsOutsideTheRoot) {
    const std::string r = root().hostRoot();
    EXPECT_DEATH(guardMutation("/etc/passwd"), "refusing to modify");
    EXPECT_DEATH(guardMutation(r + "/../escape"), "refusing to modify");
    EXPECT_DEATH(guardMutation(r + "x/sibling"), "refusing to modify");
    // Through a folder link that leaves the root.
    root().rawSymlink("/out", "/etc");
    EXPECT_DEATH(guardMutation(r + "/out/passwd"), "refusing to modify");
    // Parts that do not exist cannot be resolved, so the nearest existing folder has to decide,
    // and out leads to /etc.
    EXPECT_DEATH(guardMutation(r + "/out/not/yet/there"), "refusing to modify");
}

TEST_F(GuardTest, RelativePathsCountFromTheWorkingDirectory) {
    char buf[4096];
    ASSERT_TRUE(getcwd(buf, sizeof buf));
    // The working directory is shared by the whole process, so it is put back at the end.
    std::string saved = buf;
    ASSERT_EQ(chdir(host("/Users/alice").c_str()), 0);
    guardMutation("Documents/x");  // inside, though "/Documents/x" would not be
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_DEATH(guardMutation("x"), "refusing to modify");
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

#endif
