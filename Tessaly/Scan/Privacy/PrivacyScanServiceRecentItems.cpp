// The recently used lists: Finder's recent folders, kept in its preferences, and the system's
// shared file lists, one keyed archive per list. Built on the calling thread; finish comes
// before the scan returns.
#include <utility>

#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/KeyedArchive.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/DataFile.h"
#include "Platform/Foundation/Bookmark.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Image.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"

namespace tessaly {
namespace {

using CategoryPtr = PrivacyScanService::CategoryPtr;
using FilePtr = std::shared_ptr<FileInformation>;
using Rows = std::vector<FilePtr>;

constexpr Int kRecentPrivacyKind = rawValue(FilesKind::Privacy);

// A list's title: the fourth "."-part of its file name ("com.apple.LSSharedFileList.
// RecentDocuments.sfl2" gives "RecentDocuments"); a shorter name gives itself without its
// extension.
std::string listTitle(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        // For the last part dot is npos, which as a length takes the rest of the name. Empty parts
        // count too: "a..b.c" has four, and the fourth is "c".
        parts.push_back(name.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() >= 4) return parts[3];
    size_t dot = name.rfind('.');
    // "Recent.sfl2" gives "Recent" and "a.b.c" gives "a.b". A name without a dot, or with its only
    // dot in front, is returned whole, so the title doesn't become empty.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The item's position is the number of children the category has now, so an item must be pushed
// before the next one is built, or the two would share a position.
FilePtr listItem(const CategoryPtr& category, std::string title, platform::Image icon,
                 const platform::URL& url) {
    return std::make_shared<FileInformation>(
        rawValue(CheckState::unchecked), static_cast<Int>(category->childrens.size()),
        category->finderID(), std::move(title), std::move(icon), 0, platform::Date::now(), url, "",
        true, true, std::any(), Rows{}, category, kRecentPrivacyKind, 0, nullptr);
}

// A row below a list's item. The key is what tells the row from its neighbours in the stored list:
// an index for Finder's folders, the stored uuid for the shared lists.
FilePtr traceRow(const CategoryPtr& category, const FilePtr& item, Int position, std::string title,
                 platform::URL url, bool removeCategory, std::any key) {
    return std::make_shared<FileInformation>(
        rawValue(CheckState::unchecked), position, 0, std::move(title), platform::Image(), 0,
        platform::Date::now(), std::move(url), "", true, removeCategory, std::move(key), Rows{},
        category, kRecentPrivacyKind, 1, item);
}

void scanFinder(const CategoryPtr& category, const std::string& home) {
    const std::string path = home + "/Library/Preferences/com.apple.finder.plist";
    // A missing or unreadable preferences file leaves prefs empty, which ends the scan below just
    // as a missing or mistyped folder list does; the category then gets no Finder item.
    std::optional<platform::PlistValue> prefs =
        platform::readPlistFile(path, nullptr, platform::PlistLimits::outsideList());
    const platform::PlistValue* folders = prefs ? (*prefs)["FXRecentFolders"] : nullptr;
    if (!folders || !folders->isArray()) return;
    FilePtr item = listItem(category, "Finder Item",
                            platform::Image::named("FinderItem").value_or(platform::Image()),
                            platform::URL::fileURLWithPath(path, false));
    Rows rows;
    // entries points into prefs, which therefore has to live until the loop is done.
    const platform::PlistArray& entries = *folders->asArray();
    // Two numbers run side by side: the row's position counts the rows made, the key is the index
    // in the stored array. For a dictionary, a text and a dictionary the rows are 0 and 1, with
    // the keys 0 and 2.
    for (size_t position = 0; position < entries.size(); ++position) {
        if (!entries[position].isDict()) continue;
        const platform::PlistValue* name = entries[position]["name"];
        // A folder entry without a text name still gets a row, with an empty title.
        rows.push_back(traceRow(category, item, static_cast<Int>(rows.size()),
                                name && name->isString() ? *name->asString() : "", platform::URL(),
                                false, static_cast<Int>(position)));
    }
    item->childrens = std::move(rows);
    // The item is added even when the stored list is empty, unlike a shared file list, which needs
    // at least one row.
    category->childrens.push_back(item);
}

// The stored name comes first; if it is missing, empty or not a text, the last path component of
// the resolved bookmark takes its place. An empty result tells the caller to leave the entry out.
std::string entryName(const platform::ArchivedDictionary& entry) {
    const platform::ArchivedObject* name = entry.find("Name");
    if (name && name->asString() && !name->asString()->empty()) return *name->asString();
    const platform::ArchivedObject* bookmark = entry.find("Bookmark");
    if (!bookmark || !bookmark->asData()) return "";
    const auto& bytes = bookmark->asData()->bytes;
    std::optional<platform::URL> url =
        platform::resolveBookmarkData(std::string(bytes.begin(), bytes.end()));
    return url ? url->lastPathComponent() : "";
}

// Each file of the folder is tried by itself: one that can't be read, can't be unarchived or has
// no dictionary at its root is passed over and the rest still go on.
void scanSharedFileLists(const CategoryPtr& category, const std::string& home) {
    const std::string folder = home + "/Library/Application Support/com.apple.sharedfilelist";
    for (const std::string& name : tessaly::fileManager()->contentsOfDirectory(folder)) {
        if (name.empty() || name.front() == '.') continue;
        const std::string path = platform::joinedPath(folder, name);
        const platform::URL url = platform::URL::fileURLWithPath(path, false);
        // Only the exact extension "sfl" is skipped; "sfl2" passes.
        if (url.pathExtension() == "sfl") continue;
        std::optional<std::string> bytes = platform::readDataFile(path);
        if (!bytes) continue;
        std::optional<platform::ArchivedObject> root = platform::unarchiveObjectWithData(
            *bytes, nullptr, platform::PlistLimits::outsideList());
        // dict, and the entries reached through it, point into root, so root must outlive the loop
        // over the items.
        const platform::ArchivedDictionary* dict = root ? root->asDictionary() : nullptr;
        if (!dict) continue;
        FilePtr item = listItem(category, listTitle(name), platform::Image(), url);
        Rows rows;
        const platform::ArchivedObject* items = dict->find("items");
        if (items && items->asArray()) {
            for (const platform::ArchivedObject& element : *items->asArray()) {
                const platform::ArchivedDictionary* entry = element.asDictionary();
                if (!entry) continue;
                std::string title = entryName(*entry);
                // Entries without a title are dropped before a position is given, so the rows stay
                // numbered without gaps.
                if (title.empty()) continue;
                // The key as stored: a text, another value (which no removal matches), or none.
                std::any key;
                if (const platform::ArchivedObject* uuid = entry->find("uuid"))
                    key = uuid->asString() ? std::any(*uuid->asString()) : std::any(*uuid);
                // The row's URL is that of the list file, not of the document or application the
                // entry names.
                rows.push_back(traceRow(category, item, static_cast<Int>(rows.size()),
                                        std::move(title), url, true, std::move(key)));
            }
        }
        // A list without usable entries adds nothing. Its position was never taken, so the next
        // list's item gets the same number.
        if (rows.empty()) continue;
        item->childrens = std::move(rows);
        category->childrens.push_back(item);
    }
}

}  // namespace

// Finder's item is added before those of the shared lists. Both helpers return without an error
// when they find nothing, so finish is called in every case.
void PrivacyScanService::scanRecentItem(const CategoryPtr& recentItemCategory, Finish finish) {
    if (recentItemCategory) {
        const std::string home = "/Users/" + platform::NSUserName();
        scanFinder(recentItemCategory, home);
        scanSharedFileLists(recentItemCategory, home);
    }
    if (finish) finish();
}

}  // namespace tessaly
