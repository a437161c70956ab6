/*
 * Holds, as data, which columns of Chrome's and Firefox's history stores name rows elsewhere, and
 * checks a store against such a list. Each browser has a pair of lists, its references and the
 * tables without any, and a caller hands one pair to expectNoDanglingReferences. That first looks
 * for tables in neither list, so that a table added to a schema has to be sorted into one of them,
 * and then runs one query for each reference.
 */
#include "tests/support/StoreReferences.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/SqliteDatabase.h"

namespace testsupport {

// In four columns of visits the value 0 stands for no row; in the other entries only null does.
// Most entries match a numeric id, but top_level_url is matched against the text in urls.url.
const std::vector<StoreReference>& chromeHistoryReferences() {
    // Built on the first call and kept, so callers may hold the returned reference.
    static const std::vector<StoreReference> references = {
        {"visits", "url", "urls", "id", ""},
        {"visits", "from_visit", "visits", "id", "0"},
        {"visits", "opener_visit", "visits", "id", "0"},
        {"visits", "segment_id", "segments", "id", "0"},
        {"visits", "visited_link_id", "visited_links", "id", "0"},
        {"visit_source", "id", "visits", "id", ""},
        {"keyword_search_terms", "url_id", "urls", "id", ""},
        {"segments", "url_id", "urls", "id", ""},
        {"segment_usage", "segment_id", "segments", "id", ""},
        {"content_annotations", "visit_id", "visits", "id", ""},
        {"context_annotations", "visit_id", "visits", "id", ""},
        {"clusters_and_visits", "visit_id", "visits", "id", ""},
        {"cluster_visit_duplicates", "visit_id", "visits", "id", ""},
        {"cluster_visit_duplicates", "duplicate_visit_id", "visits", "id", ""},
        {"cluster_keywords", "cluster_id", "clusters", "cluster_id", ""},
        {"visited_links", "link_url_id", "urls", "id", ""},
        {"visited_links", "top_level_url", "urls", "url", ""},
        {"downloads_url_chains", "id", "downloads", "id", ""},
        {"downloads_slices", "download_id", "downloads", "id", ""},
        {"journey_history_entries", "journey_id", "journeys", "journey_id", ""},
        {"journey_continuation_queries", "journey_id", "journeys", "journey_id", ""},
    };
    return references;
}

// A table that is only a target, such as urls, must be listed here, because the check collects
// known tables from the referencing side alone.
const std::vector<std::string>& chromeHistoryFreeTables() {
    static const std::vector<std::string> tables = {
        "meta",      "urls",     "history_sync_metadata", "journeys",
        "clusters",  "journey_sync_metadata", "downloads", "sqlite_sequence"};
    return tables;
}

// Here 0 stands for no row in two columns that point back into their own table: from_visit, and
// parent of moz_bookmarks.
const std::vector<StoreReference>& firefoxPlacesReferences() {
    static const std::vector<StoreReference> references = {
        {"moz_places", "origin_id", "moz_origins", "id", ""},
        {"moz_places_extra", "place_id", "moz_places", "id", ""},
        {"moz_historyvisits", "place_id", "moz_places", "id", ""},
        {"moz_historyvisits", "from_visit", "moz_historyvisits", "id", "0"},
        {"moz_historyvisits", "triggeringPlaceId", "moz_places", "id", ""},
        {"moz_historyvisits_extra", "visit_id", "moz_historyvisits", "id", ""},
        {"moz_inputhistory", "place_id", "moz_places", "id", ""},
        {"moz_keywords", "place_id", "moz_places", "id", ""},
        {"moz_annos", "place_id", "moz_places", "id", ""},
        {"moz_annos", "anno_attribute_id", "moz_anno_attributes", "id", ""},
        {"moz_items_annos", "item_id", "moz_bookmarks", "id", ""},
        {"moz_items_annos", "anno_attribute_id", "moz_anno_attributes", "id", ""},
        {"moz_places_metadata", "place_id", "moz_places", "id", ""},
        {"moz_places_metadata", "referrer_place_id", "moz_places", "id", ""},
        {"moz_places_metadata", "search_query_id", "moz_places_metadata_search_queries", "id", ""},
        {"moz_newtab_shortcuts_interaction", "place_id", "moz_places", "id", ""},
        {"moz_bookmarks", "fk", "moz_places", "id", ""},
        {"moz_bookmarks", "parent", "moz_bookmarks", "id", "0"},
    };
    return references;
}

// SQLite's own bookkeeping tables are listed too, since sqlite_master names them like the others.
const std::vector<std::string>& firefoxPlacesFreeTables() {
    static const std::vector<std::string> tables = {
        "moz_origins", "moz_bookmarks_deleted", "moz_anno_attributes", "moz_meta",
        "moz_places_metadata_search_queries", "moz_previews_tombstones", "moz_newtab_story_click",
        "moz_newtab_story_impression", "sqlite_sequence", "sqlite_stat1"};
    return tables;
}

// Uses EXPECT checks throughout, so one run reports every unknown table and every broken reference
// instead of stopping at the first.
void expectNoDanglingReferences(const std::string& store,
                                const std::vector<StoreReference>& references,
                                const std::vector<std::string>& free) {
    std::set<std::string> known(free.begin(), free.end());
    for (const auto& r : references) known.insert(r.table);
    for (const auto& row :
         queryDatabase(store, "select name from sqlite_master where type = 'table'"))
        EXPECT_TRUE(known.count(row.at(0))) << "a table of unknown references: " << row.at(0);
    for (const auto& r : references) {
        // For visits.from_visit this gives "select from_visit from visits where from_visit is not
        // null and from_visit not in (select id from visits)". The null test matters when the
        // target table is empty: "not in" an empty set is true even for null. Names go in
        // unquoted, so they must be plain identifiers.
        std::string sql = std::string("select ") + r.column + " from " + r.table + " where " +
                          r.column + " is not null and " + r.column + " not in (select " +
                          r.targetColumn + " from " + r.target + ")";
        // An empty `none` adds nothing; "0" adds "and from_visit <> 0", which lets rows without a
        // predecessor pass.
        if (*r.none) sql += std::string(" and ") + r.column + " <> " + r.none;
        EXPECT_EQ(queryDatabase(store, sql), std::vector<std::vector<std::string>>{})
            << r.table << "." << r.column << " names removed rows";
    }
}

}  // namespace testsupport
