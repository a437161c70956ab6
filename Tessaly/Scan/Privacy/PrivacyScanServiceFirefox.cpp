// Firefox's traces of one profile: visits, downloads and the downloaded files, keywords,
// cookies, form values, saved logins and site storage, one kind item each, read in place on the
// calling thread.
#include <functional>
#include <map>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Foundation/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"

namespace tessaly {
namespace {

using namespace browser;

constexpr const char* kFirefoxVisits =
    "select moz_places.url, moz_historyvisits.place_id, moz_historyvisits.visit_date from "
    "moz_places inner join moz_historyvisits on moz_historyvisits.place_id = moz_places.id order "
    "by moz_places.id,visit_date desc;";
constexpr const char* kAnnotations = "select id, content, dateAdded from moz_annos;";
// The keyword's id is read under a name of its own: the joined page has an "id" too.
constexpr const char* kKeywords =
    "select moz_keywords.id as keyword_id, moz_keywords.keyword, moz_places.url, "
    "moz_places.last_visit_date from moz_places inner join moz_keywords on moz_keywords.place_id "
    "= moz_places.id;";
constexpr const char* kFirefoxCookieRows = "select id, baseDomain, creationTime from moz_cookies;";
constexpr const char* kFormHistory = "select id, fieldname, firstUsed from moz_formhistory;";

// Download annotations hold the file's address; state annotations are not downloads.
constexpr std::string_view kStateAnnotation = "{\"state\":";

std::any firefoxIdKey(const SqlRow& row, const char* name) {
    if (const std::string* id = column(row, name)) return *id;
    return std::any();
}

// The folder whose logical path holds ".default", by the greatest extension; "" for none.
std::string firefoxProfile(const std::string& profiles) {
    auto fileManager = SuperScanService::fileManager();
    std::map<std::string, std::string> byExtension;
    const platform::URL base = platform::URL::fileURLWithPath(profiles, true);
    for (const std::string& name : fileManager->contentsOfDirectory(profiles)) {
        if (name.empty() || name.front() == '.') continue;
        const std::string path = profiles + "/" + name;
        if (path.find(".default") == std::string::npos) continue;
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
        : items_(category), profile_(std::move(profile)) {}

    void run() {
        const std::string places = profile_ + "/places.sqlite";
        databaseKind(kVisit, places, kFirefoxVisits, [this](const FilePtr& item, const SqlRow& r) {
            std::string url = text(r, "url");
            items_.row(item, url, microsecondsSince1970(column(r, "visit_date"), items_.now()),
                       pageURL(url), firefoxIdKey(r, "place_id"), kPrivacyKind);
        });
        downloads(places);
        databaseKind(kSearch, places, kKeywords, [this](const FilePtr& item, const SqlRow& r) {
            items_.row(item, lastPathComponent(text(r, "keyword")),
                       microsecondsSince1970(column(r, "last_visit_date"), items_.now()),
                       pageURL(text(r, "url")), firefoxIdKey(r, "keyword_id"), kPrivacyKind);
        });
        databaseKind(kCookies, profile_ + "/cookies.sqlite", kFirefoxCookieRows,
                     [this](const FilePtr& item, const SqlRow& r) {
                         items_.row(item, lastPathComponent(text(r, "baseDomain")),
                                    microsecondsSince1970(column(r, "creationTime"), items_.now()),
                                    platform::URL(), firefoxIdKey(r, "id"), kPrivacyKind);
                     });
        databaseKind(kAutoValue, profile_ + "/formhistory.sqlite", kFormHistory,
                     [this](const FilePtr& item, const SqlRow& r) {
                         items_.row(item, lastPathComponent(text(r, "fieldname")),
                                    microsecondsSince1970(column(r, "firstUsed"), items_.now()),
                                    platform::URL(), firefoxIdKey(r, "id"), kPrivacyKind);
                     });
        logins(profile_ + "/logins.json");
        const std::string storage = profile_ + "/storage/default";
        FilePtr local = items_.item(kLocalStorage, platform::URL::fileURLWithPath(storage, true));
        items_.storageRows(local, storage, nullptr);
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

    void downloads(const std::string& places) {
        const platform::URL store = platform::URL::fileURLWithPath(places, false);
        FilePtr listed = items_.item(kDownload, store);
        FilePtr files = items_.item(kDownloadFile, store);
        auto fileManager = SuperScanService::fileManager();
        for (const SqlRow& r : readStore(places, kAnnotations)) {
            const std::string content = text(r, "content");
            if (content.find(kStateAnnotation) != std::string::npos) continue;
            const std::string path = SuperScanService::handleStringToString(content);
            platform::URL url = platform::URL::fileURLWithPath(path, false);
            platform::Date date = microsecondsSince1970(column(r, "dateAdded"), items_.now());
            const std::string title = lastPathComponent(content);
            items_.row(listed, title, date, url, firefoxIdKey(r, "id"), kPrivacyKind);
            if (!path.empty() && fileManager->fileExists(path))
                items_.row(files, title, date, url, std::any(), kFileKind);
        }
        items_.append(listed);
        items_.append(files);
    }

    void logins(const std::string& path) {
        FilePtr item = items_.item(kLogins, platform::URL::fileURLWithPath(path, false));
        std::optional<std::string> bytes = readOutsideFile(path, kLoginsMaxBytes);
        std::optional<platform::JSONValue> document;
        if (bytes) document = platform::jsonObjectWithData(*bytes);
        if (document && document->is_object()) {
            auto logins = document->find("logins");
            if (logins != document->end() && logins->is_array()) {
                for (const platform::JSONValue& element : *logins) {
                    if (!element.is_object()) continue;
                    auto id = element.find("id");
                    if (id == element.end()) continue;
                    std::optional<Int64> number = platform::jsonWholeNumber(*id);
                    if (!number) continue;
                    auto form = element.find("formSubmitURL");
                    std::string title =
                        form != element.end() && form->is_string() ? form->get<std::string>() : "";
                    auto created = element.find("timeCreated");
                    double ms = 1;
                    if (created != element.end()) ms = platform::jsonDouble(*created).value_or(1);
                    items_.row(item, std::move(title), millisecondsSince1970(ms, items_.now()),
                               platform::URL(), std::to_string(*number), kPrivacyKind);
                }
            }
        }
        items_.append(item);
    }

    KindItems items_;
    const std::string profile_;
};

}  // namespace

void PrivacyScanService::scanFirefox(const CategoryPtr& firefoxCategory, Finish finish) {
    if (firefoxCategory)
        FirefoxScan(firefoxCategory,
                    firefoxProfile("/Users/" + platform::NSUserName() +
                                   "/Library/Application Support/Firefox/profiles"))
            .run();
    if (finish) finish();
}

}  // namespace tessaly
