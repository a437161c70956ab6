/*
 * Checks that a mount ID tells a bind mount from the folder around it where the device number
 * can't. The fixture's helper opens an item by its logical path and reads the ID through the
 * descriptor. The test compares these IDs for a mounted folder, a mounted file and their sources,
 * and looks one mount up by name in its parent. It then removes the tree that holds the mounts and
 * reads the sources again.
 */
#include "Platform/FileSystem/MountIdentity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/PrivateMounts.h"
#include "tests/support/TempRoot.h"

namespace {

using testsupport::TempRootTest;

class MountIdentityTest : public TempRootTest {
  protected:
    // O_PATH with O_NOFOLLOW yields a descriptor for the item itself without opening its contents.
    // A failed lookup is recorded as a test failure and gives 0.
    std::uint64_t idOf(const std::string& logical) {
        platform::UniqueFd fd(::open(host(logical).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        EXPECT_TRUE(fd.valid()) << logical;
        auto id = platform::mountIdOf(fd.get());
        EXPECT_TRUE(id.ok()) << logical;
        return id ? *id : 0;
    }
};

// A bind mount of a folder of the same file system shares its device but not its mount; the
// test root's cleanup takes a mount off instead of emptying its source.
TEST_F(MountIdentityTest, BindMountsHaveTheirOwnMountAndCleanupsLeaveTheirSources) {
    // The IDs are compared while the mounts are in place. The removal has to come last, since the
    // reads after it show whether it reached through a mount into its source.
    WITH_PRIVATE_MOUNTS({
        writeFile("/Users/alice/source/keep.txt", "keep");
        writeFile("/Users/alice/file.txt", "file");
        writeFile("/Users/alice/gone/file-mount", "");
        mkdir("/Users/alice/gone/mnt");
        ASSERT_TRUE(testsupport::bindMount(root(), "/Users/alice/source", "/Users/alice/gone/mnt"));
        ASSERT_TRUE(
            testsupport::bindMount(root(), "/Users/alice/file.txt", "/Users/alice/gone/file-mount"));
        EXPECT_EQ(read("/Users/alice/gone/mnt/keep.txt"), "keep");

        struct stat mounted {}, folder{};
        ASSERT_EQ(::stat(host("/Users/alice/gone/mnt").c_str(), &mounted), 0);
        ASSERT_EQ(::stat(host("/Users/alice/gone").c_str(), &folder), 0);
        EXPECT_EQ(mounted.st_dev, folder.st_dev);
        EXPECT_NE(idOf("/Users/alice/gone/mnt"), idOf("/Users/alice/gone"));
        EXPECT_NE(idOf("/Users/alice/gone/file-mount"), idOf("/Users/alice/gone"));
        EXPECT_EQ(idOf("/Users/alice/source"), idOf("/Users/alice/gone"));
        platform::UniqueFd gone(::open(host("/Users/alice/gone").c_str(), O_PATH | O_CLOEXEC));
        auto at = platform::mountIdAt(gone.get(), "mnt");
        ASSERT_TRUE(at.ok());
        EXPECT_EQ(*at, idOf("/Users/alice/gone/mnt"));

        root().remove("/Users/alice/gone");
        EXPECT_FALSE(exists("/Users/alice/gone"));
        EXPECT_EQ(read("/Users/alice/source/keep.txt"), "keep");
        EXPECT_EQ(read("/Users/alice/file.txt"), "file");
    });
}

}  // namespace
