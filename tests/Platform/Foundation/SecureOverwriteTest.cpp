#include "Platform/Foundation/SecureOverwrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/SpecialItems.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::OverwriteFile;
using platform::OverwriteStep;

class SecureOverwriteTest : public testsupport::TempRootTest {
  protected:
    void TearDown() override {
        platform::setOverwriteStepHook({});
        TempRootTest::TearDown();
    }
    ino_t inode(const std::string& logical) {
        struct stat st {};
        EXPECT_EQ(::lstat(host(logical).c_str(), &st), 0) << logical;
        return st.st_ino;
    }
};

TEST_F(SecureOverwriteTest, RefusesEverythingButARegularFileWithoutWriting) {
    const std::string dir = home() + "/Documents";
    writeFile(dir + "/target", "keep");
    auto cases = testsupport::itemsThatAreNotRegularFiles(dir + "/target");
    for (const auto& c : cases) {
        if (c.needsRoot && !testsupport::runningAsRoot()) continue;
        const std::string path = dir + "/" + c.name;
        c.make(root(), path);
        for (auto access : {OverwriteFile::Access::write, OverwriteFile::Access::read}) {
            int err = 0;
            EXPECT_EQ(OverwriteFile::open(path, access, &err), nullptr) << c.name;
            EXPECT_EQ(err, c.error) << c.name;
        }
    }
    EXPECT_EQ(read(dir + "/target"), "keep");
}

TEST_F(SecureOverwriteTest, WritesOverTheExistingBytesInPlace) {
    const std::string path = home() + "/Documents/f";
    writeFile(path, "abcdefgh");
    const ino_t before = inode(path);
    int err = 0;
    auto file = OverwriteFile::open(path, OverwriteFile::Access::write, &err);
    ASSERT_NE(file, nullptr) << err;
    EXPECT_EQ(file->size(), 8);
    ASSERT_TRUE(file->writeAll(2, "XY", 2, &err)) << err;
    ASSERT_TRUE(file->syncData(&err)) << err;
    ASSERT_TRUE(file->close(&err)) << err;
    EXPECT_EQ(read(path), "abXYefgh");
    EXPECT_EQ(inode(path), before);

    auto reader = OverwriteFile::open(path, OverwriteFile::Access::read, &err);
    ASSERT_NE(reader, nullptr) << err;
    char buf[16];
    ASSERT_EQ(reader->read(6, buf, sizeof buf, &err), 2);
    EXPECT_EQ(std::string(buf, 2), "gh");
    EXPECT_EQ(reader->read(8, buf, sizeof buf, &err), 0);
}

TEST_F(SecureOverwriteTest, InjectedFailuresStopTheStepWithTheirErrorNumber) {
    const std::string path = home() + "/Documents/f";
    for (auto failing : {OverwriteStep::open, OverwriteStep::write, OverwriteStep::read,
                         OverwriteStep::sync, OverwriteStep::close}) {
        writeFile(path, "abcd");
        std::vector<std::string> seen;
        platform::setOverwriteStepHook([&](OverwriteStep step, const std::string& p, auto) {
            seen.push_back(p);
            return step == failing ? EIO : 0;
        });
        auto access = failing == OverwriteStep::read ? OverwriteFile::Access::read
                                                     : OverwriteFile::Access::write;
        int err = 0;
        auto file = OverwriteFile::open(path, access, &err);
        bool ok = file != nullptr;
        char buf[4];
        if (ok && access == OverwriteFile::Access::read) ok = file->read(0, buf, 4, &err) == 4;
        if (ok && access == OverwriteFile::Access::write) {
            ok = file->writeAll(0, "wxyz", 4, &err) && file->syncData(&err) && file->close(&err);
        }
        EXPECT_FALSE(ok) << static_cast<int>(failing);
        EXPECT_EQ(err, EIO) << static_cast<int>(failing);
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
            int err = 0;
            EXPECT_EQ(OverwriteFile::openWithoutFollowing(path, access, &err), nullptr) << c.name;
            EXPECT_EQ(err, c.error) << c.name;
        }
    }
    int err = 0;
    EXPECT_NE(OverwriteFile::open(docs + "/linked/f", OverwriteFile::Access::write, &err), nullptr);
    EXPECT_EQ(
        OverwriteFile::openWithoutFollowing(docs + "/linked/f", OverwriteFile::Access::write, &err),
        nullptr);
    EXPECT_EQ(err, ELOOP);

    const ino_t before = inode(docs + "/real/f");
    auto file =
        OverwriteFile::openWithoutFollowing(docs + "/real/f", OverwriteFile::Access::write, &err);
    ASSERT_NE(file, nullptr) << err;
    EXPECT_EQ(file->size(), 4);
    EXPECT_EQ(file->linkCount(), 1);
    ASSERT_TRUE(file->writeAll(0, "KE", 2, &err)) << err;
    ASSERT_TRUE(file->close(&err)) << err;
    EXPECT_EQ(read(docs + "/real/f"), "KEep");
    EXPECT_EQ(inode(docs + "/real/f"), before);
    EXPECT_EQ(read(docs + "/target"), "keep");

    ASSERT_EQ(::link(host(docs + "/real/f").c_str(), host(docs + "/second-name").c_str()), 0);
    file = OverwriteFile::openWithoutFollowing(docs + "/real/f", OverwriteFile::Access::read, &err);
    ASSERT_NE(file, nullptr) << err;
    EXPECT_EQ(file->linkCount(), 2);
}

// The bytes of a file with several names belong to every folder that names it: it may be read,
// never opened for writing, by either way in.
TEST_F(SecureOverwriteTest, AFileWithOtherNamesIsNotOpenedForWriting) {
    const std::string docs = home() + "/Documents";
    writeFile(docs + "/theirs", "their bytes");
    mkdir(docs + "/mine");
    ASSERT_EQ(::link(host(docs + "/theirs").c_str(), host(docs + "/mine/linked").c_str()), 0);
    using Open = std::function<std::unique_ptr<OverwriteFile>(const std::string&,
                                                              OverwriteFile::Access, int*)>;
    const Open opens[] = {
        [](const std::string& p, OverwriteFile::Access a, int* e) {
            return OverwriteFile::open(p, a, e);
        },
        [](const std::string& p, OverwriteFile::Access a, int* e) {
            return OverwriteFile::openWithoutFollowing(p, a, e);
        }};
    for (const Open& open : opens) {
        int err = 0;
        EXPECT_EQ(open(docs + "/mine/linked", OverwriteFile::Access::write, &err), nullptr);
        EXPECT_EQ(err, EMLINK);
        EXPECT_NE(open(docs + "/mine/linked", OverwriteFile::Access::read, &err), nullptr) << err;
    }
    EXPECT_EQ(read(docs + "/theirs"), "their bytes");
}

}  // namespace
