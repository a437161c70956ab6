// Removal of ticked Safari traces from the stores a real scan read: the history database, the
// download list and the store files, with the statuses and the pruning that follow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Tessaly/Clean/PrivacyCleanService.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/SafariFixture.h"
#include "tests/support/SqliteDatabase.h"

using namespace safaritest;
using platform::PlistValue;
using tessaly::DeleteStatus;
using tessaly::PrivacyCleanService;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Rows and items hold deleteStatus as a plain Int, so the enum cases are turned into raw values
// here and can be compared without a conversion in each test.
constexpr Int kSafariNone = tessaly::rawValue(DeleteStatus::None);
// An item is left at this status when the walk has reached it but no outcome was recorded. The
// only test that expects it is the one where the history no longer opens and nothing was ticked.
constexpr Int kSafariDeleting = tessaly::rawValue(DeleteStatus::Deleteing);
constexpr Int kSafariOK = tessaly::rawValue(DeleteStatus::DeleteSuccess);
constexpr Int kSafariError = tessaly::rawValue(DeleteStatus::DeleteError);

// Each test starts from three visits, four downloads and some files for the other stores, then
// scans, ticks rows, cleans, and compares both the model tree and the disk. The scan comes before
// the ticks because it makes the rows that are ticked.
class SafariCleanTest : public SafariFixture {
  protected:
    // gtest calls only the most derived SetUp, so the base one has to be called by hand, and
    // before the stores are written under home().
    void SetUp() override {
        SafariFixture::SetUp();
        testsupport::makeSampleSafariHistory(home());
        // "A1" stands ahead of "A" so that matching a key by its beginning would show, and the
        // order is not alphabetical so that a reordered list would show too.
        writeDownloads({"A1", "B", "A", "C"});
        safari_ = testsupport::safariFolder(home());
        writeFile(safari_ + "/LastSession.plist", "tabs");
        writeFile(safari_ + "/Form Values", "values");
        // Site data comes in two shapes, a folder with contents and a loose file. Each gives one
        // row in the scan, and the folder has to go together with what is inside it.
        writeFile(safari_ + "/LocalStorage/site/data", "12345");
        writeFile(safari_ + "/LocalStorage/other.localstorage", "1");
        writeFile(testsupport::safariCookies(home()), "cookies");
    }

    // Puts the three sample visits back for tests that clean several times in one loop. The old
    // database is removed first, so that no state from the pass before is carried over.
    void freshHistory() {
        root().remove(testsupport::safariHistory(home()));
        testsupport::makeSampleSafariHistory(home());
    }

    // Replaces the whole list. Each path ends in the identifier, so a row's title tells which
    // entry it came from: "B" gives /Users/alice/Downloads/B.
    void writeDownloads(const std::vector<std::string>& ids) {
        platform::PlistArray entries;
        for (const auto& id : ids)
            entries.push_back(testsupport::downloadEntry(id, "/Users/alice/Downloads/" + id,
                                                         platform::Date(1e9)));
        testsupport::writeSafariDownloads(home(), entries, platform::PlistFormat::Binary);
    }

    // The identifiers left in the download list, in order.
    std::vector<std::string> downloadIDs() {
        std::vector<std::string> ids;
        auto list = platform::readPlistFile(testsupport::safariDownloads(home()));
        // A marker is returned in place of an empty vector, so a list that is missing or has no
        // history cannot pass for one whose entries were all removed.
        if (!list || !(*list)["DownloadHistory"]) return {"<unreadable>"};
        for (const PlistValue& e : *(*list)["DownloadHistory"]->asArray()) {
            const PlistValue* id = e["DownloadEntryIdentifier"];
            // An entry without a text identifier still takes a place in the result, which keeps
            // the count and the positions true.
            ids.push_back(id && id->isString() ? *id->asString() : "<other>");
        }
        return ids;
    }

    // Sorted by id, not in the order the scan lists visits, so the expected rows stay fixed.
    // Values come back as text: visit 20 of page 2 is {"20", "2"}.
    Rows visits() {
        return testsupport::queryDatabase(
            testsupport::safariHistory(home()),
            "select id, history_item from history_visits order by id");
    }
    // Pages are read apart from visits, so a test can tell that removing a visit did not take its
    // page along.
    Rows pages() {
        return testsupport::queryDatabase(testsupport::safariHistory(home()),
                                          "select id from history_items order by id");
    }

    static std::vector<std::string> titles(const FilePtr& kindItem) {
        std::vector<std::string> t;
        for (const auto& row : kindItem->childrens) t.push_back(row->title);
        return t;
    }

    std::string safari_;
};

TEST_F(SafariCleanTest, NothingTickedRemovesNothing) {
    auto category = scan();
    // Two checks work together here: the inode number changes if the list is replaced by a new
    // file, even one with the same contents, and the bytes show a change made in place.
    struct stat before {};
    ASSERT_EQ(::stat(host(testsupport::safariDownloads(home())).c_str(), &before), 0);
    const std::string bytes = read(testsupport::safariDownloads(home()));

    auto [status, failed] = PrivacyCleanService::cleanSafari(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_TRUE(failed.empty());
    // With no ticked rows there is nothing to fail, so every item ends as a success even though
    // its stores were left alone.
    for (const auto& it : category->childrens) EXPECT_EQ(it->deleteStatus, kSafariOK) << it->title;
    EXPECT_EQ(visits().size(), 3u);
    struct stat after {};
    ASSERT_EQ(::stat(host(testsupport::safariDownloads(home())).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
    EXPECT_EQ(read(testsupport::safariDownloads(home())), bytes);
    EXPECT_TRUE(exists(safari_ + "/LastSession.plist"));
    EXPECT_TRUE(exists(safari_ + "/LocalStorage/site/data"));
}

TEST_F(SafariCleanTest, OneOfTwoVisitsOfAPageGoesAndTheOtherAndThePageStay) {
    auto category = scan();
    FilePtr history = item(*category, Kind::Visit);
    // Guards the index used below. The scan lists the visits as 21, 22, 20, not by id, so row 1 is
    // visit 22.
    ASSERT_EQ(key(*history->childrens[1]), "22");
    tick(history, {1});
    // The row is held here before the clean, because pruning takes it out of childrens and its
    // status could not be reached through the tree afterwards.
    FilePtr removed = history->childrens[1];

    auto [status, failed] = PrivacyCleanService::cleanSafari(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(removed->deleteStatus, kSafariOK);
    EXPECT_EQ(history->deleteStatus, kSafariOK);
    EXPECT_EQ(visits(), (Rows{{"20", "2"}, {"21", "1"}}));
    EXPECT_EQ(pages(), (Rows{{"1"}, {"2"}}));
    // Pruned and renumbered; the item keeps its number.
    ASSERT_EQ(history->childrens.size(), 2u);
    // From 21, 22, 20 the middle row is dropped, so visit 20 moves from index 2 to index 1 and its
    // finderID becomes 1.
    EXPECT_EQ(key(*history->childrens[0]), "21");
    EXPECT_EQ(key(*history->childrens[1]), "20");
    EXPECT_EQ(history->childrens[1]->finderID(), 1);
    EXPECT_EQ(history->childrens[1]->state, 0);
    EXPECT_EQ(history->finderID(), 0);
    EXPECT_EQ(history->state, 0);
}

// Safari links a redirect's two visits with ON DELETE CASCADE keys; the clean leaves foreign
// keys off, so the visit ticked goes and the other end of its redirect stays.
TEST_F(SafariCleanTest, AVisitGoesWithoutTheOtherEndOfItsRedirect) {
    // Each end of the redirect is ticked in turn, as a cascade could run from the source to the
    // destination or the other way.
    for (size_t ticked : {0, 1}) {
        SCOPED_TRACE(ticked);
        // The sample history is replaced by one page with two visits, 30 and 31, that name each
        // other as destination and source.
        root().remove(testsupport::safariHistory(home()));
        testsupport::makeSafariHistory(
            home(), testsupport::safariPage(1, "http://one.example/") +
                        testsupport::safariVisit(30, 1, "10", "null") +
                        testsupport::safariVisit(31, 1, "20", "'One'") +
                        "update history_visits set redirect_destination = 31 where id = 30;"
                        "update history_visits set redirect_source = 30 where id = 31;");
        auto category = scan();
        FilePtr history = item(*category, Kind::Visit);
        ASSERT_EQ(history->childrens.size(), 2u);
        // The surviving visit's key is read from the scan, so the test does not depend on which
        // end is listed first. It has to be read before the clean prunes and renumbers the rows.
        const std::string kept = key(*history->childrens[1 - ticked]);
        tick(history, {ticked});
        auto [status, failed] = PrivacyCleanService::cleanSafari(category);
        EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
        EXPECT_EQ(visits(), (Rows{{kept, "1"}}));
        EXPECT_EQ(pages(), (Rows{{"1"}}));
    }
}

TEST_F(SafariCleanTest, VisitKeysMustBeWholeNumbers) {
    struct Case {
        std::string key;
        Int status;
        // The number of visits that should remain out of the sample's three.
        size_t left;
    } const cases[] = {
        {"22", kSafariOK, 2},      {"", kSafariError, 3},    {"22abc", kSafariError, 3},
        {"22.0", kSafariError, 3}, {" 22", kSafariError, 3}, {"22 or 1=1", kSafariError, 3},
        {"99", kSafariOK, 3},  // already gone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("key '" + c.key + "'");
        freshHistory();
        auto category = scan();
        FilePtr history = item(*category, Kind::Visit);
        // Row 1 really is visit 22, and only its key is changed. "22abc" and "22.0" would still
        // hit that visit under a lenient conversion, and "22 or 1=1" would match every visit if it
        // were pasted into a statement. The key "99" is well formed but names no visit, so the row
        // succeeds and all three stay.
        history->childrens[1]->attachInformation = c.key;
        tick(history, {1});
        FilePtr row = history->childrens[1];
        auto [status, failed] = PrivacyCleanService::cleanSafari(category);
        EXPECT_EQ(row->deleteStatus, c.status);
        EXPECT_EQ(visits().size(), c.left);
        // Compares two truth values: the call as a whole fails exactly when the single ticked row
        // does.
        EXPECT_EQ(status == PrivacyCleanService::PrivacyDeleteEnum::Fail, c.status == kSafariError);
        EXPECT_EQ(failed,
                  c.status == kSafariError ? std::vector<FilePtr>{row} : std::vector<FilePtr>{});
        EXPECT_EQ(history->deleteStatus, c.status);
    }
}

TEST_F(SafariCleanTest, TwoTickedDownloadsGoAndTheRestStayInOrder) {
    // The mode is set before the clean rewrites the list, so a new file created with default
    // permissions would be caught by the check below.
    chmod(testsupport::safariDownloads(home()), 0600);
    auto category = scan();
    FilePtr downloads = item(*category, Kind::Download);
    tick(downloads, {0, 2});  // "A1" and "A"
    auto [status, failed] = PrivacyCleanService::cleanSafari(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_EQ(downloadIDs(), (std::vector<std::string>{"B", "C"}));
    struct stat st {};
    ASSERT_EQ(::stat(host(testsupport::safariDownloads(home())).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(titles(downloads),
              (std::vector<std::string>{"/Users/alice/Downloads/B", "/Users/alice/Downloads/C"}));
    // The downloaded files themselves are not touched, and a new scan no longer lists them.
    EXPECT_EQ(titles(item(*scan(), Kind::Download)), titles(downloads));
}

// Only the exact key names an entry; a row without a usable key fails and leaves the list as
// it was.
TEST_F(SafariCleanTest, ADownloadRowRemovesOnlyTheEntriesOfItsOwnKey) {
    struct Case {
        const char* name;
        // Held as std::any because attachInformation can carry any type or nothing, and the cases
        // need a property list number and a missing value as well as texts.
        std::any key;
        Int status;
        std::vector<std::string> left;
    } const cases[] = {
        {"a key that starts another", std::string("A"), kSafariOK, {"A1", "B", "C"}},
        {"an entry gone meanwhile", std::string("Z"), kSafariOK, {"A1", "B", "A", "C"}},
        {"an empty key", std::string(""), kSafariError, {"A1", "B", "A", "C"}},
        {"a key that is not a text",
         PlistValue(platform::Int64(7)),
         kSafariError,
         {"A1", "B", "A", "C"}},
        {"no key", std::any(), kSafariError, {"A1", "B", "A", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeDownloads({"A1", "B", "A", "C"});
        const std::string bytes = read(testsupport::safariDownloads(home()));
        auto category = scan();
        FilePtr downloads = item(*category, Kind::Download);
        // Row 2 is the entry "A", and only its key is replaced. With the key "Z" the row's title
        // still ends in A, yet the entry "A" stays, so the key alone decides what is removed.
        downloads->childrens[2]->attachInformation = c.key;
        tick(downloads, {2});
        FilePtr row = downloads->childrens[2];
        auto [status, failed] = PrivacyCleanService::cleanSafari(category);
        EXPECT_EQ(row->deleteStatus, c.status);
        EXPECT_EQ(downloads->deleteStatus, c.status);
        EXPECT_EQ(downloadIDs(), c.left);
        if (c.status == kSafariError) {
            // Comparing bytes is stricter than comparing identifiers: a failed row must not cause
            // even an equivalent rewrite of the list.
            EXPECT_EQ(read(testsupport::safariDownloads(home())), bytes);
            EXPECT_EQ(failed, std::vector<FilePtr>{row});
            EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Fail);
        }
    }
}

TEST_F(SafariCleanTest, ADownloadListThatCannotBeReadFailsItsRows) {
    // The last text is a property list with an array at its root, so there is no dictionary to
    // find the download history in.
    for (const char* contents : {"", "not a list", "<plist><array/></plist>"}) {
        SCOPED_TRACE(contents);
        writeDownloads({"A1", "B"});
        auto category = scan();
        FilePtr downloads = item(*category, Kind::Download);
        tick(downloads, {0, 1});
        // The list is removed or overwritten only after the scan and the ticks, so the rows exist
        // but their entries can no longer be looked up.
        if (*contents)
            writeFile(testsupport::safariDownloads(home()), contents);
        else
            root().remove(testsupport::safariDownloads(home()));
        auto [status, failed] = PrivacyCleanService::cleanSafari(category);
        EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Fail);
        // Both rows are reported in tree order, and both stay in the tree because pruning drops
        // only rows that were removed.
        EXPECT_EQ(failed, downloads->childrens);
        EXPECT_EQ(downloads->deleteStatus, kSafariError);
        // Contents that could not be understood are left as they are, not replaced by an empty
        // list.
        if (*contents) {
            EXPECT_EQ(read(testsupport::safariDownloads(home())), contents);
        }
    }
}

TEST_F(SafariCleanTest, StoreFilesAndSiteDataGoWithoutFollowingLinks) {
    writeFile("/Users/alice/Elsewhere/keep", "keep");
    // The link has to exist before the scan to become a row of its own. It points outside the
    // Safari folder, so following it would delete the file "keep".
    symlink(safari_ + "/LocalStorage/linked", "/Users/alice/Elsewhere");
    auto category = scan();
    tick(item(*category, Kind::LastTab), {0});
    tick(item(*category, Kind::AutoValue), {0});
    tick(item(*category, Kind::Cookies), {0});
    FilePtr sites = item(*category, Kind::LocalStorage);
    // The three rows are the folder "site", the loose file and the link.
    ASSERT_EQ(titles(sites).size(), 3u);
    std::vector<size_t> all = {0, 1, 2};
    tick(sites, all);

    auto [status, failed] = PrivacyCleanService::cleanSafari(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_TRUE(failed.empty());
    for (const char* gone : {"/LastSession.plist", "/Form Values", "/LocalStorage/site",
                             "/LocalStorage/other.localstorage", "/LocalStorage/linked"})
        EXPECT_FALSE(exists(safari_ + gone)) << gone;
    EXPECT_FALSE(exists(testsupport::safariCookies(home())));
    EXPECT_EQ(read("/Users/alice/Elsewhere/keep"), "keep");
    // Only what lies inside LocalStorage is removed, while the folder itself stays.
    EXPECT_TRUE(exists(safari_ + "/LocalStorage"));
    for (Kind k : {Kind::LastTab, Kind::AutoValue, Kind::Cookies, Kind::LocalStorage}) {
        EXPECT_EQ(item(*category, k)->deleteStatus, kSafariOK);
        // A kind item stays in the tree after its last row is pruned, so it can still be found
        // here and asked for its status.
        EXPECT_TRUE(item(*category, k)->childrens.empty());
    }
}

TEST_F(SafariCleanTest, AFileThatCannotBeRemovedFailsItsRow) {
    auto category = scan();
    // The faulty manager is installed after the scan, so the scan is not affected and only the
    // clean meets the failure.
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    fm->failRemove(safari_ + "/Form Values");
    tessaly::setFileManager(fm);
    tick(item(*category, Kind::AutoValue), {0});
    tick(item(*category, Kind::LastTab), {0});
    root().remove(safari_ + "/LastSession.plist");  // gone since the scan
    FilePtr values = item(*category, Kind::AutoValue)->childrens[0];
    FilePtr tabs = item(*category, Kind::LastTab)->childrens[0];
    auto [status, failed] = PrivacyCleanService::cleanSafari(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Fail);
    // A store file that is already gone counts as a failure, unlike a visit or download entry that
    // is gone. The result does not follow the order of ticking: the saved values were ticked first
    // but come second.
    EXPECT_EQ(failed, (std::vector<FilePtr>{tabs, values}));
    EXPECT_EQ(values->deleteStatus, kSafariError);
    EXPECT_EQ(item(*category, Kind::AutoValue)->deleteStatus, kSafariError);
    EXPECT_EQ(item(*category, Kind::AutoValue)->childrens.size(), 1u);  // failed rows stay
    // The tick is cleared even on a row that failed.
    EXPECT_EQ(item(*category, Kind::AutoValue)->childrens[0]->state, 0);
    EXPECT_TRUE(exists(safari_ + "/Form Values"));
}

// A browser holding the history fails the ticked visits; downloads and files of the same call
// still go.
TEST_F(SafariCleanTest, ALockedHistoryFailsItsVisitsOnly) {
    auto category = scan();
    FilePtr history = item(*category, Kind::Visit);
    tick(history, {0, 2});
    tick(item(*category, Kind::Download), {1});
    tick(item(*category, Kind::LastTab), {0});
    std::vector<FilePtr> ticked = {history->childrens[0], history->childrens[2]};
    // Declared outside the block so that it outlives the lock. The lock is released at the closing
    // brace, before the test reads the history again.
    PrivacyCleanService::CleanResult result;
    {
        testsupport::DatabaseLock lock(testsupport::safariHistory(home()));
        result = PrivacyCleanService::cleanSafari(category);
    }
    EXPECT_EQ(result.first, PrivacyCleanService::PrivacyDeleteEnum::Fail);
    EXPECT_EQ(result.second, ticked);
    for (const auto& row : ticked) EXPECT_EQ(row->deleteStatus, kSafariError);
    EXPECT_EQ(history->deleteStatus, kSafariError);
    EXPECT_EQ(history->childrens.size(), 3u);
    EXPECT_EQ(visits().size(), 3u);
    // Row 1 was "B", so the download list was rewritten although the history failed in the same
    // call.
    EXPECT_EQ(downloadIDs(), (std::vector<std::string>{"A1", "A", "C"}));
    EXPECT_FALSE(exists(safari_ + "/LastSession.plist"));
    EXPECT_EQ(item(*category, Kind::Download)->deleteStatus, kSafariOK);
}

// A history that no longer opens: ticked visits are still there, so each fails; with none
// ticked the item is left as the walk found it.
TEST_F(SafariCleanTest, AHistoryThatDoesNotOpenFailsTheTickedVisits) {
    for (bool anyTicked : {true, false}) {
        SCOPED_TRACE(anyTicked ? "visits ticked" : "nothing ticked");
        freshHistory();
        auto category = scan();
        FilePtr history = item(*category, Kind::Visit);
        if (anyTicked) tick(history, {0, 1});
        std::vector<FilePtr> rows = {history->childrens[0], history->childrens[1]};
        // Removed after the scan, so the tree still holds rows for visits whose database is gone.
        root().remove(testsupport::safariHistory(home()));
        auto [status, failed] = PrivacyCleanService::cleanSafari(category);
        // SQLite by default creates a missing database when it opens one, so the clean must not
        // leave an empty history behind.
        EXPECT_FALSE(exists(testsupport::safariHistory(home())));  // not created either
        if (anyTicked) {
            EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Fail);
            EXPECT_EQ(failed, rows);
            EXPECT_EQ(history->deleteStatus, kSafariError);
            for (const auto& row : rows) EXPECT_EQ(row->deleteStatus, kSafariError);
        } else {
            EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
            EXPECT_TRUE(failed.empty());
            // This is where the two outcomes part: with a readable history and nothing ticked the
            // item ends as a success, while here it keeps the status it had during the walk.
            EXPECT_EQ(history->deleteStatus, kSafariDeleting);
            EXPECT_EQ(rows[0]->deleteStatus, kSafariNone);
        }
        EXPECT_EQ(history->childrens.size(), 3u);
    }
}

// The item without a kind that an unreadable history gives is passed over.
TEST_F(SafariCleanTest, TheItemWithoutAKindIsPassedOver) {
    // Removed before the scan, unlike in the test above, so the scan itself gives the item without
    // a kind.
    root().remove(testsupport::safariHistory(home()));
    auto category = scan();
    FilePtr empty = category->childrens.at(0);
    ASSERT_FALSE(empty->attachInformation.has_value());
    auto [status, failed] = PrivacyCleanService::cleanSafari(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    // The status is still None and not Deleteing, so the item was skipped before the walk marked
    // it.
    EXPECT_EQ(empty->deleteStatus, kSafariNone);
}

TEST_F(SafariCleanTest, AKindItemLeftUntickedKeepsItsRemovedRows) {
    // An item at 0 keeps its removed rows in the tree, and an item at -1 has them pruned.
    for (Int itemState : {0, -1}) {
        SCOPED_TRACE(itemState);
        freshHistory();
        // The pass before removed this file, so it is written again, just as the history is
        // remade.
        writeFile(safari_ + "/LastSession.plist", "tabs");
        auto category = scan();
        FilePtr history = item(*category, Kind::Visit);
        FilePtr tabs = item(*category, Kind::LastTab);
        // The states are set by hand because the test needs a ticked row under an item whose own
        // state does not follow it.
        history->childrens[0]->state = 1;
        tabs->childrens[0]->state = 1;
        history->state = itemState;
        tabs->state = itemState;
        auto [status, failed] = PrivacyCleanService::cleanSafari(category);
        EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
        // The same count holds for both item states: what leaves the store is decided by the row's
        // state, and the item's state matters only for pruning.
        EXPECT_EQ(visits().size(), 2u);
        EXPECT_FALSE(exists(safari_ + "/LastSession.plist"));
        EXPECT_EQ(history->childrens.size(), itemState == 0 ? 3u : 2u);
        EXPECT_EQ(tabs->childrens.size(), itemState == 0 ? 1u : 0u);
        if (itemState == 0) {
            // The row left in the tree still reports success, although its visit is no longer in
            // the database.
            EXPECT_EQ(history->childrens[0]->deleteStatus, kSafariOK);
        }
    }
}

}  // namespace
