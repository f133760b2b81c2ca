/*
 * Checks how LoraDatabase::InstallReceived combines a peer node's database file with this node's.
 * Each test builds two databases: the fixture's db and a second LoraDatabase in a peer subfolder.
 * It writes joins, nonces, queued downlinks, unsent-accept marks or join-accept windows into them,
 * backs the peer up to disk and copies its file to received.db, then installs that file and reads
 * the result back with SQL. Merging (keepOwnRows true) must leave one session per device and per
 * DevAddr. Taking the file as it is must replace this node's rows. A refused file must leave this
 * node's database in use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "Database/DatabaseMerge.h"
#include "DatabaseFixture.h"
#include "Support/ManualClock.h"

namespace {

// Every join uses these same join and application EUIs; only the device EUI, DevAddr, key and
// numbers differ between joins.
const Lora::EUI kJoinEui(std::string("00-aa-00-00-00-00-00-01"));
const Lora::EUI kAppEui(std::string("70-b3-d5-7e-d0-00-00-02"));
// The expected rows below spell device EUIs and keys exactly as these strings, so the merged
// output is compared against them character for character.
const char* const A = "000000000000000a";
const char* const B = "000000000000000b";
const char* const K1 = "11111111111111111111111111111111";
const char* const K2 = "22222222222222222222222222222222";
// T1 is sixty seconds after T0, so whenever two joins are compared by time the one at T1 is the
// later.
constexpr uint64_t T0 = 1700000000;
constexpr uint64_t T1 = T0 + 60;

// One join of a device as a node stores it, at `joinedAt` (Unix seconds).
// Both session keys are `key`.
struct Joined {
    const char* eui;
    // Two devices given the same value here set up the DevAddr conflict cases.
    uint32_t devAddr;
    const char* key;
    uint64_t joinedAt;
    // devNonce and joinNonce are stored through SaveNonces and come back as the last two columns
    // of kDevices.
    uint32_t devNonce;
    uint32_t joinNonce;
    // up and down are the uplink and network downlink counters stored with the session, the fourth
    // and fifth columns of kDevices.
    uint32_t up;
    uint32_t down;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Truncating makes sure a shorter file fully replaces a longer one written earlier under the
    // same name.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every device with its session and nonces: eui|DevAddr|AppSKey|up|down|DevNonce|JoinNonce.
constexpr const char* kDevices =
    "SELECT d.device_eui, s.dev_addr, s.app_senc_key, s.up_counter, s.nwk_down_counter, n.nonce, n.app_nonce "
    "FROM end_devices d LEFT JOIN sessions s ON s.device_id = d.id LEFT JOIN nonces n ON n.device_id = d.id "
    "ORDER BY d.device_eui, s.id;";

// This node's database (`db`) and the peer's (`peer`), each with its own
// work copy; the peer's is handed over as a received file next to ours.
class DatabaseMergeTest : public DatabaseFixture {
protected:
    // Building both paths from temp.Path() in the initializer list is valid because temp belongs
    // to the base fixture, which is constructed first.
    DatabaseMergeTest() : peerFolder(temp.Path() + "/peer"), received(temp.Path() + "/received.db") {
        mkdir(peerFolder.c_str(), 0700);
    }

    // A peer with a database of its own, new.
    void NewPeer() {
        // The old peer is released before its file is removed, so nothing holds that file and
        // OpenPeer starts a new, empty database.
        peer.reset();
        std::remove((peerFolder + "/disk.db").c_str());
        OpenPeer();
    }
    void OpenPeer() {
        // The peer gets its own folder as the second argument, so its work copy stays apart from
        // this node's.
        peer = std::make_unique<LoraDatabase>(peerFolder + "/disk.db", peerFolder);
        peer->Initialize();
    }
    // The peer starts as a copy of this node's database (the two share what
    // was synchronised last).
    void ForkPeer() {
        // Backup(true) writes this node's work copy to disk.db first, so the copied file holds
        // every write made so far.
        ASSERT_EQ(db->Backup(true), SQLITE_OK);
        WriteFile(peerFolder + "/disk.db", ReadFile(temp.Path() + "/disk.db"));
        OpenPeer();
    }
    void Join(LoraDatabase& database, const Joined& join) {
        // The clock lives only for this call, so each join is made under the time its own joinedAt
        // gives.
        ManualClock clock(1000000, join.joinedAt * 1000000);
        const Lora::EUI eui{std::string(join.eui)};
        const Lora::CypherKey key{std::string(join.key)};
        ASSERT_TRUE(database.AddDeviceSession(join.devAddr, eui, kJoinEui, kAppEui, 0x13, key, key, join.up,
                                              join.down, "", "", ""));
        ASSERT_TRUE(database.SaveNonces(eui, join.devNonce, join.joinNonce));
        // A failing ASSERT here returns only from Join; the caller's loop still runs, with the
        // failure recorded.
        ASSERT_TRUE(database.SetSessionJoinInfo(eui, kAppEui, kJoinEui, 0));
    }
    int64_t Queue(LoraDatabase& database, const char* eui, const char* data) {
        Json::Value downlink(Json::objectValue);
        downlink["deveui"] = eui;
        downlink["data_size"] = 2;
        downlink["data"] = data;
        // QueueDownlink's result is the id of the queued row; the tests require it to be positive.
        return database.QueueDownlink(downlink);
    }
    void SendPeer() {
        // The installing side reads only the copied file, so the peer's work copy must be backed
        // up before the copy is made.
        ASSERT_EQ(peer->Backup(true), SQLITE_OK);
        WriteFile(received, ReadFile(peerFolder + "/disk.db"));
    }
    bool Install(bool keepOwnRows) {
        // why is cleared so that any reason it holds afterwards comes from this install alone.
        why.clear();
        return db->InstallReceived(received, keepOwnRows, why);
    }

    std::string peerFolder;
    std::string received;
    std::string why;
    std::unique_ptr<LoraDatabase> peer;
};

TEST_F(DatabaseMergeTest, EachDeviceKeepsTheSessionOfItsLaterJoinAndNothingOnlyOneSideHolds) {
    struct Case {
        const char* name;
        std::vector<Joined> own;
        std::vector<Joined> peer;
        std::vector<std::string> merged;
    };
    const std::string k1 = K1;
    const std::string k2 = K2;
    // Worked example of the counter case: the session is identical on both sides (DevAddr 101, K1,
    // T0). This node has up 10 and down 3; the peer has up 7 and down 5. The merge keeps 10 and 5,
    // giving "...|10|5|7|3". In the DevAddr 120 cases the losing device keeps its nonces but no
    // session, so the LEFT JOINs give empty session columns, as in "B|||||2|2".
    const Case cases[] = {
        {"a device only one side holds is kept",
         {{A, 101, K1, T0, 1, 1, 5, 2}},
         {{B, 102, K2, T0, 1, 1, 3, 4}},
         {std::string(A) + "|101|" + k1 + "|5|2|1|1", std::string(B) + "|102|" + k2 + "|3|4|1|1"}},
        {"one session: the higher of each counter",
         {{A, 101, K1, T0, 7, 3, 10, 3}},
         {{A, 101, K1, T0, 7, 3, 7, 5}},
         {std::string(A) + "|101|" + k1 + "|10|5|7|3"}},
        {"this node's join later: its session, the higher join nonce",
         {{A, 111, K1, T1, 9, 4, 1, 1}},
         {{A, 112, K2, T0, 8, 5, 50, 60}},
         {std::string(A) + "|111|" + k1 + "|1|1|9|5"}},
        {"the received join later: its session, the higher join nonce",
         {{A, 111, K1, T0, 9, 5, 50, 60}},
         {{A, 112, K2, T1, 8, 4, 1, 1}},
         {std::string(A) + "|112|" + k2 + "|1|1|8|5"}},
        {"joins in the same second: the one with more joins",
         {{A, 111, K1, T0, 9, 6, 0, 0}},
         {{A, 112, K2, T0, 8, 5, 0, 0}},
         {std::string(A) + "|111|" + k1 + "|0|0|9|6"}},
        {"one DevAddr for two devices: this node's later join keeps it",
         {{A, 120, K1, T1, 1, 1, 0, 0}},
         {{B, 120, K2, T0, 2, 2, 0, 0}},
         {std::string(A) + "|120|" + k1 + "|0|0|1|1", std::string(B) + "|||||2|2"}},
        {"one DevAddr for two devices: the received later join keeps it",
         {{A, 120, K1, T0, 1, 1, 0, 0}},
         {{B, 120, K2, T1, 2, 2, 0, 0}},
         {std::string(A) + "|||||1|1", std::string(B) + "|120|" + k2 + "|0|0|2|2"}},
    };
    // In "this node's join later", this node's T1 session (111, K1, up 1, down 1) wins over the
    // peer's T0 one. The join nonce, however, is the higher of 4 and 5, so the expected row ends
    // "|9|5".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This node's tables are emptied and a new peer is made for each case, so no case sees
        // rows from the one before.
        Exec("DELETE FROM end_devices; DELETE FROM sessions; DELETE FROM nonces;");
        NewPeer();
        // Every DevAddr used on either side is collected, including those of losing sessions, to
        // check the in-memory DevAddr set afterwards.
        std::set<uint32_t> addresses;
        for (const Joined& join : c.own) {
            Join(*db, join);
            addresses.insert(join.devAddr);
        }
        for (const Joined& join : c.peer) {
            Join(*peer, join);
            addresses.insert(join.devAddr);
        }
        SendPeer();
        // The peer is released once its file has been copied; the install works from received.db
        // alone.
        peer.reset();
        ASSERT_TRUE(Install(true)) << why;
        EXPECT_EQ(Rows(kDevices), c.merged);
        // Grouping sessions by device_id, then by dev_addr, and taking the largest group size
        // gives "1" only when no device and no DevAddr has two sessions; every case keeps at least
        // one session, so a row always exists.
        for (const char* key : {"device_id", "dev_addr"})
            EXPECT_EQ(Row(std::string("SELECT COUNT(*) FROM sessions GROUP BY ") + key + " ORDER BY 1 DESC LIMIT 1;"),
                      "1")
                << "sessions per " << key;
        const StoredDevAddrs* stored = db->GetStoredDevAddrs();
        ASSERT_NE(stored, nullptr);
        for (uint32_t address : addresses) {
            const bool inMerged = Row("SELECT COUNT(*) FROM sessions WHERE dev_addr = ?;", {address}) == "1";
            // GetStoredDevAddrs must agree with the merged table both ways: an address of a
            // dropped session must no longer be held, and an address of a kept one must be.
            EXPECT_EQ(stored->Holds(address), inMerged) << address;
        }
    }
}

// A session whose join accept never went out (too late for the device's
// windows) is one the device does not hold: it ranks below a session whose
// accept went out, however much later its join. A side without the table of
// marks (a database of the last version) marks nothing.
TEST_F(DatabaseMergeTest, AJoinWhoseAcceptNeverWentOutRanksBelowOneThatDid) {
    // In the first case this node's later T1 join is marked unsent, and the peer has no marks
    // table. The peer's T0 session therefore wins with its counters 3 and 4 and DevNonce 8, while
    // the join nonce is the higher of 6 and 5, giving "...|3|4|8|6".
    struct Mark {
        const char* eui;
        const char* key;
    };
    struct Case {
        const char* name;
        std::vector<Joined> own;
        std::vector<Mark> ownMarks;
        bool ownOfLastVersion;
        std::vector<Joined> peer;
        std::vector<Mark> peerMarks;
        bool peerOfLastVersion;
        std::vector<std::string> merged;
        std::vector<std::string> marks;
    };
    const std::string k1 = K1;
    const std::string k2 = K2;
    const Case cases[] = {
        {"this node's later join unsent, the received one of the last version sent",
         {{A, 111, K1, T1, 9, 6, 0, 0}}, {{A, K1}}, false,
         {{A, 112, K2, T0, 8, 5, 3, 4}}, {}, true,
         {std::string(A) + "|112|" + k2 + "|3|4|8|6"}, {}},
        {"the received later join unsent, this node's of the last version sent",
         {{A, 111, K1, T0, 9, 5, 3, 4}}, {}, true,
         {{A, 112, K2, T1, 8, 6, 0, 0}}, {{A, K2}}, false,
         {std::string(A) + "|111|" + k1 + "|3|4|9|6"}, {}},
        {"both unsent: the later join, with its mark",
         {{A, 111, K1, T1, 9, 6, 0, 0}}, {{A, K1}}, false,
         {{A, 112, K2, T0, 8, 5, 0, 0}}, {{A, K2}}, false,
         {std::string(A) + "|111|" + k1 + "|0|0|9|6"}, {std::string(A) + "|" + k1}},
        {"a mark of another session says nothing",
         {{A, 111, K1, T1, 9, 6, 0, 0}}, {{A, K2}}, false,
         {{A, 112, K2, T0, 8, 5, 0, 0}}, {}, false,
         {std::string(A) + "|111|" + k1 + "|0|0|9|6"}, {}},
        {"one DevAddr for two devices: the sent join keeps it",
         {{A, 120, K1, T1, 1, 1, 0, 0}}, {{A, K1}}, false,
         {{B, 120, K2, T0, 2, 2, 0, 0}}, {}, true,
         {std::string(A) + "|||||1|1", std::string(B) + "|120|" + k2 + "|0|0|2|2"}, {}},
    };
    // Marks are compared as device EUI and lower-cased key, the same shape the check below builds
    // from the sessions kept.
    const std::string marks = "SELECT device_eui, lower(fnwk_sint_key) FROM unsent_join_accepts ORDER BY 1;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marks table is dropped before marking, and the marking calls that follow are
        // asserted to succeed, so marking is expected to work on a database without that table.
        Exec("DELETE FROM end_devices; DELETE FROM sessions; DELETE FROM nonces; "
             "DROP TABLE IF EXISTS unsent_join_accepts;");
        NewPeer();
        for (const Joined& join : c.own) Join(*db, join);
        for (const Mark& mark : c.ownMarks)
            ASSERT_TRUE(DatabaseMerge::MarkJoinAcceptUnsent(db->GetSqlDb(), Lora::EUI(std::string(mark.eui)),
                                                            mark.key));
        for (const Joined& join : c.peer) Join(*peer, join);
        for (const Mark& mark : c.peerMarks)
            ASSERT_TRUE(DatabaseMerge::MarkJoinAcceptUnsent(peer->GetSqlDb(), Lora::EUI(std::string(mark.eui)),
                                                            mark.key));
        // Dropping the table after marking makes this side look like a database of the last
        // version, so its marks are lost with the table.
        if (c.ownOfLastVersion) Exec("DROP TABLE IF EXISTS unsent_join_accepts;");
        if (c.peerOfLastVersion) {
            SqlDb::Client drop(&peer->GetSqlDb());
            ASSERT_TRUE(drop.Execute("DROP TABLE IF EXISTS unsent_join_accepts;", false));
        }
        SendPeer();
        peer.reset();
        ASSERT_TRUE(Install(true)) << why;
        EXPECT_EQ(Rows(kDevices), c.merged);
        // The marks that stay name only the sessions kept.
        std::vector<std::string> kept;
        // A mark counts as kept only if a remaining session has that device EUI and key. In "a
        // mark of another session" this node marks K2 while holding K1, so K1 still wins and the
        // mark matches nothing.
        for (const std::string& row : Rows(marks))
            if (Row("SELECT COUNT(*) FROM sessions s JOIN end_devices d ON d.id = s.device_id WHERE "
                    "d.device_eui || '|' || lower(s.fnwk_sint_key) = ?;",
                    {row}) == "1")
                kept.push_back(row);
        EXPECT_EQ(kept, c.marks);
    }
}

// Both nodes answered one request (one DevNonce, heard at about the same
// time) and both accepts went out: the device took the one in the earlier
// window, whichever session is the later join.
TEST_F(DatabaseMergeTest, ARequestBothSidesAnsweredInTimeKeepsTheSessionOfTheEarlierWindow) {
    struct Window {
        const char* eui;
        const char* key;
        uint16_t devNonce;
        uint64_t heardUnixMs;
        uint8_t rxWindow;
    };
    struct Case {
        const char* name;
        Joined own;
        std::vector<Window> ownWindows;
        Joined peer;
        std::vector<Window> peerWindows;
        // Whose accept never went out: 1 this node's, 0 the received one's, -1 none.
        int unsent;
        const char* kept;  // key of the session kept
    };
    // Heard is T0 in milliseconds plus 400. In the first case this node answered in RX2 at
    // Heard+30 and the peer in RX1 at Heard, both for DevNonce 9, so the peer's K2 wins although
    // this node's join is later. Heard apart by 8000 ms, the later join K1 wins instead.
    constexpr uint64_t Heard = T0 * 1000 + 400;
    const Case cases[] = {
        {"this node's later session answered in RX2", {A, 111, K1, T1, 9, 6, 0, 0}, {{A, K1, 9, Heard + 30, 2}},
         {A, 112, K2, T0, 9, 5, 0, 0}, {{A, K2, 9, Heard, 1}}, -1, K2},
        {"the received later session answered in RX2", {A, 111, K1, T0, 9, 5, 0, 0}, {{A, K1, 9, Heard, 1}},
         {A, 112, K2, T1, 9, 6, 0, 0}, {{A, K2, 9, Heard - 1500, 2}}, -1, K1},
        {"both in RX1: the later join", {A, 111, K1, T1, 9, 6, 0, 0}, {{A, K1, 9, Heard, 1}},
         {A, 112, K2, T0, 9, 5, 0, 0}, {{A, K2, 9, Heard, 1}}, -1, K1},
        {"other DevNonces: the later join", {A, 111, K1, T1, 9, 6, 0, 0}, {{A, K1, 9, Heard, 2}},
         {A, 112, K2, T0, 8, 5, 0, 0}, {{A, K2, 8, Heard, 1}}, -1, K1},
        {"one DevNonce heard apart: the later join", {A, 111, K1, T1, 9, 6, 0, 0}, {{A, K1, 9, Heard + 8000, 2}},
         {A, 112, K2, T0, 9, 5, 0, 0}, {{A, K2, 9, Heard, 1}}, -1, K1},
        {"the RX1 window names another session", {A, 111, K1, T1, 9, 6, 0, 0}, {{A, K1, 9, Heard, 2}},
         {A, 112, K2, T0, 9, 5, 0, 0}, {{A, K1, 9, Heard, 1}}, -1, K1},
        {"the RX1 accept never went out", {A, 111, K1, T1, 9, 6, 0, 0}, {{A, K1, 9, Heard, 2}},
         {A, 112, K2, T0, 9, 5, 0, 0}, {{A, K2, 9, Heard, 1}}, 0, K1},
        {"the RX2 accept never went out", {A, 111, K1, T1, 9, 6, 0, 0}, {{A, K1, 9, Heard, 2}},
         {A, 112, K2, T0, 9, 5, 0, 0}, {{A, K2, 9, Heard, 1}}, 1, K2},
        {"no windows on the received side (the last version)", {A, 111, K1, T1, 9, 6, 0, 0},
         {{A, K1, 9, Heard, 2}}, {A, 112, K2, T0, 9, 5, 0, 0}, {}, -1, K1},
    };
    // The query has no terminating semicolon so that a WHERE clause can be appended below.
    const std::string windows = "SELECT device_eui, lower(fnwk_sint_key), dev_nonce, rx_window FROM join_accept_windows";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the marks and windows tables are dropped each case, so every case starts without
        // any earlier records.
        Exec("DELETE FROM end_devices; DELETE FROM sessions; DELETE FROM nonces; "
             "DROP TABLE IF EXISTS unsent_join_accepts; DROP TABLE IF EXISTS join_accept_windows;");
        NewPeer();
        Join(*db, c.own);
        Join(*peer, c.peer);
        // Each pair couples a database with the window list recorded into it, so one loop writes
        // both sides' windows.
        for (const auto& [database, records] : {std::pair{db.get(), &c.ownWindows}, std::pair{peer.get(), &c.peerWindows}})
            for (const Window& w : *records) {
                DatabaseMerge::JoinAcceptWindow window;
                window.devNonce = w.devNonce;
                window.heardUnixMs = w.heardUnixMs;
                window.rxWindow = w.rxWindow;
                ASSERT_TRUE(DatabaseMerge::RecordJoinAcceptWindow(database->GetSqlDb(), Lora::EUI(std::string(w.eui)),
                                                                  w.key, window));
            }
        if (c.unsent >= 0) {
            // unsent 1 marks this node's K1 session and 0 marks the peer's K2 session, in each
            // case the session whose accept is named as never sent.
            LoraDatabase& marked = c.unsent == 1 ? *db : *peer;
            ASSERT_TRUE(DatabaseMerge::MarkJoinAcceptUnsent(marked.GetSqlDb(), Lora::EUI(std::string(A)),
                                                            c.unsent == 1 ? K1 : K2));
        }
        SendPeer();
        peer.reset();
        ASSERT_TRUE(Install(true)) << why;
        const std::vector<std::string> merged = Rows(kDevices);
        ASSERT_EQ(merged.size(), 1u);
        // In kDevices output the key column sits between two '|', so finding "|key|" shows which
        // session's AppSKey was kept.
        EXPECT_NE(merged[0].find(std::string("|") + c.kept + "|"), std::string::npos) << merged[0];
        // The window of the session kept goes with it.
        const Window& keptWindow = c.kept == std::string(K1) ? c.ownWindows[0] : c.peerWindows[0];
        // The check runs only when the kept side's first window names the kept session. In "the
        // RX1 window names another session" both sides record K1, yet exactly one row, this node's
        // RX2 window, must remain.
        if (std::string(keptWindow.key) == c.kept) {
            EXPECT_EQ(Rows(windows + " WHERE lower(fnwk_sint_key) = '" + c.kept + "';"),
                      std::vector<std::string>{std::string(A) + "|" + c.kept + "|" + std::to_string(keptWindow.devNonce) +
                                               "|" + std::to_string(keptWindow.rxWindow)});
        }
    }
}

// One downlink is queued before the fork, so both sides hold it. The merged queue must then list
// it once, followed here by the peer's two and then this node's two, with five distinct ids.
TEST_F(DatabaseMergeTest, QueuedDownlinksOfBothSidesAreKeptOnceWithUniqueIdsInEachSidesOrder) {
    Join(*db, {A, 101, K1, T0, 1, 1, 0, 0});
    ASSERT_GT(Queue(*db, A, "c2hhcmVk"), 0);
    ForkPeer();
    ASSERT_GT(Queue(*peer, A, "cGVlcjE="), 0);
    ASSERT_GT(Queue(*peer, B, "cGVlcjI="), 0);
    ASSERT_GT(Queue(*db, A, "b3duMQ=="), 0);
    ASSERT_GT(Queue(*db, A, "b3duMg=="), 0);
    SendPeer();
    ASSERT_TRUE(Install(true)) << why;
    EXPECT_EQ(Rows("SELECT device_eui, data FROM downlink_queue ORDER BY id;"),
              (std::vector<std::string>{std::string(A) + "|c2hhcmVk", std::string(A) + "|cGVlcjE=",
                                        std::string(B) + "|cGVlcjI=", std::string(A) + "|b3duMQ==",
                                        std::string(A) + "|b3duMg=="}));
    // The expected count of four leaves out B's downlink, because B never joined and has no
    // end_devices row to point at.
    EXPECT_EQ(Row("SELECT COUNT(DISTINCT id), COUNT(*) FROM downlink_queue;"), "5|5");
    // Each row points at its device in the installed database.
    EXPECT_EQ(Row("SELECT COUNT(*) FROM downlink_queue q JOIN end_devices d ON d.id = q.device_id "
                  "WHERE d.device_eui = q.device_eui;"),
              "4");
}

TEST_F(DatabaseMergeTest, ADeviceOnlyThisNodeHoldsKeepsItsProfilesByName) {
    Json::Value profile(Json::objectValue);
    profile["network_profile_id"] = "NP-LOCAL";
    profile["device_class"] = "C";
    ASSERT_EQ(db->AddNetworkProfile(profile), 1);
    // The row id this node's database gave NP-LOCAL is registered in the test directory, which the
    // fixture installed for profile lookups by name.
    profiles.network["NP-LOCAL"] =
        std::stoi(Row("SELECT id FROM network_profiles WHERE network_profile_id = 'NP-LOCAL';"));
    NewPeer();
    // The peer's profile ids are taken by others.
    Json::Value other(Json::objectValue);
    other["network_profile_id"] = "NP-PEER";
    ASSERT_EQ(peer->AddNetworkProfile(other), 1);
    ASSERT_TRUE(db->AddDeviceSession(101, Lora::EUI(std::string(A)), kJoinEui, kAppEui, 0x13,
                                     Lora::CypherKey(std::string(K1)), Lora::CypherKey(std::string(K1)), 0, 0, "", "",
                                     "NP-LOCAL"));
    SendPeer();
    ASSERT_TRUE(Install(true)) << why;
    // Device A exists only on this node, so after the merge it must still name NP-LOCAL, the
    // profile must keep class C, and the peer's NP-PEER must arrive as well.
    EXPECT_EQ(db->GetDeviceSessionByEui(Lora::EUI(std::string(A))).network_profile_id, "NP-LOCAL");
    EXPECT_EQ(Row("SELECT device_class FROM network_profiles WHERE network_profile_id = 'NP-LOCAL';"), "C");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM network_profiles WHERE network_profile_id = 'NP-PEER';"), "1");
}

TEST_F(DatabaseMergeTest, WithoutKeepingOwnRowsTheReceivedDatabaseIsTakenAsItIs) {
    Join(*db, {A, 101, K1, T1, 1, 1, 0, 0});
    NewPeer();
    Join(*peer, {B, 102, K2, T0, 1, 1, 0, 0});
    SendPeer();
    // Taking the file as it is drops this node's device A and its DevAddr 101, leaving only the
    // peer's B.
    ASSERT_TRUE(Install(false)) << why;
    const std::vector<std::string> installed{std::string(B) + "|102|" + K2 + "|0|0|1|1"};
    EXPECT_EQ(Rows(kDevices), installed);
    EXPECT_FALSE(db->GetStoredDevAddrs()->Holds(101));
    // The work copy must not be dirty, and the disk file, read by a new LoraDatabase with its own
    // folder, must already hold the installed rows.
    EXPECT_FALSE(db->GetSqlDb().IsDirty());
    mkdir((temp.Path() + "/reopened").c_str(), 0700);
    LoraDatabase reopened(temp.Path() + "/disk.db", temp.Path() + "/reopened");
    EXPECT_EQ(RowsOf(reopened, kDevices), installed);
}

// A refused install leaves this node's database in the work copy and on
// disk as it was, and the work copy goes on taking writes and saves.
TEST_F(DatabaseMergeTest, AFailedInstallLeavesThisNodesDatabaseInUse) {
    // In the missing-table case the reason is expected to name queued downlinks, and an older
    // schema is expected to show its version in brackets.
    struct Case {
        const char* name;
        const char* peerChange;  // SQL run on the peer before it is sent; null: the file is not a database
        bool keepOwnRows;
        const char* reason;
    };
    const Case cases[] = {
        {"not a database, merged", nullptr, true, "not a database"},
        {"not a database, taken as it is", nullptr, false, "not a database"},
        {"an older schema", "UPDATE schema SET version = '22';", true, "schema version [22]"},
        {"a table missing", "DROP TABLE downlink_queue;", true, "queued downlinks"},
    };
    Join(*db, {A, 101, K1, T0, 1, 1, 4, 5});
    ASSERT_GT(Queue(*db, A, "b3duMQ=="), 0);
    const std::vector<std::string> devicesBefore = Rows(kDevices);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.peerChange == nullptr) {
            // 8192 'x' bytes make a file that is not a SQLite database.
            WriteFile(received, std::string(8192, 'x'));
        } else {
            NewPeer();
            // The peer's device uses DevAddr 101, the same as this node's, so a merge applied by
            // mistake would show in the Holds(101) check.
            Join(*peer, {B, 101, K2, T1, 1, 1, 0, 0});
            SqlDb::Client change(&peer->GetSqlDb());
            ASSERT_TRUE(change.Execute(c.peerChange, false));
            SendPeer();
            peer.reset();
        }
        EXPECT_FALSE(Install(c.keepOwnRows));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(Rows(kDevices), devicesBefore);
        EXPECT_EQ(Rows("SELECT data FROM downlink_queue;"), std::vector<std::string>{"b3duMQ=="});
        EXPECT_TRUE(db->GetStoredDevAddrs()->Holds(101));
        // No temporary objects whose names start with "merge" may remain on this node's connection
        // after a refused install.
        EXPECT_EQ(Row("SELECT COUNT(*) FROM sqlite_temp_master WHERE name LIKE 'merge%';"), "0");
        // The disk file is this node's too, before and after a save.
        EXPECT_EQ(db->Backup(true), SQLITE_OK);
        mkdir((temp.Path() + "/reopened").c_str(), 0700);
        LoraDatabase reopened(temp.Path() + "/disk.db", temp.Path() + "/reopened");
        EXPECT_EQ(RowsOf(reopened, kDevices), devicesBefore);
        // received.db is removed so that each case writes its own file from scratch.
        std::remove(received.c_str());
    }
    // After every refused install, this node's database must still accept a new downlink.
    EXPECT_GT(Queue(*db, A, "b3duMg=="), 0);
}

}  // namespace
