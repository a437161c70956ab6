/*
 * Builds the Safari files that privacy tests scan: path helpers turn a home folder into logical
 * paths, and the writers convert these to host paths where they touch the disk themselves. History
 * is made by joining SQL text, tables first and then the inserts, and running it in one go;
 * downloads are a serialized property list.
 */
#include "tests/support/SafariStores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "tests/support/SqliteDatabase.h"

namespace testsupport {

std::string safariFolder(const std::string& home) {
    return home + "/Library/Safari";
}
std::string safariHistory(const std::string& home) {
    return safariFolder(home) + "/History.db";
}
std::string safariDownloads(const std::string& home) {
    return safariFolder(home) + "/Downloads.plist";
}
std::string safariCookies(const std::string& home) {
    return home + "/Library/Cookies/Cookies.binarycookies";
}

void makeSafariHistory(const std::string& home, const std::string& rows) {
    // SQLite creates a missing file but not its folder.
    std::filesystem::create_directories(platform::toHostPath(safariFolder(home)));
    makeDatabase(safariHistory(home), std::string(kSafariHistoryTables) + rows);
}

// The url goes between the quotes unescaped, so it must hold no apostrophe. x'' is an empty blob,
// which satisfies the column's NOT NULL.
std::string safariPage(int id, const std::string& url) {
    return "insert into history_items(id, url, visit_count, daily_visit_counts,"
           " should_recompute_derived_visit_counts, visit_count_score) values(" +
           std::to_string(id) + ", '" + url + "', 1, x'', 0, 0);";
}

std::string safariVisit(int id, int page, const std::string& time, const std::string& title) {
    return "insert into history_visits(id, history_item, visit_time, title) values(" +
           std::to_string(id) + ", " + std::to_string(page) + ", " + time + ", " + title + ");";
}

void makeSampleSafariHistory(const std::string& home) {
    // Page 1's later visit (time 100.25) is inserted before its earlier one (time 50), so
    // insertion order and time order differ.
    makeSafariHistory(home, safariPage(1, "https://one.example/a") +
                                safariPage(2, "https://two.example/") +
                                safariVisit(20, 2, "0", "null") +
                                safariVisit(21, 1, "100.25", "'One'") +
                                safariVisit(22, 1, "50", "'One before'"));
}

platform::PlistValue downloadEntry(const std::string& identifier, const std::string& path,
                                   std::optional<platform::Date> finished) {
    platform::PlistDict entry;
    if (!identifier.empty()) entry.set("DownloadEntryIdentifier", identifier);
    if (!path.empty()) entry.set("DownloadEntryPath", path);
    if (finished) entry.set("DownloadEntryDateFinishedKey", *finished);
    entry.set("DownloadEntryProgressTotalToLoad", platform::Int64(1000));
    return entry;
}

void writeSafariDownloads(const std::string& home, const platform::PlistArray& entries,
                          platform::PlistFormat format) {
    std::filesystem::create_directories(platform::toHostPath(safariFolder(home)));
    platform::PlistDict root;
    root.set("DownloadHistory", entries);
    root.set("DownloadHistoryVersion", platform::Int64(1));
    auto bytes = platform::serializePlist(root, format);
    std::ofstream out(platform::toHostPath(safariDownloads(home)), std::ios::binary);
    // One test covers three failures: entries that do not serialize, a file that does not open
    // (its stream refuses the write) and a failed write.
    if (!bytes || !(out << *bytes)) ADD_FAILURE() << "cannot write " << safariDownloads(home);
}

}  // namespace testsupport
