#pragma once
// The library's one way into SQLite databases: one connection to one database file at a time,
// statements without results, queries whose rows come back as text, and close.
//
// Databases belong to other applications (browsers, photo libraries, the privacy database), so
// no open ever creates a missing file: openDB opens read-write without create, openDBReadOnly
// opens for reading only. Paths are logical and go through the file-system root.
//
// Their contents are outside data. A store is opened only when it is a regular file inside the
// root, in SQLite's defensive mode with the schema untrusted; statements read and change real
// tables only (not views, virtual tables or anything a trigger would do), and each runs under a
// deadline and a row budget. What is refused or cut short is one line in the library's log
// naming the store.
//
// Values from outside go into statements only through the bound forms; the plain forms are for
// fixed statement texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Base/Types.h"
#include "Platform/FileSystem/StoreFile.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessaly {

// A value bound to a statement parameter: NULL, integer, real, text or blob.
using SqlValue =
    std::variant<std::monostate, platform::Int, double, std::string, std::vector<std::uint8_t>>;

// One result row: column name to the column's text; a NULL column has no entry.
using SqlRow = std::map<std::string, std::string>;

// One row of a streamed query, valid only inside the call that hands it over. Columns are
// numbered from 0 in the order of the statement's result.
class SqlColumns {
  public:
    explicit SqlColumns(sqlite3_stmt* stmt) : stmt_(stmt) {}
    bool isNull(int column) const;
    // True when the stored value is an integer (integer() then reads it exactly).
    bool isInteger(int column) const;
    std::int64_t integer(int column) const;
    // The stored bytes exactly (a NUL or ill-formed UTF-8 kept); empty for NULL. An integer or
    // real reads as its text.
    std::string_view bytes(int column) const;

  private:
    sqlite3_stmt* stmt_;
};

class SqliteTool {
  public:
    // What one statement may cost: its time from the start, and the rows it may yield.
    struct Limits {
        std::chrono::milliseconds statementTime{10000};
        size_t rows = 1000000;
        // The clock the deadline is read from; empty: the steady clock.
        std::function<std::chrono::steady_clock::time_point()> clock;
    };
    // Process-wide; tools opened afterwards use them. Limits{} restores the defaults.
    static void setLimits(Limits limits);
    // Other bounds for the connection held (every open starts from the process-wide ones);
    // the clock stays the process-wide one.
    void setStatementBudget(size_t rows, std::chrono::milliseconds statementTime);

    // How the last statement run ended: to its end, stopped by its caller, past its row budget,
    // at its deadline, refused because another connection holds the store (SQLITE_BUSY or
    // SQLITE_LOCKED: nothing waits for it to be let go), or failed otherwise.
    enum class End { Done, Stopped, RowBudget, Deadline, InUse, Failed };
    End lastEnd() const;
    bool inUse() const { return lastEnd() == End::InUse; }
    // Why the open, or the last statement, failed, as a sentence naming the store ("<store> is
    // not a database", "is corrupt or cut short", "could not be written: the volume is full",
    // a refusal of the file such as a link out of the root); "" when it did not fail, was held
    // by another program, or the store is not there.
    std::string failure() const;

    // Of the connection held: the file SQLite opened as the database (its identity, taken from
    // the descriptor it was handed, none when that could not be seen) and where it lies, as a
    // logical path with every link resolved and spelt as on disk.
    const std::optional<platform::StoreIdentity>& storeIdentity() const;
    const std::string& storePath() const;

    // The connection, null when none is held. The tool owns whatever handle is stored here.
    sqlite3* runSqliteDB = nullptr;

    SqliteTool();
    // Closes a connection still held, so a tool dropped after a failed open or without a close
    // does not leak it.
    ~SqliteTool();
    SqliteTool(const SqliteTool&) = delete;
    SqliteTool& operator=(const SqliteTool&) = delete;
    SqliteTool(SqliteTool&& other) noexcept;
    SqliteTool& operator=(SqliteTool&& other) noexcept;

    // Opens an existing database for reading and writing (reading only when the file may not be
    // written); a missing file is not created. A connection still held is closed first, so one
    // tool can open database after database. On failure one log line names the store and why
    // (missing, not a regular file, out of the root, SQLite's error text) and false is
    // returned; a handle SQLite made stays for closeDB.
    bool openDB(const std::string& dbPath);
    // The same for reading only, for scanners; the connection serves one thread at a time.
    bool openDBReadOnly(const std::string& dbPath);

    // True while an explicit transaction is open on the connection; false once SQLite has
    // rolled one back by itself after an error.
    bool inTransaction() const;

    // dbPath is not used. forcedClose: sqlite3_close_v2, else sqlite3_close (refused while
    // statements are alive). True when SQLite reported the close as done; the tool then holds no
    // connection, and a further close is a harmless true.
    bool closeDB(const std::string& dbPath, bool forcedClose = true);

    // Runs every statement of the text, discarding rows: (true, "") or (false, "Error"), the
    // latter also for a statement refused (a view, a virtual table, a trigger), stopped at its
    // deadline or past its row budget.
    std::pair<bool, std::string> executionSQL(const std::string& SQL);
    // Runs one statement with its parameters bound in order (?1 is bindings[0]), discarding
    // rows. A text with more than one statement, or a count of values that does not match the
    // statement's parameters, is refused with (false, "Error") before anything runs.
    std::pair<bool, std::string> executionSQL(const std::string& SQL,
                                              const std::vector<SqlValue>& bindings);

    // Runs the first statement of the text (the rest is ignored) and returns its rows in
    // SQLite's order. Values are SQLite's text form of the stored value, read up to the first
    // NUL byte with ill-formed UTF-8 replaced by U+FFFD; of two columns of one name the later
    // stands. Empty for an empty text or a statement that does not prepare (or is refused); the
    // rows read so far when a step fails or stops at the deadline; at most the row budget.
    std::vector<SqlRow> queryDBData(const std::string& querySQL);
    // The same with bound parameters; empty when the count of values does not match.
    std::vector<SqlRow> queryDBData(const std::string& querySQL,
                                    const std::vector<SqlValue>& bindings);

    // Runs one statement with its parameters bound and hands each result row to `row`, in
    // SQLite's order, without keeping it; `row` returns false to stop. False when the statement
    // does not prepare, bind or is refused, or a step fails, stops at the deadline or passes the
    // row budget (the rows before it were handed over).
    bool queryEach(const std::string& querySQL, const std::vector<SqlValue>& bindings,
                   const std::function<bool(const SqlColumns&)>& row);

    // The columns of a real table (not a view) of the main database, in table order; nullopt
    // when there is no such table.
    std::optional<std::vector<std::string>> tableColumns(const std::string& table);

    // Rows the last INSERT, UPDATE or DELETE changed.
    int changes() const;

    struct Guard;

  private:
    bool open(const std::string& dbPath, int flags);
    Guard& guard();
    std::vector<SqlRow> query(const std::string& querySQL, const std::vector<SqlValue>* bindings);

    // What the connection's callbacks see; apart so that its address outlives a move.
    std::unique_ptr<Guard> guard_;
};

}  // namespace tessaly
