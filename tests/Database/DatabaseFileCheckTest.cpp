#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Database/DatabaseFileCheck.h"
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

    // A database of a few pages with rows in table `t`.
    void WriteDatabase() const {
        SqliteCli(temp.Path(), Path(),
                  "CREATE TABLE t (a TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                  "WHERE i < 200) INSERT INTO t SELECT printf('%0100d', i) FROM n;");
    }

    // Overwrites page `page` (from 1) of the file with bytes of no b-tree page.
    void DamagePage(uint32_t page) const {
        std::fstream file(Path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(page - 1) * 4096);
        const std::string garbage(4096, 'Z');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }

    TempDir temp;
};

TEST_F(DatabaseFileCheckTest, OnlyDamagedFilesAreNotWhole) {
    struct Case {
        const char* name;
        void (*make)(const DatabaseFileCheckTest&);
        bool whole;
    };
    const Case cases[] = {
        {"missing", [](const DatabaseFileCheckTest&) {}, true},
        {"empty", [](const DatabaseFileCheckTest& test) { std::ofstream(test.Path()); }, true},
        {"whole", [](const DatabaseFileCheckTest& test) { test.WriteDatabase(); }, true},
        {"table page damaged",
         [](const DatabaseFileCheckTest& test) {
             test.WriteDatabase();
             test.DamagePage(2);
         },
         false},
        {"not a database",
         [](const DatabaseFileCheckTest& test) { std::ofstream(test.Path()) << std::string(8192, 'g'); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path());
        c.make(*this);
        const DatabaseFileCheck::Outcome outcome = DatabaseFileCheck::Check(Path());
        EXPECT_EQ(outcome.whole, c.whole);
        EXPECT_EQ(outcome.problem.empty(), c.whole) << outcome.problem;
    }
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
