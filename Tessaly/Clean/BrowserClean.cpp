/*
 * Removes the ticked rows of scanned browser data, from SQLite stores or as files, and records the
 * outcome on each row. run passes each item to a handler, for which readListFile, removeFiles and
 * removeRows do the work. Failures go through fail, which marks the row and sets the state run
 * turns into the item's status and the result. run has to come first, because it sets the category
 * in which the identities of the scanned stores are looked up; a store whose identity differs is
 * left unwritten.
 */
#include "Tessaly/Clean/BrowserClean.h"

#include <cerrno>
#include <charconv>

#include "Platform/Base/PathParts.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly::browser {
namespace {

// One row's statements inside a savepoint: all of them or none.
bool runRow(SqliteTool& tool, const std::vector<Deletion>& statements, bool outer) {
    // A savepoint nests in an open transaction and starts one where there is none, so a failed row
    // can be undone without losing the rows before it.
    if (!tool.executionSQL("SAVEPOINT browser_row").first) return false;
    for (const Deletion& d : statements) {
        bool ran = tool.executionSQL(d.statement, d.bindings).first;
        // Nothing changed: removed only if the row is not there (a trigger may have kept it).
        if (ran && !d.check.empty() && tool.changes() == 0) {
            // No change alone is not a failure, as the row may already be gone. One row found
            // settles it, so the callback returns false to stop the query.
            bool found = false;
            ran = tool.queryEach(d.check, d.bindings, [&found](const SqlColumns&) {
                found = true;
                return false;
            }) && !found;
        }
        if (ran) continue;
        // Some errors make SQLite end the whole transaction, and the savepoint goes with it.
        // Otherwise ROLLBACK TO undoes the statements but leaves the savepoint open, and RELEASE
        // then removes it.
        if (tool.inTransaction()) {
            tool.executionSQL("ROLLBACK TO browser_row");
            tool.executionSQL("RELEASE browser_row");
        }
        return false;
    }
    if (tool.executionSQL("RELEASE browser_row").first) return true;
    // Outside a transaction the release is the commit; one that failed leaves it open.
    if (!outer && tool.inTransaction()) tool.executionSQL("ROLLBACK");
    return false;
}

}  // namespace

// The returned function binds the row's number as ?1 in each statement, the `before` ones running
// first. Only the last statement carries a check, so a `before` statement that finds nothing to
// change does not fail the row. The key is what findAgain binds to look the row up again.
RowDeletion byNumber(std::string statement, std::string check, std::vector<std::string> before) {
    return [statement = std::move(statement), check = std::move(check),
            before = std::move(before)](const FileInformation& row, RowRemoval& out) {
        Int id = 0;
        if (KeyRead read = keyNumber(row.attachInformation, id); read != KeyRead::Ok) return read;
        for (const std::string& s : before) out.statements.push_back({s, {id}});
        out.statements.push_back({statement, {id}, check});
        out.key = {id};
        return KeyRead::Ok;
    };
}

// The table name is pasted into the SQL because SQLite cannot bind names, so it must be a plain
// identifier chosen by the code, not text from a store.
RowDeletion byID(const std::string& table, std::vector<std::string> before) {
    return byNumber("DELETE FROM " + table + " WHERE id = ?1",
                    "SELECT 1 FROM " + table + " WHERE id = ?1", std::move(before));
}

// A used-up quota gets the same wording as a full volume; other errors keep their own text.
std::string writeFailure(const std::string& store, const platform::Error& error) {
    const bool full =
        error.domain == "NSPOSIXErrorDomain" && (error.code == ENOSPC || error.code == EDQUOT);
    std::string text = full ? "the volume is full" : error.localizedDescription;
    if (text.empty()) text = "unknown error";
    return store + " could not be written: " + text;
}

// SQLite does not treat a blob and a text of the same bytes as equal, so a value compared with a
// blob column has to be bound as bytes.
SqlValue blob(const std::string& bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The whole text must be the number: "42" and "-7" are read, while "", "42x", " 42", "+42" and a
// value too large for Int give nullopt.
std::optional<Int> wholeNumber(const std::string& text) {
    Int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A key of another type gives Skip, which removeRows passes over without failing the row; text
// that is not a number gives Bad, which fails it. `number` is written only on Ok.
KeyRead keyNumber(const std::any& key, Int& number) {
    if (const Int* n = std::any_cast<Int>(&key)) {
        number = *n;
        return KeyRead::Ok;
    }
    const std::string* text = std::any_cast<std::string>(&key);
    if (!text) return KeyRead::Skip;
    std::optional<Int> n = wholeNumber(*text);
    if (!n) return KeyRead::Bad;
    number = *n;
    return KeyRead::Ok;
}

// Gives exactly n parts, or nullopt for a key of another type. With n = 2, "a,b,c" gives "a" and
// "b", while "a" alone gives two empty strings, not "a" and an empty one.
std::optional<std::vector<std::string>> keyParts(const std::any& key, size_t n) {
    std::vector<std::string> parts;
    if (const auto* list = std::any_cast<std::vector<std::string>>(&key)) {
        parts = *list;
    } else if (const auto* text = std::any_cast<std::string>(&key)) {
        size_t start = 0;
        while (true) {
            size_t comma = text->find(',', start);
            // For the last part `comma` is npos, and substr cuts the oversized count at the end of
            // the text.
            parts.push_back(text->substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else {
        return std::nullopt;
    }
    if (parts.size() < n) return std::vector<std::string>(n);
    parts.resize(n);
    return parts;
}

PrivacyCleanService::CleanResult BrowserClean::run(
    const std::shared_ptr<CategoryInformation>& category, const Handler& handler) {
    category_ = category;
    for (const FilePtr& item : category->childrens) {
        if (!item) continue;
        const Kind* kind = std::any_cast<Kind>(&item->attachInformation);
        if (!kind) continue;
        item->deleteStatus = kDeleting;
        itemFailed_ = false;
        // False means there is no verdict to give, as when removeRows cannot open a store in which
        // nothing was ticked.
        if (!handler(*kind, *item)) continue;
        item->deleteStatus = itemFailed_ ? kDeleteError : kDeleteSuccess;
    }
    PrivacyCleanService::sortCategory(category);
    // A braced list is evaluated from left to right, so failed_ is tested before its contents are
    // moved out.
    return {failed_.empty() ? PrivacyCleanService::PrivacyDeleteEnum::Success
                            : PrivacyCleanService::PrivacyDeleteEnum::Fail,
            std::move(failed_)};
}

std::optional<platform::StoreIdentity> BrowserClean::scannedStore(Kind kind) const {
    if (!category_) return std::nullopt;
    return browser::scannedStore(*category_, kind);
}

std::optional<BrowserClean::ListFile> BrowserClean::readListFile(const FileInformation& item,
                                                                 Kind kind, size_t maxBytes) {
    const std::vector<FilePtr> rows = ticked(item);
    const std::string path = item.url.path();
    // A URL's path has no trailing "/": a list file lies in a folder below "/".
    const std::string_view folderPath = platform::parentFolder(path);
    if (folderPath.empty() || folderPath == "/") {
        for (const FilePtr& row : rows) fail(row);
        return std::nullopt;
    }
    auto folder = platform::openStoreFolder(std::string(folderPath));
    const std::optional<platform::StoreIdentity> scanned = scannedStore(kind);
    // The identity compared is that of the folder, not of the list file. The file is then read
    // through the folder already opened, so one put at the same path afterwards is not the one
    // read.
    if (folder && (!scanned || folder->identity != *scanned)) {
        for (const FilePtr& row : rows) fail(row, kChangedSinceScan);
        return std::nullopt;
    }
    const std::string name(platform::lastComponent(path));
    std::string why;
    if (folder) {
        auto read = platform::readStoreFileIn(*folder, name, maxBytes);
        // The open folder goes along with the bytes, so the caller can keep working in the very
        // folder that was checked.
        if (read) return ListFile{std::move(*folder), name, std::move(*read)};
        why = read.error().text;
    } else {
        why = folder.error().text;
    }
    for (const FilePtr& row : rows) fail(row, why);
    return std::nullopt;
}

std::vector<FilePtr> BrowserClean::ticked(const FileInformation& item) {
    std::vector<FilePtr> rows;
    for (const FilePtr& row : item.childrens)
        if (row && checkState(*row) == CheckState::checked) rows.push_back(row);
    return rows;
}

// Call it once per row, as each call adds the row to failed_ again. logged_ remembers the reasons
// already written, so fifty rows failing for one reason give one log line.
void BrowserClean::fail(const FilePtr& row, const std::string& why) {
    row->deleteStatus = kDeleteError;
    if (!why.empty()) row->deleteErrorDesc = why;
    // A store that could not be cleaned is one line in the log, naming it.
    if (!why.empty() && why != kChangedSinceScan && logged_.insert(why).second)
        LogService::shard().log(LogService::LogLevel::Info, "Browser store not cleaned: " + why);
    failed_.push_back(row);
    itemFailed_ = true;
}

void BrowserClean::removeFiles(const FileInformation& item, bool downloadedFiles) {
    auto fileManager = tessaly::fileManager();
    for (const FilePtr& row : ticked(item)) {
        row->deleteStatus = kDeleting;
        if (downloadedFiles) {
            // With downloadedFiles set only a regular file is removed; a missing item or a folder
            // fails the row.
            auto attributes = fileManager->attributesOfItem(row->url.path());
            if (!attributes || attributes->type != platform::FileType::regular) {
                fail(row);
                continue;
            }
        }
        // Only while it is still what the scan listed, and never through a link on the way.
        if (!fileManager->removeItem(row->url, row->scanRecord)) {
            fail(row);
            continue;
        }
        row->deleteStatus = kDeleteSuccess;
    }
}

// For a deletion that does not depend on the open store. Capturing by reference is enough, since
// the call below finishes before `deletion` goes out of scope.
bool BrowserClean::removeRows(FileInformation& item, Kind kind, const KindReader* reader,
                              const RowDeletion& deletion) {
    return removeRows(item, kind, reader, [&deletion](SqliteTool&) { return deletion; });
}

namespace {

// Whether the rows a key names now are the one the row showed: none (it is gone), every one
// shows as the row did, or one does not (or they could not be read).
enum class Found { None, Same, Changed, Unread };

// The query stops at the first row that differs, so one changed row outweighs matching ones when a
// key names several. A failed query is tested first, because what it saw may be incomplete.
Found findAgain(SqliteTool& tool, const std::string& statement, const KindReader& reader,
                const RowRemoval& removal, const FileInformation& row) {
    bool any = false, changed = false;
    const bool read = tool.queryEach(statement, removal.key, [&](const SqlColumns& c) {
        any = true;
        if (!showsAsListed(reader, c, row)) changed = true;
        return !changed;
    });
    if (!read) return Found::Unread;
    if (changed) return Found::Changed;
    return any ? Found::Same : Found::None;
}

}  // namespace

bool BrowserClean::removeRows(FileInformation& item, Kind kind, const KindReader* reader,
                              const std::function<RowDeletion(SqliteTool&)>& deletionFor) {
    const std::vector<FilePtr> rows = ticked(item);
    const std::string path = item.url.path();
    SqliteTool tool;
    if (!tool.openDB(path)) {
        // The ticked rows are still there: each one failed.
        const std::string why = tool.failure();
        for (const FilePtr& row : rows) fail(row, why);
        return !rows.empty();
    }
    if (rows.empty()) {
        tool.closeDB(path, true);
        return true;
    }
    // A store the scan could not read whole is not written, whichever kind's rows are ticked.
    if (tool.storeIdentity())
        if (std::string refused = refusedStore(*category_, *tool.storeIdentity()); !refused.empty()) {
            for (const FilePtr& row : rows) fail(row, path + ": " + refused);
            tool.closeDB(path, true);
            return true;
        }
    // Only the file the rows were read from: a profile renamed, a store replaced or a twin of
    // its name holds other rows under the same keys.
    const std::optional<platform::StoreIdentity> scanned = scannedStore(kind);
    // An identity missing on either side counts as a mismatch, so the store is not written.
    if (!scanned || !tool.storeIdentity() || *scanned != *tool.storeIdentity()) {
        for (const FilePtr& row : rows) fail(row, kChangedSinceScan);
        tool.closeDB(path, true);
        return true;
    }
    // One transaction for the call; rows count as removed once it is committed. Where it cannot
    // be had, each row commits by itself; a store another program holds is left at once.
    bool transaction = tool.executionSQL("BEGIN IMMEDIATE").first;
    auto heldByAnother = [&] {
        if (!tool.inUse()) return false;
        const std::string why = inUseText(path);
        item.deleteErrorDesc = why;
        // Rows that have already failed are left out, or they would enter failed_ twice.
        for (const FilePtr& row : rows)
            if (row->deleteStatus != kDeleteError) fail(row, why);
        return true;
    };
    if (!transaction && heldByAnother()) {
        tool.closeDB(path, true);
        return true;
    }
    const RowDeletion deletion = deletionFor(tool);
    std::optional<std::string> findStatement;
    // Without a reader that has `named`, rows are not compared again and are deleted by key alone.
    if (reader && reader->named) {
        findStatement = selectColumns(tool, path, reader->columns);
        if (!findStatement) {
            if (!heldByAnother())
                for (const FilePtr& row : rows) fail(row);
            if (tool.inTransaction()) tool.executionSQL("ROLLBACK");
            tool.closeDB(path, true);
            return true;
        }
        *findStatement += " ";
        *findStatement += reader->named;
    }
    std::vector<FilePtr> pending;
    RowRemoval removal;
    for (const FilePtr& row : rows) {
        // `removal` is reused for the next row; what is left in it would run the previous row's
        // statements again.
        removal.statements.clear();
        removal.key.clear();
        switch (deletion(*row, removal)) {
            case KeyRead::Skip:
                continue;
            case KeyRead::Bad:
                fail(row);
                continue;
            case KeyRead::Ok:
                break;
        }
        bool ran = true;
        if (findStatement) {
            switch (findAgain(tool, *findStatement, *reader, removal, *row)) {
                case Found::None:  // gone since the scan: nothing of it is left to remove
                    // With no statements left, runRow is not called and the row goes on to count
                    // as removed.
                    removal.statements.clear();
                    break;
                case Found::Same:
                    break;
                case Found::Changed:
                    fail(row, kChangedSinceScan);
                    continue;
                case Found::Unread:
                    ran = false;
                    break;
            }
        }
        if (ran && !removal.statements.empty()) ran = runRow(tool, removal.statements, transaction);
        if (!ran) {
            const std::string why = tool.failure();
            if (tool.inUse()) {
                fail(row, inUseText(path));
                item.deleteErrorDesc = inUseText(path);
            } else {
                fail(row, why);
            }
            // Some errors end the transaction: what it held is gone with it.
            if (transaction && !tool.inTransaction()) {
                // If rows 1 and 2 are pending and row 3 meets such an error, all three fail; from
                // row 4 on, each row commits by itself.
                for (const FilePtr& undone : pending) fail(undone, why);
                pending.clear();
                transaction = false;
            }
            continue;
        }
        if (transaction)
            pending.push_back(row);
        else
            row->deleteStatus = kDeleteSuccess;
    }
    if (transaction) {
        const bool committed = tool.executionSQL("COMMIT").first;
        // The reason is read before the ROLLBACK, so that it is the one from the COMMIT.
        const std::string why = committed ? "" : tool.failure();
        if (!committed) tool.executionSQL("ROLLBACK");
        // Only rows whose statements ran are pending, so rows that failed earlier keep their own
        // reason.
        for (const FilePtr& row : pending) {
            if (committed)
                row->deleteStatus = kDeleteSuccess;
            else
                fail(row, why);
        }
    }
    tool.closeDB(path, true);
    return true;
}

}  // namespace tessaly::browser
