#include "tests/support/SafariStores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/Foundation/FileSystemRoot.h"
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
    std::filesystem::create_directories(platform::toHostPath(safariFolder(home)));
    makeDatabase(safariHistory(home), std::string(kSafariHistoryTables) + rows);
}

void makeSampleSafariHistory(const std::string& home) {
    makeSafariHistory(home,
                      "insert into history_items values(1, 'https://one.example/a', 'One');"
                      "insert into history_items values(2, 'https://two.example/', null);"
                      "insert into history_visits values(20, 2, null);"
                      "insert into history_visits values(21, 1, 100.25);"
                      "insert into history_visits values(22, 1, 50);");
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
    if (!bytes || !(out << *bytes)) ADD_FAILURE() << "cannot write " << safariDownloads(home);
}

}  // namespace testsupport
