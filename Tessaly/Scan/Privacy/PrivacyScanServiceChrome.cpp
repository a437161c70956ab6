// Chrome's traces of one profile: visits, downloads and the downloaded files, searches,
// cookies, logins, form values and local storage, one kind item each, read in place on the
// calling thread.
#include <algorithm>
#include <functional>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"

namespace tessaly {
namespace {

using namespace browser;

// Only the columns the rows use are read (logins also hold the saved passwords). The visit's
// own id is read under a name of its own: the joined page has an "id" too.
constexpr const char* kVisits =
    "select visits.id as visit_id, visits.visit_time, urls.url, urls.title from visits inner "
    "join urls on visits.url = urls.id";
constexpr const char* kDownloads =
    "select id, target_path, start_time from downloads order by start_time desc;";
constexpr const char* kSearches =
    "select urls.id, urls.url, urls.title from urls inner join keyword_search_terms on "
    "keyword_search_terms.url_id = urls.id;";
constexpr const char* kCookieRows =
    "select host_key, creation_utc from cookies order by creation_utc desc;";
constexpr const char* kLoginRows =
    "select origin_url, signon_realm, username_value, date_created from logins;";
constexpr const char* kAutofill = "select name, value, date_created from autofill;";

// Fields joined by ","; fields that hold one themselves are kept apart as a list.
std::any compositeKey(const std::vector<std::string>& fields) {
    bool comma = std::any_of(fields.begin(), fields.end(),
                             [](const std::string& f) { return f.find(',') != std::string::npos; });
    if (comma) return fields;
    std::string key;
    for (size_t i = 0; i < fields.size(); ++i) key += (i ? "," : "") + fields[i];
    return key;
}

std::any idKey(const SqlRow& row, const char* name) {
    if (const std::string* id = column(row, name)) return *id;
    return std::any();
}

class ChromeScan {
  public:
    ChromeScan(const PrivacyScanService::CategoryPtr& category, const std::string& profile)
        : items_(category), profile_(profile) {}

    void run() {
        const std::string history = profile_ + "/History";
        databaseKind(kVisit, history, kVisits, [this](const FilePtr& item, const SqlRow& r) {
            std::string url = text(r, "url");
            std::string title = text(r, "title");
            items_.row(item, title.empty() ? url : title,
                       microsecondsSince1601(column(r, "visit_time"), items_.now()), pageURL(url),
                       idKey(r, "visit_id"), kPrivacyKind);
        });
        downloads(history);
        databaseKind(kSearch, history, kSearches, [this](const FilePtr& item, const SqlRow& r) {
            items_.row(item, lastPathComponent(text(r, "title")), items_.now(),
                       pageURL(text(r, "url")), idKey(r, "id"), kPrivacyKind);
        });
        databaseKind(kCookies, profile_ + "/cookies", kCookieRows,
                     [this](const FilePtr& item, const SqlRow& r) {
                         items_.row(item, lastPathComponent(text(r, "host_key")),
                                    microsecondsSince1601(column(r, "creation_utc"), items_.now()),
                                    platform::URL(), text(r, "creation_utc"), kPrivacyKind);
                     });
        databaseKind(kLogins, profile_ + "/login Data", kLoginRows,
                     [this](const FilePtr& item, const SqlRow& r) {
                         items_.row(item, lastPathComponent(text(r, "signon_realm")),
                                    microsecondsSince1601(column(r, "date_created"), items_.now()),
                                    platform::URL(),
                                    compositeKey({text(r, "origin_url"), text(r, "signon_realm"),
                                                  text(r, "username_value")}),
                                    kPrivacyKind);
                     });
        databaseKind(kAutoValue, profile_ + "/Web Data", kAutofill,
                     [this](const FilePtr& item, const SqlRow& r) {
                         items_.row(item, lastPathComponent(text(r, "name")),
                                    microsecondsSince1601(column(r, "date_created"), items_.now()),
                                    platform::URL(),
                                    compositeKey({text(r, "name"), text(r, "value")}),
                                    kPrivacyKind);
                     });
        const std::string storage = profile_ + "/Local Storage";
        FilePtr local = items_.item(kLocalStorage, platform::URL::fileURLWithPath(storage, true));
        items_.storageRows(local, storage, "localstorage-journal");
        items_.append(local);
    }

  private:
    using MakeRow = std::function<void(const FilePtr&, const SqlRow&)>;

    void databaseKind(const KindSpec& spec, const std::string& path, const char* statement,
                      const MakeRow& make) {
        FilePtr item = items_.item(spec, platform::URL::fileURLWithPath(path, false));
        for (const SqlRow& r : readStore(path, statement)) make(item, r);
        items_.append(item);
    }

    void downloads(const std::string& history) {
        const platform::URL store = platform::URL::fileURLWithPath(history, false);
        FilePtr listed = items_.item(kDownload, store);
        FilePtr files = items_.item(kDownloadFile, store);
        auto fileManager = SuperScanService::fileManager();
        for (const SqlRow& r : readStore(history, kDownloads)) {
            const std::string target = text(r, "target_path");
            const std::string path = SuperScanService::handleStringToString(target);
            platform::URL url = platform::URL::fileURLWithPath(path, false);
            platform::Date date = microsecondsSince1601(column(r, "start_time"), items_.now());
            const std::string title = lastPathComponent(target);
            items_.row(listed, title, date, url, idKey(r, "id"), kPrivacyKind);
            if (!path.empty() && fileManager->fileExists(path))
                items_.row(files, title, date, url, idKey(r, "id"), kFileKind);
        }
        items_.append(listed);
        items_.append(files);
    }

    KindItems items_;
    const std::string profile_;
};

}  // namespace

std::string PrivacyScanService::getChromeProfile() {
    const std::string chrome =
        "/Users/" + platform::NSUserName() + "/Library/Application Support/Google/Chrome";
    std::vector<std::string> profiles;
    for (const std::string& name : SuperScanService::fileManager()->contentsOfDirectory(chrome)) {
        if (name.empty() || name.front() == '.') continue;
        if (name.find("Default") != std::string::npos) return "Default";
        if (name.starts_with("Profile")) profiles.push_back(name);
    }
    if (profiles.empty()) return "Defalut";
    return *std::max_element(profiles.begin(), profiles.end());
}

void PrivacyScanService::scanChrome(const CategoryPtr& chromCategory,
                                    const std::string& profileName, Finish finish) {
    if (chromCategory)
        ChromeScan(chromCategory, "/Users/" + platform::NSUserName() +
                                      "/Library/Application Support/Google/Chrome/" + profileName)
            .run();
    if (finish) finish();
}

}  // namespace tessaly
