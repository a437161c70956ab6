// After a clean, nothing left in a browser's store names a removed row: every reference of the
// real schemas (ids, and the addresses Chrome keeps of top-level pages) is checked, and every
// table of the schema is known to hold references or none.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Tessaly/Clean/PrivacyCleanService.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/SqliteDatabase.h"
#include "tests/support/StoreReferences.h"

using namespace browsertest;
using tessaly::PrivacyCleanService;
using Rows = std::vector<std::vector<std::string>>;

namespace {

class StoreReferencesTest : public BrowserFixture {
  protected:
    static void tickKeys(const FilePtr& kindItem, const std::set<std::string>& wanted) {
        std::vector<size_t> at;
        for (size_t i = 0; i < kindItem->childrens.size(); ++i)
            if (wanted.count(key(*kindItem->childrens[i]))) at.push_back(i);
        ASSERT_EQ(at.size(), wanted.size());
        tick(kindItem, at);
    }
};

TEST_F(StoreReferencesTest, ChromeLeavesNothingNamingARemovedVisitOrPage) {
    testsupport::makeSampleChrome(home());
    const std::string history = testsupport::chromeProfile(home()) + "/History";
    // Page 4 was reached from visit 32 of page 2 and opened by visit 31; its link was seen on
    // page 1, page 2's on page 4 and page 1's on page 2 (the link visit 30 went through).
    testsupport::makeDatabase(
        history,
        testsupport::chromePage(4, "https://four.example/", "Four", 1) +
            testsupport::chromeVisit(33, 4, 13300000002000000) +
            "update urls set typed_count = 2 where id = 1;"
            "update urls set typed_count = 1 where id = 4;"
            "update visits set from_visit = 32, opener_visit = 31, visited_link_id = 2 "
            "where id = 33;"
            "update visits set visited_link_id = 1, segment_id = 1 where id = 30;"
            "update visits set segment_id = 1 where id = 31;"
            "insert into visited_links values(1, 1, 'https://two.example/', '', 1);"
            "insert into visited_links values(2, 4, 'https://one.example/a', '', 1);"
            "insert into visited_links values(3, 2, 'https://four.example/', '', 1);"
            "insert into segments values(1, 'one.example/', 1);"
            "insert into segment_usage values(1, 1, 13300000000000000, 2);"
            "insert into visit_source values(31, 1);"
            "insert into context_annotations(visit_id, context_annotation_flags) values(31, 0);"
            "insert into clusters_and_visits(cluster_id, visit_id, url_for_deduping, "
            "normalized_url, url_for_display) values(1, 32, '', '', '');"
            "insert into cluster_visit_duplicates values(33, 32);");
    // One of page 1's two visits and page 2's only one, then page 1's last.
    for (const std::set<std::string>& visits :
         {std::set<std::string>{"31", "32"}, std::set<std::string>{"30"}}) {
        auto c = scanChrome();
        tickKeys(item(*c, Kind::Visit), visits);
        if (visits.count("31")) tickKeys(item(*c, Kind::Download), {"7"});
        auto [status, failed] = PrivacyCleanService::cleanChrome(c);
        EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
        testsupport::expectNoDanglingReferences(history, testsupport::chromeHistoryReferences(),
                                                testsupport::chromeHistoryFreeTables());
        EXPECT_EQ(testsupport::queryDatabase(
                      history, "select id from urls where typed_count > visit_count"),
                  Rows{});
        if (visits.count("31")) {
            EXPECT_EQ(testsupport::queryDatabase(
                          history, "select visit_count, typed_count from urls where id = 1"),
                      (Rows{{"1", "1"}}));
            EXPECT_EQ(testsupport::queryDatabase(history,
                                                 "select from_visit, opener_visit, "
                                                 "visited_link_id from visits where id = 33"),
                      (Rows{{"0", "0", "2"}}));
        }
    }
    EXPECT_EQ(testsupport::queryDatabase(history, "select id from urls order by id"),
              (Rows{{"3"}, {"4"}}));
    EXPECT_EQ(testsupport::queryDatabase(history, "select id from visited_links"), Rows{});
    EXPECT_EQ(testsupport::queryDatabase(history, "pragma integrity_check"), Rows{{"ok"}});
}

TEST_F(StoreReferencesTest, FirefoxLeavesNothingNamingARemovedVisitDownloadOrPage) {
    testsupport::makeSampleFirefox(home());
    const std::string places = testsupport::firefoxProfile(home()) + "/places.sqlite";
    // A download as Firefox records it: the file's page with a download visit (from visit 41)
    // and its two annotations; page 3 was reached from visit 42 and triggered by page 2.
    testsupport::makeDatabase(
        places,
        "insert into moz_places(id, url, title, visit_count, last_visit_date, guid)"
        " values(4, 'https://files.example/archive.zip', 'archive.zip', 0, 1700000002000000,"
        " 'g4');"
        "insert into moz_historyvisits(id, from_visit, place_id, visit_date, visit_type)"
        " values(44, 41, 4, 1700000002000000, 7);"
        "insert into moz_historyvisits(id, from_visit, place_id, visit_date, visit_type,"
        " triggeringPlaceId) values(45, 42, 3, 1700000003000000, 1, 2);"
        "insert into moz_historyvisits(id, from_visit, place_id, visit_date, visit_type)"
        " values(46, 44, 1, 1700000004000000, 1);"
        "insert into moz_historyvisits_extra values(44, '{}');"
        "insert into moz_annos(id, place_id, anno_attribute_id, content, dateAdded)"
        " values(53, 4, 1, 'file://" +
            home() +
            "/Downloads/archive.zip', 1700000002000000);"
            "insert into moz_annos(id, place_id, anno_attribute_id, content, dateAdded)"
            " values(54, 4, 2, '{\"state\":1,\"endTime\":1700000002000}', 1700000002000000);"
            "insert into moz_places_metadata(id, place_id, referrer_place_id) values(9, 4, 1);"
            // The folders the sample's bookmark lies in.
            "insert into moz_bookmarks(id, type, parent, position) values(1, 2, 0, 0);"
            "insert into moz_bookmarks(id, type, parent, position) values(3, 2, 1, 0);");
    writeFile(home() + "/Downloads/archive.zip", "zip");
    auto c = scanFirefox();
    tickKeys(item(*c, Kind::Download), {"53"});
    tickKeys(item(*c, Kind::Visit), {"42"});
    auto [status, failed] = PrivacyCleanService::cleanFirefox(c);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    testsupport::expectNoDanglingReferences(places, testsupport::firefoxPlacesReferences(),
                                            testsupport::firefoxPlacesFreeTables());
    // The download's visit and page went (Firefox lists downloads from them), and page 2 with
    // its only visit; the visits they led to came from none.
    EXPECT_EQ(testsupport::queryDatabase(places, "select id from moz_places order by id"),
              (Rows{{"1"}, {"3"}}));
    EXPECT_EQ(testsupport::queryDatabase(
                  places, "select id, from_visit, triggeringPlaceId from moz_historyvisits "
                          "where id in (45, 46) order by id"),
              (Rows{{"45", "0", "NULL"}, {"46", "0", "NULL"}}));
    EXPECT_EQ(testsupport::queryDatabase(places, "select count(*) from moz_historyvisits "
                                                 "where visit_type = 7"),
              Rows{{"0"}});
    EXPECT_EQ(testsupport::queryDatabase(places, "pragma integrity_check"), Rows{{"ok"}});
    EXPECT_TRUE(exists(home() + "/Downloads/archive.zip"));  // the history row only
}

// A download page with visits of its own stays, with its last visit counted again from them.
TEST_F(StoreReferencesTest, AFirefoxDownloadPageVisitedOtherwiseStays) {
    testsupport::makeSampleFirefox(home());
    const std::string places = testsupport::firefoxProfile(home()) + "/places.sqlite";
    testsupport::makeDatabase(places,
                              "insert into moz_historyvisits(id, place_id, visit_date, visit_type)"
                              " values(44, 1, 1800000000000000, 7);"
                              "update moz_places set last_visit_date = 1800000000000000"
                              " where id = 1;");
    auto c = scanFirefox();
    tickKeys(item(*c, Kind::Download), {"50"});
    PrivacyCleanService::cleanFirefox(c);
    EXPECT_EQ(testsupport::queryDatabase(
                  places, "select id from moz_historyvisits where place_id = 1 order by id"),
              (Rows{{"40"}, {"41"}}));
    EXPECT_EQ(testsupport::queryDatabase(
                  places, "select visit_count, last_visit_date from moz_places where id = 1"),
              (Rows{{"2", "1700000000000000"}}));
}

}  // namespace
