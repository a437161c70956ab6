#pragma once
// The recently used lists under a test root: Finder's preferences with its recent folders, and
// shared file lists, as keyed archives made with the encoder or written by hand as XML. Paths
// are logical.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Encoding/KeyedArchive.h"
#include "Platform/Encoding/PropertyList.h"
#include "tests/support/TempRoot.h"

namespace testsupport {

std::string finderPreferences(const std::string& home);
std::string sharedFileListFolder(const std::string& home);

// The preferences with {"FXRecentFolders": folders} (none when nullopt) beside
// "ShowStatusBar" true, which a rewrite must keep.
void writeFinderPreferences(TempRoot& root, const std::optional<platform::PlistArray>& folders,
                            platform::PlistFormat format = platform::PlistFormat::Binary);
// A recent-folder entry {"name": name, "file-bookmark": data}.
platform::PlistValue recentFolder(const std::string& name);

// Bookmark data naming a logical path.
std::string bookmarkTo(const std::string& path);

// One entry of a shared file list; an unset member leaves its key out. Every entry also has
// "visibility" 0, which a rewrite must keep.
struct ListEntry {
    std::optional<std::string> name;
    std::optional<std::string> bookmark;
    std::optional<std::string> uuid;
};

// The root of a list: {"items": entries, "properties": {"lastChange": 7}}.
platform::ArchivedObject sharedFileList(const std::vector<ListEntry>& entries);
// The list encoded by the library's encoder, written at the logical path.
void writeSharedFileList(TempRoot& root, const std::string& path,
                         const std::vector<ListEntry>& entries);
// The same list as an XML keyed archive written by hand (CF$UID references); entryClass names
// the class of every entry.
std::string handWrittenListXML(const std::vector<ListEntry>& entries,
                               const std::string& entryClass = "NSDictionary");

// The entries' "uuid" texts of the list at the path, in order (decoded through the library).
std::vector<std::string> listUUIDs(const std::string& path);

}  // namespace testsupport
