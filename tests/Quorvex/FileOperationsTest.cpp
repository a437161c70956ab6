/*
 * Sends delete, shred and move requests to the helper under a test root and checks both the reply
 * and what is left on disk. Most tests create items by logical path, pass a map from path to
 * integers through run() and look up the answer, whose last number is the result code. Delete and
 * move echo both integers sent, shred only the first. Failures are provoked with a removal hook, a
 * file-size limit, a fault file manager, mounts and links. The hook, the limit and the rename
 * switch outlive the call they are meant for, so each has to be reset.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "Platform/Foundation/SafeRemove.h"
#include "Quorvex/ShredFile.h"
#include "tests/Quorvex/QuorvexTestSupport.h"
#include "tests/support/CaseTwins.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/ProtectedItems.h"

namespace quorvextest {
namespace {

using quorvex::OperationFolders;

// The request types; each request here carries one of them. The answers expected below end in 1
// for success, 3 for an item that is missing, refused or not deletable, 4 for a removal that
// failed, 5 for a shred refused or cut short and 6 for a failed move. In a shred answer 3 means
// overwritten but not removed.
constexpr Int kDelete = 1, kShred = 2, kMove = 4;

// Adds two things to the helper fixture: the removal hook is cleared after each test, and items
// can be inspected by their real path.
class FileOperationsTest : public HelperTest {
  protected:
    // The hook is not a member of the fixture, so one left set would fail removals in later tests.
    // It is cleared before the base class tears down.
    void TearDown() override {
        platform::setSafeRemoveStepHook(nullptr);
        HelperTest::TearDown();
    }
    // Uses lstat, so a link or device is described itself. If the call fails the test is marked
    // failed but runs on with a zeroed struct.
    struct stat hostStat(const std::string& logical) {
        struct stat st {};
        EXPECT_EQ(::lstat(host(logical).c_str(), &st), 0) << logical;
        return st;
    }
};

// ---- delete ----

TEST_F(FileOperationsTest, DeleteRemovesFilesAndWholeFoldersNamedByPathOrFileUrl) {
    writeFile("/Users/alice/Documents/a b.txt", "x");
    writeFile("/Users/alice/Documents/folder/inner/deep.txt", "y");
    symlink("/Users/alice/Documents/folder/link", "/Users/alice/Documents/outside.txt");
    writeFile("/Users/alice/Documents/outside.txt", "keep");
    Reply r = run(kDelete, {{"file:///Users/alice/Documents/a%20b.txt", {1, 2}},
                            {"/Users/alice/Documents/folder", {3, 4}}});
    EXPECT_TRUE(r.ok);
    // The answer stands under the key exactly as it was sent, still escaped, not under the decoded
    // path.
    EXPECT_EQ(r.entry("file:///Users/alice/Documents/a%20b.txt"), (std::vector<Int>{1, 2, 1}));
    EXPECT_EQ(r.entry("/Users/alice/Documents/folder"), (std::vector<Int>{3, 4, 1}));
    EXPECT_FALSE(exists("/Users/alice/Documents/a b.txt"));
    EXPECT_FALSE(exists("/Users/alice/Documents/folder"));
    // A link inside a removed folder goes itself; its target stays.
    EXPECT_EQ(read("/Users/alice/Documents/outside.txt"), "keep");
}

TEST_F(FileOperationsTest, DeleteFailuresCarryTheirCodesAndTheRestGoesOn) {
    // Giving items to another user takes root.
    TEMPROOT_REQUIRE_ROOT();
    // Not deletable: another user's item in a sticky folder of another user.
    writeFile("/Users/alice/shared/theirs", "t");
    chown("/Users/alice/shared/theirs", testsupport::kNobodyUID);
    chown("/Users/alice/shared", testsupport::kNobodyUID);
    chmod("/Users/alice/shared", 01777);
    writeFile("/Users/alice/stuck/file", "s");
    writeFile("/Users/alice/fine", "f");
    // The hook's return value is taken as the errno of a removal step, and 0 lets the step go
    // ahead. Only "stuck/file" fails, and it does so after it was found deletable, which is why it
    // ends in 4 and not in 3.
    platform::setSafeRemoveStepHook(
        [](const std::string& path) { return path == "/Users/alice/stuck/file" ? EACCES : 0; });
    Reply r = run(kDelete, {{"/Users/alice/shared/theirs", {1, 1}},
                            {"/Users/alice/missing", {2, 2}},
                            {"/Users/alice/stuck/file", {3, 3}},
                            {"/Users/alice/fine", {4, 4}},
                            {"/Users/alice/../alice/fine2", {5, 5}},
                            {"file:///Users/alice/%zz", {6, 6}}});
    // One failed entry is enough to make the whole reply not ok, although "fine" was deleted.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.entry("/Users/alice/shared/theirs"), (std::vector<Int>{1, 1, 3}));
    EXPECT_EQ(r.entry("/Users/alice/missing"), (std::vector<Int>{2, 2, 3}));
    EXPECT_EQ(r.entry("/Users/alice/stuck/file"), (std::vector<Int>{3, 3, 4}));
    EXPECT_EQ(r.entry("/Users/alice/fine"), (std::vector<Int>{4, 4, 1}));
    // A path with ".." and a URL with a broken escape are answered with 3 like a missing item, not
    // dropped from the reply.
    EXPECT_EQ(r.entry("/Users/alice/../alice/fine2"), (std::vector<Int>{5, 5, 3}));
    EXPECT_EQ(r.entry("file:///Users/alice/%zz"), (std::vector<Int>{6, 6, 3}));
    EXPECT_TRUE(exists("/Users/alice/shared/theirs"));
    EXPECT_TRUE(exists("/Users/alice/stuck/file"));
    EXPECT_FALSE(exists("/Users/alice/fine"));
}

// The file itself is an ordinary one that could be removed; the 3 comes only from what the
// injected file manager says about it. The test builds its own helper because the file manager is
// part of the configuration handed over at construction.
TEST_F(FileOperationsTest, NotDeletableComesFromTheFileManager) {
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    fm->setNotDeletable("/Users/alice/a");
    writeFile("/Users/alice/a", "a");
    auto c = capturedConfiguration(seen);
    c.fileManager = fm;
    quorvex::Helper h(c);
    Replies replies;
    h.operation({{"/Users/alice/a", {1, 2}}}, replies.block(), kDelete, 0);
    EXPECT_EQ(replies.only().entry("/Users/alice/a"), (std::vector<Int>{1, 2, 3}));
    EXPECT_TRUE(exists("/Users/alice/a"));
}

// A parent folder swapped for a link after the client looked: no operation acts on the link's
// target.
TEST_F(FileOperationsTest, ParentSwappedForALinkIsNotFollowed) {
    writeFile("/Users/alice/elsewhere/victim", "precious");
    symlink("/Users/alice/Caches", "/Users/alice/elsewhere");
    const std::string key = "/Users/alice/Caches/victim";
    struct Case {
        Int type;
        std::vector<Int> expected;
    } cases[] = {{kDelete, {1, 2, 4}}, {kShred, {1, 5}}, {kMove, {1, 2, 6}}};
    // The three types can share one link and one victim, because each of them has to leave both as
    // they were. Each reports the failure with its own code: 4, 5 and 6.
    for (const auto& c : cases) {
        Reply r = run(c.type, {{key, {1, 2}}});
        EXPECT_FALSE(r.ok) << c.type;
        EXPECT_EQ(r.entry(key), c.expected) << c.type;
        EXPECT_EQ(read("/Users/alice/elsewhere/victim"), "precious") << c.type;
    }
    // A refused move must not leave a new folder behind, neither beside the link nor beside the
    // folder it points to.
    EXPECT_FALSE(exists("/Users/alice/Caches Display"));
    EXPECT_FALSE(exists("/Users/alice/elsewhere Display"));
}

// ---- shred ----

TEST_F(FileOperationsTest, ShredOverwritesRemovesAndEchoesTheFirstInteger) {
    // 5000 bytes are less than one shred buffer, so this file is overwritten by the tail write
    // alone.
    writeFile("/Users/alice/secret.txt", std::string(5000, 's'));
    Reply r = run(kShred, {{"/Users/alice/secret.txt", {5, 6}}});
    EXPECT_TRUE(r.ok);
    // Of {5, 6} only the 5 comes back, followed by the result code.
    EXPECT_EQ(r.entry("/Users/alice/secret.txt"), (std::vector<Int>{5, 1}));
    EXPECT_FALSE(exists("/Users/alice/secret.txt"));
}

TEST_F(FileOperationsTest, ShredRefusesWhatIsNotARegularFile) {
    writeFile("/Users/alice/target.txt", "keep me");
    symlink("/Users/alice/link.txt", "/Users/alice/target.txt");
    mkdir("/Users/alice/folder");
    ASSERT_EQ(::mkfifo(host("/Users/alice/pipe").c_str(), 0600), 0);
    // Making a device node needs privileges, so that case joins the request only where mknod
    // succeeds.
    bool device = ::mknod(host("/Users/alice/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    OperationFolders request{{"/Users/alice/link.txt", {1}},
                             {"/Users/alice/folder", {2}},
                             {"/Users/alice/pipe", {3}},
                             {"/Users/alice/missing", {4}}};
    if (device) request["/Users/alice/null"] = {5};
    // A FIFO nobody reads must not hang the request.
    Reply r = run(kShred, request);
    EXPECT_FALSE(r.ok);
    // A missing file gets 5 here as well, where delete would answer 3.
    for (const auto& [key, numbers] : request)
        EXPECT_EQ(r.entry(key), (std::vector<Int>{numbers[0], 5})) << key;
    EXPECT_EQ(read("/Users/alice/target.txt"), "keep me");
    EXPECT_TRUE(exists("/Users/alice/link.txt"));
    EXPECT_TRUE(exists("/Users/alice/folder"));
    EXPECT_TRUE(exists("/Users/alice/pipe"));
    // Opening for the overwrite must not create the file.
    EXPECT_FALSE(exists("/Users/alice/missing"));
    if (device) {
        // Still a character device: the node was not replaced by a regular file of the same name.
        EXPECT_TRUE(S_ISCHR(hostStat("/Users/alice/null").st_mode));
    }
}

// A user can link a file of root's into their own folder: shredding that name would destroy the
// bytes of the other one.
TEST_F(FileOperationsTest, ShredRefusesAFileWithOtherNamesAndKeepsBoth) {
    writeFile("/Library/Keychains/System.keychain", "root's bytes");
    mkdir("/Users/alice/Downloads");
    ASSERT_EQ(::link(host("/Library/Keychains/System.keychain").c_str(),
                     host("/Users/alice/Downloads/linked").c_str()),
              0);
    Reply r = run(kShred, {{"/Users/alice/Downloads/linked", {7}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.entry("/Users/alice/Downloads/linked"), (std::vector<Int>{7, 5}));
    EXPECT_EQ(read("/Library/Keychains/System.keychain"), "root's bytes");
    EXPECT_EQ(read("/Users/alice/Downloads/linked"), "root's bytes");
}

TEST_F(FileOperationsTest, ShredThatCannotRemoveReportsDelete) {
    writeFile("/Users/alice/f", "abc");
    // Every removal step fails, but the overwrite comes before it. The name therefore stays while
    // its old content is gone, and the answer is 3 rather than 5.
    platform::setSafeRemoveStepHook([](const std::string&) { return EPERM; });
    Reply r = run(kShred, {{"/Users/alice/f", {8, 9}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.entry("/Users/alice/f"), (std::vector<Int>{8, 3}));
    ASSERT_TRUE(exists("/Users/alice/f"));
    EXPECT_NE(read("/Users/alice/f"), "abc");
}

// 2.5 MiB: two whole blocks of the same bytes and a fresh tail, in the same file, its length
// kept.
TEST_F(FileOperationsTest, OverwriteKeepsLengthAndWritesInPlace) {
    // With a buffer of 1 MiB this is 2,621,440 bytes. The zero fill makes any block that was
    // skipped show up below.
    const size_t size = 2 * quorvex::kShredBufferSize + quorvex::kShredBufferSize / 2;
    writeFile("/Users/alice/big", std::string(size, '\0'));
    struct stat before = hostStat("/Users/alice/big");
    // A descriptor opened before sees the new bytes only if they went into the same file.
    int early = ::open(host("/Users/alice/big").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(early, 0);
    // shred_file only overwrites; the name is still there afterwards, and removing it is left to
    // the shred request.
    EXPECT_EQ(quorvex::shred_file("/Users/alice/big"), quorvex::kShredDone);
    struct stat after = hostStat("/Users/alice/big");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(static_cast<size_t>(after.st_size), size);
    std::string bytes(size, '\0');
    EXPECT_EQ(::pread(early, bytes.data(), size, 0), static_cast<ssize_t>(size));
    ::close(early);
    const size_t block = quorvex::kShredBufferSize;
    // Compares the first block with the second: whole blocks are written from the same buffer.
    EXPECT_EQ(bytes.compare(0, block, bytes, block, block), 0) << "blocks differ";
    EXPECT_NE(bytes.substr(0, block), std::string(block, '\0'));
    // The tail is half a block long, so it is held against the first half of a block. They would
    // be equal if the old buffer had been used again.
    EXPECT_NE(bytes.substr(2 * block), bytes.substr(0, block / 2)) << "tail not fresh";
}

// A write the system cuts short (here by a file-size limit halfway into the second block) is
// a failure, not a block written.
TEST_F(FileOperationsTest, OverwriteCutShortIsAFailure) {
    const size_t block = quorvex::kShredBufferSize;
    // For 1 MiB blocks the first case stops at 1,572,864 of 2,097,152 bytes, so the second block
    // gets only half its bytes. In the second case both blocks fit and the tail gets 50 of its 100
    // bytes. The two results tell which write was cut short.
    struct Case {
        size_t size;
        rlim_t limit;
        int result;
    } cases[] = {{2 * block, block + block / 2, quorvex::kShredBlockFailed},
                 {2 * block + 100, 2 * block + 50, quorvex::kShredTailFailed}};
    for (const auto& c : cases) {
        // Filled before the limit is lowered, since the limit holds for every file this process
        // writes.
        writeFile("/Users/alice/limited", std::string(c.size, 'x'));
        struct rlimit saved;
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
        // error that shred_file can report.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved;
        // Only the soft limit is lowered; with the hard limit untouched, the old value can be set
        // again without privileges.
        limited.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        // The result is kept and judged only after the limit and the signal handler are back, so
        // that the test's own output is not cut short.
        int result = quorvex::shred_file("/Users/alice/limited");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(result, c.result) << c.size;
        // A failed overwrite neither truncates the file nor makes it longer.
        EXPECT_EQ(read("/Users/alice/limited").size(), c.size);
    }
    // As a request entry it fails the shred and the file stays.
    writeFile("/Users/alice/limited", std::string(2 * block, 'x'));
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = block + block / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The replies are collected here and examined once the limit is restored, for the same reason
    // as above.
    Replies replies;
    helper().operation({{"/Users/alice/limited", {4}}}, replies.block(), kShred, 0);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    // The answer is 5 and the file exists: removal is not tried after an incomplete overwrite.
    EXPECT_EQ(replies.only().entry("/Users/alice/limited"), (std::vector<Int>{4, 5}));
    EXPECT_TRUE(exists("/Users/alice/limited"));
}

TEST_F(FileOperationsTest, OverwriteOfAnEmptyFileWritesNothing) {
    writeFile("/Users/alice/empty", "");
    // With length 0 there is neither a block nor a tail to write, which counts as done and not as
    // a failure.
    EXPECT_EQ(quorvex::shred_file("/Users/alice/empty"), quorvex::kShredDone);
    EXPECT_EQ(read("/Users/alice/empty"), "");
}

// ---- move ----

TEST_F(FileOperationsTest, MoveTogglesIntoAndOutOfTheDisplayFolder) {
    writeFile("/Users/alice/Pictures/P/photo.jpg", "jpg");
    Reply there = run(kMove, {{"/Users/alice/Pictures/P/photo.jpg", {3, 4}}});
    EXPECT_TRUE(there.ok);
    // A successful move is answered under the new path only; the key that was sent does not appear
    // in the reply.
    EXPECT_EQ(there.resultMap.size(), 1u);
    EXPECT_EQ(there.entry("/Users/alice/Pictures/P Display/photo.jpg"),
              (std::vector<Int>{3, 4, 1}));
    EXPECT_EQ(read("/Users/alice/Pictures/P Display/photo.jpg"), "jpg");
    EXPECT_FALSE(exists("/Users/alice/Pictures/P/photo.jpg"));
    // The name logged is that of the folder the item left: "P" on the way out, "P Display" on the
    // way back.
    EXPECT_TRUE(seen->logged("P"));

    Reply back = run(kMove, {{"file:///Users/alice/Pictures/P%20Display/photo.jpg", {3, 4}}});
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.entry("/Users/alice/Pictures/P/photo.jpg"), (std::vector<Int>{3, 4, 1}));
    EXPECT_EQ(read("/Users/alice/Pictures/P/photo.jpg"), "jpg");
    // The folder stays, empty.
    EXPECT_TRUE(exists("/Users/alice/Pictures/P Display"));
    EXPECT_TRUE(seen->logged("P Display"));
}

// A folder's file URL ends in "/": the folder itself moves, into its parent's " Display"
// sibling and back, whether or not its own name holds the marker.
TEST_F(FileOperationsTest, FoldersNamedWithATrailingSlashMoveBothWays) {
    writeFile("/Users/alice/X/Y Display/inner.txt", "y");
    writeFile("/Users/alice/X/Plain/inner.txt", "p");
    // The steps build on each other and must run in this order. The first creates "X Display", the
    // second uses it again, and the last two undo the first two. The new path is answered without
    // the trailing slash.
    struct Step {
        const char* key;
        const char* movedTo;
    } steps[] = {
        {"file:///Users/alice/X/Y%20Display/", "/Users/alice/X Display/Y Display"},
        {"/Users/alice/X/Plain/", "/Users/alice/X Display/Plain"},
        {"file:///Users/alice/X%20Display/Y%20Display/", "/Users/alice/X/Y Display"},
        {"/Users/alice/X Display/Plain/", "/Users/alice/X/Plain"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.key);
        Reply r = run(kMove, {{step.key, {1, 2}}});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.resultMap.keys(), std::vector<std::string>{step.movedTo});
        EXPECT_EQ(r.entry(step.movedTo), (std::vector<Int>{1, 2, 1}));
        EXPECT_TRUE(exists(std::string(step.movedTo) + "/inner.txt"));
    }
    EXPECT_EQ(read("/Users/alice/X/Y Display/inner.txt"), "y");
    EXPECT_EQ(read("/Users/alice/X/Plain/inner.txt"), "p");
    // "Y" would appear if the marker were cut from the moved folder's own name, and " Display"
    // inside it if the empty text after the last slash were taken for the item.
    EXPECT_FALSE(exists("/Users/alice/X/Y"));
    EXPECT_FALSE(exists("/Users/alice/X/Y Display/ Display"));
}

// An empty component would split the path at the wrong place: refused before anything is made.
TEST_F(FileOperationsTest, KeysWithEmptyComponentsAreRefused) {
    writeFile("/Users/alice/X/Y/inner.txt", "y");
    // A single trailing slash is accepted, a second one is not. The rule also holds for the path
    // inside a URL.
    for (const char* key :
         {"/Users/alice/X//Y", "/Users/alice/X/Y//", "file:///Users/alice//X/Y"}) {
        SCOPED_TRACE(key);
        Reply r = run(kMove, {{key, {1, 2}}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.entry(key), (std::vector<Int>{1, 2, 6}));
    }
    EXPECT_EQ(read("/Users/alice/X/Y/inner.txt"), "y");
    // For "X//Y" the parent's name would be empty, and adding the marker to it would give a folder
    // called just " Display" inside X.
    EXPECT_FALSE(exists("/Users/alice/X/ Display"));
    EXPECT_FALSE(exists("/Users/alice/X Display"));
}

// Where the file system does not know RENAME_NOREPLACE the move still never replaces.
TEST_F(FileOperationsTest, MoveWithoutNoReplaceSupportStillReplacesNothing) {
    // Forces the fallback path, which has to notice the existing "second" without help from the
    // rename call. The switch is reset right after the request so that it does not reach other
    // tests.
    platform::setRenameNoReplaceUnsupportedForTesting(true);
    writeFile("/Users/alice/A/first", "1");
    writeFile("/Users/alice/A/second", "2");
    writeFile("/Users/alice/A Display/second", "there");
    Reply r = run(kMove, {{"/Users/alice/A/first", {1, 2}}, {"/Users/alice/A/second", {3, 4}}});
    platform::setRenameNoReplaceUnsupportedForTesting(false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.entry("/Users/alice/A Display/first"), (std::vector<Int>{1, 2, 1}));
    EXPECT_EQ(r.entry("/Users/alice/A/second"), (std::vector<Int>{3, 4, 6}));
    EXPECT_EQ(read("/Users/alice/A Display/first"), "1");
    EXPECT_EQ(read("/Users/alice/A Display/second"), "there");
    EXPECT_EQ(read("/Users/alice/A/second"), "2");
}

TEST_F(FileOperationsTest, NewDisplayFolderBelongsToTheOwnerOfItsParent) {
    TEMPROOT_REQUIRE_ROOT();
    writeFile("/Users/alice/Pictures/P/photo.jpg", "jpg");
    // The owner is changed on the folder that will contain "P Display". A folder made by root
    // would otherwise belong to root, and the user could not manage it.
    chown("/Users/alice/Pictures", testsupport::kNobodyUID, testsupport::kNogroupGID);
    EXPECT_TRUE(run(kMove, {{"/Users/alice/Pictures/P/photo.jpg", {1, 2}}}).ok);
    struct stat st = hostStat("/Users/alice/Pictures/P Display");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, testsupport::kNobodyUID);
    EXPECT_EQ(st.st_gid, testsupport::kNogroupGID);
}

TEST_F(FileOperationsTest, MoveFailuresAnswerUnderTheKeyWithMoreFail) {
    writeFile("/Users/alice/A/first", "1");
    // The target exists already: nothing is replaced.
    writeFile("/Users/alice/A/second", "2");
    writeFile("/Users/alice/A Display/second", "there");
    // The marker in the middle: back into "X Yz", which does not exist.
    writeFile("/Users/alice/X Display Yz/third", "3");
    OperationFolders request{{"/Users/alice/A/first", {1, 2}},
                             {"/Users/alice/A/second", {3, 4}},
                             {"/Users/alice/X Display Yz/third", {5, 6}},
                             {"/Users/alice/A/missing", {7, 8}}};
    Reply r = run(kMove, request);
    EXPECT_FALSE(r.ok);
    // Each of the four entries gives exactly one answer: the moved one under its new path, the
    // failed ones under the key that was sent.
    EXPECT_EQ(r.resultMap.size(), 4u);
    EXPECT_EQ(r.entry("/Users/alice/A Display/first"), (std::vector<Int>{1, 2, 1}));
    EXPECT_EQ(r.entry("/Users/alice/A/second"), (std::vector<Int>{3, 4, 6}));
    // Only the folder with the marker is created on demand. Without "X Yz" in place the way back
    // fails.
    EXPECT_EQ(r.entry("/Users/alice/X Display Yz/third"), (std::vector<Int>{5, 6, 6}));
    EXPECT_EQ(r.entry("/Users/alice/A/missing"), (std::vector<Int>{7, 8, 6}));
    EXPECT_EQ(read("/Users/alice/A Display/second"), "there");
    EXPECT_EQ(read("/Users/alice/A/second"), "2");
    EXPECT_FALSE(exists("/Users/alice/X Yz"));
}

TEST_F(FileOperationsTest, MoveIntoTheSiblingWithoutTheMarkerAnywhereInTheName) {
    writeFile("/Users/alice/X Display Yz/third", "3");
    // Cutting " Display" out of "X Display Yz" leaves "X Yz". With that folder present, the move
    // that fails in the test above succeeds.
    mkdir("/Users/alice/X Yz");
    Reply r = run(kMove, {{"/Users/alice/X Display Yz/third", {5, 6}}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.entry("/Users/alice/X Yz/third"), (std::vector<Int>{5, 6, 1}));
}

// ---- the listed name and mounts ----

// The path sent is the one the scan listed: a name gone since then is gone, whatever now folds
// like it. Its twin is neither removed, shredded nor moved.
TEST_F(FileOperationsTest, OnlyTheListedNameIsActedOnNeverItsTwin) {
    TEMPROOT_REQUIRE_ROOT();
    // For each row the listed item is created and then replaced by its twin, so the request names
    // something that no longer exists.
    for (const auto& row : testsupport::caseTwins(home())) {
        SCOPED_TRACE(row.what);
        testsupport::makeListed(root(), row);
        testsupport::replaceByTwin(root(), row);
        // All three types run against the same twin, because none of them may change it.
        for (Int type : {kDelete, kShred, kMove}) {
            Reply r = run(type, {{row.listed, {1, 2}}});
            EXPECT_FALSE(r.ok) << type;
            EXPECT_TRUE(testsupport::twinIntact(root(), row)) << type;
        }
        const std::string folder = row.listed.substr(0, row.listed.rfind('/'));
        EXPECT_FALSE(exists(folder + " Display"));
        // Cleared before the next row is set up, so that no leftover is taken for that row's item
        // or twin.
        testsupport::clearRow(root(), row);
    }
}

// A bind mount shares its device: Delete and Shred tell it by its mount and leave it whole.
TEST_F(FileOperationsTest, DeleteAndShredStopAtMounts) {
    // The app folder holds a plain file, a mounted folder and a mounted file. The mounts are
    // deleted by name first and the folder around them last. That last request fails as a whole,
    // yet "a" is gone: the plain content is removed and the mounts stay. Only the file mount is
    // shredded, since a folder would be refused for not being a regular file.
    WITH_PRIVATE_MOUNTS({
        const std::string elsewhere = home() + "/Elsewhere";
        writeFile(elsewhere + "/precious", "precious");
        writeFile(home() + "/single.txt", "single");
        const std::string app = home() + "/Library/Caches/app";
        writeFile(app + "/a", "a");
        mkdir(app + "/mnt");
        writeFile(app + "/file-mount", "");
        ASSERT_TRUE(testsupport::bindMount(root(), elsewhere, app + "/mnt"));
        ASSERT_TRUE(testsupport::bindMount(root(), home() + "/single.txt", app + "/file-mount"));
        Reply shred = run(kShred, {{app + "/file-mount", {1, 2}}});
        EXPECT_FALSE(shred.ok);
        for (const std::string& key : {app + "/mnt", app + "/file-mount", app}) {
            Reply r = run(kDelete, {{key, {1, 2}}});
            EXPECT_FALSE(r.ok) << key;
        }
        EXPECT_FALSE(exists(app + "/a"));
        EXPECT_EQ(read(elsewhere + "/precious"), "precious");
        EXPECT_EQ(read(home() + "/single.txt"), "single");
    });
}

// Whoever asks, nothing at or below a protected location is removed, shredded or moved, and
// nothing is made beside it for a move.
TEST_F(FileOperationsTest, ProtectedItemsAreNeitherDeletedShreddedNorMoved) {
    testsupport::makeProtectedItems(root());
    const auto items = testsupport::protectedItems(home());
    // The items are created once for all three passes, so each pass also relies on the one before
    // having left them whole.
    for (Int type : {kDelete, kShred, kMove}) {
        SCOPED_TRACE(type);
        OperationFolders folders;
        // Neither number is 1, so an answer ending in 1 can only be the success code.
        for (const auto& item : items) folders[item.path] = {7, 8};
        Reply r = run(type, folders);
        EXPECT_FALSE(r.ok);
        for (const auto& item : items) {
            SCOPED_TRACE(item.what);
            const auto answer = r.entry(item.path);
            EXPECT_FALSE(answer.empty());
            // EXPECT does not end the test, and back() on an empty vector is undefined, hence the
            // guard.
            if (!answer.empty()) {
                EXPECT_NE(answer.back(), 1);  // not "success"
            }
            EXPECT_TRUE(exists(item.path));
            if (item.file) {
            EXPECT_EQ(read(item.path), "protected bytes");
        }
            // The sibling that a move would create for this item's parent folder.
            const std::string parent = item.path.substr(0, item.path.rfind('/'));
            EXPECT_FALSE(exists(parent + " Display"));
        }
    }
}

}  // namespace
}  // namespace quorvextest
