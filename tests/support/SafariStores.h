#pragma once
// Safari's stores under a test root, built the one way every privacy test uses: the visit
// history through SQLite, the download list as a property list, the other stores as files.
// Paths are logical, under "/Users/<login>".

#include <optional>
#include <string>

#include "Platform/Encoding/PropertyList.h"

namespace testsupport {

std::string safariFolder(const std::string& home);  // home + "/Library/Safari"
std::string safariHistory(const std::string& home);
std::string safariDownloads(const std::string& home);
std::string safariCookies(const std::string& home);  // home + "/Library/Cookies/..."

// Safari's history tables as Safari creates them: the page in history_items, each visit (with
// its own title) in history_visits.
inline constexpr const char* kSafariHistoryTables =
    "CREATE TABLE history_items (id INTEGER PRIMARY KEY AUTOINCREMENT,url TEXT NOT NULL UNIQUE,"
    "domain_expansion TEXT NULL,visit_count INTEGER NOT NULL,daily_visit_counts BLOB NOT NULL,"
    "weekly_visit_counts BLOB NULL,autocomplete_triggers BLOB NULL,"
    "should_recompute_derived_visit_counts INTEGER NOT NULL,visit_count_score INTEGER NOT NULL,"
    "status_code INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE history_visits (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "history_item INTEGER NOT NULL REFERENCES history_items(id) ON DELETE CASCADE,"
    "visit_time REAL NOT NULL,title TEXT NULL,load_successful BOOLEAN NOT NULL DEFAULT 1,"
    "http_non_get BOOLEAN NOT NULL DEFAULT 0,synthesized BOOLEAN NOT NULL DEFAULT 0,"
    "redirect_source INTEGER NULL UNIQUE REFERENCES history_visits(id) ON DELETE CASCADE,"
    "redirect_destination INTEGER NULL UNIQUE REFERENCES history_visits(id) ON DELETE CASCADE,"
    "origin INTEGER NOT NULL DEFAULT 0,generation INTEGER NOT NULL DEFAULT 0,"
    "attributes INTEGER NOT NULL DEFAULT 0,score INTEGER NOT NULL DEFAULT 0);";

// History.db with the tables and the statements given (inserts). safariPage and safariVisit
// write the columns Safari fills for a page and a visit.
void makeSafariHistory(const std::string& home, const std::string& rows);
std::string safariPage(int id, const std::string& url);
// title "null" for none; the other arguments are SQL literals too.
std::string safariVisit(int id, int page, const std::string& time, const std::string& title);

// Two pages with ids 1 and 2 and three visits with ids 20, 21 and 22 (unlike any page id): page
// 1 "https://one.example/a" has visits 21 "One" (time 100.25) and 22 "One before" (time 50);
// page 2 "https://two.example/" has visit 20 without a title at time 0.
void makeSampleSafariHistory(const std::string& home);

// A download entry with the keys Safari writes; an empty value leaves the key out.
platform::PlistValue downloadEntry(const std::string& identifier, const std::string& path,
                                   std::optional<platform::Date> finished);

// Downloads.plist holding {"DownloadHistory": entries}.
void writeSafariDownloads(const std::string& home, const platform::PlistArray& entries,
                          platform::PlistFormat format);

}  // namespace testsupport
