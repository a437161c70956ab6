/*
 * Tests file operations that work on folder descriptors and refuse symbolic links on the way:
 * replacing a file, walking a path, reading an item's facts, and making, renaming or removing an
 * entry in an open folder. The fixture takes logical paths under a temporary root, while raw
 * system calls on host paths supply the facts to compare with. Failures are compared by error
 * number and, in several tests, by their text. The last test opens a folder outside the root and
 * expects a change through its descriptor to end the process.
 */
#include "Platform/FileSystem/NoFollow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Foundation/ScanRecord.h"
#include "tests/support/TempRoot.h"

using namespace platform;

namespace {

class NoFollowTest : public testsupport::TempRootTest {
  protected:
    const std::string docs = "/Users/alice/Documents";

    // Looks at the item itself, not a link's target. The mask drops the file type and keeps the
    // permission bits with set-user-ID, set-group-ID and sticky. A failed look gives 0, so an
    // expected mode must not be 0.
    mode_t modeOf(const std::string& logical) {
        struct stat st;
        return ::lstat(host(logical).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Sorted because a folder is read in no fixed order. A folder that can't be opened is recorded
    // as a failure and gives an empty list, so the caller's comparison still runs.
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
    // The mask can only be read by setting it, so it is set and put back at once. With a mask of
    // 022, the last case expects 0666 & ~022 = 0644.
    mode_t mask = ::umask(022);
    ::umask(mask);
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // the file before, with this mode
        // The first value is the mode asked for. When the second is true, the mode of an existing
        // file wins: 0600 stays although 0644 is asked for, and 0644 applies only when there is no
        // file yet.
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
        // The case before leaves its file behind, and the case without an existing file needs the
        // name to be free.
        root().remove(path);
        if (c.existing) {
            // Longer than the new contents, so that a write in place without truncation would
            // show: "new" over this text would leave " contents, longer than the new" behind it.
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
    // The link's own entry is replaced. Reading both paths afterwards tells this from a write that
    // went through the link, which would have left "data" in the secret as well.
    ASSERT_TRUE(replaceFile(docs + "/trap", "data").ok());
    EXPECT_EQ(read("/Users/alice/secret"), "mine");
    EXPECT_EQ(read(docs + "/trap"), "data");

    // A folder on the way that is a link refuses, with the error number and a text.
    symlink(docs + "/linked", "/Users/alice/Library");
    auto r = replaceFile(docs + "/linked/Caches/x", "data");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.errorNumber(), ELOOP);
    // The text names the whole path that was asked for, not just the folder that turned out to be
    // a link.
    EXPECT_NE(r.error().text.find(docs + "/linked/Caches/x"), std::string::npos) << r.error().text;
    EXPECT_FALSE(exists("/Users/alice/Library/Caches/x"));
}

TEST_F(NoFollowTest, WalkChecksEveryStepAndStopsAtLinks) {
    writeFile("/Library/Settings/file", "x");
    std::vector<std::string> seen;
    WalkOptions options;
    options.leaf = WalkOptions::Leaf::item;
    // Called once for each step from the root down, the item itself included. The flags are
    // recorded with the path, so the comparison below covers the order, the first step and the
    // last one together.
    options.check = [&](const WalkStep& step, std::string*) {
        seen.push_back(step.path + (step.root ? " root" : "") + (step.last ? " last" : ""));
        return true;
    };
    auto fd = walkNoFollow("/Library/Settings/file", options);
    ASSERT_TRUE(fd.ok()) << fd.error().text;
    EXPECT_EQ(seen, (std::vector<std::string>{"/ root", "/Library", "/Library/Settings",
                                              "/Library/Settings/file last"}));

    // Returning false ends the walk at that step with EACCES, and the text put in the second
    // argument becomes the error's text unchanged.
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
    // The first path has the link as a folder on the way, the second as the last component. Both
    // are refused with the same error, even though the walk may end at an item.
    for (const char* path : {"/Library/Link/file", "/Library/Settings/link"}) {
        SCOPED_TRACE(path);
        auto r = walkNoFollow(path, WalkOptions{{}, false, false, WalkOptions::Leaf::item});
        EXPECT_EQ(r.errorNumber(), ELOOP);
        EXPECT_NE(r.error().text.find("symbolic link"), std::string::npos) << r.error().text;
    }

    // This has to run before the walk that creates folders, because afterwards the path exists.
    // With createFolders set, both missing levels are made in one walk.
    EXPECT_EQ(walkNoFollow("/Library/New/Deeper").errorNumber(), ENOENT);
    WalkOptions create;
    create.createFolders = true;
    EXPECT_TRUE(walkNoFollow("/Library/New/Deeper", create).ok());
    EXPECT_TRUE(exists("/Library/New/Deeper"));
}

// Every look at an item (by name in its folder, through a descriptor, by host path) gives the
// same facts in the same units as the lstat they stand for, and the records made of them agree.
TEST_F(NoFollowTest, EveryLookGivesTheFactsOfTheItemItself) {
    writeFile(docs + "/file", "twelve bytes");
    // The mode has a bit above 0777, so a look that kept only the lower nine bits would give 0751
    // and fail. It is set after the contents are written, since a write can clear the set-user-ID
    // bit.
    chmod(docs + "/file", 04751);
    // UTIME_OMIT leaves the access time alone. The nanoseconds use all nine digits, so that a time
    // rounded to microseconds or seconds would not match.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host(docs + "/file").c_str(), times, 0), 0);
    mkdir(docs + "/folder");
    symlink(docs + "/link", docs + "/file");
    auto folder = openFolderNoFollow(docs);
    ASSERT_TRUE(folder.ok());
    struct Case {
        const char* name;
        FileStatus::Type type;
    } cases[] = {{"file", FileStatus::Type::regular},
                 {"folder", FileStatus::Type::folder},
                 {"link", FileStatus::Type::link}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st;
        ASSERT_EQ(::lstat(host(docs + "/" + c.name).c_str(), &st), 0);
        // For the link this descriptor must stand for the link itself, as the look through it has
        // to report the type link and the link's own inode.
        auto opened = openAt(folder->get(), c.name, O_PATH);
        ASSERT_TRUE(opened.ok());
        const Result<FileStatus> looks[] = {statAt(folder->get(), c.name), statOf(opened->get()),
                                            lstatHost(host(docs + "/" + c.name))};
        for (const auto& look : looks) {
            ASSERT_TRUE(look.ok()) << look.error().text;
            EXPECT_EQ(look->type, c.type);
            EXPECT_EQ(look->mode, st.st_mode);
            EXPECT_EQ(look->permissions(), st.st_mode & 07777);
            EXPECT_EQ(look->owner, st.st_uid);
            EXPECT_EQ(look->group, st.st_gid);
            EXPECT_EQ(look->device, st.st_dev);
            EXPECT_EQ(look->inode, st.st_ino);
            EXPECT_EQ(look->size, st.st_size);
            EXPECT_EQ(look->links, st.st_nlink);
            EXPECT_EQ(look->modified.seconds, st.st_mtim.tv_sec);
            EXPECT_EQ(look->modified.nanoseconds, st.st_mtim.tv_nsec);
            EXPECT_EQ(look->changed.seconds, st.st_ctim.tv_sec);
            EXPECT_EQ(look->changed.nanoseconds, st.st_ctim.tv_nsec);
            // Records are compared with that of the first look, so a field converted differently
            // on one of the three ways shows up here.
            EXPECT_EQ(scanRecordOf(*look), scanRecordOf(*looks[0]));
        }
    }
    auto file = statAt(folder->get(), "file");
    // 1700000000 s × 1000000000 + 123456789 ns gives this number, which still fits a signed 64-bit
    // integer. In mode 04751 the group has 5 and others have 1, neither with the write bit 2.
    EXPECT_EQ(scanRecordOf(*file).modifiedNanos, 1700000000123456789);
    EXPECT_TRUE(file->isRegular() && !file->writableByGroupOrOthers());

    auto gone = statAt(folder->get(), "gone");
    EXPECT_EQ(gone.errorNumber(), ENOENT);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the system's message after it open.
    EXPECT_EQ(gone.error().text.rfind("cannot look at gone: ", 0), 0u) << gone.error().text;
    EXPECT_EQ(statOf(-1).errorNumber(), EBADF);
    // Without AT_SYMLINK_NOFOLLOW the look is at the link's target.
    auto followed = statxAt(folder->get(), "link", 0);
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed->inode, file->inode);
}

// A time past what nanoseconds since 1970 hold in 64 bits (after 2262) keeps its seconds.
TEST_F(NoFollowTest, AFarTimeKeepsItsSeconds) {
    writeFile(docs + "/far", "x");
    // 10000000000 s is 10^19 ns, above the signed 64-bit limit of about 9.22 × 10^18. The half
    // second has an exact binary form, so the comparison as a double below loses nothing by it.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {10000000000, 500000000}};
    // File systems differ in the range of times they store. One may refuse this time here, another
    // may accept it and store a nearer one, which the check after the look catches.
    if (::utimensat(AT_FDCWD, host(docs + "/far").c_str(), times, 0) != 0)
        GTEST_SKIP() << "the volume keeps no such time";
    auto far = statNoFollow(docs + "/far");
    ASSERT_TRUE(far.ok());
    if (far->modified.seconds != 10000000000) GTEST_SKIP() << "the volume clamps the time";
    auto values = URL::fileURLWithPath(docs + "/far", false)
                      .resourceValues({NSURLContentModificationDateKey});
    ASSERT_TRUE(values && values->contentModificationDate);
    EXPECT_DOUBLE_EQ(values->contentModificationDate->timeIntervalSince1970(), 10000000000.5);
}

TEST_F(NoFollowTest, FolderOperationsRelativeToADescriptor) {
    mkdir("/Users/alice/Shared");
    // The parent gets another owner so that inheritance can be seen: with the last argument true,
    // the new folder takes its parent's owner.
    chown("/Users/alice/Shared", testsupport::kNobodyUID, testsupport::kNogroupGID);
    // Only the parent has to exist. The last component comes back as a name to use with the
    // parent's descriptor, and the folder of that name is made afterwards.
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
    // A plain rename of a file onto a folder would fail with EISDIR, so EEXIST shows that the
    // taken name itself is what refuses. The source keeps its name, and the next rename uses it.
    EXPECT_EQ(renameNoReplaceAt(parent->folder.get(), "other", parent->folder.get(), "made")
                  .errorNumber(),
              EEXIST);
    ASSERT_TRUE(
        renameNoReplaceAt(parent->folder.get(), "other", parent->folder.get(), "moved").ok());
    EXPECT_EQ(names("/Users/alice/Shared"), (std::vector<std::string>{"made", "moved"}));

    auto file = openNoFollow("/Users/alice/Shared/moved", O_RDONLY);
    ASSERT_TRUE(file.ok());
    // The second argument limits the size. The file holds one byte, so a limit of 0 gives EFBIG
    // instead of a shortened result.
    EXPECT_EQ(readAll(file->get(), 0).errorNumber(), EFBIG);
}

// A failure keeps the call and the path apart, and its text is the one shown before they were.
TEST_F(NoFollowTest, AFailureNamesItsCallAndPath) {
    writeFile(docs + "/file", "x");
    auto folder = openFolderNoFollow(docs);
    ASSERT_TRUE(folder.ok());
    const std::string missing = docs + "/missing";
    // Calls that take a path report it whole, even when the step that failed was opening its
    // folder; calls that take a descriptor can only report the entry's name. In the last row,
    // error number 0 becomes EIO, and an empty call leaves no space before the path.
    const struct {
        SystemError error;
        int number;
        std::string call, path, text;
    } cases[] = {
        {openFolderNoFollow(missing).error(), ENOENT, "cannot open", missing,
         "cannot open " + missing + ": No such file or directory"},
        {statNoFollow(missing + "/deeper").error(), ENOENT, "cannot open the folder of",
         missing + "/deeper",
         "cannot open the folder of " + missing + "/deeper: No such file or directory"},
        {openFolderAt(folder->get(), "file").error(), ENOTDIR, "cannot open the folder", "file",
         "cannot open the folder file: Not a directory"},
        {makeFolderAt(folder->get(), "file", 0755).error(), EEXIST, "cannot make the folder",
         "file", "cannot make the folder file: File exists"},
        {systemError(0, "", "/x"), EIO, "", "/x", "/x: Input/output error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.number, c.number) << c.text;
        EXPECT_EQ(c.error.call, c.call) << c.text;
        EXPECT_EQ(c.error.path, c.path) << c.text;
        EXPECT_EQ(c.error.text, c.text);
    }
}

TEST_F(NoFollowTest, MutationsOutsideTheRootAreRefusedInside) {
    testsupport::OutsideFolder outsideFolder;
    ASSERT_FALSE(outsideFolder.path().empty());
    const std::string outside = outsideFolder.path();
    // Opened with the plain system call on the host path, because a logical path would be mapped
    // into the test root.
    int fd = ::open(outside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The statement runs in a child process, so the refusal ends the child and the test goes on.
    // The calls get just a descriptor and a bare name, so the place has to be worked out from the
    // descriptor.
    EXPECT_DEATH((void)makeFolderAt(fd, "x", 0755), "refusing to modify");
    EXPECT_DEATH((void)replaceFileAt(fd, "x", "data"), "refusing to modify");
    ::close(fd);
}

}  // namespace
