#include "Tessaly/Units/SqliteTool.h"

#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <string_view>

#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/Text.h"

namespace tessaly {
namespace {

const char* const kError = "Error";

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

std::vector<SqlRow> readRows(sqlite3_stmt* stmt) {
    std::vector<SqlRow> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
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
    return rows;
}

}  // namespace

SqliteTool::SqliteTool() = default;

SqliteTool::~SqliteTool() {
    if (runSqliteDB) sqlite3_close_v2(runSqliteDB);
}

SqliteTool::SqliteTool(SqliteTool&& other) noexcept : runSqliteDB(other.runSqliteDB) {
    other.runSqliteDB = nullptr;
}

SqliteTool& SqliteTool::operator=(SqliteTool&& other) noexcept {
    if (this != &other) {
        if (runSqliteDB) sqlite3_close_v2(runSqliteDB);
        runSqliteDB = other.runSqliteDB;
        other.runSqliteDB = nullptr;
    }
    return *this;
}

bool SqliteTool::open(const std::string& dbPath, int flags) {
    if (runSqliteDB) {
        sqlite3_close_v2(runSqliteDB);
        runSqliteDB = nullptr;
    }
    // An empty name would open a private temporary database, and a NUL would cut the path.
    if (dbPath.empty() || dbPath.find('\0') != std::string::npos) return false;
    std::string host = platform::toHostPath(dbPath);
    int rc = sqlite3_open_v2(host.c_str(), &runSqliteDB, flags, nullptr);
    if (rc == SQLITE_OK) return true;
    if (runSqliteDB) {
        if (const char* msg = sqlite3_errmsg(runSqliteDB)) {
            // The console is standard error: standard output may carry a host's results.
            std::fputs(msg, stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
    }
    return false;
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
    if (!runSqliteDB) return {false, kError};
    if (sqlite3_exec(runSqliteDB, SQL.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return {false, kError};
    return {true, ""};
}

std::pair<bool, std::string> SqliteTool::executionSQL(const std::string& SQL,
                                                      const std::vector<SqlValue>& bindings) {
    // A NUL would end the statement text early and hide what follows it.
    if (!runSqliteDB || SQL.size() > static_cast<size_t>(INT_MAX) ||
        SQL.find('\0') != std::string::npos)
        return {false, kError};
    Statement st;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(runSqliteDB, SQL.data(), static_cast<int>(SQL.size()), &st.stmt,
                           &tail) != SQLITE_OK ||
        !st.stmt)
        return {false, kError};
    // Anything after the first statement other than blanks and comments would go unbound.
    if (tail && *tail) {
        Statement rest;
        int restLength = static_cast<int>(SQL.data() + SQL.size() - tail);
        if (sqlite3_prepare_v2(runSqliteDB, tail, restLength, &rest.stmt, nullptr) != SQLITE_OK ||
            rest.stmt)
            return {false, kError};
    }
    if (!bindAll(st.stmt, bindings)) return {false, kError};
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return {false, kError};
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
    Statement st;
    if (sqlite3_prepare_v2(runSqliteDB, querySQL.c_str(), -1, &st.stmt, nullptr) != SQLITE_OK ||
        !st.stmt)
        return {};
    // The plain form binds nothing: its parameters, if any, stay NULL.
    if (bindings && !bindAll(st.stmt, *bindings)) return {};
    return readRows(st.stmt);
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
        querySQL.find('\0') != std::string::npos)
        return false;
    Statement st;
    if (sqlite3_prepare_v2(runSqliteDB, querySQL.data(), static_cast<int>(querySQL.size()),
                           &st.stmt, nullptr) != SQLITE_OK ||
        !st.stmt)
        return false;
    if (!bindAll(st.stmt, bindings)) return false;
    const SqlColumns columns(st.stmt);
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW)
        if (!row(columns)) return true;
    return rc == SQLITE_DONE;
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
