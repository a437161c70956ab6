/*
 * Runs PrivacyScanService::scanRecentItem against a temporary home folder and checks the tree it
 * hangs under a category. Tests first write the Finder preferences and shared file lists they
 * need, then call scan(), which passes in an empty category and returns it filled: one item per
 * list that was accepted, with one row per entry kept. Numbering runs without gaps at both levels,
 * while attachInformation carries what identifies an entry in its store: its array position for
 * the Finder, its own key for a shared file list. Results are read straight after the call, so the
 * scan has to finish before it returns.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Foundation/Image.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/RecentItemStores.h"
#include "tests/support/TempRoot.h"

namespace {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;
using FilePtr = std::shared_ptr<FileInformation>;
using testsupport::ListEntry;

class RecentItemsScanTest : public testsupport::TempRootTest {
  protected:
    // Image names are registered for the whole process, so they must be cleared here; a
    // "FinderItem" left behind would give an icon to the later test that expects an empty one.
    void TearDown() override {
        platform::Image::clearRegisteredNames();
        TempRootTest::TearDown();
    }

    // The finish callback counts into a local variable, so it has to run exactly once, before
    // scanRecentItem returns. The finderID given here is what the items then carry as
    // parentFinderID, 3 by default.
    std::shared_ptr<CategoryInformation> scan(Int finderID = 3) {
        auto category = std::make_shared<CategoryInformation>(
            0, finderID, "Recent Item", platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::Privacy),
            std::vector<tessaly::URL>{}, std::vector<FilePtr>{}, nullptr, std::any(), 0, false);
        int finishes = 0;
        tessaly::PrivacyScanService::scanRecentItem(category, [&] { ++finishes; });
        EXPECT_EQ(finishes, 1);
        return category;
    }

    // Searches direct children only and returns nullptr when no title matches, so callers assert
    // the result before they use it.
    static FilePtr titled(const CategoryInformation& c, const std::string& title) {
        for (const FilePtr& item : c.childrens)
            if (item->title == title) return item;
        return nullptr;
    }

    // Keeps the order of the rows, so comparing the result checks their sequence as well as their
    // titles.
    static std::vector<std::string> titles(const FileInformation& item) {
        std::vector<std::string> out;
        for (const FilePtr& row : item.childrens) out.push_back(row->title);
        return out;
    }

    std::string list(const std::string& name) const {
        return testsupport::sharedFileListFolder(home()) + "/" + name;
    }
};

TEST_F(RecentItemsScanTest, FinderRowsAreKeyedByTheirPositionInTheArray) {
    platform::Image::registerNamed("FinderItem", platform::Image::withName("FinderItem"));
    platform::PlistDict noName;
    // Of the four elements, the text at position 1 gives no row, while the empty dictionary at
    // position 3 gives one with an empty title. The rows are therefore numbered 0, 1, 2 but
    // remember positions 0, 2, 3.
    testsupport::writeFinderPreferences(
        root(),
        platform::PlistArray{testsupport::recentFolder("Docs"), platform::PlistValue("text"),
                             testsupport::recentFolder("Pics"), platform::PlistValue(noName)});
    auto category = scan();
    ASSERT_EQ(category->childrens.size(), 1u);
    const FilePtr& item = category->childrens[0];
    EXPECT_EQ(item->title, "Finder Item");
    EXPECT_EQ(item->icon.name(), "FinderItem");
    EXPECT_EQ(item->finderID(), 0);
    EXPECT_EQ(item->parentFinderID, 3);
    EXPECT_EQ(item->url.path(), testsupport::finderPreferences(home()));
    // For the Finder only the item carries this flag and its rows do not; in a shared file list
    // the rows carry it too.
    EXPECT_TRUE(item->removeCategory);
    EXPECT_EQ(item->levelInt, 0);
    EXPECT_EQ(titles(*item), (std::vector<std::string>{"Docs", "Pics", ""}));
    for (size_t i = 0; i < item->childrens.size(); ++i) {
        const FilePtr& row = item->childrens[i];
        EXPECT_EQ(row->finderID(), static_cast<Int>(i));
        EXPECT_EQ(row->parentFinderID, 0);
        EXPECT_EQ(row->levelInt, 1);
        EXPECT_FALSE(row->removeCategory);
        EXPECT_EQ(row->url.path(), "");
        EXPECT_EQ(row->parentFileInfo(), item);
        // The pointer form of any_cast gives null on a wrong type instead of throwing, so a
        // mismatch stops here as a plain test failure.
        ASSERT_TRUE(std::any_cast<Int>(&row->attachInformation));
        const Int positions[] = {0, 2, 3};
        EXPECT_EQ(std::any_cast<Int>(row->attachInformation), positions[i]);
    }
}

TEST_F(RecentItemsScanTest, FinderListIsThereOnlyWithItsArray) {
    // An empty array still gives the item, just without rows. The item disappears only when the
    // array or the whole preferences file is absent.
    testsupport::writeFinderPreferences(root(), platform::PlistArray{});
    auto category = scan();
    ASSERT_EQ(category->childrens.size(), 1u);
    EXPECT_TRUE(category->childrens[0]->childrens.empty());
    EXPECT_TRUE(category->childrens[0]->icon.isEmpty());  // no image of that name registered

    testsupport::writeFinderPreferences(root(), std::nullopt);
    EXPECT_TRUE(scan()->childrens.empty());
    root().remove(testsupport::finderPreferences(home()));
    EXPECT_TRUE(scan()->childrens.empty());
}

// Another program's lists that expand to millions of values are not built: the Finder list and
// a shared file list of shared references give no item.
TEST_F(RecentItemsScanTest, ListsOfSharedReferencesAreRefusedUnbuilt) {
    // The archiver key at the top gives the same bytes the mark of a keyed archive, so one text
    // can serve both as Finder preferences and as a shared file list.
    platform::PlistDict top;
    top.set("$archiver", "NSKeyedArchiver");
    const std::string bomb = testsupport::sharedReferencePlist(top);
    root().writeFile(testsupport::finderPreferences(home()), bomb);
    root().writeFile(list("com.apple.LSSharedFileList.RecentDocuments.sfl2"), bomb);
    EXPECT_TRUE(scan()->childrens.empty());
}

TEST_F(RecentItemsScanTest, SharedFileListsGiveOneItemPerListWithUsableEntries) {
    // Only a.pdf is created, so one bookmark below leads to a file and the other does not.
    writeFile("/Users/alice/Documents/a.pdf", "a");
    const std::string resolves = testsupport::bookmarkTo("/Users/alice/Documents/a.pdf");
    const std::string dangles = testsupport::bookmarkTo("/Users/alice/Documents/gone.pdf");
    // An entry holds a name, a bookmark and a key. U1 is titled by its name; U2 has an empty name
    // and takes "a.pdf" from its bookmark; U3 and U4 offer neither and are dropped; the last has a
    // name but no key and still gets a row.
    const std::vector<ListEntry> entries = {
        {"report.pdf", std::nullopt, "U1"},
        {"", resolves, "U2"},
        {std::nullopt, dangles, "U3"},
        {std::nullopt, std::nullopt, "U4"},
        {"no key.pdf", std::nullopt, std::nullopt},
    };
    writeSharedFileList(root(), list("com.apple.LSSharedFileList.RecentDocuments.sfl2"), entries);
    // The extension matches whatever its case, and a list in XML form is read as well.
    writeFile(list("com.apple.LSSharedFileList.RecentServers.SFL"),
              testsupport::handWrittenListXML({{"server", std::nullopt, "S1"}}));
    writeSharedFileList(root(), list("noext"), {{"n", std::nullopt, "N1"}});
    // The title is the file name without its extension and without the com.apple.LSSharedFileList
    // prefix where there is one, so this list becomes "a.b" and the one above stays "noext".
    writeSharedFileList(root(), list("a.b.sfl2"), {{"short", std::nullopt, "B1"}});
    // Read by none: the old format, hidden, a folder, not an archive, a class off the list, a
    // list without a usable entry.
    writeSharedFileList(root(), list("com.apple.LSSharedFileList.RecentApplications.sfl"),
                        {{"app", std::nullopt, "X"}});
    writeSharedFileList(root(), list(".hidden.sfl2"), {{"hidden", std::nullopt, "X"}});
    mkdir(list("com.apple.LSSharedFileList.ApplicationRecentDocuments"));
    writeFile(list("garbage.sfl2"), "garbage");
    writeFile(list("com.apple.LSSharedFileList.Secret.sfl2"),
              testsupport::handWrittenListXML({{"s", std::nullopt, "X"}}, "NSSecretThing"));
    // An empty name with a bookmark to a missing file leaves no row, and then the list gives no
    // item at all, unlike the Finder's empty array.
    writeSharedFileList(root(), list("com.apple.LSSharedFileList.Unusable.sfl2"),
                        {{"", dangles, "X"}});

    auto category = scan(0);
    ASSERT_EQ(category->childrens.size(), 4u);
    // Refused lists use up no number. The order of the lists is not fixed here, so the checks
    // below find them by title.
    for (size_t i = 0; i < category->childrens.size(); ++i)
        EXPECT_EQ(category->childrens[i]->finderID(), static_cast<Int>(i));

    FilePtr documents = titled(*category, "RecentDocuments");
    ASSERT_TRUE(documents);
    EXPECT_EQ(titles(*documents), (std::vector<std::string>{"report.pdf", "a.pdf", "no key.pdf"}));
    EXPECT_EQ(documents->url.path(), list("com.apple.LSSharedFileList.RecentDocuments.sfl2"));
    EXPECT_TRUE(documents->icon.isEmpty());
    for (size_t i = 0; i < documents->childrens.size(); ++i) {
        const FilePtr& row = documents->childrens[i];
        EXPECT_EQ(row->finderID(), static_cast<Int>(i));
        // A row points at the list file that holds it, not at the document it names.
        EXPECT_EQ(row->url, documents->url);
        EXPECT_TRUE(row->removeCategory);
    }
    EXPECT_EQ(std::any_cast<std::string>(documents->childrens[1]->attachInformation), "U2");
    EXPECT_FALSE(documents->childrens[2]->attachInformation.has_value());

    ASSERT_TRUE(titled(*category, "RecentServers"));
    EXPECT_EQ(titles(*titled(*category, "RecentServers")), std::vector<std::string>{"server"});
    ASSERT_TRUE(titled(*category, "noext"));
    ASSERT_TRUE(titled(*category, "a.b"));
}

// With no store on disk the finish callback still has to come once, which scan() checks.
TEST_F(RecentItemsScanTest, NothingToReadFinishesWithAnEmptyCategory) {
    EXPECT_TRUE(scan()->childrens.empty());
}

}  // namespace
