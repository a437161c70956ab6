#pragma once
// What the Chrome and Firefox scans share: kind items and rows of a browser category, the times
// their databases keep, titles cut by path rules, and the profile's site-storage listing.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/URL.h"
#include "Tessaly/Model/Common.h"
#include "Tessaly/Model/Enumerations.h"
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

// The page address as a URL; the empty-path file URL when it does not parse.
platform::URL pageURL(const std::string& address);

// The page URL of a visit, shared with the visit before when it is of the same page: a page
// visited many times holds its address once.
class PageURLs {
  public:
    platform::URL of(const SqlColumns& row, int pageColumn, const std::string& address);

  private:
    std::optional<std::int64_t> page_;
    platform::URL url_;
};

// A browser's saved logins are read up to this size.
inline constexpr size_t kLoginsMaxBytes = size_t(64) << 20;
// The bytes of a data file a browser keeps: a regular file inside the root, at most maxBytes;
// nullopt and one log line naming it otherwise (missing, a link out of the root, a FIFO or
// device, too large).
std::optional<std::string> readOutsideFile(const std::string& path, size_t maxBytes);

// A column a kind reads, as table and column name (constants).
struct StoreColumn {
    const char* table;
    const char* name;
};

// Streams the rows of "select <columns> <rest>" over the store at path, one call of `row` per
// result row, its columns in the order given. A column its table lacks reads as NULL. False
// when the store does not open, lacks one of the tables (logged once, naming the store) or
// fails part-way (logged too; the rows handed over then stand for nothing).
bool streamStore(const std::string& path, const std::vector<StoreColumn>& columns,
                 const char* rest, const std::function<void(const SqlColumns&)>& row);

// The key of a row named by a number column: the number when the value is an integer (held in
// place: no allocation per row), else the stored bytes; empty for NULL.
std::any numberKey(const SqlColumns& row, int column);

// A column as display text: ill-formed UTF-8 replaced, cut at a NUL.
std::string displayText(const SqlColumns& row, int column);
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
    // A row of a database kind at the item's next position.
    FilePtr row(const FilePtr& item, std::string title, platform::Date date, platform::URL url,
                std::any key, Int fileKind);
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
};

}  // namespace tessaly::browser
