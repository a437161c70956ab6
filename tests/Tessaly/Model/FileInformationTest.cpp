/*
 * Checks the file entry record: its stored fields, its identity text, its packed numbers, its
 * links to parents, and its equality and hashing. The identity text is finderID, parentFinderID,
 * size and url joined by colons; its values are fixed at construction and again by setFinderID,
 * while the string may be written later, at the first read. Tests therefore change fields before
 * or after a read and before or after setFinderID, and that order decides the expected text.
 * Equality and the set look at the same four values, so title, state and kind may differ between
 * equal entries.
 */
#include "Tessaly/Model/FileInformation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Model/CategoryInformation.h"

namespace tessaly {
namespace {

const URL kFileURL = URL::fileURLWithPath("/Users/alice/Downloads/movie.mov", false);
const URL kOtherURL = URL::fileURLWithPath("/Users/alice/Downloads/other.mov", false);

// The parameters without defaults are the four values that make up an entry's identity; title,
// state and fileKind can be varied to show that they do not count.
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
    // One entry serves both as child and as parent of the new entry, which shows that the two
    // links are stored independently.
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

    // These three fields belong to the identity text, yet assigning them directly leaves it alone.
    // The text catches up at the next setFinderID, even one that assigns the same number.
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
    // Nothing has read the text yet, so it has to come from values noted at construction: 7:1:10
    // and the first url, not 4, 5 and the other url.
    entry->size = 5;
    entry->parentFinderID = 4;
    entry->url = kOtherURL;
    EXPECT_EQ(entry->hashValueString(), "7:1:10:file:///Users/alice/Downloads/movie.mov");

    // The reference stays bound to the entry's one string, so code holding it sees the text change
    // from "7:1:10:..." to "8:4:6:..." after setFinderID. Code that needs the old text must copy
    // it first.
    const std::string& text = entry->hashValueString();
    entry->size = 6;
    entry->setFinderID(8);
    EXPECT_EQ(&entry->hashValueString(), &text);  // renewed in place
    EXPECT_EQ(text, "8:4:6:file:///Users/alice/Downloads/other.mov");
}

// Numbers of any size are noted: those too large for the one word kept for them have their text
// written at once, which follows setFinderID alone all the same.
TEST(FileInformationTest, IdentityTextNotesNumbersOfAnySize) {
    // The limits are those of a signed 44-bit size and a signed 20-bit parentFinderID, together 64
    // bits. The largest size that fits is 8796093022207, and the largest parentFinderID is 524287.
    const Int64 sizeLimit = Int64{1} << 43;  // the bounds of what one word holds, and past them
    const Int idLimit = Int{1} << 19;
    struct Case {
        Int parentFinderID;
        Int64 size;
    };
    // The first three cases fit, two of them exactly at the limits. The next four leave the range
    // by one value alone, by 1 except for the limits' companions, and the last leaves it by both.
    const std::vector<Case> cases = {
        {-1, 0},
        {idLimit - 1, sizeLimit - 1},
        {-idLimit, -sizeLimit},
        {idLimit, 5},
        {-idLimit - 1, -1},
        {3, sizeLimit},
        {3, -sizeLimit - 1},
        {INT64_MAX, INT64_MIN},
    };
    const std::string file(kFileURL.absoluteString()), other(kOtherURL.absoluteString());
    for (const Case& c : cases) {
        const std::string numbers = std::to_string(c.parentFinderID) + ":" + std::to_string(c.size);
        SCOPED_TRACE(numbers);
        auto entry = makeEntry(2, c.parentFinderID, c.size, kFileURL);
        // Changing the fields before the first read makes sure the expected numbers can come from
        // nowhere but what was noted at construction.
        entry->size = 1;
        entry->parentFinderID = 1;
        entry->url = kOtherURL;
        // writeHashValueString is tried before hashValueString has been called on this entry, and
        // must give the same text as the kept one read next.
        std::string written;
        entry->writeHashValueString(written);
        EXPECT_EQ(written, "2:" + numbers + ":" + file);
        EXPECT_EQ(entry->hashValueString(), "2:" + numbers + ":" + file);

        // Renewed in place, from small numbers to these and back.
        const std::string& text = entry->hashValueString();
        // The fields now hold 1, 1 and the other url, so renewal goes from the case's numbers to
        // "3:1:1:". The second renewal goes back to them, crossing between the two ways of noting
        // where the case is too large.
        entry->setFinderID(3);
        EXPECT_EQ(text, "3:1:1:" + other);
        entry->size = c.size;
        entry->parentFinderID = c.parentFinderID;
        entry->setFinderID(4);
        EXPECT_EQ(&entry->hashValueString(), &text);
        EXPECT_EQ(text, "4:" + numbers + ":" + other);

        // Noted before any read, then read after the fields moved on.
        auto late = makeEntry(5, 0, 0, kFileURL);
        // Here the large numbers arrive through setFinderID and not through the constructor. The
        // values 7 and 8 assigned afterwards must not show, and the url is still the first because
        // this entry's was not changed.
        late->size = c.size;
        late->parentFinderID = c.parentFinderID;
        late->setFinderID(6);
        late->size = 7;
        late->parentFinderID = 8;
        EXPECT_EQ(late->hashValueString(), "6:" + numbers + ":" + file);
    }
}

// The record shares its last bytes with the small numbers after it: writing either leaves the
// other as it was.
TEST(FileInformationTest, RecordAndSmallNumbersKeepEachOther) {
    // The values are picked to show a lost bit or sign: -1 is negative, and 70000 does not fit in
    // 16 bits, whose unsigned maximum is 65535.
    auto entry = makeEntry(1, 0, 0, kFileURL, "movie.mov", -1, 4);
    entry->deleteStatus = 3;
    entry->levelInt = 70000;
    entry->canDelete = false;
    entry->removeCategory = true;
    platform::ScanRecord full;
    // Setting the numeric fields to all ones and the flags to true means a stray write of zeros
    // from a neighbouring field would show.
    full.device = ~std::uint64_t{0};
    full.inode = ~std::uint64_t{0};
    full.size = -1;
    full.modifiedNanos = -1;
    full.changedNanos = -1;
    full.owner = ~std::uint32_t{0};
    full.type = platform::FileStatus::Type::folder;
    full.recorded = true;
    full.contentsListed = true;
    // The full record is followed by an empty one, so the neighbours are checked against bits
    // being set as well as cleared.
    for (const platform::ScanRecord& record : {full, platform::ScanRecord{}}) {
        entry->scanRecord = record;
        EXPECT_EQ(entry->state, -1);
        EXPECT_EQ(entry->fileKind, 4);
        EXPECT_EQ(entry->deleteStatus, 3);
        EXPECT_EQ(entry->levelInt, 70000);
        EXPECT_FALSE(entry->canDelete);
        EXPECT_TRUE(entry->removeCategory);
        EXPECT_EQ(entry->scanRecord, record);
    }
    // Now the other direction: the record stays put while the small numbers change, again with -1
    // and 0 among them.
    entry->scanRecord = full;
    entry->state = 1;
    entry->fileKind = 0;
    entry->deleteStatus = 0;
    entry->levelInt = -1;
    entry->canDelete = true;
    entry->removeCategory = false;
    EXPECT_EQ(entry->scanRecord, full);
}

// The links up are weak and shared by the entries with one parent; each entry still answers its
// own parent, and none once that is gone, whatever is made in its place.
TEST(FileInformationTest, LinksUpAnswerEachEntrysOwnParentWhileItLives) {
    // Using new instead of make_shared keeps the object apart from its control block. Its memory
    // is then freed with the last owner even while weak links remain, so a later category may get
    // the same address.
    auto category = [](const char* title) {
        return std::shared_ptr<CategoryInformation>(new CategoryInformation(
            0, 0, title, Image(), 0, "", 1, std::vector<URL>{},
            std::vector<std::shared_ptr<FileInformation>>{}, nullptr, std::any(), 0, false));
    };
    auto in = [](const std::shared_ptr<CategoryInformation>& c) {
        return std::make_shared<FileInformation>(
            0, 0, 0, "x", Image(), 0, Date(), kFileURL, "", true, false, std::any(),
            std::vector<std::shared_ptr<FileInformation>>{}, c, 1, 0, nullptr);
    };
    auto first = category("first"), second = category("second");
    auto a = in(first), b = in(second), c = in(first);
    EXPECT_EQ(a->parentCategoryInfo(), first);
    EXPECT_EQ(b->parentCategoryInfo(), second);
    EXPECT_EQ(c->parentCategoryInfo(), first);
    c->setParentCategoryInfo(second);
    EXPECT_EQ(c->parentCategoryInfo(), second);
    // Entries do not own their category, so this destroys it although a still points there. If
    // third lands at the old address, a must nevertheless answer null and d must answer third.
    first.reset();
    auto third = category("third");
    auto d = in(third);
    EXPECT_EQ(a->parentCategoryInfo(), nullptr);
    EXPECT_EQ(d->parentCategoryInfo(), third);
    EXPECT_EQ(in(nullptr)->parentCategoryInfo(), nullptr);

    auto parent = makeEntry(0, 0, 0, kFileURL), otherParent = makeEntry(1, 0, 0, kOtherURL);
    // One ParentLink is built from the parent and given to both x and y, while z gets its link
    // straight from a shared pointer; the two forms must behave alike.
    const FileInformation::ParentLink link(parent);
    auto x = makeEntry(2, 0, 0, kFileURL), y = makeEntry(3, 0, 0, kFileURL);
    auto z = makeEntry(4, 0, 0, kFileURL);
    x->setParentFileInfo(link);
    y->setParentFileInfo(link);
    z->setParentFileInfo(otherParent);
    EXPECT_EQ(x->parentFileInfo(), parent);
    EXPECT_EQ(y->parentFileInfo(), parent);
    EXPECT_EQ(z->parentFileInfo(), otherParent);
    // The link object is still in scope here, so the null answers also show that a ParentLink does
    // not keep the parent alive.
    parent.reset();
    EXPECT_EQ(x->parentFileInfo(), nullptr);
    EXPECT_EQ(y->parentFileInfo(), nullptr);
    EXPECT_EQ(z->parentFileInfo(), otherParent);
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
        // Hashes are compared for equal entries alone: equal values must hash alike, but unequal
        // ones are allowed to collide.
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
    // The title differs but the four identity values agree, so the insertion is refused. The next
    // two differ in size and in url, which brings the set to three.
    EXPECT_FALSE(set.insert(makeEntry(2, 0, 100, kFileURL, "second")).second);
    EXPECT_TRUE(set.insert(makeEntry(2, 0, 200, kFileURL)).second);
    EXPECT_TRUE(set.insert(makeEntry(2, 0, 100, kOtherURL)).second);
    EXPECT_EQ(set.size(), 3u);

    // The stored object is the one inserted first; a look-up finds it by value.
    auto found = set.find(makeEntry(2, 0, 100, kFileURL, "probe"));
    ASSERT_NE(found, set.end());
    // This compares pointers, because the probe and the refused "second" entry are equal to first
    // by value and could not be told apart that way.
    EXPECT_EQ(*found, first);

    // A null pointer is its own identity and never matches an entry.
    EXPECT_TRUE(set.insert(nullptr).second);
    EXPECT_FALSE(set.insert(nullptr).second);
    EXPECT_EQ(set.size(), 4u);
}

}  // namespace
}  // namespace tessaly
