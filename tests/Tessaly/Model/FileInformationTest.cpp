#include "Tessaly/Model/FileInformation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Model/CategoryInformation.h"

namespace tessaly {
namespace {

const URL kFileURL = URL::fileURLWithPath("/Users/alice/Downloads/movie.mov", false);
const URL kOtherURL = URL::fileURLWithPath("/Users/alice/Downloads/other.mov", false);

std::shared_ptr<FileInformation> makeEntry(Int finderID, Int parentFinderID, Int64 size,
                                           const URL& url, std::string title = "movie.mov",
                                           Int state = 0, Int fileKind = 1) {
    return std::make_shared<FileInformation>(
        state, finderID, parentFinderID, std::move(title), Image(), size, Date(1000.0), url,
        "a description", true, false, std::any(), std::vector<std::shared_ptr<FileInformation>>{},
        nullptr, fileKind, 0, nullptr);
}

TEST(FileInformationTest, NewEntryStoresArgumentsAndStartsUndeleted) {
    auto category = std::make_shared<CategoryInformation>(
        0, 0, "Downloads", Image(), 0, "", 1, std::vector<URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, nullptr, std::any(), 0, false);
    auto parent = makeEntry(0, 0, 1, kOtherURL);
    auto entry = std::make_shared<FileInformation>(
        1, 2, 0, "movie.mov", Image::withName("Movie"), 100, Date(1000.0), kFileURL, "never kept",
        false, true, std::any(Int{42}), std::vector<std::shared_ptr<FileInformation>>{parent},
        category, 2, 3, parent);

    EXPECT_EQ(entry->state, 1);
    EXPECT_EQ(entry->finderID(), 2);
    EXPECT_EQ(entry->parentFinderID, 0);
    EXPECT_EQ(entry->title, "movie.mov");
    EXPECT_EQ(entry->icon.name(), "Movie");
    EXPECT_EQ(entry->size, 100);
    EXPECT_EQ(entry->date, Date(1000.0));
    EXPECT_EQ(entry->url, kFileURL);
    EXPECT_FALSE(entry->canDelete);
    EXPECT_TRUE(entry->removeCategory);
    EXPECT_EQ(std::any_cast<Int>(entry->attachInformation), 42);
    ASSERT_EQ(entry->childrens.size(), 1u);
    EXPECT_EQ(entry->parentCategoryInfo(), category);
    EXPECT_EQ(entry->fileKind, 2);
    EXPECT_EQ(entry->levelInt, 3);
    EXPECT_EQ(entry->parentFileInfo(), parent);
    EXPECT_EQ(entry->deleteStatus, 0);
    EXPECT_EQ(entry->deleteErrorDesc, "");
    EXPECT_EQ(entry->hashValueString(), "2:0:100:file:///Users/alice/Downloads/movie.mov");
}

TEST(FileInformationTest, IdentityTextFollowsOnlyAssignmentsOfFinderID) {
    auto entry = makeEntry(-1, -3, 0, kFileURL);
    EXPECT_EQ(entry->hashValueString(), "-1:-3:0:file:///Users/alice/Downloads/movie.mov");

    entry->size = 5;
    entry->parentFinderID = 4;
    entry->url = kOtherURL;
    EXPECT_EQ(entry->hashValueString(), "-1:-3:0:file:///Users/alice/Downloads/movie.mov");

    entry->setFinderID(entry->finderID());
    EXPECT_EQ(entry->hashValueString(), "-1:4:5:file:///Users/alice/Downloads/other.mov");
    entry->setFinderID(entry->finderID() + 1);
    EXPECT_EQ(entry->hashValueString(), "0:4:5:file:///Users/alice/Downloads/other.mov");
}

// The text is written when first read, from the fields as they were when it was due.
TEST(FileInformationTest, IdentityTextReadLateShowsFieldsAsOfItsLastRenewal) {
    auto entry = makeEntry(7, 1, 10, kFileURL);
    entry->size = 5;
    entry->parentFinderID = 4;
    entry->url = kOtherURL;
    EXPECT_EQ(entry->hashValueString(), "7:1:10:file:///Users/alice/Downloads/movie.mov");

    const std::string& text = entry->hashValueString();
    entry->size = 6;
    entry->setFinderID(8);
    EXPECT_EQ(&entry->hashValueString(), &text);  // renewed in place
    EXPECT_EQ(text, "8:4:6:file:///Users/alice/Downloads/other.mov");
}

TEST(FileInformationTest, EqualityUsesFinderIDsSizeAndURLOnly) {
    auto base = makeEntry(2, 0, 100, kFileURL);
    struct Case {
        const char* name;
        std::shared_ptr<FileInformation> other;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same four values, other title/state/kind", makeEntry(2, 0, 100, kFileURL, "x", 1, 0),
         true},
        {"finderID differs", makeEntry(3, 0, 100, kFileURL), false},
        {"parentFinderID differs", makeEntry(2, 1, 100, kFileURL), false},
        {"size differs", makeEntry(2, 0, 101, kFileURL), false},
        {"url differs", makeEntry(2, 0, 100, kOtherURL), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(*base == *c.other, c.equal);
        EXPECT_EQ(FileInformationPtrEqual()(base, c.other), c.equal);
        if (c.equal) {
            EXPECT_EQ(std::hash<FileInformation>()(*base), std::hash<FileInformation>()(*c.other));
            EXPECT_EQ(FileInformationPtrHash()(base), FileInformationPtrHash()(c.other));
        }
    }
}

TEST(FileInformationTest, SetHoldsOneEntryPerIdentity) {
    FileInformationSet set;
    auto first = makeEntry(2, 0, 100, kFileURL, "first");
    EXPECT_TRUE(set.insert(first).second);
    EXPECT_FALSE(set.insert(makeEntry(2, 0, 100, kFileURL, "second")).second);
    EXPECT_TRUE(set.insert(makeEntry(2, 0, 200, kFileURL)).second);
    EXPECT_TRUE(set.insert(makeEntry(2, 0, 100, kOtherURL)).second);
    EXPECT_EQ(set.size(), 3u);

    // The stored object is the one inserted first; a look-up finds it by value.
    auto found = set.find(makeEntry(2, 0, 100, kFileURL, "probe"));
    ASSERT_NE(found, set.end());
    EXPECT_EQ(*found, first);

    // A null pointer is its own identity and never matches an entry.
    EXPECT_TRUE(set.insert(nullptr).second);
    EXPECT_FALSE(set.insert(nullptr).second);
    EXPECT_EQ(set.size(), 4u);
}

}  // namespace
}  // namespace tessaly
