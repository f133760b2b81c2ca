// The console's success replies after a database write of the command failed:
// nothing is acknowledged that was not stored.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "Console/Replies.h"
#include "Database/SqlDb.h"
#include "Support/TempDir.h"

namespace {

// A work copy that cannot grow: an insert of a large value fails for want of
// storage, as on a full run folder.
class FullWorkCopy {
public:
    FullWorkCopy() : db_(folder_.Path() + "/disk.db", folder_.Path()) {
        SqlDb::Client client(&db_);
        client.Execute("CREATE TABLE t (a TEXT);", false);
        client.Execute("PRAGMA max_page_count = 2;", true);
    }
    bool Write() {
        SqlDb::Client client(&db_);
        return client.Execute("INSERT INTO t VALUES (hex(randomblob(20000)));", false);
    }

private:
    TempDir folder_;
    SqlDb db_;
};

std::string ReplyOf(const std::function<void()>& reply) {
    testing::internal::CaptureStdout();
    reply();
    return testing::internal::GetCapturedStdout();
}

TEST(RepliesTest, SuccessRepliesAfterAFailedWriteOfTheCommandBecomeFailures) {
    const std::string notStored = "{\"message\":\"Database write failed, the change is not stored\",\"status\":\"fail\"}\n";
    Json::Value listing(Json::objectValue);
    listing["status"] = "success";
    listing["id"] = 7;
    struct Case {
        const char* name;
        std::function<void()> reply;
        std::string stored;
        std::string failed;
    };
    const Case cases[] = {
        {"success", [] { ReplySuccess(); }, "{\"status\":\"success\"}\n", notStored},
        {"success object", [&listing] { ReplyJson(listing); }, "{\"id\":7,\"status\":\"success\"}\n", notStored},
        {"ok", [] { ReplyOk(); }, "OK\r\n", "ERROR\r\n"},
        {"failure", [] { ReplyFail("no such device"); }, "{\"message\":\"no such device\",\"status\":\"fail\"}\n",
         "{\"message\":\"no such device\",\"status\":\"fail\"}\n"},
    };
    FullWorkCopy full;
    for (const Case& c : cases) {
        {
            CommandWrites command;
            // Another thread's failed write is not this command's.
            std::thread([&full] { EXPECT_FALSE(full.Write()); }).join();
            EXPECT_EQ(ReplyOf(c.reply), c.stored) << c.name;
            EXPECT_FALSE(full.Write());
            EXPECT_EQ(ReplyOf(c.reply), c.failed) << c.name;
        }
        // The next command starts afresh.
        CommandWrites next;
        EXPECT_EQ(ReplyOf(c.reply), c.stored) << c.name;
    }
}

}  // namespace
