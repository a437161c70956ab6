#include "Platform/FileSystem/FileSystemRoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "Platform/Base/Date.h"
#include "Platform/Foundation/FileManager.h"
#include "tests/support/TempRoot.h"

using namespace platform;

TEST(FileSystemRootTest, NormalizePath) {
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
    ASSERT_TRUE(setFileSystemRoot(host("/link")));
    EXPECT_EQ(fileSystemRoot(), r + "/Users");
    ASSERT_TRUE(setFileSystemRoot(r));
}

#ifdef PLATFORM_ROOT_GUARD

class GuardTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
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
    EXPECT_DEATH(guardMutation(r + "/out/not/yet/there"), "refusing to modify");
}

TEST_F(GuardTest, RelativePathsCountFromTheWorkingDirectory) {
    char buf[4096];
    ASSERT_TRUE(getcwd(buf, sizeof buf));
    std::string saved = buf;
    ASSERT_EQ(chdir(host("/Users/alice").c_str()), 0);
    guardMutation("Documents/x");  // inside, though "/Documents/x" would not be
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_DEATH(guardMutation("x"), "refusing to modify");
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

#endif

// The volume is case-insensitive and case-preserving: a spelling that is missing resolves,
// component by component, to the one entry equal to it under folding.
class CaseInsensitiveRootTest : public testsupport::TempRootTest {};

TEST_F(CaseInsensitiveRootTest, ResolvesTheOneEntryThatFoldsLikeTheName) {
    const std::string r = root().hostRoot();
    const std::string home = r + "/Users/alice";
    writeFile("/Users/alice/Library/Application Support/Google/Chrome/Default/Cookies", "c");
    writeFile("/Users/alice/Library/Application Support/Google/Chrome/Default/Login Data", "l");
    // Two entries that fold alike, one of them spelt as asked.
    writeFile("/Users/alice/Both/readme", "1");
    writeFile("/Users/alice/Both/README", "2");
    writeFile("/Users/alice/Both/ReadMe.txt", "3");
    writeFile("/Users/alice/Both/README.TXT", "4");
    const std::string chrome = home + "/Library/Application Support/Google/Chrome";
    struct Case {
        const char* logical;
        std::string host;
    } cases[] = {
        // Exact spellings stay as they are.
        {"/Users/alice/Library/Application Support/Google/Chrome/Default/Cookies",
         chrome + "/Default/Cookies"},
        // One folded match resolves, in the last component and in folders above it.
        {"/Users/alice/Library/Application Support/Google/Chrome/Default/cookies",
         chrome + "/Default/Cookies"},
        {"/users/ALICE/library/application support/google/chrome/default/login data",
         chrome + "/Default/Login Data"},
        {"/Users/alice/library/caches/", home + "/Library/Caches/"},
        // The exact one of two wins; none of two is chosen when neither is exact.
        {"/Users/alice/Both/readme", home + "/Both/readme"},
        {"/Users/alice/Both/README", home + "/Both/README"},
        {"/Users/alice/Both/Readme", home + "/Both/Readme"},
        {"/Users/alice/Both/readme.txt", home + "/Both/readme.txt"},
        // What does not exist yet keeps the caller's spelling below what resolves.
        {"/Users/alice/library/New Folder/new file", home + "/Library/New Folder/new file"},
        {"/Users/alice/Documents/missing", home + "/Documents/missing"},
    };
    for (const auto& c : cases) EXPECT_EQ(toHostPath(c.logical), c.host) << c.logical;
}

TEST_F(CaseInsensitiveRootTest, ComposedAndDecomposedNamesAreOne) {
    const std::string r = root().hostRoot();
    const std::string nfc = "Caf\xC3\xA9";   // é as one code point
    const std::string nfd = "Cafe\xCC\x81";  // e and a combining acute accent
    const std::string upperNFD = "CAFE\xCC\x81";
    writeFile("/Users/alice/" + nfc + "/x", "x");
    EXPECT_EQ(toHostPath("/Users/alice/" + nfd + "/x"), r + "/Users/alice/" + nfc + "/x");
    EXPECT_EQ(toHostPath("/Users/alice/" + upperNFD), r + "/Users/alice/" + nfc);
    // Both forms present: each is its own exact spelling, another spelling is neither.
    writeFile("/Users/alice/" + nfd + "/y", "y");
    EXPECT_EQ(toHostPath("/Users/alice/" + nfd + "/y"), r + "/Users/alice/" + nfd + "/y");
    EXPECT_EQ(toHostPath("/Users/alice/" + nfc + "/x"), r + "/Users/alice/" + nfc + "/x");
    EXPECT_EQ(toHostPath("/Users/alice/" + upperNFD), r + "/Users/alice/" + upperNFD);
}

TEST_F(CaseInsensitiveRootTest, SeesFoldersChangeAfterTheyWereRead) {
    const std::string r = root().hostRoot();
    mkdir("/Users/alice/Settled");
    // A miss reads the folder; an entry added afterwards is found all the same.
    setMtime("/Users/alice/Settled", platform::Date(1000000000.0));
    EXPECT_EQ(toHostPath("/Users/alice/Settled/store"), r + "/Users/alice/Settled/store");
    writeFile("/Users/alice/Settled/Store", "s");
    EXPECT_EQ(toHostPath("/Users/alice/Settled/store"), r + "/Users/alice/Settled/Store");
}

TEST_F(CaseInsensitiveRootTest, FileManagerLooksUpAndMakesThroughIt) {
    writeFile("/Users/alice/Library/Application Support/Firefox/Profiles/x.default/places", "p");
    auto fm = FileManager::defaultManager();
    EXPECT_TRUE(fm->fileExists(
        "/Users/alice/Library/Application Support/Firefox/profiles/x.default/places"));
    // Listing keeps the names as they are on disk.
    auto names = fm->contentsOfDirectory("/Users/alice/library/application support/firefox");
    EXPECT_EQ(names, std::vector<std::string>{"Profiles"});
    // A new item goes into the existing folder, under the caller's spelling of its own name.
    ASSERT_TRUE(fm->createFile("/Users/alice/library/application support/firefox/New.ini", "n"));
    EXPECT_TRUE(
        std::filesystem::exists(host("/Users/alice/Library/Application Support/Firefox/New.ini")));
}
