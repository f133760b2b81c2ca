// Packet trims of the running server: they share the database with the
// uplink road and the time thread, and a shutdown can come in the middle.

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "NetworkServer/ServerDatabase.h"
#include "NetworkServer/StopFlag.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"
#include "Utilities/Time.h"
#include "Vdr/PlatformPaths.h"

namespace {

constexpr uint64_t kGateway = 0x00800000a0001234ULL;
constexpr uint32_t kDevAddr = 0x26011234;
// Unconfirmed up from 0x26011234, FCnt 5, FPort 10, payload 01 02 03.
const std::vector<uint8_t> kDataUp = {0x40, 0x34, 0x12, 0x01, 0x26, 0x00, 0x05, 0x00,
                                      0x0a, 0x01, 0x02, 0x03, 0xa1, 0xa2, 0xa3, 0xa4};

Lora::ReceivedFrame Uplink() {
    Lora::ReceivedFrame frame;
    frame.Assign(kDataUp.data(), kDataUp.size());
    frame.gatewayEui = kGateway;
    frame.frequencyHz = 868100000;
    frame.spreadingFactor = 7;
    frame.bandwidthKhz = 125;
    return frame;
}

int64_t Count(LoraDatabase& db, const std::string& sql) {
    SqlDb::Client client(&db.GetSqlDb());
    if (!client.Execute(sql, true) || !client.Next()) return -1;
    return std::stoll(client.GetItem(0));
}

void FillUplinks(LoraDatabase& db, int32_t rows) {
    SqlDb::Client client(&db.GetSqlDb());
    ASSERT_TRUE(client.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                   std::to_string(rows) +
                                   ") INSERT INTO uplink_packets (message_type, dev_addr, created_at) "
                                   "SELECT 2, 1, 'before' FROM n;",
                               false));
}

class PacketTrimTest : public ::testing::Test {
protected:
    PacketTrimTest() : savedRoot_(PlatformPaths::Root()) { PlatformPaths::SetRoot(temp_.Path()); }
    ~PacketTrimTest() override {
        StopFlag = false;
        PlatformPaths::SetRoot(savedRoot_);
    }
    std::string DiskPath() const { return temp_.Path() + "/disk.db"; }

    TempDir temp_;
    std::string savedRoot_;
};

// The trim gives the database up between its batches: an answer that falls
// due while a trim runs is handed over at its due time, and its transmission
// stores its record (which needs the database) while the trim is still going.
TEST_F(PacketTrimTest, AnswerDueDuringATrimIsHandedOverAtItsTime) {
    ManualClock clock;
    LoraDatabase db(DiskPath(), temp_.Path());
    db.Initialize();
    FillUplinks(db, 40 * LoraDatabase::TrimBatchRows);

    std::mutex mutex;
    std::condition_variable changed;
    bool betweenBatches = false;
    bool answered = false;
    bool answeredWhileTrimming = false;
    std::thread trim([&] {
        bool first = true;
        db.TrimPackets(100, [&] {
            if (!first) return false;
            first = false;
            std::unique_lock<std::mutex> lock(mutex);
            betweenBatches = true;
            changed.notify_all();
            // Without a bound a trim that kept the database would hang the test.
            answeredWhileTrimming = changed.wait_for(lock, std::chrono::seconds(10), [&] { return answered; });
            return false;
        });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return betweenBatches; }));
    }
    // The uplink: its record and its RX1 answer, due one second later.
    db.AddUplinkPacket(Uplink(), kDevAddr, 5);
    ScheduledTransmissionList list;
    const uint64_t dueMs = MonotonicMs() + 1000;
    ScheduleTransmission(list, kDevAddr, kGateway, dueMs, 1000000, 1, 50, 0, 0);
    clock.AdvanceMs(1000);
    // The time thread's hand-over: the entry is claimed and sent, and the
    // downlink record stored.
    std::vector<ScheduledTransmissionList::DueEntry> due = list.FindAllDue(MonotonicMs());
    ASSERT_EQ(due.size(), 1u);
    ASSERT_TRUE(list.Claim(due[0].handle).has_value());
    Json::Value txpk(Json::objectValue);
    txpk["tmst"] = 1000000;
    db.AddDownlinkPacket(Lora::Frame(kDataUp.data(), kDataUp.size()), txpk, kGateway, kDevAddr, 1);
    const uint64_t handedOverMs = MonotonicMs();
    const int64_t uplinksLeft = Count(db, "SELECT count(*) FROM uplink_packets;");
    {
        std::lock_guard<std::mutex> lock(mutex);
        answered = true;
    }
    changed.notify_all();
    trim.join();

    EXPECT_TRUE(answeredWhileTrimming);
    EXPECT_EQ(handedOverMs, dueMs);
    EXPECT_GT(uplinksLeft, 100) << "the trim was over before the answer";
    EXPECT_EQ(Count(db, "SELECT count(*) FROM downlink_packets;"), 1);
    // The trim kept the 100 newest rows it found and the uplink stored while it ran.
    EXPECT_EQ(Count(db, "SELECT count(*) FROM uplink_packets WHERE dev_addr = 1;"), 100);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM uplink_packets WHERE dev_addr = " + std::to_string(kDevAddr) + ";"), 1);
}

// Shutdown in the middle of a trim: the stop request ends the trim between
// two batches, and the closing save still writes every packet record that
// was queued meanwhile.
TEST_F(PacketTrimTest, ShutdownDuringATrimLosesNoRecord) {
    constexpr int32_t kBefore = 200 * LoraDatabase::TrimBatchRows;
    constexpr int32_t kQueued = 50;
    StopFlag = false;
    ASSERT_TRUE(OpenServerDatabase(DiskPath(), temp_.Path()));
    LoraDatabase& db = static_cast<LoraDatabase&>(*ProcessDatabase());
    FillUplinks(db, kBefore);

    std::atomic<bool> trimmed{false};
    std::thread trim([&] {
        TrimServerPackets(100);
        trimmed = true;
    });
    // Once the trim has deleted its first batch, uplinks arrive and the server is stopped.
    for (int i = 0; i < 10000 && Count(db, "SELECT count(*) FROM uplink_packets;") == kBefore; ++i) SleepMs(1);
    for (int32_t i = 0; i < kQueued; ++i) db.AddUplinkPacket(Uplink(), kDevAddr, static_cast<uint32_t>(i));
    StopFlag = true;
    trim.join();
    const int64_t kept = Count(db, "SELECT count(*) FROM uplink_packets WHERE dev_addr = 1;");
    EXPECT_GT(kept, 100) << "the trim did not end early";
    EXPECT_LT(kept, kBefore);

    // The closing sequence: the final save, then the database goes.
    ASSERT_EQ(BackupServerDatabase(true), 0);
    CloseServerDatabase();
    LoraDatabase reopened(DiskPath(), temp_.Path() + "/lora");
    EXPECT_EQ(Count(reopened, "SELECT count(*) FROM uplink_packets WHERE dev_addr = " + std::to_string(kDevAddr) + ";"),
              kQueued);
    EXPECT_EQ(Count(reopened, "SELECT count(*) FROM uplink_packets WHERE dev_addr = 1;"), kept);
    EXPECT_EQ(Count(reopened, "SELECT max(id) FROM uplink_packets;"), kBefore + kQueued);
}

}  // namespace
