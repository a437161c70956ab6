// Removal of the ticked recent items, on the caller's thread: recent folders out of Finder's
// preferences, entries out of the shared file lists, each file read again and replaced whole;
// then Finder and the shared-file-list service are restarted so they drop what they hold.
#include <algorithm>
#include <map>

#include "Platform/Encoding/KeyedArchive.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/DataFile.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace {

using FilePtr = std::shared_ptr<FileInformation>;

constexpr Int kRecentDeleting = rawValue(DeleteStatus::Deleteing);
constexpr Int kRecentDeleteSuccess = rawValue(DeleteStatus::DeleteSuccess);
constexpr Int kRecentDeleteError = rawValue(DeleteStatus::DeleteError);

constexpr const char* kKillall = "/usr/bin/killall";

// One object serves one run: the failure list and the two rewrite flags gather results across all
// group items, and run() moves the list out at the end. The cleaning methods report through these
// fields and the records' statuses, and return nothing.
class RecentItemClean {
  public:
    // The category must not be null; cleanRecentItem checks that first. Restarts wait until every
    // item has been handled, so several rewritten lists cost one restart. sortCategory comes after
    // the statuses are set, because it drops rows by them.
    PrivacyCleanService::CleanResult run(const std::shared_ptr<CategoryInformation>& category) {
        const std::string finderPath =
            "/Users/" + platform::NSUserName() + "/Library/Preferences/com.apple.finder.plist";
        for (const FilePtr& item : category->childrens) {
            if (!item) continue;
            // Finder's item is worked on as a group, since its rows are positions in one array.
            // Rows of the other items carry their own file path and are handled one by one.
            if (item->url.path().find(finderPath) != std::string::npos)
                cleanFinder(item, finderPath);
            else
                for (const FilePtr& row : item->childrens)
                    if (row && checkState(*row) == CheckState::checked) cleanListRow(row);
        }
        if (finderRewritten_) TerminalUtils::runTerminal(kKillall, {"Finder"});
        if (listRewritten_) TerminalUtils::runTerminal(kKillall, {"sharedfilelistd"});
        PrivacyCleanService::sortCategory(category);
        // The verdict is taken from the list before the list is moved into the result.
        return {failed_.empty() ? PrivacyCleanService::PrivacyDeleteEnum::Success
                                : PrivacyCleanService::PrivacyDeleteEnum::Fail,
                std::move(failed_)};
    }

  private:
    // Takes a row or a whole group item, so the returned failures can hold both.
    void fail(const FilePtr& record, std::string description) {
        record->deleteStatus = kRecentDeleteError;
        record->deleteErrorDesc = std::move(description);
        failed_.push_back(record);
    }

    void cleanFinder(const FilePtr& item, const std::string& path) {
        // A partly ticked item goes on from here; only its ticked rows are collected below.
        if (checkState(*item) == CheckState::unchecked) return;
        item->deleteStatus = kRecentDeleting;
        std::vector<FilePtr> checked;
        for (const FilePtr& row : item->childrens)
            if (row && checkState(*row) == CheckState::checked) checked.push_back(row);

        platform::Error error;
        std::optional<std::string> bytes = platform::readDataFile(path, &error);
        std::optional<platform::PlistValue> prefs;
        if (bytes) prefs = platform::parsePlist(*bytes, &error, platform::PlistLimits::outsideList());
        // This points into prefs, so erasing entries edits the loaded preferences in place and the
        // other keys are written back with them.
        platform::PlistValue* folders =
            prefs && prefs->isDict() ? prefs->asDict()->find("FXRecentFolders") : nullptr;
        if (!folders || !folders->isArray()) {
            // Ticked folders that cannot be taken out are a failure, not a quiet success.
            if (!checked.empty()) {
                // Reading and parsing both worked, so neither left an error text for the missing
                // or mistyped list.
                if (bytes && prefs)
                    error.localizedDescription = "No recent folders list in " + path;
                fail(item, error.localizedDescription);
            }
            return;
        }
        platform::PlistArray& entries = *folders->asArray();

        // Rows that share a position are grouped so its entry is erased once. A second erase at
        // the same index would take the entry that had moved up into it.
        std::map<Int, std::vector<FilePtr>> byPosition;
        for (const FilePtr& row : checked) {
            row->deleteStatus = kRecentDeleting;
            if (const Int* position = std::any_cast<Int>(&row->attachInformation))
                byPosition[*position].push_back(row);
        }
        // Highest position first, so the lower ones still name the entries they named.
        for (auto it = byPosition.rbegin(); it != byPosition.rend(); ++it) {
            // With positions 1 and 3 ticked in a list of five, 3 is erased first and 1 still names
            // its entry. Erasing 1 first would move the old 3 to 2, and index 3 would then hit the
            // old 4.
            const Int position = it->first;
            // The list may have changed since the scan: only the entry the row was made from goes.
            bool same = position >= 0 && static_cast<size_t>(position) < entries.size() &&
                        entries[static_cast<size_t>(position)].isDict();
            if (same) {
                const platform::PlistValue* name = entries[static_cast<size_t>(position)]["name"];
                const std::string shown = name && name->isString() ? *name->asString() : "";
                // Every row at this position must show the entry's name; one mismatch fails them
                // all and leaves the entry in the list.
                same = std::all_of(it->second.begin(), it->second.end(),
                                   [&](const FilePtr& row) { return row->title == shown; });
            }
            if (!same) {
                for (const FilePtr& row : it->second)
                    fail(row, "The recent folder is no longer where the scan found it.");
                continue;
            }
            entries.erase(entries.begin() + position);
            for (const FilePtr& row : it->second) row->deleteStatus = kRecentDeleteSuccess;
        }

        // The file keeps its format: data starting with the binary plist marker is written as
        // binary, anything else as XML.
        const bool binary = bytes->rfind("bplist", 0) == 0;
        std::optional<std::string> out = platform::serializePlist(
            *prefs, binary ? platform::PlistFormat::Binary : platform::PlistFormat::XML);
        if (!out || !platform::writeDataFile(path, *out)) return fail(item, "Write File Error!");
        // Set only once the write has succeeded, so a failed write alone causes no Finder restart.
        finderRewritten_ = true;
        item->deleteStatus = kRecentDeleteSuccess;
    }

    // Each call reads the file afresh, so a second ticked row of the same list starts from what
    // the first one wrote instead of bringing its entry back.
    void cleanListRow(const FilePtr& row) {
        const std::string path = row->url.path();
        platform::Error error;
        std::optional<std::string> bytes = platform::readDataFile(path, &error);
        std::optional<platform::ArchivedObject> root;
        if (bytes)
            root = platform::unarchiveObjectWithData(*bytes, &error,
                                                     platform::PlistLimits::outsideList());
        // Both pointers lead into root, so the changes below are part of what is archived again.
        platform::ArchivedDictionary* dict = root ? root->asDictionary() : nullptr;
        platform::ArchivedObject* items = dict ? dict->find("items") : nullptr;
        if (!items || !items->asArray()) {
            if (dict) error.localizedDescription = "No items list in " + path;
            return fail(row, error.localizedDescription);
        }
        // Only a text names entries: a row without one would report an entry gone that stays.
        const std::string* key = std::any_cast<std::string>(&row->attachInformation);
        if (!key) return fail(row, "The entry has no identifier to find it by.");

        platform::ArchivedArray& entries = *items->asArray();
        // Removes every entry whose uuid equals the key; entries that are no dictionary or have no
        // text uuid stay. If none matches, the entry is already gone: the list is still rewritten
        // and the row counts as removed.
        std::erase_if(entries, [key](const platform::ArchivedObject& element) {
            const platform::ArchivedDictionary* entry = element.asDictionary();
            const platform::ArchivedObject* uuid = entry ? entry->find("uuid") : nullptr;
            return uuid && uuid->asString() && *uuid->asString() == *key;
        });
        items->setClassName("NSMutableArray");
        root->setClassName("NSMutableDictionary");
        std::optional<std::string> out = platform::archivedDataWithRootObject(*root, &error);
        if (!out || !platform::writeDataFile(path, *out, &error))
            return fail(row, error.localizedDescription);
        listRewritten_ = true;
        row->deleteStatus = kRecentDeleteSuccess;
    }

    std::vector<FilePtr> failed_;
    bool finderRewritten_ = false;
    bool listRewritten_ = false;
};

}  // namespace

PrivacyCleanService::CleanResult PrivacyCleanService::cleanRecentItem(
    const std::shared_ptr<CategoryInformation>& recentItemCategory) {
    // No category means nothing to clean, which counts as success with no failures.
    if (!recentItemCategory) return {PrivacyDeleteEnum::Success, {}};
    return RecentItemClean().run(recentItemCategory);
}

}  // namespace tessaly
