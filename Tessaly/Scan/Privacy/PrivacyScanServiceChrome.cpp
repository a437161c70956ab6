// Chrome's traces of one profile: visits, downloads and the downloaded files, searches,
// cookies, logins, form values and local storage, one kind item each, read in place on the
// calling thread.
#include <algorithm>
#include <functional>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/BrowserKinds.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"

namespace tessaly {
namespace {

using namespace browser;

// Fields joined by ","; fields that hold one themselves are kept apart as a list. The fields
// keep their stored bytes, so that the removal finds the row by them.
std::any compositeKey(std::vector<std::string> fields) {
    // Two different rows must not end up with the same key: {"a,b", "c"} and {"a", "b,c"} would
    // both join to "a,b,c", so each of them stays a vector, while {"a", "b"} becomes the text
    // "a,b". Whoever reads the key has to expect either type inside the std::any.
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

// One run over one profile folder. run() takes the kinds one after another: databaseKind() serves
// a query that fills a single item, downloads() the query that fills two.
class ChromeScan {
  public:
    ChromeScan(const PrivacyScanService::CategoryPtr& category, const std::string& profile)
        : items_(category), profile_(platform::onDiskSpelling(profile)) {}

    void run() {
        // Visits, downloads and searches are all read from this one store, so its path is worked
        // out once and handed to the three of them.
        const std::string history = storePathOnDisk(profile_ + "/History");
        const StoreBudgets budgets = storeBudgets();
        // Visits are read under a budget of their own; the other database kinds use
        // budgets.others. The row's key is the number in column 0.
        databaseKind(kVisit, history, chrome::visits(), budgets.visits,
                     [this](const FilePtr& item, const SqlColumns& r, Shown& shown) {
                         items_.row(item, shown, numberKey(r, 0), kPrivacyKind);
                     });
        downloads(history, budgets.others);
        databaseKind(kSearch, history, chrome::searches(), budgets.others,
                     [this](const FilePtr& item, const SqlColumns& r, Shown& shown) {
                         items_.row(item, shown, numberKey(r, 0), kPrivacyKind);
                     });
        // The key here is the stored bytes of column 1, unlike the History rows, so it depends on
        // the column order of chrome::cookies().
        databaseKind(kCookies, storePathOnDisk(profile_ + "/cookies"), chrome::cookies(),
                     budgets.others,
                     [this](const FilePtr& item, const SqlColumns& r, Shown& shown) {
                         items_.row(item, shown, storedBytes(r, 1), kPrivacyKind);
                     });
        databaseKind(
            kLogins, storePathOnDisk(profile_ + "/login Data"), chrome::logins(), budgets.others,
            [this](const FilePtr& item, const SqlColumns& r, Shown& shown) {
                // No single column serves as the key of a login: the first three columns are taken
                // together, in this order.
                items_.row(item, shown,
                           compositeKey({storedBytes(r, 0), storedBytes(r, 1), storedBytes(r, 2)}),
                           kPrivacyKind);
            });
        databaseKind(
            kAutoValue, storePathOnDisk(profile_ + "/Web Data"), chrome::formValues(),
            budgets.others, [this](const FilePtr& item, const SqlColumns& r, Shown& shown) {
                items_.row(item, shown, compositeKey({storedBytes(r, 0), storedBytes(r, 1)}),
                           kPrivacyKind);
            });
        // Local storage is a folder and not a database, so no reader or budget applies and the
        // rows come from storageRows().
        const std::string storage = platform::onDiskSpelling(profile_ + "/Local Storage");
        FilePtr local = items_.item(kLocalStorage, platform::URL::fileURLWithPath(storage, true));
        items_.storageRows(local, storage, "localstorage-journal");
        items_.append(local);
    }

  private:
    // The item is made first because the rows are added to it during the read, and it is appended
    // whatever the read's outcome was.
    void databaseKind(const KindSpec& spec, const std::string& store, const KindReader& reader,
                      const StoreBudget& budget, const KindItems::MakeRow& make) {
        FilePtr item = items_.storeItem(spec, store);
        items_.read(item, store, reader, budget, make);
        items_.append(item);
    }

    // One pass over the downloads query fills two items: every row goes to the listed downloads,
    // and those whose path downloadedFile() accepts give a file row as well.
    void downloads(const std::string& history, const StoreBudget& budget) {
        FilePtr listed = items_.storeItem(kDownload, history);
        FilePtr files = items_.storeItem(kDownloadFile, history);
        const StoreRead read = items_.read(
            listed, history, chrome::downloads(), budget,
            [&](const FilePtr& item, const SqlColumns& r, Shown& shown) {
                // Path and date are copied before items_.row(), which gets shown by non-const
                // reference and may change it; the file row below still needs both.
                const std::string path = SuperScanService::handleStringToString(shown.text);
                const platform::Date date = shown.date;
                items_.row(item, shown, numberKey(r, 0), kPrivacyKind);
                // Only a file of the user's own in Downloads is offered, shown by its full path.
                if (std::optional<std::string> file = downloadedFile(path))
                    items_.fileRow(files, *file, date, numberKey(r, 0));
            });
        // items_.read() is given only the listed item and knows nothing of the second one, so file
        // rows collected before a read failed or met a store in use have to be dropped here.
        if (read.outcome == StoreRead::Outcome::NotRead ||
            read.outcome == StoreRead::Outcome::InUse)
            files->childrens.clear();
        items_.append(listed);
        items_.append(files);
    }

    KindItems items_;
    const std::string profile_;
};

}  // namespace

// Picks the profile folder by name alone. Names starting with "Profile" are only collected during
// the loop, so "Default" wins wherever it stands in the directory listing.
std::string PrivacyScanService::getChromeProfile() {
    const std::string chrome =
        "/Users/" + platform::NSUserName() + "/Library/Application Support/Google/Chrome";
    std::vector<std::string> profiles;
    for (const std::string& name : tessaly::fileManager()->contentsOfDirectory(chrome)) {
        if (name.empty() || name.front() == '.') continue;
        if (name.find("Default") != std::string::npos) return "Default";
        if (name.starts_with("Profile")) profiles.push_back(name);
    }
    if (profiles.empty()) return "Defalut";
    // Names are compared as text: of "Profile 1" and "Profile 3" the second is returned.
    return *std::max_element(profiles.begin(), profiles.end());
}

// The whole scan runs inside this call, so the category is filled by the time finish is called.
// Without a category nothing is read, but finish is still called.
void PrivacyScanService::scanChrome(const CategoryPtr& chromCategory,
                                    const std::string& profileName, Finish finish) {
    if (chromCategory)
        ChromeScan(chromCategory, "/Users/" + platform::NSUserName() +
                                      "/Library/Application Support/Google/Chrome/" + profileName)
            .run();
    if (finish) finish();
}

}  // namespace tessaly
