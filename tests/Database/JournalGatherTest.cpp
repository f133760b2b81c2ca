// The work copy's journal writes, gathered: a server killed right after any
// file operation of its transactions leaves a work copy that opens whole,
// holding every transaction that had ended and the one under way all or not
// at all.

#include "Database/JournalGather.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Database/SqlDb.h"
#include "Support/TempDir.h"
#include "Vdr/Logger.h"

namespace {

// ---- The gathering alone, on a file that records each write ----

struct WriteLog {
    // Must stay the first member: LoggedWrite casts the sqlite3_file pointer that JournalGather
    // passes back into a WriteLog.
    sqlite3_file base;
    // One entry per write that reached the file, as offset and bytes. A test can count the writes
    // and see how pieces were joined.
    std::vector<std::pair<sqlite3_int64, std::string>> writes;
    // When set to an error code, every write returns it and records nothing.
    int failWith = SQLITE_OK;
};

int LoggedWrite(sqlite3_file* file, const void* data, int bytes, sqlite3_int64 offset) {
    auto* log = reinterpret_cast<WriteLog*>(file);
    if (log->failWith != SQLITE_OK) return log->failWith;
    log->writes.emplace_back(offset, std::string(static_cast<const char*>(data), static_cast<size_t>(bytes)));
    return SQLITE_OK;
}

// Only xWrite is filled and iVersion is 1; every other method pointer stays null.
sqlite3_io_methods LogMethods() {
    sqlite3_io_methods methods{};
    methods.iVersion = 1;
    methods.xWrite = &LoggedWrite;
    return methods;
}

class JournalGatherTest : public ::testing::Test {
protected:
    // Declared before gather so that the method table and the log exist when gather is built from
    // them, since members are initialised in declaration order.
    const sqlite3_io_methods methods = LogMethods();
    WriteLog log{};
    JournalGather gather{&log.base, methods};
};

TEST_F(JournalGatherTest, WritesThatContinueTheLastOneReachTheFileTogetherInOrder) {
    // A header, then two journaled pages of three pieces each.
    ASSERT_EQ(gather.Write("HEADER..", 8, 0), SQLITE_OK);
    ASSERT_EQ(log.writes.size(), 1u);
    sqlite3_int64 offset = 8;
    // Each piece starts where the last one ended: 2+8+2+2+8+2 bytes, so the run covers offsets 8
    // to 31. It is expected as one 24-byte write at offset 8.
    for (const char* piece : {"n1", "page-one", "c1", "n2", "page-two", "c2"}) {
        const int bytes = static_cast<int>(std::strlen(piece));
        ASSERT_EQ(gather.Write(piece, bytes, offset), SQLITE_OK);
        offset += bytes;
    }
    EXPECT_EQ(log.writes.size(), 1u) << "the pieces are held";
    ASSERT_EQ(gather.Flush(), SQLITE_OK);
    ASSERT_EQ(log.writes.size(), 2u);
    EXPECT_EQ(log.writes[1], std::make_pair(sqlite3_int64{8}, std::string("n1page-onec1n2page-twoc2")));
    // The second Flush finds nothing held and writes nothing.
    ASSERT_EQ(gather.Flush(), SQLITE_OK);
    EXPECT_EQ(log.writes.size(), 2u) << "nothing is written twice";
}

TEST_F(JournalGatherTest, AWriteElsewhereWritesWhatIsHeldFirstAndAFullRoomIsWritten) {
    ASSERT_EQ(gather.Write("head", 4, 0), SQLITE_OK);
    // abc at 4 and def at 7 join into one held run ending at offset 10.
    ASSERT_EQ(gather.Write("abc", 3, 4), SQLITE_OK);
    ASSERT_EQ(gather.Write("def", 3, 7), SQLITE_OK);
    // The journal's header cleared at the end of a transaction: never held.
    ASSERT_EQ(gather.Write("zero", 4, 0), SQLITE_OK);
    // The write at 0 does not continue the run ending at 10. So abcdef is written first at offset
    // 4 and zero after it, giving three writes in that order.
    ASSERT_EQ(log.writes.size(), 3u);
    EXPECT_EQ(log.writes[1], std::make_pair(sqlite3_int64{4}, std::string("abcdef")));
    EXPECT_EQ(log.writes[2], std::make_pair(sqlite3_int64{0}, std::string("zero")));

    const std::string page(4096, 'p');
    sqlite3_int64 offset = 4;
    // Pages go on from offset 4, each continuing the last. The loop stops when one more page would
    // take the held bytes past Room, and none of these pages is written yet.
    for (size_t held = 0; held + page.size() <= JournalGather::Room; held += page.size(), offset += 4096)
        ASSERT_EQ(gather.Write(page.data(), 4096, offset), SQLITE_OK);
    EXPECT_EQ(log.writes.size(), 3u);
    // This page does not fit in the room, so what was held goes out as one write; the test expects
    // that write to be exactly Room bytes long.
    ASSERT_EQ(gather.Write(page.data(), 4096, offset), SQLITE_OK);
    ASSERT_EQ(log.writes.size(), 4u) << "the room was full";
    EXPECT_EQ(log.writes[3].second.size(), JournalGather::Room);
}

TEST_F(JournalGatherTest, AFailedWriteOfWhatWasHeldIsReportedAndNothingFollowsIt) {
    ASSERT_EQ(gather.Write("head", 4, 0), SQLITE_OK);
    ASSERT_EQ(gather.Write("abc", 3, 4), SQLITE_OK);
    // The held abc now meets a file whose writes fail.
    log.failWith = SQLITE_FULL;
    // Flush passes the file's error back and drops what it held, so the next Flush has nothing to
    // write and succeeds.
    EXPECT_EQ(gather.Flush(), SQLITE_FULL);
    log.failWith = SQLITE_OK;
    EXPECT_EQ(gather.Flush(), SQLITE_OK) << "nothing is held any more";
    // What comes after the failed write continues nothing: written at once.
    ASSERT_EQ(gather.Write("def", 3, 7), SQLITE_OK);
    // Two writes in all: head, then def at 7 on its own. The failed write recorded nothing.
    ASSERT_EQ(log.writes.size(), 2u);
    EXPECT_EQ(log.writes[1], std::make_pair(sqlite3_int64{7}, std::string("def")));
}

// ---- Kills after every file operation ----

// A VFS under the work copy's (the default one when the work copy's is
// registered) that copies the work copy and its journal, as they lie on the
// file system, after every operation that changes a file while it is armed:
// what a server killed right then leaves to the next one.
class FileStates {
public:
    // Created on the first call and never freed, so the VFS registered with SQLite and its method
    // table last as long as the process. The first call also registers the VFS.
    static FileStates& Installed() {
        static FileStates* states = new FileStates;
        return *states;
    }

    // From here every write, truncate and delete through this VFS leaves a copy of workPath and
    // its journal under folder. The copies are numbered 0, 1, 2 in the order taken.
    void Arm(const std::string& workPath, const std::string& folder) {
        workPath_ = workPath;
        folder_ = folder;
        armed_ = true;
    }
    void Disarm() { armed_ = false; }
    // The transactions ended so far, told with each copy.
    void SetEnded(int ended) { ended_ = ended; }
    // Each copy's folder and the transactions ended when it was taken.
    const std::vector<std::pair<std::string, int>>& Copies() const { return copies_; }

private:
    // base comes first so that SQLite's file pointer can be cast to File. real points at the
    // default VFS's own file object, which lives in the same allocation right after this struct.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    FileStates() {
        // The VFS that is the default at the first call is the one wrapped. Every field is copied,
        // so the wrapper keeps its path, randomness and time methods.
        system_ = sqlite3_vfs_find(nullptr);
        vfs_ = *system_;
        vfs_.zName = "test-file-states";
        // Room for File plus the default VFS's file object, which Open places right behind it.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + system_->szOsFile;
        vfs_.xOpen = &Open;
        vfs_.xDelete = &Delete;
        // Zeroed so that iVersion 0 marks the table as not yet filled.
        methods_ = sqlite3_io_methods{};
        // Registered as the new default, so a VFS set up later over the default sits on top of
        // this one.
        sqlite3_vfs_register(&vfs_, 1);
    }

    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }
    static const sqlite3_io_methods& RealMethods(sqlite3_file* file) { return *Real(file)->pMethods; }

    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        FileStates& states = Installed();
        File* own = reinterpret_cast<File*>(file);
        // Cleared first: SQLite calls xClose after a failed open only when pMethods was set. A
        // failed open of the real file therefore leaves nothing to close here.
        own->base.pMethods = nullptr;
        own->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
        const int rc = states.system_->xOpen(states.system_, name, own->real, flags, outFlags);
        if (rc != SQLITE_OK) return rc;
        // The table is filled once, from the first file opened. It copies that file's iVersion and
        // replaces every method with a forwarder to the real file, and every later file shares it.
        if (states.methods_.iVersion == 0) {
            states.methods_ = *own->real->pMethods;
            states.methods_.xClose = [](sqlite3_file* f) { return RealMethods(f).xClose(Real(f)); };
            states.methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
                return RealMethods(f).xRead(Real(f), b, n, o);
            };
            // Only writes, truncates and deletes go through After, so a copy is taken each time a
            // file has just changed; reads, syncs and locks pass straight through.
            states.methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
                return Installed().After(RealMethods(f).xWrite(Real(f), b, n, o));
            };
            states.methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
                return Installed().After(RealMethods(f).xTruncate(Real(f), s));
            };
            states.methods_.xSync = [](sqlite3_file* f, int flag) { return RealMethods(f).xSync(Real(f), flag); };
            states.methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
                return RealMethods(f).xFileSize(Real(f), s);
            };
            states.methods_.xLock = [](sqlite3_file* f, int l) { return RealMethods(f).xLock(Real(f), l); };
            states.methods_.xUnlock = [](sqlite3_file* f, int l) { return RealMethods(f).xUnlock(Real(f), l); };
            states.methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
                return RealMethods(f).xCheckReservedLock(Real(f), r);
            };
            states.methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
                return RealMethods(f).xFileControl(Real(f), op, a);
            };
            states.methods_.xSectorSize = [](sqlite3_file* f) { return RealMethods(f).xSectorSize(Real(f)); };
            states.methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
                return RealMethods(f).xDeviceCharacteristics(Real(f));
            };
            states.methods_.xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** m) {
                return RealMethods(f).xShmMap(Real(f), r, s, e, m);
            };
            states.methods_.xShmLock = [](sqlite3_file* f, int o, int n, int l) {
                return RealMethods(f).xShmLock(Real(f), o, n, l);
            };
            states.methods_.xShmBarrier = [](sqlite3_file* f) { RealMethods(f).xShmBarrier(Real(f)); };
            states.methods_.xShmUnmap = [](sqlite3_file* f, int d) { return RealMethods(f).xShmUnmap(Real(f), d); };
            states.methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
                return RealMethods(f).xFetch(Real(f), o, n, p);
            };
            states.methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
                return RealMethods(f).xUnfetch(Real(f), o, p);
            };
        }
        // Set only once the real file is open, so SQLite closes it through these forwarders.
        own->base.pMethods = &states.methods_;
        return SQLITE_OK;
    }
    static int Delete(sqlite3_vfs*, const char* name, int syncFolder) {
        FileStates& states = Installed();
        // The delete happens before the copy is taken, so a copy taken after the journal is
        // deleted has no journal file.
        return states.After(states.system_->xDelete(states.system_, name, syncFolder));
    }

    int After(int rc) {
        if (armed_) {
            // Each copy gets a folder named by the number of copies taken so far.
            const std::string copy = folder_ + "/" + std::to_string(copies_.size());
            std::filesystem::create_directories(copy);
            for (const char* suffix : {"", "-journal"}) {
                std::error_code ignored;
                // Errors are ignored because either file may be missing at that moment; the copy
                // then lacks it too, as the file system would.
                std::filesystem::copy_file(workPath_ + suffix, copy + "/nimbra.db" + suffix, ignored);
            }
            // The count given by SetEnded is stored with the copy, telling which transactions had
            // ended when it was taken.
            copies_.emplace_back(copy, ended_);
        }
        // The real call's result is returned unchanged.
        return rc;
    }

    sqlite3_vfs* system_;
    sqlite3_vfs vfs_;
    sqlite3_io_methods methods_;
    bool armed_ = false;
    std::string workPath_;
    std::string folder_;
    int ended_ = 0;
    std::vector<std::pair<std::string, int>> copies_;
};

bool Execute(SqlDb& db, const std::string& sql) {
    SqlDb::Client client(&db);
    return client.Execute(sql, false);
}

// What the table holds, row by row, as the test reads the live copy.
std::string Content(sqlite3* connection) {
    std::string content;
    sqlite3_stmt* statement = nullptr;
    // With no table t the result reads "unreadable:" followed by SQLite's message, which never
    // matches a content string.
    if (sqlite3_prepare_v2(connection, "SELECT id, hex(pad) FROM t ORDER BY id;", -1, &statement, nullptr) != SQLITE_OK)
        return "unreadable: " + std::string(sqlite3_errmsg(connection));
    // Each row becomes id:HEX followed by a comma, the same form the test's read lambda builds, so
    // the two can be compared as strings.
    while (sqlite3_step(statement) == SQLITE_ROW)
        content += std::to_string(sqlite3_column_int64(statement, 0)) + ":" +
                   reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)) + ",";
    sqlite3_finalize(statement);
    return content;
}

std::string Integrity(sqlite3* connection) {
    sqlite3_stmt* statement = nullptr;
    std::string result = "unchecked";
    // Only the first row of integrity_check is kept, which is ok for a sound file. If the check
    // cannot run, the result stays "unchecked".
    if (sqlite3_prepare_v2(connection, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return result;
}

// The work copy as a next server finds it in `path`: opened (which rolls
// back what its journal holds), checked and read.
std::string ContentOfLeftCopy(const std::string& path, std::string& integrity) {
    sqlite3* connection = nullptr;
    // Opened through the unix VFS by name, so reading a copy takes no copies of its own. It is
    // opened read-write so that a journal left beside it can be rolled back on opening.
    if (sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) {
        integrity = "cannot open";
        // sqlite3_open_v2 can hand back a connection even when it fails, so it is closed here as
        // well.
        sqlite3_close(connection);
        return std::string();
    }
    integrity = Integrity(connection);
    std::string content = Content(connection);
    sqlite3_close(connection);
    return content;
}

TEST(WorkCopyJournalTest, AKillAfterAnyFileOperationLeavesTheWorkCopyWholeWithEveryEndedTransaction) {
    VDR::Logger::setup(VDR::Logger::PRINT_NONE, "");
    // Installed before the SqlDb is made, so this VFS is the default when the work copy's VFS is
    // registered over it.
    FileStates& states = FileStates::Installed();
    TempDir temp;
    std::filesystem::create_directories(temp.Path() + "/run");
    // The disk file and the run folder; the work copy lies at run/lora/nimbra.db, the path armed
    // below.
    SqlDb db(temp.Path() + "/disk.db", temp.Path() + "/run");
    ASSERT_TRUE(db.IsOpen());
    // A page cache this small spills pages of the database during the larger
    // transactions, and a table with an index over random bytes spreads each
    // transaction over many pages: more than the gathering holds at once.
    ASSERT_TRUE(Execute(db, "PRAGMA cache_size=8;"));
    ASSERT_TRUE(Execute(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, pad BLOB); CREATE INDEX t_pad ON t (pad);"));
    // Adds 120 rows whose blobs grow with the id: 101 bytes for id 1 (100 + 1 % 300) up to 220
    // bytes for id 120.
    ASSERT_TRUE(Execute(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
                        "INSERT INTO t SELECT i, randomblob(100 + i % 300) FROM n;"));

    // Each entry runs one transaction and returns whether it went as intended; the fifth expects
    // its script to fail on the missing table.
    const std::vector<std::function<bool()>> transactions = {
        [&] {
            return Execute(db, "WITH RECURSIVE n(i) AS (SELECT 121 UNION ALL SELECT i + 1 FROM n WHERE i < 140) "
                           "INSERT INTO t SELECT i, randomblob(300) FROM n;");
        },
        [&] { return Execute(db, "UPDATE t SET pad = randomblob(length(pad)) WHERE id % 2 = 0;"); },
        [&] { return Execute(db, "DELETE FROM t WHERE id % 3 = 0;"); },
        [&] {
            for (int64_t id = 1000; id < 1020; ++id) db.Defer("INSERT INTO t VALUES (?, randomblob(400));", {id});
            // The twenty deferred inserts, ids 1000 to 1019, are written together and must all be
            // counted.
            return db.WriteDeferred() == 20;
        },
        // Fails halfway: rolled back from the journal.
        [&] {
            SqlDb::Client client(&db);
            return !db.RunScript(&client, "BEGIN; UPDATE t SET pad = randomblob(500); INSERT INTO missing VALUES (1);");
        },
        [&] { return Execute(db, "UPDATE t SET pad = zeroblob(100) WHERE id < 80;"); },
    };
    // What the work copy holds after each transaction, read through its own
    // connection (which holds the file for itself).
    std::vector<std::string> contents;
    const auto read = [&] {
        SqlDb::Client client(&db);
        std::string content;
        if (!client.Execute("SELECT id, hex(pad) FROM t ORDER BY id;", true)) return std::string("unreadable");
        while (client.Next()) content += client.GetItem(0) + ":" + client.GetItem(1) + ",";
        return content;
    };
    // contents[0] is the table before any transaction, and contents[i + 1] the table after
    // transaction i.
    contents.push_back(read());
    // The 120th row must be there, or the transactions would start from some other table.
    ASSERT_NE(contents[0].find("120:"), std::string::npos) << contents[0].substr(0, 200);

    states.Arm(temp.Path() + "/run/lora/nimbra.db", temp.Path() + "/copies");
    for (size_t i = 0; i < transactions.size(); ++i) {
        // Set before each transaction, so every copy taken during transaction i carries i.
        states.SetEnded(static_cast<int>(i));
        ASSERT_TRUE(transactions[i]()) << "transaction " << i;
        contents.push_back(read());
    }
    states.Disarm();

    // Fewer copies mean the work copy's writes did not pass through FileStates.
    ASSERT_GT(states.Copies().size(), 50u) << "the work copy's VFS was registered before this test's: run it alone";
    for (const auto& [folder, ended] : states.Copies()) {
        std::string integrity;
        const std::string content = ContentOfLeftCopy(folder + "/nimbra.db", integrity);
        EXPECT_EQ(integrity, "ok") << folder;
        // A copy taken during transaction i must hold the table as it was either before or after
        // that transaction. For the failing fifth transaction, before and after are the same
        // table.
        EXPECT_TRUE(content == contents[static_cast<size_t>(ended)] ||
                    content == contents[static_cast<size_t>(ended) + 1])
            << folder << ": killed during transaction " << ended << ", the copy holds neither what it began on nor "
            << "what it ended with";
    }
}

}  // namespace
