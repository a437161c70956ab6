/*
 * Exercises overwriting a file's bytes in place: which items may be opened, what each step does to
 * the bytes, and how a failing step is reported. Files are made under a temporary root by logical
 * path, then opened through OverwriteFile, written, synced and closed in that order, and read back
 * by the fixture. A process-wide step hook lets one test fail a chosen step. Two ways of opening
 * are compared, and they differ in whether a linked folder on the way is followed.
 */
#include "Platform/Foundation/SecureOverwrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/SpecialItems.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::OverwriteFile;
using platform::OverwriteStep;
using platform::Result;

class SecureOverwriteTest : public testsupport::TempRootTest {
  protected:
    // The hook outlives the test that set it, and its lambda holds references to that test's
    // locals. It is cleared here, even after a failed ASSERT, so that the next test's steps do not
    // call into a stack frame that is gone.
    void TearDown() override {
        platform::setOverwriteStepHook({});
        TempRootTest::TearDown();
    }
    // Uses lstat so that a link would report its own inode and not its target's. The logical path
    // has to go through host() first, because system calls know nothing of the temporary root.
    ino_t inode(const std::string& logical) {
        struct stat st {};
        EXPECT_EQ(::lstat(host(logical).c_str(), &st), 0) << logical;
        return st.st_ino;
    }
};

TEST_F(SecureOverwriteTest, RefusesEverythingButARegularFileWithoutWriting) {
    const std::string dir = home() + "/Documents";
    writeFile(dir + "/target", "keep");
    // The items are built around "target", whose bytes are compared again at the end: a write that
    // reached it through one of them would change "keep".
    auto cases = testsupport::itemsThatAreNotRegularFiles(dir + "/target");
    for (const auto& c : cases) {
        // Items that only root can create are passed over for an ordinary user, so such a run
        // covers fewer kinds.
        if (c.needsRoot && !testsupport::runningAsRoot()) continue;
        const std::string path = dir + "/" + c.name;
        c.make(root(), path);
        // Reading is refused with the same error number as writing, so neither access can be used
        // to get at the item.
        for (auto access : {OverwriteFile::Access::write, OverwriteFile::Access::read}) {
            auto opened = OverwriteFile::open(path, access);
            EXPECT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.errorNumber(), c.error) << c.name;
        }
    }
    EXPECT_EQ(read(dir + "/target"), "keep");
}

TEST_F(SecureOverwriteTest, WritesOverTheExistingBytesInPlace) {
    const std::string path = home() + "/Documents/f";
    writeFile(path, "abcdefgh");
    // An unchanged inode shows that the same file was written over. Replacing it with a new file
    // of the same name would give the right text but leave the old bytes untouched on the disk.
    const ino_t before = inode(path);
    auto file = OverwriteFile::open(path, OverwriteFile::Access::write);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->size(), 8);
    // Offset 2 and length 2 replace only "cd", so "abcdefgh" becomes "abXYefgh" and the size stays
    // 8.
    ASSERT_TRUE(file->writeAll(2, "XY", 2));
    ASSERT_TRUE(file->syncData());
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read(path), "abXYefgh");
    EXPECT_EQ(inode(path), before);

    auto reader = OverwriteFile::open(path, OverwriteFile::Access::read);
    ASSERT_TRUE(reader) << reader.error().text;
    char buf[16];
    // Asking for 16 bytes at offset 6 of an 8-byte file gives the 2 that are left. A read that
    // starts at the end, offset 8, succeeds with 0 bytes, so callers tell the end of the file from
    // an error by the count.
    auto got = reader->read(6, buf, sizeof buf);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, 2u);
    EXPECT_EQ(std::string(buf, 2), "gh");
    got = reader->read(8, buf, sizeof buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
}

TEST_F(SecureOverwriteTest, InjectedFailuresStopTheStepWithTheirErrorNumber) {
    const std::string path = home() + "/Documents/f";
    const struct {
        OverwriteStep failing;
        const char* call;
    } steps[] = {{OverwriteStep::open, "cannot open"},
                 {OverwriteStep::write, "cannot write"},
                 {OverwriteStep::read, "cannot read"},
                 {OverwriteStep::sync, "cannot sync"},
                 {OverwriteStep::close, "cannot close"}};
    // The file is written afresh for each round, because the rounds that fail at sync or close
    // have already replaced its bytes with "wxyz".
    for (const auto& [failing, call] : steps) {
        writeFile(path, "abcd");
        std::vector<std::string> seen;
        // The hook is asked before a step is carried out: 0 lets the step go on, and another value
        // becomes the error number the step fails with. Here only the chosen step gets EIO, so the
        // steps before it really run.
        platform::setOverwriteStepHook([&](OverwriteStep step, const std::string& p, auto) {
            seen.push_back(p);
            return step == failing ? EIO : 0;
        });
        // The read step is reached only through a file opened for reading; open, write, sync and
        // close are all met on the writing path.
        auto access = failing == OverwriteStep::read ? OverwriteFile::Access::read
                                                     : OverwriteFile::Access::write;
        auto file = OverwriteFile::open(path, access);
        // The error is taken from the result only when opening failed; otherwise err stays empty
        // until a later step fills it.
        platform::SystemError err = file ? platform::SystemError{} : file.error();
        bool ok = file.ok();
        char buf[4];
        if (ok && access == OverwriteFile::Access::read) {
            auto got = file->read(0, buf, 4);
            ok = got && *got == 4;
            if (!got) err = got.error();
        }
        if (ok && access == OverwriteFile::Access::write) {
            // Each step runs only if the one before it succeeded, so step ends up holding the
            // first failure. With sync failing, for example, close is not called and err names
            // "cannot sync".
            Result<void> step = file->writeAll(0, "wxyz", 4);
            if (step) step = file->syncData();
            if (step) step = file->close();
            ok = step.ok();
            if (!step) err = step.error();
        }
        EXPECT_FALSE(ok) << call;
        EXPECT_EQ(err.number, EIO) << call;
        // The failure names its step and the file, in the system's words.
        EXPECT_EQ(err.call, call);
        // The error and the hook both carry the logical path the caller passed in, not the host
        // path under the temporary root.
        EXPECT_EQ(err.path, path);
        EXPECT_EQ(err.text, std::string(call) + " " + path + ": " + std::strerror(EIO));
        // A write that was refused left the bytes alone.
        if (failing == OverwriteStep::open || failing == OverwriteStep::write) {
            EXPECT_EQ(read(path), "abcd");
        }
        EXPECT_EQ(seen.front(), path);
    }
}

// The entry for paths sent to a privileged program: a folder on the way swapped for a link is
// refused too, where open() follows it; the item itself is refused as open() refuses it.
TEST_F(SecureOverwriteTest, OpenWithoutFollowingRefusesLinksAnywhereOnThePath) {
    const std::string docs = home() + "/Documents";
    writeFile(docs + "/real/f", "keep");
    symlink(docs + "/linked", docs + "/real");
    writeFile(docs + "/target", "keep");
    auto cases = testsupport::itemsThatAreNotRegularFiles(docs + "/target");
    for (const auto& c : cases) {
        if (c.needsRoot && !testsupport::runningAsRoot()) continue;
        const std::string path = docs + "/items/" + c.name;
        mkdir(docs + "/items");
        c.make(root(), path);
        for (auto access : {OverwriteFile::Access::write, OverwriteFile::Access::read}) {
            auto opened = OverwriteFile::openWithoutFollowing(path, access);
            EXPECT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.errorNumber(), c.error) << c.name;
        }
    }
    // The same path opens through open(), which shows that the refusal below comes from the linked
    // folder and not from a missing or unsuitable file.
    EXPECT_TRUE(OverwriteFile::open(docs + "/linked/f", OverwriteFile::Access::write));
    auto throughLink =
        OverwriteFile::openWithoutFollowing(docs + "/linked/f", OverwriteFile::Access::write);
    EXPECT_FALSE(throughLink);
    EXPECT_EQ(throughLink.errorNumber(), ELOOP);

    const ino_t before = inode(docs + "/real/f");
    auto file = OverwriteFile::openWithoutFollowing(docs + "/real/f", OverwriteFile::Access::write);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->size(), 4);
    EXPECT_EQ(file->linkCount(), 1);
    ASSERT_TRUE(file->writeAll(0, "KE", 2));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read(docs + "/real/f"), "KEep");
    EXPECT_EQ(inode(docs + "/real/f"), before);
    EXPECT_EQ(read(docs + "/target"), "keep");

    // A second hard link raises the count from 1 to 2. The file is then opened for reading, since
    // with two names it would be refused for writing.
    ASSERT_EQ(::link(host(docs + "/real/f").c_str(), host(docs + "/second-name").c_str()), 0);
    file = OverwriteFile::openWithoutFollowing(docs + "/real/f", OverwriteFile::Access::read);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->linkCount(), 2);
}

// The bytes of a file with several names belong to every folder that names it: it may be read,
// never opened for writing, by either way in.
TEST_F(SecureOverwriteTest, AFileWithOtherNamesIsNotOpenedForWriting) {
    const std::string docs = home() + "/Documents";
    writeFile(docs + "/theirs", "their bytes");
    mkdir(docs + "/mine");
    // Both names now lead to one inode, so writing through "mine/linked" would change the bytes
    // seen as "theirs" in the other folder.
    ASSERT_EQ(::link(host(docs + "/theirs").c_str(), host(docs + "/mine/linked").c_str()), 0);
    using Open = std::function<Result<OverwriteFile>(const std::string&, OverwriteFile::Access)>;
    const Open opens[] = {
        [](const std::string& p, OverwriteFile::Access a) { return OverwriteFile::open(p, a); },
        [](const std::string& p, OverwriteFile::Access a) {
            return OverwriteFile::openWithoutFollowing(p, a);
        }};
    for (const Open& open : opens) {
        auto writer = open(docs + "/mine/linked", OverwriteFile::Access::write);
        EXPECT_FALSE(writer);
        // EMLINK sets this refusal apart from those for links and special items, so a caller can
        // report the reason.
        EXPECT_EQ(writer.errorNumber(), EMLINK);
        auto reader = open(docs + "/mine/linked", OverwriteFile::Access::read);
        EXPECT_TRUE(reader) << reader.error().text;
    }
    EXPECT_EQ(read(docs + "/theirs"), "their bytes");
}

}  // namespace
