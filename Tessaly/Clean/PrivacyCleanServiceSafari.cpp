// Removal of the ticked Safari traces, on the caller's thread, from the stores the scan read
// them from (each kind item's url), through the clean the browsers share.
#include "Platform/Encoding/JSON.h"
#include "Platform/Encoding/PropertyList.h"
#include "Tessaly/Clean/BrowserClean.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/BrowserKinds.h"

namespace tessaly {
namespace {

using namespace browser;


std::string textOf(const platform::PlistValue* value) {
    return value && value->isString() ? *value->asString() : std::string();
}

// Takes the ticked entries out of Downloads.plist, read and written again in the Safari folder
// the scan read it from. An entry goes only while it has the row's identifier and
// path; the list is rewritten, in its own format, only when an entry went.
void removeDownloads(BrowserClean& clean, const FileInformation& item) {
    const std::vector<FilePtr> rows = BrowserClean::ticked(item);
    if (rows.empty()) return;
    std::optional<BrowserClean::ListFile> file =
        clean.readListFile(item, Kind::Download, platform::PlistLimits{}.maxSourceBytes);
    if (!file) return;
    std::optional<platform::PlistValue> list = platform::parsePlist(file->bytes);
    platform::PlistDict* dict = list ? list->asDict() : nullptr;
    platform::PlistValue* history = dict ? dict->find("DownloadHistory") : nullptr;
    platform::PlistArray* entries = history ? history->asArray() : nullptr;
    if (!entries) {
        for (const FilePtr& row : rows) clean.fail(row);
        return;
    }
    std::vector<bool> drop(entries->size(), false);
    std::vector<FilePtr> matched;
    for (const FilePtr& row : rows) {
        row->deleteStatus = kDeleting;
        // Only an exact, non-empty key names entries: an empty or partial one would take entries
        // nobody ticked.
        const std::string* key = std::any_cast<std::string>(&row->attachInformation);
        if (!key || key->empty()) {
            clean.fail(row);
            continue;
        }
        bool found = false, changed = false;
        for (size_t i = 0; i < entries->size(); ++i) {
            const platform::PlistValue& entry = (*entries)[i];
            const platform::PlistValue* id = entry["DownloadEntryIdentifier"];
            if (!id || !id->isString() || *id->asString() != *key) continue;
            if (textOf(entry["DownloadEntryPath"]) == std::string_view(row->title)) {
                drop[i] = true;
                found = true;
            } else {
                changed = true;
            }
        }
        if (found)
            matched.push_back(row);
        else if (changed)
            clean.fail(row, kChangedSinceScan);
        else
            row->deleteStatus = kDeleteSuccess;  // gone since the scan
    }
    if (matched.empty()) return;
    platform::PlistArray kept;
    for (size_t i = 0; i < entries->size(); ++i)
        if (!drop[i]) kept.push_back(std::move((*entries)[i]));
    *entries = std::move(kept);
    const platform::PlistFormat format = file->bytes.starts_with("bplist")
                                             ? platform::PlistFormat::Binary
                                             : platform::PlistFormat::XML;
    std::optional<std::string> data = platform::serializePlist(*list, format);
    const bool written = data && platform::writeDataAtomicallyIn(file->folder.folder.get(),
                                                                 file->folder.path, file->name,
                                                                 *data);
    for (const FilePtr& row : matched) {
        // The list as it was still holds them.
        if (written)
            row->deleteStatus = kDeleteSuccess;
        else
            clean.fail(row);
    }
}

}  // namespace

PrivacyCleanService::CleanResult PrivacyCleanService::cleanSafari(
    const std::shared_ptr<CategoryInformation>& category) {
    if (!category) return {PrivacyDeleteEnum::Success, {}};
    BrowserClean clean;
    return clean.run(category, [&clean](Kind kind, FileInformation& item) {
        switch (kind) {
            case Kind::Visit:
                return clean.removeRows(item, kind, &safari::visits(), byID("history_visits"));
            case Kind::Download:
                removeDownloads(clean, item);
                return true;
            case Kind::LastTab:
            case Kind::AutoValue:
            case Kind::LocalStorage:
            case Kind::Cookies:
                clean.removeFiles(item, false);
                return true;
            case Kind::DownloadFile:
            case Kind::Search:
            case Kind::LoginHistory:
                return false;  // not Safari's: the item stays Deleteing
        }
        return false;
    });
}

}  // namespace tessaly
