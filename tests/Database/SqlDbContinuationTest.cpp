// The work copy a server leaves in its run directory: the files a save writes
// beside the disk file, the note that names what the copy continues, and the
// next start that continues the copy (or loads the disk file) after a server
// that was killed at any moment of its saves.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Database/SqlDb.h"
#include "Database/WorkCopyRecord.h"
#include "Support/LogCapture.h"
#include "Support/TempDir.h"
#include "Vdr/Logger.h"

namespace {

using Start = SqlDb::Start;

// The texts of column 0 of `sql` on `db`.
std::vector<std::string> Column(SqlDb& db, const std::string& sql) {
    SqlDb::Client client(&db);
    EXPECT_TRUE(client.Execute(sql, true)) << sql;
    std::vector<std::string> values;
    while (client.Next()) values.push_back(client.GetItem(0));
    return values;
}

bool Execute(SqlDb& db, const std::string& sql) {
    SqlDb::Client client(&db);
    return client.Execute(sql, false);
}

// A disk file in a folder of its own and a run directory beside it.
class SqlDbContinuationTest : public ::testing::Test {
protected:
    std::string DiskFolder() const { return temp.Path() + "/data"; }
    std::string DiskPath() const { return DiskFolder() + "/disk.db"; }
    std::string RunDirectory() const { return temp.Path() + "/run"; }
    std::string WorkPath() const { return RunDirectory() + "/lora/nimbra.db"; }
    std::string NotePath() const { return WorkCopyRecord::PathFor(WorkPath()); }

    void SetUp() override {
        std::filesystem::create_directories(DiskFolder());
        std::filesystem::create_directories(RunDirectory());
    }

    std::unique_ptr<SqlDb> Open(Start start) { return std::make_unique<SqlDb>(DiskPath(), RunDirectory(), start); }

    // A disk file holding "saved", and a server that stored "unsaved" after
    // it and ended without saving it (as a killed one does).
    void LeaveUnsavedWorkCopy() {
        auto db = Open(Start::LoadDiskFile);
        ASSERT_TRUE(Execute(*db, "CREATE TABLE t (a TEXT);"));
        ASSERT_TRUE(Execute(*db, "INSERT INTO t VALUES ('saved');"));
        ASSERT_EQ(db->Save(false), SQLITE_OK);
        ASSERT_TRUE(Execute(*db, "INSERT INTO t VALUES ('unsaved');"));
    }

    TempDir temp;
};

TEST_F(SqlDbContinuationTest, ASavedDiskFileIsKeptWithARollbackJournalAndItsLoadLeavesNothingBesideIt) {
    {
        auto db = Open(Start::LoadDiskFile);
        ASSERT_TRUE(Execute(*db, "CREATE TABLE t (a TEXT);"));
        ASSERT_TRUE(Execute(*db, "INSERT INTO t VALUES ('x');"));
        ASSERT_EQ(Column(*db, "PRAGMA journal_mode;"), std::vector<std::string>{"persist"});
        ASSERT_EQ(db->Save(false), SQLITE_OK);
    }
    std::ifstream file(DiskPath(), std::ios::binary);
    char header[20] = {};
    ASSERT_TRUE(file.read(header, sizeof header));
    EXPECT_EQ(header[18], 1) << "write format";
    EXPECT_EQ(header[19], 1) << "read format";
    auto db = Open(Start::LoadDiskFile);
    EXPECT_EQ(Column(*db, "SELECT a FROM t;"), std::vector<std::string>{"x"});
    EXPECT_EQ(FolderEntries(DiskFolder()), std::vector<std::string>{"disk.db"});
}

// A save's temporary file is named after the disk file with a mark of this
// program's own and six letters or digits; only such regular files, left by
// killed saves, are removed, at construction and before each save. The
// operator's copies beside the disk file keep their bytes, those of the
// shape that saves of earlier versions used too (they may be an operator's).
TEST_F(SqlDbContinuationTest, LeftoverTemporaryFilesOfSavesAreRemovedAndNothingElse) {
    const std::vector<std::string> leftovers = {"disk.db.nimbra-tmp-a1B2c3", "disk.db.nimbra-tmp-XXXXXX",
                                                "disk.db.nimbra-tmp-000000"};
    const std::vector<std::string> others = {
        "disk.db.backup", "disk.db.before",  "disk.db.golden", "disk.db.latest", "disk.db.manual",
        "disk.db.202612", "disk.db.123456",  "disk.db.old",    "disk.db.bak",    "disk.db.a1B2c3",
        "disk.db.damaged", "disk.db.12345",  "disk.db.nimbra-tmp-12345", "disk.db.nimbra-tmp-1234567",
        "disk.db.nimbra-tmp-ab-cd1", "other.db.nimbra-tmp-a1B2c3", "disk.dbxnimbra-tmp-a1B2c3",
        ".nimbra-sync-a1B2c3"};
    const auto plant = [&](const std::vector<std::string>& names) {
        for (const std::string& name : names) std::ofstream(DiskFolder() + "/" + name) << "operator's " << name;
    };
    plant(leftovers);
    plant(others);
    std::filesystem::create_directories(DiskFolder() + "/disk.db.nimbra-tmp-f01der");
    std::filesystem::create_symlink("disk.db.backup", DiskFolder() + "/disk.db.nimbra-tmp-1ink00");
    std::filesystem::create_symlink("disk.db.backup", DiskFolder() + "/disk.db.1ink00");
    const auto othersKeepTheirBytes = [&] {
        for (const std::string& name : others) {
            std::ifstream file(DiskFolder() + "/" + name);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes, "operator's " + name);
        }
    };
    LogCapture log;
    auto db = Open(Start::LoadDiskFile);
    std::vector<std::string> kept = others;
    for (const char* name : {"disk.db", "disk.db.nimbra-tmp-f01der", "disk.db.nimbra-tmp-1ink00", "disk.db.1ink00"})
        kept.push_back(name);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(FolderEntries(DiskFolder()), kept);
    othersKeepTheirBytes();
    for (const std::string& name : leftovers)
        EXPECT_TRUE(log.Contains("Removed [" + DiskFolder() + "/" + name + "], left by a save that did not end"))
            << name;

    plant(leftovers);
    ASSERT_TRUE(Execute(*db, "CREATE TABLE t (a TEXT);"));
    ASSERT_TRUE(Execute(*db, "INSERT INTO t VALUES ('x');"));
    ASSERT_EQ(db->Save(false), SQLITE_OK);
    EXPECT_EQ(FolderEntries(DiskFolder()), kept);
    othersKeepTheirBytes();
}

// Where the next start takes the database from, after the run directory's
// last server ended in each way.
TEST_F(SqlDbContinuationTest, TheNextStartContinuesAWorkCopyLeftUnsavedOnlyWhileItsNoteHolds) {
    const auto rewriteNote = [this](const std::function<void(WorkCopyRecord&)>& change) {
        WorkCopyRecord note;
        std::string error;
        ASSERT_TRUE(note.Read(NotePath(), error)) << error;
        change(note);
        ASSERT_TRUE(note.Write(NotePath(), error)) << error;
    };
    const auto samePlaceNewFile = [](const std::string& path) {
        const std::string copy = path + ".by-hand";
        std::filesystem::copy_file(path, copy);
        std::filesystem::rename(copy, path);
    };
    struct Case {
        const char* name;
        // What happened after the server left its copy unsaved.
        std::function<void()> after;
        Start start;
        std::vector<std::string> rows;
        const char* said;
        // The disk file as the next start names it; DiskPath() when empty.
        std::string named = "";
    } cases[] = {
        {"killed before its save", [] {}, Start::ContinueLeftWorkCopy, {"saved", "unsaved"},
         "that the last nimbra left before saving it is continued"},
        {"a start that loads the disk file", [] {}, Start::LoadDiskFile, {"saved"}, ""},
        {"the machine started again since",
         [&] { rewriteNote([](WorkCopyRecord& note) { note.boot = "another boot"; }); },
         Start::ContinueLeftWorkCopy, {"saved"}, "is not continued: it was left before the machine last started"},
        {"the note names another disk file",
         [&] { rewriteNote([](WorkCopyRecord& note) { note.diskFile += ".old"; }); }, Start::ContinueLeftWorkCopy,
         {"saved"}, "is not continued: it continues ["},
        {"the disk file named with a dot folder", [] {}, Start::ContinueLeftWorkCopy, {"saved", "unsaved"},
         "that the last nimbra left before saving it is continued", DiskFolder() + "/./disk.db"},
        {"the disk file named through a symbolic link",
         [&] { std::filesystem::create_symlink(DiskPath(), RunDirectory() + "/link.db"); },
         Start::ContinueLeftWorkCopy, {"saved", "unsaved"}, "that the last nimbra left before saving it is continued",
         RunDirectory() + "/link.db"},
        {"the disk file was replaced by hand", [&] { samePlaceNewFile(DiskPath()); }, Start::ContinueLeftWorkCopy,
         {"saved"}, "is not continued: the disk file was changed since it was saved"},
        {"an older disk file put back with the same inode, size and modification time",
         [&] {
             struct stat before;
             ASSERT_EQ(stat(DiskPath().c_str(), &before), 0);
             std::ifstream in(DiskPath(), std::ios::binary);
             const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             std::fstream out(DiskPath(), std::ios::in | std::ios::out | std::ios::binary);
             out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
             out.close();
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, DiskPath().c_str(), times, 0), 0);
             struct stat after;
             ASSERT_EQ(stat(DiskPath().c_str(), &after), 0);
             ASSERT_EQ(after.st_ino, before.st_ino);
             ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
         },
         Start::ContinueLeftWorkCopy, {"saved"}, "is not continued: the disk file was changed since it was saved"},
        {"the work copy was made anew since its note", [&] { samePlaceNewFile(WorkPath()); },
         Start::ContinueLeftWorkCopy, {"saved"}, "is not continued: it is not the copy its note was written for"},
        {"the note of an earlier version names no work copy",
         [&] { rewriteNote([](WorkCopyRecord& note) { note.workCopy.clear(); }); }, Start::ContinueLeftWorkCopy,
         {"saved"}, "cannot be read: it names no work copy"},
        {"the disk file was removed", [&] { std::filesystem::remove(DiskPath()); }, Start::ContinueLeftWorkCopy, {},
         "is not continued: the disk file was changed since it was saved"},
        {"the note is none of ours", [&] { std::ofstream(NotePath()) << "boot x\nsomething else\n"; },
         Start::ContinueLeftWorkCopy, {"saved"}, "cannot be read: a line it does not know"},
        {"the work copy is damaged",
         [&] {
             std::fstream copy(WorkPath(), std::ios::in | std::ios::out | std::ios::binary);
             copy.seekp(4096);
             const std::string garbage(4096, '\x5a');
             copy.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
         },
         Start::ContinueLeftWorkCopy, {"saved"}, "is not continued: it is damaged"},
        {"the work copy is gone", [&] { std::filesystem::remove(WorkPath()); }, Start::ContinueLeftWorkCopy,
         {"saved"}, "is not continued: it is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(DiskFolder());
        std::filesystem::remove_all(RunDirectory());
        SetUp();
        LeaveUnsavedWorkCopy();
        c.after();
        LogCapture log;
        auto db = std::make_unique<SqlDb>(c.named.empty() ? DiskPath() : c.named, RunDirectory(), c.start);
        ASSERT_TRUE(db->IsOpen());
        if (c.rows.empty()) {
            EXPECT_TRUE(Column(*db, "SELECT name FROM sqlite_master WHERE name = 't';").empty());
        } else {
            EXPECT_EQ(Column(*db, "SELECT a FROM t ORDER BY a;"), c.rows);
        }
        if (*c.said != '\0') {
            EXPECT_TRUE(log.Contains(c.said)) << "not said: " << c.said;
        } else {
            EXPECT_FALSE(log.Contains("work copy ["));
        }
        // A continued copy lacks in the disk file what it holds since: the next save writes it.
        EXPECT_EQ(db->IsDirty(), c.rows.size() == 2);
        EXPECT_EQ(db->Save(false), SQLITE_OK);
        EXPECT_EQ(db->IsDirty(), false);
    }
}

// A server that ended with every write in the disk file leaves no note: the
// next start loads the disk file, which may have been changed meanwhile.
TEST_F(SqlDbContinuationTest, AServerThatEndsWithEverythingSavedLeavesTheDiskFileToTheNextStart) {
    {
        auto db = Open(Start::LoadDiskFile);
        ASSERT_TRUE(Execute(*db, "CREATE TABLE t (a TEXT);"));
        ASSERT_TRUE(Execute(*db, "INSERT INTO t VALUES ('saved');"));
        ASSERT_EQ(db->Save(true), SQLITE_OK);
    }
    EXPECT_FALSE(std::filesystem::exists(NotePath()));
    LogCapture log;
    auto db = Open(Start::ContinueLeftWorkCopy);
    EXPECT_EQ(Column(*db, "SELECT a FROM t;"), std::vector<std::string>{"saved"});
    EXPECT_FALSE(db->IsDirty());
    EXPECT_FALSE(log.Contains("work copy ["));
}

// From a start on, stats says when the disk file was last saved: its
// modification time, whether the start loads it or continues a left copy;
// how a save ended is said once this run saved.
TEST_F(SqlDbContinuationTest, AStartSaysTheDiskFilesLastSaveAsItsModificationTime) {
    {
        auto db = Open(Start::LoadDiskFile);
        ASSERT_TRUE(Execute(*db, "CREATE TABLE t (a TEXT);"));
        ASSERT_TRUE(Execute(*db, "INSERT INTO t VALUES ('saved');"));
        ASSERT_EQ(db->Save(true), SQLITE_OK);
    }
    const struct timeval written[2] = {{1772600767, 0}, {1772600767, 0}};  // 2026-03-04T05:06:07Z
    ASSERT_EQ(utimes(DiskPath().c_str(), written), 0);
    {
        auto db = Open(Start::LoadDiskFile);
        EXPECT_EQ(db->LastSaves().savedAt, "2026-03-04T05:06:07Z");
        EXPECT_EQ(db->LastSaves().lastSave, "");
        ASSERT_TRUE(Execute(*db, "INSERT INTO t VALUES ('unsaved');"));
    }
    auto db = Open(Start::ContinueLeftWorkCopy);
    EXPECT_EQ(Column(*db, "SELECT a FROM t;"), (std::vector<std::string>{"saved", "unsaved"}));
    EXPECT_EQ(db->LastSaves().savedAt, "2026-03-04T05:06:07Z");
    EXPECT_EQ(db->LastSaves().lastSave, "");
}

// ---- Servers killed at any moment ----

// A child process stores rows one after the other, each told to the parent
// once its statement returned (acknowledged), while another thread saves
// over and over, pausing at random moments of each save; the parent kills it
// at a seeded moment. Then the parent starts as the next server does and
// checks that every acknowledged row is there. Rounds follow one another on
// the same files, as restarts of one gateway do.
class KilledServer {
public:
    KilledServer(const std::string& diskPath, const std::string& runDirectory, uint32_t seed)
        : diskPath_(diskPath), runDirectory_(runDirectory), random_(seed) {}

    // One round: a server killed `killAfterMs` after it stored its first
    // row. The rows it acknowledged.
    std::set<int64_t> RunAndKill(uint32_t killAfterMs) {
        int32_t acknowledgements[2];
        if (pipe(acknowledgements) != 0) return {};
        const uint32_t childSeed = static_cast<uint32_t>(random_());
        const pid_t child = fork();
        if (child == 0) {
            close(acknowledgements[0]);
            Serve(acknowledgements[1], childSeed);
            _exit(0);
        }
        close(acknowledgements[1]);
        std::set<int64_t> acknowledged;
        int64_t id = 0;
        // The first row says the server serves; the kill comes after it.
        if (read(acknowledgements[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) acknowledged.insert(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        kill(child, SIGKILL);
        int32_t status = 0;
        waitpid(child, &status, 0);
        while (read(acknowledgements[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) acknowledged.insert(id);
        close(acknowledgements[0]);
        return acknowledged;
    }

private:
    // The child: stores rows until it is killed.
    void Serve(int32_t acknowledgements, uint32_t seed) {
        VDR::Logger::setup(VDR::Logger::PRINT_NONE, "");
        SqlDb db(diskPath_, runDirectory_, Start::ContinueLeftWorkCopy);
        Execute(db, "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, pad BLOB);");
        std::vector<std::string> last = Column(db, "SELECT coalesce(max(id), 0) FROM t;");
        int64_t next = last.empty() ? 1 : std::stoll(last[0]) + 1;
        std::thread saver([&db, seed] {
            std::mt19937 random(seed);
            for (;;) {
                // Pauses inside the save (after its view is fixed, between
                // its pages) widen the moments a kill can meet.
                db.Save(false, [&random] {
                    if (random() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                    return false;
                });
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
            }
        });
        saver.detach();
        for (;; ++next) {
            SqlDb::Client client(&db);
            if (client.Execute("INSERT INTO t VALUES (?, randomblob(?));", false,
                               {SqlValue(next), SqlValue(static_cast<int64_t>(200 + next % 2800))}) &&
                write(acknowledgements, &next, sizeof next) != static_cast<ssize_t>(sizeof next))
                return;
        }
    }

    std::string diskPath_;
    std::string runDirectory_;
    std::mt19937 random_;
};

class KilledServerTest : public SqlDbContinuationTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(KilledServerTest, EveryRowAKilledServerAcknowledgedIsKeptByTheNext) {
    constexpr int32_t Rounds = 8;
    const uint32_t seed = GetParam();
    std::mt19937 random(seed);
    KilledServer server(DiskPath(), RunDirectory(), seed);
    std::set<int64_t> acknowledged;
    for (int32_t round = 1; round <= Rounds; ++round) {
        const uint32_t killAfterMs = 5 + random() % 200;
        const std::set<int64_t> now = server.RunAndKill(killAfterMs);
        ASSERT_FALSE(now.empty()) << "seed " << seed << " round " << round << ": the server stored nothing";
        acknowledged.insert(now.begin(), now.end());

        auto next = Open(Start::ContinueLeftWorkCopy);
        ASSERT_TRUE(next->IsOpen()) << "seed " << seed << " round " << round;
        EXPECT_EQ(Column(*next, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"})
            << "seed " << seed << " round " << round;
        std::set<int64_t> kept;
        for (const std::string& id : Column(*next, "SELECT id FROM t;")) kept.insert(std::stoll(id));
        std::vector<int64_t> lost;
        for (int64_t id : acknowledged)
            if (kept.count(id) == 0) lost.push_back(id);
        ASSERT_TRUE(lost.empty()) << "seed " << seed << " round " << round << " (killed after " << killAfterMs
                                  << " ms): " << lost.size() << " acknowledged rows lost, the first " << lost.front();
        const std::vector<std::string> beside = FolderEntries(DiskFolder());
        EXPECT_EQ(beside, std::vector<std::string>{"disk.db"}) << "seed " << seed << " round " << round;
        // The next round's server continues from here; now and then this one
        // saves first, as a server that ran for a while does.
        if (random() % 3 == 0) {
            ASSERT_EQ(next->Save(false), SQLITE_OK);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KilledServerTest, ::testing::Range(1u, 9u));

}  // namespace
