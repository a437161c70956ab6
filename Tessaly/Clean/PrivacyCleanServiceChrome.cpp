// Removal of the ticked Chrome traces, on the caller's thread. Each database kind works on the
// file its rows were read from, and only while it is that file: a profile added, renamed or
// replaced since the scan must not lose rows to another profile's ids.
#include <algorithm>

#include "Tessaly/Clean/BrowserClean.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/BrowserKinds.h"

namespace tessaly {
namespace {

using namespace browser;

// A composite key whose parts are compared byte for byte with the columns (NULL as the empty
// text, as the scan read it): `where` holds the comparisons.
RowDeletion byParts(const std::string& table, const std::string& where, size_t n) {
    return [delete_ = "DELETE FROM " + table + " WHERE " + where,
            check = "SELECT 1 FROM " + table + " WHERE " + where,
            n](const FileInformation& row, RowRemoval& out) {
        std::optional<std::vector<std::string>> parts = keyParts(row.attachInformation, n);
        if (!parts) return KeyRead::Skip;
        std::vector<SqlValue> bindings;
        for (const std::string& part : *parts) bindings.push_back(blob(part));
        out.statements.push_back({delete_, bindings, check});
        return KeyRead::Ok;
    };
}

constexpr const char* kLoginWhere =
    "CAST(ifnull(origin_url, '') AS BLOB) = ?1 AND CAST(ifnull(signon_realm, '') AS BLOB) = ?2 "
    "AND CAST(ifnull(username_value, '') AS BLOB) = ?3";
constexpr const char* kAutofillWhere =
    "CAST(ifnull(name, '') AS BLOB) = ?1 AND CAST(ifnull(value, '') AS BLOB) = ?2";

// The page of the visit ?1, and whether ?1 is its last visit.
#define VISIT_PAGE "(SELECT url FROM visits WHERE id = ?1)"
#define LAST_VISIT \
    "NOT EXISTS (SELECT 1 FROM visits WHERE url = " VISIT_PAGE " AND id <> ?1)"

bool hasColumn(SqliteTool& tool, const char* table, const char* column) {
    std::optional<std::vector<std::string>> names = tool.tableColumns(table);
    return names && (!column || std::find(names->begin(), names->end(), column) != names->end());
}

// The rows that name a visit by its id, beside the visit itself: where it came from, what was
// noted of its page's content and context, and the clusters it was grouped in.
constexpr std::pair<const char*, const char*> kVisitTraces[] = {
    {"visit_source", "id"},
    {"context_annotations", "visit_id"},
    {"content_annotations", "visit_id"},
    {"clusters_and_visits", "visit_id"},
    {"cluster_visit_duplicates", "visit_id"},
    {"cluster_visit_duplicates", "duplicate_visit_id"},
};

// A visit goes with what names it; its page goes with its last visit (its visited links, search
// terms and most-visited segments too), else the page's visit count and last visit time are counted again from the visits
// left. Statements run before the visit's own removal, while it still names its page.
std::function<RowDeletion(SqliteTool&)> chromeVisitDeletion() {
    return [](SqliteTool& tool) -> RowDeletion {
        std::vector<std::string> before;
        std::vector<std::string> recount;
        if (hasColumn(tool, "urls", "visit_count"))
            recount.push_back(
                "visit_count = (SELECT count(*) FROM visits WHERE visits.url = urls.id AND "
                "visits.id <> ?1)");
        // What was typed to reach the page is never more than its visits.
        if (hasColumn(tool, "urls", "visit_count") && hasColumn(tool, "urls", "typed_count"))
            recount.push_back(
                "typed_count = min(typed_count, (SELECT count(*) FROM visits WHERE visits.url = "
                "urls.id AND visits.id <> ?1))");
        if (hasColumn(tool, "urls", "last_visit_time"))
            recount.push_back(
                "last_visit_time = (SELECT max(visit_time) FROM visits WHERE visits.url = "
                "urls.id AND visits.id <> ?1)");
        if (!recount.empty()) {
            std::string update = "UPDATE urls SET ";
            for (size_t i = 0; i < recount.size(); ++i) update += (i ? ", " : "") + recount[i];
            before.push_back(update + " WHERE id = " VISIT_PAGE " AND NOT " LAST_VISIT);
        }
        // The visits it led to or opened came from none, as Chrome's own expiry leaves them.
        for (const char* column : {"from_visit", "opener_visit"})
            if (hasColumn(tool, "visits", column))
                before.push_back(std::string("UPDATE visits SET ") + column + " = 0 WHERE " +
                                 column + " = ?1");
        // What the store keeps of the visit itself, by its id.
        for (auto [table, column] : kVisitTraces)
            if (hasColumn(tool, table, column))
                before.push_back(std::string("DELETE FROM ") + table + " WHERE " + column +
                                 " = ?1");
        // The links seen to the page, and on it (its address as the top-level page), go with
        // its last visit; visits of other pages no longer name those links.
        if (hasColumn(tool, "visited_links", "link_url_id") &&
            hasColumn(tool, "visited_links", "top_level_url")) {
            const std::string links =
                "SELECT id FROM visited_links WHERE link_url_id = " VISIT_PAGE
                " OR top_level_url = (SELECT url FROM urls WHERE id = " VISIT_PAGE ")";
            if (hasColumn(tool, "visits", "visited_link_id"))
                before.push_back("UPDATE visits SET visited_link_id = 0 WHERE visited_link_id IN (" +
                                 links + ") AND id <> ?1 AND " LAST_VISIT);
            before.push_back("DELETE FROM visited_links WHERE id IN (" + links + ") AND " LAST_VISIT);
        } else if (hasColumn(tool, "visited_links", "link_url_id")) {
            before.push_back("DELETE FROM visited_links WHERE link_url_id = " VISIT_PAGE
                             " AND " LAST_VISIT);
        }
        if (hasColumn(tool, "keyword_search_terms", nullptr))
            before.push_back("DELETE FROM keyword_search_terms WHERE url_id = " VISIT_PAGE
                             " AND " LAST_VISIT);
        if (hasColumn(tool, "segments", nullptr)) {
            if (hasColumn(tool, "segment_usage", nullptr))
                before.push_back(
                    "DELETE FROM segment_usage WHERE segment_id IN (SELECT id FROM segments WHERE "
                    "url_id = " VISIT_PAGE ") AND " LAST_VISIT);
            before.push_back("DELETE FROM segments WHERE url_id = " VISIT_PAGE " AND " LAST_VISIT);
        }
        if (hasColumn(tool, "urls", nullptr))
            before.push_back("DELETE FROM urls WHERE id = " VISIT_PAGE " AND " LAST_VISIT);
        return byNumber("DELETE FROM visits WHERE id = ?1", "SELECT 1 FROM visits WHERE id = ?1",
                        std::move(before));
    };
}

#undef LAST_VISIT
#undef VISIT_PAGE

// A download's history row goes with the addresses it was fetched through and the slices of
// its file.
std::function<RowDeletion(SqliteTool&)> chromeDownloadDeletion() {
    return [](SqliteTool& tool) -> RowDeletion {
        std::vector<std::string> before;
        if (hasColumn(tool, "downloads_url_chains", "id"))
            before.push_back("DELETE FROM downloads_url_chains WHERE id = ?1");
        if (hasColumn(tool, "downloads_slices", "download_id"))
            before.push_back("DELETE FROM downloads_slices WHERE download_id = ?1");
        return byNumber("DELETE FROM downloads WHERE id = ?1",
                        "SELECT 1 FROM downloads WHERE id = ?1", std::move(before));
    };
}

}  // namespace

PrivacyCleanService::CleanResult PrivacyCleanService::cleanChrome(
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
            case Kind::Visit:
                return clean.removeRows(item, kind, &chrome::visits(), chromeVisitDeletion());
            case Kind::Download:
                return clean.removeRows(item, kind, &chrome::downloads(), chromeDownloadDeletion());
            case Kind::Search:
                return clean.removeRows(
                    item, kind, &chrome::searches(),
                    byNumber("DELETE FROM keyword_search_terms WHERE url_id = ?1",
                             "SELECT 1 FROM keyword_search_terms WHERE url_id = ?1"));
            case Kind::Cookies:
                return clean.removeRows(item, kind, &chrome::cookies(),
                                        byNumber("DELETE FROM cookies WHERE creation_utc = ?1",
                                                 "SELECT 1 FROM cookies WHERE creation_utc = ?1"));
            case Kind::LoginHistory:
                return clean.removeRows(item, kind, nullptr, byParts("logins", kLoginWhere, 3));
            case Kind::AutoValue:
                return clean.removeRows(item, kind, nullptr,
                                        byParts("autofill", kAutofillWhere, 2));
            case Kind::LastTab:
                return false;  // not Chrome's: the item stays Deleteing
        }
        return false;
    });
}

}  // namespace tessaly
