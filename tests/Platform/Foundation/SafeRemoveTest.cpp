#include "Platform/Foundation/SafeRemove.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/ResourceValues.h"
#include "tests/support/CaseTwins.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::safeRemoveItem;

class SafeRemoveTest : public testsupport::TempRootTest {
  protected:
    void TearDown() override {
        platform::setSafeRemoveStepHook({});
        TempRootTest::TearDown();
    }

    const std::string caches = "/Users/alice/Library/Caches";
    const std::string docs = "/Users/alice/Documents";

    // Replaces the item at `logical` with a link to `target` (a logical path).
    void swapForLink(const std::string& logical, const std::string& target) {
        root().remove(logical);
        symlink(logical, target);
    }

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
    for (const Case& c : std::vector<Case>{{"regular file", "/file"},
                                           {"empty folder", "/empty"},
                                           {"folder tree", "/tree"},
                                           {"folder named with a trailing slash", "/slash/"},
                                           {"fifo", "/fifo"}}) {
        SCOPED_TRACE(c.name);
        auto r = safeRemoveItem(caches + c.path);
        EXPECT_TRUE(r.ok) << r.description;
        EXPECT_EQ(r.error, 0);
        EXPECT_TRUE(r.description.empty());
        EXPECT_FALSE(exists(caches + c.path));
    }
    EXPECT_TRUE(exists(caches));
}

TEST_F(SafeRemoveTest, RefusesPathsThatDoNotNameOneItem) {
    writeFile(caches + "/a/b", "b");
    for (const char* path :
         {"", "Users/alice/Library/Caches/a", "/", "//", "/Users/alice/Library/Caches/./a",
          "/Users/alice/Library/Caches/a/..", "/Users/alice/Library/Caches/x/../a",
          "/Users/alice//Library/Caches/a"}) {
        SCOPED_TRACE(path);
        auto r = safeRemoveItem(path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, EINVAL);
        EXPECT_FALSE(r.description.empty());
        auto parent = platform::openParentNoFollow(path);
        EXPECT_FALSE(parent.ok());
        EXPECT_EQ(parent.errorNumber(), EINVAL);
    }
    EXPECT_EQ(read(caches + "/a/b"), "b");
}

TEST_F(SafeRemoveTest, MissingItemIsAFailure) {
    auto r = safeRemoveItem(caches + "/nothing");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_NE(r.description.find(caches + "/nothing"), std::string::npos) << r.description;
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
        swapForLink(caches + c.swapped, docs);
        auto r = safeRemoveItem(caches + c.removed);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, ELOOP) << r.description;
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
    ASSERT_EQ(::close(::open((outside + "/kept").c_str(), O_CREAT | O_WRONLY, 0644)), 0);

    writeFile(docs + "/target.txt", "target");
    writeFile(docs + "/folder/inside.txt", "inside");
    writeFile(caches + "/app/own.txt", "own");
    symlink(caches + "/app/to-file", docs + "/target.txt");
    symlink(caches + "/app/to-folder", docs + "/folder");
    symlink(caches + "/app/sub/to-folder", docs + "/folder");
    symlink(caches + "/app/dangling", docs + "/nothing");
    root().rawSymlink(caches + "/app/to-outside", outside);
    symlink(caches + "/top-link", docs + "/folder");

    auto r = safeRemoveItem(caches + "/app");
    EXPECT_TRUE(r.ok) << r.description;
    EXPECT_FALSE(exists(caches + "/app"));
    r = safeRemoveItem(caches + "/top-link");
    EXPECT_TRUE(r.ok) << r.description;
    EXPECT_FALSE(exists(caches + "/top-link"));

    EXPECT_EQ(read(docs + "/target.txt"), "target");
    EXPECT_EQ(read(docs + "/folder/inside.txt"), "inside");
    struct stat st;
    EXPECT_EQ(::stat((outside + "/kept").c_str(), &st), 0);
}

// Deeper than the descriptors kept open and longer than PATH_MAX as one path.
TEST_F(SafeRemoveTest, DeepTreeIsRemovedWithoutLeakingDescriptors) {
    const int depth = 600;
    const std::string level = "level-folder";  // 600 * 13 characters > PATH_MAX
    mkdir(caches + "/deep");
    int fd = ::open(host(caches + "/deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0) << i;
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

    const int before = openDescriptors();
    auto r = safeRemoveItem(caches + "/deep");
    EXPECT_TRUE(r.ok) << r.description;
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
    platform::setSafeRemoveStepHook(
        [&](const std::string& path) { return path == locked ? EPERM : 0; });

    auto r = safeRemoveItem(caches + "/app");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, EPERM);
    EXPECT_NE(r.description.find(locked), std::string::npos) << r.description;
    EXPECT_EQ(read(locked), "keep");
    EXPECT_FALSE(exists(caches + "/app/locked/gone.txt"));
    EXPECT_FALSE(exists(caches + "/app/other"));
    EXPECT_FALSE(exists(caches + "/app/top.txt"));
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
        if (!swapped) {
            swapped = true;
            std::rename(host(caches + "/app/x").c_str(), host(caches + "/moved/x").c_str());
            symlink(caches + "/app/x", docs);
        }
        return 0;
    });

    auto r = safeRemoveItem(caches + "/app");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(read(docs + "/f1"), "mine");
    EXPECT_EQ(read(docs + "/f2"), "mine");
    EXPECT_FALSE(exists(caches + "/moved/x/f1"));
    EXPECT_FALSE(exists(caches + "/moved/x/f2"));
}

// A folder whose descriptor was given up is found again through "..": when the folder below it
// was moved elsewhere meanwhile, the removal stops instead of working in the new place.
TEST_F(SafeRemoveTest, DeepFolderMovedDuringRemovalStopsTheWayBack) {
    std::string path = caches + "/deep";
    std::vector<std::string> levels;
    for (int i = 0; i < 100; ++i) {
        path += "/d";
        levels.push_back(path);
    }
    writeFile(path + "/bottom.txt", "b");
    writeFile(caches + "/elsewhere/other.txt", "other");
    const std::string moved = levels[20];
    platform::setSafeRemoveStepHook([&](const std::string& p) {
        if (p == path + "/bottom.txt")
            std::rename(host(moved).c_str(), host(caches + "/elsewhere/d").c_str());
        return 0;
    });

    auto r = safeRemoveItem(caches + "/deep");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ESTALE) << r.description;
    EXPECT_TRUE(exists(caches + "/elsewhere/d"));
    EXPECT_EQ(read(caches + "/elsewhere/other.txt"), "other");
    EXPECT_TRUE(exists(levels[19]));
}

TEST_F(SafeRemoveTest, OpenNoFollowOpensOnlyTheItemItself) {
    writeFile(caches + "/file.txt", "data");
    symlink(caches + "/link.txt", caches + "/file.txt");
    auto opened = platform::openNoFollow(caches + "/file.txt", O_RDONLY);
    ASSERT_TRUE(opened.ok());
    int fd = opened->release();
    char buf[8] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "data");
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);

    auto link = platform::openNoFollow(caches + "/link.txt", O_RDONLY);
    EXPECT_FALSE(link.ok());
    EXPECT_EQ(link.errorNumber(), ELOOP);

    auto parentFolder = platform::openParentNoFollow(caches + "/file.txt");
    ASSERT_TRUE(parentFolder.ok());
    const std::string& leaf = parentFolder->leaf;
    int parent = parentFolder->folder.get();
    EXPECT_EQ(leaf, "file.txt");
    struct stat st;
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
        setMtime(path, platform::Date(5000.0));
        auto scanned = platform::scanRecordAt(path);
        ASSERT_TRUE(scanned.ok());
        switch (c.change) {
            case Change::none:
                break;
            case Change::grown:
                writeFile(path, "longer text");
                setMtime(path, platform::Date(5000.0));
                break;
            case Change::touched:
                setMtime(path, platform::Date(1000.0));
                break;
            case Change::editedTimePutBack:
                // Same length, same inode, the old time: only the status-change time tells.
                ::usleep(20000);
                writeFile(path, "SCANNED");
                setMtime(path, platform::Date(5000.0));
                break;
            case Change::owner:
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
                root().remove(path);
                symlink(path, docs);
                break;
        }
        auto r = platform::removeScannedItem(path, *scanned);
        EXPECT_EQ(r.ok, c.removed) << r.description;
        EXPECT_EQ(exists(path), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(r.error, ESTALE);
            EXPECT_EQ(r.description, path + " changed since the scan");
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
    writeFile(folder + "/new", "n");  // a cache folder keeps being written
    EXPECT_TRUE(platform::removeScannedItem(folder, *scanned).ok);
    EXPECT_FALSE(exists(folder));

    writeFile(folder + "/old", "o");
    scanned = platform::scanRecordAt(folder);
    ASSERT_TRUE(scanned.ok());
    ASSERT_EQ(::rename(host(folder).c_str(), host(caches + "/app.old").c_str()), 0);
    writeFile(folder + "/someone else's", "x");
    auto r = platform::removeScannedItem(folder, *scanned);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ESTALE);
    EXPECT_EQ(read(folder + "/someone else's"), "x");
}

TEST_F(SafeRemoveTest, RecordOfAListingEqualsTheRecordOfALook) {
    writeFile(caches + "/f", "abc");
    mkdir(caches + "/d");
    symlink(caches + "/l", docs);
    for (const char* name : {"/f", "/d", "/l"}) {
        SCOPED_TRACE(name);
        auto facts = platform::ResourceCache::lstatHost(host(caches + name));
        ASSERT_TRUE(facts.has_value());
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
    r.device = 0xfedcba9876543210ULL;
    r.inode = ~0ULL;
    r.size = 12345;
    r.modifiedNanos = 1700000000123456789;
    r.changedNanos = -5;
    r.owner = 4294967294u;
    r.type = platform::FileStatus::Type::link;
    r.recorded = true;
    auto back = platform::scanRecordFromPlist(platform::PlistValue(platform::scanRecordToPlist(r)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);

    const auto wire = platform::scanRecordToPlist(r);
    for (const auto& [key, value] : wire) {
        SCOPED_TRACE(key);
        platform::PlistDict missing = wire, mistyped = wire;
        missing.erase(key);
        mistyped.set(key, platform::PlistValue(std::string("1")));
        EXPECT_FALSE(platform::scanRecordFromPlist(platform::PlistValue(missing)));
        EXPECT_FALSE(platform::scanRecordFromPlist(platform::PlistValue(mistyped)));
    }
    EXPECT_FALSE(platform::scanRecordFromPlist(platform::PlistValue(std::string("record"))));
}

TEST_F(SafeRemoveTest, FileManagerRemovalNeverGoesThroughALinkedParent) {
    writeFile(docs + "/thesis.docx", "mine");
    writeFile(caches + "/shared/thesis.docx", "copy");
    swapForLink(caches + "/shared", docs);
    platform::Error error;
    auto fm = platform::FileManager::defaultManager();
    EXPECT_FALSE(fm->removeItem(caches + "/shared/thesis.docx", &error));
    EXPECT_EQ(error.code, ELOOP);
    EXPECT_EQ(read(docs + "/thesis.docx"), "mine");

    writeFile(caches + "/f", "abc");
    auto scanned = platform::scanRecordAt(caches + "/f");
    ASSERT_TRUE(scanned.ok());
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
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, ENOENT);
        EXPECT_EQ(r.description, row.listed + " is gone");
        EXPECT_EQ(platform::safeRemoveItem(row.listed).error, ENOENT);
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
    EXPECT_TRUE(safeRemoveItem("/users/ALICE/library/caches/Foo").ok);
    EXPECT_FALSE(exists(caches + "/Foo"));
}

// Nothing on another mount is removed: a bind mount of a folder of the same file system shares
// its device, so mounts are told apart by their identities. The folder holding a mount keeps
// it and is reported as not wholly removed; what else went is counted.
TEST_F(SafeRemoveTest, AWalkStopsAtMountsAndCountsWhatWent) {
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
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, EXDEV);
        EXPECT_NE(r.description.find(" is on another file system"), std::string::npos)
            << r.description;
        EXPECT_EQ(r.removedBytes, 30);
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
            auto refused = platform::removeScannedItem(mounted, *item);
            EXPECT_EQ(refused.error, EXDEV);
            EXPECT_EQ(refused.description, mounted + " is on another file system");
            EXPECT_EQ(refused.removedBytes, 0);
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
