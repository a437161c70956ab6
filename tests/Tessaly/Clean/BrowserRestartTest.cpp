// The real browsers on a profile they wrote and we cleaned: each starts on it again (headless, on
// a local page), records the new visit, and the cleaned visit stays gone. Skipped where the
// browser is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tessaly/Clean/PrivacyCleanService.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/Marionette.h"
#include "tests/support/RunProgram.h"
#include "tests/support/SqliteDatabase.h"
#include "tests/support/StoreReferences.h"

namespace browserrestarttest {

using namespace browsertest;
using tessaly::PrivacyCleanService;
using Rows = std::vector<std::vector<std::string>>;


class BrowserRestartTest : public BrowserFixture {
  protected:
    // The browser as a program of its own: its caches and settings go below the test's root.
    testsupport::ProgramOutcome run(std::vector<std::string> argv) {
        const std::string scratch = host("/scratch");
        std::filesystem::create_directories(scratch);
        std::vector<std::string> full = {"/usr/bin/env",
                                         "HOME=" + scratch,
                                         "XDG_CACHE_HOME=" + scratch + "/cache",
                                         "XDG_CONFIG_HOME=" + scratch + "/config",
                                         "XDG_DATA_HOME=" + scratch + "/data",
                                         "MOZ_CRASHREPORTER_DISABLE=1"};
        full.insert(full.end(), argv.begin(), argv.end());
        return testsupport::runProgram(full);
    }
    std::string page(const char* name) {
        writeFile(std::string("/site/") + name,
                  std::string("<html><head><title>") + name + "</title></head><body>" + name +
                      "</body></html>");
        return "file://" + host(std::string("/site/") + name);
    }
    // Ticks every visit of the page and cleans them; the other visits stay unticked.
    template <typename Clean>
    void cleanVisitsOf(const std::shared_ptr<CategoryInformation>& c, const std::string& url,
                       Clean clean) {
        FilePtr visits = item(*c, Kind::Visit);
        ASSERT_TRUE(visits);
        std::vector<size_t> ticked;
        for (size_t i = 0; i < visits->childrens.size(); ++i)
            if (visits->childrens[i]->url.absoluteString() == url) ticked.push_back(i);
        ASSERT_FALSE(ticked.empty()) << "no visit of " << url;
        tick(visits, ticked);
        auto [status, failed] = clean(c);
        EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
        EXPECT_TRUE(failed.empty());
    }
    // Whether the store holds a page of that address, and whether it is whole.
    static Rows pagesOf(const std::string& store, const char* table, const std::string& url) {
        return testsupport::queryDatabase(
            store, std::string("select count(*) from ") + table + " where url = '" + url + "'");
    }
};

TEST_F(BrowserRestartTest, ChromiumStartsOnTheCleanedProfile) {
    const std::string chromium = "/usr/bin/chromium";
    if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
    const std::string userData = host(testsupport::chromeFolder(home()));
    auto visit = [&](const std::string& url) {
        return run({chromium, "--headless", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--no-sandbox", "--user-data-dir=" + userData,
                    "--dump-dom", url});
    };
    const std::string a = page("a.html"), b = page("b.html");
    ASSERT_EQ(visit(a).status, 0);
    ASSERT_EQ(visit(b).status, 0);
    const std::string history = testsupport::chromeProfile(home()) + "/History";
    ASSERT_EQ(pagesOf(history, "urls", a), Rows{{"1"}});
    cleanVisitsOf(scanChrome(), a, &PrivacyCleanService::cleanChrome);

    const std::string c = page("c.html");
    auto restarted = visit(c);
    EXPECT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_EQ(testsupport::queryDatabase(history, "pragma integrity_check"), Rows{{"ok"}});
    EXPECT_EQ(pagesOf(history, "urls", a), Rows{{"0"}});
    EXPECT_EQ(pagesOf(history, "urls", b), Rows{{"1"}});
    EXPECT_EQ(pagesOf(history, "urls", c), Rows{{"1"}});
    // Every table of the store Chromium made is known, and none names a removed row.
    testsupport::expectNoDanglingReferences(history, testsupport::chromeHistoryReferences(),
                                            testsupport::chromeHistoryFreeTables());
}

TEST_F(BrowserRestartTest, FirefoxStartsOnTheCleanedProfile) {
    const std::string firefox = "/usr/bin/firefox-esr";
    if (!std::filesystem::exists(firefox)) GTEST_SKIP() << "firefox-esr is not installed";
    const std::string profile = testsupport::firefoxProfile(home());
    mkdir(profile);
    writeFile(home() + "/Library/Application Support/Firefox/profiles.ini",
              "[Profile0]\nName=default-release\nIsRelative=1\nPath=Profiles/"
              "b2.default-release\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n");
    auto visit = [&](const std::string& url) {
        return run({firefox, "--headless", "--no-remote", "--profile", host(profile),
                    "--screenshot", host("/scratch/shot.png"), url});
    };
    // A session in Firefox: it loads the page, then says which downloads its list shows.
    auto listAfterVisiting = [&](const std::string& url) {
        const std::string scratch = host("/scratch");
        auto session = testsupport::askFirefox(
            firefox, host(profile),
            {"HOME=" + scratch, "XDG_CACHE_HOME=" + scratch + "/cache",
             "XDG_CONFIG_HOME=" + scratch + "/config", "XDG_DATA_HOME=" + scratch + "/data",
             "MOZ_CRASHREPORTER_DISABLE=1", "PATH=/usr/bin:/bin"},
            {testsupport::firefoxNavigate(url), testsupport::firefoxDownloadList()});
        EXPECT_EQ(session.failure, "");
        return session.answers.size() == 2 ? session.answers[1] : std::string("no list");
    };
    const std::string a = page("a.html"), b = page("b.html");
    ASSERT_EQ(visit(a).status, 0);
    const std::string places = profile + "/places.sqlite";
    ASSERT_EQ(pagesOf(places, "moz_places", a), Rows{{"1"}});
    // A download as Firefox records one in the store it wrote: the file's page with a download
    // visit (type 7), and its destination and state annotations; its list is built from them.
    const std::string zip = "https://files.example/archive.zip";
    writeFile(home() + "/Downloads/archive.zip", "zip");
    testsupport::makeDatabase(
        places,
        "insert or ignore into moz_origins(prefix, host, frecency) values('https://', "
        "'files.example', 1);"
        "insert into moz_places(url, title, rev_host, visit_count, frecency, last_visit_date, "
        "guid, origin_id) values('" + zip + "', 'archive.zip', 'elpmaxe.selif.', 0, 0, "
        "1700000002000000, 'dlguid000001', (select id from moz_origins where host = "
        "'files.example'));"
        "insert into moz_historyvisits(from_visit, place_id, visit_date, visit_type, session) "
        "values(0, (select id from moz_places where url = '" + zip + "'), 1700000002000000, 7, 0);"
        "insert or ignore into moz_anno_attributes(name) values('downloads/destinationFileURI');"
        "insert or ignore into moz_anno_attributes(name) values('downloads/metaData');"
        "insert into moz_annos(place_id, anno_attribute_id, content, dateAdded, lastModified) "
        "values((select id from moz_places where url = '" + zip + "'), (select id from "
        "moz_anno_attributes where name = 'downloads/destinationFileURI'), 'file://" +
            home() + "/Downloads/archive.zip', 1700000002000000, 1700000002000000);"
        "insert into moz_annos(place_id, anno_attribute_id, content, dateAdded, lastModified) "
        "values((select id from moz_places where url = '" + zip + "'), (select id from "
        "moz_anno_attributes where name = 'downloads/metaData'), "
        "'{\"state\":1,\"deleted\":false,\"endTime\":1700000002000,\"fileSize\":3}', "
        "1700000002000000, 1700000002000000);");
    const std::string listed = listAfterVisiting(b);
    ASSERT_NE(listed.find(zip + " " + home() + "/Downloads/archive.zip"), std::string::npos)
        << listed;
    auto scanned = scanFirefox();
    FilePtr downloads = item(*scanned, Kind::Download);
    ASSERT_EQ(downloads->childrens.size(), 1u);
    tick(downloads, {0});
    cleanVisitsOf(scanned, a, &PrivacyCleanService::cleanFirefox);

    const std::string c = page("c.html");
    // Firefox's list, on the cleaned store, no longer shows the download.
    EXPECT_EQ(listAfterVisiting(c), "{\"value\":[]}");
    EXPECT_EQ(testsupport::queryDatabase(places, "pragma integrity_check"), Rows{{"ok"}});
    EXPECT_EQ(testsupport::queryDatabase(
                  places, "select count(*) from moz_historyvisits join moz_places on "
                          "moz_places.id = place_id where url = '" + a + "'"),
              Rows{{"0"}});
    EXPECT_EQ(pagesOf(places, "moz_places", b), Rows{{"1"}});
    EXPECT_EQ(pagesOf(places, "moz_places", c), Rows{{"1"}});
    // Its page, download visit and annotations are gone.
    EXPECT_EQ(pagesOf(places, "moz_places", zip), Rows{{"0"}});
    EXPECT_EQ(testsupport::queryDatabase(places, "select count(*) from moz_historyvisits where "
                                                 "visit_type = 7"),
              Rows{{"0"}});
    EXPECT_EQ(testsupport::queryDatabase(places, "select count(*) from moz_annos"), Rows{{"0"}});
    EXPECT_TRUE(exists(home() + "/Downloads/archive.zip"));  // the history row only
    // Every table of the store Firefox made is known, and none names a removed row.
    testsupport::expectNoDanglingReferences(places, testsupport::firefoxPlacesReferences(),
                                            testsupport::firefoxPlacesFreeTables());
}

}  // namespace browserrestarttest
