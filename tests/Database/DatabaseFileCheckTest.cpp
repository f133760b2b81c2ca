#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Database/DatabaseFileCheck.h"
#include "Database/SqlDb.h"
#include "DatabaseTestSupport.h"
#include "Support/TempDir.h"

namespace {

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Public: the table of cases below builds its files through the fixture.
class DatabaseFileCheckTest : public ::testing::Test {
public:
    std::string Path() const { return temp.Path() + "/disk.db"; }

    // A database of a few pages: table `t` with an index, and free pages
    // left by a table dropped again.
    void WriteDatabase() const {
        BuildDatabase(Path(),
                      "CREATE TABLE t (a TEXT); CREATE INDEX t_a ON t (a); WITH RECURSIVE n(i) AS (SELECT 1 "
                      "UNION ALL SELECT i + 1 FROM n WHERE i < 200) INSERT INTO t SELECT printf('%0100d', i) FROM n;"
                      "CREATE TABLE spare (b TEXT); INSERT INTO spare SELECT a FROM t; DROP TABLE spare;");
    }

    // The root page of table or index `name`.
    uint32_t RootPage(const std::string& name) const {
        return static_cast<uint32_t>(std::stoul(
            SqliteCli(temp.Path(), Path(), "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "';")));
    }

    // The first trunk page of the free page list (file header, offset 32).
    uint32_t FreeListPage() const {
        const std::string header = Bytes(Path()).substr(32, 4);
        return BytesToU32(header);
    }

    // Overwrites `count` bytes at `offset` with `byte`.
    void Overwrite(uint64_t offset, size_t count, char byte) const {
        std::fstream file(Path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        const std::string bytes(count, byte);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Overwrites page `page` (from 1) of the file.
    void DamagePage(uint32_t page, char byte = 'Z') const {
        Overwrite(static_cast<uint64_t>(page - 1) * PageSize, PageSize, byte);
    }
    // Replaces the first `from` in the file by `to` (of the same length).
    void ReplaceText(const std::string& from, const std::string& to) const {
        const size_t at = Bytes(Path()).find(from);
        ASSERT_NE(at, std::string::npos);
        std::fstream file(Path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file.write(to.data(), static_cast<std::streamsize>(to.size()));
    }

    static uint32_t BytesToU32(const std::string& bytes) {
        uint32_t value = 0;
        for (char byte : bytes) value = (value << 8) | static_cast<uint8_t>(byte);
        return value;
    }

    static constexpr uint32_t PageSize = 4096;
    TempDir temp;
};

// Damage of every kind is found by the load and the work copy's quick check;
// a damaged file leaves the work copy closed (nothing can save over it) and
// is never written to. Whole files, missing and empty ones included, open.
TEST_F(DatabaseFileCheckTest, LoadRefusesEveryKindOfDamageAndLeavesTheFileAsItIs) {
    using Test = DatabaseFileCheckTest;
    struct Case {
        const char* name;
        // The database of WriteDatabase first, then `change`.
        bool fromDatabase;
        void (*change)(const Test&);
        bool whole;
    };
    const Case cases[] = {
        {"missing", false, [](const Test&) {}, true},
        {"empty", false, [](const Test& test) { std::ofstream(test.Path()); }, true},
        {"whole", true, [](const Test&) {}, true},
        {"table page", true, [](const Test& test) { test.DamagePage(test.RootPage("t")); }, false},
        {"table page zeroed", true, [](const Test& test) { test.DamagePage(test.RootPage("t"), 0); }, false},
        {"index page", true, [](const Test& test) { test.DamagePage(test.RootPage("t_a")); }, false},
        {"free page list", true, [](const Test& test) { test.DamagePage(test.FreeListPage()); }, false},
        {"schema text", true,
         [](const Test& test) { test.ReplaceText("CREATE TABLE t (a TEXT)", "CREATE TABLE t (a TEXT("); }, false},
        {"cut short", true, [](const Test& test) { std::filesystem::resize_file(test.Path(), 3 * PageSize); }, false},
        {"header", true, [](const Test& test) { test.Overwrite(0, 16, 'Z'); }, false},
        {"page size", true, [](const Test& test) { test.Overwrite(16, 2, 3); }, false},
        {"no database", false, [](const Test& test) { std::ofstream(test.Path()) << std::string(8192, 'g'); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path());
        if (c.fromDatabase) WriteDatabase();
        c.change(*this);
        const std::string before = Bytes(Path());
        {
            SqlDb db(Path(), temp.Path());
            EXPECT_EQ(db.IsOpen(), c.whole);
            EXPECT_EQ(db.DamagedFileProblem().empty(), c.whole) << db.DamagedFileProblem();
            if (!c.whole) {
                SqlDb::Client client(&db);
                client.Execute("CREATE TABLE written (a TEXT);", false);
                EXPECT_EQ(db.Save(true), SQLITE_OK);
            }
        }
        if (!c.whole) {
            EXPECT_EQ(Bytes(Path()), before);
        }
    }
}

// A disk file that cannot be read for another reason (here a folder in its
// place) fails its load, but is not called damaged: nothing is kept of it.
TEST_F(DatabaseFileCheckTest, UnreadableFileIsNotCalledDamaged) {
    std::filesystem::create_directories(Path());
    SqlDb db(Path(), temp.Path());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.DamagedFileProblem(), "");
}

// A save killed halfway leaves a hot journal beside the file: the load rolls
// it back first, so the file is whole and holds what it held before.
TEST_F(DatabaseFileCheckTest, SaveKilledHalfwayIsRolledBackByTheLoad) {
    WriteDatabase();
    const std::string saved = Bytes(Path());
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // A small page cache spills the changed pages into the file before
        // the commit; the process then dies with the transaction open.
        sqlite3* db = nullptr;
        sqlite3_open(Path().c_str(), &db);
        sqlite3_exec(db, "PRAGMA cache_size = 1; BEGIN; UPDATE t SET a = upper(hex(randomblob(50)));", nullptr,
                     nullptr, nullptr);
        _exit(std::filesystem::exists(Path() + "-journal") ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no journal left";
    ASSERT_NE(Bytes(Path()), saved) << "no change reached the file";

    SqlDb db(Path(), temp.Path());
    EXPECT_TRUE(db.IsOpen()) << db.DamagedFileProblem();
    SqlDb::Client client(&db);
    ASSERT_TRUE(client.Execute("SELECT count(*) FROM t WHERE a GLOB '0*';", true));
    ASSERT_TRUE(client.Next());
    EXPECT_EQ(client.GetItem(0), "200");
}

// The copy has the file's bytes; the same copy is reused, a different file of
// that name gets the next name; the file itself is not touched.
TEST_F(DatabaseFileCheckTest, KeptCopyNeverReplacesAnotherFile) {
    const std::string damaged(8192, 'g');
    temp.Write("disk.db", damaged);
    std::string error;
    EXPECT_EQ(DatabaseFileCheck::KeepCopy(Path(), error), Path() + ".damaged");
    EXPECT_EQ(DatabaseFileCheck::KeepCopy(Path(), error), Path() + ".damaged");
    EXPECT_FALSE(std::filesystem::exists(Path() + ".damaged.2"));

    const std::string other(100, 'o');
    temp.Write("disk.db", other);
    EXPECT_EQ(DatabaseFileCheck::KeepCopy(Path(), error), Path() + ".damaged.2");
    EXPECT_EQ(Bytes(Path() + ".damaged"), damaged);
    EXPECT_EQ(Bytes(Path() + ".damaged.2"), other);
    EXPECT_EQ(Bytes(Path()), other);
    EXPECT_FALSE(std::filesystem::exists(Path() + ".damaged.2.tmp"));
}

}  // namespace
