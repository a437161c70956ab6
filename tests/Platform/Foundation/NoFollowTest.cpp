/*
 * Exercises path functions that refuse to follow symbolic links: replacing a whole file, walking a
 * path step by step, working relative to an open folder, and refusing changes outside the test
 * root. The tests name files by logical paths, which the fixture maps to a temporary folder on the
 * host. Results are then read back with plain file calls, so a function is not judged by its own
 * report alone. Failures are told apart by error number, and in places by their text.
 */
#include "Platform/Foundation/NoFollow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tests/support/TempRoot.h"

using namespace platform;

namespace {

class NoFollowTest : public testsupport::TempRootTest {
  protected:
    const std::string docs = "/Users/alice/Documents";

    // Uses lstat, so a link would report its own mode and not its target's. The mask drops the
    // file type bits, and a path that cannot be examined gives 0.
    mode_t modeOf(const std::string& logical) {
        struct stat st;
        return ::lstat(host(logical).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Sorted because a folder is listed in no fixed order. A failed open or listing is recorded as
    // a test failure and gives an empty list, so the caller can still compare.
    std::vector<std::string> names(const std::string& logical) {
        auto dir = openFolderNoFollow(logical);
        EXPECT_TRUE(dir.ok()) << dir.error().text;
        if (!dir) return {};
        auto list = listFolder(dir->get());
        EXPECT_TRUE(list.ok());
        std::vector<std::string> out = list ? *list : std::vector<std::string>{};
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(NoFollowTest, ReplaceWritesTheWholeFileWithTheModeAskedFor) {
    // The mask can be read only by setting it, so it is put back at once. The last case needs it:
    // a mask of 022 makes 0666 into 0644.
    mode_t mask = ::umask(022);
    ::umask(mask);
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // the file before, with this mode
        // The first flag lets the mode of an existing file win: 0644 asked for over a 0600 file
        // stays 0600, but applies as asked when there is no file.
        ReplaceOptions options;
        mode_t expected;
    } cases[] = {
        {"exact over an existing file", 0600, {0640, false, false}, 0640},
        {"kept from the existing file", 0600, {0644, true, false}, 0600},
        {"new file with the mode asked for", std::nullopt, {0644, true, false}, 0644},
        {"unset: as a created file", 0600, {std::nullopt, false, false}, 0666 & ~mask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = docs + "/file";
        // Clears what the previous case left, so that a case without an existing mode really
        // creates the file.
        root().remove(path);
        if (c.existing) {
            // Longer than the new text, so writing in place without truncating would leave a tail.
            writeFile(path, "old contents, longer than the new");
            chmod(path, *c.existing);
        }
        auto r = replaceFile(path, "new", c.options);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(read(path), "new");
        EXPECT_EQ(modeOf(path), c.expected);
        EXPECT_EQ(names(docs), std::vector<std::string>{"file"}) << "no temporary is left";
    }
}

TEST_F(NoFollowTest, ReplaceNeverWritesThroughALink) {
    writeFile("/Users/alice/secret", "mine");
    symlink(docs + "/trap", "/Users/alice/secret");
    // The link itself gives way to a regular file: its target keeps its text while the old link
    // name now reads as the new data.
    ASSERT_TRUE(replaceFile(docs + "/trap", "data").ok());
    EXPECT_EQ(read("/Users/alice/secret"), "mine");
    EXPECT_EQ(read(docs + "/trap"), "data");

    // A folder on the way that is a link refuses, with the error number and a text.
    symlink(docs + "/linked", "/Users/alice/Library");
    auto r = replaceFile(docs + "/linked/Caches/x", "data");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.errorNumber(), ELOOP);
    EXPECT_NE(r.error().text.find(docs + "/linked/Caches/x"), std::string::npos) << r.error().text;
    EXPECT_FALSE(exists("/Users/alice/Library/Caches/x"));
}

TEST_F(NoFollowTest, WalkChecksEveryStepAndStopsAtLinks) {
    writeFile("/Library/Settings/file", "x");
    std::vector<std::string> seen;
    WalkOptions options;
    options.leaf = WalkOptions::Leaf::item;
    options.check = [&](const WalkStep& step, std::string*) {
        // The root is a step of its own, and the final component alone carries the last flag.
        seen.push_back(step.path + (step.root ? " root" : "") + (step.last ? " last" : ""));
        return true;
    };
    auto fd = walkNoFollow("/Library/Settings/file", options);
    ASSERT_TRUE(fd.ok()) << fd.error().text;
    EXPECT_EQ(seen, (std::vector<std::string>{"/ root", "/Library", "/Library/Settings",
                                              "/Library/Settings/file last"}));

    // Refuses at a middle step. The reason given here becomes the error text, with EACCES as its
    // number.
    options.check = [](const WalkStep& step, std::string* why) {
        if (step.path != "/Library/Settings") return true;
        *why = "refused here";
        return false;
    };
    auto refused = walkNoFollow("/Library/Settings/file", options);
    EXPECT_EQ(refused.errorNumber(), EACCES);
    EXPECT_EQ(refused.error().text, "refused here");

    symlink("/Library/Link", "/Library/Settings");
    symlink("/Library/Settings/link", "/Library/Settings/file");
    // One path has the link in the middle, the other at its end. Both targets exist, so a walk
    // that followed links would succeed.
    for (const char* path : {"/Library/Link/file", "/Library/Settings/link"}) {
        SCOPED_TRACE(path);
        auto r = walkNoFollow(path, WalkOptions{{}, false, false, WalkOptions::Leaf::item});
        EXPECT_EQ(r.errorNumber(), ELOOP);
        EXPECT_NE(r.error().text.find("symbolic link"), std::string::npos) << r.error().text;
    }

    EXPECT_EQ(walkNoFollow("/Library/New/Deeper").errorNumber(), ENOENT);
    WalkOptions create;
    create.createFolders = true;
    EXPECT_TRUE(walkNoFollow("/Library/New/Deeper", create).ok());
    EXPECT_TRUE(exists("/Library/New/Deeper"));
}

TEST_F(NoFollowTest, FolderOperationsRelativeToADescriptor) {
    mkdir("/Users/alice/Shared");
    // Gives the parent a different owner, so that the owner of the new folder shows it was taken
    // from the parent, as the true passed to makeFolderAt asks.
    chown("/Users/alice/Shared", testsupport::kNobodyUID, testsupport::kNogroupGID);
    // The last component does not exist yet; it is split off as the leaf and its parent is opened.
    auto parent = openParentNoFollow("/Users/alice/Shared/made");
    ASSERT_TRUE(parent.ok());
    EXPECT_EQ(parent->leaf, "made");
    ASSERT_TRUE(makeFolderAt(parent->folder.get(), "made", 0755, true).ok());
    auto made = statNoFollow("/Users/alice/Shared/made");
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->isFolder());
    EXPECT_EQ(made->owner, testsupport::kNobodyUID);
    EXPECT_EQ(makeFolderAt(parent->folder.get(), "made", 0755).errorNumber(), EEXIST);

    writeFile("/Users/alice/Shared/made/item", "x");
    EXPECT_EQ(removeEmptyFolderAt(parent->folder.get(), "made").errorNumber(), ENOTEMPTY);
    writeFile("/Users/alice/Shared/other", "y");
    // A taken name is refused with EEXIST and the source stays, which the successful rename to a
    // free name then relies on.
    EXPECT_EQ(renameNoReplaceAt(parent->folder.get(), "other", parent->folder.get(), "made")
                  .errorNumber(),
              EEXIST);
    ASSERT_TRUE(
        renameNoReplaceAt(parent->folder.get(), "other", parent->folder.get(), "moved").ok());
    EXPECT_EQ(names("/Users/alice/Shared"), (std::vector<std::string>{"made", "moved"}));

    auto file = openNoFollow("/Users/alice/Shared/moved", O_RDONLY);
    ASSERT_TRUE(file.ok());
    // The file holds one byte, so a limit of 0 is already passed and the read fails instead of
    // returning a shortened text.
    EXPECT_EQ(readAll(file->get(), 0).errorNumber(), EFBIG);
}

TEST_F(NoFollowTest, MutationsOutsideTheRootAreRefusedInside) {
    testsupport::OutsideFolder outsideFolder;
    ASSERT_FALSE(outsideFolder.path().empty());
    const std::string outside = outsideFolder.path();
    // Opened directly, without the mapping to the root, so the descriptor stands for a folder that
    // lies outside it.
    int fd = ::open(outside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A death test runs its statement in a child process, so the abort does not end this test and
    // the second call is checked too.
    EXPECT_DEATH((void)makeFolderAt(fd, "x", 0755), "refusing to modify");
    EXPECT_DEATH((void)replaceFileAt(fd, "x", "data"), "refusing to modify");
    ::close(fd);
}

}  // namespace
