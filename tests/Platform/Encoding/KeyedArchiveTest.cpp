/*
 * Checks keyed archives, bookmarks and whole-file data access. Object trees are encoded by
 * archivedDataWithRootObject and decoded by unarchiveObjectWithData, and must come back equal,
 * class names included. The same entries also exist as a hand-written XML archive, which is read
 * for comparison and altered piece by piece to produce input that must be refused. The file tests
 * run in a temporary root and provoke a failing write through a hook that TearDown clears.
 */
#include "Platform/Encoding/KeyedArchive.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/FileSystem/DataFile.h"
#include "Platform/Foundation/Bookmark.h"
#include "tests/support/RecentItemStores.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::ArchivedArray;
using platform::ArchivedDictionary;
using platform::ArchivedObject;
using testsupport::ListEntry;

// From complete to wholly absent: an empty text and a missing one are different and must stay so.
// Both the object form and the XML form are built from these entries, which makes the two
// comparable.
const std::vector<ListEntry> kEntries = {
    {"report.pdf", testsupport::bookmarkTo("/Users/alice/Documents/report.pdf"), "A"},
    {"", std::nullopt, "B"},
    {std::nullopt, std::nullopt, std::nullopt},
};

// Every kind the decoder knows, mutable forms and a URL with a base among them.
ArchivedObject everyKind() {
    ArchivedDictionary d;
    d.set("text", ArchivedObject(std::string("t")));
    d.set("mutableText", ArchivedObject(std::string("m"), "NSMutableString"));
    d.set("data", ArchivedObject(platform::PlistData{{1, 2, 3}}));
    d.set("mutableData", ArchivedObject(platform::PlistData{{4}}, "NSMutableData"));
    d.set("int", ArchivedObject(platform::Int64(-5)));
    // 2^63 is one more than an Int64 can hold, so it has to stay unsigned on the way through.
    d.set("big", ArchivedObject(std::uint64_t(1) << 63));
    d.set("real", ArchivedObject(2.5));
    d.set("bool", ArchivedObject(true));
    d.set("nil", ArchivedObject());
    d.set("date", ArchivedObject(platform::ArchivedDate{123.456}));
    platform::ArchivedUUID uuid;
    uuid.bytes[0] = 0xAB;
    d.set("uuid", ArchivedObject(uuid));
    platform::ArchivedURL base{"file:///Users/", nullptr};
    // A relative URL holds its base as an archived object of its own, so encoding and decoding
    // must follow the link; the base has none itself.
    platform::ArchivedURL url{"alice/a.pdf", std::make_shared<ArchivedObject>(base)};
    d.set("url", ArchivedObject(url));
    d.set("list", ArchivedObject(ArchivedArray{ArchivedObject(std::string("t")),
                                               ArchivedObject(ArchivedDictionary())},
                                 "NSMutableArray"));
    return ArchivedObject(std::move(d), "NSMutableDictionary");
}

// Gives nothing if either direction refuses, so comparing the result with an object fails in that
// case too.
std::optional<ArchivedObject> roundTrip(const ArchivedObject& object) {
    auto bytes = platform::archivedDataWithRootObject(object);
    if (!bytes) return std::nullopt;
    return platform::unarchiveObjectWithData(*bytes);
}

TEST(KeyedArchiveTest, DecodedAndEncodedAgainEqualsTheOriginal) {
    EXPECT_EQ(roundTrip(everyKind()), everyKind());

    // A list read, shortened and written again keeps every other key, value and class.
    auto bytes = platform::archivedDataWithRootObject(testsupport::sharedFileList(kEntries));
    ASSERT_TRUE(bytes);
    // rfind with position 0 looks only at the very start, so this holds just when the data begins
    // with the binary header.
    EXPECT_EQ(bytes->rfind("bplist00", 0), 0u);
    auto decoded = platform::unarchiveObjectWithData(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, testsupport::sharedFileList(kEntries));
    // The edits go to a copy; `decoded` stays as read and serves below to show that "properties"
    // did not change.
    ArchivedObject shortened = *decoded;
    shortened.setClassName("NSMutableDictionary");
    ArchivedObject* items = shortened.asDictionary()->find("items");
    items->setClassName("NSMutableArray");
    // Removes the middle one of three entries, so the list has to be written with its last entry
    // moved up.
    items->asArray()->erase(items->asArray()->begin() + 1);
    auto again = roundTrip(shortened);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, shortened);
    EXPECT_EQ(again->className(), "NSMutableDictionary");
    EXPECT_EQ(again->asDictionary()->find("items")->className(), "NSMutableArray");
    EXPECT_EQ(*again->asDictionary()->find("properties"),
              *decoded->asDictionary()->find("properties"));
}

TEST(KeyedArchiveTest, XMLAndBinaryArchivesReadAlike) {
    auto xml = platform::unarchiveObjectWithData(testsupport::handWrittenListXML(kEntries));
    ASSERT_TRUE(xml);
    EXPECT_EQ(*xml, testsupport::sharedFileList(kEntries));
    auto binary = roundTrip(*xml);
    // Both sides are optionals, and `xml` is known to hold a value, so a failed round trip shows
    // up as a difference.
    EXPECT_EQ(binary, xml);
}

TEST(KeyedArchiveTest, RefusesWhatIsNotAnArchiveOfListClasses) {
    const std::string good = testsupport::handWrittenListXML(kEntries);
    // Changes the first occurrence only. The check that `from` was found matters: without it, a
    // changed template would leave the good archive unaltered and the case would test nothing.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    // The cycle: the items array's first element is the root that holds the array.
    const std::string rootRef = "<key>root</key><dict><key>CF$UID</key><integer>1</integer>";
    // Each entry breaks one thing: the format, the archiver's name, a class, or a reference. Index
    // 9999 points past the object table, and "no root" renames the key under which the root is
    // looked up.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage", "not a list at all"},
        {"plain list",
         "<plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>"},
        {"other archiver",
         replaced("<string>NSKeyedArchiver</string>", "<string>NSArchiver</string>")},
        {"class off the list", testsupport::handWrittenListXML(kEntries, "NSSecretThing")},
        {"root out of range",
         replaced(rootRef, "<key>root</key><dict><key>CF$UID</key><integer>9999</integer>")},
        {"no root",
         replaced(rootRef, "<key>other</key><dict><key>CF$UID</key><integer>1</integer>")},
        {"cycle", replaced("<dict><key>NS.objects</key><array><dict><key>CF$UID</key>",
                           "<dict><key>NS.objects</key><array><dict><key>CF$UID</key><integer>1</"
                           "integer></dict><dict><key>CF$UID</key>")},
    };
    for (const Case& c : cases) {
        platform::Error error;
        EXPECT_FALSE(platform::unarchiveObjectWithData(c.bytes, &error)) << c.name;
        // A refusal must also say why, not merely return nothing.
        EXPECT_FALSE(error.localizedDescription.empty()) << c.name;
    }
    // A class that cannot hold its value is not written either.
    EXPECT_FALSE(platform::archivedDataWithRootObject(ArchivedObject(ArchivedArray{}, "NSSet")));
}

class DataAndBookmarkTest : public testsupport::TempRootTest {
  protected:
    // Removes the hook before the base class tears down, so that a test that stops early cannot
    // make writes fail in a later one.
    void TearDown() override {
        platform::setDataWriteFault(nullptr);
        TempRootTest::TearDown();
    }
};

TEST_F(DataAndBookmarkTest, BookmarksResolveOnlyToItemsThatExist) {
    // The blank in the name shows that path() returns the plain name and not a percent-encoded
    // one.
    writeFile("/Users/alice/Documents/a b.pdf", "x");
    auto url =
        platform::resolveBookmarkData(testsupport::bookmarkTo("/Users/alice/Documents/a b.pdf"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), "/Users/alice/Documents/a b.pdf");
    auto folder = platform::resolveBookmarkData("file:///Users/alice/Documents");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->lastPathComponent(), "Documents");
    // In order: a file that does not exist, another scheme, a path without a scheme, a path with a
    // NUL kept by the explicit length of 16, and bytes that are not UTF-8.
    for (const std::string& bad :
         {std::string("file:///Users/alice/gone.pdf"), std::string("https://example.com/a"),
          std::string("/Users/alice/Documents"), std::string("file:///Users/\0x", 16),
          std::string("\xff\xfe")}) {
        platform::Error error;
        EXPECT_FALSE(platform::resolveBookmarkData(bad, &error)) << bad;
        EXPECT_FALSE(error.localizedDescription.empty());
    }
}

TEST_F(DataAndBookmarkTest, DataFilesAreReadWholeAndReplacedKeepingTheirMode) {
    writeFile("/Users/alice/list", "old");
    chmod("/Users/alice/list", 0600);
    ASSERT_TRUE(platform::writeDataFile("/Users/alice/list", "new bytes"));
    EXPECT_EQ(platform::readDataFile("/Users/alice/list"), "new bytes");
    EXPECT_EQ(std::filesystem::status(host("/Users/alice/list")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    platform::Error error;
    // A folder and a missing file fail with different codes, so a caller can tell them apart.
    EXPECT_FALSE(platform::readDataFile("/Users/alice/Documents", &error));
    EXPECT_EQ(error.code, EISDIR);
    EXPECT_FALSE(platform::readDataFile("/Users/alice/none", &error));
    EXPECT_EQ(error.code, ENOENT);

    // The hook receives the path as the caller gave it and returns an errno value; 0 lets the
    // write go ahead, so only this one file is affected.
    platform::setDataWriteFault(
        [](const std::string& path) { return path == "/Users/alice/list" ? ENOSPC : 0; });
    EXPECT_FALSE(platform::writeDataFile("/Users/alice/list", "lost", &error));
    EXPECT_EQ(error.code, ENOSPC);
    EXPECT_NE(error.localizedDescription.find("/Users/alice/list"), std::string::npos);
    // The failed write must leave the earlier contents whole.
    EXPECT_EQ(read("/Users/alice/list"), "new bytes");
}

}  // namespace
