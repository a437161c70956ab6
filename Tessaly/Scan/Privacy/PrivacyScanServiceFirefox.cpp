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

// The columns each kind shows or keys its rows by. A visit is keyed by its own id, the
// keyword by the keyword's: the joined page has an "id" too.
const std::vector<StoreColumn> kFirefoxVisitColumns = {{"moz_historyvisits", "id"},
                                                {"moz_places", "url"},
                                                {"moz_historyvisits", "visit_date"},
                                                {"moz_historyvisits", "place_id"}};
constexpr const char* kFirefoxVisits =
    "from moz_places inner join moz_historyvisits on moz_historyvisits.place_id = moz_places.id "
    "order by moz_places.id, 3 desc";
const std::vector<StoreColumn> kFirefoxAnnotationColumns = {
    {"moz_annos", "id"}, {"moz_annos", "content"}, {"moz_annos", "dateAdded"}};
constexpr const char* kAnnotations = "from moz_annos";
const std::vector<StoreColumn> kFirefoxKeywordColumns = {{"moz_keywords", "id"},
                                                  {"moz_keywords", "keyword"},
                                                  {"moz_places", "url"},
                                                  {"moz_places", "last_visit_date"},
                                                  {"moz_keywords", "place_id"}};
constexpr const char* kKeywords =
    "from moz_places inner join moz_keywords on moz_keywords.place_id = moz_places.id";
// Firefox's own table has no baseDomain: its rows are titled by the empty text then.
const std::vector<StoreColumn> kFirefoxCookieColumns = {
    {"moz_cookies", "id"}, {"moz_cookies", "baseDomain"}, {"moz_cookies", "creationTime"}};
constexpr const char* kFirefoxCookieRows = "from moz_cookies";
const std::vector<StoreColumn> kFirefoxFormColumns = {
    {"moz_formhistory", "id"}, {"moz_formhistory", "fieldname"}, {"moz_formhistory", "firstUsed"}};
constexpr const char* kFormHistory = "from moz_formhistory";

// Download annotations hold the file's address; state annotations are not downloads.
constexpr std::string_view kStateAnnotation = "{\"state\":";

// The folder whose name holds ".default", by the greatest extension; "" for none.
std::string firefoxProfile(const std::string& profiles) {
    auto fileManager = SuperScanService::fileManager();
    std::map<std::string, std::string> byExtension;
    const platform::URL base = platform::URL::fileURLWithPath(profiles, true);
    for (const std::string& name : fileManager->contentsOfDirectory(profiles)) {
        if (name.empty() || name.front() == '.') continue;
        // The entry's own name: a login name holding ".default" makes no folder a profile.
        if (name.find(".default") == std::string::npos) continue;
        const std::string path = profiles + "/" + name;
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
        const platform::Date now = items_.now();
        PageURLs pages;  // a page's visits come together and share its address
        databaseKind(kVisit, places, kFirefoxVisitColumns, kFirefoxVisits,
                     [this, now, &pages](const FilePtr& item, const SqlColumns& r) {
                         std::string url = displayText(r, 1);
                         platform::URL page = pages.of(r, 3, url);
                         items_.row(item, std::move(url), microsecondsSince1970(r, 2, now),
                                    std::move(page), numberKey(r, 0), kPrivacyKind);
                     });
        downloads(places);
        databaseKind(kSearch, places, kFirefoxKeywordColumns, kKeywords,
                     [this, now](const FilePtr& item, const SqlColumns& r) {
                         items_.row(item, lastPathComponent(displayText(r, 1)),
                                    microsecondsSince1970(r, 3, now), pageURL(displayText(r, 2)),
                                    numberKey(r, 0), kPrivacyKind);
                     });
        databaseKind(kCookies, profile_ + "/cookies.sqlite", kFirefoxCookieColumns, kFirefoxCookieRows,
                     [this, now](const FilePtr& item, const SqlColumns& r) {
                         items_.row(item, lastPathComponent(displayText(r, 1)),
                                    microsecondsSince1970(r, 2, now), platform::URL(),
                                    numberKey(r, 0), kPrivacyKind);
                     });
        databaseKind(kAutoValue, profile_ + "/formhistory.sqlite", kFirefoxFormColumns, kFormHistory,
                     [this, now](const FilePtr& item, const SqlColumns& r) {
                         items_.row(item, lastPathComponent(displayText(r, 1)),
                                    microsecondsSince1970(r, 2, now), platform::URL(),
                                    numberKey(r, 0), kPrivacyKind);
                     });
        logins(profile_ + "/logins.json");
        const std::string storage = profile_ + "/storage/default";
        FilePtr local = items_.item(kLocalStorage, platform::URL::fileURLWithPath(storage, true));
        items_.storageRows(local, storage, nullptr);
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

    void downloads(const std::string& places) {
        const platform::URL store = platform::URL::fileURLWithPath(places, false);
        FilePtr listed = items_.item(kDownload, store);
        FilePtr files = items_.item(kDownloadFile, store);
        const platform::Date now = items_.now();
        const bool read =
            streamStore(places, kFirefoxAnnotationColumns, kAnnotations, [&](const SqlColumns& r) {
                const std::string content = displayText(r, 1);
                if (content.find(kStateAnnotation) != std::string::npos) return;
                const std::string path = SuperScanService::handleStringToString(content);
                platform::Date date = microsecondsSince1970(r, 2, now);
                items_.row(listed, lastPathComponent(content), date,
                           platform::URL::fileURLWithPath(path, false), numberKey(r, 0),
                           kPrivacyKind);
                // Only a file of the user's own in Downloads is offered, shown by its full path.
                if (std::optional<std::string> file = downloadedFile(path))
                    items_.fileRow(files, *file, date, std::any());
            });
        if (!read) {
            listed->childrens.clear();
            files->childrens.clear();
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
