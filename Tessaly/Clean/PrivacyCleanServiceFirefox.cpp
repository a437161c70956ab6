// Removal of the ticked Firefox traces, on the caller's thread, from the stores the scan read
// them from (each kind item's url).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>

#include "Platform/Encoding/JSON.h"
#include "Platform/Foundation/FileManager.h"
#include "Tessaly/Clean/BrowserClean.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/BrowserKinds.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"

namespace tessaly {
namespace {

using namespace browser;


std::atomic<std::uint64_t> loginComparisonCount{0};

std::optional<Int> rowID(const FileInformation& row) {
    Int id = 0;
    if (keyNumber(row.attachInformation, id) != KeyRead::Ok) return std::nullopt;
    return id;
}

bool hasColumns(SqliteTool& tool, const char* table, std::initializer_list<const char*> columns) {
    std::optional<std::vector<std::string>> names = tool.tableColumns(table);
    if (!names) return false;
    for (const char* c : columns)
        if (std::find(names->begin(), names->end(), c) == names->end()) return false;
    return true;
}

// The rows that name a page by its id: its annotations, what was typed to reach it, what was
// noted of the time spent on it (or on the pages it led to), its sync state and its new-tab
// shortcut.
constexpr std::pair<const char*, const char*> kPageTraces[] = {
    {"moz_annos", "place_id"},
    {"moz_inputhistory", "place_id"},
    {"moz_places_metadata", "place_id"},
    {"moz_places_metadata", "referrer_place_id"},
    {"moz_places_extra", "place_id"},
    {"moz_newtab_shortcuts_interaction", "place_id"},
};

// Whether the page `page` (a query of it) may go once the visits `except` names are gone: no
// other visit, no bookmark and no keyword is left of it (a store without those tables has none).
std::string pageGoes(SqliteTool& tool, const std::string& page, const std::string& except) {
    std::string goes =
        "NOT EXISTS (SELECT 1 FROM moz_historyvisits WHERE place_id = " + page + except + ")";
    if (tool.tableColumns("moz_bookmarks"))
        goes += " AND NOT EXISTS (SELECT 1 FROM moz_bookmarks WHERE fk = " + page + ")";
    if (hasColumns(tool, "moz_keywords", {"place_id"}))
        goes += " AND NOT EXISTS (SELECT 1 FROM moz_keywords WHERE place_id = " + page + ")";
    return goes;
}

// What names the page by its id goes where the page goes, and the page itself: the last of
// `out`. Visits that a removed page triggered no longer name it.
void removePage(SqliteTool& tool, const std::string& page, const std::string& goes,
                std::vector<std::string>& out, bool annotations) {
    for (auto [table, column] : kPageTraces)
        if ((annotations || std::string_view(table) != "moz_annos") &&
            hasColumns(tool, table, {column}))
            out.push_back(std::string("DELETE FROM ") + table + " WHERE " + column + " = " +
                          page + " AND " + goes);
    if (hasColumns(tool, "moz_historyvisits", {"triggeringPlaceId"}))
        out.push_back("UPDATE moz_historyvisits SET triggeringPlaceId = NULL WHERE "
                      "triggeringPlaceId = " + page + " AND " + goes);
    out.push_back("DELETE FROM moz_places WHERE id = " + page + " AND " + goes);
}

// The visits that came from the visits `visits` (a query of their ids) came from none, as
// Firefox's own expiry leaves them.
void unlinkVisits(SqliteTool& tool, const std::string& visits, std::vector<std::string>& out) {
    if (hasColumns(tool, "moz_historyvisits", {"from_visit"}))
        out.push_back("UPDATE moz_historyvisits SET from_visit = 0 WHERE from_visit IN (" +
                      visits + ")");
    if (hasColumns(tool, "moz_historyvisits_extra", {"visit_id"}))
        out.push_back("DELETE FROM moz_historyvisits_extra WHERE visit_id IN (" + visits + ")");
}

// The page of the visit ?1.
#define FIREFOX_VISIT_PAGE "(SELECT place_id FROM moz_historyvisits WHERE id = ?1)"

// A visit row names one visit: it goes with the rows that name it, and its page (with the rows
// that name the page) when no other visit, bookmark or keyword is left of the page. A page that
// stays has its visit count and last visit counted again from the visits left, as Firefox
// counts them (not embedded, framed, download or reload visits). All run first, while the visit
// still names its page.
std::function<RowDeletion(SqliteTool&)> firefoxVisitDeletion() {
    return [](SqliteTool& tool) -> RowDeletion {
        std::vector<std::string> before;
        if (hasColumns(tool, "moz_places", {"visit_count", "last_visit_date"}) &&
            hasColumns(tool, "moz_historyvisits", {"visit_type"}))
            before.push_back(
                "UPDATE moz_places SET visit_count = (SELECT count(*) FROM moz_historyvisits "
                "WHERE place_id = moz_places.id AND id <> ?1 AND visit_type NOT IN "
                "(0, 4, 7, 8, 9)), last_visit_date = (SELECT max(visit_date) FROM "
                "moz_historyvisits WHERE place_id = moz_places.id AND id <> ?1) WHERE id "
                "= " FIREFOX_VISIT_PAGE);
        unlinkVisits(tool, "?1", before);
        removePage(tool, FIREFOX_VISIT_PAGE, pageGoes(tool, FIREFOX_VISIT_PAGE, " AND id <> ?1"),
                   before, true);
        return byID("moz_historyvisits", std::move(before));
    };
}

// The page of the download annotation ?1.
#define FIREFOX_DOWNLOAD_PAGE "(SELECT place_id FROM moz_annos WHERE id = ?1)"

// A download goes with the other annotations of its page (the state Firefox keeps of it) and
// its download visits, and its page with them when nothing else keeps it: Firefox lists its
// downloads from those visits. A page that stays has its last visit counted again.
std::function<RowDeletion(SqliteTool&)> firefoxDownloadDeletion() {
    return [](SqliteTool& tool) -> RowDeletion {
        std::vector<std::string> before = {
            "DELETE FROM moz_annos WHERE place_id = " FIREFOX_DOWNLOAD_PAGE " AND id <> ?1"};
        if (hasColumns(tool, "moz_historyvisits", {"place_id", "visit_type"})) {
            const std::string visits =
                "SELECT id FROM moz_historyvisits WHERE place_id = " FIREFOX_DOWNLOAD_PAGE
                " AND visit_type = 7";
            unlinkVisits(tool, visits, before);
            before.push_back("DELETE FROM moz_historyvisits WHERE id IN (" + visits + ")");
            if (hasColumns(tool, "moz_places", {"last_visit_date"}) &&
                hasColumns(tool, "moz_historyvisits", {"visit_date"}))
                before.push_back(
                    "UPDATE moz_places SET last_visit_date = (SELECT max(visit_date) FROM "
                    "moz_historyvisits WHERE place_id = moz_places.id) WHERE id "
                    "= " FIREFOX_DOWNLOAD_PAGE);
            removePage(tool, FIREFOX_DOWNLOAD_PAGE, pageGoes(tool, FIREFOX_DOWNLOAD_PAGE, ""),
                       before, false);
        }
        return byID("moz_annos", std::move(before));
    };
}

#undef FIREFOX_DOWNLOAD_PAGE
#undef FIREFOX_VISIT_PAGE

// Takes the ticked logins out of logins.json, read and written again in the profile folder
// the scan read it from (Firefox replaces the file itself by a rename: its own identity may
// change, the folder's may not). An element goes only while it still shows what its row
// showed; the file is rewritten, atomically, only when an element went.
void removeLogins(BrowserClean& clean, const FileInformation& item) {
    const std::vector<FilePtr> rows = BrowserClean::ticked(item);
    if (rows.empty()) return;
    std::optional<BrowserClean::ListFile> file =
        clean.readListFile(item, Kind::LoginHistory, kLoginsMaxBytes);
    if (!file) return;
    // The file is checked whole, its elements are read one at a time, and the ones that go are
    // cut out of its text: the rest of the file stays as Firefox wrote it.
    std::optional<platform::JSONMemberArray> logins =
        platform::jsonObjectMemberArray(file->bytes, "logins");
    if (!logins || !logins->found) {
        const std::string why = item.url.path() + (logins ? " holds no list of logins"
                                                          : " is not a JSON object");
        for (const FilePtr& row : rows) clean.fail(row, why);
        return;
    }
    const auto& spans = logins->elements;

    // The ticked rows by the id their key names; a key that is no whole number fails.
    std::unordered_map<Int64, std::vector<size_t>> byID;
    std::vector<FilePtr> keyed;
    for (const FilePtr& row : rows) {
        row->deleteStatus = kDeleting;
        std::optional<Int> id = rowID(*row);
        if (!id) {
            clean.fail(row);
            continue;
        }
        byID[*id].push_back(keyed.size());
        keyed.push_back(row);
    }
    // Each element is looked up once by its id and compared only with the rows of that id. An
    // element equal in content to a removed one has its id and shows the same, so it goes too.
    std::vector<bool> found(keyed.size(), false), changed(keyed.size(), false);
    std::vector<bool> drop(spans.size(), false);
    bool uncomparable = false;
    for (size_t i = 0; i < spans.size(); ++i) {
        ++loginComparisonCount;
        std::optional<platform::JSONValue> element = platform::jsonElement(file->bytes, spans[i]);
        std::optional<Int64> elementID;
        if (element && element->is_object())
            if (auto member = element->find("id"); member != element->end())
                elementID = platform::jsonWholeNumber(*member);
        if (!elementID) {
            uncomparable = true;
            continue;
        }
        const Int64 id = *elementID;
        auto rowsOfID = byID.find(id);
        if (rowsOfID == byID.end()) continue;
        for (size_t k : rowsOfID->second) {
            ++loginComparisonCount;
            const FileInformation& row = *keyed[k];
            Shown now;
            Int64 ignored = 0;
            const bool same = showLogin(*element, row.date, now, ignored) &&
                              std::string_view(row.title) == now.title && row.date == now.date;
            if (same) {
                found[k] = true;
                drop[i] = true;
            } else {
                changed[k] = true;
            }
        }
    }
    std::vector<FilePtr> matched;
    for (size_t k = 0; k < keyed.size(); ++k) {
        if (found[k])
            matched.push_back(keyed[k]);
        else if (changed[k])
            clean.fail(keyed[k], kChangedSinceScan);
        else if (uncomparable)
            clean.fail(keyed[k]);
        // else: gone since the scan; the row keeps Deleteing
    }
    if (matched.empty()) return;
    const std::string data = platform::jsonWithoutElements(file->bytes, *logins, drop);
    platform::Error error;
    const bool written = platform::writeDataAtomicallyIn(
        file->folder.folder.get(), file->folder.path, file->name, data, &error);
    const std::string why = written ? "" : writeFailure(item.url.path(), error);
    for (const FilePtr& row : matched) {
        // The file as it was still holds them.
        if (!written)
            clean.fail(row, why);
        else
            row->deleteStatus = kDeleteSuccess;
    }
}

}  // namespace

std::uint64_t browser::loginComparisons() {
    return loginComparisonCount.load();
}

PrivacyCleanService::CleanResult PrivacyCleanService::cleanFirefox(
    const std::shared_ptr<CategoryInformation>& category) {
    if (!category) return {PrivacyDeleteEnum::Success, {}};
    BrowserClean clean;
    return clean.run(category, [&clean](Kind kind, FileInformation& item) {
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
                return clean.removeRows(item, kind, &firefox::visits(), firefoxVisitDeletion());
            case Kind::Download:
                return clean.removeRows(item, kind, &firefox::downloads(),
                                        firefoxDownloadDeletion());
            case Kind::Search:
                return clean.removeRows(item, kind, &firefox::keywords(), byID("moz_keywords"));
            case Kind::Cookies:
                return clean.removeRows(item, kind, &firefox::cookies(), byID("moz_cookies"));
            case Kind::AutoValue:
                return clean.removeRows(item, kind, &firefox::formValues(),
                                        byID("moz_formhistory"));
            case Kind::LastTab:
                return false;  // not Firefox's: the item stays Deleteing
        }
        return false;
    });
}

}  // namespace tessaly
