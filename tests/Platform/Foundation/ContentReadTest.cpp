// Reading a file's content: why a reader cannot be had, or a read fails, reaches the caller as
// the error number its decisions take and a text naming the call and the item.
#include "Platform/Foundation/ContentRead.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Platform/Foundation/DirectoryEnumerator.h"
#include "tests/support/SpecialItems.h"
#include "tests/support/TempRoot.h"

using namespace platform;

namespace {

// The fault hook outlives a test object, so it is taken away before the base class tears down the
// root, and a test that stops at a failed assertion leaves no hook behind for the next one.
class ContentReadTest : public testsupport::TempRootTest {
  protected:
    void TearDown() override {
        setContentReadFault(nullptr);
        TempRootTest::TearDown();
    }
};

// Builds the expected text in one place, "<call> <path>: <system text>", so that EACCES on a file
// f reads "cannot open f: Permission denied". The path is joined as a std::string, which keeps a
// NUL byte inside it.
std::string shown(const char* call, const std::string& path, int number) {
    return std::string(call) + " " + path + ": " + std::strerror(number);
}

// Every item that is not a regular file is refused, by path and in its walked folder alike,
// with the same number and text; only a missing item is never yielded by a walk.
TEST_F(ContentReadTest, ItemsThatAreNotRegularFilesAreRefusedWithTheirReason) {
    writeFile("/Users/alice/items/target", "content");
    // The items are made one after the other in the same folder and stay there, so each later walk
    // also meets the earlier ones and has to pick its own by name.
    for (const auto& item : testsupport::itemsThatAreNotRegularFiles("/Users/alice/items/target")) {
        if (item.needsRoot && !testsupport::runningAsRoot()) continue;
        SCOPED_TRACE(item.name);
        const std::string path = std::string("/Users/alice/items/") + item.name;
        item.make(root(), path);
        // A refusal is an answer about what the item is. ENOENT says that there is no item, so it
        // is the one number in this table that does not count as a refusal.
        EXPECT_EQ(ContentReader::isRefusal(item.error), item.error != ENOENT);

        auto byPath = ContentReader::open(path, true);
        ASSERT_FALSE(byPath);
        EXPECT_EQ(byPath.errorNumber(), item.error);
        EXPECT_EQ(byPath.error().text, shown("cannot read", path, item.error));
        EXPECT_EQ(byPath.error().call, "cannot read");
        EXPECT_EQ(byPath.error().path, path);

        auto opened =
            DirectoryEnumerator::open(URL::fileURLWithPath("/Users/alice/items", true), {}, 0, {});
        ASSERT_TRUE(opened);
        const auto walk = *opened;
        bool yielded = false;
        // openLastElement() works on the element that nextObject() yielded last, so it has to be
        // called inside the loop, before the walk moves on.
        while (auto url = walk->nextObject()) {
            if (walk->lastName() != item.name) continue;
            yielded = true;
            auto inFolder = walk->openLastElement(true);
            ASSERT_FALSE(inFolder);
            EXPECT_EQ(inFolder.errorNumber(), item.error);
            EXPECT_EQ(inFolder.error().text, byPath.error().text);
        }
        // Without this check an item that the walk left out would pass unnoticed, because the
        // expectations in the loop would not have run for it.
        EXPECT_EQ(yielded, item.error != ENOENT);
    }
}

TEST_F(ContentReadTest, OpenFailuresNameTheOpenAndThePath) {
    writeFile("/Users/alice/secret", "x");
    // The hook is asked with the path and answers with the error number to fail with, or 0 to let
    // the open go ahead.
    setContentReadFault(
        [](const std::string& p) { return p == "/Users/alice/secret" ? EACCES : 0; });
    // The third path has 21 bytes: the 19 of the secret file's path, a NUL and an "x". Cut at the
    // NUL it would name the secret file and meet the hook's EACCES; taken whole it matches nothing
    // and gives ENOENT.
    struct Case {
        std::string path;
        int error;
        const char* call;
    } cases[] = {
        {"/Users/alice/secret", EACCES, "cannot open"},  // unreadable: the fault hook's number
        {"", ENOENT, "cannot open"},
        {std::string("/Users/alice/secret\0x", 21), ENOENT, "cannot open"},
        {"/Users/alice/none/f", ENOENT, "cannot read"},  // a missing folder on the way
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = ContentReader::open(c.path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.errorNumber(), c.error);
        EXPECT_EQ(opened.error().text, shown(c.call, c.path, c.error));
        // EACCES and ENOENT tell that the open failed, not that the item is of the wrong kind, so
        // neither is a refusal.
        EXPECT_FALSE(ContentReader::isRefusal(opened.errorNumber()));
    }

    // The walk's open asks the same hook, with the item's logical path.
    auto walkOpened =
        DirectoryEnumerator::open(URL::fileURLWithPath("/Users/alice", true), {}, 0, {});
    ASSERT_TRUE(walkOpened);
    const auto walk = *walkOpened;
    auto early = walk->openLastElement();
    ASSERT_FALSE(early);  // nothing yielded yet
    EXPECT_EQ(early.errorNumber(), ENOENT);
    bool seen = false;
    while (auto url = walk->nextObject()) {
        if (walk->lastName() != "secret") continue;
        seen = true;
        auto opened = walk->openLastElement();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.errorNumber(), EACCES);
        EXPECT_EQ(opened.error().text, shown("cannot open", "/Users/alice/secret", EACCES));
    }
    // The loop skips other names silently, so this proves that the hook's failure was really met
    // on the walk as well.
    EXPECT_TRUE(seen);
}

TEST_F(ContentReadTest, ReadsCountTheirBytesAndFailWithTheSystemsNumber) {
    writeFile("/Users/alice/f", "0123456789");
    auto opened = ContentReader::open("/Users/alice/f");
    ASSERT_TRUE(opened);
    ContentReader& reader = **opened;
    char buffer[16];
    // The counter is a running total that earlier reads may have raised, so only its growth from
    // here on is compared.
    const Int64 before = contentBytesRead();
    // Four bytes from offset 6 of "0123456789" are the last four, "6789".
    auto at = reader.readAt(buffer, 4, 6);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // From offset 8 only two bytes are left, so a request for 16 succeeds with a short count of 2.
    ASSERT_TRUE(reader.seek(8));
    auto tail = reader.read(buffer, sizeof buffer);
    ASSERT_TRUE(tail);
    EXPECT_EQ(std::string(buffer, *tail), "89");
    // The end of the file is a successful read of 0 bytes, not an error; a caller's loop has to
    // stop on the count.
    auto end = reader.read(buffer, sizeof buffer);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
    // 4 bytes from readAt(), 2 from the short read and 0 at the end make 6: what counts is the
    // bytes delivered, not the bytes asked for.
    EXPECT_EQ(contentBytesRead() - before, 6);

    // A negative offset reaches the caller as EINVAL. The texts of a failed read or seek say "the
    // file" and carry no path, unlike those of a failed open.
    auto badRead = reader.readAt(buffer, 4, -1);
    ASSERT_FALSE(badRead);
    EXPECT_EQ(badRead.errorNumber(), EINVAL);
    EXPECT_EQ(badRead.error().text, std::string("cannot read the file: ") + std::strerror(EINVAL));
    auto badSeek = reader.seek(-1);
    ASSERT_FALSE(badSeek);
    EXPECT_EQ(badSeek.errorNumber(), EINVAL);
    EXPECT_EQ(badSeek.error().text,
              std::string("cannot seek in the file: ") + std::strerror(EINVAL));
}

}  // namespace
