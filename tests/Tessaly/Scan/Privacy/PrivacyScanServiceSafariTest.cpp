// Safari's scan over its stores: the six kind items, their rows, keys, dates and numbering, and
// what missing or broken stores give.
#include <gtest/gtest.h>

#include <set>

#include "Platform/Base/Date.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"
#include "tests/support/SafariFixture.h"
#include "tests/support/SqliteDatabase.h"

using namespace safaritest;
using platform::Date;
using platform::PlistValue;

namespace {

const Date kFinishedA(1700000000);  // whole seconds: XML lists keep no fraction
const Date kFinishedB(1600000000);

// Adds a full set of Safari stores to the shared fixture. The sizes, keys and order written in
// makeStores are what the first test's tables expect, so the two must change together.
class SafariScanTest : public SafariFixture {
  protected:
    // Every store of the fixture, with a download list in the given format.
    void makeStores(platform::PlistFormat format) {
        testsupport::makeSampleSafariHistory(home());
        // Built by hand so that the identifier is present but empty. Its row keeps the empty
        // string as key, while the entry made from empty arguments below ends up with no key at
        // all.
        platform::PlistDict emptyKey;
        emptyKey.set("DownloadEntryIdentifier", "");
        emptyKey.set("DownloadEntryPath", "/Users/alice/Downloads/c.txt");
        // Five elements give four rows: the number 42 is skipped without leaving a gap, so the
        // rows are A1, the one without key, A, and the one with the empty key.
        testsupport::writeSafariDownloads(
            home(),
            {testsupport::downloadEntry("A1", "/Users/alice/Downloads/a.zip", kFinishedA),
             PlistValue(platform::Int64(42)),  // not a dictionary: no row, no position
             testsupport::downloadEntry("", "", std::nullopt),
             testsupport::downloadEntry("A", "/Users/alice/Downloads/b.zip", kFinishedB), emptyKey},
            format);
        const std::string safari = testsupport::safariFolder(home());
        writeFile(safari + "/LastSession.plist", "tabs");
        writeFile(safari + "/Form Values", "values");
        writeFile(safari + "/LocalStorage/.hidden", "h");
        writeFile(safari + "/LocalStorage/https_one.example_0.localstorage", "12345");
        writeFile(safari + "/LocalStorage/https_two.example_0.localstorage", "123");
        // The two files of this folder hold 7 and 2 bytes, which gives the single row "site" a
        // size of 9.
        writeFile(safari + "/LocalStorage/site/a", "1234567");
        writeFile(safari + "/LocalStorage/site/b", "12");
        writeFile(testsupport::safariCookies(home()), "cookies");
    }
};

TEST_F(SafariScanTest, TheFixtureGivesSixKindItemsWithTheirRows) {
    // Both property list formats have to give the same rows, so everything below runs once for
    // each.
    for (auto format : {platform::PlistFormat::XML, platform::PlistFormat::Binary}) {
        SCOPED_TRACE(format == platform::PlistFormat::XML ? "XML" : "binary");
        makeStores(format);
        // Taken before the scan because a download without a finish date gets a date from the time
        // of the scan, which can only be checked against a lower bound.
        const Date before = Date::now();
        auto category = scan(safariCategory(3));
        EXPECT_EQ(finishCalls_, 1);
        ASSERT_EQ(category->childrens.size(), 6u);

        // The kind items, in the table's order by finderID.
        struct ItemRow {
            const char* title;
            const char* image;
            Kind kind;
            Int fileKind;
            std::string store;
            size_t rows;
        } const items[] = {
            {"Visit History", "VisitHistory", Kind::Visit, 3, testsupport::safariHistory(home()),
             3},
            {"Download History", "DownloadsHistory", Kind::Download, 3,
             testsupport::safariDownloads(home()), 4},
            {"Last Tabs", "LastTabs", Kind::LastTab, 1,
             testsupport::safariFolder(home()) + "/LastSession.plist", 1},
            {"Auto Fills Value", "AutoFill", Kind::AutoValue, 1,
             testsupport::safariFolder(home()) + "/Form Values", 1},
            {"LocalStorage", "LocalStorage", Kind::LocalStorage, 1,
             testsupport::safariFolder(home()) + "/LocalStorage", 3},
            {"Cookies", "Cookies", Kind::Cookies, 1, testsupport::safariCookies(home()), 1},
        };
        // The kinds may be added to the category in another order than the table's, so items are
        // compared by number and not by position.
        const auto sorted = byFinderID(*category);
        for (size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(items[i].title);
            const FileInformation& it = *sorted[i];
            EXPECT_EQ(it.finderID(), static_cast<Int>(i));
            EXPECT_EQ(it.parentFinderID, 3);
            EXPECT_EQ(it.title, items[i].title);
            EXPECT_EQ(it.icon.name(), items[i].image);
            // Asserted through the pointer form first, so that an item without a kind fails here
            // and does not throw on the next line.
            ASSERT_NE(std::any_cast<Kind>(&it.attachInformation), nullptr);
            EXPECT_EQ(std::any_cast<Kind>(it.attachInformation), items[i].kind);
            EXPECT_EQ(it.fileKind, items[i].fileKind);
            EXPECT_EQ(it.levelInt, 0);
            // An item's own size stays 0 even when its rows have sizes; the LocalStorage item does
            // not hold their sum.
            EXPECT_EQ(it.size, 0);
            EXPECT_EQ(it.state, 0);
            EXPECT_EQ(it.url.path(), items[i].store);
            EXPECT_EQ(it.parentCategoryInfo(), category);
            EXPECT_EQ(it.childrens.size(), items[i].rows);
            for (size_t j = 0; j < it.childrens.size(); ++j) {
                const FileInformation& row = *it.childrens[j];
                EXPECT_EQ(row.finderID(), static_cast<Int>(j));
                // parentFinderID does not lead from a row to its item: it is 4 for site data and 0
                // for every other kind. The link that holds for all of them is parentFileInfo.
                EXPECT_EQ(row.parentFinderID, items[i].kind == Kind::LocalStorage ? 4 : 0);
                EXPECT_EQ(row.parentFileInfo(), sorted[i]);
                EXPECT_EQ(row.parentCategoryInfo(), category);
                EXPECT_TRUE(row.childrens.empty());
            }
        }

        // Visits: the visit's own id as key and its own title, the page's visits together,
        // newest first.
        struct VisitRow {
            const char* key;
            const char* title;
            const char* url;
            const char* date;
        } const visits[] = {
            {"21", "One", "https://one.example/a", "2001-01-01T00:01:40.250Z"},
            {"22", "One before", "https://one.example/a", "2001-01-01T00:00:50.000Z"},
            {"20", "https://two.example/", "https://two.example/", "2001-01-01T00:00:00.000Z"},
        };
        const auto& visitRows = sorted[0]->childrens;
        // Visits 21 and 22 belong to the same page, at 100.25 and 50 seconds, so they stay
        // together ahead of visit 20 at 0 seconds, whose title equals its address.
        for (size_t j = 0; j < visitRows.size(); ++j) {
            SCOPED_TRACE(visits[j].key);
            EXPECT_EQ(key(*visitRows[j]), visits[j].key);
            EXPECT_EQ(visitRows[j]->title, visits[j].title);
            EXPECT_EQ(visitRows[j]->url.absoluteString(), visits[j].url);
            EXPECT_EQ(platform::iso8601(visitRows[j]->date), visits[j].date);
            EXPECT_EQ(visitRows[j]->levelInt, 1);
            EXPECT_EQ(visitRows[j]->fileKind, 3);
        }
        // 978307200 is the start of 2001 in Unix seconds, the point Apple's dates count from.
        // Adding 100.25 checks that the stored fraction survives the conversion.
        EXPECT_DOUBLE_EQ(visitRows[0]->date.timeIntervalSince1970(), 978307200 + 100.25);

        // Downloads: dictionaries only, in list order, the key as stored.
        const auto& downloads = sorted[1]->childrens;
        ASSERT_EQ(downloads.size(), 4u);
        EXPECT_EQ(key(*downloads[0]), "A1");
        EXPECT_EQ(downloads[0]->title, "/Users/alice/Downloads/a.zip");
        EXPECT_EQ(downloads[0]->url.path(), "/Users/alice/Downloads/a.zip");
        EXPECT_EQ(downloads[0]->date, kFinishedA);
        // The entry without identifier, path or date still keeps its row, with no key, an empty
        // title and a file URL with an empty path.
        EXPECT_FALSE(downloads[1]->attachInformation.has_value());
        EXPECT_EQ(downloads[1]->title, "");
        EXPECT_EQ(downloads[1]->url.absoluteString(), "file://");
        EXPECT_GE(downloads[1]->date.timeIntervalSince1970(), before.timeIntervalSince1970());
        EXPECT_EQ(key(*downloads[2]), "A");
        EXPECT_EQ(downloads[2]->date, kFinishedB);
        EXPECT_EQ(key(*downloads[3]), "");
        for (const auto& row : downloads) EXPECT_EQ(row->levelInt, 3);

        // The single-file kinds.
        EXPECT_EQ(sorted[2]->childrens[0]->title, "LastSession");
        // Level and file kind of a row vary with the kind: the tabs row has 3 and 3 under an item
        // of file kind 1, the form values row 1 and 1. One shared value for all kinds would not
        // do.
        EXPECT_EQ(sorted[2]->childrens[0]->levelInt, 3);
        EXPECT_EQ(sorted[2]->childrens[0]->fileKind, 3);
        EXPECT_EQ(sorted[3]->childrens[0]->title, "Form Values");
        EXPECT_EQ(sorted[3]->childrens[0]->levelInt, 1);
        EXPECT_EQ(sorted[3]->childrens[0]->fileKind, 1);
        EXPECT_EQ(sorted[5]->childrens[0]->url.path(), testsupport::safariCookies(home()));
        // These kinds have one file as their whole store, so the row repeats its item's URL.
        for (size_t i : {2, 3, 5}) EXPECT_EQ(sorted[i]->childrens[0]->url, sorted[i]->url);

        // Site data: the top level without hidden entries; a folder with what it holds.
        std::set<std::string> titles;
        // Sites are collected into a set because the order in which they were measured is not
        // fixed.
        for (const auto& row : sorted[4]->childrens) {
            titles.insert(row->title);
            EXPECT_EQ(row->levelInt, 1);
            EXPECT_FALSE(row->attachInformation.has_value());
            if (row->title == "site") {
                EXPECT_EQ(row->size, 9);
                EXPECT_EQ(row->fileKind, 0);
            }
        }
        EXPECT_EQ(titles, (std::set<std::string>{"https_one.example_0.localstorage",
                                                 "https_two.example_0.localstorage", "site"}));
        // Clears the Safari folder so that the second format starts without stores left from the
        // first.
        root().remove(testsupport::safariFolder(home()));
    }
}

// The cookie store is the one in Library/Cookies; a file directly under the user's folder is
// not it.
TEST_F(SafariScanTest, CookiesAreFoundInTheLibrary) {
    struct Case {
        std::string file;
        size_t rows;
    } const cases[] = {
        {home() + "/Library/Cookies/Cookies.binarycookies", 1},
        {home() + "/Cookies/Cookies.binarycookies", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(c.file, "cookies");
        auto category = scan();
        FilePtr cookies = item(*category, Kind::Cookies);
        ASSERT_NE(cookies, nullptr);
        // The item names the Library path in both cases, whether or not a file is there; only the
        // row depends on the file.
        EXPECT_EQ(cookies->url.path(), testsupport::safariCookies(home()));
        EXPECT_EQ(cookies->childrens.size(), c.rows);
        // Without this the first case's file would still give a row in the second.
        root().remove(c.file);
    }
}

TEST_F(SafariScanTest, AUserWithoutSafariDataGetsSixEmptyItemsAndNoFile) {
    // A missing folder and an empty one must give the same result, so both are tried, the missing
    // one first because the other creates it.
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "empty Safari folder" : "no Safari folder");
        if (folder) mkdir(testsupport::safariFolder(home()));
        auto category = scan();
        EXPECT_EQ(finishCalls_, 1);
        const auto items = byFinderID(*category);
        ASSERT_EQ(items.size(), 6u);
        for (const auto& it : items) EXPECT_TRUE(it->childrens.empty()) << it->title;
        EXPECT_EQ(items[0]->title, "Visit History");
        // The visit item loses its kind when no visit was read, while the other five keep theirs
        // even without rows. It is therefore picked by number here.
        EXPECT_FALSE(items[0]->attachInformation.has_value());
        EXPECT_EQ(items[0]->finderID(), 0);
        for (size_t i = 1; i < 6; ++i) EXPECT_TRUE(items[i]->attachInformation.has_value());
        // A kind that completes at once keeps the table's order.
        EXPECT_EQ(category->childrens[4]->title, "LocalStorage");
        // Opening a SQLite database can create the file, so this checks that looking for the
        // history leaves nothing behind; the next line checks the same for the folder.
        EXPECT_FALSE(exists(testsupport::safariHistory(home())));
        EXPECT_EQ(exists(testsupport::safariFolder(home())), folder);
    }
}

TEST_F(SafariScanTest, UnreadableStoresGiveItemsWithoutRows) {
    // The cases' lambdas refer to these two paths by reference, so the strings have to outlive the
    // table.
    const std::string history = testsupport::safariHistory(home());
    const std::string downloads = testsupport::safariDownloads(home());
    struct Case {
        const char* name;
        std::function<void()> make;
        bool visitKind;  // the Visit History item keeps its kind
        size_t visits;
        size_t downloads;
    } const cases[] = {
        {"no visit yet",
         [&] {
             // A page without any visit counts like a history that could not be read: no rows, and
             // no kind on the item.
             testsupport::makeSafariHistory(home(), testsupport::safariPage(1, "u"));
         },
         false, 0, 0},
        {"tables missing", [&] { testsupport::makeDatabase(history, "create table x(a);"); }, false,
         0, 0},
        {"not a database", [&] { writeFile(history, std::string(4096, 'x')); }, false, 0, 0},
        {"download list not a dictionary",
         [&] {
             // Pairing a good history with a broken download list shows that the stores are read
             // independently: three visits remain next to no downloads.
             testsupport::makeSampleSafariHistory(home());
             writeFile(downloads, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
         },
         true, 3, 0},
        {"download history not a list",
         [&] {
             // A well-formed dictionary whose list entry has the wrong type. The local name hides
             // the fixture's root() inside this lambda only.
             platform::PlistDict root;
             root.set("DownloadHistory", "text");
             writeFile(downloads, *platform::serializePlist(root, platform::PlistFormat::XML));
         },
         false, 0, 0},
        {"download list unparsable", [&] { writeFile(downloads, "bplist00garbage"); }, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder has to exist before the case writes its store, and it is removed at the end
        // of each round so that no store reaches the next case.
        mkdir(testsupport::safariFolder(home()));
        c.make();
        auto category = scan();
        EXPECT_EQ(finishCalls_, 1);
        const auto items = byFinderID(*category);
        ASSERT_EQ(items.size(), 6u);
        EXPECT_EQ(items[0]->attachInformation.has_value(), c.visitKind);
        EXPECT_EQ(items[0]->childrens.size(), c.visits);
        // The download item keeps its kind however its list failed; only the visit item drops it.
        EXPECT_TRUE(items[1]->attachInformation.has_value());
        EXPECT_EQ(items[1]->childrens.size(), c.downloads);
        root().remove(testsupport::safariFolder(home()));
    }
}

// A browser holding its history open for writing keeps the scan from reading it, and the kind
// and the category say so; a history past the visits' budget keeps what was read and says it
// was cut.
TEST_F(SafariScanTest, ALockedHistoryGivesNoVisitsAndSaysSo) {
    testsupport::makeSampleSafariHistory(home());
    const std::string held = testsupport::safariHistory(home()) + " is in use by another program";
    {
        // The lock lasts as long as this block, so the scan inside meets a held database and the
        // one after it does not.
        testsupport::DatabaseLock lock(testsupport::safariHistory(home()));
        auto category = scan();
        EXPECT_FALSE(byFinderID(*category)[0]->attachInformation.has_value());
        EXPECT_TRUE(byFinderID(*category)[0]->childrens.empty());
        EXPECT_EQ(byFinderID(*category)[0]->deleteErrorDesc, held);
        // The category repeats the item's message with the item's title in front, so the reason
        // can be read without opening the item.
        EXPECT_EQ(category->description, "Visit History: " + held);
    }
    // Once the lock is gone the same file gives all three visits and no message, so the earlier
    // failure leaves nothing behind.
    auto category = scan();
    EXPECT_EQ(byFinderID(*category)[0]->childrens.size(), 3u);
    EXPECT_EQ(category->description, "");

    tessaly::browser::StoreBudgets budgets;
    // One row fewer than the three visits in the sample, so the budget runs out with a visit still
    // unread.
    budgets.visits.rows = 2;
    tessaly::browser::setStoreBudgets(budgets);
    category = scan();
    // The budgets are set outside the fixture and outlast the scan, so they are put back to their
    // defaults at once, before any check, and cannot cut later scans.
    tessaly::browser::setStoreBudgets({});
    EXPECT_EQ(byFinderID(*category)[0]->childrens.size(), 2u);
    EXPECT_EQ(byFinderID(*category)[0]->deleteErrorDesc, "cut after 2 rows");
    EXPECT_EQ(category->description, "Visit History: cut after 2 rows");
}

}  // namespace
