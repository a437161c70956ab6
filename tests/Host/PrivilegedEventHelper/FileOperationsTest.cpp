/*
 * Runs the helper's remove, overwrite, shred and move calls on a temporary root, then checks both
 * the returned outcome and what is left on disk. The calls take logical paths such as
 * /Library/...; host() maps one to its real place for raw system calls like lstat and link. A step
 * hook shared by the whole process lets a test watch the overwrite passes or make one step fail,
 * so it has to be cleared between tests. Refusals are checked by status or error and then by
 * reading back the files that a link, a second name or a mount leads to.
 */
#include "Host/PrivilegedEventHelper/FileOperations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Foundation/SecureOverwrite.h"
#include "tests/support/CaseTwins.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/ProtectedItems.h"
#include "tests/support/SpecialItems.h"
#include "tests/support/TempRoot.h"

namespace {

using eventhelper::ItemStatus;

class FileOperationsTest : public testsupport::TempRootTest {
  protected:
    // The hooks set below capture locals of the test body by reference, and those are gone once
    // the body ends. The hook is cleared before the base class tears down, so no later overwrite
    // can call into them.
    void TearDown() override {
        platform::setOverwriteStepHook({});
        TempRootTest::TearDown();
    }
    const std::string caches = "/Users/alice/Library/Caches";
    const std::string docs = "/Users/alice/Documents";

    // Uses lstat, so a link gives its own inode and not its target's. On failure the test is
    // marked failed and 0 comes back, because st starts zeroed.
    ino_t inode(const std::string& logical) {
        struct stat st {};
        EXPECT_EQ(::lstat(host(logical).c_str(), &st), 0) << logical;
        return st.st_ino;
    }
};

TEST_F(FileOperationsTest, RemoveTakesItemsAndCountsMissingOnesAsGone) {
    // Giving a folder to another user needs root.
    TEMPROOT_REQUIRE_ROOT();
    // Root-owned, in a folder of another user that nobody else may write: the helper's case.
    writeFile("/Library/Caches/com.other/cache.db", "x");
    writeFile("/Library/Caches/com.other/sub/more", "y");
    root().chown("/Library/Caches/com.other", testsupport::kNobodyUID);
    chmod("/Library/Caches/com.other", 0755);
    writeFile(docs + "/kept", "k");
    symlink(caches + "/link", docs + "/kept");

    // The order matters: the single file goes first, then its folder with sub/more still inside,
    // which needs a removal that descends. The last two paths cover a missing name in an existing
    // folder and a missing folder on the way; both count as success.
    for (const std::string& path : std::vector<std::string>{
             "/Library/Caches/com.other/cache.db", "/Library/Caches/com.other", caches + "/link",
             caches + "/never-there", caches + "/no-folder/item"}) {
        SCOPED_TRACE(path);
        auto o = eventhelper::removeItem(path);
        EXPECT_TRUE(o.ok()) << o.description;
        EXPECT_FALSE(exists(path));
    }
    // The link was removed as an item of its own, so the file it pointed to must still be there.
    EXPECT_EQ(read(docs + "/kept"), "k");
}

TEST_F(FileOperationsTest, RemoveRefusesOddPathsAndLinkedParents) {
    writeFile(docs + "/inner/victim", "mine");
    writeFile(caches + "/app/inner/victim", "scanned");
    // Swaps the scanned folder for a link to Documents, which holds the same inner/victim. The old
    // path text therefore still resolves, but to the user's own file.
    root().remove(caches + "/app");
    symlink(caches + "/app", docs);
    struct Case {
        std::string path;
        int error;
    };
    // A link in a parent position gives ELOOP, even when the last name is an ordinary file or
    // folder. A path that is relative, holds "..", is the root itself or is empty gives EINVAL.
    for (const Case& c : std::vector<Case>{{caches + "/app/inner/victim", ELOOP},
                                           {caches + "/app/inner", ELOOP},
                                           {"relative/path", EINVAL},
                                           {caches + "/../Documents/inner", EINVAL},
                                           {"/", EINVAL},
                                           {"", EINVAL}}) {
        SCOPED_TRACE(c.path);
        auto o = eventhelper::removeItem(c.path);
        EXPECT_EQ(o.status, ItemStatus::DeleteError);
        EXPECT_EQ(o.error, c.error) << o.description;
        EXPECT_FALSE(o.description.empty());
    }
    EXPECT_EQ(read(docs + "/inner/victim"), "mine");
}

TEST_F(FileOperationsTest, OverwriteWritesZerosInPlaceInThreeSyncedPasses) {
    const std::string path = caches + "/secret";
    // 3 MiB and 17 bytes: the odd tail means that writing in round blocks has to handle a short
    // last one, or some 'S' bytes would survive and the full comparison at the end would fail.
    writeFile(path, std::string(3 * 1024 * 1024 + 17, 'S'));
    const ino_t before = inode(path);
    std::vector<std::string> fills;  // the first byte of the file at each pass's sync
    // Returning 0 lets the step go on; an errno value would make it fail, as the shred tests below
    // use it.
    platform::setOverwriteStepHook([&](platform::OverwriteStep step, const std::string&, auto) {
        if (step == platform::OverwriteStep::sync) {
            std::string bytes = read(path);
            // Takes the first and last byte, to show that the pass reached both ends before its
            // sync. The file must not be empty here: size() - 1 would wrap and substr would throw.
            fills.push_back(bytes.substr(0, 1) + bytes.substr(bytes.size() - 1));
        }
        return 0;
    });
    auto o = eventhelper::overwriteFile(path);
    ASSERT_TRUE(o.ok()) << o.description;
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0], "\xFF\xFF");
    // The content of the second pass is not fixed by this test, only that the old bytes are gone
    // from the ends.
    EXPECT_NE(fills[1], "SS");
    // Built with a length because a literal "\0\0" would convert to an empty string.
    EXPECT_EQ(fills[2], std::string(2, '\0'));
    EXPECT_EQ(read(path), std::string(3 * 1024 * 1024 + 17, '\0'));
    // The same inode shows the bytes were written over the old file. A new file renamed into place
    // would also read as zeros but leave the old data blocks untouched.
    EXPECT_EQ(inode(path), before);
}

TEST_F(FileOperationsTest, OverwriteNeverOpensWhatIsNotAPlainFileOfOneName) {
    writeFile(docs + "/target", "keep");
    writeFile(docs + "/shared", "shared bytes");
    auto cases = testsupport::itemsThatAreNotRegularFiles(docs + "/target");
    // Every item below is kept, so a missing name has no place here.
    std::erase_if(cases, [](const auto& c) { return std::string(c.name) == "missing"; });
    // Another name of a file elsewhere: overwriting would reach the other folder's file.
    cases.push_back({"hard link",
                     [&](testsupport::TempRoot& r, const std::string& p) {
                         // Gives the file a second name, so its link count is 2 and EMLINK is
                         // expected. A failing ASSERT here leaves only the lambda, not the test,
                         // so the loop would still go on to the overwrite.
                         ASSERT_EQ(::link(r.host(docs + "/shared").c_str(), r.host(p).c_str()), 0);
                     },
                     EMLINK, false});
    mkdir(caches + "/items");
    for (const auto& c : cases) {
        // Skips single cases rather than the whole test, so the others still run for an ordinary
        // user.
        if (c.needsRoot && !testsupport::runningAsRoot()) continue;
        SCOPED_TRACE(c.name);
        const std::string path = caches + "/items/" + c.name;
        c.make(root(), path);
        auto o = eventhelper::overwriteFile(path);
        EXPECT_EQ(o.status, ItemStatus::ShreadFail);
        EXPECT_EQ(o.error, c.error) << o.description;
        EXPECT_TRUE(exists(path));
    }
    // A refusal alone would not prove that nothing was written first, so the files behind the
    // links are read back too.
    EXPECT_EQ(read(docs + "/target"), "keep");
    EXPECT_EQ(read(docs + "/shared"), "shared bytes");
}

TEST_F(FileOperationsTest, ShredOverwritesFilesThenRemovesEveryKindOfItem) {
    writeFile(docs + "/target", "keep");
    writeFile(docs + "/folder/inside", "keep too");
    writeFile(caches + "/file", "secret");
    writeFile(caches + "/empty", "");
    writeFile(caches + "/tree/a", "secret");
    writeFile(caches + "/tree/sub/b", "secret");
    symlink(caches + "/tree/to-folder", docs + "/folder");
    symlink(caches + "/link", docs + "/target");
    // Opening a fifo can block until the other end is opened, so it has to be removed without an
    // overwrite attempt.
    ASSERT_EQ(::mkfifo(host(caches + "/fifo").c_str(), 0600), 0);

    std::vector<std::string> overwritten;
    // Records the path at each open step, which gives one entry per open and not one per file.
    platform::setOverwriteStepHook([&](platform::OverwriteStep step, const std::string& p, auto) {
        if (step == platform::OverwriteStep::open) overwritten.push_back(p);
        return 0;
    });
    for (const char* name : {"/file", "/empty", "/tree", "/link", "/fifo"}) {
        SCOPED_TRACE(name);
        auto o = eventhelper::shredItem(caches + name);
        EXPECT_TRUE(o.ok()) << o.description;
        EXPECT_FALSE(exists(caches + name));
    }
    // Three passes and the check for each regular file; nothing else was opened.
    for (const std::string& p :
         std::vector<std::string>{caches + "/file", caches + "/tree/a", caches + "/tree/sub/b"})
        EXPECT_EQ(std::count(overwritten.begin(), overwritten.end(), p), 4) << p;
    // An empty file has no bytes to replace but still goes through the same four opens as the
    // others.
    EXPECT_EQ(std::count(overwritten.begin(), overwritten.end(), caches + "/empty"), 4);
    // Four regular files (file, empty, tree/a, tree/sub/b) times four opens make 16. One open of
    // the fifo, or of a file reached through a link, would push the total past that.
    EXPECT_EQ(overwritten.size(), 16u);
    EXPECT_EQ(read(docs + "/target"), "keep");
    EXPECT_EQ(read(docs + "/folder/inside"), "keep too");
}

TEST_F(FileOperationsTest, ShredKeepsWhatCouldNotBeOverwritten) {
    writeFile(caches + "/tree/a", "secret");
    writeFile(caches + "/tree/b", "secret");
    writeFile(caches + "/file", "secret");
    // Only writes to tree/a fail, with EIO; every other step returns 0 and goes on. This gives a
    // folder in which one file cannot be overwritten and its neighbour can.
    platform::setOverwriteStepHook([&](platform::OverwriteStep step, const std::string& p, auto) {
        return step == platform::OverwriteStep::write && p == caches + "/tree/a" ? EIO : 0;
    });
    auto o = eventhelper::shredItem(caches + "/tree");
    EXPECT_EQ(o.status, ItemStatus::ShreadFail);
    EXPECT_EQ(o.error, EIO);
    // The message has to name the file that failed, not just the folder that was asked for.
    EXPECT_NE(o.description.find(caches + "/tree/a"), std::string::npos) << o.description;
    EXPECT_TRUE(exists(caches + "/tree/a"));
    // The rest of the folder was still overwritten, but nothing removed.
    EXPECT_EQ(read(caches + "/tree/b"), std::string(6, '\0'));

    // Replaces the first hook. Now the writes go through and the sync fails, which must count as a
    // failed overwrite too: without the sync nothing shows that the new bytes reached the disk.
    platform::setOverwriteStepHook([&](platform::OverwriteStep step, const std::string&, auto) {
        return step == platform::OverwriteStep::sync ? EIO : 0;
    });
    o = eventhelper::shredItem(caches + "/file");
    EXPECT_EQ(o.status, ItemStatus::ShreadFail);
    EXPECT_TRUE(exists(caches + "/file"));

    // Unlike removeItem, shredding a missing item is an error, since nothing was overwritten. The
    // status is DeleteError and not ShreadFail, which tells this case from a failed overwrite.
    o = eventhelper::shredItem(caches + "/missing");
    EXPECT_EQ(o.status, ItemStatus::DeleteError);
    EXPECT_EQ(o.error, ENOENT);
}

TEST_F(FileOperationsTest, MoveRenamesWithoutReplacingOrFollowingLinks) {
    writeFile("/Library/Internet Plug-Ins/Old.plugin/Contents/x", "plugin");
    mkdir("/Library/Internet Plug-Ins (Disabled)");
    writeFile(docs + "/taken", "keep");
    writeFile("/Library/Internet Plug-Ins/Other.plugin", "other");

    // The source is a folder with content, so the move has to carry the whole tree under its new
    // name.
    auto o = eventhelper::moveItem("/Library/Internet Plug-Ins/Old.plugin",
                                   "/Library/Internet Plug-Ins (Disabled)/Old.plugin");
    EXPECT_TRUE(o.ok()) << o.description;
    EXPECT_EQ(read("/Library/Internet Plug-Ins (Disabled)/Old.plugin/Contents/x"), "plugin");
    EXPECT_FALSE(exists("/Library/Internet Plug-Ins/Old.plugin"));

    symlink("/Library/Linked", docs);
    struct Case {
        std::string from, to;
        int error;
    };
    // A taken target gives EEXIST, and a link among the parents of either path gives ELOOP. A
    // missing source gives ENOENT, and so does a missing target folder: moveItem does not create
    // it, while movePlugin below does. A relative target gives EINVAL.
    for (const Case& c : std::vector<Case>{
             {"/Library/Internet Plug-Ins/Other.plugin", docs + "/taken", EEXIST},
             {"/Library/Internet Plug-Ins/Other.plugin", "/Library/Linked/moved", ELOOP},
             {"/Library/Linked/taken", "/Library/moved", ELOOP},
             {"/Library/Missing.plugin", "/Library/moved", ENOENT},
             {"/Library/Internet Plug-Ins/Other.plugin", "/Library/no-folder/moved", ENOENT},
             {"/Library/Internet Plug-Ins/Other.plugin", "relative", EINVAL},
         }) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        o = eventhelper::moveItem(c.from, c.to);
        EXPECT_EQ(o.status, ItemStatus::MoveFail);
        EXPECT_EQ(o.error, c.error) << o.description;
    }
    EXPECT_EQ(read(docs + "/taken"), "keep");
    EXPECT_EQ(read("/Library/Internet Plug-Ins/Other.plugin"), "other");
    // Had the link been followed, /Library/Linked/moved would have landed here.
    EXPECT_FALSE(exists(docs + "/moved"));
}

// The first disable of a kind on a fresh system: the twin folder does not exist yet.
TEST_F(FileOperationsTest, PluginMoveMakesTheMissingTwinLikeItsSiblingAndTakesAFreeName) {
    TEMPROOT_REQUIRE_ROOT();
    const std::string on = "/Library/Spotlight", off = on + " Disabled";
    writeFile(on + "/Foo.mdimporter/Contents/x", "foo");
    writeFile(on + "/Bar.mdimporter", "bar");
    // The owner, group and mode 0751 are unusual on purpose: a folder made with plain defaults
    // would differ from them, so a match below shows they were taken from the sibling.
    root().chown(on, testsupport::kNobodyUID, testsupport::kNobodyUID);
    root().chmod(on, 0751);

    std::string movedTo;
    // movedTo receives the path really used, which can differ from the one asked for when that
    // name is taken.
    auto o = eventhelper::movePlugin(on + "/Foo.mdimporter", off + "/Foo.mdimporter", &movedTo);
    ASSERT_TRUE(o.ok()) << o.description;
    EXPECT_EQ(movedTo, off + "/Foo.mdimporter");
    EXPECT_EQ(read(off + "/Foo.mdimporter/Contents/x"), "foo");
    struct stat st {};
    // With lstat a link to a folder would not pass the S_ISDIR check below.
    ASSERT_EQ(::lstat(host(off).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_uid, testsupport::kNobodyUID);
    EXPECT_EQ(st.st_gid, testsupport::kNobodyUID);

    // The name was taken after the application looked: the next free one, never a replacement.
    writeFile(off + "/Bar.mdimporter", "older");
    // With Bar.mdimporter and 0Bar.mdimporter both taken, the number in front of the name goes up
    // to 1, giving 1Bar.mdimporter.
    writeFile(off + "/0Bar.mdimporter", "older still");
    o = eventhelper::movePlugin(on + "/Bar.mdimporter", off + "/Bar.mdimporter", &movedTo);
    ASSERT_TRUE(o.ok()) << o.description;
    EXPECT_EQ(movedTo, off + "/1Bar.mdimporter");
    EXPECT_EQ(read(off + "/1Bar.mdimporter"), "bar");
    EXPECT_EQ(read(off + "/Bar.mdimporter"), "older");
    EXPECT_EQ(read(off + "/0Bar.mdimporter"), "older still");

    // A twin that is a link is not made nor followed; neither is a twin whose sibling is one.
    writeFile(on + "/Baz.mdimporter", "baz");
    root().remove(off);
    symlink(off, docs);
    o = eventhelper::movePlugin(on + "/Baz.mdimporter", off + "/Baz.mdimporter", &movedTo);
    EXPECT_EQ(o.status, ItemStatus::MoveFail);
    EXPECT_EQ(o.error, ELOOP) << o.description;
    EXPECT_FALSE(exists(docs + "/Baz.mdimporter"));
    EXPECT_EQ(read(on + "/Baz.mdimporter"), "baz");
}

TEST_F(FileOperationsTest, PluginMoveGivesUpAfterTheBoundOfNames) {
    const std::string on = "/Library/Internet Plug-Ins", off = on + " Disabled";
    writeFile(on + "/P.plugin", "p");
    writeFile(off + "/P.plugin", "taken");
    // Fills the prefixes from 0 up to the bound minus one, in addition to the plain name. The name
    // prefixed with the bound itself stays free, so the EEXIST below shows that the search stops
    // there.
    for (int i = 0; i < eventhelper::kPluginNameBound; ++i)
        writeFile(off + "/" + std::to_string(i) + "P.plugin", "taken");
    std::string movedTo;
    auto o = eventhelper::movePlugin(on + "/P.plugin", off + "/P.plugin", &movedTo);
    EXPECT_EQ(o.status, ItemStatus::MoveFail);
    EXPECT_EQ(o.error, EEXIST) << o.description;
    EXPECT_EQ(read(on + "/P.plugin"), "p");
}

}  // namespace

namespace {

// The helper is sent the path the scan listed: a name gone since then is gone, whatever now
// folds like it. Its twin is neither removed, overwritten nor moved.
TEST_F(FileOperationsTest, OnlyTheListedNameIsActedOnNeverItsTwin) {
    TEMPROOT_REQUIRE_ROOT();
    for (const auto& row : testsupport::caseTwins(home())) {
        SCOPED_TRACE(row.what);
        // Creates the listed item and then puts its twin in its place, so the listed name no
        // longer exists but a similar one does.
        testsupport::makeListed(root(), row);
        testsupport::replaceByTwin(root(), row);
        EXPECT_TRUE(eventhelper::removeItem(row.listed).ok());  // gone is what was asked
        // Shred and move fail on a missing name, where the removal above succeeds. Success from
        // either would mean that it had acted on the twin.
        EXPECT_FALSE(eventhelper::shredItem(row.listed).ok());
        EXPECT_FALSE(eventhelper::moveItem(row.listed, docs + "/moved").ok());
        EXPECT_FALSE(exists(docs + "/moved"));
        EXPECT_TRUE(testsupport::twinIntact(root(), row));
        testsupport::clearRow(root(), row);
    }
}

// Removing or shredding never reaches into a mount, a bind mount of the same file system
// included: the mount's own files are neither overwritten nor removed.
TEST_F(FileOperationsTest, RemoveAndShredStopAtMounts) {
    WITH_PRIVATE_MOUNTS({
        const std::string elsewhere = home() + "/Elsewhere";
        writeFile(elsewhere + "/precious", "precious");
        writeFile(home() + "/single.txt", "single");
        for (bool shred : {false, true}) {
            SCOPED_TRACE(shred ? "shred" : "remove");
            const std::string app = caches + "/app";
            // Built anew for both modes, since the previous round removed the folder.
            writeFile(app + "/a", "a");
            mkdir(app + "/mnt");
            writeFile(app + "/file-mount", "");
            // A bind mount within one file system has the same device number on both sides, so
            // comparing st_dev alone would not notice it.
            ASSERT_TRUE(testsupport::bindMount(root(), elsewhere, app + "/mnt"));
            ASSERT_TRUE(testsupport::bindMount(root(), home() + "/single.txt", app + "/file-mount"));
            auto act = [&](const std::string& path) {
                return shred ? eventhelper::shredItem(path) : eventhelper::removeItem(path);
            };
            // First each mount point is asked for directly, one a folder and one a file, and the
            // message must name exactly that path.
            for (const std::string& mounted : {app + "/mnt", app + "/file-mount"}) {
                auto refused = act(mounted);
                EXPECT_FALSE(refused.ok()) << mounted;
                EXPECT_EQ(refused.description, mounted + " is on another file system");
            }
            auto o = act(app);
            EXPECT_FALSE(o.ok());
            // Searches for the phrase only, because the test does not fix which of the two mounts
            // is named.
            EXPECT_NE(o.description.find("is on another file system"), std::string::npos)
                << o.description;
            // Meeting a mount does not save the rest of the folder: the outcome is a failure, yet
            // the ordinary file beside the mounts is gone. That differs from a failed overwrite,
            // after which shredding removes nothing.
            EXPECT_FALSE(exists(app + "/a"));
            EXPECT_EQ(read(elsewhere + "/precious"), "precious");
            EXPECT_EQ(read(home() + "/single.txt"), "single");
            root().remove(app);  // the test root's cleanup takes the mounts off first
        }
    });
}

// Moves and shreds as removals: a folder on the way swapped for a link, or a mount laid over
// the item after it was listed, and nothing of the user's is moved or overwritten.
TEST_F(FileOperationsTest, MovesAndShredsStopAtLinksAndMounts) {
    WITH_PRIVATE_MOUNTS({
        const std::string elsewhere = home() + "/Elsewhere", app = caches + "/app";
        writeFile(elsewhere + "/victim", "precious");
        writeFile(home() + "/single.txt", "single");
        symlink(caches + "/linked", elsewhere);
        writeFile(app + "/file-mount", "");
        mkdir(app + "/folder-mount");
        ASSERT_TRUE(testsupport::bindMount(root(), home() + "/single.txt", app + "/file-mount"));
        ASSERT_TRUE(testsupport::bindMount(root(), elsewhere, app + "/folder-mount"));
        std::string movedTo;
        const std::vector<std::pair<const char*, std::function<eventhelper::ItemOutcome(
                                                      const std::string&)>>>
            operations = {
                {"shred", [](const std::string& p) { return eventhelper::shredItem(p); }},
                {"move", [&](const std::string& p) { return eventhelper::moveItem(p, docs + "/moved"); }},
                {"plug-in move",
                 [&](const std::string& p) {
                     return eventhelper::movePlugin(p, docs + "/moved", &movedTo);
                 }},
            };
        for (const auto& [what, act] : operations) {
            // The items are set up once and shared by all three operations, so each refusal must
            // leave them unchanged for the next one.
            SCOPED_TRACE(what);
            for (const std::string& path :
                 {caches + "/linked/victim", app + "/file-mount", app + "/folder-mount"}) {
                SCOPED_TRACE(path);
                EXPECT_FALSE(act(path).ok());
                EXPECT_FALSE(exists(docs + "/moved"));
            }
            EXPECT_EQ(read(elsewhere + "/victim"), "precious");
            EXPECT_EQ(read(home() + "/single.txt"), "single");
        }
    });
}

// Whoever asks, nothing at or below a protected location is removed, overwritten or moved.
TEST_F(FileOperationsTest, ProtectedItemsAreNeitherRemovedShreddedNorMoved) {
    testsupport::makeProtectedItems(root());
    for (const auto& item : testsupport::protectedItems(home())) {
        SCOPED_TRACE(item.what);
        // Expected text: the last part of the path in curly quotes, so an item at /a/b would read
        // “b” belongs to the system.
        const std::string text =
            "“" + item.path.substr(item.path.rfind('/') + 1) + "” belongs to the system";
        // The record is taken from the item as it is now, so removeScannedItem cannot refuse
        // because of a stale record; the protection has to be the reason.
        auto record = platform::scanRecordAt(item.path);
        ASSERT_TRUE(record);
        std::string movedTo;
        // A braced list is evaluated from left to right, so all five calls have run before the
        // first check. An item lost to one of them would show in the checks after the loop.
        const std::vector<eventhelper::ItemOutcome> outcomes = {
            eventhelper::removeItem(item.path),
            eventhelper::removeScannedItem(item.path, *record),
            eventhelper::shredItem(item.path),
            eventhelper::moveItem(item.path, docs + "/moved"),
            eventhelper::movePlugin(item.path, docs + "/moved", &movedTo),
        };
        // All five must give the same text, which shows that they refuse for the protection and
        // not for some other error on the way.
        for (const auto& o : outcomes) {
            EXPECT_FALSE(o.ok());
            EXPECT_EQ(o.description, text);
        }
        // Only items marked as files have bytes to compare; the others are checked for existence
        // alone.
        if (item.file) {
            EXPECT_EQ(read(item.path), "protected bytes");
        }
        EXPECT_TRUE(exists(item.path));
        EXPECT_FALSE(exists(docs + "/moved"));
    }
}

}  // namespace
