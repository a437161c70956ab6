#include "Tessaly/Units/SqliteTool.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Tessaly/Units/LogService.h"
#include "tests/support/SqliteDatabase.h"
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
        log_ = std::make_unique<tessaly::LogService>();
        savedLogPath_ = tessaly::LogService::shard().logPath();
        tessaly::LogService::shard().setLogPath(log_->logPath());
    }
    void TearDown() override {
        SqliteTool::setLimits({});
        tessaly::LogService::shard().setLogPath(savedLogPath_);
        log_.reset();
        temp_.reset();
    }

    // The framework log's lines written during the test, without their time stamps.
    std::vector<std::string> logLines() const {
        std::ifstream in(temp_->host(log_->logPath().path()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            size_t body = line.find(">:");
            if (!line.empty())
                lines.push_back(body == std::string::npos ? line : line.substr(body + 2));
        }
        return lines;
    }

    // Builds a database under the root the way another application would have left it.
    std::string makeDatabase(const std::string& logical, const std::string& sql) {
        return testsupport::makeDatabase(logical, sql);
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
    std::unique_ptr<tessaly::LogService> log_;
    platform::URL savedLogPath_;
};

TEST_F(SqliteToolTest, OpeningAMissingDatabaseFailsAndCreatesNothing) {
    const std::string paths[] = {"/Users/alice/Library/Safari/History.db",
                                 "/Users/alice/Library/Nowhere/photos.db"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        {
            SqliteTool tool;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(tool.openDB(path));
            // A line in the log that names the store, nothing on the console.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(logLines().back(),
                      "SQLite store not opened: " + path + ": No such file or directory");
            EXPECT_EQ(tool.executionSQL("create table x(a)"),
                      (std::pair<bool, std::string>(false, "Error")));
            EXPECT_TRUE(tool.closeDB(path));
            EXPECT_EQ(tool.runSqliteDB, nullptr);
        }
        {
            SqliteTool tool;  // dropped without a close: the handle must not leak
            EXPECT_FALSE(tool.openDBReadOnly(path));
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

namespace {

// What another application, or someone who can write its folder, may leave where a store is
// expected: none of it is opened, each is one line in the log, and nothing is waited for.
TEST_F(SqliteToolTest, OpensOnlyRegularFilesInsideTheRoot) {
    const std::string outside = root_ + ".outside.db";
    testsupport::makeDatabase("/Users/alice/outside-template.db",
                              "create table t(a);"
                              "insert into t values(1);");
    std::filesystem::copy_file(root_ + "/Users/alice/outside-template.db", outside,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string safari = "/Users/alice/Library/Safari";
    ASSERT_EQ(::mkfifo((root_ + safari + "/fifo.db").c_str(), 0644), 0);
    temp_->rawSymlink(safari + "/zero.db", "/dev/zero");
    temp_->rawSymlink(safari + "/out.db", outside);
    temp_->mkdir(safari + "/folder.db");
    temp_->mkdir(safari + "/journal");
    makeDatabase(safari + "/journal/j.db", "create table t(a);");
    temp_->rawSymlink(safari + "/journal/j.db-journal", outside);
    struct Case {
        const char* name;
        const char* why;
    } cases[] = {
        {"/fifo.db", "fifo.db is not a regular file"},
        {"/zero.db", "zero.db leads out of the file-system root"},
        {"/out.db", "out.db leads out of the file-system root"},
        {"/folder.db", "folder.db is not a regular file"},
        {"/journal/j.db", "j.db-journal is not a regular file"},
    };
    for (const auto& c : cases) {
        const std::string path = safari + c.name;
        SCOPED_TRACE(path);
        for (bool readOnly : {true, false}) {
            SqliteTool tool;
            EXPECT_FALSE(readOnly ? tool.openDBReadOnly(path) : tool.openDB(path));
            EXPECT_FALSE(tool.executionSQL("insert into t values(2)").first);
            const std::string line = logLines().back();
            EXPECT_TRUE(line.starts_with("SQLite store not opened: ")) << line;
            EXPECT_NE(line.find(c.why), std::string::npos) << line;
        }
    }
    // The file outside is as it was.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(outside.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*) from t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::filesystem::remove(outside);

    // SQLite's own open of a file swapped for a FIFO or a device after the checks fails at
    // once instead of waiting for a writer (the tools above have set its opens up).
    const std::string fifo = root_ + safari + "/fifo.db";
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        // Lets a reader that blocks go on, so that a fault fails the test rather than hangs it.
        while (!finished) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (const std::string& swapped : {fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(swapped);
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2(swapped.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_CANTOPEN);
        sqlite3_close(raw);
    }
    finished = true;
    writer.join();

    // A link that stays inside the root is followed, under any case of its name.
    std::string real = sample();
    temp_->symlink(safari + "/Linked.db", real);
    SqliteTool tool;
    ASSERT_TRUE(tool.openDB(safari + "/linked.db"));
    EXPECT_EQ(tool.queryDBData("select count(*) as n from t"), (std::vector<SqlRow>{{{"n", "2"}}}));
}

// Views, virtual tables and triggers are code the store's writer chose; statements read and
// change real tables only.
TEST_F(SqliteToolTest, ReadsAndChangesRealTablesOnly) {
    const std::string path = makeDatabase(
        "/Users/alice/Library/Safari/shaped.db",
        "create table t(id integer primary key, a);"
        "insert into t values(1, 'x');"
        "insert into t values(2, 'y');"
        "create table audit(n);"
        "create table watched(id integer primary key);"
        "insert into watched values(1);"
        "create trigger keep after delete on watched begin insert into audit values(old.id); end;"
        "create view RKMaster as with recursive c(x) as (select 1 union all select x + 1 from c)"
        " select x as modelId from c;"
        "create virtual table v using fts4(body);");
    SqliteTool tool;
    ASSERT_TRUE(tool.openDB(path));
    EXPECT_FALSE(tool.executionSQL("select * from RKMaster;").first);
    EXPECT_TRUE(tool.queryDBData("select * from RKMaster").empty());
    EXPECT_TRUE(
        tool.queryDBData("select * from t join RKMaster on t.id = RKMaster.modelId").empty());
    EXPECT_TRUE(tool.queryDBData("select * from v").empty());
    // The trigger would write where no cleaner meant to: the delete is refused, nothing goes.
    EXPECT_FALSE(
        tool.executionSQL("DELETE FROM watched WHERE id = ?", {SqlValue(platform::Int(1))}).first);
    // Real tables are read and written; the pragma forms are SQLite's own.
    EXPECT_TRUE(
        tool.executionSQL("DELETE FROM t WHERE id = ?", {SqlValue(platform::Int(2))}).first);
    EXPECT_EQ(tool.queryDBData("select a from t"), (std::vector<SqlRow>{{{"a", "x"}}}));
    EXPECT_EQ(tool.queryDBData("select name from pragma_table_info('t') order by cid").size(), 2u);
    EXPECT_TRUE(
        tool.queryDBData("with recursive c(x) as (select 1 union all select x + 1 from c limit 3)"
                         " select x from c")
            .size() == 3u);
    EXPECT_TRUE(tool.closeDB(path));
    EXPECT_EQ(testsupport::queryDatabase(path, "select count(*) from watched"),
              (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(testsupport::queryDatabase(path, "select count(*) from audit"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    const std::string prefix = "SQLite store " + path + ": ";
    const auto lines = logLines();
    for (const std::string& expected : {prefix + "\"RKMaster\" is a view: not read",
                                        prefix + "\"v\" is a virtual table: not read",
                                        prefix + "\"keep\" is a trigger: the store is not written"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
}

// A statement ends at its deadline and after its row budget, whatever it asks for.
TEST_F(SqliteToolTest, StatementsStopAtTheirDeadlineAndRowBudget) {
    const std::string path = sample();
    // Each look at the clock is a second later: the deadline comes after a few steps of work.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    SqliteTool::Limits limits;
    limits.statementTime = std::chrono::seconds(5);
    limits.rows = 3;
    limits.clock = [ticks] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(++*ticks));
    };
    SqliteTool::setLimits(limits);
    const std::string endless =
        "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) as n "
        "from c";
    SqliteTool tool;
    ASSERT_TRUE(tool.openDBReadOnly(path));
    EXPECT_TRUE(tool.queryDBData(endless).empty());
    EXPECT_FALSE(tool.executionSQL(endless).first);
    const std::string rows =
        "with recursive c(x) as (select 1 union all select x + 1 from c) select x from c";
    EXPECT_EQ(tool.queryDBData(rows).size(), 3u);
    EXPECT_FALSE(tool.executionSQL(rows).first);
    // Work within both bounds is untouched.
    EXPECT_EQ(tool.queryDBData("select name from t order by id").size(), 2u);
    const std::string prefix = "SQLite store " + path + ": ";
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         prefix + "a statement ran past its deadline and was stopped"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         prefix + "a statement gave more than 3 rows; the rest was not read"),
              1);
}

}  // namespace

namespace {

// A connection knows the file it reads, by the descriptor SQLite was handed (also one it takes
// over from an earlier connection to the file), and where that lies on disk; a store another
// connection holds is told from a store that fails.
TEST_F(SqliteToolTest, AConnectionKnowsTheFileItReadsAndWhetherAnotherHoldsIt) {
    const std::string path = sample();
    struct stat st {};
    ASSERT_EQ(::stat((root_ + path).c_str(), &st), 0);
    temp_->symlink("/Users/alice/history-link.db", path);
    for (const char* name :
         {"/users/ALICE/library/safari/history.DB", "/Users/alice/history-link.db"}) {
        SCOPED_TRACE(name);
        SqliteTool tool;
        ASSERT_TRUE(tool.openDBReadOnly(name));
        EXPECT_EQ(tool.storePath(), path);
        ASSERT_TRUE(tool.storeIdentity());
        EXPECT_EQ(tool.storeIdentity()->device, st.st_dev);
        EXPECT_EQ(tool.storeIdentity()->inode, st.st_ino);
    }

    {
        testsupport::DatabaseLock lock(path);
        SqliteTool held;
        ASSERT_TRUE(held.openDB(path));
        EXPECT_TRUE(held.queryDBData("select name from t").empty());
        EXPECT_TRUE(held.inUse());
        EXPECT_FALSE(held.executionSQL("BEGIN IMMEDIATE").first);
        EXPECT_EQ(held.lastEnd(), SqliteTool::End::InUse);
        const auto identity = held.storeIdentity();
        held.closeDB(path);
        // The next connection takes over the descriptor the last one left while the lock
        // stands: it is still known.
        SqliteTool next;
        ASSERT_TRUE(next.openDB(path));
        EXPECT_EQ(next.storeIdentity(), identity);
    }

    SqliteTool tool;
    ASSERT_TRUE(tool.openDB(path));
    EXPECT_EQ(tool.queryDBData("select name from t").size(), 2u);
    EXPECT_EQ(tool.lastEnd(), SqliteTool::End::Done);
    EXPECT_FALSE(tool.queryDBData("select nothing from t").size());
    EXPECT_EQ(tool.lastEnd(), SqliteTool::End::Failed);
    const auto before = tool.storeIdentity();
    tool.closeDB(path);
    // Another file put in its place is another store, whatever its inode number.
    makeDatabase("/Users/alice/Library/Safari/Other.db", "create table t(id integer primary key);");
    std::filesystem::rename(root_ + "/Users/alice/Library/Safari/Other.db", root_ + path);
    ASSERT_TRUE(tool.openDB(path));
    EXPECT_NE(tool.storeIdentity(), before);
}

}  // namespace
