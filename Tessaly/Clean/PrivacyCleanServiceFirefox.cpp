// Removal of the ticked Firefox traces, on the caller's thread, from the stores the scan read
// them from (each kind item's url).
#include <algorithm>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/JSON.h"
#include "Tessaly/Clean/BrowserClean.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"

namespace tessaly {
namespace {

using namespace browser;

constexpr Int kDeleteing = rawValue(DeleteStatus::Deleteing);
constexpr Int kDeleteSuccess = rawValue(DeleteStatus::DeleteSuccess);

std::optional<Int> rowID(const FileInformation& row) {
    Int id = 0;
    if (keyNumber(row.attachInformation, id) != KeyRead::Ok) return std::nullopt;
    return id;
}

RowDeletion byID(const char* table) {
    std::string statement = std::string("DELETE FROM ") + table + " WHERE id = ?1";
    std::string check = std::string("SELECT 1 FROM ") + table + " WHERE id = ?1";
    return [statement, check](const FileInformation& row, std::vector<Deletion>& out) {
        Int id = 0;
        if (KeyRead read = keyNumber(row.attachInformation, id); read != KeyRead::Ok) return read;
        out.push_back({statement, {id}, check});
        return KeyRead::Ok;
    };
}

// A visit row names one visit: it goes, and its page with it when no other visit and no
// bookmark is left of the page (a store without bookmarks has none). The page goes first,
// while the visit still names it.
std::function<RowDeletion(SqliteTool&)> firefoxVisitDeletion() {
    return [](SqliteTool& tool) -> RowDeletion {
        std::string page =
            "DELETE FROM moz_places WHERE id = (SELECT place_id FROM moz_historyvisits WHERE id = "
            "?1) AND NOT EXISTS (SELECT 1 FROM moz_historyvisits WHERE place_id = moz_places.id "
            "AND id <> ?1)";
        if (tool.tableColumns("moz_bookmarks"))
            page += " AND NOT EXISTS (SELECT 1 FROM moz_bookmarks WHERE fk = moz_places.id)";
        return [page](const FileInformation& row, std::vector<Deletion>& out) {
            Int id = 0;
            if (KeyRead read = keyNumber(row.attachInformation, id); read != KeyRead::Ok)
                return read;
            out.push_back({page, {id}});
            out.push_back({"DELETE FROM moz_historyvisits WHERE id = ?1", {id},
                           "SELECT 1 FROM moz_historyvisits WHERE id = ?1"});
            return KeyRead::Ok;
        };
    };
}

// Takes the ticked logins out of logins.json; the file is rewritten, atomically, only when an
// element went.
void removeLogins(BrowserClean& clean, const FileInformation& item) {
    const std::vector<FilePtr> rows = BrowserClean::ticked(item);
    const std::string path = item.url.path();
    std::optional<std::string> bytes;
    if (!path.empty()) bytes = readOutsideFile(path, kLoginsMaxBytes);
    std::optional<platform::JSONValue> document;
    if (bytes) document = platform::jsonObjectWithData(*bytes);
    auto logins = document && document->is_object() ? document->find("logins")
                                                    : platform::JSONValue::iterator();
    if (!document || !document->is_object() || logins == document->end() || !logins->is_array()) {
        for (const FilePtr& row : rows) clean.fail(row);
        return;
    }
    platform::JSONValue& elements = *logins;
    std::vector<bool> noted(elements.size(), false);
    std::vector<FilePtr> matched;
    for (const FilePtr& row : rows) {
        row->deleteStatus = kDeleteing;
        std::optional<Int> id = rowID(*row);
        if (!id) {
            clean.fail(row);
            continue;
        }
        bool found = false, uncomparable = false;
        for (size_t i = 0; i < elements.size(); ++i) {
            const platform::JSONValue& element = elements[i];
            auto elementID = element.is_object() ? element.find("id") : element.end();
            std::optional<Int64> number;
            if (element.is_object() && elementID != element.end())
                number = platform::jsonWholeNumber(*elementID);
            if (!number) {
                uncomparable = true;
                continue;
            }
            if (*number == *id) {
                noted[i] = true;
                found = true;
            }
        }
        if (found)
            matched.push_back(row);
        else if (uncomparable)
            clean.fail(row);
        // else: gone since the scan; the row keeps Deleteing
    }
    if (matched.empty()) return;
    // Elements equal in content to a removed one go with it.
    platform::JSONValue kept = platform::JSONValue::array();
    for (size_t i = 0; i < elements.size(); ++i) {
        bool drop = noted[i];
        for (size_t j = 0; !drop && j < elements.size(); ++j)
            drop = noted[j] && platform::jsonEqual(elements[i], elements[j]);
        if (!drop) kept.push_back(elements[i]);
    }
    elements = std::move(kept);
    std::optional<std::string> data = platform::dataWithJSONObject(*document);
    const bool written = data && platform::writeDataAtomically(path, *data);
    for (const FilePtr& row : matched) {
        // The file as it was still holds them.
        if (!written)
            clean.fail(row);
        else
            row->deleteStatus = kDeleteSuccess;
    }
}

}  // namespace

PrivacyCleanService::CleanResult PrivacyCleanService::cleanFirefox(
    const std::shared_ptr<CategoryInformation>& category) {
    if (!category) return {PrivacyDeleteEnum::Success, {}};
    BrowserClean clean;
    return clean.run(category, [&clean](Kind kind, FileInformation& item) {
        const std::string store = item.url.path();
        switch (kind) {
            case Kind::DownloadFile:
                clean.removeFiles(item, true);
                return true;
            case Kind::LocalStorage:
                clean.removeFiles(item, false);
                return true;
            case Kind::LoginHistory:
                removeLogins(clean, item);
                return true;
            case Kind::Visit:
                return clean.removeRows(item, store, firefoxVisitDeletion());
            case Kind::Download:
                return clean.removeRows(item, store, byID("moz_annos"));
            case Kind::Search:
                return clean.removeRows(item, store, byID("moz_keywords"));
            case Kind::Cookies:
                return clean.removeRows(item, store, byID("moz_cookies"));
            case Kind::AutoValue:
                return clean.removeRows(item, store, byID("moz_formhistory"));
            case Kind::LastTab:
                return false;  // not Firefox's: the item stays Deleteing
        }
        return false;
    });
}

}  // namespace tessaly
