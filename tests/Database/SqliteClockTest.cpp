#include <gtest/gtest.h>

#include "Database/SqlDb.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

namespace {

std::string SqlNow(SqlDb& db) {
    SqlDb::Client client(&db);
    EXPECT_TRUE(client.Execute("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now');", true));
    return client.Next() ? client.GetItem(0) : "";
}

// Dates the SQL text writes with 'now' (the schema's creation dates) follow
// the clock seam, also where a 32-bit time_t ends.
TEST(SqliteClockTest, SqlNowIsTheClockSeamsRealtimePast2038) {
    struct Case {
        uint64_t unixUs;
        const char* expected;
    } cases[] = {
        {1700000000000000ULL, "2023-11-14T22:13:20.000Z"},
        {2147483647999000ULL, "2038-01-19T03:14:07.999Z"},
        {2147483648000000ULL, "2038-01-19T03:14:08.000Z"},
        {2214131696789999ULL, "2040-02-29T12:34:56.789Z"},
        {4294967296000000ULL, "2106-02-07T06:28:16.000Z"},
    };
    ManualClock clock;
    TempDir temp;
    SqlDb db(temp.Path() + "/disk.db", temp.Path());
    for (const Case& c : cases) {
        clock.SetUnixUs(c.unixUs);
        EXPECT_EQ(SqlNow(db), c.expected) << c.unixUs;
    }
}

}  // namespace
