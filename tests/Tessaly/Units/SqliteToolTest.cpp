#include "Tessaly/Units/SqliteTool.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/Foundation/FileSystemRoot.h"
#include "tests/support/TempRoot.h"

using tessaly::SqliteTool;
using tessaly::SqlRow;
using tessaly::SqlValue;

namespace {

class SqliteToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_ = std::make_unique<testsupport::TempRoot>();
        root_ = temp_->hostRoot();
        temp_->mkdir("/Users/alice/Library/Safari");
    }
    void TearDown() override { temp_.reset(); }

    // Builds a database under the root the way another application would have left it.
    std::string makeDatabase(const std::string& logical, const std::string& sql) {
        sqlite3* db = nullptr;
        std::string host = root_ + logical;
        EXPECT_EQ(
            sqlite3_open_v2(host.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        return logical;
    }

    std::string sample() {
        return makeDatabase("/Users/alice/Library/Safari/History.db",
                            "create table t(id integer primary key, name text, note text);"
                            "insert into t(name, note) values('a', null);"
                            "insert into t(name, note) values('b', 'x');");
    }

    bool exists(const std::string& logical) { return std::filesystem::exists(root_ + logical); }

    std::unique_ptr<testsupport::TempRoot> temp_;
    std::string root_;
};

TEST_F(SqliteToolTest, OpeningAMissingDatabaseFailsAndCreatesNothing) {
    const std::string paths[] = {"/Users/alice/Library/Safari/History.db",
                                 "/Users/alice/Library/Nowhere/photos.db"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        {
            SqliteTool tool;
            testing::internal::CaptureStdout();
            EXPECT_FALSE(tool.openDB(path));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to open database file\n");
            EXPECT_NE(tool.runSqliteDB, nullptr);  // kept for the close
            EXPECT_EQ(tool.executionSQL("create table x(a)"),
                      (std::pair<bool, std::string>(false, "Error")));
            EXPECT_TRUE(tool.closeDB(path));
            EXPECT_EQ(tool.runSqliteDB, nullptr);
        }
        {
            SqliteTool tool;  // dropped without a close: the handle must not leak
            testing::internal::CaptureStdout();
            EXPECT_FALSE(tool.openDBReadOnly(path));
            testing::internal::GetCapturedStdout();
        }
        EXPECT_FALSE(exists(path));
    }
    SqliteTool tool;
    EXPECT_FALSE(tool.openDB(""));
    EXPECT_EQ(tool.runSqliteDB, nullptr);
}

TEST_F(SqliteToolTest, OpenGoesThroughTheRootAndReplacesAHeldConnection) {
    std::string first = sample();
    std::string second = makeDatabase("/Users/alice/other.db",
                                      "create table u(v); "
                                      "insert into u values('other');");
    SqliteTool tool;
    ASSERT_TRUE(tool.openDB(first));
    EXPECT_EQ(tool.queryDBData("select count(*) as n from t"), (std::vector<SqlRow>{{{"n", "2"}}}));
    ASSERT_TRUE(tool.openDB(second));  // no close in between
    EXPECT_EQ(tool.queryDBData("select v from u"), (std::vector<SqlRow>{{{"v", "other"}}}));
    EXPECT_TRUE(tool.queryDBData("select * from t").empty());
    EXPECT_TRUE(tool.closeDB(second));
}

TEST_F(SqliteToolTest, QueryRows) {
    makeDatabase("/q.db",
                 "create table t(a, b);"
                 "insert into t values(1, null);"
                 "insert into t values(x'6869', 'ab' || char(0) || 'cd');"
                 "insert into t values(x'61ff62', 'ok');"
                 "create table empty(a);");
    SqliteTool tool;
    ASSERT_TRUE(tool.openDB("/q.db"));
    struct Case {
        const char* sql;
        std::vector<SqlRow> rows;
    } cases[] = {
        {"", {}},
        {"select a from empty", {}},
        {"select 42 as i, 1.5 as r, 'txt' as s", {{{"i", "42"}, {"r", "1.5"}, {"s", "txt"}}}},
        {"select null as gone", {{}}},  // a row with every column NULL is still a row
        {"select a, b from t where a = 1", {{{"a", "1"}}}},
        {"select 1 as k, 2 as k", {{{"k", "2"}}}},  // the later column stands
        {"select a, b from t where b like 'ab%'", {{{"a", "hi"}, {"b", "ab"}}}},  // cut at NUL
        {"select a from t where b = 'ok'",
         {{{"a",
            "a\xEF\xBF\xBD"
            "b"}}}},  // U+FFFD
        {"select 1 as x union all select 2 order by 1", {{{"x", "1"}}, {{"x", "2"}}}},
        {"selec nonsense", {}},
        {"select * from missing_table", {}},
        {"   -- only a comment", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(tool.queryDBData(c.sql), c.rows);
    }
    EXPECT_TRUE(tool.closeDB("/q.db"));
}

TEST_F(SqliteToolTest, TwoStatementsQueryRunsTheFirstExecutionRunsBoth) {
    std::string path = sample();
    SqliteTool tool;
    ASSERT_TRUE(tool.openDB(path));
    tool.queryDBData("insert into t(name) values('q1'); insert into t(name) values('q2')");
    EXPECT_EQ(tool.queryDBData("select count(*) as n from t where name like 'q%'"),
              (std::vector<SqlRow>{{{"n", "1"}}}));
    EXPECT_EQ(
        tool.executionSQL("insert into t(name) values('e1'); insert into t(name) values('e2')"),
        (std::pair<bool, std::string>(true, "")));
    EXPECT_EQ(tool.queryDBData("select count(*) as n from t where name like 'e%'"),
              (std::vector<SqlRow>{{{"n", "2"}}}));
    // A query among the statements runs and its rows are dropped.
    EXPECT_TRUE(
        tool.executionSQL("select * from t; update t set note = 'y' where name = 'a'").first);
    EXPECT_EQ(tool.queryDBData("select note from t where name = 'a'"),
              (std::vector<SqlRow>{{{"note", "y"}}}));
    EXPECT_EQ(tool.executionSQL("selec nonsense"), (std::pair<bool, std::string>(false, "Error")));
    EXPECT_EQ(tool.executionSQL("select * from missing_table"),
              (std::pair<bool, std::string>(false, "Error")));
    EXPECT_TRUE(tool.closeDB(path));
}

TEST_F(SqliteToolTest, Close) {
    std::string path = sample();
    SqliteTool tool;
    EXPECT_TRUE(tool.closeDB(path));  // nothing held yet
    ASSERT_TRUE(tool.openDB(path));
    EXPECT_EQ(tool.queryDBData("select name from t order by id").size(), 2u);
    EXPECT_TRUE(tool.closeDB(path, false));  // the query finalised its statement
    EXPECT_TRUE(tool.closeDB(path));
    EXPECT_TRUE(tool.closeDB(path, false));
    EXPECT_EQ(tool.queryDBData("select 1 as a"), std::vector<SqlRow>{});
    EXPECT_FALSE(tool.executionSQL("select 1").first);

    // A plain close refused by a live statement keeps the handle for a later close.
    ASSERT_TRUE(tool.openDB(path));
    sqlite3_stmt* live = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(tool.runSqliteDB, "select 1", -1, &live, nullptr), SQLITE_OK);
    EXPECT_FALSE(tool.closeDB(path, false));
    EXPECT_NE(tool.runSqliteDB, nullptr);
    sqlite3_finalize(live);
    EXPECT_TRUE(tool.closeDB(path, false));
    EXPECT_EQ(tool.runSqliteDB, nullptr);
}

TEST_F(SqliteToolTest, ReadOnlyOpenReadsButDoesNotWrite) {
    std::string path = sample();
    SqliteTool tool;
    ASSERT_TRUE(tool.openDBReadOnly(path));
    EXPECT_EQ(tool.queryDBData("select name from t where id = 2"),
              (std::vector<SqlRow>{{{"name", "b"}}}));
    EXPECT_FALSE(tool.executionSQL("delete from t").first);
    EXPECT_FALSE(
        tool.executionSQL("delete from t where id = ?", {SqlValue(platform::Int(1))}).first);
    EXPECT_TRUE(tool.closeDB(path));
    ASSERT_TRUE(tool.openDB(path));
    EXPECT_EQ(tool.queryDBData("select count(*) as n from t"), (std::vector<SqlRow>{{{"n", "2"}}}));
    EXPECT_TRUE(tool.closeDB(path));
}

TEST_F(SqliteToolTest, BoundValuesAreStoredAndReadBackUnchanged) {
    std::string path = makeDatabase("/b.db", "create table kv(k text, v);");
    SqliteTool tool;
    ASSERT_TRUE(tool.openDB(path));
    const std::string keys[] = {
        "it's",
        "semi;colon",
        "'); drop table kv; --",
        "\"double\" and 'single'",
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
        "",
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k);
        ASSERT_EQ(tool.executionSQL("insert into kv(k, v) values(?, ?)", {k, k + "!"}),
                  (std::pair<bool, std::string>(true, "")));
        EXPECT_EQ(tool.queryDBData("select k, v from kv where k = ?", {k}),
                  (std::vector<SqlRow>{{{"k", k}, {"v", k + "!"}}}));
    }
    EXPECT_EQ(tool.queryDBData("select count(*) as n from kv"),
              (std::vector<SqlRow>{{{"n", std::to_string(std::size(keys))}}}));

    // Other value types, checked by SQLite's own view of what was stored.
    std::string withNul("a\0b", 3);
    std::vector<std::pair<SqlValue, std::vector<SqlRow>>> typed = {
        {SqlValue(platform::Int(-9007199254740993)),
         {{{"t", "integer"}, {"x", "-9007199254740993"}}}},
        {SqlValue(2.25), {{{"t", "real"}, {"x", "2.25"}}}},
        {SqlValue(std::monostate()), {{{"t", "null"}}}},
        {SqlValue(std::vector<std::uint8_t>{0x00, 0x27, 0x3B, 0xFF}),
         {{{"t", "blob"}, {"x", "00273BFF"}}}},
        {SqlValue(std::vector<std::uint8_t>{}), {{{"t", "blob"}, {"x", ""}}}},
        {SqlValue(withNul), {{{"t", "text"}, {"x", "610062"}}}},  // the NUL is kept
    };
    for (size_t i = 0; i < typed.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(tool.executionSQL("delete from kv").first);
        ASSERT_TRUE(
            tool.executionSQL("insert into kv(k, v) values('typed', ?1)", {typed[i].first}).first);
        auto rows = tool.queryDBData(
            "select typeof(v) as t, case when typeof(v) in ('blob', 'text') then hex(v) "
            "else v end as x from kv where k = ?",
            {std::string("typed")});
        EXPECT_EQ(rows, typed[i].second);
    }
    EXPECT_TRUE(tool.closeDB(path));
}

TEST_F(SqliteToolTest, BoundFormsRefuseWhatTheyCannotBindSafely) {
    std::string path = sample();
    SqliteTool tool;
    ASSERT_TRUE(tool.openDB(path));
    auto count = [&] { return tool.queryDBData("select count(*) as n from t")[0]["n"]; };
    const std::pair<bool, std::string> refused(false, "Error");

    // A second statement would run unbound: nothing runs.
    EXPECT_EQ(tool.executionSQL("delete from t where id = ?; delete from t",
                                {SqlValue(platform::Int(1))}),
              refused);
    EXPECT_EQ(count(), "2");
    // Too few or too many values.
    EXPECT_EQ(
        tool.executionSQL("delete from t where id = ? or name = ?", {SqlValue(platform::Int(1))}),
        refused);
    EXPECT_EQ(tool.executionSQL("delete from t", {SqlValue(platform::Int(1))}), refused);
    EXPECT_TRUE(tool.queryDBData("select * from t where id = ?", {}).empty());
    EXPECT_TRUE(tool.queryDBData("select * from t where id = ?",
                                 {SqlValue(platform::Int(1)), SqlValue(platform::Int(2))})
                    .empty());
    // A NUL in the statement text would hide what follows it.
    EXPECT_EQ(tool.executionSQL(std::string("delete from t where id = ?\0; x", 30),
                                {SqlValue(platform::Int(1))}),
              refused);
    EXPECT_EQ(tool.executionSQL("delete from tt where id = ?", {SqlValue(platform::Int(1))}),
              refused);
    EXPECT_EQ(count(), "2");

    // Blanks and comments after the statement are fine, and the bound delete takes one row.
    EXPECT_EQ(tool.executionSQL("delete from t where name = ?;  -- done\n", {std::string("a")}),
              (std::pair<bool, std::string>(true, "")));
    EXPECT_EQ(count(), "1");
    EXPECT_TRUE(tool.closeDB(path));
}

}  // namespace
