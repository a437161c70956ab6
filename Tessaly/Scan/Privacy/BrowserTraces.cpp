/*
 * Streams rows out of a browser's SQLite store and turns them into the category's list rows, and
 * later lets a stored row be compared with what was listed. KindItems::read drives a scan:
 * streamStore opens the store, selectColumns builds the statement, the reader's show fills a Shown
 * for a row, and the caller's make adds it under the item. How the read ended then goes into the
 * item's and category's texts and, with the store's identity, into ScannedStores on the category.
 * scannedStore, refusedStore and showsAsListed read back from that. An item joins its category
 * only through append, and the budgets are shared by the whole process behind a guard.
 */
#include "Tessaly/Scan/Privacy/BrowserTraces.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "Platform/Base/Guarded.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/JSON.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/StoreFile.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Image.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/System/BlockPool.h"
#include "Platform/System/ProcessMemory.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly::browser {
namespace {

constexpr Int64 kMicrosecondsPerSecond = 1000000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr Int64 kSeconds1601To1970 = 11644473600;

// A whole text that is a decimal number, as an integer when it is one; else a long double.
struct Number {
    // Empty when the text has a fraction or exponent, lies outside Int64 or is no number; value is
    // then the one to use.
    std::optional<Int64> whole;
    long double value = 0;
};

// A null text counts as "1". "15" gives whole 15, "1.5e6" gives only value 1500000, and "12abc",
// "+5" or an empty text gives value 0 with no whole.
Number parseNumber(const std::string* text) {
    const std::string value = text ? *text : "1";
    const char* begin = value.data();
    const char* end = begin + value.size();
    Number n;
    Int64 whole = 0;
    auto [wp, wec] = std::from_chars(begin, end, whole);
    // The parse must reach the end of the text: "1.5" stops at the point after reading 1 and has
    // to go on to the real-number parse.
    if (wec == std::errc() && wp == end && !value.empty()) {
        n.whole = whole;
        n.value = static_cast<long double>(whole);
        return n;
    }
    long double real = 0;
    auto [rp, rec] = std::from_chars(begin, end, real);
    if (rp != end || value.empty()) return n;  // not a number: 0
    // from_chars leaves real untouched when the number is out of range. "1e99999" therefore
    // becomes infinity here, which wholeSeconds answers with now.
    if (rec == std::errc::result_out_of_range)
        real = std::strtold(value.c_str(), nullptr);  // its overflow or underflow, as a value
    else if (rec != std::errc())
        return n;
    n.value = real;
    return n;
}

// Seconds cut toward zero as a date, or `now` when they are no Int64.
platform::Date wholeSeconds(long double seconds, platform::Date now) {
    if (!std::isfinite(seconds)) return now;
    seconds = std::trunc(seconds);
    // The lower bound is exactly -2^63 and still fits, while the upper one is 2^63, the first
    // value that does not. Casting anything outside this range to Int64 would be undefined.
    if (seconds < -9223372036854775808.0L || seconds >= 9223372036854775808.0L) return now;
    return platform::Date(static_cast<double>(static_cast<Int64>(seconds)));
}

}  // namespace

// As the platform's lastPathComponent, which names the root "/".
std::string_view lastPathComponentView(std::string_view text) {
    // The result is a view, so the text handed in has to outlive it; lastPathComponent gives an
    // owned copy instead.
    const std::string_view trimmed = platform::withoutTrailingSlash(text);
    return trimmed == "/" ? trimmed : platform::lastComponent(trimmed);
}

std::string lastPathComponent(const std::string& text) {
    return std::string(lastPathComponentView(text));
}

// Null means that the row has no such column, which the date functions taking a text pointer read
// as "1". The pointer goes into the row and lasts no longer than its entry there.
const std::string* column(const SqlRow& row, const char* name) {
    auto it = row.find(name);
    return it == row.end() ? nullptr : &it->second;
}

// An absent column and an empty one both come back as empty text; use column() where the
// difference matters.
std::string text(const SqlRow& row, const char* name) {
    const std::string* value = column(row, name);
    return value ? *value : std::string();
}

namespace {

// A time column's number without going through its text when it is stored as an integer.
Number cellNumber(const SqlColumns& row, int column) {
    // NULL follows the same path as a null text and so counts as 1, not 0.
    if (row.isNull(column)) return parseNumber(nullptr);
    if (row.isInteger(column)) {
        Number n;
        n.whole = row.integer(column);
        n.value = static_cast<long double>(*n.whole);
        return n;
    }
    // A value stored as text or as a real goes through its text, so "1.5e6" gets the same
    // treatment here as in parseNumber.
    const std::string value(row.bytes(column));
    return parseNumber(&value);
}

platform::Date from1601(const Number& n, platform::Date now) {
    // The wider type is needed for the subtraction: an Int64 near its minimum would overflow once
    // the 369 years are taken off. For example, 13300000000000000 becomes 1655526400 seconds,
    // which is 2022-06-18 04:26:40 UTC.
    if (n.whole) {
        // In whole microseconds, so that "1" is one microsecond past 1601 and cuts to 00:00:01.
        __int128 since1970 = static_cast<__int128>(*n.whole) -
                             static_cast<__int128>(kSeconds1601To1970) * kMicrosecondsPerSecond;
        __int128 seconds = since1970 / kMicrosecondsPerSecond;  // toward zero
        if (seconds < std::numeric_limits<Int64>::min() ||
            seconds > std::numeric_limits<Int64>::max())
            return now;
        return platform::Date(static_cast<double>(static_cast<Int64>(seconds)));
    }
    // The shift to 1970 comes before the cut, as in the whole-number branch, so a fraction before
    // 1970 is also cut toward 1970.
    return wholeSeconds(n.value / kMicrosecondsPerSecond - kSeconds1601To1970, now);
}

platform::Date from1970(const Number& n, platform::Date now) {
    // Integer division cuts toward zero, so 1999999 gives second 1 and -1500000 gives second -1.
    // The quotient fits whatever the Int64 was, so now is not needed in this branch.
    if (n.whole) return platform::Date(static_cast<double>(*n.whole / kMicrosecondsPerSecond));
    return wholeSeconds(n.value / kMicrosecondsPerSecond, now);
}

}  // namespace

platform::Date microsecondsSince1601(const std::string* text, platform::Date now) {
    return from1601(parseNumber(text), now);
}

platform::Date microsecondsSince1970(const std::string* text, platform::Date now) {
    return from1970(parseNumber(text), now);
}

// Gives the same date as the text form would for the same number, but spares an integer cell the
// trip through text.
platform::Date microsecondsSince1601(const SqlColumns& row, int column, platform::Date now) {
    return from1601(cellNumber(row, column), now);
}

platform::Date microsecondsSince1970(const SqlColumns& row, int column, platform::Date now) {
    return from1970(cellNumber(row, column), now);
}

// Returns text of its own, for callers that keep it after the row has moved on or cut views from
// it.
std::string displayText(const SqlColumns& row, int column) {
    return platform::text::decodeUTF8Lossy(row.bytes(column));
}

// The view points either into the row's bytes or into storage. It holds only while the row is
// current and storage is unchanged, so one storage cannot serve two live views.
std::string_view displayView(const SqlColumns& row, int column, std::string& storage) {
    std::string_view bytes = row.bytes(column);
    // Addresses and most titles are ASCII without a NUL: one look at each byte tells.
    bool plain = true;
    // Subtracting 1 wraps NUL to 255 and puts 0x80 at 0x7f, so one comparison rejects both NUL and
    // non-ASCII bytes while 0x01 to 0x7f pass. There is no early exit, which keeps the loop free
    // of branches.
    for (unsigned char c : bytes) plain &= static_cast<unsigned char>(c - 1) < 0x7f;
    if (plain) return bytes;
    // Text ends at its first NUL: "ab", NUL, "cd" shows as "ab". Without a NUL, find returns npos
    // and substr keeps it all.
    bytes = bytes.substr(0, bytes.find('\0'));
    if (platform::text::isValidUTF8(bytes)) return bytes;
    storage = platform::text::decodeUTF8Lossy(bytes);
    return storage;
}

// Unlike the microsecond conversions this keeps the fraction: 1500 gives 1.5 seconds. The range
// check is the same, and now stands in for what fails it.
platform::Date millisecondsSince1970(double milliseconds, platform::Date now) {
    double seconds = milliseconds / 1000;
    if (!std::isfinite(seconds) || seconds < -9223372036854775808.0 ||
        seconds >= 9223372036854775808.0)
        return now;
    return platform::Date(seconds);
}

// An address that does not parse gives an empty URL, so the row is still listed.
platform::URL pageURL(std::string_view address) {
    return platform::URL::fromString(address).value_or(platform::URL());
}

// Remembers one page's URL, so a run of visits to the same page parses its address once. The
// statements order visits by page for this; out of order the result is the same, only slower. Page
// ids mean something within one store only, so each read needs its own PageURLs.
platform::URL PageURLs::of(const SqlColumns& row, int pageColumn, int addressColumn) {
    if (!row.isInteger(pageColumn)) {
        // Without an integer id there is nothing to match the next row against, so the remembered
        // page is dropped and the address parsed afresh.
        page_.reset();
        return pageURL(displayView(row, addressColumn, text_));
    }
    const std::int64_t page = row.integer(pageColumn);
    // page_ starts out empty, and an empty optional differs from any number, so the first row
    // parses its address.
    if (page_ != page) {
        // Kept as long as the rows, beside them in the pool.
        url_ = pageURL(displayView(row, addressColumn, text_)).pooledCopy();
        page_ = page;
    }
    return url_;
}

// A file that cannot be read within maxBytes is logged and gives nullopt, which keeps it apart
// from a file that is empty.
std::optional<std::string> readOutsideFile(const std::string& path, size_t maxBytes) {
    auto bytes = platform::readStoreFile(path, maxBytes);
    if (bytes) return std::move(*bytes);
    LogService::shard().log(LogService::LogLevel::Info,
                            "Browser data file not read: " + bytes.error().text);
    return std::nullopt;
}

namespace {

// Created on first use, so callers do not depend on the order in which statics are initialised.
platform::Guarded<StoreBudgets>& sharedBudgets() {
    static platform::Guarded<StoreBudgets> budgets;
    return budgets;
}

void logStore(const std::string& text) {
    LogService::shard().log(LogService::LogLevel::Info, "PrivacyScanService: " + text);
}

}  // namespace

void setStoreBudgets(StoreBudgets budgets) {
    sharedBudgets().set(budgets);
}

// Hands out a copy: a later setStoreBudgets does not reach a caller that already holds its
// budgets.
StoreBudgets storeBudgets() {
    return sharedBudgets().get();
}

// Tries the file the store really resolves to, mapped back to a logical path; if either step gives
// nothing, the path is only corrected to its spelling on disk.
std::string storePathOnDisk(const std::string& path) {
    if (auto host = platform::storeFileHostPath(path))
        if (auto logical = platform::toLogicalPath(*host)) return *logical;
    return platform::onDiskSpelling(path);
}

// Builds "select visits.id, visits.title" and the like, in the order of columns, because the
// readers address cells by their position in that list. Returns nullopt when a table's columns
// cannot be had.
std::optional<std::string> selectColumns(SqliteTool& tool, const std::string& path,
                                         const std::vector<StoreColumn>& columns) {
    // Each table's columns once; an absent column is read as NULL, an absent table reads as
    // nothing at all.
    std::vector<std::pair<std::string, std::vector<std::string>>> tables;
    std::string statement = "select ";
    for (size_t i = 0; i < columns.size(); ++i) {
        const StoreColumn& c = columns[i];
        auto known = std::find_if(tables.begin(), tables.end(),
                                  [&c](const auto& t) { return t.first == c.table; });
        if (known == tables.end()) {
            std::optional<std::vector<std::string>> names = tool.tableColumns(c.table);
            if (!names) {
                // A busy store also yields no columns, but that does not mean the table is absent;
                // streamStore logs that case itself.
                if (!tool.inUse()) logStore("no table " + std::string(c.table) + " in " + path);
                return std::nullopt;
            }
            known = tables.insert(tables.end(), {c.table, std::move(*names)});
        }
        const bool present =
            std::find(known->second.begin(), known->second.end(), c.name) != known->second.end();
        if (i) statement += ", ";
        // NULL holds the absent column's place. Leaving it out would shift the later columns, and
        // show would read the wrong cells.
        statement += present ? std::string(c.table) + "." + c.name : std::string("NULL");
    }
    return statement;
}

// rest is the statement from its "from" on. The callback returns how many bytes to charge to the
// budget for its row. Rows already passed to it are not taken back on failure, so the caller has
// to discard them.
StoreRead streamStore(const std::string& path, const std::vector<StoreColumn>& columns,
                      const char* rest, const StoreBudget& budget,
                      const std::function<size_t(const SqlColumns&)>& row) {
    StoreRead read;
    // A store the browser never made is not created (the open is for reading only); its absence
    // is a line in the log.
    SqliteTool tool;
    if (!tool.openDBReadOnly(path)) {
        read.why = tool.failure();
        return read;
    }
    // Taken before the schema is read, so that a store failing from here on can still be recorded
    // as refused by noteStoreRead.
    read.identity = tool.storeIdentity();
    std::optional<std::string> statement = selectColumns(tool, path, columns);
    if (!statement) {
        // Three cases end here: a busy store, a schema that could not be read, and a table that is
        // not there. The last leaves why empty, and so produces no note for the user.
        if (tool.inUse()) {
            read.outcome = StoreRead::Outcome::InUse;
            logStore(inUseText(path));
        } else if (read.why = tool.failure(); !read.why.empty()) {
            logStore(read.why);  // its schema could not be read: not a database, corrupt
        }
        tool.closeDB(path, true);
        return read;
    }
    *statement += " ";
    *statement += rest;
    // The kind's own bounds, for its statement: one row past the budget tells a cut from a
    // store that has exactly that many rows.
    tool.setStatementBudget(budget.rows == SIZE_MAX ? budget.rows : budget.rows + 1, budget.time);
    // The rows are read in one pass: a small page cache serves it as well as a large one.
    tool.executionSQL("PRAGMA cache_size = -256");
    size_t bytes = 0;
    bool overBudget = false;
    const bool done = tool.queryEach(*statement, {}, [&](const SqlColumns& r) {
        // Checked before the row is taken. With a budget of 100 rows, a store of exactly 100 ends
        // normally, while a 101st row comes in, finds the count full and marks the cut. Bytes may
        // pass their budget by the last row taken. The extra row is not asked for when the budget
        // is SIZE_MAX, as adding 1 would wrap to 0.
        if (read.rows == budget.rows || bytes > budget.bytes) {
            overBudget = true;
            return false;
        }
        bytes += row(r);
        // Counts rows the callback skipped as well, so the number in a "cut after" note can be
        // higher than the number of rows listed.
        ++read.rows;
        return true;
    });
    const SqliteTool::End end = tool.lastEnd();
    if (overBudget || end == SqliteTool::End::RowBudget || end == SqliteTool::End::Deadline) {
        // Tested ahead of the other outcomes, since a cut also ends the query early. What was read
        // up to there stays valid.
        read.outcome = StoreRead::Outcome::Cut;
        logStore(path + ": cut after " + std::to_string(read.rows) + " rows");
    } else if (done) {
        read.outcome = StoreRead::Outcome::Read;
    } else if (end == SqliteTool::End::InUse && read.rows == 0) {
        // Applies only if no row had come yet; a store that turns busy midway is reported as not
        // read, below.
        read.outcome = StoreRead::Outcome::InUse;
        logStore(inUseText(path));
    } else {
        read.why = tool.failure();
        // An empty why would look like a missing table to noteStoreRead, and the store would not
        // be recorded as refused.
        if (read.why.empty()) read.why = path + " could not be read";
        logStore(read.why);
    }
    tool.closeDB(path, true);
    return read;
}

std::string inUseText(const std::string& store) {
    return store + " is in use by another program";
}

// Empty text means there is nothing to tell: the store was read in full, or it lacks the table.
// say() ignores it.
std::string storeNote(const StoreRead& read, const std::string& store) {
    switch (read.outcome) {
        case StoreRead::Outcome::Cut:
            return "cut after " + std::to_string(read.rows) + " rows";
        case StoreRead::Outcome::InUse:
            return inUseText(store);
        case StoreRead::Outcome::NotRead:
            return read.why;
        case StoreRead::Outcome::Read:
            break;
    }
    return "";
}

namespace {

ScannedStores& storesOf(CategoryInformation& category) {
    // The first use creates the record and replaces whatever else the category's attachment held,
    // so a category used here cannot carry an attachment of another type.
    if (!std::any_cast<ScannedStores>(&category.attachInfomation))
        category.attachInfomation = ScannedStores{};
    return *std::any_cast<ScannedStores>(&category.attachInfomation);
}

}  // namespace

void noteScannedStore(CategoryInformation& category, Kind kind,
                      const std::optional<platform::StoreIdentity>& identity) {
    if (!identity) return;
    // One identity is kept for each kind; a second store noted for the same kind replaces the
    // first.
    storesOf(category).kinds[kind] = *identity;
}

void noteStoreRead(CategoryInformation& category, Kind kind, const StoreRead& read) {
    // Only a failure with a reason counts as refused. A missing table, a busy store and a cut one
    // are noted under their kind like a full read.
    if (read.outcome == StoreRead::Outcome::NotRead && !read.why.empty()) {
        if (read.identity) storesOf(category).refused.push_back(*read.identity);
        return;
    }
    noteScannedStore(category, kind, read.identity);
}

// Nullopt covers both a category with no record at all and a kind that was not noted in it.
std::optional<platform::StoreIdentity> scannedStore(const CategoryInformation& category,
                                                    Kind kind) {
    const auto* stores = std::any_cast<ScannedStores>(&category.attachInfomation);
    if (!stores) return std::nullopt;
    auto it = stores->kinds.find(kind);
    if (it == stores->kinds.end()) return std::nullopt;
    return it->second;
}

std::string refusedStore(const CategoryInformation& category,
                         const platform::StoreIdentity& identity) {
    const auto* stores = std::any_cast<ScannedStores>(&category.attachInfomation);
    if (!stores) return "";
    // Compares by identity and not by kind, so a store that failed for one kind is refused for the
    // others kept in the same file.
    for (const auto& refused : stores->refused)
        if (refused == identity) return "the scan could not read this store: nothing is written into it";
    return "";
}

// Runs the scan's own show on the row as stored now and compares just the fields the reader flags.
// Chrome visits, for instance, ignore the title but must match in date and address. A row that
// show turns down does not match.
bool showsAsListed(const KindReader& reader, const SqlColumns& columns,
                   const FileInformation& row) {
    Shown shown;
    // A time that has no date showed the moment of the scan: the row's own date stands for it.
    if (!reader.show(columns, row.date, nullptr, shown)) return false;
    if (reader.title && std::string_view(row.title) != shown.title) return false;
    if (reader.date && row.date != shown.date) return false;
    if (reader.url && !(row.url == shown.url)) return false;
    return true;
}

// Needs an object with a whole-number id; otherwise it returns false and the element is passed
// over. Without a text formSubmitURL, the title stays as the caller handed it in.
bool showLogin(const nlohmann::ordered_json& element, platform::Date now, Shown& out, Int64& id) {
    if (!element.is_object()) return false;
    auto found = element.find("id");
    if (found == element.end()) return false;
    std::optional<Int64> number = platform::jsonWholeNumber(*found);
    if (!number) return false;
    id = *number;
    auto form = element.find("formSubmitURL");
    if (form != element.end() && form->is_string()) {
        out.text = form->get<std::string>();
        // The title refers to out.text, so the text must be set first and left alone while the
        // title is in use.
        out.title = out.text;
    }
    auto created = element.find("timeCreated");
    // A missing or unusable time counts as 1 millisecond past 1970, in line with NULL counting as
    // 1 in the database columns.
    double ms = 1;
    if (created != element.end()) ms = platform::jsonDouble(*created).value_or(1);
    out.date = millisecondsSince1970(ms, now);
    return true;
}

// The key keeps the type of the cell: empty for NULL, Int for an integer, otherwise text. Whoever
// casts it back has to be ready for all three.
std::any numberKey(const SqlColumns& row, int column) {
    if (row.isNull(column)) return std::any();
    if (row.isInteger(column)) return Int{row.integer(column)};
    return std::string(row.bytes(column));
}

std::optional<std::string> downloadedFile(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    const std::string user = platform::NSUserName();
    std::optional<std::string> downloads =
        platform::resolvingSymlinksInPath("/Users/" + user + "/Downloads");
    std::optional<std::string> file = platform::resolvingSymlinksInPath(path);
    // Both sides have their links resolved before they are compared, so a link inside Downloads
    // that leads elsewhere does not pass. The added slash keeps out a sibling such as
    // "Downloads2".
    if (!downloads || !file || !file->starts_with(*downloads + "/")) return std::nullopt;
    // Looks at the resolved file: folders and files owned by another account are left out.
    auto attributes = tessaly::fileManager()->attributesOfItem(*file);
    if (!attributes || attributes->type != platform::FileType::regular ||
        attributes->ownerAccountName != user)
        return std::nullopt;
    return file;
}

// category_ is set first because next_ reads through it, the argument having been moved from.
// Numbering goes on after the items already there, and one now_ serves all rows, so undated ones
// agree.
KindItems::KindItems(PrivacyScanService::CategoryPtr category)
    : category_(std::move(category)),
      next_(static_cast<Int>(category_->childrens.size())),
      now_(platform::Date::now()) {}

// Only builds the item; append puts it in the category. The kind stored in it is what read() later
// casts back to record the store.
FilePtr KindItems::item(const KindSpec& spec, const platform::URL& store) {
    return std::make_shared<FileInformation>(
        rawValue(CheckState::unchecked), next_++, category_->finderID(), spec.title,
        platform::Image::named(spec.image).value_or(platform::Image()), 0, now_, store, "", true,
        false, std::any(spec.kind), Rows{}, category_, spec.fileKind, 0, nullptr);
}

FilePtr KindItems::fileRow(const FilePtr& item, const std::string& stored, platform::Date date,
                           std::any key) {
    // The store's spelling of the path may differ from the file's name on disk in case.
    const std::string path = platform::onDiskSpelling(stored);
    FilePtr r = row(item, path, date, platform::URL::fileURLWithPath(path, false), std::move(key),
                    kFileKind);
    // Records the file as it is at the scan; if there is nothing at the path, the row stays
    // without a record.
    if (auto seen = platform::scanRecordAt(path)) r->scanRecord = *seen;
    return r;
}

// The row's number is its place among its siblings, taken before it is added, so the first is 0.
FilePtr KindItems::row(const FilePtr& item, std::string title, platform::Date date,
                       platform::URL url, std::any key, Int fileKind) {
    auto r = std::make_shared<FileInformation>(
        rawValue(CheckState::unchecked), static_cast<Int>(item->childrens.size()), 0,
        std::move(title), platform::Image(), 0, date, std::move(url), "", true, false,
        std::move(key), Rows{}, category_, fileKind, 1, item);
    item->childrens.push_back(r);
    return r;
}

// Moves the URL out of shown but copies the title, so shown.url is spent after the call.
FilePtr KindItems::row(const FilePtr& item, Shown& shown, std::any key, Int fileKind) {
    // From the block pool: a history of many visits would grow the thread's heap a page, and a
    // system call, at a time.
    auto r = std::allocate_shared<FileInformation>(
        platform::BlockPoolAllocator<FileInformation>(), 0,
        static_cast<Int>(item->childrens.size()), 0, std::string(), platform::Image(), 0,
        shown.date, std::move(shown.url), "", true, false, std::move(key), Rows{}, category_,
        fileKind, 1, nullptr);
    // An item's rows share one link up to it.
    if (!itemLink_.linksTo(item)) itemLink_ = FileInformation::ParentLink(item);
    r->setParentFileInfo(itemLink_);
    // Straight from the row's bytes: no text of its own on the way. A page's visits come one
    // after another with its title and share one copy of it.
    if (shown.title != sharedTitle_.view())
        sharedTitle_ = platform::CompactString<16>::shared(shown.title);
    r->title = sharedTitle_;
    item->childrens.push_back(r);
    return r;
}

FilePtr KindItems::storeItem(const KindSpec& spec, const std::string& store) {
    return item(spec, platform::URL::fileURLWithPath(store, false));
}

StoreRead KindItems::read(const FilePtr& item, const std::string& store, const KindReader& reader,
                          const StoreBudget& budget, const MakeRow& make) {
    PageURLs pages;
    Shown shown;
    const platform::Date now = now_;
    // Room for every row the budget lets through: a block that large is mapped and left
    // untouched, so only the pages the rows fill are used (huge ones, a fault for every 2 MiB),
    // and a history of millions of visits is not copied into fresh pages as it grows. A kind of
    // few rows gives the room back.
    constexpr size_t kMostRoom = size_t(1) << 23;
    constexpr size_t kFewRows = size_t(1) << 16;
    // A budget of SIZE_MAX must not reach reserve. The cap of 2^23 entries is 128 MiB of address
    // space at 16 bytes a pointer; further rows make the list grow as usual.
    item->childrens.reserve(std::min(budget.rows, kMostRoom));
    platform::preferHugePages(item->childrens.data(),
                              item->childrens.capacity() * sizeof(FilePtr));
    StoreRead read = streamStore(store, reader.columns, reader.listed, budget,
                                 [&](const SqlColumns& r) -> size_t {
                                     shown.text.clear();
                                     // Reset with the text, since the old title may still point
                                     // into it or into the bytes of the previous row.
                                     shown.title = {};
                                     if (!reader.show(r, now, &pages, shown)) return 0;
                                     // Measured before make, which is free to use up shown.
                                     const size_t bytes = shown.title.size();
                                     make(item, r, shown);
                                     return bytes;
                                 });
    // Rows from a read that failed partway are dropped, while those of a cut read stay listed.
    if (read.outcome == StoreRead::Outcome::NotRead || read.outcome == StoreRead::Outcome::InUse)
        item->childrens.clear();
    if (item->childrens.size() < kFewRows) item->childrens.shrink_to_fit();
    if (const Kind* kind = std::any_cast<Kind>(&item->attachInformation))
        noteStoreRead(*category_, *kind, read);
    note(item, read, store);
    return read;
}

void KindItems::note(const FilePtr& item, const StoreRead& read, const std::string& store) {
    say(item, storeNote(read, store));
}

void KindItems::say(const FilePtr& item, const std::string& text) {
    if (text.empty()) return;
    // The item keeps just its latest text, whereas the category gathers them, one line for each,
    // led by the item's title.
    item->deleteErrorDesc = text;
    if (!category_->description.empty()) category_->description += "\n";
    category_->description += std::string(item->title) + ": " + text;
}

void KindItems::storageRows(const FilePtr& item, const std::string& folder,
                            const char* skipContaining) {
    auto fileManager = tessaly::fileManager();
    if (!fileManager->fileExists(folder)) return;
    static const SuperScanService::ResourceKeys keys = {
        platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
        platform::NSURLEffectiveIconKey, platform::NSURLIsDirectoryKey,
        platform::NSURLIsPackageKey};
    const platform::URL base = platform::URL::fileURLWithPath(folder, true);
    const FileInformation::ParentLink up(item);
    for (const std::string& name : fileManager->contentsOfDirectory(folder)) {
        if (name.empty() || name.front() == '.') continue;
        // A null skipContaining turns this filter off; otherwise a name holding it anywhere is
        // left out.
        if (skipContaining && name.find(skipContaining) != std::string::npos) continue;
        FilePtr entry =
            SuperScanService::getFileInformationFromUrl(base.appendingPathComponent(name), keys);
        if (!entry) continue;
        // What the clean must still find there.
        if (auto seen = platform::scanRecordAt(entry->url.path())) entry->scanRecord = *seen;
        // Numbered by the rows kept and not by the directory's entries, so skipped names leave no
        // gaps.
        entry->setFinderID(static_cast<Int>(item->childrens.size()));
        entry->parentFinderID = item->finderID();
        entry->levelInt = 1;
        entry->setParentCategoryInfo(category_);
        entry->setParentFileInfo(up);
        item->childrens.push_back(entry);
    }
}

// An item that is never appended has still used up its number, so numbers in the category may have
// gaps.
void KindItems::append(const FilePtr& item) {
    category_->childrens.push_back(item);
}

}  // namespace tessaly::browser
