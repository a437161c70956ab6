// Removal of ticked Chrome traces from the stores a real scan read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <utility>

#include "Tessaly/Clean/PrivacyCleanService.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/SqliteDatabase.h"

using namespace browsertest;
using tessaly::PrivacyCleanService;
using Rows = std::vector<std::vector<std::string>>;
using Status = PrivacyCleanService::PrivacyDeleteEnum;

namespace {

class ChromeCleanTest : public BrowserFixture {
  protected:
    void SetUp() override {
        BrowserFixture::SetUp();
        testsupport::makeSampleChrome(home());
        profile_ = testsupport::chromeProfile(home());
    }
    Rows query(const char* store, const char* sql) {
        return testsupport::queryDatabase(profile_ + store, sql);
    }
    std::string profile_;
};

TEST_F(ChromeCleanTest, NothingTickedRemovesNothing) {
    auto c = scanChrome();
    auto [status, failed] = PrivacyCleanService::cleanChrome(c);
    EXPECT_EQ(status, Status::Success);
    EXPECT_TRUE(failed.empty());
    for (const auto& it : c->childrens) EXPECT_EQ(it->deleteStatus, kOK) << it->title;
    EXPECT_EQ(query("/History", "select id from visits").size(), 3u);
    EXPECT_TRUE(exists(home() + "/Downloads/My File.zip"));
    EXPECT_TRUE(exists(profile_ + "/Local Storage/leveldb"));
}

// Each ticked row takes exactly its own database row or file: a visit leaves its page, a
// download's history row leaves the file, a search key takes both terms of its page.
TEST_F(ChromeCleanTest, ExactlyTheRowsNamedGo) {
    auto c = scanChrome();
    tick(item(*c, Kind::Visit), {0});
    tick(item(*c, Kind::Download), {0});
    tick(item(*c, Kind::Search), {0, 1});
    tick(item(*c, Kind::Cookies), {0});
    tick(item(*c, Kind::LoginHistory), {1});
    tick(item(*c, Kind::AutoValue), {1});
    tick(item(*c, Kind::LocalStorage), {0});
    auto [status, failed] = PrivacyCleanService::cleanChrome(c);
    EXPECT_EQ(status, Status::Success);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(query("/History", "select id from visits order by id"), (Rows{{"31"}, {"32"}}));
    EXPECT_EQ(query("/History", "select id from urls order by id"), (Rows{{"1"}, {"2"}, {"3"}}));
    EXPECT_EQ(query("/History", "select id from downloads"), Rows{{"8"}});
    EXPECT_EQ(query("/History", "select id, url from downloads_url_chains"),
              (Rows{{"8", "https://files.example/gone.pdf"}}));
    EXPECT_TRUE(exists(home() + "/Downloads/My File.zip"));
    EXPECT_TRUE(query("/History", "select * from keyword_search_terms").empty());
    EXPECT_EQ(query("/Cookies", "select host_key from cookies"), Rows{{".example.com"}});
    EXPECT_EQ(query("/Login Data", "select username_value from logins"), Rows{{"alice"}});
    EXPECT_EQ(query("/Web Data", "select name from autofill"), Rows{{"email"}});
    EXPECT_FALSE(exists(profile_ + "/Local Storage/leveldb"));
    for (const auto& it : c->childrens) EXPECT_EQ(it->deleteStatus, kOK) << it->title;
    EXPECT_EQ(item(*c, Kind::Visit)->childrens.size(), 2u);
    EXPECT_TRUE(item(*c, Kind::Search)->childrens.empty());
    EXPECT_EQ(item(*c, Kind::DownloadFile)->childrens.size(), 1u);
}

// A page goes with its last visit, and its search terms and most-visited segments with it; a
// page that keeps visits has them counted again, and its last visit is the latest one left.
TEST_F(ChromeCleanTest, APageGoesWithItsLastVisitElseItsVisitCountIsRecounted) {
    testsupport::makeDatabase(profile_ + "/History",
                              "insert into keyword_search_terms values(1, 2, 'two', 'two');"
                              "insert into keyword_search_terms values(1, 1, 'one', 'one');"
                              "insert into segments values(1, 'http://one.example/', 1);"
                              "insert into segments values(2, 'http://two.example/', 2);"
                              "insert into segment_usage values(1, 1, 13300000000000000, 2);"
                              "insert into segment_usage values(2, 2, 13300000000000000, 1);");
    testsupport::makeDatabase(
        profile_ + "/History",
        "update urls set last_visit_time = 13300000001000000 where id = 1;"
        "insert into visits(id, url, visit_time) values(33, 3, 13300000007000000);"
        "insert into visits(id, url, visit_time) values(34, 3, 13300000009000000);"
        "update urls set visit_count = 2, last_visit_time = 13300000009000000"
        " where id = 3;");
    auto c = scanChrome();
    FilePtr visits = item(*c, Kind::Visit);
    ASSERT_EQ(keys(visits), (std::vector<std::string>{"30", "31", "32", "33", "34"}));
    // One of page 1's two visits (the earlier), page 2's only one, page 3's latest.
    tick(visits, {0, 2, 4});
    auto [status, failed] = PrivacyCleanService::cleanChrome(c);
    EXPECT_EQ(status, Status::Success);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(query("/History", "select id from visits order by id"), (Rows{{"31"}, {"33"}}));
    EXPECT_EQ(query("/History", "select id, visit_count, last_visit_time from urls order by id"),
              (Rows{{"1", "1", "13300000001000000"}, {"3", "1", "13300000007000000"}}));
    EXPECT_EQ(query("/History", "select url_id, term from keyword_search_terms order by term"),
              (Rows{{"1", "one"}, {"3", "x"}, {"3", "y"}}));
    EXPECT_EQ(query("/History", "select id from segments"), Rows{{"1"}});
    EXPECT_EQ(query("/History", "select segment_id from segment_usage"), Rows{{"1"}});
    EXPECT_EQ(query("/History", "pragma integrity_check"), Rows{{"ok"}});
}

// Nothing the store keeps of a removed visit, page or download stays: the rows naming visits
// 31 and 32, page 2 (gone with its last visit, 32) and download 7 go; those of visit 30, page 1
// (which keeps visit 30) and download 8 stay.
TEST_F(ChromeCleanTest, NothingTheStoreKeepsOfARemovedRowStays) {
    const struct {
        const char* table;
        const char* rows;  // inserted: "removed" ones, then kept ones
        const char* left;  // what the query below gives afterwards
        const char* query;
    } traces[] = {
        {"visit_source", "(31, 1), (32, 1), (30, 0)", "30", "select id from visit_source"},
        {"context_annotations(visit_id, context_annotation_flags)", "(31, 1), (32, 1), (30, 1)",
         "30", "select visit_id from context_annotations"},
        {"content_annotations(visit_id, annotation_flags, has_url_keyed_image)",
         "(31, 0, 0), (32, 0, 0), (30, 0, 0)", "30", "select visit_id from content_annotations"},
        {"clusters_and_visits(cluster_id, visit_id, url_for_deduping, normalized_url, "
         "url_for_display)",
         "(1, 31, 'u', 'u', 'u'), (1, 32, 'u', 'u', 'u'), (1, 30, 'u', 'u', 'u')", "30",
         "select visit_id from clusters_and_visits"},
        {"cluster_visit_duplicates", "(31, 90), (91, 32), (30, 92)", "30",
         "select visit_id from cluster_visit_duplicates"},
        {"visited_links(link_url_id, top_level_url, frame_url)",
         "(2, 'https://two.example/', 'https://two.example/'), "
         "(1, 'https://one.example/', 'https://one.example/')",
         "1", "select link_url_id from visited_links"},
        {"downloads_slices(download_id, offset, received_bytes)", "(7, 0, 3), (8, 0, 3)", "8",
         "select download_id from downloads_slices"},
    };
    std::string rows;
    for (const auto& t : traces)
        rows += std::string("insert into ") + t.table + " values " + t.rows + ";";
    testsupport::makeDatabase(profile_ + "/History", rows);
    auto c = scanChrome();
    ASSERT_EQ(keys(item(*c, Kind::Visit)), (std::vector<std::string>{"30", "31", "32"}));
    tick(item(*c, Kind::Visit), {1, 2});
    ASSERT_EQ(keys(item(*c, Kind::Download)), (std::vector<std::string>{"7", "8"}));
    tick(item(*c, Kind::Download), {0});
    auto [status, failed] = PrivacyCleanService::cleanChrome(c);
    EXPECT_EQ(status, Status::Success);
    for (const auto& t : traces) EXPECT_EQ(query("/History", t.query), Rows{{t.left}}) << t.table;
    EXPECT_EQ(query("/History", "select id from urls order by id"), (Rows{{"1"}, {"3"}}));
    EXPECT_EQ(query("/History", "pragma integrity_check"), Rows{{"ok"}});
}

// Keys keep the stored bytes (a NUL, ill-formed UTF-8, NULL read as empty), so the removal
// finds the row instead of matching nothing and reporting success.
TEST_F(ChromeCleanTest, TextKeysMatchTheStoredBytes) {
    testsupport::makeDatabase(
        profile_ + "/Login Data",
        "delete from logins;"
        "insert into logins(origin_url, username_value, signon_realm, date_created,"
        " blacklisted_by_user, scheme) values('https://n.example/', CAST(x'61006263' AS TEXT),"
        " 'https://n.example/', 1, 0, 0);"
        "insert into logins(origin_url, username_value, signon_realm, date_created,"
        " blacklisted_by_user, scheme) values('https://u.example/', CAST(x'ff6f' AS TEXT),"
        " 'https://u.example/', 1, 0, 0);"
        "insert into logins(origin_url, username_value, signon_realm, date_created,"
        " blacklisted_by_user, scheme) values('https://z.example/', NULL,"
        " 'https://z.example/', 1, 0, 0);");
    testsupport::makeDatabase(profile_ + "/Web Data",
                              "delete from autofill;"
                              "insert into autofill(name, value) values('a', CAST(x'780079' AS "
                              "TEXT));"
                              "insert into autofill(name, value) values('a', 'x');");
    auto c = scanChrome();
    FilePtr logins = item(*c, Kind::LoginHistory);
    FilePtr values = item(*c, Kind::AutoValue);
    ASSERT_EQ(logins->childrens.size(), 3u);
    ASSERT_EQ(values->childrens.size(), 2u);
    tick(logins, {0, 1, 2});
    tick(values, {0});  // "x\0y", not "x"
    auto [status, failed] = PrivacyCleanService::cleanChrome(c);
    EXPECT_EQ(status, Status::Success);
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(query("/Login Data", "select * from logins").empty());
    EXPECT_EQ(query("/Web Data", "select hex(value) from autofill"), Rows{{"78"}});
    EXPECT_TRUE(logins->childrens.empty());
    EXPECT_EQ(values->childrens.size(), 1u);
}

TEST_F(ChromeCleanTest, CompositeKeysAreCutKeepingEmptyParts) {
    using Texts = std::vector<std::string>;
    const Rows all = {{"o", "r", "u"}, {"o,r", "r", "u"}, {"", "", ""}, {"o", "r", "u,v"}};
    struct Case {
        const char* name;
        std::any key;
        size_t removed;
    } const cases[] = {
        {"three parts", std::string("o,r,u"), 0},
        {"more parts than needed", std::string("o,r,u,extra"), 0},
        {"fewer parts: all empty", std::string("o,r"), 2},
        {"empty parts kept", std::string(",,"), 2},
        {"a list with a comma in the first field", Texts{"o,r", "r", "u"}, 1},
        {"a list with a comma in the last field", Texts{"o", "r", "u,v"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string inserts = "delete from logins;";
        for (const auto& r : all) inserts += testsupport::chromeLogin(r[0], r[1], r[2], 1);
        testsupport::makeDatabase(profile_ + "/Login Data", inserts);
        auto category = scanChrome();
        FilePtr logins = item(*category, Kind::LoginHistory);
        ASSERT_EQ(keys(logins), (Texts{"o,r,u", "[o,r|r|u|]", ",,", "[o|r|u,v|]"}));
        logins->childrens[0]->attachInformation = c.key;
        tick(logins, {0});
        auto [status, failed] = PrivacyCleanService::cleanChrome(category);
        EXPECT_EQ(status, Status::Success);
        Rows left = all;
        left.erase(left.begin() + static_cast<long>(c.removed));
        EXPECT_EQ(query("/Login Data",
                        "select origin_url, signon_realm, username_value from logins order by "
                        "rowid"),
                  left);
    }
}

TEST_F(ChromeCleanTest, ALockedHistoryFailsItsKindsWhileCookiesAndFilesGo) {
    auto c = scanChrome();
    tick(item(*c, Kind::Visit), {0, 1});
    tick(item(*c, Kind::Download), {1});
    tick(item(*c, Kind::Search), {0});
    tick(item(*c, Kind::Cookies), {0});
    tick(item(*c, Kind::DownloadFile), {0});
    std::vector<FilePtr> expected = {
        item(*c, Kind::Visit)->childrens[0], item(*c, Kind::Visit)->childrens[1],
        item(*c, Kind::Download)->childrens[1], item(*c, Kind::Search)->childrens[0]};
    PrivacyCleanService::CleanResult result;
    {
        testsupport::DatabaseLock lock(profile_ + "/History");
        result = PrivacyCleanService::cleanChrome(c);
    }
    EXPECT_EQ(result.first, Status::Fail);
    EXPECT_EQ(result.second, expected);
    const std::string held = profile_ + "/History is in use by another program";
    for (Kind k : {Kind::Visit, Kind::Download, Kind::Search}) {
        EXPECT_EQ(item(*c, k)->deleteStatus, browsertest::kError);
        EXPECT_EQ(item(*c, k)->deleteErrorDesc, held);
    }
    for (const FilePtr& row : expected) EXPECT_EQ(row->deleteErrorDesc, held);
    EXPECT_EQ(query("/History", "select count(*) from visits"), Rows{{"3"}});
    EXPECT_EQ(query("/Cookies", "select count(*) from cookies"), Rows{{"1"}});
    EXPECT_FALSE(exists(home() + "/Downloads/My File.zip"));
}

// A store with a trigger on a table the cleaner deletes from is not written, and one swapped
// for a link out of the root after the scan is not opened: their rows fail, the others go.
TEST_F(ChromeCleanTest, StoresWithTriggersOrLinkedOutOfTheRootAreNotWritten) {
    testsupport::makeDatabase(profile_ + "/Login Data",
                              "create table audit(n);"
                              "create trigger kept after delete on logins begin insert into "
                              "audit values(old.username_value); end;");
    auto c = scanChrome();
    tick(item(*c, Kind::LoginHistory), {0});
    tick(item(*c, Kind::Cookies), {0});
    tick(item(*c, Kind::AutoValue), {0});
    const std::string outside = root().hostRoot() + ".outside-cookies";
    std::filesystem::copy_file(root().host(profile_ + "/Cookies"), outside,
                               std::filesystem::copy_options::overwrite_existing);
    root().remove(profile_ + "/Cookies");
    root().rawSymlink(profile_ + "/Cookies", outside);
    auto [status, failed] = PrivacyCleanService::cleanChrome(c);
    EXPECT_EQ(status, Status::Fail);
    EXPECT_EQ(failed, (std::vector<FilePtr>{item(*c, Kind::Cookies)->childrens[0],
                                            item(*c, Kind::LoginHistory)->childrens[0]}));
    EXPECT_EQ(query("/Login Data", "select count(*) from logins"), Rows{{"2"}});
    EXPECT_EQ(query("/Login Data", "select count(*) from audit"), Rows{{"0"}});
    EXPECT_EQ(query("/Web Data", "select count(*) from autofill"), Rows{{"1"}});
    EXPECT_EQ(testsupport::queryDatabase(profile_ + "/Cookies", "select count(*) from cookies"),
              Rows{{"2"}});
    std::filesystem::remove(outside);
}

// Between the scan and the clean the stores change under the same paths. A store that is not
// the file the scan read, or a row that no longer shows what it showed, fails "changed since
// the scan" and the store there keeps every row; a twin of the name the scan resolved is
// another file, and the rows go from the one the scan read.
TEST_F(ChromeCleanTest, RowsGoOnlyFromTheStoreTheScanReadWhileTheyShowTheSame) {
    const std::string other = testsupport::chromeProfile(home(), "Other");
    auto move = [this](const std::string& from, const std::string& to) {
        std::filesystem::rename(host(from), host(to));
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        bool visitGoes;
        bool cookieGoes;
    } const cases[] = {
        {"the profile folder replaced by one with the same ids",
         [&] {
             move(profile_, testsupport::chromeProfile(home(), "Default.old"));
             testsupport::makeSampleChrome(home(), "Default");
         },
         false, false},
        {"History replaced by another profile's, with the same ids",
         [&] {
             testsupport::makeSampleChrome(home(), "Other");
             move(other + "/History", profile_ + "/History");
         },
         false, true},
        {"a twin spelt as the scan names the cookie store",
         [&] {
             std::filesystem::copy_file(host(profile_ + "/Cookies"), host(profile_ + "/cookies"));
         },
         true, true},
        {"another visit under the ticked visit's id",
         [&] {
             testsupport::makeDatabase(profile_ + "/History",
                                       "update visits set visit_time = 13300000099000000 where "
                                       "id = 30;");
         },
         false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        root().remove(testsupport::chromeFolder(home()));
        testsupport::makeSampleChrome(home());
        auto c = scanChrome();
        FilePtr visit = item(*c, Kind::Visit)->childrens[0];  // 30
        FilePtr cookie = item(*c, Kind::Cookies)->childrens[0];
        tick(item(*c, Kind::Visit), {0});
        tick(item(*c, Kind::Cookies), {0});
        k.change();
        auto [status, failed] = PrivacyCleanService::cleanChrome(c);
        EXPECT_EQ(status, k.visitGoes && k.cookieGoes ? Status::Success : Status::Fail);
        for (auto [row, goes] : {std::pair{visit, k.visitGoes}, std::pair{cookie, k.cookieGoes}}) {
            EXPECT_EQ(row->deleteStatus, goes ? kOK : browsertest::kError) << row->title;
            if (!goes) {
                EXPECT_EQ(row->deleteErrorDesc, "changed since the scan");
            }
        }
        // What lies under the scanned paths now lost only the rows that went.
        EXPECT_EQ(query("/History", "select count(*) from visits"),
                  Rows{{k.visitGoes ? "2" : "3"}});
        EXPECT_EQ(query("/Cookies", "select count(*) from cookies"),
                  Rows{{k.cookieGoes ? "1" : "2"}});
        if (exists(profile_ + "/cookies")) {
            EXPECT_EQ(query("/cookies", "select count(*) from cookies"), Rows{{"2"}});
        }
        EXPECT_EQ(query("/History", "pragma integrity_check"), Rows{{"ok"}});
    }
}

// The rows are removed from the profile they were read from, even when another profile would
// be chosen now.
TEST_F(ChromeCleanTest, RemovalWorksOnTheScannedProfile) {
    root().remove(profile_);
    testsupport::makeSampleChrome(home(), "Profile 1");
    auto c = scanChrome("Profile 1");
    testsupport::makeSampleChrome(home(), "Default");  // the same ids in a profile added since
    tick(item(*c, Kind::Visit), {0});
    tick(item(*c, Kind::Download), {0});
    auto [status, failed] = PrivacyCleanService::cleanChrome(c);
    EXPECT_EQ(status, Status::Success);
    const std::string other = testsupport::chromeProfile(home(), "Profile 1");
    EXPECT_EQ(testsupport::queryDatabase(other + "/History", "select count(*) from visits"),
              Rows{{"2"}});
    EXPECT_EQ(query("/History", "select count(*) from visits"), Rows{{"3"}});
    EXPECT_EQ(query("/History", "select count(*) from downloads"), Rows{{"2"}});
}

// A store gone since the scan still holds what the user ticked: each such row fails. With
// none ticked the item stays Deleteing. Keys that are no whole number fail untouched.
TEST_F(ChromeCleanTest, AStoreThatDoesNotOpenOrABadKeyFailsTheRows) {
    auto c = scanChrome();
    FilePtr visits = item(*c, Kind::Visit);
    FilePtr cookies = item(*c, Kind::Cookies);
    FilePtr downloads = item(*c, Kind::Download);
    tick(cookies, {0, 1});
    tick(downloads, {0});
    cookies->childrens[1]->attachInformation = std::string("");
    downloads->childrens[0]->attachInformation = std::string("7 or 1=1");
    root().remove(profile_ + "/Cookies");
    root().remove(profile_ + "/History");
    auto [status, failed] = PrivacyCleanService::cleanChrome(c);
    EXPECT_EQ(status, Status::Fail);
    EXPECT_EQ(failed, (std::vector<FilePtr>{downloads->childrens[0], cookies->childrens[0],
                                            cookies->childrens[1]}));
    EXPECT_EQ(cookies->deleteStatus, browsertest::kError);
    EXPECT_EQ(visits->deleteStatus, browsertest::kDeleting);   // nothing ticked there
    EXPECT_FALSE(exists(profile_ + "/Cookies"));               // not created
}

// A downloaded file's path comes from the browser's database: only a file of the user's own
// below Downloads is offered, by its full path once "..", "." and links are resolved.
TEST_F(ChromeCleanTest, OnlyTheUsersOwnFilesInDownloadsAreOffered) {
    const std::string downloads = home() + "/Downloads";
    writeFile(home() + "/Documents/thesis.docx", "keep");
    writeFile(downloads + "/sub/real.zip", "zip");
    writeFile(downloads + "/sub/other.zip", "zip");
    symlink(downloads + "/out.docx", home() + "/Documents/thesis.docx");
    symlink(downloads + "/in.zip", downloads + "/sub/real.zip");
    writeFile(downloads + "/theirs.zip", "zip");
    root().chown(downloads + "/theirs.zip", testsupport::kNobodyUID);
    mkdir(downloads + "/folder.zip");
    struct Case {
        const char* target;
        std::string offered;  // "" for none
    } const cases[] = {
        {"/My%20File.zip", downloads + "/My File.zip"},
        {"/../Documents/thesis.docx", ""},
        {"/sub/../../Documents/thesis.docx", ""},
        {"/out.docx", ""},
        {"/in.zip", downloads + "/sub/real.zip"},
        {"/./sub/other.zip", downloads + "/sub/other.zip"},
        {"/theirs.zip", ""},
        {"/folder.zip", ""},
        {"/missing.zip", ""},
    };
    std::string inserts = "delete from downloads;";
    for (size_t i = 0; i < std::size(cases); ++i)
        inserts += testsupport::chromeDownload(static_cast<std::int64_t>(i + 1),
                                               downloads + cases[i].target, 1);
    testsupport::makeDatabase(profile_ + "/History", inserts);
    // Documents/thesis.docx named straight is no download either.
    testsupport::makeDatabase(profile_ + "/History",
                              testsupport::chromeDownload(99, home() + "/Documents/thesis.docx", 1));

    auto c = scanChrome();
    EXPECT_EQ(item(*c, Kind::Download)->childrens.size(), std::size(cases) + 1);
    std::vector<std::string> offered, expected;
    for (const auto& row : item(*c, Kind::DownloadFile)->childrens) {
        EXPECT_EQ(row->title, row->url.path());
        offered.push_back(row->title);
    }
    for (const auto& k : cases)
        if (!k.offered.empty()) expected.push_back(k.offered);
    std::sort(offered.begin(), offered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected);

    // Every offered row ticked: the files go, the linked-to file of the link goes by its own
    // path, nothing out of Downloads is touched.
    tick(item(*c, Kind::DownloadFile), {0, 1, 2});
    auto [status, failed] = PrivacyCleanService::cleanChrome(c);
    EXPECT_EQ(status, Status::Success);
    EXPECT_FALSE(exists(downloads + "/My File.zip"));
    EXPECT_FALSE(exists(downloads + "/sub/real.zip"));
    EXPECT_FALSE(exists(downloads + "/sub/other.zip"));
    EXPECT_TRUE(exists(downloads + "/in.zip"));  // the link itself was not ticked
    EXPECT_EQ(read(home() + "/Documents/thesis.docx"), "keep");
    EXPECT_TRUE(exists(downloads + "/theirs.zip"));
}

// An offered file replaced since the scan (by a folder, by another file) is refused and kept.
TEST_F(ChromeCleanTest, ADownloadedFileRowRemovesOnlyTheScannedFile) {
    const std::string file = home() + "/Downloads/My File.zip";
    for (bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder" : "another file");
        writeFile(file, "zip");
        auto c = scanChrome();
        FilePtr files = item(*c, Kind::DownloadFile);
        tick(files, {0});
        root().remove(file);
        writeFile(folder ? file + "/inside" : file, "keep, and longer");
        auto [status, failed] = PrivacyCleanService::cleanChrome(c);
        EXPECT_EQ(status, Status::Fail);
        EXPECT_EQ(files->deleteStatus, browsertest::kError);
        EXPECT_EQ(read(folder ? file + "/inside" : file), "keep, and longer");
        root().remove(file);
    }
}

}  // namespace
