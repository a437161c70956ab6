#pragma once
// What the Chrome and Firefox scans share: kind items and rows of a browser category, the times
// their databases keep, titles cut by path rules, and the profile's site-storage listing.

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Base/Date.h"
#include "Platform/FileSystem/StoreFile.h"
#include "Platform/Foundation/URL.h"
#include "Platform/System/CompactString.h"
#include "Tessaly/Model/Common.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Units/SqliteTool.h"

namespace tessaly::browser {

using Kind = PrivacyScanService::BrowserOperationStatus;
using FilePtr = std::shared_ptr<FileInformation>;
using Rows = std::vector<FilePtr>;

struct KindSpec {
    const char* title;
    const char* image;
    Kind kind;
    Int fileKind;
};

// The kind items both browsers deliver.
inline constexpr Int kPrivacyKind = rawValue(FilesKind::Privacy);
inline constexpr Int kFileKind = rawValue(FilesKind::File);
inline constexpr KindSpec kVisit = {"Visit History", "VisitHistory", Kind::Visit, kPrivacyKind};
inline constexpr KindSpec kDownload = {"Download History", "DownloadHistory", Kind::Download,
                                       kPrivacyKind};
inline constexpr KindSpec kDownloadFile = {"Download File History", "DownloadFileHistory",
                                           Kind::DownloadFile, kFileKind};
inline constexpr KindSpec kSearch = {"Search History", "SearchHistory", Kind::Search, kPrivacyKind};
inline constexpr KindSpec kCookies = {"Cookies", "Cookies", Kind::Cookies, kPrivacyKind};
inline constexpr KindSpec kLogins = {"Login History", "LoginHistory", Kind::LoginHistory,
                                     kPrivacyKind};
inline constexpr KindSpec kAutoValue = {"Auto Fills Value", "AutoFill", Kind::AutoValue,
                                        kPrivacyKind};
inline constexpr KindSpec kLocalStorage = {"LocalStorage", "LocalStorage", Kind::LocalStorage,
                                           kFileKind};

// The text after the last "/", a trailing "/" ignored; the whole text without one.
std::string lastPathComponent(const std::string& text);
std::string_view lastPathComponentView(std::string_view text);

// A column's text; nullptr when it is NULL or not in the row.
const std::string* column(const SqlRow& row, const char* name);
std::string text(const SqlRow& row, const char* name);  // "" for NULL

// A time column as microseconds since 1601-01-01 (Chrome) or 1970-01-01 (Firefox); NULL reads
// as "1", text that is not a number as 0. Seconds are cut toward zero; a time whose seconds are
// not finite or do not fit an Int64 gives `now`.
platform::Date microsecondsSince1601(const std::string* text, platform::Date now);
platform::Date microsecondsSince1970(const std::string* text, platform::Date now);
// Seconds kept with their fraction.
platform::Date millisecondsSince1970(double milliseconds, platform::Date now);

struct Shown;

// The page address as a URL; the empty-path file URL when it does not parse.
platform::URL pageURL(std::string_view address);

// The page URL of a visit, shared with the visit before when it is of the same page: a page
// visited many times holds its address once.
class PageURLs {
  public:
    // The address column is read only when the page changes.
    platform::URL of(const SqlColumns& row, int pageColumn, int addressColumn);

  private:
    std::optional<std::int64_t> page_;
    platform::URL url_;
    std::string text_;  // an address that is not good text, made good
};

// A browser's saved logins are read up to this size.
// 185 000 logins with every field Firefox writes take 110 MB.
inline constexpr size_t kLoginsMaxBytes = size_t(192) << 20;
// What a row shows of an element of Firefox's saved logins (its "formSubmitURL" and
// "timeCreated"), and its id; false for an element that is no login row.
bool showLogin(const nlohmann::ordered_json& element, platform::Date now, Shown& out, Int64& id);
// The bytes of a data file a browser keeps: a regular file inside the root, at most maxBytes;
// nullopt and one log line naming it otherwise (missing, a link out of the root, a FIFO or
// device, too large).
std::optional<std::string> readOutsideFile(const std::string& path, size_t maxBytes);

// A column a kind reads, as table and column name (constants).
struct StoreColumn {
    const char* table;
    const char* name;
};

// What reading one kind from its store may cost: the rows kept, the bytes of text they keep,
// and the time its statement may take. Reaching one cuts the kind: the rows read stand, and the
// kind says so.
struct StoreBudget {
    size_t rows;
    size_t bytes;
    std::chrono::milliseconds time;
};
struct StoreBudgets {
    // Visit histories are the largest stores a profile keeps (millions of visits over years).
    StoreBudget visits{5000000, size_t(1) << 30, std::chrono::seconds(120)};
    StoreBudget others{1000000, size_t(256) << 20, std::chrono::seconds(10)};
};
// Process-wide; StoreBudgets{} restores the defaults.
void setStoreBudgets(StoreBudgets budgets);
StoreBudgets storeBudgets();

// How a store was read, and which store it was.
struct StoreRead {
    enum class Outcome {
        Read,     // every row
        Cut,      // the rows before a budget or the deadline cut it
        InUse,    // another program holds the store: nothing read
        NotRead,  // missing, not a database, a table missing, failed part-way: no rows stand
    };
    Outcome outcome = Outcome::NotRead;
    size_t rows = 0;  // handed over
    // Why a store that is there was not read: it is not a database, corrupt, a link out of the
    // root...; "" when it was read, is missing, lacks a table or is held by another program.
    std::string why;
    // The database file read; none when it was not opened (or could not be seen).
    std::optional<platform::StoreIdentity> identity;
};

// Where a store lies on disk as a logical path: its links inside the root resolved and spelt
// as its entries are; a path that names no store keeps the spelling of its folders on disk.
std::string storePathOnDisk(const std::string& path);

// Streams the rows of "select <columns> <rest>" over the store at path, one call of `row` per
// result row, its columns in the order given, within the budget; `row` gives the bytes of text
// it kept. A column its table lacks reads as NULL. A store not read, cut or held by another
// program is logged once, naming it.
StoreRead streamStore(const std::string& path, const std::vector<StoreColumn>& columns,
                      const char* rest, const StoreBudget& budget,
                      const std::function<size_t(const SqlColumns&)>& row);

// "select <columns>" for the store's tables as they are: an absent column as NULL; nullopt when
// a table is missing (logged, naming the store).
std::optional<std::string> selectColumns(SqliteTool& tool, const std::string& path,
                                         const std::vector<StoreColumn>& columns);

// What a kind item says of how its store was read, "" when all of it was: "cut after N rows",
// or "<store> is in use by another program".
std::string storeNote(const StoreRead& read, const std::string& store);
// The text saying another program holds the store.
std::string inUseText(const std::string& store);

// The stores a browser category's kinds were read from, in the category's attachInfomation: a
// clean removes a kind's rows only from the file its scan read, and never from a store whose
// read by any kind was refused (a corrupt page under one table is in the file all the same).
struct ScannedStores {
    std::map<Kind, platform::StoreIdentity> kinds;
    std::vector<platform::StoreIdentity> refused;
};
void noteScannedStore(CategoryInformation& category, Kind kind,
                      const std::optional<platform::StoreIdentity>& identity);
// Notes the store a kind was read from, or, when its read was refused, that the store is not
// to be written.
void noteStoreRead(CategoryInformation& category, Kind kind, const StoreRead& read);
std::optional<platform::StoreIdentity> scannedStore(const CategoryInformation& category, Kind kind);
// The reason the scan refused the store, "" when it did not.
std::string refusedStore(const CategoryInformation& category,
                         const platform::StoreIdentity& identity);

// What a row shows of a store row: the scan makes the row from it, and a clean compares it
// with what the store holds under the row's key now. `title` points into the row's columns or
// into `text`.
struct Shown {
    std::string_view title;
    std::string text;
    platform::Date date;
    platform::URL url;
};

// How a kind of a browser's database is read, and found again.
struct KindReader {
    std::vector<StoreColumn> columns;
    const char* listed;  // the scan's "from ... order by ..."
    const char* named;   // "from ... where ... = ?1 ...": the rows a key names now
    // What a clean compares of what the row showed.
    bool title;
    bool date;
    bool url;
    // Fills `out` from a result row; false for a row the kind does not list. `now` stands for
    // a time that has no date; `pages`, when given, shares a page's address among its visits.
    bool (*show)(const SqlColumns& row, platform::Date now, PageURLs* pages, Shown& out);
};

// Whether a result row of reader.named shows what `row` showed when it was listed.
bool showsAsListed(const KindReader& reader, const SqlColumns& columns, const FileInformation& row);

// The key of a row named by a number column: the number when the value is an integer (held in
// place: no allocation per row), else the stored bytes; empty for NULL.
std::any numberKey(const SqlColumns& row, int column);

// A column as display text: ill-formed UTF-8 replaced, cut at a NUL.
std::string displayText(const SqlColumns& row, int column);
// The same without a copy when the column is well-formed text: the view points into the row,
// else into `storage`.
std::string_view displayView(const SqlColumns& row, int column, std::string& storage);
// Time columns as above, read from a streamed row (NULL as "1").
platform::Date microsecondsSince1601(const SqlColumns& row, int column, platform::Date now);
platform::Date microsecondsSince1970(const SqlColumns& row, int column, platform::Date now);

// A downloaded file a row may offer for removal: the path with "..", "." and links resolved,
// when that is a regular file below the user's Downloads folder owned by the user.
std::optional<std::string> downloadedFile(const std::string& path);

class KindItems {
  public:
    explicit KindItems(PrivacyScanService::CategoryPtr category);

    // A kind item at the category's next position, its rows still to come.
    FilePtr item(const KindSpec& spec, const platform::URL& store);
    // The same for a store file, at its path on disk.
    FilePtr storeItem(const KindSpec& spec, const std::string& store);
    // A row of a database kind at the item's next position.
    FilePtr row(const FilePtr& item, std::string title, platform::Date date, platform::URL url,
                std::any key, Int fileKind);
    FilePtr row(const FilePtr& item, Shown& shown, std::any key, Int fileKind);
    // Reads one database kind into its item: the rows the reader makes (each also handed to
    // `more`, when given), the store noted in the category, and what was cut or held said in
    // the item and the category's description. The item's url is the store's path on disk.
    using MakeRow = std::function<void(const FilePtr& item, const SqlColumns& row, Shown& shown)>;
    StoreRead read(const FilePtr& item, const std::string& store, const KindReader& reader,
                   const StoreBudget& budget, const MakeRow& make);
    // Says what was cut or held in the item and the category's description.
    void note(const FilePtr& item, const StoreRead& read, const std::string& store);
    // Says why the item's store gave no rows, or not all, in the item (its deleteErrorDesc) and
    // the category's description.
    void say(const FilePtr& item, const std::string& why);
    // A row of a file on disk at path, titled by it, with what the scan saw of it.
    FilePtr fileRow(const FilePtr& item, const std::string& path, platform::Date date,
                    std::any key);
    // The top-level entries of a site-storage folder (hidden ones left out) as rows.
    void storageRows(const FilePtr& item, const std::string& folder, const char* skipContaining);

    // Appends the item with its rows.
    void append(const FilePtr& item);

    platform::Date now() const { return now_; }

  private:
    PrivacyScanService::CategoryPtr category_;
    Int next_;
    platform::Date now_;
    platform::CompactString<16> sharedTitle_;  // the last row's title
    FileInformation::ParentLink itemLink_;     // to the last row's item
};

}  // namespace tessaly::browser
