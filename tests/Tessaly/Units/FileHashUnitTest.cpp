// File digests: the duplicate finder's hasher and the application's MD5 and SHA-512.
#include "Tessaly/Units/FileHashUnit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Platform/Foundation/ContentRead.h"
#include "Tessaly/Units/FileHash.h"
#include "tests/support/RunProgram.h"
#include "tests/support/SpecialItems.h"
#include "tests/support/TempRoot.h"

namespace tessaly {
namespace {

// What a reference tool prints for a host file: its first word.
std::string toolDigest(const char* tool, const std::string& hostPath) {
    // The tool knows nothing of the temporary root, so it must be given the host path.
    const auto ran = testsupport::runProgram({std::string("/usr/bin/") + tool, hostPath});
    EXPECT_EQ(ran.status, 0) << tool << ": " << ran.err;
    // The tool prints the digest, blanks and the path. Without a blank, find gives npos and the
    // whole output is returned.
    return ran.out.substr(0, ran.out.find(' '));
}

// Bytes that differ from chunk to chunk, so a lost or repeated chunk changes the digest.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    // i * 131 alone repeats every 256 bytes, so equal 4096-byte blocks would follow each other; i
    // / 4096 shifts each block by one, which makes byte 0 a 0 and byte 4096 a 1.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    return s;
}

// A hasher whose stop flag turns to suspend at the n-th look.
class StopsAtLook : public FileHashUnit {
  public:
    explicit StopsAtLook(int n) : n_(n) {}
    // State 2 is what stops a digest. With n = 4, looks 1 to 3 answer 0 and every later one 2. The
    // counter is mutable because this override is const.
    platform::Int scanState() const override { return ++looks_ >= n_ ? 2 : 0; }
    int looks() const { return looks_; }

  private:
    int n_;
    mutable int looks_ = 0;
};

class FileHashUnitTest : public testsupport::TempRootTest {
  protected:
    // The shared hasher and the read fault outlive a test, so both are put back here; otherwise a
    // state of 2 would stop the digests of the next test.
    void TearDown() override {
        FileHashUnit::shard().setScanState(0);
        platform::setContentReadFault(nullptr);
        TempRootTest::TearDown();
    }
};

TEST_F(FileHashUnitTest, DigestsMatchTheReferenceTools) {
    // The sizes cover an empty file, a short one, a whole number of 4096-byte blocks, one byte
    // past such a boundary, and several megabytes with an odd tail.
    for (size_t size : {size_t{0}, size_t{3}, size_t{16384}, size_t{16385}, size_t{4096 * 3 + 1},
                        size_t{5 * 1048576 + 7}}) {
        SCOPED_TRACE(size);
        const std::string path = "/Users/alice/f" + std::to_string(size);
        writeFile(path, pattern(size));
        const std::string md5 = toolDigest("md5sum", host(path));
        // An empty tool result has to end the test here, because FileHash also reports failure as
        // an empty string and the two would compare equal.
        ASSERT_EQ(md5.size(), 32u);
        EXPECT_EQ(FileHashUnit::shard().hashFile(path), md5);
        EXPECT_EQ(FileHash::md5HashOfFileAtPath(path), md5);
        EXPECT_EQ(FileHash::SHA512HashOfFileAtPath(path), toolDigest("sha512sum", host(path)));
    }
    writeFile("/Users/alice/empty", "");
    EXPECT_EQ(FileHashUnit::shard().hashFile("/Users/alice/empty"),
              "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FileHashUnitTest, TheStopFlagIsTestedBeforeEveryRead) {
    const std::string path = "/Users/alice/big";
    writeFile(path, pattern(5 * FileHashUnit::chunkSize));

    FileHashUnit::shard().setScanState(2);
    // hashFile gives no value when stopped; digestFile also says why, through its stopped field.
    EXPECT_EQ(FileHashUnit::shard().hashFile(path), std::nullopt);
    EXPECT_TRUE(FileHashUnit::shard().digestFile(path).stopped);
    FileHashUnit::shard().setScanState(0);
    EXPECT_TRUE(FileHashUnit::shard().hashFile(path));

    // Stopped after two chunks: no digest, and no read after the flag turned.
    StopsAtLook unit(4);
    auto stopped = unit.digestFile(path);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.md5);
    // The count stays at 4, so the digest ended at the first look that answered 2; going on to
    // another read would have meant another look.
    EXPECT_EQ(unit.looks(), 4);
    // The thread's digest state starts clean after a stopped digest.
    EXPECT_EQ(FileHashUnit::shard().hashFile(path), toolDigest("md5sum", host(path)));
}

TEST_F(FileHashUnitTest, ItemsThatAreNotRegularFilesAreNeverOpened) {
    writeFile("/Users/alice/target", "content");
    auto items = testsupport::itemsThatAreNotRegularFiles("/Users/alice/target");
    // /dev/zero has no end, so a hasher that followed this link and read it would not return.
    items.push_back(
        {"link to the zero device",
         [](testsupport::TempRoot& r, const std::string& p) { r.rawSymlink(p, "/dev/zero"); },
         ELOOP, false});
    for (const auto& item : items) {
        // Some items can be made only by root; an ordinary user skips them and still runs the
        // others.
        if (item.needsRoot && !testsupport::runningAsRoot()) continue;
        SCOPED_TRACE(item.name);
        const std::string path = std::string("/Users/alice/") + item.name;
        item.make(root(), path);
        auto digest = FileHashUnit::shard().digestFile(path);
        EXPECT_FALSE(digest.md5);
        EXPECT_FALSE(digest.stopped);
        // ENOENT means there is nothing to open, which is told apart from an item that exists but
        // is not a regular file.
        EXPECT_EQ(digest.notRegular, item.error != ENOENT);
        EXPECT_EQ(FileHash::md5HashOfFileAtPath(path), "");
        EXPECT_EQ(FileHash::SHA512HashOfFileAtPath(path), "");
    }
}

TEST_F(FileHashUnitTest, AnUnreadableFileHasNoDigest) {
    writeFile("/Users/alice/secret", "x");
    // The fault is injected by path, so the case also holds when the tests run as root, whom file
    // permissions would not stop.
    platform::setContentReadFault(
        [](const std::string& p) { return p == "/Users/alice/secret" ? EACCES : 0; });
    auto digest = FileHashUnit::shard().digestFile("/Users/alice/secret");
    EXPECT_FALSE(digest.md5);
    // A regular file that cannot be read keeps notRegular false and carries the cause in error.
    EXPECT_FALSE(digest.notRegular);
    EXPECT_EQ(digest.error, EACCES);
    EXPECT_EQ(FileHash::md5HashOfFileAtPath("/Users/alice/secret"), "");
}

TEST_F(FileHashUnitTest, APrefixDigestCoversOnlyThePrefix) {
    const std::string text = pattern(40000);
    writeFile("/Users/alice/a", text);
    writeFile("/Users/alice/head", text.substr(0, 20000));
    // 20000 is not a multiple of 4096, so the limit must also cut inside a block.
    EXPECT_EQ(FileHashUnit::shard().digestFile("/Users/alice/a", 20000).md5,
              FileHashUnit::shard().hashFile("/Users/alice/head"));
    // A limit of 1048576 lies past the 40000 bytes of the file; the digest then covers the whole
    // file and is no failure.
    EXPECT_EQ(FileHashUnit::shard().digestFile("/Users/alice/a", 1 << 20).md5,
              FileHashUnit::shard().hashFile("/Users/alice/a"));
}

TEST(FileHashUnitShardTest, SharedInstanceKeepsTheScanState) {
    FileHashUnit& unit = FileHashUnit::shard();
    EXPECT_EQ(&unit, &FileHashUnit::shard());
    // This relies on every earlier test having put the shared state back to 0, as this one does at
    // its end.
    EXPECT_EQ(unit.scanState(), 0);
    unit.setScanState(2);
    EXPECT_EQ(FileHashUnit::shard().scanState(), 2);
    unit.setScanState(0);
    EXPECT_EQ(FileHashUnit::shard().scanState(), 0);
}

}  // namespace
}  // namespace tessaly
