// Removal of ticked Firefox traces from the stores a real scan read: database rows, logins.json
// elements and files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "Platform/Encoding/JSON.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Tessaly/Clean/BrowserClean.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/SqliteDatabase.h"

using namespace browsertest;
using tessaly::PrivacyCleanService;
using Rows = std::vector<std::vector<std::string>>;
using Status = PrivacyCleanService::PrivacyDeleteEnum;

namespace {

class FirefoxCleanTest : public BrowserFixture {
  protected:
    void SetUp() override {
        BrowserFixture::SetUp();
        testsupport::makeSampleFirefox(home());
        profile_ = testsupport::firefoxProfile(home());
        chmod(logins(), 0600);
    }
    void TearDown() override {
        platform::setAtomicWriteFault(nullptr);
        BrowserFixture::TearDown();
    }
    Rows query(const char* store, const char* sql) {
        return testsupport::queryDatabase(profile_ + store, sql);
    }
    std::string logins() const { return profile_ + "/logins.json"; }
    ino_t inode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(host(path).c_str(), &st), 0);
        return st.st_ino;
    }
    std::string profile_;
};

TEST_F(FirefoxCleanTest, NothingTickedRemovesNothingAndLeavesTheLoginsFile) {
    auto c = scanFirefox();
    const ino_t before = inode(logins());
    auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
    EXPECT_EQ(status, Status::Success);
    EXPECT_TRUE(failed.empty());
    for (const auto& it : c->childrens) EXPECT_EQ(it->deleteStatus, kOK) << it->title;
    EXPECT_EQ(read(logins()), testsupport::sampleLogins());
    EXPECT_EQ(inode(logins()), before);
    EXPECT_EQ(query("/places.sqlite", "select count(*) from moz_places"), Rows{{"3"}});
}

// A visit row stands for that visit: its page goes only with its last visit, and not while a
// bookmark or a keyword refers to it. A store without bookmarks has none to keep a page.
TEST_F(FirefoxCleanTest, AVisitTakesItselfAndThePageOnlyWithItsLastVisit) {
    for (bool bookmarks : {true, false}) {
        SCOPED_TRACE(bookmarks ? "with moz_bookmarks" : "without moz_bookmarks");
        root().remove(profile_);
        testsupport::makeSampleFirefox(home(), "b2.default-release", bookmarks);
        auto c = scanFirefox();
        FilePtr visits = item(*c, Kind::Visit);
        ASSERT_EQ(keys(visits), (std::vector<std::string>{"41", "40", "42", "43"}));
        tick(visits, {0, 3});  // one of page 1's two visits, and page 3's only one
        auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
        EXPECT_EQ(status, Status::Success);
        EXPECT_TRUE(failed.empty());
        EXPECT_EQ(query("/places.sqlite", "select id from moz_historyvisits order by id"),
                  (Rows{{"40"}, {"42"}}));
        EXPECT_EQ(query("/places.sqlite", "select id from moz_places order by id"),
                  bookmarks ? (Rows{{"1"}, {"2"}, {"3"}}) : (Rows{{"1"}, {"2"}}));
        // The tree keeps exactly the visits the store keeps.
        EXPECT_EQ(keys(visits), (std::vector<std::string>{"40", "42"}));

        // Page 1's last visit: its keyword keeps it, as a bookmark would (the keyword would
        // otherwise name no page).
        tick(visits, {0});
        std::tie(status, failed) = PrivacyCleanService::cleanFirefox(c);
        EXPECT_EQ(status, Status::Success);
        EXPECT_EQ(query("/places.sqlite", "select id from moz_places order by id"),
                  bookmarks ? (Rows{{"1"}, {"2"}, {"3"}}) : (Rows{{"1"}, {"2"}}));
    }
}

// A page that stays has its visits counted again as Firefox counts them (a reload is no visit
// of its own) and its last visit is the latest one left; a bookmarked page without visits is
// left with none. Only the pages of removed visits change.
TEST_F(FirefoxCleanTest, APageThatStaysIsCountedAgain) {
    testsupport::makeDatabase(profile_ + "/places.sqlite",
                              "insert into moz_historyvisits(id, place_id, visit_date, visit_type)"
                              " values(44, 1, 1650000000000000, 9);"
                              "update moz_places set visit_count = 7 where id = 2;");
    auto c = scanFirefox();
    FilePtr visits = item(*c, Kind::Visit);
    ASSERT_EQ(keys(visits), (std::vector<std::string>{"41", "44", "40", "42", "43"}));
    tick(visits, {0, 4});  // page 1's latest visit, bookmarked page 3's only one
    auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
    EXPECT_EQ(status, Status::Success);
    EXPECT_EQ(query("/places.sqlite",
                    "select id, visit_count, last_visit_date from moz_places order by id"),
              (Rows{{"1", "1", "1650000000000000"}, {"2", "7", "NULL"}, {"3", "0", "NULL"}}));
    EXPECT_EQ(query("/places.sqlite", "pragma integrity_check"), Rows{{"ok"}});
}

// Nothing the store keeps of a removed visit, page or download stays: the rows naming visit 41,
// page 2 (gone with its only visit, 42) and download 50 (with the state Firefox keeps of it,
// 51) go; those of visit 40, page 1 (which keeps visit 40) and page 3 stay. Page 2's download
// annotation goes with the page.
TEST_F(FirefoxCleanTest, NothingTheStoreKeepsOfARemovedRowStays) {
    const struct {
        const char* table;
        const char* rows;
        const char* query;
        Rows left;
    } traces[] = {
        {"moz_historyvisits_extra(visit_id, sync_json)", "(41, '{}'), (40, '{}')",
         "select visit_id from moz_historyvisits_extra", {{"40"}}},
        {"moz_annos(id, place_id, anno_attribute_id, content)", "(53, 3, 2, '{\"state\":1}')",
         "select id from moz_annos order by id", {{"53"}}},
        {"moz_inputhistory(place_id, input)", "(2, 'tw'), (1, 'on')",
         "select place_id from moz_inputhistory", {{"1"}}},
        {"moz_places_metadata(id, place_id, referrer_place_id)", "(1, 2, null), (2, 3, 2), (3, 1, 3)",
         "select id from moz_places_metadata", {{"3"}}},
        {"moz_places_extra(place_id, sync_json)", "(2, '{}'), (1, '{}')",
         "select place_id from moz_places_extra", {{"1"}}},
        {"moz_newtab_shortcuts_interaction(place_id, event_type, timestamp_s, pinned, "
         "tile_position)",
         "(2, 0, 1, 0, 0), (1, 0, 1, 0, 1)", "select place_id from moz_newtab_shortcuts_interaction",
         {{"1"}}},
    };
    std::string rows;
    for (const auto& t : traces)
        rows += std::string("insert into ") + t.table + " values " + t.rows + ";";
    testsupport::makeDatabase(profile_ + "/places.sqlite", rows);
    auto c = scanFirefox();
    ASSERT_EQ(keys(item(*c, Kind::Visit)), (std::vector<std::string>{"41", "40", "42", "43"}));
    tick(item(*c, Kind::Visit), {0, 2});
    ASSERT_EQ(keys(item(*c, Kind::Download)), (std::vector<std::string>{"50", "52"}));
    tick(item(*c, Kind::Download), {0});
    auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
    EXPECT_EQ(status, Status::Success);
    for (const auto& t : traces) EXPECT_EQ(query("/places.sqlite", t.query), t.left) << t.table;
    EXPECT_EQ(query("/places.sqlite", "select id from moz_places order by id"),
              (Rows{{"1"}, {"3"}}));
    EXPECT_EQ(query("/places.sqlite", "pragma integrity_check"), Rows{{"ok"}});
}

// Another user swaps the storage folder for a link while the clean runs: what follows is not
// removed through the link, and the link's target stays whole.
TEST_F(FirefoxCleanTest, AParentSwappedForALinkMidCleanRemovesNothingThrough) {
    const std::string storage = profile_ + "/storage/default";
    const std::string victim = "/Users/victim/sites";
    writeFile(victim + "/https+++one.example/ls/data.sqlite", "theirs");
    writeFile(victim + "/https+++two.example/idb/x", "theirs");
    auto c = scanFirefox();
    FilePtr sites = item(*c, Kind::LocalStorage);
    ASSERT_EQ(sites->childrens.size(), 2u);
    tick(sites, {0, 1});
    bool swapped = false;
    platform::setSafeRemoveStepHook([&](const std::string&) {
        if (!swapped) {
            swapped = true;
            std::filesystem::rename(host(storage), host(profile_ + "/storage/old"));
            symlink(storage, victim);
        }
        return 0;
    });
    auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
    platform::setSafeRemoveStepHook(nullptr);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(status, Status::Fail);
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(read(victim + "/https+++one.example/ls/data.sqlite"), "theirs");
    EXPECT_EQ(read(victim + "/https+++two.example/idb/x"), "theirs");
}

TEST_F(FirefoxCleanTest, TheOtherKindsTakeTheirRowsFilesAndLogins) {
    auto c = scanFirefox();
    tick(item(*c, Kind::Download), {0});
    tick(item(*c, Kind::Search), {0});
    tick(item(*c, Kind::Cookies), {0});
    tick(item(*c, Kind::AutoValue), {0});
    tick(item(*c, Kind::LoginHistory), {0});
    tick(item(*c, Kind::LocalStorage), {0});
    auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
    EXPECT_EQ(status, Status::Success);
    EXPECT_TRUE(failed.empty());
    // Download 50 goes with the state Firefox keeps of it (51).
    EXPECT_EQ(query("/places.sqlite", "select id from moz_annos order by id"), Rows{{"52"}});
    EXPECT_TRUE(exists(home() + "/Downloads/Report Final.pdf"));  // the history row only
    EXPECT_TRUE(query("/places.sqlite", "select * from moz_keywords").empty());
    EXPECT_EQ(query("/places.sqlite", "select count(*) from moz_places"), Rows{{"3"}});
    EXPECT_TRUE(query("/cookies.sqlite", "select * from moz_cookies").empty());
    EXPECT_TRUE(query("/formhistory.sqlite", "select * from moz_formhistory").empty());
    EXPECT_FALSE(exists(profile_ + "/storage/default/https+++one.example"));
    // The element went; every other member and element stays, in order, and the mode too.
    auto document = platform::jsonObjectWithData(read(logins()));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->dump(),
              R"({"nextId":4,"logins":[{"hostname":"https://noid.example"},"not an object",)"
              R"({"id":"2","formSubmitURL":"https://text.example/"},{"id":3}],"version":3})");
    struct stat st {};
    ASSERT_EQ(::stat(host(logins()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What a ticked login row ends as, by its key and the elements it is compared with. The row is
// the login of id 3, shown without a form address or a time.
TEST_F(FirefoxCleanTest, LoginRowsFailWhenTheyCannotBeCompared) {
    const std::string valid = R"({"logins":[{"id":1},{"id":3.0}],"other":true})";
    struct Case {
        const char* name;
        std::string file;  // "" for no file
        std::string key;
        Int status;
        bool listed;
        bool rewritten;
    } const cases[] = {
        {"a match", testsupport::sampleLogins(), "3", kOK, false, true},
        {"a whole number written with a fraction", valid, "3", kOK, false, true},
        {"a key that is no whole number", testsupport::sampleLogins(), "x", browsertest::kError,
         true, false},
        {"no match among elements that cannot all be compared", testsupport::sampleLogins(), "2",
         browsertest::kError, true, false},
        {"no match, every element compared", valid, "9", browsertest::kDeleting, false, false},
        {"the element of its id shows another login",
         R"({"logins":[{"id":3,"formSubmitURL":"https://bank.example/"}]})", "3",
         browsertest::kError, true, false},
        {"logins that are not an array", R"({"logins":{"id":3}})", "3", browsertest::kError, true,
         false},
        {"invalid JSON", R"({"logins":[{"id":3})", "3", browsertest::kError, true, false},
        {"not an object", R"([{"id":3}])", "3", browsertest::kError, true, false},
        {"no file", "", "3", browsertest::kError, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(logins(), testsupport::sampleLogins());
        auto category = scanFirefox();
        FilePtr item0 = item(*category, Kind::LoginHistory);
        if (c.file.empty())
            root().remove(logins());
        else
            writeFile(logins(), c.file);
        FilePtr row = item0->childrens[1];
        row->attachInformation = c.key;
        tick(item0, {1});
        auto [status, failed] = PrivacyCleanService::cleanFirefox(category);
        EXPECT_EQ(row->deleteStatus, c.status);
        EXPECT_EQ(failed, c.listed ? std::vector<FilePtr>{row} : std::vector<FilePtr>{});
        EXPECT_EQ(status, c.listed ? Status::Fail : Status::Success);
        EXPECT_EQ(item0->deleteStatus, c.listed ? browsertest::kError : kOK);
        if (!c.file.empty()) {
            EXPECT_EQ(read(logins()) != c.file, c.rewritten);
        }
    }
}

// Taking k logins out of n compares each element with the ticked rows of its id only: at most
// n·k + n comparisons, where comparing every pair of elements took n².
TEST_F(FirefoxCleanTest, ALoginRemovalComparesEachElementWithTheTickedRowsOnly) {
    const size_t n = 400;
    std::string file = R"({"nextId":401,"logins":[)";
    for (size_t i = 1; i <= n; ++i)
        file += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
                R"(,"hostname":"https://site)" + std::to_string(i) +
                R"(.example","formSubmitURL":"https://site)" + std::to_string(i) +
                R"(.example/login","timeCreated":)" + std::to_string(1700000000000 + i) + "}";
    file += R"(],"version":3})";
    writeFile(logins(), file);
    auto c = scanFirefox();
    FilePtr rows = item(*c, Kind::LoginHistory);
    ASSERT_EQ(rows->childrens.size(), n);
    const std::vector<size_t> ticked = {0, 199, 399};
    tick(rows, ticked);
    const std::uint64_t before = tessaly::browser::loginComparisons();
    auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
    const std::uint64_t comparisons = tessaly::browser::loginComparisons() - before;
    EXPECT_EQ(status, Status::Success);
    EXPECT_LE(comparisons, n * ticked.size() + n);
    EXPECT_GE(comparisons, n);
    auto document = platform::jsonObjectWithData(read(logins()));
    ASSERT_TRUE(document);
    EXPECT_EQ((*document)["logins"].size(), n - ticked.size());
    for (const char* gone : {"site1.example", "site200.example", "site400.example"})
        EXPECT_EQ(read(logins()).find(std::string("\"https://") + gone + "\""), std::string::npos);
}

// A failed write leaves the old file whole, and the rows whose logins it still holds fail.
TEST_F(FirefoxCleanTest, AFailedLoginsWriteKeepsTheFileAndFailsItsRows) {
    auto c = scanFirefox();
    FilePtr rows = item(*c, Kind::LoginHistory);
    tick(rows, {0});
    platform::setAtomicWriteFault([](const std::string&) { return ENOSPC; });
    auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
    EXPECT_EQ(status, Status::Fail);
    EXPECT_EQ(failed, std::vector<FilePtr>{rows->childrens[0]});
    EXPECT_EQ(rows->deleteStatus, browsertest::kError);
    EXPECT_EQ(read(logins()), testsupport::sampleLogins());
}

TEST_F(FirefoxCleanTest, ALockedPlacesFailsItsKindsWhileTheOtherStoresGo) {
    auto c = scanFirefox();
    for (Kind k : {Kind::Visit, Kind::Download, Kind::Search, Kind::Cookies, Kind::AutoValue,
                   Kind::LoginHistory, Kind::DownloadFile})
        tick(item(*c, k), {0});
    std::vector<FilePtr> expected = {item(*c, Kind::Visit)->childrens[0],
                                     item(*c, Kind::Download)->childrens[0],
                                     item(*c, Kind::Search)->childrens[0]};
    PrivacyCleanService::CleanResult result;
    {
        testsupport::DatabaseLock lock(profile_ + "/places.sqlite");
        result = PrivacyCleanService::cleanFirefox(c);
    }
    EXPECT_EQ(result.first, Status::Fail);
    EXPECT_EQ(result.second, expected);
    EXPECT_EQ(query("/places.sqlite", "select count(*) from moz_historyvisits"), Rows{{"4"}});
    EXPECT_TRUE(query("/cookies.sqlite", "select * from moz_cookies").empty());
    EXPECT_TRUE(query("/formhistory.sqlite", "select * from moz_formhistory").empty());
    EXPECT_EQ(keys(item(*c, Kind::LoginHistory)), std::vector<std::string>{"3"});
    EXPECT_FALSE(exists(home() + "/Downloads/Report Final.pdf"));
}

// Between the scan and the clean the profile changes under the same paths. A store that is not
// the file the scan read, logins read through another profile folder, or an element that no
// longer shows what its row showed fail "changed since the scan", and what lies there keeps
// every row; logins.json rewritten as Firefox does (a new file, the same logins) and a twin of
// the folder name the scan resolved change nothing.
TEST_F(FirefoxCleanTest, RowsGoOnlyFromTheStoreTheScanReadWhileTheyShowTheSame) {
    auto move = [this](const std::string& from, const std::string& to) {
        std::filesystem::rename(host(from), host(to));
    };
    auto rewriteLogins = [&](const std::string& contents) {
        writeFile(profile_ + "/logins.new", contents);
        move(profile_ + "/logins.new", logins());
    };
    const std::string other = testsupport::firefoxProfile(home(), "c3.other");
    struct Case {
        const char* name;
        std::function<void()> change;
        bool visitGoes;
        bool cookieGoes;
        bool loginGoes;
    } const cases[] = {
        {"the profile folder replaced by one with the same ids",
         [&] {
             move(profile_, testsupport::firefoxProfile(home(), "b2.old"));
             testsupport::makeSampleFirefox(home());
         },
         false, false, false},
        {"places.sqlite replaced by another profile's, with the same ids",
         [&] {
             testsupport::makeSampleFirefox(home(), "c3.other");
             move(other + "/places.sqlite", profile_ + "/places.sqlite");
         },
         false, true, true},
        {"logins.json replaced by another's, with the same ids",
         [&] {
             rewriteLogins(R"({"nextId":2,"logins":[{"id":1,"hostname":"https://bank.example",)"
                           R"("formSubmitURL":"https://bank.example/login",)"
                           R"("timeCreated":1700000009999}],"version":3})");
         },
         true, true, false},
        {"logins.json rewritten by Firefox with the same logins",
         [&] { rewriteLogins(testsupport::sampleLogins()); }, true, true, true},
        {"a twin of the profiles folder spelt as the scan names it",
         [&] {
             std::filesystem::copy(host(testsupport::firefoxProfiles(home())),
                                   host(home() + "/Library/Application Support/Firefox/profiles"),
                                   std::filesystem::copy_options::recursive);
         },
         true, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        root().remove(home() + "/Library/Application Support/Firefox");
        testsupport::makeSampleFirefox(home());
        const std::string before = read(logins());
        auto c = scanFirefox();
        FilePtr visit = item(*c, Kind::Visit)->childrens[0];
        FilePtr cookie = item(*c, Kind::Cookies)->childrens[0];
        FilePtr login = item(*c, Kind::LoginHistory)->childrens[0];
        for (Kind kind : {Kind::Visit, Kind::Cookies, Kind::LoginHistory})
            tick(item(*c, kind), {0});
        k.change();
        const std::string loginsThen = read(logins());
        auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
        const bool all = k.visitGoes && k.cookieGoes && k.loginGoes;
        EXPECT_EQ(status, all ? Status::Success : Status::Fail);
        for (auto [row, goes] : {std::pair{visit, k.visitGoes}, std::pair{cookie, k.cookieGoes},
                                 std::pair{login, k.loginGoes}}) {
            EXPECT_EQ(row->deleteStatus, goes ? kOK : browsertest::kError) << row->title;
            if (!goes) {
                EXPECT_EQ(row->deleteErrorDesc, "changed since the scan");
            }
        }
        EXPECT_EQ(query("/places.sqlite", "select count(*) from moz_historyvisits"),
                  Rows{{k.visitGoes ? "3" : "4"}});
        EXPECT_EQ(query("/cookies.sqlite", "select count(*) from moz_cookies"),
                  Rows{{k.cookieGoes ? "0" : "1"}});
        if (k.loginGoes)
            EXPECT_EQ(read(logins()).find("\"id\":1,"), std::string::npos);
        else
            EXPECT_EQ(read(logins()), loginsThen);
        const std::string twin =
            home() + "/Library/Application Support/Firefox/profiles/b2.default-release";
        if (std::filesystem::exists(host(twin) + "/places.sqlite")) {
            EXPECT_EQ(testsupport::queryDatabase(twin + "/places.sqlite",
                                                 "select count(*) from moz_historyvisits"),
                      Rows{{"4"}});
            EXPECT_EQ(read(twin + "/logins.json"), before);
        }
    }
}

// The removal works on the profile the rows came from: one added since, which would now be
// chosen, keeps its rows; a profile gone since fails the ticked rows instead of passing them.
TEST_F(FirefoxCleanTest, RemovalWorksOnTheScannedProfile) {
    auto c = scanFirefox();
    testsupport::makeSampleFirefox(home(), "c3.default-zzz");
    const std::string added = testsupport::firefoxProfile(home(), "c3.default-zzz");
    tick(item(*c, Kind::Cookies), {0});
    auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
    EXPECT_EQ(status, Status::Success);
    EXPECT_TRUE(query("/cookies.sqlite", "select * from moz_cookies").empty());
    EXPECT_EQ(testsupport::queryDatabase(added + "/cookies.sqlite", "select id from moz_cookies"),
              Rows{{"70"}});

    c = scanFirefox();  // now the added profile
    tick(item(*c, Kind::Cookies), {0});
    root().remove(testsupport::firefoxProfiles(home()));
    std::tie(status, failed) = PrivacyCleanService::cleanFirefox(c);
    EXPECT_EQ(status, Status::Fail);
    EXPECT_EQ(failed, item(*c, Kind::Cookies)->childrens);
}

}  // namespace
