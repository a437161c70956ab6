// Firefox's traces of one profile: visits, downloads and the downloaded files, keywords,
// cookies, form values, saved logins and site storage, one kind item each, read in place on the
// calling thread.
#include <functional>
#include <map>

#include <cerrno>

#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/JSON.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/StoreFile.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/BrowserKinds.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

using namespace browser;

// The folder whose name holds ".default", by the greatest extension; "" for none.
std::string firefoxProfile(const std::string& profiles) {
    auto fileManager = tessaly::fileManager();
    std::map<std::string, std::string> byExtension;
    const platform::URL base = platform::URL::fileURLWithPath(profiles, true);
    for (const std::string& name : fileManager->contentsOfDirectory(profiles)) {
        if (name.empty() || name.front() == '.') continue;
        // The entry's own name: a login name holding ".default" makes no folder a profile.
        if (name.find(".default") == std::string::npos) continue;
        const std::string path = platform::joinedPath(profiles, name);
        platform::URL url = base.appendingPathComponent(name);
        auto values = url.resourceValues({platform::NSURLIsDirectoryKey});
        if (!values || !values->isDirectory.value_or(false)) continue;
        size_t dot = name.rfind('.');
        byExtension[dot == std::string::npos ? "" : name.substr(dot + 1)] = path;
    }
    if (byExtension.empty()) return "";
    return byExtension.rbegin()->second;
}

class FirefoxScan {
  public:
    FirefoxScan(const PrivacyScanService::CategoryPtr& category, std::string profile)
        : category_(category), items_(category), profile_(std::move(profile)) {}

    void run() {
        const std::string places = storePathOnDisk(profile_ + "/places.sqlite");
        const StoreBudgets budgets = storeBudgets();
        const KindItems::MakeRow byID = [this](const FilePtr& item, const SqlColumns& r,
                                               Shown& shown) {
            items_.row(item, shown, numberKey(r, 0), kPrivacyKind);
        };
        databaseKind(kVisit, places, firefox::visits(), budgets.visits, byID);
        downloads(places, budgets.others);
        databaseKind(kSearch, places, firefox::keywords(), budgets.others, byID);
        databaseKind(kCookies, storePathOnDisk(profile_ + "/cookies.sqlite"), firefox::cookies(),
                     budgets.others, byID);
        databaseKind(kAutoValue, storePathOnDisk(profile_ + "/formhistory.sqlite"),
                     firefox::formValues(), budgets.others, byID);
        logins();
        const std::string storage = platform::onDiskSpelling(profile_ + "/storage/default");
        FilePtr local = items_.item(kLocalStorage, platform::URL::fileURLWithPath(storage, true));
        items_.storageRows(local, storage, nullptr);
        items_.append(local);
    }

  private:
    void databaseKind(const KindSpec& spec, const std::string& store, const KindReader& reader,
                      const StoreBudget& budget, const KindItems::MakeRow& make) {
        FilePtr item = items_.storeItem(spec, store);
        items_.read(item, store, reader, budget, make);
        items_.append(item);
    }

    void downloads(const std::string& places, const StoreBudget& budget) {
        FilePtr listed = items_.storeItem(kDownload, places);
        FilePtr files = items_.storeItem(kDownloadFile, places);
        const StoreRead read = items_.read(
            listed, places, firefox::downloads(), budget,
            [&](const FilePtr& item, const SqlColumns& r, Shown& shown) {
                const std::string path = SuperScanService::handleStringToString(shown.text);
                const platform::Date date = shown.date;
                items_.row(item, shown, numberKey(r, 0), kPrivacyKind);
                // Only a file of the user's own in Downloads is offered, shown by its full path.
                if (std::optional<std::string> file = downloadedFile(path))
                    items_.fileRow(files, *file, date, std::any());
            });
        if (read.outcome == StoreRead::Outcome::NotRead ||
            read.outcome == StoreRead::Outcome::InUse)
            files->childrens.clear();
        items_.append(listed);
        items_.append(files);
    }

    // The logins are read through the profile folder, whose identity the clean checks again:
    // Firefox rewrites the file itself by a rename, the folder stays.
    void logins() {
        const std::string path = platform::onDiskSpelling(profile_ + "/logins.json");
        FilePtr item = items_.storeItem(kLogins, path);
        std::optional<std::string> bytes;
        std::string why;  // why the file that is there gives no logins
        if (!profile_.empty()) {
            if (auto folder = platform::openStoreFolder(profile_)) {
                // The file as the folder spells it: the volume folds case.
                const std::string name(platform::lastComponent(path));
                auto read = platform::readStoreFileIn(*folder, name, kLoginsMaxBytes);
                if (read) {
                    bytes = std::move(*read);
                    noteScannedStore(*category_, Kind::LoginHistory, folder->identity);
                } else if (read.errorNumber() != ENOENT) {
                    why = read.error().text;
                }
            }
        }
        // Element by element: a tree of the whole file would take many times its size.
        std::optional<platform::JSONMemberArray> logins;
        if (bytes) {
            logins = platform::jsonObjectMemberArray(*bytes, "logins");
            if (!logins)
                why = path + " is not a JSON object";
            else if (!logins->found)
                why = path + " holds no list of logins";
        }
        if (!why.empty()) {
            LogService::shard().log(LogService::LogLevel::Info, "Browser data file not read: " + why);
            items_.say(item, why);
        }
        if (logins && logins->found) {
            Shown shown;
            for (const auto& span : logins->elements) {
                std::optional<platform::JSONValue> element = platform::jsonElement(*bytes, span);
                shown = Shown();
                Int64 id = 0;
                if (!element || !showLogin(*element, items_.now(), shown, id)) continue;
                items_.row(item, shown, std::to_string(id), kPrivacyKind);
            }
        }
        items_.append(item);
    }

    PrivacyScanService::CategoryPtr category_;
    KindItems items_;
    const std::string profile_;
};

}  // namespace

void PrivacyScanService::scanFirefox(const CategoryPtr& firefoxCategory, Finish finish) {
    if (firefoxCategory)
        FirefoxScan(firefoxCategory, platform::onDiskSpelling(firefoxProfile(
                                         "/Users/" + platform::NSUserName() +
                                         "/Library/Application Support/Firefox/profiles")))
            .run();
    if (finish) finish();
}

}  // namespace tessaly
