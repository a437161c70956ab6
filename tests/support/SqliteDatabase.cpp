/*
 * Opens a test database by its logical path, runs statements or a query on it, and closes it again
 * within the call. DatabaseLock is the exception: it keeps its connection and open transaction
 * until destroyed. Errors are recorded as test failures and the functions still return.
 */
#include "tests/support/SqliteDatabase.h"

#include <gtest/gtest.h>

#include "Platform/FileSystem/FileSystemRoot.h"

namespace testsupport {
namespace {

sqlite3* openHost(const std::string& logical, int flags) {
    sqlite3* db = nullptr;
    const std::string host = platform::toHostPath(logical);
    if (sqlite3_open_v2(host.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open database " << logical;
        // SQLite usually hands out a handle even when opening fails, and it has to be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace

std::string makeDatabase(const std::string& logical, const std::string& sql) {
    sqlite3* db = openHost(logical, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return logical;
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
        ADD_FAILURE() << "database " << logical << ": " << (message ? message : "error");
    // The message is SQLite's own allocation; it stays null on success, which sqlite3_free
    // accepts.
    sqlite3_free(message);
    sqlite3_close(db);
    return logical;
}

std::vector<std::vector<std::string>> queryDatabase(const std::string& logical,
                                                    const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = openHost(logical, SQLITE_OPEN_READONLY);
    if (!db) return rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "database " << logical << ": " << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                // The text belongs to SQLite and lasts only until the next step, so it is copied.
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
    }
    // The statement goes first, since sqlite3_close refuses while one is left. After a failed
    // prepare it is null, which is harmless.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

DatabaseLock::DatabaseLock(const std::string& logical)
    : db_(openHost(logical, SQLITE_OPEN_READWRITE)) {
    // EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first access.
    if (db_ && sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
        ADD_FAILURE() << "cannot lock database " << logical;
}

DatabaseLock::~DatabaseLock() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
}

}  // namespace testsupport
