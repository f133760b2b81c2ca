#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "Database/SqlDb.h"
#include "DatabaseTestSupport.h"
#include "Support/LogCapture.h"
#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Vdr/Logger.h"

namespace {

class SqlDbTest : public ::testing::Test {
protected:
    std::string DiskPath() const { return temp.Path() + "/disk.db"; }
    std::unique_ptr<SqlDb> OpenDb() { return std::make_unique<SqlDb>(DiskPath(), temp.Path()); }

    // Rows of `sql` on `db`, one "a|b" text per row.
    static std::vector<std::string> Rows(SqlDb& db, const std::string& sql, const SqlParams& params = SqlParams()) {
        SqlDb::Client client(&db);
        EXPECT_TRUE(client.Execute(sql, true, params)) << sql;
        std::vector<std::string> rows;
        while (client.Next()) {
            std::string row = client.GetItem(0);
            for (int32_t column = 1; !client.GetItem(column).empty(); ++column) row += "|" + client.GetItem(column);
            rows.push_back(row);
        }
        return rows;
    }

    // Makes the work copy unable to grow and has one write of `client` fail
    // for want of room (as on a full run folder); `db` holds a saved table t
    // with one row 'saved'.
    static void FailOneWrite(SqlDb& db, SqlDb::Client& client) {
        ASSERT_TRUE(client.Execute("CREATE TABLE t (a TEXT UNIQUE);", false));
        ASSERT_TRUE(client.Execute("INSERT INTO t VALUES ('saved');", false));
        ASSERT_EQ(db.Save(true), SQLITE_OK);
        const std::string pages = Rows(db, "PRAGMA page_count;").at(0);
        ASSERT_TRUE(client.Execute("PRAGMA max_page_count = " + pages + ";", true));
        ASSERT_FALSE(client.Execute("INSERT INTO t VALUES (hex(randomblob(20000)));", false));
    }

    TempDir temp;
};

TEST_F(SqlDbTest, MissingDiskFileIsCreatedEmptyAndTheWorkCopyOpens) {
    auto db = OpenDb();
    EXPECT_TRUE(db->IsOpen());
    EXPECT_FALSE(db->IsDirty());
    EXPECT_TRUE(std::filesystem::exists(DiskPath()));
    EXPECT_EQ(db->WorkPath(), temp.Path() + "/lora/nimbra.db");
    EXPECT_TRUE(std::filesystem::exists(db->WorkPath()));
    EXPECT_TRUE(Rows(*db, "SELECT name FROM sqlite_master;").empty());
}

TEST_F(SqlDbTest, OnlySuccessfulStatementsStartingWithUpperCaseUIDMarkTheCopyDirty) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a INTEGER UNIQUE);", false));
    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES (1);", false));
    struct Case {
        const char* sql;
        bool dirty;
    } cases[] = {
        {"UPDATE t SET a = 2 WHERE a = 99;", true},  // matches no row, still succeeded
        {"update t SET a = 2 WHERE a = 99;", false},
        {" UPDATE t SET a = 2 WHERE a = 99;", false},
        {"INSERT OR IGNORE INTO t VALUES (1);", true},  // inserts nothing
        {"DELETE FROM t WHERE a = 99;", true},
        {"REPLACE INTO t VALUES (1);", false},
        {"CREATE TABLE u (b TEXT);", false},
        {"INSERT INTO missing VALUES (1);", false},  // fails
    };
    for (const Case& c : cases) {
        ASSERT_EQ(db->Save(true), SQLITE_OK);
        ASSERT_FALSE(db->IsDirty());
        client.Execute(c.sql, false);
        EXPECT_EQ(db->IsDirty(), c.dirty) << c.sql;
    }
    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES (5), (6);", false));
    EXPECT_EQ(db->GetChanges(), 2);
    EXPECT_EQ(client.Changes(), 2);
    ASSERT_TRUE(client.Execute("UPDATE t SET a = 7 WHERE a = 99;", false));
    EXPECT_EQ(client.Changes(), 0);
}

TEST_F(SqlDbTest, SaveWritesTheDiskFileOnlyWhenDirty) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a TEXT);", false));
    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES ('saved');", false));
    ASSERT_EQ(db->Save(false), SQLITE_OK);
    EXPECT_EQ(SqliteCli(temp.Path(), DiskPath(), "SELECT a FROM t;"), "saved\n");

    LogCapture log;
    EXPECT_EQ(db->Save(false), SQLITE_OK);
    EXPECT_TRUE(log.Contains("DB not dirty"));
}

TEST_F(SqlDbTest, UnsavedChangesAreLostWhenTheWorkCopyIsReloaded) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a TEXT);", false));
    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES ('kept');", false));
    ASSERT_EQ(db->Save(true), SQLITE_OK);
    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES ('lost');", false));
    db->Close();
    EXPECT_FALSE(db->IsOpen());
    ASSERT_TRUE(db->Open());
    EXPECT_EQ(Rows(*db, "SELECT a FROM t;"), std::vector<std::string>{"kept"});
}

TEST_F(SqlDbTest, SaveSaysWhatItWritesAndLogsAfterEveryBlock) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a BLOB);", false));
    ASSERT_TRUE(client.Execute(
        "INSERT INTO t SELECT randomblob(3000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 150) SELECT i FROM n);",
        false));
    LogCapture log;
    ASSERT_EQ(db->Save(false), SQLITE_OK);
    std::vector<std::string> steps;
    for (const std::string& line : log.LinesAt(VDR::Logger::INFO_LEVEL))
        if (line.rfind("DB backup ", 0) == 0) steps.push_back(line);
    ASSERT_GE(steps.size(), 4u);
    const std::string total = Rows(*db, "PRAGMA page_count;").at(0);
    EXPECT_GT(std::stoi(total), 100);
    EXPECT_EQ(steps[0], "DB backup writes " + total + " pages to [" + DiskPath() + "]");
    EXPECT_EQ(steps[1], "DB backup 64 / " + total + " complete");
    EXPECT_EQ(steps[2], "DB backup 128 / " + total + " complete");
    EXPECT_EQ(steps.back(), "DB backup " + total + " / " + total + " complete");
    EXPECT_EQ(SqliteCli(temp.Path(), DiskPath(), "SELECT count(*) FROM t;"), "150\n");
}

TEST_F(SqlDbTest, FailedSaveKeepsTheCopyDirtySoTheNextSaveRetries) {
    std::string folder = temp.Path() + "/config";
    std::filesystem::create_directories(folder);
    SqlDb db(folder + "/disk.db", temp.Path());
    SqlDb::Client client(&db);
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a TEXT);", false));
    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES ('x');", false));
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "a file where the folder was";

    LogCapture log;
    EXPECT_NE(db.Save(false), SQLITE_OK);
    EXPECT_TRUE(db.IsDirty());
    EXPECT_TRUE(log.Contains("DB backup to [" + folder + "/disk.db] failed: unable to open database file"));
    EXPECT_EQ(db.SaveProblem(), "unable to open database file (Not a directory)");
    EXPECT_FALSE(log.Contains(" complete"));
    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    EXPECT_EQ(db.Save(false), SQLITE_OK);
    EXPECT_EQ(db.SaveProblem(), "");
    EXPECT_FALSE(log.Contains("DB not dirty"));
    EXPECT_EQ(SqliteCli(temp.Path(), folder + "/disk.db", "SELECT a FROM t;"), "x\n");
}

// A work copy that cannot grow (as on a full run folder): what the failed
// writes held is gone, so every save reports failure, while still saving what
// the copy holds, until the copy is loaded afresh.
TEST_F(SqlDbTest, AFailedWriteOfTheWorkCopyFailsEverySaveUntilTheCopyIsLoadedAgain) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a TEXT UNIQUE);", false));
    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES ('saved');", false));
    ASSERT_EQ(db->Save(true), SQLITE_OK);
    const std::string pages = Rows(*db, "PRAGMA page_count;").at(0);
    ASSERT_TRUE(client.Execute("PRAGMA max_page_count = " + pages + ";", true));

    LogCapture log;
    // Refused statements are no failed writes.
    const uint32_t ownBefore = SqlDb::FailedWritesOfThisThread();
    EXPECT_FALSE(client.Execute("INSERT INTO t VALUES ('saved');", false));
    EXPECT_FALSE(client.Execute("INSERT INTO missing VALUES (1);", false));
    // Nor is a read that runs out of memory.
    const sqlite3_int64 heapLimit = sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1000000);
    EXPECT_FALSE(client.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                                "SELECT group_concat(hex(randomblob(64))) FROM n;",
                                true));
    sqlite3_hard_heap_limit64(heapLimit);
    EXPECT_EQ(SqlDb::FailedWritesOfThisThread(), ownBefore);
    EXPECT_EQ(db->Save(true), SQLITE_OK);

    EXPECT_FALSE(client.Execute("INSERT INTO t VALUES (hex(randomblob(20000)));", false));
    db->Defer("INSERT INTO t VALUES (hex(randomblob(?)));", {20000});
    db->WriteDeferred();
    ASSERT_TRUE(client.Execute("UPDATE t SET a = 'changed';", false));
    EXPECT_EQ(SqlDb::FailedWritesOfThisThread(), ownBefore + 1);  // the queued record is no statement of its own
    EXPECT_EQ(log.Count("cannot be written: database or disk is full"), 1u);

    for (int32_t save = 0; save < 2; ++save) {
        EXPECT_EQ(db->Save(save == 0), SQLITE_FULL);
        EXPECT_EQ(db->SaveProblem(),
                  "2 failed writes of the work copy since it was loaded (database or disk is full) are not in it");
    }
    EXPECT_EQ(log.Count("DB backup to [" + DiskPath() + "] incomplete: 2 failed writes"), 2u);
    EXPECT_EQ(SqliteCli(temp.Path(), DiskPath(), "SELECT a FROM t;"), "changed\n");

    ASSERT_TRUE(client.Execute("PRAGMA max_page_count = 1000000;", true));
    std::string why;
    ASSERT_TRUE(db->Replace(DiskPath(), nullptr, why)) << why;
    EXPECT_EQ(db->Save(true), SQLITE_OK);
    EXPECT_EQ(db->SaveProblem(), "");
}

// A save for a server that takes over (a restart's) is judged by whether the
// disk file holds all the work copy holds: that server loads what this one
// holds, and the failed write is lost to both alike. From then on every save
// is judged so, as this process hands its database over.
TEST_F(SqlDbTest, ASaveForASuccessorIsJudgedByTheCopyAloneAndSoIsEverySaveAfterIt) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    FailOneWrite(*db, client);
    ASSERT_TRUE(client.Execute("UPDATE t SET a = 'changed';", false));
    EXPECT_EQ(db->Save(false), SQLITE_FULL);

    LogCapture log;
    ASSERT_TRUE(client.Execute("UPDATE t SET a = 'for the successor';", false));
    EXPECT_EQ(db->SaveForSuccessor(false), SQLITE_OK);
    EXPECT_EQ(db->SaveProblem(), "");
    EXPECT_EQ(SqliteCli(temp.Path(), DiskPath(), "SELECT a FROM t;"), "for the successor\n");
    ASSERT_TRUE(client.Execute("UPDATE t SET a = 'final';", false));
    EXPECT_EQ(db->Save(true), SQLITE_OK);
    EXPECT_EQ(SqliteCli(temp.Path(), DiskPath(), "SELECT a FROM t;"), "final\n");
    EXPECT_FALSE(log.Contains("incomplete"));
}

// A save for a successor whose disk file cannot be written fails, and the
// saves after it are still judged by the failed writes too.
TEST_F(SqlDbTest, ASaveForASuccessorThatFailsLeavesTheSavesAsTheyWere) {
    std::string folder = temp.Path() + "/config";
    std::filesystem::create_directories(folder);
    SqlDb db(folder + "/disk.db", temp.Path());
    SqlDb::Client client(&db);
    FailOneWrite(db, client);
    ASSERT_TRUE(client.Execute("UPDATE t SET a = 'changed';", false));
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "a file where the folder was";
    EXPECT_NE(db.SaveForSuccessor(false), SQLITE_OK);
    EXPECT_EQ(db.SaveProblem(), "unable to open database file (Not a directory)");
    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    EXPECT_EQ(db.Save(false), SQLITE_FULL);
}

// Holds the connection inside a statement until released: its watch is told
// of the change under the connection's mutex.
class HoldingWatch : public SqlDb::ColumnWatch {
public:
    void Reset(std::vector<int64_t>) override {}
    void Apply(const std::vector<int64_t>&, const std::vector<int64_t>&) override {
        holding.set_value();
        released.get_future().wait();
    }
    void Unsure() override {}

    std::promise<void> holding;
    std::promise<void> released;
};

// Two saves at once (the periodic one and a restart's): whichever comes
// second waits for the one under way, as long as it takes, instead of
// failing on the disk file the first one writes ("database table is
// locked"), and then saves what changed meanwhile. The first is held inside
// its copy by a statement that holds the connection.
TEST_F(SqlDbTest, ASaveThatComesWhileAnotherRunsWaitsForIt) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a INTEGER, b BLOB);", false));
    ASSERT_TRUE(client.Execute(
        "INSERT INTO t SELECT i, randomblob(3000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 300) SELECT i FROM n);",
        false));
    HoldingWatch watch;
    ASSERT_TRUE(db->WatchColumn("t", "a", watch));
    LogCapture log;
    std::future<bool> held = std::async(std::launch::async, [&db] {
        SqlDb::Client writer(db.get());
        return writer.Execute("INSERT INTO t VALUES (301, x'01');", false);
    });
    ASSERT_EQ(watch.holding.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::future<int32_t> periodic = std::async(std::launch::async, [&db] { return db->Save(false); });
    std::future<int32_t> restart = std::async(std::launch::async, [&db] { return db->SaveForSuccessor(false); });
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("DB backup waits for the save under way"); }, std::chrono::seconds(60)));
    watch.released.set_value();
    EXPECT_TRUE(held.get());
    EXPECT_EQ(periodic.get(), SQLITE_OK);
    EXPECT_EQ(restart.get(), SQLITE_OK);
    EXPECT_FALSE(log.Contains("failed"));
    EXPECT_EQ(SqliteCli(temp.Path(), DiskPath(), "SELECT count(*), max(a) FROM t;"), "301|301\n");
}

// Running out of memory while a statement is prepared: a read lost nothing
// stored, so only a write counts as a failed write of the work copy (and
// makes the saves report failure).
TEST_F(SqlDbTest, AStatementThatRunsOutOfMemoryWhilePreparedCountsOnlyWhenItWrites) {
    struct Case {
        const char* sql;
        bool writes;
    } cases[] = {
        {"SELECT a, length(a) FROM t WHERE a LIKE 'x%' ORDER BY a;", false},
        {"WITH x(v) AS (SELECT a FROM t UNION VALUES ('y')) SELECT v FROM x ORDER BY v;", false},
        {"SELECT a FROM t; SELECT count(*) FROM t;", false},  // not one statement: prepared one by one
        {"INSERT INTO t SELECT a || 'z' FROM t WHERE a LIKE 'x%';", true},
        {"WITH x(v) AS (SELECT a || 'w' FROM t) INSERT INTO t SELECT v FROM x;", true},
        {"UPDATE t SET a = a || 'u'; SELECT a FROM t;", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        TempDir folder;
        SqlDb db(folder.Path() + "/disk.db", folder.Path());
        SqlDb::Client client(&db);
        ASSERT_TRUE(client.Execute("CREATE TABLE t (a TEXT UNIQUE);", false));
        ASSERT_TRUE(client.Execute("INSERT INTO t VALUES ('x');", false));
        const uint32_t before = SqlDb::FailedWritesOfThisThread();
        LogCapture log;
        // No room for one more allocation: the statement cannot be prepared.
        const sqlite3_int64 heapLimit = sqlite3_hard_heap_limit64(sqlite3_memory_used());
        const bool ran = client.Execute(c.sql, true);
        sqlite3_hard_heap_limit64(heapLimit);
        EXPECT_FALSE(ran);
        EXPECT_TRUE(log.Contains("SQL error: [out of memory]"));
        EXPECT_EQ(SqlDb::FailedWritesOfThisThread(), before + (c.writes ? 1 : 0));
        EXPECT_EQ(db.Save(true), c.writes ? SQLITE_NOMEM : SQLITE_OK);
        EXPECT_EQ(log.Contains("cannot be written: out of memory"), c.writes);
    }
}

TEST_F(SqlDbTest, CorruptDiskFileDoesNotCountAsLoadedAndIsNeverOverwritten) {
    std::string garbage(8192, 'g');
    temp.Write("disk.db", garbage);
    LogCapture log;
    auto db = OpenDb();
    EXPECT_FALSE(db->IsOpen());
    EXPECT_TRUE(log.Contains("failed to open db [" + DiskPath() + "]"));
    SqlDb::Client client(db.get());
    client.Execute("CREATE TABLE t (a TEXT);", false);
    client.Execute("INSERT INTO t VALUES ('x');", false);
    EXPECT_EQ(db->Save(true), SQLITE_OK);
    std::ifstream in(DiskPath(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST_F(SqlDbTest, ClientHandsOutRowsOnceAndEmptyTextsPastTheEnd) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a INTEGER, b TEXT);", false));
    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES (1, 'one'), (2, NULL), (3, 'three');", false));
    ASSERT_TRUE(client.Execute("SELECT a, b FROM t ORDER BY a;", true));
    EXPECT_EQ(client.GetItem(0), "");  // no current row before Next
    std::vector<std::string> seen;
    for (int32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Next());
        seen.push_back(client.GetItem(0) + ":" + client.GetItem(1));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1:one", "2:", "3:three"}));
    EXPECT_EQ(client.GetRowCount(), 3u);
    EXPECT_EQ(client.GetItem(7), "");
    EXPECT_FALSE(client.Next());
    EXPECT_EQ(client.GetRowCount(), 0u);
    EXPECT_EQ(client.GetItem(0), "");
    EXPECT_FALSE(client.Next());
}

TEST_F(SqlDbTest, ClientReusedBeforeReadingHoldsTheRowsOfBothStatements) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("SELECT 1;", true));
    ASSERT_TRUE(client.Execute("SELECT 2 UNION ALL SELECT 3;", true));
    EXPECT_EQ(client.GetRowCount(), 3u);
    ASSERT_TRUE(client.Next());
    EXPECT_EQ(client.GetItem(0), "1");
    ASSERT_TRUE(client.Execute("SELECT 4;", false));
    EXPECT_EQ(client.GetRowCount(), 0u);
}

TEST_F(SqlDbTest, FailingStatementsReturnFailureAndLogSqliteMessage) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    LogCapture log;
    EXPECT_EQ(db->Insert(&client, "INSERT INTO nope VALUES (1);"), -1);
    EXPECT_TRUE(log.Contains("SQL error: [no such table: nope] on first call"));
    EXPECT_FALSE(client.Execute("SELEC 1;", true));
    EXPECT_EQ(db->GetErrorMessage(), "near \"SELEC\": syntax error");
}

TEST_F(SqlDbTest, BoundValuesAreStoredVerbatimAcrossStatementsOfOneText) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b REAL);", false));
    std::string hostile = "x\"); DROP TABLE t; --";
    int64_t id = db->Insert(&client, "INSERT INTO t (a, b) VALUES (?, ?);", {hostile, SqlValue::Decimal(869.5251)});
    EXPECT_EQ(id, 1);
    ASSERT_TRUE(client.Execute("INSERT INTO t (a) VALUES (?); UPDATE t SET b = ? WHERE a = ?;", false,
                               {"a", 2.5, "a"}));
    EXPECT_EQ(Rows(*db, "SELECT id, a, b FROM t ORDER BY id;"),
              (std::vector<std::string>{"1|" + hostile + "|869.525", "2|a|2.5"}));
    EXPECT_EQ(Rows(*db, "SELECT a FROM t WHERE id = ?;", {2}), std::vector<std::string>{"a"});

    LogCapture log;
    EXPECT_FALSE(client.Execute("SELECT ?;", true, {1, 2}));
    EXPECT_FALSE(client.Execute("SELECT ?, ?;", true, {1}));
    EXPECT_EQ(log.Count("SQL error:"), 2u);
}

TEST_F(SqlDbTest, FailedScriptRollsBackItsOpenTransaction) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a TEXT);", false));
    EXPECT_FALSE(db->RunScript(&client, " BEGIN TRANSACTION; INSERT INTO t VALUES ('x'); DROP INDEX nope; COMMIT;"));
    EXPECT_TRUE(db->RunScript(&client, " BEGIN TRANSACTION; INSERT INTO t VALUES ('y'); COMMIT;"));
    EXPECT_EQ(Rows(*db, "SELECT a FROM t;"), std::vector<std::string>{"y"});
}

TEST_F(SqlDbTest, QueuedStatementsAreWrittenInOneBatchAndAFailureLosesOnlyItself) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a INTEGER UNIQUE);", false));
    LogCapture log;
    db->Defer("INSERT INTO t VALUES (?);", {1});
    db->Defer("INSERT INTO t VALUES (?);", {1}, "record %08x lost", 0x26011234);
    db->Defer("INSERT INTO t VALUES (?);", {2});
    EXPECT_EQ(db->WriteDeferred(), 3u);
    EXPECT_EQ(db->WriteDeferred(), 0u);
    EXPECT_TRUE(log.Contains("record 26011234 lost"));
    EXPECT_EQ(Rows(*db, "SELECT a FROM t ORDER BY a;"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(SqlDbTest, QueuedStatementsComeBeforeAnyOtherStatementAndTheSave) {
    struct Case {
        const char* name;
        std::function<void(SqlDb&)> next;
    };
    const std::vector<Case> cases = {
        {"query", [](SqlDb& db) { SqlDb::Client(&db).Execute("SELECT 1;", true); }},
        {"insert", [](SqlDb& db) { SqlDb::Client client(&db); db.Insert(&client, "INSERT INTO t VALUES (9);"); }},
        {"script", [](SqlDb& db) { SqlDb::Client client(&db); db.RunScript(&client, "SELECT 1;"); }},
        {"save", [](SqlDb& db) { db.Save(true); }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(DiskPath());
        auto db = OpenDb();
        SqlDb::Client client(db.get());
        ASSERT_TRUE(client.Execute("CREATE TABLE t (a INTEGER);", false));
        ASSERT_EQ(db->Save(true), SQLITE_OK);
        db->Defer("INSERT INTO t VALUES (?);", {1});
        c.next(*db);
        EXPECT_EQ(db->WriteDeferred(), 0u) << c.name;
        db->Save(true);
        EXPECT_EQ(SqliteCli(temp.Path(), DiskPath(), "SELECT a FROM t WHERE a = 1;"), "1\n") << c.name;
    }
}

std::vector<std::string> traced;

TEST_F(SqlDbTest, AdHocStatementsTraceAndReconnectKeepTheSavedCopy) {
    auto db = OpenDb();
    db->SetTrace([](const char* statement) { traced.push_back(statement); });
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a TEXT);", false));
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    ASSERT_EQ(db->Prepare("INSERT INTO t VALUES ('prepared');", &statement, &tail), SQLITE_OK);
    EXPECT_EQ(db->StepAndFinalize(statement), SQLITE_OK);
    EXPECT_EQ(traced, (std::vector<std::string>{"CREATE TABLE t (a TEXT);", "INSERT INTO t VALUES ('prepared');"}));
    db->SetTrace(nullptr);

    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES ('saved');", false));
    ASSERT_EQ(db->Save(true), SQLITE_OK);
    LogCapture log;
    EXPECT_EQ(db->Reconnect(), 0);
    EXPECT_TRUE(log.Contains("DB Connection failed, reconnecting..."));
    EXPECT_TRUE(db->IsOpen());
    EXPECT_EQ(Rows(*db, "SELECT a FROM t ORDER BY a;"), (std::vector<std::string>{"prepared", "saved"}));
}

TEST(SqlDbExceptionTest, IsCaughtAsTheServerException) {
    try {
        throw SqlDb::Exception(10, 42, "src/Database/Lora-Database", "", -1);
    } catch (const Exception& caught) {
        EXPECT_EQ(caught.line, 42);
        EXPECT_EQ(caught.file, "src/Database/Lora-Database");
    }
}

}  // namespace

namespace {

// The redundancy hand-over: a consistent copy of the work copy goes out, and a
// received file is loaded into the same connection, which other code keeps
// using, and becomes the disk file; a preparation that refuses changes nothing.
TEST_F(SqlDbTest, CopyToWritesTheWorkCopyAndReplaceLoadsAReceivedFileInPlace) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE t (a INTEGER);", false));
    ASSERT_TRUE(client.Execute("INSERT INTO t VALUES (1);", false));
    ASSERT_TRUE(db->IsDirty());
    const std::string copy = temp.Path() + "/copy.db";
    ASSERT_EQ(db->CopyTo(copy), SQLITE_OK);
    EXPECT_TRUE(db->IsDirty());
    {
        SqlDb other(copy, temp.Path() + "/lora");
        EXPECT_EQ(Rows(other, "SELECT a FROM t;"), std::vector<std::string>{"1"});
        SqlDb::Client change(&other);
        ASSERT_TRUE(change.Execute("INSERT INTO t VALUES (2);", false));
        ASSERT_EQ(other.Save(true), SQLITE_OK);
    }
    std::string why;
    EXPECT_FALSE(db->Replace(copy, [](sqlite3*, std::string& reason) {
        reason = "refused";
        return false;
    }, why));
    EXPECT_EQ(why, "refused");
    EXPECT_EQ(Rows(*db, "SELECT a FROM t;"), std::vector<std::string>{"1"});
    ASSERT_TRUE(db->Replace(copy, nullptr, why)) << why;
    EXPECT_FALSE(db->IsDirty());
    EXPECT_EQ(Rows(*db, "SELECT a FROM t ORDER BY a;"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(SqliteCli(temp.Path(), DiskPath(), "SELECT a FROM t ORDER BY a;"), "1\n2\n");
    EXPECT_FALSE(std::filesystem::exists(copy));
}

}  // namespace

namespace {

// What a column watch was told, as the column would then hold it.
class RecordingWatch : public SqlDb::ColumnWatch {
public:
    void Reset(std::vector<int64_t> values) override {
        held = std::multiset<int64_t>(values.begin(), values.end());
        unsure = false;
    }
    void Apply(const std::vector<int64_t>& taken, const std::vector<int64_t>& given) override {
        held.insert(taken.begin(), taken.end());
        for (int64_t value : given) {
            auto found = held.find(value);
            ASSERT_NE(found, held.end()) << "gave up " << value << ", never held";
            held.erase(found);
        }
    }
    void Unsure() override { unsure = true; }

    std::multiset<int64_t> held;
    bool unsure = true;
};

// The watch is told exactly what the column holds after each statement:
// changes that commit, never those a failed statement or a rollback undid,
// nor values that are no integers. The column is compared with the table.
TEST_F(SqlDbTest, ColumnWatchIsToldWhatCommitsAndNothingRolledBack) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE w (a INTEGER, u INTEGER UNIQUE);", false));
    ASSERT_TRUE(client.Execute("INSERT INTO w VALUES (7, 7);", false));
    RecordingWatch watch;
    ASSERT_TRUE(db->WatchColumn("w", "a", watch));
    EXPECT_EQ(watch.held, (std::multiset<int64_t>{7}));
    const char* const steps[] = {
        "INSERT INTO w VALUES (1, 1), (2, 2), (2, 3);",
        "INSERT INTO w VALUES (3, 4), (4, 1);",  // fails on its second row
        "UPDATE w SET a = 5 WHERE u = 2;",
        "UPDATE w SET a = a, u = u + 10;",       // `a` set, unchanged
        "BEGIN; DELETE FROM w WHERE a = 1; ROLLBACK;",
        "BEGIN; DELETE FROM w WHERE a = 5; INSERT INTO w VALUES (8, 40); COMMIT;",
        "INSERT INTO w VALUES ('text', 50), (NULL, 51);",
        "UPDATE w SET a = 9 WHERE u = 50;",
        "DELETE FROM w WHERE a = 2;",
    };
    for (const char* step : steps) {
        SqlDb::Client change(db.get());
        db->RunScript(&change, step);
        std::multiset<int64_t> column;
        for (const std::string& row : Rows(*db, "SELECT a FROM w WHERE typeof(a) = 'integer';"))
            column.insert(std::stoll(row));
        EXPECT_EQ(watch.held, column) << step;
    }
    EXPECT_FALSE(watch.unsure);
}

// Loading the work copy again changes it without the triggers: the watch is
// told it can no longer vouch for what it holds, and a new watch reads the
// column again (after a reconnect, with triggers of the new connection).
TEST_F(SqlDbTest, ColumnWatchIsUnsureAfterALoadAndReadsTheColumnAgain) {
    auto db = OpenDb();
    SqlDb::Client client(db.get());
    ASSERT_TRUE(client.Execute("CREATE TABLE w (a INTEGER);", false));
    ASSERT_TRUE(client.Execute("INSERT INTO w VALUES (1);", false));
    ASSERT_EQ(db->Save(true), SQLITE_OK);
    RecordingWatch watch;
    ASSERT_TRUE(db->WatchColumn("w", "a", watch));
    ASSERT_TRUE(client.Execute("INSERT INTO w VALUES (2);", false));
    EXPECT_EQ(watch.held, (std::multiset<int64_t>{1, 2}));

    std::string why;
    ASSERT_TRUE(db->Replace(DiskPath(), nullptr, why)) << why;
    EXPECT_TRUE(watch.unsure);
    ASSERT_TRUE(db->WatchColumn("w", "a", watch));
    EXPECT_EQ(watch.held, (std::multiset<int64_t>{1}));

    EXPECT_EQ(db->Reconnect(), 0);
    EXPECT_TRUE(watch.unsure);
    ASSERT_TRUE(db->WatchColumn("w", "a", watch));
    ASSERT_TRUE(client.Execute("INSERT INTO w VALUES (3);", false));
    EXPECT_EQ(watch.held, (std::multiset<int64_t>{1, 3}));

    ASSERT_TRUE(client.Execute("DROP TABLE w;", false));
    LogCapture log;
    EXPECT_FALSE(db->WatchColumn("w", "a", watch));
    EXPECT_TRUE(watch.unsure);
    EXPECT_TRUE(log.Contains("watching w.a"));
}

}  // namespace

namespace {

// Saves beside the writes and installs of the serving threads: a database
// whose save can be held at two points by the check it makes between its
// steps: while it copies the work copy (the first check), and while it writes
// the disk file (the first check once its temporary file lies beside the disk
// file).
class SavingDatabase {
public:
    enum class Event { Write, Install };
    using Events = std::vector<Event>;

    SavingDatabase() : folder_(temp_.Path() + "/disk") {
        std::filesystem::create_directories(folder_);
        db = std::make_unique<SqlDb>(DiskPath(), temp_.Path());
        SqlDb::Client client(db.get());
        // Enough pages for several steps of a stepped save and many pieces of its write.
        EXPECT_TRUE(client.Execute("CREATE TABLE t (a TEXT, b BLOB);", false));
        EXPECT_TRUE(client.Execute(
            "INSERT INTO t SELECT 'base', randomblob(3000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
            "SELECT i + 1 FROM n WHERE i < 150) SELECT i FROM n);",
            false));
        EXPECT_EQ(db->Save(true), SQLITE_OK);
    }

    std::string DiskPath() const { return folder_ + "/disk.db"; }

    // The distinct values of t.a, sorted, in the work copy and in the disk file.
    std::vector<std::string> WorkRows() { return ContentOf(kValues); }
    std::vector<std::string> DiskRows() const { return DiskContentOf(kValues); }

    // The texts of column 0 of `sql` in the work copy and in the disk file.
    std::vector<std::string> ContentOf(const std::string& sql) {
        SqlDb::Client client(db.get());
        EXPECT_TRUE(client.Execute(sql, true));
        std::vector<std::string> rows;
        while (client.Next()) rows.push_back(client.GetItem(0));
        return rows;
    }
    std::vector<std::string> DiskContentOf(const std::string& sql) const {
        sqlite3* file = nullptr;
        sqlite3_stmt* statement = nullptr;
        std::vector<std::string> rows;
        if (sqlite3_open_v2(DiskPath().c_str(), &file, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(file, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        sqlite3_close(file);
        return rows;
    }
    const std::string& Folder() const { return folder_; }

    // True while a save's temporary file lies beside the disk file.
    bool SaveWritesTheDiskFile() const { return FolderEntries(folder_) != std::vector<std::string>{"disk.db"}; }

    // A write or an install, made on another thread as a serving thread
    // would; then the disk file is checked.
    void Happen(Event event) {
        if (event == Event::Write) {
            const std::string value = "w" + std::to_string(++writes_);
            RunBeside([&] {
                SqlDb::Client client(db.get());
                EXPECT_TRUE(client.Execute("INSERT INTO t VALUES (?, x'01');", false, {value}));
            });
            sinceInstall.push_back(value);
        } else {
            const std::string received = temp_.Path() + "/received.db";
            BuildDatabase(received, "CREATE TABLE t (a TEXT, b BLOB); INSERT INTO t VALUES ('received', x'02');");
            RunBeside([&] {
                std::string why;
                EXPECT_TRUE(db->Replace(received, nullptr, why)) << why;
            });
            installed_ = true;
            sinceInstall.clear();
        }
        CheckWhatTheDiskFileHolds();
    }

    // What no order may break, also while a save runs: a copy that is not
    // dirty has all it holds in the disk file; once installed, the peer's
    // database is in the disk file (a save under way never puts its older
    // copy over it).
    void CheckWhatTheDiskFileHolds() {
        const std::vector<std::string> disk = DiskRows();
        if (!db->IsDirty()) {
            EXPECT_EQ(disk, WorkRows());
        }
        if (installed_) {
            EXPECT_TRUE(Holds(disk, "received"));
        }
    }

    // After a save: that, and no temporary file left beside the disk file.
    void CheckAfterTheSave() {
        CheckWhatTheDiskFileHolds();
        EXPECT_FALSE(SaveWritesTheDiskFile());
    }

    // After a save that failed or was stopped: the disk file is still `saved`
    // and the copy dirty; then the next save writes every write whole.
    void CheckKeptThenSavedAgain(const std::string& saved) {
        EXPECT_TRUE(ReadText(DiskPath()) == saved);
        EXPECT_TRUE(db->IsDirty());
        CheckAfterTheSave();
        EXPECT_EQ(db->Save(false), SQLITE_OK);
        EXPECT_FALSE(db->IsDirty());
        const std::vector<std::string> disk = DiskRows();
        for (const std::string& write : sinceInstall) EXPECT_TRUE(Holds(disk, write)) << write;
        CheckAfterTheSave();
    }

    static bool Holds(const std::vector<std::string>& rows, const std::string& value) {
        return std::find(rows.begin(), rows.end(), value) != rows.end();
    }

    std::unique_ptr<SqlDb> db;
    // The writes made since the last install: every one must reach the disk file.
    std::vector<std::string> sinceInstall;

private:
    static constexpr const char* kValues = "SELECT DISTINCT a FROM t ORDER BY a;";

    // Runs `action` on another thread and waits for it: a save that held
    // the statements' lock while it writes would hold it up for good.
    static void RunBeside(const std::function<void()>& action) {
        std::promise<void> done;
        std::thread worker([&] {
            action();
            done.set_value();
        });
        if (done.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "a statement beside the save waited 30 s for it";
            std::fflush(stdout);
            std::_Exit(1);
        }
        worker.join();
    }

    TempDir temp_;
    std::string folder_;
    int32_t writes_ = 0;
    bool installed_ = false;
};

// Writes and installs before, during (while the save copies, while it writes
// the disk file) and after a save, in every order; then the next save, or
// the save for a successor, holds every write and the installed database.
TEST(SaveBesideWritesTest, TheNextSaveAndTheSaveForASuccessorHoldEveryWriteWhateverTheOrder) {
    using Event = SavingDatabase::Event;
    using Events = SavingDatabase::Events;
    const Event W = Event::Write;
    const Event I = Event::Install;
    struct Case {
        const char* name;
        Events before, whileCopying, whileWriting, after;
    } cases[] = {
        {"an install between writes, then the save", {W, I, W}, {}, {}, {}},
        {"a write while the save copies", {}, {W}, {}, {}},
        {"a write while it writes the disk file", {}, {}, {W}, {}},
        {"an install while it copies", {}, {I}, {}, {}},
        {"an install while it writes", {}, {}, {I}, {}},
        {"an install, then a write, while it writes", {}, {}, {I, W}, {}},
        {"a write, then an install, while it writes", {}, {}, {W, I}, {}},
        {"an install while it copies, a write while it writes", {}, {I}, {W}, {}},
        {"a write while it copies, an install and a write while it writes", {}, {W}, {I, W}, {}},
        {"the save, then an install and a write", {}, {}, {}, {I, W}},
    };
    for (const Case& c : cases) {
        for (const bool forSuccessor : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (forSuccessor ? ", then the save for a successor" : ", then a save"));
            SavingDatabase run;
            for (Event event : c.before) run.Happen(event);
            run.Happen(W);  // the save has something to write
            bool copying = false;
            bool writing = false;
            const SqlDb::StopCheck hold = [&] {
                const bool nowWriting = run.SaveWritesTheDiskFile();
                const Events* events = nullptr;
                if (!nowWriting && !copying) events = &c.whileCopying;
                if (nowWriting && !writing) events = &c.whileWriting;
                copying = copying || !nowWriting;
                writing = writing || nowWriting;
                if (events != nullptr)
                    for (Event event : *events) run.Happen(event);
                return false;
            };
            EXPECT_EQ(run.db->Save(false, hold), SQLITE_OK);
            EXPECT_TRUE(copying || c.whileCopying.empty());
            EXPECT_TRUE(writing || c.whileWriting.empty());
            run.CheckAfterTheSave();
            for (Event event : c.after) run.Happen(event);
            EXPECT_EQ(forSuccessor ? run.db->SaveForSuccessor(false) : run.db->Save(false), SQLITE_OK);
            EXPECT_FALSE(run.db->IsDirty());
            const std::vector<std::string> disk = run.DiskRows();
            EXPECT_EQ(disk, run.WorkRows());
            for (const std::string& write : run.sinceInstall) EXPECT_TRUE(SavingDatabase::Holds(disk, write)) << write;
            run.CheckAfterTheSave();
        }
    }
}

// A stop while the save copies or while it writes the disk file ends it
// there: the disk file keeps its last saved state whole, no temporary file
// is left, the copy stays dirty, and the next save writes it all, keeping
// the disk file's permissions.
TEST(SaveBesideWritesTest, AStoppedSaveKeepsTheLastSavedDiskFileAndTheNextSaveWritesIt) {
    for (const bool whileWriting : {false, true}) {
        SCOPED_TRACE(whileWriting ? "stopped while it writes" : "stopped while it copies");
        SavingDatabase run;
        ASSERT_EQ(chmod(run.DiskPath().c_str(), 0600), 0);
        run.Happen(SavingDatabase::Event::Write);
        const std::string saved = ReadText(run.DiskPath());
        LogCapture log;
        const SqlDb::StopCheck stop = [&] { return run.SaveWritesTheDiskFile() == whileWriting; };
        EXPECT_EQ(run.db->Save(false, stop), SQLITE_INTERRUPT);
        EXPECT_TRUE(log.Contains("DB backup to [" + run.DiskPath() +
                                 "] stopped before its end; the disk file keeps its last saved state"));
        EXPECT_EQ(log.Contains("DB backup writes "), whileWriting);
        run.CheckKeptThenSavedAgain(saved);
        struct stat info;
        ASSERT_EQ(stat(run.DiskPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// Statements that update, insert and delete rows all over the table, and
// steps that give free pages back (the file cut shorter), before each block
// the save writes, at the default memory and with a budget so small that the
// block with the most kept pages goes first: the save ends, and its disk file
// is the database as it was when the save began, whole. The next save writes
// what came meanwhile.
TEST(SaveBesideWritesTest, TheDiskFileIsTheDatabaseAsTheSaveBeganWhateverTheWritesMeanwhile) {
    struct Case {
        const char* name;
        DatabaseSave::Limits limits;
    } cases[] = {{"within the budget", {DatabaseSave::BudgetPages, DatabaseSave::CapPages}},
                 {"over a budget of 4 pages", {4, DatabaseSave::CapPages}}};
    for (const Case& c : cases) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            SavingDatabase run;
            run.db->SetSaveLimits(c.limits);
            {
                SqlDb::Client client(run.db.get());
                ASSERT_TRUE(client.Execute(
                    "INSERT INTO t SELECT 'churn' || i, randomblob(1000 + i % 2500) FROM (WITH RECURSIVE n(i) AS "
                    "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) SELECT i FROM n);",
                    false));
            }
            const char* content = "SELECT a || ':' || hex(b) FROM t ORDER BY rowid;";
            const std::vector<std::string> before = run.ContentOf(content);
            std::mt19937 random(seed);
            int32_t changes = 0;
            const SqlDb::StopCheck churn = [&] {
                SqlDb::Client client(run.db.get());
                for (int32_t step = 0; step < 8; ++step, ++changes) {
                    const int64_t row = static_cast<int64_t>(random() % 1700);
                    switch (random() % 4) {
                        case 0:
                            EXPECT_TRUE(client.Execute("UPDATE t SET b = randomblob(length(b)) WHERE rowid = ?;",
                                                       false, {SqlValue(row)}));
                            break;
                        case 1:
                            EXPECT_TRUE(client.Execute("INSERT INTO t VALUES ('new', randomblob(?));", false,
                                                       {SqlValue(static_cast<int64_t>(500 + random() % 3000))}));
                            break;
                        case 2:
                            // A run of rows: whole pages go free.
                            EXPECT_TRUE(client.Execute("DELETE FROM t WHERE rowid BETWEEN ? AND ? + ?;", false,
                                                       {SqlValue(row), SqlValue(row),
                                                        SqlValue(static_cast<int64_t>(random() % 30))}));
                            break;
                        default:
                            run.db->ReclaimFreePages(SqlDb::StopCheck());
                    }
                }
                return false;
            };
            ASSERT_EQ(run.db->Save(false, churn), SQLITE_OK);
            EXPECT_GT(changes, 100);
            EXPECT_EQ(SqliteCli(run.Folder(), run.DiskPath(), "PRAGMA integrity_check;"), "ok\n");
            EXPECT_TRUE(run.DiskContentOf(content) == before) << "the disk file is not the database the save began with";
            EXPECT_TRUE(run.db->IsDirty());
            ASSERT_EQ(run.db->Save(false), SQLITE_OK);
            EXPECT_TRUE(run.DiskContentOf(content) == run.ContentOf(content));
        }
    }
}

// Statements change more pages the save has not yet written than its cap
// lets it keep (the disk takes them slower than they are changed): the save
// gives up, says so at WARNING with its figures, the disk file keeps its
// last saved state, and the next save tries again and ends.
TEST(SaveBesideWritesTest, ASaveWhoseKeptPagesPassItsCapGivesUpAndTheNextTriesAgain) {
    SavingDatabase run;
    run.db->SetSaveLimits({2, 8});
    run.Happen(SavingDatabase::Event::Write);
    const std::string saved = ReadText(run.DiskPath());
    int64_t rewrites = 0;
    // A row a page, each rewritten in turn, from the file's end back.
    const SqlDb::StopCheck churn = [&] {
        SqlDb::Client client(run.db.get());
        for (int32_t step = 0; step < 4; ++step, ++rewrites)
            EXPECT_TRUE(client.Execute("UPDATE t SET b = randomblob(3000) WHERE rowid = (SELECT max(rowid) FROM t) - ?;",
                                       false, {SqlValue(rewrites % 150)}));
        return false;
    };
    LogCapture log;
    EXPECT_EQ(run.db->Save(false, churn), SQLITE_BUSY);
    EXPECT_TRUE(log.Contains("DB backup to [" + run.DiskPath() + "] gave up: the work copy's pages changed faster "
                             "than the disk took them: more than 8 pages"));
    EXPECT_FALSE(log.LinesAt(VDR::Logger::WARNING_LEVEL).empty());
    EXPECT_TRUE(run.db->SaveProblem().find("changed faster than the disk took them") != std::string::npos);
    EXPECT_EQ(run.db->LastSaves().lastSave.rfind("failed: gave up: ", 0), 0u) << run.db->LastSaves().lastSave;
    run.CheckKeptThenSavedAgain(saved);
    EXPECT_EQ(run.db->LastSaves().lastSave.rfind("saved ", 0), 0u) << run.db->LastSaves().lastSave;
    EXPECT_FALSE(run.db->LastSaves().savedAt.empty());
}

// The disk fills while a save writes its copy (a file size limit of the
// process stands in for it: writes past it fail as on a full disk): the save
// fails and says why, the disk file keeps its last saved state, no copy is
// left beside it, and the next save with room writes everything.
TEST(SaveBesideWritesTest, ADiskThatFillsWhileASaveWritesKeepsTheLastSavedDiskFile) {
    struct Case {
        const char* name;
        // The pages of the copy the disk takes, of the `pages` it needs.
        std::function<rlim_t(rlim_t pages)> room;
    } cases[] = {{"full at the first page", [](rlim_t) { return rlim_t(0); }},
                 {"full halfway", [](rlim_t pages) { return pages / 2; }},
                 {"full one page short", [](rlim_t pages) { return pages - 1; }}};
    // A process writing past its file size limit gets SIGXFSZ, which would end it.
    struct sigaction ignored = {}, kept = {};
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignored, &kept), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavingDatabase run;
        run.Happen(SavingDatabase::Event::Write);
        const rlim_t roomPages = c.room(static_cast<rlim_t>(std::filesystem::file_size(run.DiskPath()) / 4096));
        const std::string saved = ReadText(run.DiskPath());
        rlimit unlimited = {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        bool limited = false;
        const SqlDb::StopCheck fill = [&] {
            if (!limited && run.SaveWritesTheDiskFile()) {
                rlimit full = unlimited;
                full.rlim_cur = roomPages * 4096;
                limited = setrlimit(RLIMIT_FSIZE, &full) == 0;
            }
            return false;
        };
        LogCapture log;
        const int32_t rc = run.db->Save(false, fill);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        EXPECT_TRUE(limited);
        EXPECT_EQ(rc, SQLITE_FULL);
        EXPECT_TRUE(log.Contains("DB backup to [" + run.DiskPath() + "] failed: database or disk is full"));
        run.CheckKeptThenSavedAgain(saved);
    }
    sigaction(SIGXFSZ, &kept, nullptr);
}

}  // namespace
