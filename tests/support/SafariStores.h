#pragma once
// Safari's stores under a test root, built the one way every privacy test uses: the visit
// history through SQLite, the download list as a property list, the other stores as files.
// Paths are logical, under "/Users/<login>".

#include <optional>
#include <string>

#include "Platform/Foundation/PropertyList.h"

namespace testsupport {

std::string safariFolder(const std::string& home);  // home + "/Library/Safari"
std::string safariHistory(const std::string& home);
std::string safariDownloads(const std::string& home);
std::string safariCookies(const std::string& home);  // home + "/Library/Cookies/..."

// The tables of Safari's history that the visit statement reads.
inline constexpr const char* kSafariHistoryTables =
    "create table history_items(id integer primary key, url text not null, title text);"
    "create table history_visits(id integer primary key, history_item integer not null,"
    " visit_time real);";

// History.db with the tables and the statements given (inserts).
void makeSafariHistory(const std::string& home, const std::string& rows);

// Two pages with ids 1 and 2 and three visits with ids 20, 21 and 22 (unlike any page id): page
// 1 "https://one.example/a" titled "One" has visits 21 (time 100.25) and 22 (time 50); page 2
// "https://two.example/" has no title and visit 20 without a time.
void makeSampleSafariHistory(const std::string& home);

// A download entry with the keys Safari writes; an empty value leaves the key out.
platform::PlistValue downloadEntry(const std::string& identifier, const std::string& path,
                                   std::optional<platform::Date> finished);

// Downloads.plist holding {"DownloadHistory": entries}.
void writeSafariDownloads(const std::string& home, const platform::PlistArray& entries,
                          platform::PlistFormat format);

}  // namespace testsupport
