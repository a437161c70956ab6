// Removal of the ticked Safari traces, on the caller's thread.
#include <charconv>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/UserIdentity.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Units/SqliteTool.h"

namespace tessaly {
namespace {

using Kind = PrivacyScanService::BrowserOperationStatus;
using FilePtr = std::shared_ptr<FileInformation>;

constexpr const char* kDeleteVisit = "DELETE FROM history_visits WHERE history_visits.id = ?";

constexpr Int kSafariDeleteing = rawValue(DeleteStatus::Deleteing);
constexpr Int kSafariDeleteSuccess = rawValue(DeleteStatus::DeleteSuccess);
constexpr Int kSafariDeleteError = rawValue(DeleteStatus::DeleteError);

// The whole text as a decimal integer, nothing else.
std::optional<Int> wholeNumber(const std::string& text) {
    Int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

class SafariClean {
  public:
    PrivacyCleanService::CleanResult run(const std::shared_ptr<CategoryInformation>& category) {
        const std::string safari = "/Users/" + platform::NSUserName() + "/Library/Safari";
        for (const FilePtr& item : category->childrens) {
            if (!item) continue;
            const Kind* kind = std::any_cast<Kind>(&item->attachInformation);
            if (!kind) continue;
            item->deleteStatus = kSafariDeleteing;
            itemFailed_ = false;
            switch (*kind) {
                case Kind::Visit:
                    if (!removeVisits(*item, safari + "/History.db")) continue;
                    break;
                case Kind::Download:
                    for (const FilePtr& row : ticked(*item))
                        removeDownload(row, safari + "/Downloads.plist");
                    break;
                case Kind::LastTab:
                case Kind::AutoValue:
                case Kind::LocalStorage:
                case Kind::Cookies:
                    for (const FilePtr& row : ticked(*item)) removeFile(row);
                    break;
                case Kind::DownloadFile:
                case Kind::Search:
                case Kind::LoginHistory:
                    continue;  // not Safari's: the item stays Deleteing
            }
            item->deleteStatus = itemFailed_ ? kSafariDeleteError : kSafariDeleteSuccess;
        }
        PrivacyCleanService::sortCategory(category);
        return {failed_.empty() ? PrivacyCleanService::PrivacyDeleteEnum::Success
                                : PrivacyCleanService::PrivacyDeleteEnum::Fail,
                std::move(failed_)};
    }

  private:
    static std::vector<FilePtr> ticked(const FileInformation& item) {
        std::vector<FilePtr> rows;
        for (const FilePtr& row : item.childrens)
            if (row && row->state == 1) rows.push_back(row);
        return rows;
    }

    void fail(const FilePtr& row) {
        row->deleteStatus = kSafariDeleteError;
        failed_.push_back(row);
        itemFailed_ = true;
    }

    // False when there was nothing to mark the item by: the database did not open and no row
    // was ticked.
    bool removeVisits(FileInformation& item, const std::string& path) {
        const std::vector<FilePtr> rows = ticked(item);
        SqliteTool tool;
        if (!tool.openDB(path)) {
            // The ticked visits are still there: each one failed.
            for (const FilePtr& row : rows) fail(row);
            return !rows.empty();
        }
        // One transaction for the call; rows count as removed once it is committed. Where it
        // cannot be had, each DELETE commits by itself.
        bool transaction = !rows.empty() && tool.executionSQL("BEGIN IMMEDIATE").first;
        std::vector<FilePtr> pending;
        for (const FilePtr& row : rows) {
            const std::string* key = std::any_cast<std::string>(&row->attachInformation);
            if (!key) continue;  // nothing to find the visit by
            std::optional<Int> id = wholeNumber(*key);
            if (!id) {
                fail(row);
                continue;
            }
            if (!tool.executionSQL(kDeleteVisit, {*id}).first) {
                fail(row);
                // Some errors end the transaction: what it held is gone with it.
                if (transaction && !tool.inTransaction()) {
                    for (const FilePtr& undone : pending) fail(undone);
                    pending.clear();
                    transaction = false;
                }
                continue;
            }
            if (transaction)
                pending.push_back(row);
            else
                row->deleteStatus = kSafariDeleteSuccess;
        }
        if (transaction) {
            const bool committed = tool.executionSQL("COMMIT").first;
            if (!committed) tool.executionSQL("ROLLBACK");
            for (const FilePtr& row : pending) {
                if (committed)
                    row->deleteStatus = kSafariDeleteSuccess;
                else
                    fail(row);
            }
        }
        tool.closeDB(path, true);
        return true;
    }

    // Takes the row's entries out of the download list, from the file as it is now.
    void removeDownload(const FilePtr& row, const std::string& path) {
        row->deleteStatus = kSafariDeleteing;
        // Only an exact, non-empty key names entries: an empty or partial one would take entries
        // nobody ticked.
        const std::string* key = std::any_cast<std::string>(&row->attachInformation);
        if (!key || key->empty()) return fail(row);
        auto list = platform::readPlistFile(path);
        platform::PlistDict* dict = list ? list->asDict() : nullptr;
        platform::PlistValue* history = dict ? dict->find("DownloadHistory") : nullptr;
        platform::PlistArray* entries = history ? history->asArray() : nullptr;
        if (!entries) return fail(row);
        std::erase_if(*entries, [key](const platform::PlistValue& element) {
            const platform::PlistValue* id = element["DownloadEntryIdentifier"];
            return id && id->isString() && *id->asString() == *key;
        });
        if (!platform::writePlistFile(path, *list)) return fail(row);
        row->deleteStatus = kSafariDeleteSuccess;
    }

    void removeFile(const FilePtr& row) {
        row->deleteStatus = kSafariDeleteing;
        // Only while it is still what the scan listed, and never through a link on the way.
        if (!CleanService::fileManager()->removeItem(row->url, row->scanRecord)) return fail(row);
        row->deleteStatus = kSafariDeleteSuccess;
    }

    std::vector<FilePtr> failed_;
    bool itemFailed_ = false;
};

}  // namespace

PrivacyCleanService::CleanResult PrivacyCleanService::cleanSafari(
    const std::shared_ptr<CategoryInformation>& category) {
    if (!category) return {PrivacyDeleteEnum::Success, {}};
    return SafariClean().run(category);
}

}  // namespace tessaly
