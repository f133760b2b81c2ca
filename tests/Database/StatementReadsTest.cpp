// Which failed statements only read, told from their words or from SQLite.

#include <gtest/gtest.h>

#include <cstring>

#include "Database/StatementReads.h"
#include "Support/TempDir.h"

namespace {

// Leading whitespace, comments and WITH clauses are expected to be passed over so only the outer
// verb decides; several statements count as reading only if the first does.
TEST(StatementReadsTest, ATextReadsOnlyWhenItsOuterVerbIsSelectOrValues) {
    struct Case {
        const char* text;
        bool reads;
    } cases[] = {
        {"SELECT a FROM t;", true},
        {"  \n\tselect 1", true},
        {"-- a comment\n/* and another */ SELECT 1;", true},
        {"VALUES (1), (2);", true},
        {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9) SELECT i FROM n;", true},
        {"WITH x AS (SELECT 1), y AS MATERIALIZED (VALUES (2)) SELECT * FROM x, y;", true},
        {"WITH \"insert\" AS (SELECT ')') SELECT * FROM \"insert\";", true},  // quoted words and brackets pass
        {"INSERT INTO t VALUES (1);", false},
        {"INSERT INTO t SELECT a FROM u;", false},
        {"WITH x(v) AS (SELECT 1) INSERT INTO t SELECT v FROM x;", false},
        {"WITH x AS (SELECT 1) UPDATE t SET a = (SELECT * FROM x);", false},
        {"WITH x AS (SELECT 1) DELETE FROM t;", false},
        {"UPDATE t SET a = 1; SELECT a FROM t;", false},
        {"REPLACE INTO t VALUES (1);", false},
        {"CREATE TABLE t AS SELECT 1;", false},
        {"COMMIT;", false},
        {"PRAGMA page_count;", false},
        {"WITH x AS (SELECT 1)", false},  // no verb
        {"", false},
    };
    // The length comes from strlen, so the empty case checks a zero-length text, expected to count
    // as not reading.
    for (const Case& c : cases) EXPECT_EQ(StatementTextOnlyReads(c.text, std::strlen(c.text)), c.reads) << c.text;
}

TEST(StatementReadsTest, APreparedStatementReadsAsSqliteSaysButACommitWrites) {
    TempDir folder;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder.Path() + "/t.db").c_str(), &db), SQLITE_OK);
    // The table has to exist before the cases are prepared, since SQLite refuses to prepare
    // statements naming a missing table.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (a INTEGER);", nullptr, nullptr, nullptr), SQLITE_OK);
    // BEGIN stays read-only, but COMMIT, END TRANSACTION and RELEASE are expected to count as
    // writes.
    struct Case {
        const char* text;
        bool reads;
    } cases[] = {
        {"SELECT a FROM t;", true}, {"INSERT INTO t VALUES (1);", false}, {"BEGIN;", true},
        {"COMMIT;", false},         {"END TRANSACTION;", false},         {"RELEASE s;", false},
    };
    for (const Case& c : cases) {
        sqlite3_stmt* statement = nullptr;
        // RELEASE s prepares without any savepoint s, because SQLite checks the name only when the
        // statement runs.
        ASSERT_EQ(sqlite3_prepare_v2(db, c.text, -1, &statement, nullptr), SQLITE_OK) << c.text;
        EXPECT_EQ(PreparedStatementOnlyReads(statement), c.reads) << c.text;
        // Finalizing each statement leaves none open when sqlite3_close runs.
        sqlite3_finalize(statement);
    }
    // A null statement is expected to count as not reading.
    EXPECT_FALSE(PreparedStatementOnlyReads(nullptr));
    sqlite3_close(db);
}

}  // namespace
