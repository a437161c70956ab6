/*
 * Exercises removal that does not follow links, against real files kept in a temporary root: a
 * test lays out a small tree, calls a removal function, then checks both the returned error and
 * what is left on disk. Paths are logical ones, and host() turns one into the real path where a
 * test calls the system itself. The tests of scanned items depend on one order: take a record,
 * change the item, then remove it by the old record. A step hook, shared through the platform
 * layer, lets a test fail one step or change the tree in the middle of a walk.
 */
#include "Platform/Foundation/SafeRemove.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/ResourceValues.h"
#include "tests/support/CaseTwins.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/ReusedInode.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::safeRemoveItem;

class SafeRemoveTest : public testsupport::TempRootTest {
  protected:
    // The hook lives outside the fixture, so a test that stops early at an ASSERT would leave it
    // set for the next one. Several hooks also capture locals of their test by reference, and
    // these are gone by now; it is therefore cleared before anything else is taken down.
    void TearDown() override {
        platform::setSafeRemoveStepHook({});
        TempRootTest::TearDown();
    }

    // Logical paths: the fixture's helpers and the platform functions take them as they are, but a
    // direct system call such as rename or chmod needs host() around them, or it would reach for a
    // folder of the real machine.
    const std::string caches = "/Users/alice/Library/Caches";
    const std::string docs = "/Users/alice/Documents";

    // Replaces the item at `logical` with a link to `target` (a logical path).
    void swapForLink(const std::string& logical, const std::string& target) {
        // The item has to go first, because a link cannot be made under a name that is still
        // taken.
        root().remove(logical);
        symlink(logical, target);
    }

    // Writes `folder`/a and b and removes a by its record: b's record, or the failure.
    platform::Result<platform::ScanRecord> firstOfTwoRemoved(const std::string& folder) {
        writeFile(folder + "/a", "a");
        writeFile(folder + "/b", "b");
        auto a = platform::scanRecordAt(folder + "/a");
        if (!a) return a.error();
        // With a KeptParentFolders alive in the caller, this first removal is the one that walks
        // to the folder. The caller's later removal of b is then the one that can meet the folder
        // kept open, so a must go before b's turn comes.
        if (auto r = platform::removeScannedItem(folder + "/a", *a); !r) return r.error();
        return platform::scanRecordAt(folder + "/b");
    }

    // The count also takes in "." and ".." and the descriptor that opendir itself holds, so only
    // the difference between two calls means something. It is 0 when /proc/self/fd cannot be
    // opened.
    static int openDescriptors() {
        int count = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (::readdir(d)) ++count;
            ::closedir(d);
        }
        return count;
    }
};

TEST_F(SafeRemoveTest, RemovesEachKindOfItem) {
    struct Case {
        const char* name;
        const char* path;  // below Caches
    };
    writeFile(caches + "/file", "x");
    mkdir(caches + "/empty");
    writeFile(caches + "/tree/a/b/c.txt", "c");
    writeFile(caches + "/tree/a/d.txt", "d");
    mkdir(caches + "/tree/e/f");
    writeFile(caches + "/slash/x", "x");
    ::mkfifo(host(caches + "/fifo").c_str(), 0644);
    // The trailing slash is part of the path passed in, so this case shows that "/slash/" still
    // names the folder "slash" and that its contents go with it.
    for (const Case& c : std::vector<Case>{{"regular file", "/file"},
                                           {"empty folder", "/empty"},
                                           {"folder tree", "/tree"},
                                           {"folder named with a trailing slash", "/slash/"},
                                           {"fifo", "/fifo"}}) {
        SCOPED_TRACE(c.name);
        auto r = safeRemoveItem(caches + c.path);
        EXPECT_TRUE(r.ok()) << r.error().text;
        // A success still answers errorNumber() and error(), with zero and an empty text. Later
        // tables rely on this when they write 0 for "removed" and compare it directly with
        // errorNumber().
        EXPECT_EQ(r.errorNumber(), 0);
        EXPECT_TRUE(r.error().text.empty());
        EXPECT_FALSE(exists(caches + c.path));
    }
    EXPECT_TRUE(exists(caches));
}

TEST_F(SafeRemoveTest, RefusesPathsThatDoNotNameOneItem) {
    writeFile(caches + "/a/b", "b");
    // The rule is an absolute path with at least one component, none of them ".", ".." or empty.
    // For example "Caches/a/.." would mean Caches itself, and "Caches/x/../a" would mean a
    // although x does not exist; both are turned down rather than worked out.
    for (const char* path :
         {"", "Users/alice/Library/Caches/a", "/", "//", "/Users/alice/Library/Caches/./a",
          "/Users/alice/Library/Caches/a/..", "/Users/alice/Library/Caches/x/../a",
          "/Users/alice//Library/Caches/a"}) {
        SCOPED_TRACE(path);
        auto r = safeRemoveItem(path);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.errorNumber(), EINVAL);
        EXPECT_FALSE(r.error().text.empty());
        // The parent lookup keeps the same rule with the same number, so a caller that uses it
        // directly cannot get a folder for a path the removal would turn down.
        auto parent = platform::openParentNoFollow(path);
        EXPECT_FALSE(parent.ok());
        EXPECT_EQ(parent.errorNumber(), EINVAL);
    }
    EXPECT_EQ(read(caches + "/a/b"), "b");
}

TEST_F(SafeRemoveTest, MissingItemIsAFailure) {
    auto r = safeRemoveItem(caches + "/nothing");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.errorNumber(), ENOENT);
    EXPECT_NE(r.error().text.find(caches + "/nothing"), std::string::npos) << r.error().text;
}

// A scan saw Caches/app/... as folders; by the time of the removal a folder on the way was
// swapped for a link to the user's documents, which hold items of the same names.
TEST_F(SafeRemoveTest, ParentSwappedForALinkRemovesNothingThroughIt) {
    writeFile(docs + "/keep.txt", "mine");
    writeFile(docs + "/inner/keep.txt", "mine too");
    struct Case {
        const char* name;
        const char* swapped;  // below Caches, replaced by a link to Documents
        const char* removed;  // below Caches, asked to be removed
    };
    for (const Case& c : std::vector<Case>{{"direct parent", "/app", "/app/keep.txt"},
                                           {"folder further up", "/up", "/up/inner/keep.txt"},
                                           {"parent of a folder", "/dir", "/dir/inner"}}) {
        SCOPED_TRACE(c.name);
        writeFile(caches + c.removed + std::string("/../keep.txt"), "scanned");
        // After the swap an ordinary lookup of Caches/app/keep.txt ends at Documents/keep.txt,
        // Caches/up/inner/keep.txt at Documents/inner/keep.txt, and Caches/dir/inner at the folder
        // Documents/inner. A real item waits behind the link in each case, so following it would
        // destroy something the checks below can see.
        swapForLink(caches + c.swapped, docs);
        auto r = safeRemoveItem(caches + c.removed);
        EXPECT_FALSE(r.ok());
        // ELOOP tells a link on the way from a folder that is simply missing, which gives ENOENT.
        // Opening the same path has to give the same answer as removing it.
        EXPECT_EQ(r.errorNumber(), ELOOP) << r.error().text;
        auto opened = platform::openNoFollow(caches + c.removed, O_RDONLY);
        EXPECT_FALSE(opened.ok());
        EXPECT_EQ(opened.errorNumber(), ELOOP);
        EXPECT_EQ(read(docs + "/keep.txt"), "mine");
        EXPECT_EQ(read(docs + "/inner/keep.txt"), "mine too");
        root().remove(caches + c.swapped);
    }
}

TEST_F(SafeRemoveTest, LinksInsideAFolderGoButTheirTargetsStay) {
    // A folder outside the root too: nothing there may be touched even in builds without the
    // root guard.
    testsupport::OutsideFolder outsideFolder;
    const std::string outside = outsideFolder.path();
    // One check covers both calls: if open fails it returns -1, and close then fails on that.
    ASSERT_EQ(::close(::open((outside + "/kept").c_str(), O_CREAT | O_WRONLY, 0644)), 0);

    writeFile(docs + "/target.txt", "target");
    writeFile(docs + "/folder/inside.txt", "inside");
    writeFile(caches + "/app/own.txt", "own");
    // The links differ in what a walk could get wrong: one to a file, one to a folder, one deeper
    // down, and one whose target does not exist. Each has to be unlinked as an entry, without a
    // look at what it points to.
    symlink(caches + "/app/to-file", docs + "/target.txt");
    symlink(caches + "/app/to-folder", docs + "/folder");
    symlink(caches + "/app/sub/to-folder", docs + "/folder");
    symlink(caches + "/app/dangling", docs + "/nothing");
    // The target is a path of the real machine and not a logical one, hence the raw form in place
    // of the helper used for the other links.
    root().rawSymlink(caches + "/app/to-outside", outside);
    // This link is removed by its own name and not as part of a tree: the link goes, while
    // Documents/folder behind it stays with its contents.
    symlink(caches + "/top-link", docs + "/folder");

    auto r = safeRemoveItem(caches + "/app");
    EXPECT_TRUE(r.ok()) << r.error().text;
    EXPECT_FALSE(exists(caches + "/app"));
    r = safeRemoveItem(caches + "/top-link");
    EXPECT_TRUE(r.ok()) << r.error().text;
    EXPECT_FALSE(exists(caches + "/top-link"));

    EXPECT_EQ(read(docs + "/target.txt"), "target");
    EXPECT_EQ(read(docs + "/folder/inside.txt"), "inside");
    // The outside folder has no logical path, so the fixture's exists() and read() cannot be used
    // for it.
    struct stat st;
    EXPECT_EQ(::stat((outside + "/kept").c_str(), &st), 0);
}

// Deeper than the descriptors kept open and longer than PATH_MAX as one path.
TEST_F(SafeRemoveTest, DeepTreeIsRemovedWithoutLeakingDescriptors) {
    const int depth = 600;
    const std::string level = "level-folder";  // 600 * 13 characters > PATH_MAX
    mkdir(caches + "/deep");
    // The tree is made one level at a time relative to an open folder, since a single path to the
    // bottom would be too long for a system call. Each round opens the next level before it moves
    // on, and only one descriptor of the tree is carried over to the next round.
    int fd = ::open(host(caches + "/deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0) << i;
        // Levels 0, 50, 100 and so on up to 550 get a file and a link to "..", so the walk meets
        // things to unlink at many depths. Following such a link would lead back to the folder
        // above, which holds the way down again.
        if (i % 50 == 0) {
            int f = ::openat(fd, "file", O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(f, 0);
            ::close(f);
            ASSERT_EQ(::symlinkat("..", fd, "up"), 0);
        }
        int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);
    writeFile(caches + "/sibling.txt", "stays");

    // Taken after the descriptors used for building are closed, so what differs afterwards is owed
    // to the removal alone.
    const int before = openDescriptors();
    auto r = safeRemoveItem(caches + "/deep");
    EXPECT_TRUE(r.ok()) << r.error().text;
    EXPECT_FALSE(exists(caches + "/deep"));
    EXPECT_EQ(read(caches + "/sibling.txt"), "stays");
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(SafeRemoveTest, FailurePartWayRemovesTheRestAndReportsTheFirstError) {
    writeFile(caches + "/app/locked/keep.txt", "keep");
    writeFile(caches + "/app/locked/gone.txt", "gone");
    writeFile(caches + "/app/other/gone.txt", "gone");
    writeFile(caches + "/app/top.txt", "gone");
    const std::string locked = caches + "/app/locked/keep.txt";
    // The hook gets the path of the step about to be taken. A number other than 0 fails that step
    // as if the system had returned it, and 0 lets the step go ahead.
    platform::setSafeRemoveStepHook(
        [&](const std::string& path) { return path == locked ? EPERM : 0; });

    auto r = safeRemoveItem(caches + "/app");
    EXPECT_FALSE(r.ok());
    // The folders locked and app cannot go either, since keep.txt is still in them. Those follow
    // from the first failure and must not replace it: the caller gets EPERM and the path of
    // keep.txt, not a complaint about a folder that is not empty.
    EXPECT_EQ(r.errorNumber(), EPERM);
    EXPECT_NE(r.error().text.find(locked), std::string::npos) << r.error().text;
    EXPECT_EQ(read(locked), "keep");
    // A failed entry does not end the walk: its neighbour in the same folder, a sibling folder and
    // a file further up all go.
    EXPECT_FALSE(exists(caches + "/app/locked/gone.txt"));
    EXPECT_FALSE(exists(caches + "/app/other"));
    EXPECT_FALSE(exists(caches + "/app/top.txt"));
}

// The walk's first failure reaches the caller with the number its decisions take and the text
// the user is shown, byte for byte.
TEST_F(SafeRemoveTest, AFailureOfTheWalkIsShownWithItsCallAndPath) {
    const std::string app = caches + "/app";
    const std::string file = app + "/sub/f";
    struct Case {
        const char* name;
        std::string failing;  // the step the hook fails
        // The number put in and the one reported can differ. EBUSY, which the system gives for a
        // mount point, comes out as EXDEV with its own sentence, while EPERM and EACCES pass
        // through unchanged.
        int injected;
        std::string removed;  // what is asked for
        int error;
        std::string text;
        // A text built as call, path and system message also hands over its parts, so they can be
        // used without taking the text apart. The fixed sentences about a mount or an item that is
        // gone leave both parts empty.
        const char* call;  // and the path, when the text is composed of them
        std::string path;
    } cases[] = {
        {"a file below", file, EPERM, app, EPERM,
         "could not remove " + file + ": " + std::strerror(EPERM), "could not remove", file},
        {"the emptied folder", app, EACCES, app, EACCES,
         "could not remove " + app + ": " + std::strerror(EACCES), "could not remove", app},
        {"a mount in the way", file, EBUSY, app, EXDEV, file + " is on another file system", "",
         ""},
        {"the item itself, gone", file, ENOENT, file, ENOENT, file + " is gone", "", ""},
        {"a missing folder on the way", "", 0, caches + "/none/x", ENOENT,
         "could not open the folder of " + caches + "/none/x: " + std::strerror(ENOENT),
         "could not open the folder of", caches + "/none/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew for each case because the one before may have removed some
        // of the tree, and the table needs the walk to meet the same items each time.
        writeFile(file, "f");
        writeFile(app + "/g", "g");
        // The last case injects 0, so the hook passes every step there and the ENOENT comes from a
        // folder that really is missing.
        platform::setSafeRemoveStepHook(
            [&c](const std::string& p) { return p == c.failing ? c.injected : 0; });
        auto r = safeRemoveItem(c.removed);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.errorNumber(), c.error);
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(r.error().call, c.call);
        EXPECT_EQ(r.error().path, c.path);
        // The hook refers to this row of the table, so it is taken out before the loop goes on to
        // the next.
        platform::setSafeRemoveStepHook({});
        root().remove(app);
    }
}

// While the folder is being emptied it is swapped for a link: the emptying goes on in the folder
// that was opened, and the link's target is left alone.
TEST_F(SafeRemoveTest, FolderSwappedDuringRemovalLeavesTheLinkTarget) {
    writeFile(docs + "/f1", "mine");
    writeFile(docs + "/f2", "mine");
    writeFile(caches + "/app/x/f1", "scanned");
    writeFile(caches + "/app/x/f2", "scanned");
    mkdir(caches + "/moved");
    bool swapped = false;
    platform::setSafeRemoveStepHook([&](const std::string&) {
        // The hook runs at each step, but the swap may happen only once: a second rename would
        // move the new link. The first step is already inside x, because x has to be emptied
        // before it can go, so its folder is open by then.
        if (!swapped) {
            swapped = true;
            // A rename leaves an open descriptor pointing at the same folder. The walk therefore
            // goes on in Caches/moved/x, while the name app/x now leads to Documents, which holds
            // files named f1 and f2 as well.
            std::rename(host(caches + "/app/x").c_str(), host(caches + "/moved/x").c_str());
            symlink(caches + "/app/x", docs);
        }
        return 0;
    });

    auto r = safeRemoveItem(caches + "/app");
    // The emptying succeeds, but app/x no longer names the folder that was emptied, so the removal
    // as a whole has to be reported as failed.
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(read(docs + "/f1"), "mine");
    EXPECT_EQ(read(docs + "/f2"), "mine");
    // That both files are gone from the new place shows the walk kept to the folder it had opened
    // and did not look the path up again.
    EXPECT_FALSE(exists(caches + "/moved/x/f1"));
    EXPECT_FALSE(exists(caches + "/moved/x/f2"));
}

// A folder whose descriptor was given up is found again through "..": when the folder below it
// was moved elsewhere meanwhile, the removal stops instead of working in the new place.
TEST_F(SafeRemoveTest, DeepFolderMovedDuringRemovalStopsTheWayBack) {
    std::string path = caches + "/deep";
    std::vector<std::string> levels;
    // A hundred levels are more than the walk keeps open, so it has to find upper folders again on
    // its way back. levels[i] is the folder i + 1 levels below "deep".
    for (int i = 0; i < 100; ++i) {
        path += "/d";
        levels.push_back(path);
    }
    writeFile(path + "/bottom.txt", "b");
    writeFile(caches + "/elsewhere/other.txt", "other");
    const std::string moved = levels[20];
    platform::setSafeRemoveStepHook([&](const std::string& p) {
        // The rename waits for the deepest file: by then the walk has gone all the way down and
        // has the whole way back before it. levels[20] then lies in "elsewhere", so ".." from it
        // leads there and no longer to levels[19].
        if (p == path + "/bottom.txt")
            std::rename(host(moved).c_str(), host(caches + "/elsewhere/d").c_str());
        return 0;
    });

    auto r = safeRemoveItem(caches + "/deep");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.errorNumber(), ESTALE) << r.error().text;
    // The moved folder is still there although the levels below it may have been emptied: the walk
    // notices the wrong parent before it removes anything by a name in the new place.
    EXPECT_TRUE(exists(caches + "/elsewhere/d"));
    EXPECT_EQ(read(caches + "/elsewhere/other.txt"), "other");
    // The old parent stays too, since the way back to it was lost and the walk does not look for
    // it by path.
    EXPECT_TRUE(exists(levels[19]));
}

TEST_F(SafeRemoveTest, OpenNoFollowOpensOnlyTheItemItself) {
    writeFile(caches + "/file.txt", "data");
    symlink(caches + "/link.txt", caches + "/file.txt");
    auto opened = platform::openNoFollow(caches + "/file.txt", O_RDONLY);
    ASSERT_TRUE(opened.ok());
    // release() takes the descriptor out of its owner, so this test has to close it itself.
    int fd = opened->release();
    // Zeroed and longer than the four bytes read, so the text ends in a null and can be compared
    // as a string.
    char buf[8] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "data");
    // The caller asked for O_RDONLY alone; close-on-exec is added by the function, so the
    // descriptor does not pass to a program started meanwhile.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);

    auto link = platform::openNoFollow(caches + "/link.txt", O_RDONLY);
    EXPECT_FALSE(link.ok());
    EXPECT_EQ(link.errorNumber(), ELOOP);

    auto parentFolder = platform::openParentNoFollow(caches + "/file.txt");
    ASSERT_TRUE(parentFolder.ok());
    const std::string& leaf = parentFolder->leaf;
    // get() only lends the descriptor: it stays valid as long as parentFolder lives and must not
    // be closed here.
    int parent = parentFolder->folder.get();
    EXPECT_EQ(leaf, "file.txt");
    struct stat st;
    // The folder and the last name together have to lead to the file: four bytes, the length of
    // "data". This pair is how a caller acts on an item without walking its path a second time.
    EXPECT_EQ(::fstatat(parent, leaf.c_str(), &st, 0), 0);
    EXPECT_EQ(st.st_size, 4);
}

}  // namespace

// The removal of a scanned item goes ahead only while the item is the one the scan saw.
TEST_F(SafeRemoveTest, ScannedItemIsRemovedOnlyWhileItIsStillThatItem) {
    enum class Change {
        none,
        grown,
        touched,
        editedTimePutBack,
        owner,
        sameSizeFile,
        folder,
        link
    };
    struct Case {
        const char* name;
        Change change;
        bool removed;
    };
    const std::string path = caches + "/item";
    for (const Case& c : std::vector<Case>{
             {"unchanged file", Change::none, true},
             {"grown", Change::grown, false},
             {"touched", Change::touched, false},
             {"edited in place with its time put back", Change::editedTimePutBack, false},
             {"given to another owner", Change::owner, false},
             {"replaced by another file of the same size", Change::sameSizeFile, false},
             {"replaced by a folder", Change::folder, false},
             {"replaced by a link", Change::link, false}}) {
        SCOPED_TRACE(c.name);
        writeFile(path, "scanned");
        // A fixed time lets a case put it back exactly after an edit, so that the modification
        // time gives nothing away and something else has to.
        setMtime(path, platform::Date(5000.0));
        auto scanned = platform::scanRecordAt(path);
        ASSERT_TRUE(scanned.ok());
        switch (c.change) {
            case Change::none:
                break;
            case Change::grown:
                // The size goes from 7 to 11 bytes while the modification time is put back to the
                // recorded one.
                writeFile(path, "longer text");
                setMtime(path, platform::Date(5000.0));
                break;
            case Change::touched:
                // The new time is earlier than the recorded one, so a check for "newer than the
                // scan" would let this file go. The times have to be equal.
                setMtime(path, platform::Date(1000.0));
                break;
            case Change::editedTimePutBack:
                // Same length, same inode, the old time: only the status-change time tells.
                ::usleep(20000);
                writeFile(path, "SCANNED");
                setMtime(path, platform::Date(5000.0));
                break;
            case Change::owner:
                // A group of -1 leaves the group as it is. Giving a file to another user needs
                // privileges, so this case fails its ASSERT when the tests run without them.
                ASSERT_EQ(::lchown(host(path).c_str(), 4242, static_cast<gid_t>(-1)), 0);
                break;
            case Change::sameSizeFile:
                // Kept aside, so the new file cannot take the old one's inode.
                ASSERT_EQ(::rename(host(path).c_str(), host(path + ".old").c_str()), 0);
                writeFile(path, "scanned");
                setMtime(path, platform::Date(5000.0));
                break;
            case Change::folder:
                root().remove(path);
                writeFile(path + "/inside", "new");
                break;
            case Change::link:
                // The link stands where a regular file was recorded. It must be judged as the link
                // it is, and refused for its type, instead of by what it points to.
                root().remove(path);
                symlink(path, docs);
                break;
        }
        auto r = platform::removeScannedItem(path, *scanned);
        EXPECT_EQ(r.ok(), c.removed) << r.error().text;
        // A refusal has to leave the item in place, so the two outcomes are exact opposites.
        EXPECT_EQ(exists(path), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(r.errorNumber(), ESTALE);
            EXPECT_EQ(r.error().text, path + " changed since the scan");
        }
        if (exists(path)) root().remove(path);
        if (exists(path + ".old")) root().remove(path + ".old");
    }
}

TEST_F(SafeRemoveTest, ScannedFolderGoesWithNewContentsButNotWhenReplaced) {
    const std::string folder = caches + "/app";
    writeFile(folder + "/old", "o");
    auto scanned = platform::scanRecordAt(folder);
    ASSERT_TRUE(scanned.ok());
    // A new entry changes the folder's modification and status-change times. These can therefore
    // not count for a folder the way they do for a file, or a cache in use could not be removed at
    // all.
    writeFile(folder + "/new", "n");  // a cache folder keeps being written
    EXPECT_TRUE(platform::removeScannedItem(folder, *scanned).ok());
    EXPECT_FALSE(exists(folder));

    writeFile(folder + "/old", "o");
    // The folder was made again after the first removal, so the first record no longer describes
    // it and a new one is needed.
    scanned = platform::scanRecordAt(folder);
    ASSERT_TRUE(scanned.ok());
    // The old folder is moved aside and not deleted, which keeps its inode in use: the folder made
    // next has to get another one, and the record tells the two apart.
    ASSERT_EQ(::rename(host(folder).c_str(), host(caches + "/app.old").c_str()), 0);
    writeFile(folder + "/someone else's", "x");
    auto r = platform::removeScannedItem(folder, *scanned);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.errorNumber(), ESTALE);
    EXPECT_EQ(read(folder + "/someone else's"), "x");
}

// A folder whose entries the scan listed one by one goes only while empty: one rmdir in its
// checked parent. Whatever came since stays, and the folder with it; so does a new folder that
// took the old one's inode, which its record (device, inode, type, owner) cannot tell apart.
TEST_F(SafeRemoveTest, AListedFolderGoesOnlyWhileEmpty) {
    enum class Change { none, fileSaved, emptyFolder, link, inodeReused, replacedByFile };
    struct Case {
        const char* name;
        Change change;
        bool removed;
    };
    const std::string folder = caches + "/old";
    for (const Case& c : std::vector<Case>{{"still empty", Change::none, true},
                                           {"a file saved into it", Change::fileSaved, false},
                                           {"an empty sub-folder added", Change::emptyFolder, false},
                                           {"a link added", Change::link, false},
                                           {"a new folder on its inode", Change::inodeReused, false},
                                           {"replaced by a file", Change::replacedByFile, false}}) {
        SCOPED_TRACE(c.name);
        mkdir(folder);
        auto scanned = platform::scanRecordAt(folder);
        ASSERT_TRUE(scanned.ok());
        // This flag turns the removal from "the folder and what is in it" into "the folder alone".
        // Without it a file saved later would go along, as the test before this one expects of a
        // cache folder.
        scanned->contentsListed = true;
        // Names whatever has to survive a refusal; the cases that add something else point it
        // there.
        std::string kept = folder + "/new-report.docx";
        switch (c.change) {
            case Change::none:
                break;
            case Change::fileSaved:
                writeFile(kept, "saved during the pause");
                break;
            case Change::emptyFolder:
                kept = folder + "/sub";
                mkdir(kept);
                break;
            case Change::link:
                kept = folder + "/link";
                symlink(kept, docs);
                break;
            case Change::inodeReused:
                testsupport::remakeOnItsInode(root(), folder);
                writeFile(kept, "the user's new folder");
                break;
            case Change::replacedByFile:
                root().remove(folder);
                // Here the file that took the folder's name is itself the thing to be kept.
                kept = folder;
                writeFile(folder, "a file now");
                break;
        }
        // A new folder on the old inode is another folder where the volume keeps birth times.
        auto now = platform::scanRecordAt(folder);
        // True while the path still holds what the record would take for the same folder, so also
        // when something was merely added to it. It decides the expected answer below: the same
        // folder with contents gives ENOTEMPTY, another item gives ESTALE.
        const bool reused = now.ok() && now->inode == scanned->inode &&
                            (!scanned->hasBirthTime || now->bornNanos == scanned->bornNanos);
        if (c.change == Change::inodeReused) {
            EXPECT_FALSE(reused && scanned->hasBirthTime);
        }
        // Both functions have to give the same answer for such a record. A refusal changes
        // nothing, so the second can be tried on the same folder; after a success the folder is
        // gone and the loop ends.
        for (auto remove : {platform::removeScannedItem, platform::removeEmptiedFolder}) {
            auto r = remove(folder, *scanned);
            EXPECT_EQ(r.ok(), c.removed) << r.error().text;
            EXPECT_EQ(exists(folder), !c.removed);
            if (c.removed) break;
            EXPECT_TRUE(exists(kept)) << kept;
            if (reused && c.change != Change::replacedByFile) {
                EXPECT_EQ(r.errorNumber(), ENOTEMPTY);
                EXPECT_EQ(r.error().text, folder + " holds items added since the scan");
            } else {
                EXPECT_EQ(r.errorNumber(), ESTALE) << r.error().text;
            }
        }
        // Through the file manager, in the words of the clean.
        if (!c.removed && reused && c.change != Change::replacedByFile) {
            platform::Error error;
            EXPECT_FALSE(platform::FileManager::defaultManager()->removeItem(folder, *scanned,
                                                                               &error));
            // The file manager names the item by its last component in quotes, "old", where the
            // lower layer gives the whole path.
            EXPECT_EQ(error.localizedDescription,
                      "\u201cold\u201d holds items added since the scan");
        }
        if (exists(folder)) root().remove(folder);
        // Making a folder again on its old inode can leave numbered siblings, old.try0 to
        // old.try31, which would otherwise still be there for the next case.
        for (int i = 0; i < 32; ++i)
            if (exists(folder + ".try" + std::to_string(i)))
                root().remove(folder + ".try" + std::to_string(i));
    }
}

// A folder listed as one item (a trash item, a cache folder) removed and made again on its old
// inode, with a file saved into it, is another folder: its birth time differs, and nothing goes.
TEST_F(SafeRemoveTest, ANewFolderOnAFoldersInodeIsNotTheScannedFolder) {
    const std::string folder = caches + "/com.app.cache";
    writeFile(folder + "/old.db", "scanned");
    auto scanned = platform::scanRecordAt(folder);
    ASSERT_TRUE(scanned.ok());
    // Without a birth time a new folder on the old inode matches the record in every field that
    // counts, and as its contents were not listed, saved.txt would go with it. The expectation
    // below holds only where birth times exist.
    if (!scanned->hasBirthTime) GTEST_SKIP() << "the volume keeps no birth times";
    // Without the old inode it is plainly another folder; the same answer either way.
    testsupport::remakeOnItsInode(root(), folder);
    writeFile(folder + "/saved.txt", "the user's new file");
    auto r = platform::removeScannedItem(folder, *scanned);
    EXPECT_EQ(r.errorNumber(), ESTALE) << r.error().text;
    EXPECT_EQ(r.error().text, folder + " changed since the scan");
    EXPECT_EQ(read(folder + "/saved.txt"), "the user's new file");
}

// Names of one hard-linked file, each with the record the scan took: removing one changes the
// file's status-change time. The remover allows for that change while it is its own clean's
// (a ledger in scope), in a folder it removes whole too; a change by anyone else is refused.
TEST_F(SafeRemoveTest, EveryNameOfAHardLinkedFileGoesWithinOneClean) {
    enum class Way { separately, folderFirst, noLedger, changedByAnother };
    struct Case {
        const char* name;
        Way way;
        bool secondRemoved;
    };
    for (const Case& c : std::vector<Case>{
             {"each name on its own", Way::separately, true},
             {"one name inside a folder removed whole", Way::folderFirst, true},
             {"a removal outside the clean", Way::noLedger, false},
             {"a change by someone else after the first name", Way::changedByAnother, false}}) {
        SCOPED_TRACE(c.name);
        const std::string first = caches + "/dir/a", second = caches + "/b";
        writeFile(first, "shared bytes");
        ASSERT_EQ(::link(host(first).c_str(), host(second).c_str()), 0);
        ::usleep(20000);  // so that a status change shows in the time
        // Both records are taken before either name goes, as a scan would do. In the case of the
        // whole folder the first record describes "dir" and not the file in it, so the remover
        // itself has to notice the shared file on its walk.
        auto one = platform::scanRecordAt(c.way == Way::folderFirst ? caches + "/dir" : first);
        auto two = platform::scanRecordAt(second);
        ASSERT_TRUE(one.ok() && two.ok());
        platform::RemovalLedger ledger;
        // The ledger counts only while a scope for it is alive. It is declared before the scope,
        // so it is destroyed after it and the scope does not outlast what it refers to.
        std::optional<platform::RemovalLedger::Scope> scope;
        if (c.way != Way::noLedger) scope.emplace(ledger);
        // Unlinking one name lowers the file's link count, which sets a new status-change time on
        // the file both names share. From here on the second record is out of date by the clean's
        // own doing.
        EXPECT_TRUE(
            platform::removeScannedItem(c.way == Way::folderFirst ? caches + "/dir" : first, *one)
                .ok());
        if (c.way == Way::changedByAnother) {
            ::usleep(20000);
            // A change of mode leaves size and modification time alone and moves only the
            // status-change time. That time is now neither the recorded one nor the one the first
            // removal left, so the ledger must not excuse it.
            ASSERT_EQ(::chmod(host(second).c_str(), 0600), 0);
        }
        auto r = platform::removeScannedItem(second, *two);
        EXPECT_EQ(r.ok(), c.secondRemoved) << r.error().text;
        if (!c.secondRemoved) {
            EXPECT_EQ(r.errorNumber(), ESTALE);
        }
        EXPECT_EQ(exists(second), !c.secondRemoved);
        if (exists(second)) root().remove(second);
        if (exists(caches + "/dir")) root().remove(caches + "/dir");
    }
}

// A folder listed as one item goes entry by entry as listed: anything else in it before the
// removal keeps it whole; anything that comes during the removal stays, with the folders above.
TEST_F(SafeRemoveTest, AListedFolderGoesOnlyAsListed) {
    enum class Change { none, link, emptyFolder, editedFile, fileDuringRemoval };
    struct Case {
        const char* name;
        Change change;
        int error;
    };
    const std::string folder = docs + "/copy";
    for (const Case& c : std::vector<Case>{{"as listed", Change::none, 0},
                                           {"a link laid in", Change::link, ESTALE},
                                           {"an empty folder made", Change::emptyFolder, ESTALE},
                                           {"a file edited", Change::editedFile, ESTALE},
                                           {"a file saved while it goes", Change::fileDuringRemoval,
                                            ENOTEMPTY}}) {
        SCOPED_TRACE(c.name);
        writeFile(folder + "/a", "a");
        writeFile(folder + "/sub/b", "bb");
        mkdir(folder + "/empty");
        auto record = platform::scanRecordAt(folder);
        auto listing = platform::listFolderTree(folder);
        ASSERT_TRUE(record.ok() && listing.ok());
        // The four entries are a, sub, sub/b and empty; the folder itself is covered by its own
        // record and is not in the listing.
        ASSERT_EQ(listing->size(), 4u);
        std::string kept;
        switch (c.change) {
            case Change::none:
                break;
            case Change::link:
                kept = folder + "/sub/link";
                symlink(kept, docs);
                break;
            case Change::emptyFolder:
                // The addition lies inside a folder that was listed as empty, so comparing only
                // the top level with the listing would miss it.
                kept = folder + "/empty/new";
                mkdir(kept);
                break;
            case Change::editedFile:
                kept = folder + "/a";
                ::usleep(20000);
                // The text stays one byte long, so the size cannot show the edit; the pause before
                // it makes sure the times do.
                writeFile(kept, "A");
                break;
            case Change::fileDuringRemoval:
                kept = folder + "/sub/saved";
                // The hook runs once the removal has started on its entries, so the file appears
                // after the check against the listing has passed. It is written only when missing,
                // as the hook is called again for later steps.
                platform::setSafeRemoveStepHook([this, kept](const std::string&) {
                    if (!exists(kept)) writeFile(kept, "saved");
                    return 0;
                });
                break;
        }
        auto r = platform::removeListedFolder(folder, *record, *listing);
        // Cleared before the checks and the tidying up, so the hook cannot write the file again.
        platform::setSafeRemoveStepHook({});
        EXPECT_EQ(r.errorNumber(), c.error) << r.error().text;
        EXPECT_EQ(exists(folder), c.error != 0);
        if (!kept.empty()) {
            EXPECT_TRUE(exists(kept)) << kept;
        }
        // These changes were there before the start, so the whole folder is refused before its
        // first entry goes: sub/b, which nobody touched, is still there.
        if (c.error == ESTALE) {
            EXPECT_EQ(r.error().text, folder + " changed since the scan");
            EXPECT_TRUE(exists(folder + "/sub/b"));
        }
        if (c.error == ENOTEMPTY) {
            EXPECT_FALSE(exists(folder + "/a"));
            EXPECT_FALSE(exists(folder + "/sub/b"));
            // One byte of a and two of sub/b are counted although the call failed. The file saved
            // meanwhile stays and adds nothing.
            EXPECT_EQ(platform::removedBytesOf(r), 3);
        }
        if (exists(folder)) root().remove(folder);
    }
}

TEST_F(SafeRemoveTest, RecordOfAListingEqualsTheRecordOfALook) {
    writeFile(caches + "/f", "abc");
    mkdir(caches + "/d");
    symlink(caches + "/l", docs);
    for (const char* name : {"/f", "/d", "/l"}) {
        SCOPED_TRACE(name);
        // The facts come from lstat, so for "/l" both sides must describe the link and not
        // Documents. If the two ways to a record differed in one field, an untouched item that was
        // listed would be refused as changed.
        auto facts = platform::lstatHost(host(caches + name));
        ASSERT_TRUE(facts.ok());
        auto looked = platform::scanRecordAt(caches + name);
        ASSERT_TRUE(looked.ok());
        EXPECT_EQ(platform::scanRecordOf(*facts), *looked);
        EXPECT_TRUE(looked->recorded);
        EXPECT_NE(looked->changedNanos, 0);
    }
}

// The record a helper receives: every field back bit for bit, devices and inodes past 2^63
// included; anything else is no record.
TEST_F(SafeRemoveTest, RecordCrossesTheWireFieldByField) {
    platform::ScanRecord r;
    // Both numbers have the top bit set, so they do not fit a signed 64-bit integer as values and
    // have to cross by their bits. The negative times further down stand for moments before 1970,
    // and the owner is too large for a signed 32-bit number.
    r.device = 0xfedcba9876543210ULL;
    r.inode = ~0ULL;
    r.size = 12345;
    r.modifiedNanos = 1700000000123456789;
    r.changedNanos = -5;
    r.owner = 4294967294u;
    r.type = platform::FileStatus::Type::link;
    r.recorded = true;
    r.hasBirthTime = true;
    r.bornNanos = -7;
    auto back = platform::scanRecordFromPlist(platform::PlistValue(platform::scanRecordToPlist(r)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
    // The flat array of integers is a second form of the same record and has to bring back the
    // same fields.
    EXPECT_EQ(platform::scanRecordFromIntegers(platform::scanRecordToIntegers(r).data(),
                                               platform::kScanRecordIntegers),
              r);

    const auto wire = platform::scanRecordToPlist(r);
    // Each key in turn is left out and then given as text. Text that reads like a number is not
    // converted, and a missing field is not filled with zero: a record with a guessed field could
    // match the wrong item.
    for (const auto& [key, value] : wire) {
        SCOPED_TRACE(key);
        platform::PlistDict missing = wire, mistyped = wire;
        missing.erase(key);
        mistyped.set(key, platform::PlistValue(std::string("1")));
        // A record without a birth time is one from a volume that keeps none.
        if (key != "BirthNanoseconds") {
            EXPECT_FALSE(platform::scanRecordFromPlist(platform::PlistValue(missing)));
        }
        EXPECT_FALSE(platform::scanRecordFromPlist(platform::PlistValue(mistyped)));
    }
    // As integers: a birth time given without its flag, or an unknown flag, is no record.
    for (size_t at : {7u, 8u}) {
        auto integers = platform::scanRecordToIntegers(r);
        // Slot 7 holds the flags and slot 8 the birth time. In the first round 4 is a flag the
        // reader does not know; in the second the flags are cleared while the birth time of -7 is
        // still in its slot, so the two contradict each other.
        integers[7] = at == 7 ? 4 : 0;
        EXPECT_FALSE(platform::scanRecordFromIntegers(integers.data(), integers.size())) << at;
    }
    EXPECT_FALSE(platform::scanRecordFromPlist(platform::PlistValue(std::string("record"))));

    // A folder listed with its contents says so; a peer that does not is read as before.
    r.type = platform::FileStatus::Type::folder;
    r.contentsListed = true;
    back = platform::scanRecordFromPlist(platform::PlistValue(platform::scanRecordToPlist(r)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
    platform::PlistDict mistyped = platform::scanRecordToPlist(r);
    // The flag has to be a real boolean: the integer 1 makes the whole record unreadable instead
    // of counting as true or being ignored.
    mistyped.set("ContentsListed", platform::PlistValue(std::int64_t{1}));
    EXPECT_FALSE(platform::scanRecordFromPlist(platform::PlistValue(mistyped)));
}

TEST_F(SafeRemoveTest, FileManagerRemovalNeverGoesThroughALinkedParent) {
    writeFile(docs + "/thesis.docx", "mine");
    writeFile(caches + "/shared/thesis.docx", "copy");
    // Documents holds a file of the same name, so following the link would remove the user's
    // thesis and look like a success.
    swapForLink(caches + "/shared", docs);
    platform::Error error;
    auto fm = platform::FileManager::defaultManager();
    EXPECT_FALSE(fm->removeItem(caches + "/shared/thesis.docx", &error));
    EXPECT_EQ(error.code, ELOOP);
    EXPECT_EQ(read(docs + "/thesis.docx"), "mine");

    writeFile(caches + "/f", "abc");
    auto scanned = platform::scanRecordAt(caches + "/f");
    ASSERT_TRUE(scanned.ok());
    // One byte longer than what was scanned. Size is among the compared fields, so the result does
    // not depend on how finely the volume keeps time.
    writeFile(caches + "/f", "abcd");
    EXPECT_FALSE(fm->removeItem(caches + "/f", *scanned, &error));
    EXPECT_EQ(error.code, ESTALE);
    EXPECT_EQ(error.localizedDescription, "“f” changed since the scan");
    EXPECT_TRUE(exists(caches + "/f"));
}

// A removal takes the listed name exactly: a name gone since the scan is gone, whatever now
// folds like it. Folding still finds the folders above the item.
TEST_F(SafeRemoveTest, TheListedNameIsRemovedExactlyNeverItsTwin) {
    for (const auto& row : testsupport::caseTwins(home())) {
        SCOPED_TRACE(row.what);
        testsupport::makeListed(root(), row);
        auto scanned = platform::scanRecordAt(row.listed);
        ASSERT_TRUE(scanned.ok());
        testsupport::replaceByTwin(root(), row);

        auto r = platform::removeScannedItem(row.listed, *scanned);
        EXPECT_FALSE(r.ok());
        // ENOENT and not ESTALE: the twin is no changed version of the listed item. If the name
        // had been looked up with folding, the twin would have been found and compared with the
        // record.
        EXPECT_EQ(r.errorNumber(), ENOENT);
        EXPECT_EQ(r.error().text, row.listed + " is gone");
        // The same holds without a record, where no comparison could stop the twin from being
        // removed.
        EXPECT_EQ(platform::safeRemoveItem(row.listed).errorNumber(), ENOENT);
        platform::Error error;
        EXPECT_FALSE(platform::FileManager::defaultManager()->removeItem(
            platform::URL::fileURLWithPath(row.listed, row.folder), *scanned, &error));
        EXPECT_EQ(error.code, ENOENT);
        EXPECT_NE(error.localizedDescription.find("” is gone"), std::string::npos)
            << error.localizedDescription;
        EXPECT_TRUE(testsupport::twinIntact(root(), row));
        testsupport::clearRow(root(), row);
    }
    writeFile(caches + "/Foo/data", "x");
    // The folders on the way are found although their case differs, "/users/ALICE/library/caches"
    // for "/Users/alice/Library/Caches", while "Foo" is spelled as on disk. Only the last name has
    // to match exactly.
    EXPECT_TRUE(safeRemoveItem("/users/ALICE/library/caches/Foo").ok());
    EXPECT_FALSE(exists(caches + "/Foo"));
}

// Nothing on another mount is removed: a bind mount of a folder of the same file system shares
// its device, so mounts are told apart by their identities. The folder holding a mount keeps
// it and is reported as not wholly removed; what else went is counted.
TEST_F(SafeRemoveTest, AWalkStopsAtMountsAndCountsWhatWent) {
    // The 30 bytes counted are the 10 of a and the 20 of sub/b; nothing behind a mount adds to
    // them. In the last call the count starts at -1, so the 0 seen afterwards shows that it is
    // written on failure too, and that a second try found nothing more to take.
    WITH_PRIVATE_MOUNTS({
        const std::string elsewhere = home() + "/Elsewhere";
        writeFile(elsewhere + "/precious", "precious");
        writeFile(home() + "/single.txt", "single");
        const std::string app = caches + "/app";
        writeFile(app + "/a", std::string(10, 'a'));
        writeFile(app + "/sub/b", std::string(20, 'b'));
        mkdir(app + "/sub/mnt");
        writeFile(app + "/file-mount", "");
        ASSERT_TRUE(testsupport::bindMount(root(), elsewhere, app + "/sub/mnt"));
        ASSERT_TRUE(testsupport::bindMount(root(), home() + "/single.txt", app + "/file-mount"));
        auto scanned = platform::scanRecordAt(app);
        ASSERT_TRUE(scanned.ok());

        auto r = platform::removeScannedItem(app, *scanned);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.errorNumber(), EXDEV);
        EXPECT_NE(r.error().text.find(" is on another file system"), std::string::npos)
            << r.error().text;
        EXPECT_EQ(platform::removedBytesOf(r), 30);
        EXPECT_FALSE(exists(app + "/a"));
        EXPECT_FALSE(exists(app + "/sub/b"));
        EXPECT_EQ(read(elsewhere + "/precious"), "precious");
        EXPECT_EQ(read(app + "/sub/mnt/precious"), "precious");
        EXPECT_EQ(read(home() + "/single.txt"), "single");

        // A ticked item that is itself a mount point, folder or file, is refused whole.
        for (const std::string& mounted : {app + "/sub/mnt", app + "/file-mount"}) {
            SCOPED_TRACE(mounted);
            auto item = platform::scanRecordAt(mounted);
            ASSERT_TRUE(item.ok());
            // The record is taken from the mounted item itself, so it matches; the refusal comes
            // from the mount and not from a change since the scan.
            auto refused = platform::removeScannedItem(mounted, *item);
            EXPECT_EQ(refused.errorNumber(), EXDEV);
            EXPECT_EQ(refused.error().text, mounted + " is on another file system");
            EXPECT_EQ(platform::removedBytesOf(refused), 0);
        }
        platform::Error error;
        platform::Int64 removed = -1;
        EXPECT_FALSE(platform::FileManager::defaultManager()->removeItem(
            platform::URL::fileURLWithPath(app, true), *platform::scanRecordAt(app), &error,
            &removed));
        EXPECT_EQ(error.localizedDescription, "“app” is on another file system");
        EXPECT_EQ(removed, 0);
        EXPECT_EQ(read(elsewhere + "/precious"), "precious");
        EXPECT_EQ(read(home() + "/single.txt"), "single");
    });
}

// Kept folders: between two items of one folder the way to it changes; the later item is
// judged as a fresh walk from "/" would judge it, never through the folder kept open.
TEST_F(SafeRemoveTest, AKeptFolderChangedBetweenTwoItemsIsWalkedAgain) {
    enum class Change { none, parentMoved, parentLinked, upperLinked };
    struct Case {
        const char* name;
        Change change;
        int error;  // of the later item; 0: removed
    };
    // These are what the later item would resolve to through a link: Documents/b when app is
    // replaced, Documents/app/b when up is. They must survive every case.
    writeFile(docs + "/b", "mine");
    writeFile(docs + "/app/b", "mine too");
    for (const Case& c : std::vector<Case>{{"nothing changed", Change::none, 0},
                                           {"parent moved away", Change::parentMoved, ENOENT},
                                           {"parent replaced by a link", Change::parentLinked, ELOOP},
                                           {"folder further up replaced by a link",
                                            Change::upperLinked, ELOOP}}) {
        SCOPED_TRACE(c.name);
        const std::string up = caches + "/up", app = up + "/app";
        // Made before the first removal so that it can keep the folder that one opens, and made
        // anew for each case so that no folder is carried over from the case before.
        platform::KeptParentFolders kept;
        auto b = firstOfTwoRemoved(app);
        ASSERT_TRUE(b.ok());
        std::string moved;
        if (c.change == Change::parentMoved || c.change == Change::parentLinked) {
            // Follows the original folder to its new place. The item b in it still matches its
            // record, so a removal through the folder kept open would succeed there; that b can
            // still be read shows this did not happen.
            moved = up + "/moved";
            ASSERT_EQ(::rename(host(app).c_str(), host(moved).c_str()), 0);
            if (c.change == Change::parentLinked) symlink(app, docs);
        } else if (c.change == Change::upperLinked) {
            moved = caches + "/moved";
            ASSERT_EQ(::rename(host(up).c_str(), host(moved).c_str()), 0);
            symlink(up, docs);
            // The upper folder was moved with app inside it, so b is now at Caches/moved/app/b.
            moved += "/app";
        }
        auto r = platform::removeScannedItem(app + "/b", *b);
        EXPECT_EQ(r.errorNumber(), c.error) << r.error().text;
        if (!moved.empty()) EXPECT_EQ(read(moved + "/b"), "b");
        EXPECT_EQ(read(docs + "/b"), "mine");
        EXPECT_EQ(read(docs + "/app/b"), "mine too");
        // Caches/moved exists only in the last case; in the others the moved folder, if there is
        // one, lies inside up and goes with it.
        root().remove(caches + "/moved");
        root().remove(up);
    }
}

TEST_F(SafeRemoveTest, AKeptFolderMountedOverBetweenTwoItemsIsNotRemovedFrom) {
    // The mount hides app without moving or renaming it: a folder kept open from before still
    // leads to the hidden b, while the path now leads to Elsewhere/b. Neither is what a fresh walk
    // may remove, so the call has to fail; which error it gives is left open.
    WITH_PRIVATE_MOUNTS({
        const std::string elsewhere = home() + "/Elsewhere";
        writeFile(elsewhere + "/b", "precious");
        const std::string app = caches + "/app";
        platform::KeptParentFolders kept;
        auto b = firstOfTwoRemoved(app);
        ASSERT_TRUE(b.ok());
        ASSERT_TRUE(testsupport::bindMount(root(), elsewhere, app));
        auto r = platform::removeScannedItem(app + "/b", *b);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(read(elsewhere + "/b"), "precious");
        EXPECT_EQ(read(app + "/b"), "precious");
    });
}
