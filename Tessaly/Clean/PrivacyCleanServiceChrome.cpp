// Removal of the ticked Chrome traces, on the caller's thread. Each database kind works on the
// file its rows were read from: a profile added or renamed since the scan must not lose rows to
// another profile's ids.
#include "Tessaly/Clean/BrowserClean.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/FileInformation.h"

namespace tessaly {
namespace {

using namespace browser;

// A key that must be a whole number, bound as one.
RowDeletion byNumber(const char* statement) {
    return [statement](const FileInformation& row, std::vector<Deletion>& out) {
        const std::string* key = std::any_cast<std::string>(&row.attachInformation);
        if (!key) return KeyRead::Skip;
        std::optional<Int> id = wholeNumber(*key);
        if (!id) return KeyRead::Bad;
        out.push_back({statement, {*id}});
        return KeyRead::Ok;
    };
}

// A composite key whose parts are bound as texts.
RowDeletion byParts(const char* statement, size_t n) {
    return [statement, n](const FileInformation& row, std::vector<Deletion>& out) {
        std::optional<std::vector<std::string>> parts = keyParts(row.attachInformation, n);
        if (!parts) return KeyRead::Skip;
        std::vector<SqlValue> bindings(parts->begin(), parts->end());
        out.push_back({statement, std::move(bindings)});
        return KeyRead::Ok;
    };
}

}  // namespace

PrivacyCleanService::CleanResult PrivacyCleanService::cleanChrome(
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
            case Kind::Visit:
                return clean.removeRows(item, store, byNumber("DELETE FROM visits WHERE id = ?"));
            case Kind::Download:
                return clean.removeRows(item, store,
                                        byNumber("DELETE FROM downloads WHERE id = ?"));
            case Kind::Search:
                return clean.removeRows(
                    item, store, byNumber("DELETE FROM keyword_search_terms WHERE url_id = ?"));
            case Kind::Cookies:
                return clean.removeRows(item, store,
                                        byNumber("DELETE FROM cookies WHERE creation_utc = ?"));
            case Kind::LoginHistory:
                return clean.removeRows(item, store,
                                        byParts("DELETE FROM logins WHERE origin_url = ? AND "
                                                "signon_realm = ? AND username_value = ?",
                                                3));
            case Kind::AutoValue:
                return clean.removeRows(
                    item, store, byParts("DELETE FROM autofill WHERE name = ? AND value = ?", 2));
            case Kind::LastTab:
                return false;  // not Chrome's: the item stays Deleteing
        }
        return false;
    });
}

}  // namespace tessaly
