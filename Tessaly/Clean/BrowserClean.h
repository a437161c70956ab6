#pragma once
// What the Safari, Chrome and Firefox cleaners share: the walk over the kind items, the failed list,
// file rows, and the ticked rows of one database removed in one transaction, only from the file
// the scan read and only while each still holds what its row showed.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Base/Error.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Units/SqliteTool.h"

namespace tessaly::browser {

using Kind = PrivacyScanService::BrowserOperationStatus;
using FilePtr = std::shared_ptr<FileInformation>;

inline constexpr Int kDeleting = rawValue(DeleteStatus::Deleteing);
inline constexpr Int kDeleteSuccess = rawValue(DeleteStatus::DeleteSuccess);
inline constexpr Int kDeleteError = rawValue(DeleteStatus::DeleteError);

// Why a row of a store that is not the one scanned, or no longer holds what the row showed,
// was left alone.
inline constexpr const char* kChangedSinceScan = "changed since the scan";

struct Deletion {
    std::string statement;
    std::vector<SqlValue> bindings;
    // A query with the same bindings that finds the row the statement removes; when the
    // statement changed nothing, the row counts as removed only if this finds none. Empty for
    // statements that may rightly change nothing (a page kept, no search term of it).
    std::string check = {};
};

// What removes one row: its statements, and the values its kind's reader finds the rows its
// key names with.
struct RowRemoval {
    std::vector<Deletion> statements;
    std::vector<SqlValue> key;
};

// What a row's key gives: nothing to find the row by (the row is skipped), a key that names no
// row (the row fails), or what removes it.
enum class KeyRead { Skip, Bad, Ok };
using RowDeletion = std::function<KeyRead(const FileInformation& row, RowRemoval& removal)>;

// A key that must be a whole number, bound as ?1: `before` runs first, then `statement`, which
// `check` (with the same value) tells removed from kept when it changed nothing.
RowDeletion byNumber(std::string statement, std::string check,
                     std::vector<std::string> before = {});
// The same for the row of `table` whose id the key names.
RowDeletion byID(const std::string& table, std::vector<std::string> before = {});

// A text's bytes as a blob, so that a comparison matches them exactly.
SqlValue blob(const std::string& bytes);

// The whole text as a decimal integer, nothing else.
std::optional<Int> wholeNumber(const std::string& text);
// The number a row key of a number column names (browser::numberKey): Ok with it in `number`,
// Bad for a text that is no whole number, Skip for no such key.
KeyRead keyNumber(const std::any& key, Int& number);
// A composite key's n parts: a list as it is, a text cut at every "," (empty parts kept); fewer
// parts than n count as n empty texts. nullopt when the key is neither.
std::optional<std::vector<std::string>> keyParts(const std::any& key, size_t n);

// Why a store could not be written: "<store> could not be written: the volume is full" for a
// full volume (or quota), else with the error's own text.
std::string writeFailure(const std::string& store, const platform::Error& error);

// The elements of saved logins compared so far in this process (each element looked up by its
// id counts one, each comparison with what a ticked row showed one more): a removal compares
// each element with the ticked rows of its id only.
std::uint64_t loginComparisons();

class BrowserClean {
  public:
    using Handler = std::function<bool(Kind kind, FileInformation& item)>;

    // Walks the kind items: each with a kind goes Deleteing, then to the handler; a handler that
    // returns false leaves it there, else it ends DeleteError when a row of it failed, else
    // DeleteSuccess. Then prunes the category.
    PrivacyCleanService::CleanResult run(const std::shared_ptr<CategoryInformation>& category,
                                         const Handler& handler);

    static std::vector<FilePtr> ticked(const FileInformation& item);
    // The row failed; `why`, when given, is kept in its deleteErrorDesc.
    void fail(const FilePtr& row, const std::string& why = {});

    // Ticked file rows, each only while it is still the item the scan saw and never through a
    // link. downloadedFiles: only a regular file goes (its path came from a browser's
    // database); otherwise the item with everything in it.
    void removeFiles(const FileInformation& item, bool downloadedFiles);

    // The ticked rows' statements on the kind's database (the item's url), in one transaction;
    // each row's statements go or stay together. The database must be the file the scan read
    // the kind from, and each row, found again by its key through `reader` (none: the key is the
    // row's content), must still show what it showed; otherwise the row fails "changed since
    // the scan". A row whose key names nothing now is gone already and counts as removed. A
    // database held by another program fails every ticked row, saying so in the item. A
    // database that does not open fails every ticked row; false when that left nothing to mark
    // the item by (none was ticked).
    bool removeRows(FileInformation& item, Kind kind, const KindReader* reader,
                    const RowDeletion& deletion);
    // The same, with the statements chosen once the database is open (by its tables).
    bool removeRows(FileInformation& item, Kind kind, const KindReader* reader,
                    const std::function<RowDeletion(SqliteTool&)>& deletionFor);

    // A data file of a kind that a clean rewrites (saved logins, a download list), read through
    // the folder the scan read it in (the browser replaces the file itself when it saves: its
    // own identity may change, the folder's may not), and where to write it again. nullopt,
    // with every ticked row failed, when that folder is another ("changed since the scan") or
    // the file cannot be read.
    struct ListFile {
        platform::StoreFolder folder;
        std::string name;
        std::string bytes;
    };
    std::optional<ListFile> readListFile(const FileInformation& item, Kind kind, size_t maxBytes);

    // The profile folder's identity the scan read a kind's file through; none when it read none.
    std::optional<platform::StoreIdentity> scannedStore(Kind kind) const;

  private:
    std::shared_ptr<CategoryInformation> category_;
    std::vector<FilePtr> failed_;
    bool itemFailed_ = false;
    std::set<std::string> logged_;  // the reasons already in the log
};

}  // namespace tessaly::browser
