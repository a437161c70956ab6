#include "Tessaly/Units/SqliteTool.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "Platform/Base/Guarded.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/StoreFile.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

struct SqliteTool::Guard {
    using Clock = std::chrono::steady_clock;

    std::string store;  // the logical path, for log lines
    Limits limits;
    size_t schemaRows = 0;  // the objects of the schema that are read: the process-wide budget
    // The schema's objects by lower-case name: "table" for real tables, else their type
    // ("view", "trigger", "virtual table", "index").
    std::unordered_map<std::string, std::string> objects;
    bool schemaKnown = false;
    bool schemaChanged = false;  // a statement made or dropped an object: read it again
    Clock::time_point deadline{};
    bool timedOut = false;
    std::vector<std::string> refusals;  // of the statement running
    std::set<std::string> logged;       // lines already written for this store
    End end = End::Done;                // of the last statement
    std::string failure;                // why the open or the last statement failed
    std::optional<platform::StoreIdentity> identity;
    std::string resolved;  // the logical path opened, links resolved

    Clock::time_point now() const { return limits.clock ? limits.clock() : Clock::now(); }
    void begin() {
        deadline = now() + limits.statementTime;
        timedOut = false;
        refusals.clear();
        end = End::Done;
        failure.clear();
    }
    // The end of a statement whose last prepare or step gave rc.
    End ended(int rc) {
        if (rc == SQLITE_DONE || rc == SQLITE_OK) return end = End::Done;
        if (timedOut) return end = End::Deadline;
        const int primary = rc & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return end = End::InUse;
        failure = failureText(rc);
        return end = End::Failed;
    }
    // What SQLite's code says of the store, as a sentence naming it.
    std::string failureText(int rc) const {
        switch (rc & 0xff) {
            case SQLITE_NOTADB:
                return store + " is not a database";
            case SQLITE_CORRUPT:
                return store + " is corrupt or cut short";
            case SQLITE_FULL:
                return store + " could not be written: the volume is full";
            default:
                return store + " could not be read: " + sqlite3_errstr(rc);
        }
    }
    // One line naming the store, once per connection.
    void log(const std::string& line) { write("SQLite store " + store + ": " + line); }
    void write(const std::string& text) {
        if (!logged.insert(text).second) return;
        LogService::shard().log(LogService::LogLevel::Info, text);
    }
    // Writes what the statement that just ran was refused or cut short by.
    void report() {
        for (const std::string& r : refusals) log(r);
        refusals.clear();
        if (timedOut) log("a statement ran past its deadline and was stopped");
        timedOut = false;
    }
};

namespace {

const char* const kError = "Error";

platform::Guarded<SqliteTool::Limits>& sharedLimits() {
    static platform::Guarded<SqliteTool::Limits> limits;
    return limits;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int progress(void* context) {
    auto* guard = static_cast<SqliteTool::Guard*>(context);
    if (guard->now() < guard->deadline) return 0;
    guard->timedOut = true;
    return 1;
}

// Statements read and change real tables only. A view, a virtual table or a trigger (what it
// would do is authorised with its name as the innermost source) could make a statement do
// unbounded or unexpected work, or write where the cleaner never meant to.
int authorize(void* context, int action, const char* name, const char*, const char*,
              const char* inner) {
    auto* guard = static_cast<SqliteTool::Guard*>(context);
    if (!guard->schemaKnown) return SQLITE_OK;
    switch (action) {
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_VTABLE:
        case SQLITE_ALTER_TABLE:
            guard->schemaChanged = true;
            return SQLITE_OK;
        default:
            break;
    }
    if (action != SQLITE_READ && action != SQLITE_INSERT && action != SQLITE_UPDATE &&
        action != SQLITE_DELETE)
        return SQLITE_OK;
    const bool reading = action == SQLITE_READ;
    // Work done for a view or a trigger of the schema (a common table expression of the
    // statement is named here too, and is the statement's own).
    if (inner) {
        auto it = guard->objects.find(asciiLower(inner));
        if (it != guard->objects.end()) {
            const std::string& kind = it->second;
            guard->refusals.push_back(
                "\"" + std::string(inner) + "\" is a " + kind +
                (kind == "trigger" ? ": the store is not written" : ": not read"));
            return SQLITE_DENY;
        }
    }
    if (!name) return SQLITE_DENY;
    // What the schema does not name is SQLite's own (sqlite_master, the pragma functions) or
    // a common table expression of the statement itself.
    auto it = guard->objects.find(asciiLower(name));
    if (it == guard->objects.end() || it->second == "table") return SQLITE_OK;
    guard->refusals.push_back("\"" + std::string(name) + "\" is a " + it->second +
                              (reading ? ": not read" : ": not written"));
    return SQLITE_DENY;
}

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

bool bindAll(sqlite3_stmt* stmt, const std::vector<SqlValue>& bindings) {
    if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(bindings.size())) return false;
    for (size_t i = 0; i < bindings.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        const SqlValue& v = bindings[i];
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(v)) {
            rc = sqlite3_bind_null(stmt, index);
        } else if (auto n = std::get_if<platform::Int>(&v)) {
            rc = sqlite3_bind_int64(stmt, index, *n);
        } else if (auto d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, index, *d);
        } else if (auto s = std::get_if<std::string>(&v)) {
            if (s->size() > static_cast<size_t>(INT_MAX)) return false;
            // The length is given, so a NUL inside the text is kept, not a cut.
            rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()),
                                   SQLITE_TRANSIENT);
        } else if (auto b = std::get_if<std::vector<std::uint8_t>>(&v)) {
            if (b->size() > static_cast<size_t>(INT_MAX)) return false;
            // A null data pointer would bind NULL instead of an empty blob.
            rc = b->empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                            : sqlite3_bind_blob(stmt, index, b->data(), static_cast<int>(b->size()),
                                                SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

std::vector<SqlRow> readRows(sqlite3_stmt* stmt, SqliteTool::Guard& guard) {
    std::vector<SqlRow> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (rows.size() >= guard.limits.rows) {
            guard.log("a statement gave more than " + std::to_string(guard.limits.rows) +
                      " rows; the rest was not read");
            guard.end = SqliteTool::End::RowBudget;
            return rows;
        }
        SqlRow row;
        int n = sqlite3_column_count(stmt);
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt, i);
            if (!name || !platform::text::isValidUTF8(name)) continue;
            const unsigned char* text = sqlite3_column_text(stmt, i);
            if (!text) continue;  // SQL NULL
            int size = sqlite3_column_bytes(stmt, i);
            row[name] = platform::text::decodeUTF8Lossy(
                std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size)));
        }
        rows.push_back(std::move(row));
    }
    guard.ended(rc);
    return rows;
}

// Notes the schema's objects once per connection, before the first statement of the caller;
// false when the store cannot be read (not a database, locked, past the deadline), with the
// statement's end noted.
bool knowSchema(sqlite3* db, SqliteTool::Guard& guard) {
    if (guard.schemaKnown && !guard.schemaChanged) return true;
    guard.schemaKnown = false;
    guard.schemaChanged = false;
    Statement st;
    // The schema is read at the first prepare: a store held by another program fails here.
    const int prepared = sqlite3_prepare_v2(
        db,
        "select type, name, rootpage from sqlite_master union all select type, name, "
        "rootpage from sqlite_temp_master",
        -1, &st.stmt, nullptr);
    if (prepared != SQLITE_OK || !st.stmt) {
        guard.ended(prepared == SQLITE_OK ? SQLITE_ERROR : prepared);
        return false;
    }
    std::unordered_map<std::string, std::string> objects;
    int rc;
    size_t count = 0;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
        if (++count > guard.schemaRows) {
            guard.end = SqliteTool::End::RowBudget;
            return false;
        }
        const unsigned char* type = sqlite3_column_text(st.stmt, 0);
        const unsigned char* name = sqlite3_column_text(st.stmt, 1);
        if (!type || !name) continue;
        std::string kind = reinterpret_cast<const char*>(type);
        // A virtual table is listed as a table without pages of its own.
        if (kind == "table" && sqlite3_column_int64(st.stmt, 2) <= 0) kind = "virtual table";
        objects[asciiLower(reinterpret_cast<const char*>(name))] = std::move(kind);
    }
    if (rc != SQLITE_DONE) {
        guard.ended(rc);
        return false;
    }
    guard.objects = std::move(objects);
    guard.schemaKnown = true;
    return true;
}

// SQLite's own opens (the database again, its journals, its folder) go through the store's
// guarded open, so a file swapped for a FIFO or a device after the checks cannot hold the scan;
// and its looks at its descriptors through the store's fstat. Set once, before the first
// connection, as SQLite wants.
void guardStoreOpens() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall) {
            vfs->xSetSystemCall(vfs, "open",
                                reinterpret_cast<sqlite3_syscall_ptr>(&platform::openStoreDescriptor));
            // What a connection reads is known from the descriptor it was handed, new or reused.
            vfs->xSetSystemCall(
                vfs, "fstat",
                reinterpret_cast<sqlite3_syscall_ptr>(&platform::fstatStoreDescriptor));
        }
    });
}

}  // namespace

SqliteTool::Guard& SqliteTool::guard() {
    if (!guard_) {
        guard_ = std::make_unique<Guard>();
        guard_->limits = sharedLimits().get();
        guard_->schemaRows = guard_->limits.rows;
    }
    return *guard_;
}

void SqliteTool::setLimits(Limits limits) {
    sharedLimits().set(std::move(limits));
}

void SqliteTool::setStatementBudget(size_t rows, std::chrono::milliseconds statementTime) {
    Guard& g = guard();
    g.limits.rows = rows;
    g.limits.statementTime = statementTime;
}

SqliteTool::End SqliteTool::lastEnd() const {
    return guard_ ? guard_->end : End::Failed;
}

std::string SqliteTool::failure() const {
    return guard_ ? guard_->failure : std::string();
}

const std::optional<platform::StoreIdentity>& SqliteTool::storeIdentity() const {
    static const std::optional<platform::StoreIdentity> none;
    return guard_ ? guard_->identity : none;
}

const std::string& SqliteTool::storePath() const {
    static const std::string none;
    return guard_ ? guard_->resolved : none;
}

SqliteTool::SqliteTool() = default;

SqliteTool::~SqliteTool() {
    if (runSqliteDB) sqlite3_close_v2(runSqliteDB);
}

SqliteTool::SqliteTool(SqliteTool&& other) noexcept
    : runSqliteDB(other.runSqliteDB), guard_(std::move(other.guard_)) {
    other.runSqliteDB = nullptr;
}

SqliteTool& SqliteTool::operator=(SqliteTool&& other) noexcept {
    if (this != &other) {
        if (runSqliteDB) sqlite3_close_v2(runSqliteDB);
        runSqliteDB = other.runSqliteDB;
        other.runSqliteDB = nullptr;
        guard_ = std::move(other.guard_);
    }
    return *this;
}

bool SqliteTool::open(const std::string& dbPath, int flags) {
    if (runSqliteDB) {
        sqlite3_close_v2(runSqliteDB);
        runSqliteDB = nullptr;
    }
    guard_.reset();
    guard().store = dbPath;
    // An empty name would open a private temporary database, and a NUL would cut the path.
    if (dbPath.empty() || dbPath.find('\0') != std::string::npos) return false;
    auto host = platform::storeFileHostPath(dbPath, true);
    if (!host) {
        guard_->write("SQLite store not opened: " + host.error().text);
        // A store that is not there is no failure: there is nothing of it to read.
        if (host.errorNumber() != ENOENT) guard_->failure = host.error().text;
        return false;
    }
    guardStoreOpens();
    guard_->resolved = platform::toLogicalPath(*host).value_or(dbPath);
    int rc;
    {
        // What SQLite opens as the database is what its rows are read from and removed in.
        platform::StoreOpenWatch watch(*host);
        // The canonical path has no link in it: one put there since is refused, not followed.
        rc = sqlite3_open_v2(host->c_str(), &runSqliteDB, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
        guard_->identity = watch.identity();
    }
    if (rc != SQLITE_OK) {
        const char* msg = runSqliteDB ? sqlite3_errmsg(runSqliteDB) : nullptr;
        guard_->write("SQLite store not opened: " + dbPath + ": " + (msg ? msg : "out of memory"));
        guard_->failure = guard_->failureText(rc);
        return false;
    }
    sqlite3_db_config(runSqliteDB, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(runSqliteDB, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_set_authorizer(runSqliteDB, authorize, guard_.get());
    sqlite3_progress_handler(runSqliteDB, 1000, progress, guard_.get());
    return true;
}

bool SqliteTool::openDB(const std::string& dbPath) {
    return open(dbPath, SQLITE_OPEN_READWRITE);
}

bool SqliteTool::openDBReadOnly(const std::string& dbPath) {
    // A tool is used by one thread at a time: no lock around every column read.
    return open(dbPath, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

bool SqliteTool::inTransaction() const {
    return runSqliteDB && sqlite3_get_autocommit(runSqliteDB) == 0;
}

bool SqliteTool::closeDB(const std::string& dbPath, bool forcedClose) {
    (void)dbPath;
    int rc = forcedClose ? sqlite3_close_v2(runSqliteDB) : sqlite3_close(runSqliteDB);
    if (rc != SQLITE_OK) return false;
    runSqliteDB = nullptr;
    return true;
}

std::pair<bool, std::string> SqliteTool::executionSQL(const std::string& SQL) {
    if (!runSqliteDB || SQL.size() > static_cast<size_t>(INT_MAX)) return {false, kError};
    Guard& guard = this->guard();
    guard.begin();
    bool ok = knowSchema(runSqliteDB, guard);
    // Statement after statement, as sqlite3_exec runs them, with rows counted.
    const char* next = SQL.c_str();
    const char* end = next + SQL.size();
    while (ok && next < end && *next) {
        if (!knowSchema(runSqliteDB, guard)) {
            ok = false;
            break;
        }
        Statement st;
        const char* tail = nullptr;
        const int prepared =
            sqlite3_prepare_v2(runSqliteDB, next, static_cast<int>(end - next), &st.stmt, &tail);
        if (prepared != SQLITE_OK) {
            guard.ended(prepared);
            ok = false;
            break;
        }
        next = tail;
        if (!st.stmt) continue;  // blanks or a comment
        size_t rows = 0;
        int rc;
        while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
            if (++rows > guard.limits.rows) {
                guard.log("a statement gave more than " + std::to_string(guard.limits.rows) +
                          " rows and was stopped");
                guard.end = End::RowBudget;
                break;
            }
        }
        if (rc != SQLITE_DONE) {
            if (rc != SQLITE_ROW) guard.ended(rc);
            ok = false;
        }
    }
    guard.report();
    if (!ok) {
        if (guard.end == End::Done) guard.end = End::Failed;
        return {false, kError};
    }
    return {true, ""};
}

std::pair<bool, std::string> SqliteTool::executionSQL(const std::string& SQL,
                                                      const std::vector<SqlValue>& bindings) {
    // A NUL would end the statement text early and hide what follows it.
    if (!runSqliteDB || SQL.size() > static_cast<size_t>(INT_MAX) ||
        SQL.find('\0') != std::string::npos)
        return {false, kError};
    Guard& guard = this->guard();
    guard.begin();
    if (!knowSchema(runSqliteDB, guard)) {
        guard.report();
        return {false, kError};
    }
    Statement st;
    const char* tail = nullptr;
    const int prepared =
        sqlite3_prepare_v2(runSqliteDB, SQL.data(), static_cast<int>(SQL.size()), &st.stmt, &tail);
    if (prepared != SQLITE_OK || !st.stmt) {
        guard.ended(prepared == SQLITE_OK ? SQLITE_ERROR : prepared);
        guard.report();
        return {false, kError};
    }
    // Anything after the first statement other than blanks and comments would go unbound.
    if (tail && *tail) {
        Statement rest;
        int restLength = static_cast<int>(SQL.data() + SQL.size() - tail);
        if (sqlite3_prepare_v2(runSqliteDB, tail, restLength, &rest.stmt, nullptr) != SQLITE_OK ||
            rest.stmt) {
            guard.end = End::Failed;
            return {false, kError};
        }
    }
    if (!bindAll(st.stmt, bindings)) {
        guard.end = End::Failed;
        return {false, kError};
    }
    int rc;
    size_t rows = 0;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW)
        if (++rows > guard.limits.rows) break;
    const End end = rc == SQLITE_ROW ? (guard.end = End::RowBudget) : guard.ended(rc);
    guard.report();
    if (end != End::Done) return {false, kError};
    return {true, ""};
}

std::vector<SqlRow> SqliteTool::queryDBData(const std::string& querySQL) {
    return query(querySQL, nullptr);
}

std::vector<SqlRow> SqliteTool::queryDBData(const std::string& querySQL,
                                            const std::vector<SqlValue>& bindings) {
    return query(querySQL, &bindings);
}

std::vector<SqlRow> SqliteTool::query(const std::string& querySQL,
                                      const std::vector<SqlValue>* bindings) {
    if (querySQL.empty() || !runSqliteDB) return {};
    Guard& guard = this->guard();
    guard.begin();
    if (!knowSchema(runSqliteDB, guard)) {
        guard.report();
        return {};
    }
    Statement st;
    const int prepared = sqlite3_prepare_v2(runSqliteDB, querySQL.c_str(), -1, &st.stmt, nullptr);
    if (prepared != SQLITE_OK || !st.stmt) {
        guard.ended(prepared == SQLITE_OK ? SQLITE_ERROR : prepared);
        guard.report();
        return {};
    }
    // The plain form binds nothing: its parameters, if any, stay NULL.
    if (bindings && !bindAll(st.stmt, *bindings)) {
        guard.end = End::Failed;
        return {};
    }
    std::vector<SqlRow> rows = readRows(st.stmt, guard);
    guard.report();
    return rows;
}

bool SqlColumns::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool SqlColumns::isInteger(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

std::int64_t SqlColumns::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string_view SqlColumns::bytes(int column) const {
    // Blob access gives the stored bytes without a conversion of text.
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (!data || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

bool SqliteTool::queryEach(const std::string& querySQL, const std::vector<SqlValue>& bindings,
                           const std::function<bool(const SqlColumns&)>& row) {
    if (querySQL.empty() || !runSqliteDB || querySQL.size() > static_cast<size_t>(INT_MAX) ||
        querySQL.find('\0') != std::string::npos) {
        if (guard_) guard_->end = End::Failed;
        return false;
    }
    Guard& guard = this->guard();
    guard.begin();
    if (!knowSchema(runSqliteDB, guard)) {
        guard.report();
        return false;
    }
    Statement st;
    const int prepared = sqlite3_prepare_v2(runSqliteDB, querySQL.data(),
                                            static_cast<int>(querySQL.size()), &st.stmt, nullptr);
    if (prepared != SQLITE_OK || !st.stmt) {
        guard.ended(prepared == SQLITE_OK ? SQLITE_ERROR : prepared);
        guard.report();
        return false;
    }
    if (!bindAll(st.stmt, bindings)) {
        guard.end = End::Failed;
        return false;
    }
    const SqlColumns columns(st.stmt);
    int rc;
    size_t rows = 0;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
        if (++rows > guard.limits.rows) {
            guard.log("a statement gave more than " + std::to_string(guard.limits.rows) +
                      " rows; the rest was not read");
            guard.end = End::RowBudget;
            return false;
        }
        if (!row(columns)) {
            guard.report();
            guard.end = End::Stopped;
            return true;
        }
    }
    const End end = guard.ended(rc);
    guard.report();
    return end == End::Done;
}

std::optional<std::vector<std::string>> SqliteTool::tableColumns(const std::string& table) {
    bool isTable = false;
    if (!queryEach("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1",
                   {table}, [&isTable](const SqlColumns&) {
                       isTable = true;
                       return false;
                   }) ||
        !isTable)
        return std::nullopt;
    std::vector<std::string> names;
    if (!queryEach("SELECT name FROM pragma_table_info(?1, 'main')", {table},
                   [&names](const SqlColumns& c) {
                       names.emplace_back(c.bytes(0));
                       return true;
                   }))
        return std::nullopt;
    return names;
}

int SqliteTool::changes() const {
    return runSqliteDB ? sqlite3_changes(runSqliteDB) : 0;
}

}  // namespace tessaly
