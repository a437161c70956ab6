#pragma once
// What the Chrome and Firefox cleaners share: the walk over the kind items, the failed list,
// file rows, and the ticked rows of one database removed in one transaction.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Units/SqliteTool.h"

namespace tessaly::browser {

using Kind = PrivacyScanService::BrowserOperationStatus;
using FilePtr = std::shared_ptr<FileInformation>;

struct Deletion {
    std::string statement;
    std::vector<SqlValue> bindings;
    // A query with the same bindings that finds the row the statement removes; when the
    // statement changed nothing, the row counts as removed only if this finds none. Empty for
    // statements that may rightly change nothing (a page kept, no search term of it).
    std::string check = {};
};

// What a row's key gives: nothing to find the row by (the row is skipped), a key that names no
// row (the row fails), or the statements that remove it.
enum class KeyRead { Skip, Bad, Ok };
using RowDeletion =
    std::function<KeyRead(const FileInformation& row, std::vector<Deletion>& statements)>;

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

class BrowserClean {
  public:
    using Handler = std::function<bool(Kind kind, FileInformation& item)>;

    // Walks the kind items: each with a kind goes Deleteing, then to the handler; a handler that
    // returns false leaves it there, else it ends DeleteError when a row of it failed, else
    // DeleteSuccess. Then prunes the category.
    PrivacyCleanService::CleanResult run(const std::shared_ptr<CategoryInformation>& category,
                                         const Handler& handler);

    static std::vector<FilePtr> ticked(const FileInformation& item);
    void fail(const FilePtr& row);

    // Ticked file rows, each only while it is still the item the scan saw and never through a
    // link. downloadedFiles: only a regular file goes (its path came from a browser's
    // database); otherwise the item with everything in it.
    void removeFiles(const FileInformation& item, bool downloadedFiles);

    // The ticked rows' statements on the database at path, in one transaction; each row's
    // statements go or stay together. A database that does not open fails every ticked row;
    // false when that left nothing to mark the item by (none was ticked).
    bool removeRows(const FileInformation& item, const std::string& path,
                    const RowDeletion& deletion);
    // The same, with the statements chosen once the database is open (by its tables).
    bool removeRows(const FileInformation& item, const std::string& path,
                    const std::function<RowDeletion(SqliteTool&)>& deletionFor);

  private:
    std::vector<FilePtr> failed_;
    bool itemFailed_ = false;
};

}  // namespace tessaly::browser
