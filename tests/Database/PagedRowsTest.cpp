// A listing's rows read a window of keys at a time: every row in key order,
// up or down, across gaps and the ends of the key range, filtered; and while
// rows come and go between reads, each row there throughout read once and
// none twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Database/PagedRows.h"
#include "Database/RowReading.h"
#include "Support/TempDir.h"

namespace {

constexpr int64_t KeyMax = std::numeric_limits<int64_t>::max();
constexpr int64_t KeyMin = std::numeric_limits<int64_t>::min();
constexpr int64_t Page = PagedRows::PageKeys;

// One row of the test table: its key and whether it is "kept" (the filter).
struct ItemRow {
    ItemRow() = default;
    explicit ItemRow(SqlDb::Client& reader) {
        if (!reader.Next()) return;
        id = RowReading::Signed(reader.GetItem(0));
        kept = reader.GetItem(1) == "1";
    }

    int64_t id = -1;
    bool kept = false;
};

class PagedRowsTest : public ::testing::Test {
protected:
    PagedRowsTest() : db_(std::make_unique<SqlDb>(temp_.Path() + "/disk.db", temp_.Path())) {
        Run("CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, kept INTEGER);");
    }

    void Run(const std::string& sql, const SqlParams& params = SqlParams()) {
        SqlDb::Client client(db_.get());
        ASSERT_TRUE(client.Execute(sql, false, params)) << sql;
    }
    void Insert(int64_t id) {
        Run("INSERT INTO items (id, kept) VALUES (?, ?);", {id, static_cast<int32_t>(Kept(id))});
    }
    void Delete(int64_t id) { Run("DELETE FROM items WHERE id = ?;", {id}); }
    // Whether the filter keeps the row `id`.
    static bool Kept(int64_t id) { return id % 3 != 0; }

    static PagedSelect Select(bool newestFirst, bool filtered) {
        return PagedSelect("items", "SELECT items.id, items.kept FROM items", filtered ? "kept = 1" : "",
                           newestFirst);
    }

    std::vector<int64_t> ReadAll(const PagedSelect& select) {
        PagedRows rows(*db_, select);
        std::vector<int64_t> read;
        ItemRow row;
        while (rows.Read(row)) read.push_back(row.id);
        return read;
    }

    TempDir temp_;
    std::unique_ptr<SqlDb> db_;
};

TEST_F(PagedRowsTest, ReadsEveryRowInKeyOrderAcrossGapsAndTheEndsOfTheKeyRange) {
    std::vector<int64_t> dense;
    for (int64_t id = 1; id <= 3 * Page + 5; ++id) dense.push_back(id);
    const struct {
        const char* name;
        std::vector<int64_t> keys;
    } cases[] = {
        {"no rows", {}},
        {"one row", {7}},
        {"three pages and some", dense},
        {"a page's last and the next one's first", {Page, Page + 1, 2 * Page, 2 * Page + 1}},
        {"gaps wider than a page", {1, 2, 5 * Page, 5 * Page + 3, 1000000, 1000001}},
        {"the ends of the key range", {KeyMin, KeyMin + 1, -1, 0, 1, KeyMax - Page, KeyMax - 1, KeyMax}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run("DELETE FROM items;");
        for (int64_t id : c.keys) Insert(id);
        for (bool newestFirst : {false, true}) {
            for (bool filtered : {false, true}) {
                SCOPED_TRACE(std::string(newestFirst ? "down" : "up") + (filtered ? ", filtered" : ""));
                std::vector<int64_t> expected;
                for (int64_t id : c.keys)
                    if (!filtered || Kept(id)) expected.push_back(id);
                if (newestFirst) std::reverse(expected.begin(), expected.end());
                EXPECT_EQ(ReadAll(Select(newestFirst, filtered)), expected);
            }
        }
    }
}

TEST_F(PagedRowsTest, StatementThatFailsEndsTheWalkWithNoRow) {
    for (int64_t id = 1; id <= 10; ++id) Insert(id);
    EXPECT_TRUE(ReadAll(PagedSelect("items", "SELECT items.id, items.kept FROM items", "no_such_column = 1")).empty());
    EXPECT_TRUE(ReadAll(PagedSelect("no_such_table", "SELECT id FROM no_such_table")).empty());
}

// Rows inserted and deleted between reads, ahead of the walk and behind it,
// by seeded chance: a row there from the walk's start to its end is read
// once, a row comes at most once, and only rows that were there at some
// point come, in key order.
TEST_F(PagedRowsTest, RowsThereThroughoutAreReadOnceWhileRowsComeAndGo) {
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        for (bool newestFirst : {false, true}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (newestFirst ? ", down" : ", up"));
            std::mt19937 random(seed);
            Run("DELETE FROM items;");
            std::set<int64_t> present;
            for (int64_t id = 1; id <= 6 * Page; ++id) {
                if (random() % 4 == 0) continue;
                Insert(id);
                present.insert(id);
            }
            std::set<int64_t> ever = present;
            std::set<int64_t> throughout = present;
            std::map<int64_t, uint32_t> times;
            std::vector<int64_t> order;
            PagedRows rows(*db_, Select(newestFirst, false));
            ItemRow row;
            while (rows.Read(row)) {
                ++times[row.id];
                order.push_back(row.id);
                for (uint32_t change = random() % 3; change > 0; --change) {
                    const int64_t id = 1 + static_cast<int64_t>(random() % (7 * Page));
                    if (present.count(id) > 0) {
                        Delete(id);
                        present.erase(id);
                        throughout.erase(id);
                    } else {
                        Insert(id);
                        present.insert(id);
                        ever.insert(id);
                    }
                }
            }
            for (int64_t id : throughout) EXPECT_EQ(times[id], 1u) << "row " << id << " there throughout";
            for (const auto& [id, count] : times) {
                EXPECT_LE(count, 1u) << "row " << id;
                EXPECT_EQ(ever.count(id), 1u) << "row " << id << " never there";
            }
            for (size_t i = 1; i < order.size(); ++i)
                EXPECT_EQ(newestFirst, order[i] < order[i - 1]) << "rows " << order[i - 1] << ", " << order[i];
            if (HasFailure()) {
                std::printf("failing seed %u\n", seed);
                return;
            }
        }
    }
}

}  // namespace
