// The SQLite calls the engine makes, resolved from libsqlite3 at the first one: only the scans
// and cleans that read a database load it.
#include <sqlite3.h>

#include <cstdarg>

#include "Platform/System/SharedLibrary.h"

namespace {
constinit platform::SharedLibrary sqliteLibrary("libsqlite3.so.0");
}  // namespace

// A failed open usually still leaves a handle in *db, which has to be closed.
int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_open_v2, filename, db, flags, vfs);
}
sqlite3_vfs* sqlite3_vfs_find(const char* name) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_vfs_find, name);
}
// Refuses with SQLITE_BUSY while statements are still unfinalized, and the connection stays open.
int sqlite3_close(sqlite3* db) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_close, db);
}
// Accepts unfinalized statements: the connection lingers until the last of them is finalized.
int sqlite3_close_v2(sqlite3* db) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_close_v2, db);
}
// Every option the engine sets takes an int and an int* for the value it ends with.
int sqlite3_db_config(sqlite3* db, int op, ...) {
    // A variadic call cannot be passed on as it stands, so the two arguments are taken out and
    // given again. An option with other argument types must not come through here, as va_arg would
    // read them wrongly.
    std::va_list args;
    va_start(args, op);
    // The order of the reads is the order of the call: for (db, op, 1, &now) value becomes 1 and
    // result becomes &now.
    const int value = va_arg(args, int);
    int* result = va_arg(args, int*);
    va_end(args);
    // Looked up once and kept in the static. The cast keeps the ellipsis in the type, so the call
    // below is made as a variadic one, as the library expects.
    static const auto function =
        reinterpret_cast<decltype(&sqlite3_db_config)>(sqliteLibrary.required("sqlite3_db_config"));
    return function(db, op, value, result);
}
// The text belongs to the connection and may be overwritten by the next call on it, so copy it to
// keep it.
const char* sqlite3_errmsg(sqlite3* db) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_errmsg, db);
}
const char* sqlite3_errstr(int code) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_errstr, code);
}
int sqlite3_changes(sqlite3* db) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_changes, db);
}
// Nonzero outside a transaction. Some errors roll a transaction back by themselves, and this is
// how to find out.
int sqlite3_get_autocommit(sqlite3* db) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_get_autocommit, db);
}
// A nonzero result from the handler interrupts the running statement; a null handler turns the
// callback off.
void sqlite3_progress_handler(sqlite3* db, int steps, int (*handler)(void*), void* context) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_progress_handler, db, steps, handler, context);
}
// The callback runs while statements are being compiled, so it has to be set before the prepare it
// should judge.
int sqlite3_set_authorizer(sqlite3* db,
                           int (*authorize)(void*, int, const char*, const char*, const char*,
                                            const char*),
                           void* context) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_set_authorizer, db, authorize, context);
}
// Compiles only the first statement of the text and points *tail behind it. Text with nothing but
// blanks or comments succeeds with a null *statement.
int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement,
                       const char** tail) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_prepare_v2, db, sql, bytes, statement, tail);
}
int sqlite3_step(sqlite3_stmt* statement) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_step, statement);
}
// Accepts null, and returns the error of the last failed step, if there was one, rather than a
// failure to finalize.
int sqlite3_finalize(sqlite3_stmt* statement) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_finalize, statement);
}
int sqlite3_bind_parameter_count(sqlite3_stmt* statement) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_bind_parameter_count, statement);
}
// Parameters count from 1, whereas columns below count from 0. The last argument decides the
// lifetime: SQLITE_TRANSIENT makes a copy, SQLITE_STATIC needs the bytes to outlive the binding.
int sqlite3_bind_blob(sqlite3_stmt* statement, int index, const void* bytes, int n,
                      void (*release)(void*)) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_bind_blob, statement, index, bytes, n, release);
}
int sqlite3_bind_double(sqlite3_stmt* statement, int index, double value) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_bind_double, statement, index, value);
}
int sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_bind_int64, statement, index, value);
}
int sqlite3_bind_null(sqlite3_stmt* statement, int index) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_bind_null, statement, index);
}
// n counts bytes, not characters; a negative n reads up to the terminating NUL.
int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int n,
                      void (*release)(void*)) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_bind_text, statement, index, text, n, release);
}
int sqlite3_bind_zeroblob(sqlite3_stmt* statement, int index, int n) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_bind_zeroblob, statement, index, n);
}
int sqlite3_column_count(sqlite3_stmt* statement) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_column_count, statement);
}
const char* sqlite3_column_name(sqlite3_stmt* statement, int column) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_column_name, statement, column);
}
// Ask before reading the value: a read that converts it leaves the type undefined.
int sqlite3_column_type(sqlite3_stmt* statement, int column) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_column_type, statement, column);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* statement, int column) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_column_int64, statement, column);
}
// Call it after the blob or text read, since a conversion there can change the size.
int sqlite3_column_bytes(sqlite3_stmt* statement, int column) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_column_bytes, statement, column);
}
// Null for an empty blob as well as for NULL, so the column type has to tell them apart. The
// pointer lasts until the next step, finalize or conversion of that column.
const void* sqlite3_column_blob(sqlite3_stmt* statement, int column) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_column_blob, statement, column);
}
const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column) {
    PLATFORM_FORWARD(sqliteLibrary, sqlite3_column_text, statement, column);
}
