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

// The columns each kind shows or keys its rows by, never a saved password. The visit's own id
// is the key: the joined page has an "id" too.
// A page's visits come together (by visits.url, as its index has them) and share its address.
const std::vector<StoreColumn> kChromeVisitColumns = {{"visits", "id"},
                                                      {"visits", "visit_time"},
                                                      {"urls", "url"},
                                                      {"urls", "title"},
                                                      {"visits", "url"}};
constexpr const char* kVisits =
    "from visits inner join urls on visits.url = urls.id order by visits.url, visits.id";
const std::vector<StoreColumn> kChromeDownloadColumns = {
    {"downloads", "id"}, {"downloads", "target_path"}, {"downloads", "start_time"}};
constexpr const char* kDownloads = "from downloads order by 3 desc";
const std::vector<StoreColumn> kChromeSearchColumns = {
    {"urls", "id"}, {"urls", "url"}, {"urls", "title"}, {"keyword_search_terms", "url_id"}};
constexpr const char* kSearches =
    "from urls inner join keyword_search_terms on keyword_search_terms.url_id = urls.id";
const std::vector<StoreColumn> kChromeCookieColumns = {{"cookies", "host_key"},
                                                 {"cookies", "creation_utc"}};
constexpr const char* kCookieRows = "from cookies order by 2 desc";
const std::vector<StoreColumn> kChromeLoginColumns = {{"logins", "origin_url"},
                                                {"logins", "signon_realm"},
                                                {"logins", "username_value"},
                                                {"logins", "date_created"}};
constexpr const char* kLoginRows = "from logins";
const std::vector<StoreColumn> kChromeAutofillColumns = {
    {"autofill", "name"}, {"autofill", "value"}, {"autofill", "date_created"}};
constexpr const char* kAutofill = "from autofill";

// Fields joined by ","; fields that hold one themselves are kept apart as a list. The fields
// keep their stored bytes, so that the removal finds the row by them.
std::any compositeKey(std::vector<std::string> fields) {
    bool comma = std::any_of(fields.begin(), fields.end(),
                             [](const std::string& f) { return f.find(',') != std::string::npos; });
    if (comma) return fields;
    std::string key;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) key += ',';
        key += fields[i];
    }
    return key;
}

std::string storedBytes(const SqlColumns& r, int column) {
    return std::string(r.bytes(column));
}

class ChromeScan {
  public:
    ChromeScan(const PrivacyScanService::CategoryPtr& category, const std::string& profile)
        : items_(category), profile_(profile) {}

    void run() {
        const std::string history = profile_ + "/History";
        const platform::Date now = items_.now();
        PageURLs pages;
        databaseKind(kVisit, history, kChromeVisitColumns, kVisits,
                     [this, now, &pages](const FilePtr& item, const SqlColumns& r) {
                         std::string url = displayText(r, 2);
                         std::string title = displayText(r, 3);
                         platform::URL page = pages.of(r, 4, url);
                         items_.row(item, title.empty() ? std::move(url) : std::move(title),
                                    microsecondsSince1601(r, 1, now), std::move(page),
                                    numberKey(r, 0), kPrivacyKind);
                     });
        downloads(history);
        databaseKind(kSearch, history, kChromeSearchColumns, kSearches,
                     [this, now](const FilePtr& item, const SqlColumns& r) {
                         items_.row(item, lastPathComponent(displayText(r, 2)), now,
                                    pageURL(displayText(r, 1)), numberKey(r, 0), kPrivacyKind);
                     });
        databaseKind(kCookies, profile_ + "/cookies", kChromeCookieColumns, kCookieRows,
                     [this, now](const FilePtr& item, const SqlColumns& r) {
                         items_.row(item, lastPathComponent(displayText(r, 0)),
                                    microsecondsSince1601(r, 1, now), platform::URL(),
                                    storedBytes(r, 1), kPrivacyKind);
                     });
        databaseKind(kLogins, profile_ + "/login Data", kChromeLoginColumns, kLoginRows,
                     [this, now](const FilePtr& item, const SqlColumns& r) {
                         items_.row(item, lastPathComponent(displayText(r, 1)),
                                    microsecondsSince1601(r, 3, now), platform::URL(),
                                    compositeKey({storedBytes(r, 0), storedBytes(r, 1), storedBytes(r, 2)}),
                                    kPrivacyKind);
                     });
        databaseKind(kAutoValue, profile_ + "/Web Data", kChromeAutofillColumns, kAutofill,
                     [this, now](const FilePtr& item, const SqlColumns& r) {
                         items_.row(item, lastPathComponent(displayText(r, 0)),
                                    microsecondsSince1601(r, 2, now), platform::URL(),
                                    compositeKey({storedBytes(r, 0), storedBytes(r, 1)}), kPrivacyKind);
                     });
        const std::string storage = profile_ + "/Local Storage";
        FilePtr local = items_.item(kLocalStorage, platform::URL::fileURLWithPath(storage, true));
        items_.storageRows(local, storage, "localstorage-journal");
        items_.append(local);
    }

  private:
    using MakeRow = std::function<void(const FilePtr&, const SqlColumns&)>;

    void databaseKind(const KindSpec& spec, const std::string& path,
                      const std::vector<StoreColumn>& columns, const char* rest,
                      const MakeRow& make) {
        FilePtr item = items_.item(spec, platform::URL::fileURLWithPath(path, false));
        if (!streamStore(path, columns, rest, [&](const SqlColumns& r) { make(item, r); }))
            item->childrens.clear();
        items_.append(item);
    }

    void downloads(const std::string& history) {
        const platform::URL store = platform::URL::fileURLWithPath(history, false);
        FilePtr listed = items_.item(kDownload, store);
        FilePtr files = items_.item(kDownloadFile, store);
        const platform::Date now = items_.now();
        const bool read = streamStore(
            history, kChromeDownloadColumns, kDownloads, [&](const SqlColumns& r) {
                const std::string target = displayText(r, 1);
                const std::string path = SuperScanService::handleStringToString(target);
                platform::Date date = microsecondsSince1601(r, 2, now);
                items_.row(listed, lastPathComponent(target), date,
                           platform::URL::fileURLWithPath(path, false), numberKey(r, 0),
                           kPrivacyKind);
                // Only a file of the user's own in Downloads is offered, shown by its full path.
                if (std::optional<std::string> file = downloadedFile(path))
                    items_.fileRow(files, *file, date, numberKey(r, 0));
            });
        if (!read) {
            listed->childrens.clear();
            files->childrens.clear();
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
