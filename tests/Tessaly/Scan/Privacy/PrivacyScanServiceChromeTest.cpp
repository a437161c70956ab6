// Chrome's profile choice and scan over stores made as Chrome keeps them.
#include <gtest/gtest.h>

#include "Platform/Base/Date.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/SqliteDatabase.h"

using namespace browsertest;
using tessaly::PrivacyScanService;

namespace {

class ChromeScanTest : public BrowserFixture {};

// An entry beginning with "Default" is enough to give "Default", even if it is "Default Backup".
// Otherwise the greatest "Profile ..." name wins by text, not by number: "Profile 2" beats
// "Profile 10" because '2' sorts after '1'. Names that only end in "Profile" do not count and lead
// to the fallback.
TEST_F(ChromeScanTest, TheProfileIsDefaultElseTheGreatestProfileByTextElseDefalut) {
    struct Case {
        std::vector<std::string> entries;
        std::string profile;
    } const cases[] = {
        {{"Profile 2", "Profile 10"}, "Profile 2"},
        {{"Default", "Profile 1"}, "Default"},
        {{"Default Backup", "Profile 3"}, "Default"},
        {{"System Profile", "Guest Profile"}, "Defalut"},
        {{".Default", "Profile 1"}, "Profile 1"},  // hidden entries are not looked at
        {{}, "Defalut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        // Starts from an empty folder, so that entries of the previous case cannot decide this
        // one.
        root().remove(testsupport::chromeFolder(home()));
        mkdir(testsupport::chromeFolder(home()));
        for (const auto& e : c.entries) mkdir(testsupport::chromeProfile(home(), e));
        EXPECT_EQ(PrivacyScanService::getChromeProfile(), c.profile);
    }
    // A missing Chrome folder gives the same fallback as the empty one in the table.
    root().remove(testsupport::chromeFolder(home()));
    EXPECT_EQ(PrivacyScanService::getChromeProfile(), "Defalut");
}

TEST_F(ChromeScanTest, EightKindItemsInOrderAtTheCategorysNextPositions) {
    testsupport::makeSampleChrome(home());
    // The icon is looked up by name in the image registry, so it has to be registered before the
    // scan for the last check to find it.
    platform::Image::registerNamed("DownloadHistory", platform::Image::withName("DownloadHistory"));
    auto c = category("Chrome", 4);
    c->childrens.push_back(nullptr);  // two items already there
    c->childrens.push_back(nullptr);
    // The finish step does nothing because the items are checked straight after the call: the scan
    // has to fill the category before it returns.
    tessaly::PrivacyScanService::scanChrome(c, "Default", [] {});
    ASSERT_EQ(c->childrens.size(), 10u);
    const std::string profile = testsupport::chromeProfile(home());
    // The stores as Chromium spells them on disk, not as the scan names them ("/cookies",
    // "/login Data").
    struct Expected {
        const char* title;
        Kind kind;
        const char* source;
        // 1 for the two kinds whose rows are files or folders on disk, 3 for the kinds whose rows
        // are database records.
        Int fileKind;
        size_t rows;
    } const expected[] = {
        {"Visit History", Kind::Visit, "/History", 3, 3},
        {"Download History", Kind::Download, "/History", 3, 2},
        {"Download File History", Kind::DownloadFile, "/History", 1, 1},
        {"Search History", Kind::Search, "/History", 3, 2},
        {"Cookies", Kind::Cookies, "/Cookies", 3, 2},
        {"Login History", Kind::LoginHistory, "/Login Data", 3, 2},
        {"Auto Fills Value", Kind::AutoValue, "/Web Data", 3, 2},
        {"LocalStorage", Kind::LocalStorage, "/Local Storage", 1, 1},
    };
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(expected[i].title);
        const FilePtr& it = c->childrens[i + 2];
        EXPECT_EQ(it->title, expected[i].title);
        EXPECT_EQ(std::any_cast<Kind>(it->attachInformation), expected[i].kind);
        // An item's number is its index in the category, counting the two already there: the
        // visits get 2 and the local storage gets 9.
        EXPECT_EQ(it->finderID(), static_cast<Int>(i + 2));
        EXPECT_EQ(it->parentFinderID, 4);
        EXPECT_EQ(it->url.path(), profile + expected[i].source);
        EXPECT_EQ(it->fileKind, expected[i].fileKind);
        EXPECT_EQ(it->levelInt, 0);
        EXPECT_EQ(it->state, 0);
        ASSERT_EQ(it->childrens.size(), expected[i].rows);
        for (size_t j = 0; j < it->childrens.size(); ++j) {
            // Rows are numbered from 0 again within their own kind, so a row's number is unique
            // only together with its parent.
            EXPECT_EQ(it->childrens[j]->finderID(), static_cast<Int>(j));
            EXPECT_EQ(it->childrens[j]->levelInt, 1);
            EXPECT_EQ(it->childrens[j]->parentFileInfo(), it);
            // Only the local storage rows, at i == 7, carry their item's number, here 9; the
            // database rows keep 0 and are tied to their item by parentFileInfo() alone.
            EXPECT_EQ(it->childrens[j]->parentFinderID, i == 7 ? it->finderID() : 0);
        }
    }
    // Index 3 is the download history: two items already there, then the visits at 2.
    EXPECT_EQ(c->childrens[3]->icon, platform::Image::withName("DownloadHistory"));
}

TEST_F(ChromeScanTest, RowsCarryTheirKeysTitlesAndDates) {
    testsupport::makeSampleChrome(home());
    auto c = scanChrome();
    FilePtr visits = item(*c, Kind::Visit);
    // The visit's own id, never the page's (1 and 2).
    EXPECT_EQ(keys(visits), (std::vector<std::string>{"30", "31", "32"}));
    // The first two visits share a title but keep separate rows and keys. The third shows its
    // address as its title.
    EXPECT_EQ(titles(visits), (std::vector<std::string>{"One", "One", "https://two.example/"}));
    EXPECT_EQ(platform::iso8601(visits->childrens[0]->date), "2022-06-18T04:26:40.000Z");
    EXPECT_EQ(platform::iso8601(visits->childrens[1]->date), "2022-06-18T04:26:41.000Z");
    // The start of the 1601 count, which is the date a stored time of 0 gives.
    EXPECT_EQ(platform::iso8601(visits->childrens[2]->date), "1601-01-01T00:00:00.000Z");
    EXPECT_EQ(visits->childrens[2]->url.absoluteString(), "https://two.example/");

    FilePtr downloads = item(*c, Kind::Download);
    EXPECT_EQ(keys(downloads), (std::vector<std::string>{"7", "8"}));
    // The title keeps the percent escape of the stored text, while the URL's path below is decoded
    // to "My File.zip".
    EXPECT_EQ(titles(downloads), (std::vector<std::string>{"My%20File.zip", "gone.pdf"}));
    EXPECT_EQ(downloads->childrens[0]->url.path(), home() + "/Downloads/My File.zip");
    FilePtr files = item(*c, Kind::DownloadFile);  // the deleted download is not among them
    ASSERT_EQ(files->childrens.size(), 1u);
    EXPECT_EQ(files->childrens[0]->url.path(), home() + "/Downloads/My File.zip");
    EXPECT_EQ(files->childrens[0]->fileKind, 1);

    // Two search terms of one page share its key.
    FilePtr searches = item(*c, Kind::Search);
    EXPECT_EQ(keys(searches), (std::vector<std::string>{"3", "3"}));
    EXPECT_EQ(titles(searches), (std::vector<std::string>{"Results", "Results"}));

    FilePtr cookies = item(*c, Kind::Cookies);
    EXPECT_EQ(keys(cookies), (std::vector<std::string>{"13300000005000000", "13300000000000000"}));
    EXPECT_EQ(titles(cookies), (std::vector<std::string>{"host.example", ".example.com"}));
    // A cookie row has no address, so its URL stays the empty one.
    EXPECT_EQ(cookies->childrens[0]->url, platform::URL());

    FilePtr logins = item(*c, Kind::LoginHistory);
    // A login's key joins three fields with commas. The second row's last field is empty, and its
    // comma stays so that the key still has three parts.
    EXPECT_EQ(keys(logins),
              (std::vector<std::string>{"https://a.example/login,https://a.example/,alice",
                                        "https://b.example/,https://b.example/,"}));
    EXPECT_EQ(titles(logins), (std::vector<std::string>{"a.example", "b.example"}));

    // A field holding a "," keeps the fields apart.
    FilePtr values = item(*c, Kind::AutoValue);
    // Plain fields are joined with a comma. A field that has a comma itself switches the key to
    // brackets and bars, because "city,Paris, France" could be split in two places.
    EXPECT_EQ(keys(values),
              (std::vector<std::string>{"email,a@example.com", "[city|Paris, France|]"}));

    // The journal file is left out; the folder is measured.
    FilePtr local = item(*c, Kind::LocalStorage);
    ASSERT_EQ(local->childrens.size(), 1u);
    EXPECT_EQ(local->childrens[0]->url.lastPathComponent(), "leveldb");
    EXPECT_EQ(local->childrens[0]->size, 5);
}

// A profile without some stores still gets all eight items; a scan creates no store.
TEST_F(ChromeScanTest, MissingStoresGiveEmptyItemsAndAreNotCreated) {
    const std::string profile = testsupport::chromeProfile(home());
    mkdir(profile);
    auto c = scanChrome();
    ASSERT_EQ(c->childrens.size(), 8u);
    for (const auto& it : c->childrens) EXPECT_TRUE(it->childrens.empty()) << it->title;
    // An empty kind keeps its place, so the cookies are still fifth.
    EXPECT_EQ(c->childrens[4]->title, "Cookies");
    // SQLite creates a missing database when it is opened with its default flags, so the scan must
    // not open a store that way.
    for (const char* store : {"/History", "/Cookies", "/Login Data", "/Web Data"})
        EXPECT_FALSE(exists(profile + store)) << store;
}

// Stores are found under the browser's own spellings ("Cookies", "Login Data"), and a view
// that never ends where the visits table should be leaves that kind empty, the others read.
TEST_F(ChromeScanTest, AnEndlessViewAsTheVisitsTableEndsTheKindEmpty) {
    testsupport::makeSampleChrome(home());
    const std::string profile = testsupport::chromeProfile(home());
    // This runs on the History file the sample has just made, so its other tables stay. The view
    // yields 1, 2, 3 and so on without end, so a query that waits for its last row would never
    // return.
    testsupport::makeDatabase(
        profile + "/History",
        "drop table visits;"
        "create view visits as with recursive c(x) as (select 1 union all select x + 1 from c)"
        " select x as id, 1 as url, x as visit_time from c;");
    auto c = scanChrome();
    EXPECT_TRUE(item(*c, Kind::Visit)->childrens.empty());
    // The downloads are in the same file as the endless view, so giving up on one query must not
    // give up the file. The cookies and logins come from files of their own.
    EXPECT_EQ(item(*c, Kind::Download)->childrens.size(), 2u);
    EXPECT_EQ(item(*c, Kind::Cookies)->childrens.size(), 2u);
    EXPECT_EQ(item(*c, Kind::LoginHistory)->childrens.size(), 2u);
}

// One text read against both epochs, which lie 369 years apart. Text that is no number counts as
// 0. Infinite, NaN or huge values give now instead of a date. The two readings differ in detail:
// 1700000000999999 goes up to second 21 from 1601 but is cut to second 20 from 1970, and NULL is
// one second past 1601 but exactly 1970.
TEST(BrowserTimeTest, DatabaseTimesAndTheirLimits) {
    // 1234.5 seconds are 20 minutes and 34.5 seconds, the 00:20:34.500 that marks a fallback in
    // the table.
    const platform::Date now(1234.5);
    struct Case {
        const char* text;  // nullptr: NULL
        const char* since1601;
        const char* since1970;
    } const cases[] = {
        {nullptr, "1601-01-01T00:00:01.000Z", "1970-01-01T00:00:00.000Z"},
        {"13300000000000000", "2022-06-18T04:26:40.000Z", "2391-06-18T04:26:40.000Z"},
        {"1700000000000000", "1654-11-14T22:13:20.000Z", "2023-11-14T22:13:20.000Z"},
        {"1.7e15", "1654-11-14T22:13:20.000Z", "2023-11-14T22:13:20.000Z"},
        {"1700000000999999", "1654-11-14T22:13:21.000Z", "2023-11-14T22:13:20.000Z"},
        {"not a number", "1601-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000Z"},
        {"", "1601-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000Z"},
        {"1e400", "1970-01-01T00:20:34.500Z", "1970-01-01T00:20:34.500Z"},
        {"nan", "1970-01-01T00:20:34.500Z", "1970-01-01T00:20:34.500Z"},
        {"1e40", "1970-01-01T00:20:34.500Z", "1970-01-01T00:20:34.500Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        std::string text = c.text ? c.text : "";
        // A null pointer stands for a database NULL, which is read differently from the empty
        // string.
        const std::string* arg = c.text ? &text : nullptr;
        EXPECT_EQ(platform::iso8601(tessaly::browser::microsecondsSince1601(arg, now)),
                  c.since1601);
        EXPECT_EQ(platform::iso8601(tessaly::browser::microsecondsSince1970(arg, now)),
                  c.since1970);
    }
    // Milliseconds keep their fraction, unlike the microsecond readings above, which end on whole
    // seconds.
    EXPECT_EQ(tessaly::browser::millisecondsSince1970(1, now).timeIntervalSince1970(), 0.001);
    EXPECT_EQ(tessaly::browser::millisecondsSince1970(1700000000123, now).timeIntervalSince1970(),
              1700000000.123);
    EXPECT_EQ(tessaly::browser::millisecondsSince1970(1e300, now), now);
}

// The rules work on plain text, so a URL gets no special treatment: trailing slashes are dropped,
// a lone "/" stays, and text without a slash is returned whole. Percent escapes are not decoded,
// which agrees with the download titles above.
TEST(BrowserTitleTest, TheLastPathComponentFollowsPathRules) {
    for (auto [text, last] : std::initializer_list<std::pair<const char*, const char*>>{
             {"https://a.example/", "a.example"},
             {"a/b", "b"},
             {"host", "host"},
             {"", ""},
             {"/", "/"},
             {"a//", "a"},
             {"file:///x/My%20File.zip", "My%20File.zip"}})
        EXPECT_EQ(tessaly::browser::lastPathComponent(text), last) << text;
}

}  // namespace
