/*
 * Creates Chrome and Firefox profiles under a test's home folder, with the browsers' table layouts
 * and a small set of known rows. The make...Stores functions create empty databases from the
 * schema constants; the makeSample... functions call them first and then run inserts against the
 * same paths, so the tables must exist before the rows. The chrome... row builders only return SQL
 * text, which lets a test join several rows into one makeDatabase call. Paths are logical ones
 * below `home`, and `folder` and `file` turn them into host paths. Ids, times and file names in
 * the rows refer to each other, so a change to one often needs a change to its partners.
 */
#include "tests/support/BrowserStores.h"

#include <filesystem>
#include <fstream>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/System/UserIdentity.h"
#include "tests/support/SqliteDatabase.h"

namespace testsupport {
namespace {

// Creates the missing parents too, and a folder that already exists is no error.
void folder(const std::string& logical) {
    std::filesystem::create_directories(platform::toHostPath(logical));
}

// Replaces the contents of an existing file, since an ofstream truncates by default. The parent
// folders are created first because opening a stream does not create them.
void file(const std::string& logical, const std::string& contents) {
    std::filesystem::path host = platform::toHostPath(logical);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream out(host, std::ios::binary);
    // A failed open leaves the stream in a failed state, so the insertion fails as well and both
    // end up in this report. The failure is not fatal, and the sample goes on being built.
    if (!(out << contents)) ADD_FAILURE() << "cannot write " << logical;
}

// The tables as Chromium 156.0.8078.149 and Firefox ESR 153.9.0 write them: the `sqlite3
// .schema` of History and places.sqlite whole (SQLite's own tables left out), of the other
// stores the tables read and written.
constexpr const char* kChromeHistory =
    "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
    "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT,url LONGVARCHAR,title "
    "LONGVARCHAR,visit_count INTEGER DEFAULT 0 NOT NULL,typed_count INTEGER DEFAULT 0 NOT "
    "NULL,last_visit_time INTEGER NOT NULL,hidden INTEGER DEFAULT 0 NOT NULL);"
    "CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT,url INTEGER NOT NULL,visit_time "
    "INTEGER NOT NULL,from_visit INTEGER,external_referrer_url TEXT,transition INTEGER "
    "DEFAULT 0 NOT NULL,segment_id INTEGER,visit_duration INTEGER DEFAULT 0 NOT "
    "NULL,incremented_omnibox_typed_score BOOLEAN DEFAULT FALSE NOT NULL,opener_visit "
    "INTEGER,originator_cache_guid TEXT,originator_visit_id INTEGER,originator_from_visit "
    "INTEGER,originator_opener_visit INTEGER,is_known_to_sync BOOLEAN DEFAULT FALSE NOT "
    "NULL,consider_for_ntp_most_visited BOOLEAN DEFAULT FALSE NOT NULL,visited_link_id "
    "INTEGER DEFAULT 0 NOT NULL,app_id TEXT);"
    "CREATE TABLE visit_source(id INTEGER PRIMARY KEY,source INTEGER NOT NULL);"
    "CREATE INDEX visits_url_index ON visits (url);"
    "CREATE INDEX visits_from_index ON visits (from_visit);"
    "CREATE INDEX visits_time_index ON visits (visit_time);"
    "CREATE INDEX visits_originator_id_index ON visits (originator_visit_id);"
    "CREATE TABLE keyword_search_terms (keyword_id INTEGER NOT NULL,url_id INTEGER NOT "
    "NULL,term LONGVARCHAR NOT NULL,normalized_term LONGVARCHAR NOT NULL);"
    "CREATE INDEX keyword_search_terms_index1 ON keyword_search_terms (keyword_id, "
    "normalized_term);"
    "CREATE INDEX keyword_search_terms_index2 ON keyword_search_terms (url_id);"
    "CREATE INDEX keyword_search_terms_index3 ON keyword_search_terms (term);"
    "CREATE TABLE downloads (id INTEGER PRIMARY KEY,guid VARCHAR NOT NULL,current_path "
    "LONGVARCHAR NOT NULL,target_path LONGVARCHAR NOT NULL,start_time INTEGER NOT "
    "NULL,received_bytes INTEGER NOT NULL,total_bytes INTEGER NOT NULL,state INTEGER NOT "
    "NULL,danger_type INTEGER NOT NULL,interrupt_reason INTEGER NOT NULL,hash BLOB NOT "
    "NULL,end_time INTEGER NOT NULL,opened INTEGER NOT NULL,last_access_time INTEGER NOT "
    "NULL,transient INTEGER NOT NULL,referrer VARCHAR NOT NULL,site_url VARCHAR NOT "
    "NULL,embedder_download_data VARCHAR NOT NULL,tab_url VARCHAR NOT NULL,tab_referrer_url "
    "VARCHAR NOT NULL,http_method VARCHAR NOT NULL,by_ext_id VARCHAR NOT NULL,by_ext_name "
    "VARCHAR NOT NULL,by_web_app_id VARCHAR NOT NULL,etag VARCHAR NOT NULL,last_modified "
    "VARCHAR NOT NULL,mime_type VARCHAR(255) NOT NULL,original_mime_type VARCHAR(255) NOT "
    "NULL);"
    "CREATE TABLE downloads_url_chains (id INTEGER NOT NULL,chain_index INTEGER NOT NULL,url "
    "LONGVARCHAR NOT NULL, PRIMARY KEY (id, chain_index) );"
    "CREATE TABLE downloads_slices (download_id INTEGER NOT NULL,offset INTEGER NOT "
    "NULL,received_bytes INTEGER NOT NULL,finished INTEGER NOT NULL DEFAULT 0,PRIMARY KEY "
    "(download_id, offset) );"
    "CREATE TABLE segments (id INTEGER PRIMARY KEY,name VARCHAR,url_id INTEGER NON NULL);"
    "CREATE INDEX segments_name ON segments(name);"
    "CREATE INDEX segments_url_id ON segments(url_id);"
    "CREATE TABLE segment_usage (id INTEGER PRIMARY KEY,segment_id INTEGER NOT NULL,time_slot "
    "INTEGER NOT NULL,visit_count INTEGER DEFAULT 0 NOT NULL);"
    "CREATE INDEX segment_usage_time_slot_segment_id ON segment_usage(time_slot, segment_id);"
    "CREATE INDEX segments_usage_seg_id ON segment_usage(segment_id);"
    "CREATE TABLE content_annotations(visit_id INTEGER PRIMARY KEY,visibility_score "
    "NUMERIC,floc_protected_score NUMERIC,categories VARCHAR,page_topics_model_version "
    "INTEGER,annotation_flags INTEGER NOT NULL,entities VARCHAR,related_searches "
    "VARCHAR,search_normalized_url VARCHAR,search_terms LONGVARCHAR,alternative_title "
    "VARCHAR,page_language VARCHAR,password_state INTEGER DEFAULT 0 NOT "
    "NULL,has_url_keyed_image BOOLEAN NOT NULL);"
    "CREATE TABLE context_annotations(visit_id INTEGER PRIMARY KEY,context_annotation_flags "
    "INTEGER NOT NULL,duration_since_last_visit INTEGER,page_end_reason "
    "INTEGER,total_foreground_duration INTEGER,browser_type INTEGER DEFAULT 0 NOT "
    "NULL,window_id INTEGER DEFAULT -1 NOT NULL,tab_id INTEGER DEFAULT -1 NOT NULL,task_id "
    "INTEGER DEFAULT -1 NOT NULL,root_task_id INTEGER DEFAULT -1 NOT NULL,parent_task_id "
    "INTEGER DEFAULT -1 NOT NULL,response_code INTEGER DEFAULT 0 NOT NULL);"
    "CREATE TABLE clusters(cluster_id INTEGER PRIMARY KEY "
    "AUTOINCREMENT,should_show_on_prominent_ui_surfaces BOOLEAN NOT NULL,label VARCHAR NOT "
    "NULL,raw_label VARCHAR NOT NULL,triggerability_calculated BOOLEAN NOT "
    "NULL,originator_cache_guid TEXT NOT NULL,originator_cluster_id INTEGER NOT NULL);"
    "CREATE TABLE clusters_and_visits(cluster_id INTEGER NOT NULL,visit_id INTEGER NOT "
    "NULL,score NUMERIC DEFAULT 0 NOT NULL,engagement_score NUMERIC DEFAULT 0 NOT "
    "NULL,url_for_deduping LONGVARCHAR NOT NULL,normalized_url LONGVARCHAR NOT "
    "NULL,url_for_display LONGVARCHAR NOT NULL,interaction_state INTEGER DEFAULT 0 NOT "
    "NULL,PRIMARY KEY(cluster_id,visit_id))WITHOUT ROWID;"
    "CREATE INDEX clusters_for_visit ON clusters_and_visits(visit_id);"
    "CREATE TABLE cluster_keywords(cluster_id INTEGER NOT NULL,keyword VARCHAR NOT NULL,type "
    "INTEGER NOT NULL,score NUMERIC NOT NULL,collections VARCHAR NOT NULL);"
    "CREATE INDEX cluster_keywords_cluster_id_index ON cluster_keywords(cluster_id);"
    "CREATE TABLE cluster_visit_duplicates(visit_id INTEGER NOT NULL,duplicate_visit_id "
    "INTEGER NOT NULL,PRIMARY KEY(visit_id,duplicate_visit_id))WITHOUT ROWID;"
    "CREATE TABLE visited_links(id INTEGER PRIMARY KEY AUTOINCREMENT,link_url_id INTEGER NOT "
    "NULL,top_level_url LONGVARCHAR NOT NULL,frame_url LONGVARCHAR NOT NULL,visit_count "
    "INTEGER DEFAULT 0 NOT NULL);"
    "CREATE INDEX visited_links_index ON visited_links (link_url_id, top_level_url, "
    "frame_url);"
    "CREATE TABLE history_sync_metadata (storage_key INTEGER PRIMARY KEY NOT NULL, value "
    "BLOB);"
    "CREATE TABLE journeys (journey_id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, emoji "
    "TEXT, overview TEXT, short_overview TEXT, creation_time_micros INTEGER NOT NULL);"
    "CREATE INDEX journeys_creation_time_idx ON journeys (creation_time_micros);"
    "CREATE TABLE journey_history_entries (journey_id TEXT NOT NULL, visit_timestamp_micros "
    "INTEGER NOT NULL, PRIMARY KEY (journey_id, visit_timestamp_micros)) WITHOUT ROWID;"
    "CREATE INDEX journey_history_entries_timestamp_idx ON journey_history_entries "
    "(visit_timestamp_micros);"
    "CREATE TABLE journey_continuation_queries (id INTEGER PRIMARY KEY, journey_id TEXT NOT "
    "NULL, title TEXT NOT NULL, prompt TEXT NOT NULL);"
    "CREATE INDEX journey_continuation_queries_journey_id_idx ON journey_continuation_queries "
    "(journey_id);"
    "CREATE TABLE journey_sync_metadata (storage_key TEXT PRIMARY KEY NOT NULL, value BLOB "
    "NOT NULL);"
    "CREATE INDEX urls_url_index ON urls (url);";
// chromeCookie fills this table by position, with one value for each of its 20 columns, so a
// column added, dropped or moved here needs the same change there. The unique index covers host,
// name, path, scheme and port among others, but no time column.
constexpr const char* kChromeCookies =
    "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
    "CREATE TABLE cookies(creation_utc INTEGER NOT NULL,host_key TEXT NOT NULL,"
    "top_frame_site_key TEXT NOT NULL,name TEXT NOT NULL,value TEXT NOT NULL,"
    "encrypted_value BLOB NOT NULL,path TEXT NOT NULL,expires_utc INTEGER NOT NULL,"
    "is_secure INTEGER NOT NULL,is_httponly INTEGER NOT NULL,last_access_utc INTEGER NOT NULL,"
    "has_expires INTEGER NOT NULL,is_persistent INTEGER NOT NULL,priority INTEGER NOT NULL,"
    "samesite INTEGER NOT NULL,source_scheme INTEGER NOT NULL,source_port INTEGER NOT NULL,"
    "last_update_utc INTEGER NOT NULL,source_type INTEGER NOT NULL,"
    "has_cross_site_ancestor INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX cookies_unique_index ON cookies(host_key, top_frame_site_key,"
    " has_cross_site_ancestor, name, path, source_scheme, source_port);";
// The UNIQUE clause spans origin, both element names, user name and realm; two rows that differ
// only in password or date collide. `id` stands in the middle of the column list and is assigned
// by SQLite when an insert leaves it out.
constexpr const char* kChromeLogins =
    "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
    "CREATE TABLE logins (origin_url VARCHAR NOT NULL, action_url VARCHAR, username_element "
    "VARCHAR, username_value VARCHAR, password_element VARCHAR, password_value BLOB, "
    "submit_element VARCHAR, signon_realm VARCHAR NOT NULL, date_created INTEGER NOT NULL, "
    "blacklisted_by_user INTEGER NOT NULL, scheme INTEGER NOT NULL, password_type INTEGER, "
    "times_used INTEGER, form_data BLOB, display_name VARCHAR, icon_url VARCHAR, federation_url "
    "VARCHAR, skip_zero_click INTEGER, generation_upload_status INTEGER, possible_username_pairs "
    "BLOB, id INTEGER PRIMARY KEY AUTOINCREMENT, date_last_used INTEGER NOT NULL DEFAULT 0, "
    "moving_blocked_for BLOB, date_password_modified INTEGER NOT NULL DEFAULT 0, sender_email "
    "VARCHAR, sender_name VARCHAR, date_received INTEGER, sharing_notification_displayed INTEGER "
    "NOT NULL DEFAULT 0, keychain_identifier BLOB, sender_profile_image_url VARCHAR, "
    "date_last_filled INTEGER NOT NULL DEFAULT 0, actor_login_approved INTEGER NOT NULL DEFAULT "
    "0, UNIQUE (origin_url, username_element, username_value, password_element, signon_realm));"
    "CREATE INDEX logins_signon ON logins (signon_realm);";
// The primary key is the pair of name and value, so one form field can have many remembered values
// but each value only once. makeSampleChrome inserts by position here, so the order of the six
// columns matters.
constexpr const char* kChromeWebData =
    "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
    "CREATE TABLE autofill (name VARCHAR, value VARCHAR, value_lower VARCHAR, date_created "
    "INTEGER DEFAULT 0, date_last_used INTEGER DEFAULT 0, count INTEGER DEFAULT 1, PRIMARY KEY "
    "(name, value));"
    "CREATE INDEX autofill_name ON autofill(name);";

// moz_historyvisits, moz_annos and moz_keywords hold a moz_places id in place_id without a
// declared foreign key, so SQLite itself lets such rows outlive their place. The two _extra tables
// do declare ON DELETE CASCADE, which works only on a connection that has foreign keys switched
// on. The guid index is unique, so sample places need different guids; the url_hash index is not,
// and rows may share its default 0.
constexpr const char* kFirefoxPlaces =
    "CREATE TABLE moz_origins ( id INTEGER PRIMARY KEY, prefix TEXT NOT NULL, host TEXT NOT "
    "NULL, frecency INTEGER NOT NULL, recalc_frecency INTEGER NOT NULL DEFAULT 0, "
    "alt_frecency INTEGER, recalc_alt_frecency INTEGER NOT NULL DEFAULT 0, block_until_ms "
    "INTEGER, block_pages_until_ms INTEGER, UNIQUE (prefix, host) );"
    "CREATE TABLE moz_places (   id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, "
    "rev_host LONGVARCHAR, visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL, "
    "typed INTEGER DEFAULT 0 NOT NULL, frecency INTEGER DEFAULT -1 NOT NULL, last_visit_date "
    "INTEGER , guid TEXT, foreign_count INTEGER DEFAULT 0 NOT NULL, url_hash INTEGER DEFAULT "
    "0 NOT NULL , description TEXT, preview_image_url TEXT, site_name TEXT, origin_id INTEGER "
    "REFERENCES moz_origins(id), recalc_frecency INTEGER NOT NULL DEFAULT 0, alt_frecency "
    "INTEGER, recalc_alt_frecency INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE moz_places_extra (  place_id INTEGER PRIMARY KEY NOT NULL, sync_json TEXT, "
    "FOREIGN KEY (place_id) REFERENCES moz_places(id) ON DELETE CASCADE );"
    "CREATE INDEX moz_places_url_hashindex ON moz_places (url_hash);"
    "CREATE INDEX moz_places_hostindex ON moz_places (rev_host);"
    "CREATE INDEX moz_places_visitcount ON moz_places (visit_count);"
    "CREATE INDEX moz_places_frecencyindex ON moz_places (frecency);"
    "CREATE INDEX moz_places_lastvisitdateindex ON moz_places (last_visit_date);"
    "CREATE UNIQUE INDEX moz_places_guid_uniqueindex ON moz_places (guid);"
    "CREATE INDEX moz_places_originidindex ON moz_places (origin_id);"
    "CREATE INDEX moz_places_altfrecencyindex ON moz_places (alt_frecency);"
    "CREATE TABLE moz_historyvisits (  id INTEGER PRIMARY KEY, from_visit INTEGER, place_id "
    "INTEGER, visit_date INTEGER, visit_type INTEGER, session INTEGER, source INTEGER DEFAULT "
    "0 NOT NULL, triggeringPlaceId INTEGER);"
    "CREATE TABLE moz_historyvisits_extra (  visit_id INTEGER PRIMARY KEY NOT NULL, sync_json "
    "TEXT, FOREIGN KEY (visit_id) REFERENCES moz_historyvisits(id) ON   DELETE CASCADE);"
    "CREATE INDEX moz_historyvisits_placedateindex ON moz_historyvisits (place_id, "
    "visit_date);"
    "CREATE INDEX moz_historyvisits_fromindex ON moz_historyvisits (from_visit);"
    "CREATE INDEX moz_historyvisits_dateindex ON moz_historyvisits (visit_date);"
    "CREATE TABLE moz_inputhistory (  place_id INTEGER NOT NULL, input LONGVARCHAR NOT NULL, "
    "use_count INTEGER, PRIMARY KEY (place_id, input));"
    "CREATE TABLE moz_bookmarks_deleted (  guid TEXT PRIMARY KEY, dateRemoved INTEGER NOT "
    "NULL DEFAULT 0);"
    "CREATE TABLE moz_keywords (  id INTEGER PRIMARY KEY AUTOINCREMENT, keyword TEXT UNIQUE, "
    "place_id INTEGER, post_data TEXT);"
    "CREATE UNIQUE INDEX moz_keywords_placepostdata_uniqueindex ON moz_keywords (place_id, "
    "post_data);"
    "CREATE TABLE moz_anno_attributes (  id INTEGER PRIMARY KEY, name VARCHAR(32) UNIQUE NOT "
    "NULL);"
    "CREATE TABLE moz_annos (  id INTEGER PRIMARY KEY, place_id INTEGER NOT NULL, "
    "anno_attribute_id INTEGER, content LONGVARCHAR, flags INTEGER DEFAULT 0, expiration "
    "INTEGER DEFAULT 0, type INTEGER DEFAULT 0, dateAdded INTEGER DEFAULT 0, lastModified "
    "INTEGER DEFAULT 0);"
    "CREATE UNIQUE INDEX moz_annos_placeattributeindex ON moz_annos (place_id, "
    "anno_attribute_id);"
    "CREATE TABLE moz_items_annos (  id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL, "
    "anno_attribute_id INTEGER, content LONGVARCHAR, flags INTEGER DEFAULT 0, expiration "
    "INTEGER DEFAULT 0, type INTEGER DEFAULT 0, dateAdded INTEGER DEFAULT 0, lastModified "
    "INTEGER DEFAULT 0);"
    "CREATE UNIQUE INDEX moz_items_annos_itemattributeindex ON moz_items_annos (item_id, "
    "anno_attribute_id);"
    "CREATE TABLE moz_meta (key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE moz_places_metadata (id INTEGER PRIMARY KEY, place_id INTEGER NOT NULL, "
    "referrer_place_id INTEGER, created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT "
    "NULL DEFAULT 0, total_view_time INTEGER NOT NULL DEFAULT 0, typing_time INTEGER NOT NULL "
    "DEFAULT 0, key_presses INTEGER NOT NULL DEFAULT 0, scrolling_time INTEGER NOT NULL "
    "DEFAULT 0, scrolling_distance INTEGER NOT NULL DEFAULT 0, document_type INTEGER NOT NULL "
    "DEFAULT 0, search_query_id INTEGER, FOREIGN KEY (place_id) REFERENCES moz_places(id) ON "
    "DELETE CASCADE, FOREIGN KEY (referrer_place_id) REFERENCES moz_places(id) ON DELETE "
    "CASCADE, FOREIGN KEY(search_query_id) REFERENCES moz_places_metadata_search_queries(id) "
    "ON DELETE CASCADE CHECK(place_id != referrer_place_id) );"
    "CREATE UNIQUE INDEX moz_places_metadata_placecreated_uniqueindex ON moz_places_metadata "
    "(place_id, created_at);"
    "CREATE INDEX moz_places_metadata_referrerindex ON moz_places_metadata "
    "(referrer_place_id);"
    "CREATE TABLE moz_places_metadata_search_queries ( id INTEGER PRIMARY KEY, terms TEXT NOT "
    "NULL UNIQUE );"
    "CREATE TABLE moz_previews_tombstones (   hash TEXT PRIMARY KEY ) WITHOUT ROWID;"
    "CREATE TABLE moz_newtab_story_click (   feature TEXT NOT NULL,   timestamp_s INTEGER NOT "
    "NULL,   card_format_enum INTEGER NOT NULL,   position INTEGER NOT NULL,   "
    "section_position INTEGER NOT NULL,   feature_value REAL NOT NULL DEFAULT 1 );"
    "CREATE TABLE moz_newtab_story_impression (   feature TEXT NOT NULL,   timestamp_s "
    "INTEGER NOT NULL,   card_format_enum INTEGER NOT NULL,   position INTEGER NOT NULL,   "
    "section_position INTEGER NOT NULL,   feature_value REAL NOT NULL DEFAULT 1 );"
    "CREATE INDEX moz_newtab_story_click_newtab_click_timestampindex ON "
    "moz_newtab_story_click (timestamp_s);"
    "CREATE INDEX moz_newtab_story_impression_newtab_impression_timestampindex ON "
    "moz_newtab_story_impression (timestamp_s);"
    "CREATE TABLE moz_newtab_shortcuts_interaction (   id INTEGER PRIMARY KEY,   place_id "
    "INTEGER NOT NULL REFERENCES moz_places(id) ON DELETE CASCADE,   event_type INTEGER NOT "
    "NULL,   timestamp_s INTEGER NOT NULL,   pinned INTEGER NOT NULL CHECK (pinned IN (0, "
    "1)),   tile_position INTEGER NOT NULL);"
    "CREATE INDEX moz_newtab_shortcuts_interaction_timestampindex ON "
    "moz_newtab_shortcuts_interaction (timestamp_s);"
    "CREATE INDEX moz_newtab_shortcuts_interaction_placeidindex ON "
    "moz_newtab_shortcuts_interaction (place_id);";
// Kept apart from kFirefoxPlaces so that a places.sqlite without the bookmarks table can be made
// as well. `fk` holds the id of the bookmarked moz_places row.
constexpr const char* kFirefoxBookmarks =
    "CREATE TABLE moz_bookmarks (  id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT "
    "NULL, parent INTEGER, position INTEGER, title LONGVARCHAR, keyword_id INTEGER, "
    "folder_type TEXT, dateAdded INTEGER, lastModified INTEGER, guid TEXT, syncStatus INTEGER "
    "NOT NULL DEFAULT 0, syncChangeCounter INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX moz_bookmarks_itemindex ON moz_bookmarks (fk, type);"
    "CREATE INDEX moz_bookmarks_parentindex ON moz_bookmarks (parent, position);"
    "CREATE INDEX moz_bookmarks_itemlastmodifiedindex ON moz_bookmarks (fk, lastModified);"
    "CREATE INDEX moz_bookmarks_dateaddedindex ON moz_bookmarks (dateAdded);"
    "CREATE UNIQUE INDEX moz_bookmarks_guid_uniqueindex ON moz_bookmarks (guid);";
// No baseDomain: Firefox has not written one for years.
constexpr const char* kFirefoxCookies =
    "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT "
    "'', name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, "
    "creationTime INTEGER, isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER "
    "DEFAULT 0, sameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0, "
    "isPartitionedAttributeSet INTEGER DEFAULT 0, updateTime INTEGER, CONSTRAINT moz_uniqueid "
    "UNIQUE (name, host, path, originAttributes));";
// Neither the index on fieldname nor any constraint is unique apart from the id, so the same field
// and value may occur in several rows.
constexpr const char* kFirefoxFormHistory =
    "CREATE TABLE moz_formhistory (id INTEGER PRIMARY KEY, fieldname TEXT NOT NULL, value TEXT "
    "NOT NULL, timesUsed INTEGER, firstUsed INTEGER, lastUsed INTEGER, guid TEXT);"
    "CREATE INDEX moz_formhistory_index ON moz_formhistory (fieldname);";

// Makes an SQL string literal: the text is put in single quotes and each single quote inside is
// doubled, so it's becomes 'it''s'. Empty text gives '', which is an empty string and not NULL.
// Without the doubling a quote in a title or path would end the literal early and break the
// statement.
std::string browserSqlText(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        out += ch;
        if (ch == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace

// Returns the insert for one row of urls. `id` is the primary key, which visits and search terms
// use to point at the page, so it must be new within the database.
std::string chromePage(std::int64_t id, const std::string& url, const std::string& title,
                       std::int64_t visitCount) {
    // last_visit_time is NOT NULL and has no default, so it has to be given, and it is 0 whatever
    // visits are added later. typed_count and hidden are left to their defaults of 0. visit_count
    // is taken as passed and is not derived from the visits table.
    return "insert into urls(id, url, title, visit_count, last_visit_time) values(" +
           std::to_string(id) + ", " + browserSqlText(url) + ", " + browserSqlText(title) + ", " +
           std::to_string(visitCount) + ", 0);";
}

// `page` is the id given to chromePage, because the url column of visits holds a number and not an
// address. The schema declares no foreign key for it, so a wrong id is accepted and leaves a visit
// without a page.
std::string chromeVisit(std::int64_t id, std::int64_t page, std::int64_t time) {
    // The transition value is the same for all visits made here. The other NOT NULL columns that
    // are not named, such as visit_duration, have defaults in the schema.
    return "insert into visits(id, url, visit_time, transition) values(" + std::to_string(id) +
           ", " + std::to_string(page) + ", " + std::to_string(time) + ", 805306368);";
}

// Returns the insert for one download. The same target goes into current_path and target_path, and
// it may be a plain path or a file URL, since it is stored as given.
std::string chromeDownload(std::int64_t id, const std::string& target, std::int64_t start) {
    // No column names are listed, so the values must follow the 28 columns of downloads in order.
    // After the start time come received_bytes 3 and total_bytes 3, then state 1. The 3 matches
    // the three bytes of "zip" that makeSampleChrome writes as the downloaded file. The guid is
    // built from the id, so download 7 gets guid-7.
    return "insert into downloads values(" + std::to_string(id) + ", 'guid-" +
           std::to_string(id) + "', " + browserSqlText(target) + ", " + browserSqlText(target) + ", " +
           std::to_string(start) +
           ", 3, 3, 1, 0, 0, x'', 0, 0, 0, 0, '', 'http://127.0.0.1/', '', '', '', 'GET', '', "
           "'', '', '', '', 'application/octet-stream', 'application/octet-stream');";
}

// Adds one address to the redirect chain of a download. `id` is the download's id and repeats for
// each step; only the pair of id and index is the primary key, so indexes must differ within one
// download.
std::string chromeDownloadChain(std::int64_t id, std::int64_t index, const std::string& url) {
    return "insert into downloads_url_chains values(" + std::to_string(id) + ", " +
           std::to_string(index) + ", " + browserSqlText(url) + ");";
}

// `created` fills the creation, last access and last update columns alike. Host is the only part
// of the unique index that varies, so two calls for the same host cannot go into one database.
std::string chromeCookie(const std::string& host, std::int64_t created) {
    // In column order: no top frame site, name a, an empty plain value with a three-byte blob as
    // the encrypted value, path /, and an expiry later than the sample's creation times. Then come
    // not secure and not HTTP-only, and further on port 80.
    return "insert into cookies values(" + std::to_string(created) + ", " + browserSqlText(host) +
           ", '', 'a', '', x'763130', '/', 13500000000000000, 0, 0, " + std::to_string(created) +
           ", 1, 1, 1, -1, 1, 80, " + std::to_string(created) + ", 0, 0);";
}

// Returns the insert for one saved login. The element names are fixed, so logins in one database
// must differ in origin, realm or user.
std::string chromeLogin(const std::string& origin, const std::string& realm,
                        const std::string& user, std::int64_t created) {
    // The columns are named because most of the table can be left out: the five that are NOT NULL
    // without a default are all listed here. `id` is not, so rows in a fresh database are numbered
    // 1, 2 and so on in insert order. The origin serves as the action address too.
    return "insert into logins(origin_url, action_url, username_element, username_value,"
           " password_element, password_value, signon_realm, date_created,"
           " blacklisted_by_user, scheme) values(" +
           browserSqlText(origin) + ", " + browserSqlText(origin) + ", 'user', " + browserSqlText(user) +
           ", 'pass', x'763130', " + browserSqlText(realm) + ", " + std::to_string(created) + ", 0, 0);";
}

// The folder that holds all Chrome profiles of a home, in the macOS layout. No slash is added at
// the end, so callers put one before the next part.
std::string chromeFolder(const std::string& home) {
    return home + "/Library/Application Support/Google/Chrome";
}
// For home /Users/a and name Default this gives /Users/a/Library/Application
// Support/Google/Chrome/Default. The path is only put together; nothing is created.
std::string chromeProfile(const std::string& home, const std::string& name) {
    return chromeFolder(home) + "/" + name;
}
// Firefox keeps its profiles one level below its own folder, in Profiles. The profiles.ini written
// by makeSampleFirefox lies beside that folder, not in it.
std::string firefoxProfiles(const std::string& home) {
    return home + "/Library/Application Support/Firefox/Profiles";
}
// `name` must be the folder's name on disk, as it also becomes the Path entry of profiles.ini.
std::string firefoxProfile(const std::string& home, const std::string& name) {
    return firefoxProfiles(home) + "/" + name;
}

// Makes the four databases with tables but no rows. The schemas say CREATE TABLE without IF NOT
// EXISTS, so the profile must not have these databases yet.
void makeChromeStores(const std::string& profile) {
    // The folder comes first because SQLite creates a missing database file but not a missing
    // folder.
    folder(profile);
    makeDatabase(profile + "/History",
                 kChromeHistory);
    makeDatabase(profile + "/Cookies",
                 kChromeCookies);
    makeDatabase(profile + "/Login Data",
                 kChromeLogins);
    makeDatabase(profile + "/Web Data",
                 kChromeWebData);
}

// Fills a new Chrome profile with linked rows for history, downloads, cookies, logins and form
// entries, plus a few files. It creates the stores itself, so calling makeChromeStores for the
// same profile beforehand would create the tables twice.
void makeSampleChrome(const std::string& home, const std::string& name) {
    const std::string profile = chromeProfile(home, name);
    makeChromeStores(profile);
    // Downloads belongs to the home and not to the profile, so two sample profiles in one home
    // share this folder and overwrite the same file in it.
    const std::string downloads = home + "/Downloads";
    // Page 1 has two visits, one second apart since Chromium counts microseconds, and a
    // visit_count of 2. Page 2 has an empty title and a visit at time 0. Page 3 has no visits, a
    // slash in its title and two search terms. Download 7 has a percent-encoded file URL as target
    // and a chain of two addresses, download 8 a plain path and a single address. All rows go in
    // with one call, after the tables were made above.
    makeDatabase(
        profile + "/History",
        chromePage(1, "https://one.example/a", "One", 2) +
            chromePage(2, "https://two.example/", "", 1) +
            chromePage(3, "https://find.example/?q=x", "find/Results", 0) +
            chromeVisit(30, 1, 13300000000000000) + chromeVisit(31, 1, 13300000001000000) +
            chromeVisit(32, 2, 0) +
            chromeDownload(7, "file://" + downloads + "/My%20File.zip", 13300000000000000) +
            chromeDownload(8, downloads + "/gone.pdf", 13200000000000000) +
            chromeDownloadChain(7, 0, "https://files.example/get?f=7") +
            chromeDownloadChain(7, 1, "https://cdn.example/My%20File.zip") +
            chromeDownloadChain(8, 0, "https://files.example/gone.pdf") +
            "insert into keyword_search_terms values(1, 3, 'x', 'x');"
            "insert into keyword_search_terms values(2, 3, 'y', 'y');");
    // This is the file of download 7, whose target spells the space as %20, so a reader must
    // decode the URL to find it. Nothing is written for gone.pdf, which leaves download 8 without
    // its file.
    file(downloads + "/My File.zip", "zip");
    // One host starts with a dot and the other does not, which covers both forms of host_key. The
    // second cookie was created 5 000 000 microseconds, or five seconds, after the first.
    makeDatabase(profile + "/Cookies",
                 chromeCookie(".example.com", 13300000000000000) +
                     chromeCookie("host.example", 13300000005000000));
    // The first origin has a path, /login, while its realm ends at the host, so the two columns
    // differ. The second login has an empty user name, and its origin and realm are equal. Both
    // carry the same date, so the date alone cannot tell them apart.
    makeDatabase(profile + "/Login Data",
                 chromeLogin("https://a.example/login", "https://a.example/", "alice",
                             13300000000000000) +
                     chromeLogin("https://b.example/", "https://b.example/", "",
                                 13300000000000000));
    // The third value is the lower-case form of the second, as the column value_lower asks: Paris,
    // France becomes paris, france. That value also holds a comma and a space, which matters to a
    // reader that splits its output at commas.
    makeDatabase(profile + "/Web Data",
                 "insert into autofill values('email', 'a@example.com', 'a@example.com',"
                 " 13300000000000000, 13300000000000000, 1);"
                 "insert into autofill values('city', 'Paris, France', 'paris, france',"
                 " 13300000000000000, 13300000000000000, 1);");
    // These two files have no database behind them, only plain text of 5 bytes and 1 byte. One
    // lies in a subfolder and the other directly in Local Storage, so a search has to cover both
    // levels to find 6 bytes.
    file(profile + "/Local Storage/leveldb/000003.log", "12345");
    file(profile + "/Local Storage/x.localstorage-journal", "j");
}

// Makes the three databases of a Firefox profile with tables but no rows. As with Chrome, the
// profile must not have them yet, because the schemas create their tables unconditionally.
void makeFirefoxStores(const std::string& profile, bool bookmarks) {
    folder(profile);
    // With `bookmarks` false the table moz_bookmarks is missing altogether, not just empty, so a
    // query that names it fails in SQLite. The std::string is needed because two C strings cannot
    // be joined with +.
    makeDatabase(profile + "/places.sqlite",
                 std::string(kFirefoxPlaces) + (bookmarks ? kFirefoxBookmarks : ""));
    makeDatabase(profile + "/cookies.sqlite",
                 kFirefoxCookies);
    makeDatabase(profile + "/formhistory.sqlite",
                 kFirefoxFormHistory);
}

// Returns the text of a logins.json whose array mixes one full entry with irregular ones. It is
// valid JSON throughout; only the shape of the entries varies.
std::string sampleLogins() {
    // The five members are a full login with id 1, an object with a hostname but no id, a bare
    // string, an object whose id is the text "2" and which has no hostname, and an object with
    // nothing but id 3. A reader must therefore check the type of each member and of its id before
    // using them. The adjacent raw strings form one literal without line breaks.
    return R"({"nextId":4,"logins":[)"
           R"({"id":1,"hostname":"https://a.example","formSubmitURL":"https://a.example/login",)"
           R"("timeCreated":1700000000123,"encryptedPassword":"c2VjcmV0"},)"
           R"({"hostname":"https://noid.example"},"not an object",)"
           R"({"id":"2","formSubmitURL":"https://text.example/"},{"id":3}],"version":3})";
}

// Fills a new Firefox profile with linked rows and files, and writes the profiles.ini of the home.
// `bookmarks` decides both whether the bookmarks table exists and whether a row goes into it.
void makeSampleFirefox(const std::string& home, const std::string& name, bool bookmarks) {
    const std::string profile = firefoxProfile(home, name);
    makeFirefoxStores(profile, bookmarks);
    const std::string downloads = home + "/Downloads";
    // Place 1 has two dated visits, and its last_visit_date equals the later one. Place 2 has null
    // for its title, its last visit and the date of visit 42. Place 3 is the target of bookmark 7
    // when there is one; that insert must depend on the same flag as the table. Annotations 50 and
    // 51 give place 1 a download target and its metadata, 52 gives place 2 only a target. The
    // 1.7e15 of row 50 is a whole number, so the INTEGER column stores it as 1700000000000000.
    makeDatabase(profile + "/places.sqlite",
                 "insert into moz_places(id, url, title, visit_count, last_visit_date, guid)"
                 " values(1, 'https://one.example/a', 'One', 2, 1700000000000000, 'g1');"
                 "insert into moz_places(id, url, title, visit_count, last_visit_date, guid)"
                 " values(2, 'https://two.example/', null, 1, null, 'g2');"
                 "insert into moz_places(id, url, title, visit_count, last_visit_date, guid)"
                 " values(3, 'https://kept.example/', 'Kept', 1, null, 'g3');"
                 "insert into moz_historyvisits(id, place_id, visit_date, visit_type)"
                 " values(40, 1, 1600000000000000, 1);"
                 "insert into moz_historyvisits(id, place_id, visit_date, visit_type)"
                 " values(41, 1, 1700000000000000, 1);"
                 "insert into moz_historyvisits(id, place_id, visit_date, visit_type)"
                 " values(42, 2, null, 1);"
                 "insert into moz_historyvisits(id, place_id, visit_date, visit_type)"
                 " values(43, 3, 1700000000000000, 1);" +
                     std::string(bookmarks ? "insert into moz_bookmarks(id, type, fk, parent,"
                                             " position) values(7, 1, 3, 3, 0);"
                                           : "") +
                     "insert into moz_anno_attributes values(1, 'downloads/destinationFileURI');"
                     "insert into moz_anno_attributes values(2, 'downloads/metaData');"
                     "insert into moz_annos(id, place_id, anno_attribute_id, content, dateAdded)"
                     " values(50, 1, 1, 'file://" +
                     downloads +
                     "/Report%20Final.pdf', 1.7e15);"
                     "insert into moz_annos(id, place_id, anno_attribute_id, content, dateAdded)"
                     " values(51, 1, 2, '{\"state\":1,\"endTime\":1700000000000}',"
                     " 1700000000000000);"
                     "insert into moz_annos(id, place_id, anno_attribute_id, content, dateAdded)"
                     " values(52, 2, 1, 'file://" +
                     downloads +
                     "/gone.zip', 1700000000000000);"
                     "insert into moz_keywords(id, keyword, place_id) values(60, 'kw', 1);");
    // The target of annotation 50 with %20 decoded to a space. gone.zip of annotation 52 is not
    // written, so that download has no file.
    file(downloads + "/Report Final.pdf", "pdf");
    // The columns are named, so those left out take their defaults, among them the empty
    // originAttributes, which is part of the unique constraint. The expiry is written with ten
    // digits and the other two times with sixteen, so the columns do not share one scale.
    makeDatabase(profile + "/cookies.sqlite",
                 "insert into moz_cookies(id, name, value, host, path, expiry, lastAccessed,"
                 " creationTime, isSecure, isHttpOnly) values(70, 'a', '1', '.example.com', '/',"
                 " 1800000000, 1700000000000000, 1700000000000000, 0, 0);");
    // A single entry under the field name searchbar-history, used once, with equal first and last
    // times.
    makeDatabase(profile + "/formhistory.sqlite",
                 "insert into moz_formhistory(id, fieldname, value, timesUsed, firstUsed,"
                 " lastUsed, guid) values(80, 'searchbar-history', 'x', 1, 1700000000000000,"
                 " 1700000000000000, 'f1');");
    // This store is a JSON file and not a database, so it is written here and makeFirefoxStores
    // does not create it.
    file(profile + "/logins.json", sampleLogins());
    // The list Firefox keeps beside its profiles folder.
    file(home + "/Library/Application Support/Firefox/profiles.ini",
         "[Profile0]\nName=default-release\nIsRelative=1\nPath=Profiles/" + name +
             "\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n");
    file(profile + "/storage/default/https+++one.example/ls/data.sqlite", "1234");
    // The second origin has its data under idb instead of ls, and only 1 byte of it, so the two
    // origins differ in both kind and size.
    file(profile + "/storage/default/https+++two.example/idb/x", "1");
}

}  // namespace testsupport
