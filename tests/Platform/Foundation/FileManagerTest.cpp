/*
 * Builds small trees under a temporary root, calls the shared file manager with logical paths such
 * as /x/file, and checks the answers, the error codes and what is left on disk. Where a test goes
 * to the system directly, host() first turns the logical path into the real one. Some tests also
 * make a folder outside the root: a removal or write that escaped through a link or ".." would
 * show there. The mounted volumes override and the login name are set through calls outside the
 * manager object, so a test states the values it needs. The last test runs a fault-planting double
 * over the same kind of tree.
 */
#include "Platform/Foundation/FileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/System/UserIdentity.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/TempRoot.h"

using namespace platform;
using testsupport::kNobodyUID;

namespace {

// Gives the permission bits of the item itself, set-id and sticky bits included, as lstat does not
// follow a link. A failed lstat gives 0, so a check against a non-zero mode also fails when the
// item is missing.
mode_t modeOf(const std::string& hostPath) {
    struct stat st;
    return ::lstat(hostPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using testsupport::OutsideFolder;

}  // namespace

class FileManagerTest : public testsupport::TempRootTest {
  protected:
    // Runs when the fixture is constructed, before SetUp, so it only fetches the manager; paths
    // are first used in the test bodies.
    std::shared_ptr<FileManager> fm = FileManager::defaultManager();
};

TEST_F(FileManagerTest, ExistenceFollowsLinks) {
    writeFile("/x/file", "1");
    mkdir("/x/dir");
    // The fixture's symlink takes the link first and its target second, the reverse of the system
    // call.
    symlink("/x/to-dir", "/x/dir");
    symlink("/x/dangling", "/x/nothing");
    // In the NUL row the length 10 covers the seven characters of /x/file, the NUL and /y. Without
    // it the string constructor would stop at the NUL and the row would ask about a file that
    // exists.
    struct Case {
        std::string path;
        bool exists;
        bool isDirectory;
    } cases[] = {
        {"/x/file", true, false},
        {"/x/dir", true, true},
        {"/x/dir/", true, true},
        {"/x/to-dir", true, true},
        {"/x/dangling", false, false},
        {"/x/missing", false, false},
        {"", false, false},
        {"/", true, true},
        // A NUL would cut the path short at "/x/file".
        {std::string("/x/file\0/y", 10), false, false},
    };
    for (const auto& c : cases) {
        // Reset for each row, so a true from the row before cannot leak into one that expects
        // false.
        bool dir = false;
        EXPECT_EQ(fm->fileExists(c.path, &dir), c.exists) << c.path;
        EXPECT_EQ(dir, c.isDirectory) << c.path;
        EXPECT_EQ(fm->fileExists(c.path), c.exists) << c.path;
    }
}

// The folder part of the removal rule, for the login user rather than this process (root): the
// class of the folder's mode bits that applies to the login (owner, group, others) must give
// write and search, and a sticky folder lets only the login's own items go, root's included.
TEST_F(FileManagerTest, DeletableFollowsTheLoginUsersFolderRights) {
    // Giving items to another account with chown takes root rights.
    TEMPROOT_REQUIRE_ROOT();
    const gid_t kNogroup = testsupport::kNogroupGID;
    // The mode is set by chmod after the folder is made, because chmod ignores the umask: with 022
    // in force, a mode passed to the system's mkdir would lose the write bits of 0775 or 0777.
    auto folder = [&](const char* path, mode_t mode, uid_t uid, gid_t gid) {
        mkdir(path);
        chown(path, uid, gid);
        chmod(path, mode);
    };
    folder("/shared", 01777, kNobodyUID, kNogroup);  // as /tmp or a volume's .Trashes
    writeFile("/shared/theirs", "t");
    chown("/shared/theirs", kNobodyUID);
    writeFile("/shared/mine", "m");
    symlink("/shared/their-link", "/shared/mine");
    chown("/shared/their-link", kNobodyUID);
    folder("/plain", 0755, kNobodyUID, kNogroup);
    writeFile("/plain/rootfile", "r");
    // Tells the group class from the others: nobody gets in through its group's 7, while a login
    // without an account falls to the others' 5, which reads and searches but does not write.
    folder("/group", 0775, 0, kNogroup);
    writeFile("/group/f", "g");
    folder("/open", 0777, 0, 0);
    writeFile("/open/f", "o");
    folder("/writeOnly", 0772, 0, 0);  // others may write but not search
    writeFile("/writeOnly/f", "w");
    folder("/closed", 0755, 0, 0);
    writeFile("/closed/f", "c");

    // Logins: the process's own (root), one without an account, and nobody (its group nogroup).
    struct Case {
        // The row for /shared itself is judged by the folder that holds it, so neither its mode
        // 01777 nor its owner helps the login nobody. A missing item, an empty path and the root
        // are refused even for root.
        const char* path;
        bool root, noAccount, nobody;
    } cases[] = {
        {"/shared/theirs", false, false, true},  // sticky: the owner alone, not even root
        {"/shared/mine", true, false, false},
        {"/shared/their-link", false, false, true},  // the link's own owner counts
        {"/shared", true, false, false},
        {"/plain/rootfile", true, false, true},  // the owner class decides, not the item's owner
        {"/group/f", true, false, true},
        {"/open/f", true, true, true},
        {"/writeOnly/f", true, false, false},
        {"/closed/f", true, false, false},
        {"/closed/missing", false, false, false},
        {"", false, false, false},
        {"/", false, false, false},
    };
    for (const char* login : {"", "alice", "nobody"}) {
        setUserName(login);
        for (const auto& c : cases) {
            // The first character tells the logins apart: the closing NUL of the empty name picks
            // the root column, 'a' the one without an account, and what remains is nobody.
            const bool want = *login == '\0' ? c.root : *login == 'a' ? c.noAccount : c.nobody;
            EXPECT_EQ(fm->isDeletableFile(c.path), want) << login << " " << c.path;
        }
    }
}

TEST_F(FileManagerTest, AttributesDescribeTheItemItself) {
    writeFile("/a/file", "12345");
    chmod("/a/file", 0640);
    setMtime("/a/file", Date(1700000000.25));
    symlink("/a/link", "/a/file");
    mkdir("/a/dir");

    auto file = fm->attributesOfItem("/a/file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, FileType::regular);
    EXPECT_EQ(file->size, 5);
    EXPECT_EQ(file->posixPermissions, 0640u);
    EXPECT_EQ(file->ownerAccountID, ::getuid());
    EXPECT_EQ(file->ownerAccountName, accountName(::getuid()));
    // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so 1e-6 leaves room for a few steps
    // of rounding and still shows that the quarter second is kept.
    EXPECT_NEAR(file->modificationDate.timeIntervalSince1970(), 1700000000.25, 1e-6);
    EXPECT_EQ(file->referenceCount, 1);

    auto link = fm->attributesOfItem("/a/link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isSymlink());
    // A link's size is the length of the target text it stores. The fixture stores the host path
    // there, so the size is that path's length and not the 5 bytes of the file.
    EXPECT_EQ(link->size, static_cast<Int64>(host("/a/file").size()));

    auto dir = fm->attributesOfItem("/a/dir");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->type, FileType::directory);

    Error error;
    EXPECT_FALSE(fm->attributesOfItem("/a/missing", &error));
    EXPECT_EQ(error.code, ENOENT);
    // The message has to name the item, so a caller can show it as it is.
    EXPECT_NE(error.localizedDescription.find("missing"), std::string::npos);
}

TEST_F(FileManagerTest, OwnerOfAnotherAccountIsNamed) {
    TEMPROOT_REQUIRE_ROOT();
    writeFile("/a/theirs", "x");
    chown("/a/theirs", kNobodyUID);
    writeFile("/a/orphan", "x");
    chown("/a/orphan", 54321);  // no such account
    auto theirs = fm->attributesOfItem("/a/theirs");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->ownerAccountID, kNobodyUID);
    EXPECT_EQ(theirs->ownerAccountName, accountName(kNobodyUID));
    // Guards against reporting the login's name for every item, which would go unnoticed in a test
    // where the login owns the files.
    EXPECT_NE(theirs->ownerAccountName, NSUserName());
    auto orphan = fm->attributesOfItem("/a/orphan");
    ASSERT_TRUE(orphan);
    // An id without an account leaves the name unset; the other attributes are still delivered.
    EXPECT_EQ(orphan->ownerAccountName, std::nullopt);
}

TEST_F(FileManagerTest, RemoveTakesAWholeTree) {
    writeFile("/Users/alice/Library/Caches/app/a", "a");
    // A folder can be removed only once it is empty, so an overlooked dot file or an empty
    // subfolder would make the whole removal fail.
    writeFile("/Users/alice/Library/Caches/app/.hidden", "h");
    writeFile("/Users/alice/Library/Caches/app/deep/er/b", "b");
    mkdir("/Users/alice/Library/Caches/app/empty");
    EXPECT_TRUE(fm->removeItem("/Users/alice/Library/Caches/app"));
    EXPECT_FALSE(exists("/Users/alice/Library/Caches/app"));
    EXPECT_TRUE(exists("/Users/alice/Library/Caches"));

    writeFile("/Users/alice/.Trash/one file", "x");
    // The space shows that the URL form hands on the plain path and not one holding %20.
    EXPECT_TRUE(fm->removeItem(URL::fileURLWithPath("/Users/alice/.Trash/one file")));
    EXPECT_FALSE(exists("/Users/alice/.Trash/one file"));
}

TEST_F(FileManagerTest, RemoveNeverFollowsALink) {
    OutsideFolder outside;
    ASSERT_EQ(::mkdir((outside.path() + "/keep").c_str(), 0755), 0);
    // If creat fails it returns -1 and close then fails as well, so one check covers both calls.
    ASSERT_EQ(::close(::creat((outside.path() + "/keep/precious").c_str(), 0644)), 0);

    // rawSymlink stores the host target as given, so these links really lead out of the root.
    root().rawSymlink("/Users/alice/t/direct", outside.path() + "/keep");
    root().rawSymlink("/Users/alice/t/slash", outside.path() + "/keep");
    root().rawSymlink("/Users/alice/t/tree/inside", outside.path() + "/keep");
    writeFile("/Users/alice/t/tree/file", "f");

    EXPECT_TRUE(fm->removeItem("/Users/alice/t/direct"));
    // With a trailing slash the system would normally resolve the link to its folder. The removal
    // must still take the link and leave the folder alone.
    EXPECT_TRUE(fm->removeItem("/Users/alice/t/slash/"));
    // Here the link is met during the walk through the tree, where it must be unlinked like a file
    // and not entered.
    EXPECT_TRUE(fm->removeItem("/Users/alice/t/tree"));
    EXPECT_FALSE(exists("/Users/alice/t/direct"));
    EXPECT_FALSE(exists("/Users/alice/t/slash"));
    EXPECT_FALSE(exists("/Users/alice/t/tree"));
    struct stat st;
    EXPECT_EQ(::stat((outside.path() + "/keep/precious").c_str(), &st), 0)
        << "the target of a link must survive";
}

TEST_F(FileManagerTest, RemoveRefusals) {
    OutsideFolder outside;
    // The bare name of the outside folder, for example abc from /tmp/abc, so that the climbing
    // path below ends in a name that exists somewhere.
    const std::string sibling = outside.path().substr(outside.path().rfind('/') + 1);
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {"/nothing/here", ENOENT},
        {"", ENOENT},
        {"/", EPERM},
        {"/..", EPERM},
        // ".." cannot climb out of the root: a path holding it is refused outright.
        {"/../../../" + sibling, EINVAL},
    };
    for (const auto& c : cases) {
        // A new error for each row, so a code left by the row before cannot satisfy the check.
        Error error;
        EXPECT_FALSE(fm->removeItem(c.path, &error)) << c.path;
        EXPECT_EQ(error.code, c.code) << c.path;
        EXPECT_FALSE(error.localizedDescription.empty());
    }
    // Would be gone if the removal of "/" had begun to delete entries before it was refused.
    EXPECT_TRUE(exists("/Users/alice"));
    struct stat st;
    EXPECT_EQ(::stat(outside.path().c_str(), &st), 0);

    writeFile("/x/file", "1");
    // Twelve characters: seven for /x/file, the NUL and four for junk. Cut at the NUL, the path
    // would name the real file and remove it.
    EXPECT_FALSE(fm->removeItem(std::string("/x/file\0junk", 12)));
    EXPECT_TRUE(exists("/x/file"));
    // The path part names an existing file, so it is the scheme that has to cause the refusal.
    EXPECT_FALSE(fm->removeItem(*URL::fromString("https://example.com/x/file")));
    EXPECT_TRUE(exists("/x/file"));
}

TEST_F(FileManagerTest, CopyFilesTreesAndLinks) {
    writeFile("/src/tree/a.txt", "alpha");
    chmod("/src/tree/a.txt", 0600);
    // Comes after the write, which would itself stamp the current time on the file.
    setMtime("/src/tree/a.txt", Date(1600000000));
    writeFile("/src/tree/.hidden", "h");
    mkdir("/src/tree/empty");
    writeFile("/src/tree/sub/b", "beta");
    // A relative target is kept as written. The copied link must hold the same text, so that it
    // leads to the a.txt beside it in the copy and not back to the source.
    symlink("/src/tree/rel-link", "a.txt");
    mkdir("/dst");

    EXPECT_TRUE(fm->copyItem("/src/tree", "/dst/tree"));
    EXPECT_EQ(read("/dst/tree/a.txt"), "alpha");
    EXPECT_EQ(read("/dst/tree/sub/b"), "beta");
    EXPECT_EQ(read("/dst/tree/.hidden"), "h");
    EXPECT_TRUE(exists("/dst/tree/empty"));
    EXPECT_EQ(modeOf(host("/dst/tree/a.txt")), 0600u);
    // The copy is made now but has to carry the time of its source.
    EXPECT_EQ(fm->attributesOfItem("/dst/tree/a.txt")->modificationDate, Date(1600000000));
    auto link = fm->attributesOfItem("/dst/tree/rel-link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isSymlink());
    EXPECT_EQ(fm->destinationOfSymbolicLink("/dst/tree/rel-link"), "a.txt");

    EXPECT_TRUE(
        fm->copyItem(URL::fileURLWithPath("/src/tree/a.txt"), URL::fileURLWithPath("/dst/single")));
    EXPECT_EQ(read("/dst/single"), "alpha");
}

TEST_F(FileManagerTest, CopyRefusals) {
    writeFile("/src/a", "new");
    writeFile("/dst/a", "old");
    Error error;
    EXPECT_FALSE(fm->copyItem("/src/a", "/dst/a", &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_EQ(read("/dst/a"), "old");
    // The error still holds EEXIST from the call above, so finding ENOENT shows that this failure
    // stored its own code.
    EXPECT_FALSE(fm->copyItem("/src/missing", "/dst/b", &error));
    EXPECT_EQ(error.code, ENOENT);
    // Missing folders on the way to the target are not created; a caller has to make them first.
    EXPECT_FALSE(fm->copyItem("/src/a", "/no/such/folder/a", &error));
    EXPECT_EQ(error.code, ENOENT);
}

// The target lies inside the source, so a copy that lists folders as it goes would meet its own
// output and descend without end. It has to copy sub, but leave out the copy folder that has just
// appeared in it.
TEST_F(FileManagerTest, CopyIntoItsOwnFolderStops) {
    writeFile("/src/a/file", "1");
    mkdir("/src/a/sub");
    ASSERT_TRUE(fm->copyItem("/src/a", "/src/a/sub/copy"));
    EXPECT_EQ(read("/src/a/sub/copy/file"), "1");
    EXPECT_TRUE(exists("/src/a/sub/copy/sub"));
    EXPECT_FALSE(exists("/src/a/sub/copy/sub/copy"));
}

TEST_F(FileManagerTest, MoveRenamesWithoutReplacing) {
    writeFile("/Users/alice/m/file", "f");
    writeFile("/Users/alice/m/dir/inner", "i");
    writeFile("/Users/alice/m/taken", "t");
    EXPECT_TRUE(fm->moveItem("/Users/alice/m/file", "/Users/alice/m/renamed"));
    EXPECT_EQ(read("/Users/alice/m/renamed"), "f");
    EXPECT_FALSE(exists("/Users/alice/m/file"));
    // A folder moves together with what it holds, here to another branch of the same root.
    EXPECT_TRUE(fm->moveItem(URL::fileURLWithPath("/Users/alice/m/dir"),
                             URL::fileURLWithPath("/Volumes/dir")));
    EXPECT_EQ(read("/Volumes/dir/inner"), "i");

    Error error;
    // The system's plain rename would silently replace the existing file, so a taken name has to
    // be refused explicitly, with both files left as they were.
    EXPECT_FALSE(fm->moveItem("/Users/alice/m/renamed", "/Users/alice/m/taken", &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_EQ(read("/Users/alice/m/taken"), "t");
    EXPECT_EQ(read("/Users/alice/m/renamed"), "f");
    EXPECT_FALSE(fm->moveItem("/Users/alice/m/missing", "/Users/alice/m/other", &error));
    EXPECT_EQ(error.code, ENOENT);
    // Only the refusal is fixed here, not its code.
    EXPECT_FALSE(fm->moveItem("/", "/Users/alice/m/root", &error));
}

TEST_F(FileManagerTest, CreateDirectory) {
    Error error;
    // The false asks for no intermediate folders, so the missing /c stops the call.
    EXPECT_FALSE(fm->createDirectory("/c/a/b", false, &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_TRUE(fm->createDirectory("/c/a/b", true, nullptr, 0700));
    // The requested mode also goes to the folders made on the way, not just to the last one. A
    // umask of 022 or 077 takes nothing from 0700, so the check holds under either.
    EXPECT_EQ(modeOf(host("/c")), 0700u);
    EXPECT_EQ(modeOf(host("/c/a/b")), 0700u);
    EXPECT_TRUE(fm->createDirectory("/c/a/b", true)) << "an existing folder is fine";
    // Without intermediate folders an existing folder is an error, as with the system's mkdir; the
    // call above accepts the same folder.
    EXPECT_FALSE(fm->createDirectory("/c/a/b", false, &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_TRUE(fm->createDirectory(URL::fileURLWithPath("/c/a/b/leaf", true), false));
    EXPECT_TRUE(exists("/c/a/b/leaf"));
    writeFile("/c/file", "x");
    // Intermediate folders cannot help when a regular file stands in the middle of the path.
    EXPECT_FALSE(fm->createDirectory("/c/file/below", true, &error));
    EXPECT_EQ(error.code, ENOTDIR);
}

TEST_F(FileManagerTest, CreateFileWritesOrReplacesAtomically) {
    const std::string log = "/Users/alice/Documents/log.txt";
    // No content means an empty file, not a refusal.
    EXPECT_TRUE(fm->createFile(log, std::nullopt, 0600));
    EXPECT_EQ(read(log), "");
    EXPECT_EQ(modeOf(host(log)), 0600u);
    EXPECT_TRUE(fm->createFile(log, std::string("second")));
    EXPECT_EQ(read(log), "second");
    // The umask can be read only by setting it, so it is changed and put back at once.
    mode_t mask = ::umask(022);
    ::umask(mask);
    // A replaced file gets the default mode and not the 0600 it had before: with a umask of 022,
    // 0666 becomes 0644.
    EXPECT_EQ(modeOf(host(log)), 0666u & ~mask);

    // A link in the way is replaced, never written through.
    OutsideFolder outside;
    const std::string target = outside.path() + "/victim";
    ASSERT_EQ(::close(::creat(target.c_str(), 0644)), 0);
    root().rawSymlink("/Users/alice/Documents/trap", target);
    EXPECT_TRUE(fm->createFile("/Users/alice/Documents/trap", std::string("data")));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Still the empty file made by creat; a size of 4 would mean that "data" went through the
    // link.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(read("/Users/alice/Documents/trap"), "data");

    EXPECT_FALSE(fm->createFile("/no/such/folder/file"));
    EXPECT_FALSE(fm->createFile("/Users/alice/Documents")) << "a folder is not replaced";
    EXPECT_TRUE(exists("/Users/alice/Documents/log.txt"));
    // No temporary files left behind.
    EXPECT_EQ(fm->contentsOfDirectory("/Users/alice/Documents"),
              (std::vector<std::string>{"log.txt", "trap"}));
}

TEST_F(FileManagerTest, ContentsAndListing) {
    writeFile("/l/b", "bee");
    writeFile("/l/.a", "");
    mkdir("/l/c");
    // Names come back in sorted order and not as created (b, .a, c), with the hidden one included.
    EXPECT_EQ(fm->contentsOfDirectory("/l"), (std::vector<std::string>{".a", "b", "c"}));
    Error error;
    // An empty folder gives an empty list too, so a caller needs the error to tell the two apart.
    EXPECT_TRUE(fm->contentsOfDirectory("/l/missing", &error).empty());
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(fm->contents("/l/b"), "bee");
    EXPECT_EQ(fm->contents("/l/missing"), std::nullopt);
    // A folder gives no value at all, which differs from the empty text of an empty file.
    EXPECT_EQ(fm->contents("/l/c"), std::nullopt);
}

TEST_F(FileManagerTest, SymbolicLinksResolveUnderTheRoot) {
    writeFile("/Applications/Tool.app/bin", "tool");
    // The absolute target is meant logically: reading the link must find the file under the root,
    // and asking for the destination must give the logical path back without the host part.
    EXPECT_TRUE(fm->createSymbolicLink("/usr/bin/tool", "/Applications/Tool.app/bin"));
    EXPECT_EQ(fm->contents("/usr/bin/tool"), "tool");
    EXPECT_EQ(fm->destinationOfSymbolicLink("/usr/bin/tool"), "/Applications/Tool.app/bin");
    EXPECT_TRUE(fm->createSymbolicLink("/usr/bin/rel", "tool"));
    EXPECT_EQ(fm->destinationOfSymbolicLink("/usr/bin/rel"), "tool");
    // Passes through two links: rel means tool in its own folder /usr/bin, and that one leads on
    // to the application's file.
    EXPECT_EQ(fm->contents("/usr/bin/rel"), "tool");
    Error error;
    EXPECT_FALSE(fm->createSymbolicLink("/usr/bin/tool", "elsewhere", &error));
    EXPECT_EQ(error.code, EEXIST);
    // An existing item that is not a link gives EINVAL, the same code readlink uses.
    EXPECT_FALSE(fm->destinationOfSymbolicLink("/Applications/Tool.app/bin", &error));
    EXPECT_EQ(error.code, EINVAL);
}

TEST_F(FileManagerTest, MountedVolumesFromMountInfo) {
    EXPECT_TRUE(fm->mountedVolumeURLs().empty()) << "no mount table under this root";
    // The fifth field of a mountinfo line is the mount point, in which a space, tab or backslash
    // is written in octal as \040, \011 or \134. The doubled backslashes here put a single one
    // into the file. /Volumes/Backup comes twice and must be listed once, at its first place, and
    // the line without fields is skipped.
    writeFile("/proc/self/mountinfo",
              "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
              "23 22 8:2 / /System/Volumes/Data rw - apfs /dev/disk1s2 rw\n"
              "40 22 8:17 / /Volumes/Backup rw,nosuid - exfat /dev/sdb1 rw\n"
              "41 22 8:33 / /Volumes/My\\040Disk\\011x rw - vfat /dev/sdc1 rw\n"
              "42 22 8:34 / /Volumes/back\\134slash rw - vfat /dev/sdc2 rw\n"
              "43 22 8:17 / /Volumes/Backup rw - exfat /dev/sdb1 rw\n"
              "garbage\n");
    std::vector<std::string> paths;
    for (const auto& u : fm->mountedVolumeURLs()) {
        EXPECT_TRUE(u.hasDirectoryPath());
        paths.push_back(u.path());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/System/Volumes/Data", "/Volumes/Backup",
                                               "/Volumes/My Disk\tx", "/Volumes/back\\slash"}));

    // The override takes the place of the table and is not added to it: one volume is left instead
    // of five.
    FileManager::setMountedVolumesOverride(
        std::vector<URL>{URL::fileURLWithPath("/Volumes/USB", true)});
    auto overridden = fm->mountedVolumeURLs();
    ASSERT_EQ(overridden.size(), 1u);
    EXPECT_EQ(overridden[0].path(), "/Volumes/USB");
    // The override is static and would outlast this test. Once lifted, the table counts again:
    // seven lines less one repeat and one unreadable line make five.
    FileManager::setMountedVolumesOverride(std::nullopt);
    EXPECT_EQ(fm->mountedVolumeURLs().size(), 5u);
}

TEST_F(FileManagerTest, FaultFileManagerPlantsFaultsAndCounts) {
    setUserName("");  // the tree's owner
    writeFile("/Users/alice/f/a", "a");
    writeFile("/Users/alice/f/b", "b");
    testsupport::FaultFileManager fault;
    fault.setNotDeletable("/Users/alice/f/a");
    // Planted with a trailing slash but asked for without one, so the double has to treat both
    // spellings as the same path.
    fault.failRemove("/Users/alice/f/b/", EBUSY);
    fault.setOwner("/Users/alice/f/b", std::string("bob"));
    fault.failAttributes("/Users/alice/f/a");
    fault.hide("/Users/alice/f/a");

    EXPECT_FALSE(fault.isDeletableFile("/Users/alice/f/a"));
    EXPECT_TRUE(fault.isDeletableFile("/Users/alice/f/b"));
    EXPECT_FALSE(fault.fileExists("/Users/alice/f/a"));
    EXPECT_FALSE(fault.attributesOfItem("/Users/alice/f/a"));
    EXPECT_EQ(fault.attributesOfItem("/Users/alice/f/b")->ownerAccountName, "bob");
    Error error;
    EXPECT_FALSE(fault.removeItem(URL::fileURLWithPath("/Users/alice/f/b"), &error));
    EXPECT_EQ(error.code, EBUSY);
    EXPECT_TRUE(exists("/Users/alice/f/b"));
    // This path is hidden, not deletable and without attributes, yet it is really removed: a
    // planted fault changes only the call it was planted for.
    EXPECT_TRUE(fault.removeItem("/Users/alice/f/a"));
    EXPECT_FALSE(exists("/Users/alice/f/a"));

    using Call = testsupport::FaultFileManager::Call;
    EXPECT_EQ(fault.calls(Call::isDeletableFile), 2);
    // Calls are recorded in order, with the failed one included and the URL form noted by its
    // path.
    EXPECT_EQ(fault.paths(Call::removeItem),
              (std::vector<std::string>{"/Users/alice/f/b", "/Users/alice/f/a"}));
    fault.clear();
    EXPECT_EQ(fault.calls(Call::removeItem), 0);
    EXPECT_TRUE(fault.fileExists("/Users/alice/f/b"));
}
