// The device list: loaded from stored sessions, queues and uplinks, and
// swept for session leases.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "Database/ProcessDatabase.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceTimers.h"
#include "DeviceTestSupport.h"
#include "Utilities/Exception.h"
#include "Utilities/Time.h"
#include "Support/LogCapture.h"
#include "Utilities/StartupValues.h"

namespace {

// Stored in the first test below a range of 49000000..49ffffff, this address falls outside it, so
// that load deletes it and logs it as 26:01:1b:2c; with no range set, later tests use it as a
// device that must survive.
constexpr uint32_t OutOfRangeAddress = 0x26011B2C;

class DeviceMemoryListTest : public DeviceRoadTest {
protected:
    // Writes the session row straight into the database with downlink counter 4, which the first
    // test reads back after loading; an ASSERT failing here returns only from this helper, so the
    // calling test goes on.
    void StoreDevice(uint32_t devAddr, const char* devEui, uint32_t upCounter) {
        ASSERT_TRUE(db->AddDeviceSession(devAddr, Lora::EUI(std::string(devEui)), Lora::EUI(std::string(TestAppEui)),
                                         Lora::EUI(std::string(TestAppEui)), 0x13,
                                         Lora::CypherKey(std::string(TestNwkSKey)),
                                         Lora::CypherKey(std::string(TestAppSKey)), upCounter, 4, "", "", ""));
    }
    // Queues a stored downlink and returns its row id so a test can match it with the loaded
    // queue's recordId; data_size is always 3, the length the first test expects of the one valid
    // entry.
    int64_t StoreDownlink(const char* devEui, const char* data, int port) {
        Json::Value downlink;
        downlink["deveui"] = devEui;
        downlink["data"] = data;
        downlink["data_size"] = 3;
        downlink["port"] = port;
        return db->QueueDownlink(downlink);
    }
    // Three listed devices at 01000001..01000003 whose one-minute leases have run out.
    std::array<std::shared_ptr<Device>, 3> DevicesPastTheirLease() {
        // Set before the devices are added; the 61000 ms advance below puts every lease one second
        // past its end.
        LeaseTimeMs = 60000;
        std::array<std::shared_ptr<Device>, 3> devices = {AddDevice(1, 0x01000001, "00-00-00-00-00-00-00-01"),
                                                          AddDevice(1, 0x01000002, "00-00-00-00-00-00-00-02"),
                                                          AddDevice(1, 0x01000003, "00-00-00-00-00-00-00-03")};
        clock.AdvanceMs(61000);
        return devices;
    }
    void SetRange(const char* start, const char* end) {
        SetKey("addressRange", "start", start);
        SetKey("addressRange", "end", end);
    }
};

TEST_F(DeviceMemoryListTest, LoadBringsStoredDevicesWithTheirSessionsQueuesAndLastGateway) {
    SetRange("49000000", "49ffffff");
    StoreDevice(TestDevAddr, TestDevEui, 33);
    StoreDevice(OutOfRangeAddress, "00-80-00-00-00-00-aa-02", 0);
    Json::Value session;
    session["deveui"] = TestDevEui;
    session["rx2_datarate_index"] = 15;
    session["rx1_delay"] = 2;
    ASSERT_TRUE(db->UpdateSession(session));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // A zeroed IPv4 address is enough here: the test only needs GatewayB known, so the stored
    // uplink can name it.
    db->AddGateway(GatewayB, 1, address);
    // This uplink through GatewayB is what makes GatewayB the device's first best gateway after
    // the load.
    db->AddUplinkPacket(BuildFrame("40F17DBE4900020001954378762B11FF0D", Reception{GatewayB}), TestDevAddr, 2);
    const int64_t kept = StoreDownlink("008000000000aa01", "AQID", 5);
    // Not base64, so the load drops it with a logged message and only `kept` reaches the queue.
    StoreDownlink("008000000000aa01", "!!!!", 5);
    LogCapture log;

    Devices().LoadFromDatabase();

    EXPECT_TRUE(log.Contains("Deleting saved device 26:01:1b:2c, address out of range"));
    EXPECT_TRUE(log.Contains("Dropping downstream message - Unable parse 'data' as base64"));
    // The out-of-range device is removed from the stored sessions as well, not only left out of
    // the list.
    EXPECT_TRUE(Rows("SELECT id FROM sessions WHERE dev_addr = ?;", {OutOfRangeAddress}).empty());
    ASSERT_EQ(Devices().Count(), 1u);
    auto device = Devices().Find(TestDevAddr);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetUplinkCounter(), 33u);
    EXPECT_EQ(device->GetDownlinkCounter(), 4u);
    EXPECT_EQ(device->session.deveui.text, TestDevEui);
    EXPECT_EQ(device->GetRx1Delay(), 2);
    EXPECT_EQ(device->GetRx2Datarate(), 0);  // 15 is beyond the plan: its default
    const auto& gateways = device->transmitController.bestGateway.entries;
    EXPECT_EQ(gateways[0].gatewayEui, GatewayB);
    // A zero EUI follows the last known gateway.
    EXPECT_EQ(gateways[1].gatewayEui, 0u);
    const auto& queue = device->transmitController.appQueue;
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].recordId, kept);
    EXPECT_EQ(queue[0].port, 5);
    EXPECT_EQ(queue[0].length, 3);

    // A second load keeps the listed device as it is.
    device->SetRx1Delay(7);
    // The reload finds the device already listed and leaves it, so the in-memory delay of 7
    // survives instead of the stored 2.
    Devices().LoadFromDatabase();
    EXPECT_EQ(Devices().Find(TestDevAddr)->GetRx1Delay(), 7);
}

TEST_F(DeviceMemoryListTest, WithoutAnAddressRangeNoStoredDeviceIsDeleted) {
    // No addressRange keys are set, so the load has no range to test against and keeps the stored
    // row.
    StoreDevice(OutOfRangeAddress, TestDevEui, 0);
    Devices().LoadFromDatabase();
    EXPECT_TRUE(Devices().Find(OutOfRangeAddress));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM sessions;"), std::vector<std::string>{"1"});
}

TEST_F(DeviceMemoryListTest, UnreadableStoredRowCostsOnlyThatDevice) {
    StoreDevice(TestDevAddr, TestDevEui, 0);
    StoreDevice(OutOfRangeAddress, "00-80-00-00-00-00-aa-02", 0);
    SqlDb::Client client(&db->GetSqlDb());
    // A text value in a counter column makes this one row unreadable; the load skips it and still
    // lists the other device, which stays because no range is set.
    ASSERT_TRUE(client.Execute("UPDATE sessions SET nwk_down_counter = 'x' WHERE dev_addr = ?;", false,
                               {TestDevAddr}));
    LogCapture log;
    Devices().LoadFromDatabase();
    EXPECT_TRUE(log.Contains("Skipping stored device"));
    EXPECT_FALSE(Devices().Find(TestDevAddr));
    EXPECT_TRUE(Devices().Find(OutOfRangeAddress));
}

TEST_F(DeviceMemoryListTest, DeviceWithoutAKnownLastGatewayGetsEveryGateway) {
    StoreDevice(TestDevAddr, TestDevEui, 0);
    Devices().LoadFromDatabase();
    const auto& gateways = Devices().Find(TestDevAddr)->transmitController.bestGateway.entries;
    // With no stored uplink the device gets every known gateway in order, then a zero entry.
    EXPECT_EQ(gateways[0].gatewayEui, GatewayA);
    EXPECT_EQ(gateways[1].gatewayEui, GatewayB);
    EXPECT_EQ(gateways[2].gatewayEui, 0u);
}

TEST_F(DeviceMemoryListTest, StoredDownlinksBeyondTheQueueSizeAreDropped) {
    // With room for one downlink, the second stored one is deleted from downlink_queue and a
    // single queue_full event names the device.
    DeviceQueueSize = 1;
    StoreDevice(TestDevAddr, TestDevEui, 0);
    const int64_t first = StoreDownlink("008000000000aa01", "AQID", 1);
    StoreDownlink("008000000000aa01", "BAUG", 2);
    Devices().LoadFromDatabase();

    EXPECT_EQ(Devices().Find(TestDevAddr)->transmitController.appQueue.size(), 1u);
    EXPECT_EQ(Rows("SELECT id FROM downlink_queue;"), std::vector<std::string>{std::to_string(first)});
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->event, "queue_full");
    EXPECT_EQ(events[0]->eui, TestDevEui);
}

TEST_F(DeviceMemoryListTest, AddWithoutReplaceKeepsTheListedDevice) {
    auto first = AddDevice(5);
    DateTime joined;
    // Same DevAddr as the listed device: Add with replace false refuses it and keeps `first`, with
    // true it takes the key.
    auto second = std::make_shared<Device>(TestDevAddr, Lora::EUI(std::string(TestDevEui)), Lora::EUI(), Lora::EUI(),
                                           0, Lora::CypherKey(), Lora::CypherKey(), 0, 0, 0, true, joined, "", "");
    EXPECT_FALSE(Devices().Add(second, false));
    EXPECT_EQ(Devices().Find(TestDevAddr), first);
    EXPECT_TRUE(Devices().Add(second, true));
    EXPECT_EQ(Devices().Find(TestDevAddr), second);
}

TEST_F(DeviceMemoryListTest, SweepExpiresLeasesInTurnAndRemovesDevicesAfterTwelveHours) {
    const auto [a, b, c] = DevicesPastTheirLease();

    // Two steps of the sweep serve a and b in DevAddr order and end their leases; c is not
    // reached.
    Devices().Service(2);
    EXPECT_FALSE(a->session.IsValid());
    EXPECT_FALSE(b->session.IsValid());
    EXPECT_TRUE(c->session.IsValid());
    Devices().Service(10);  // three devices: each once, the cursor wraps
    EXPECT_FALSE(c->session.IsValid());
    // The ended session's stored counters are both set to 4294967295.
    EXPECT_EQ(Rows("SELECT up_counter, nwk_down_counter FROM sessions WHERE dev_addr = ?;", {0x01000003u}),
              std::vector<std::string>{"4294967295|4294967295"});
    EXPECT_EQ(Devices().Count(), 3u);

    clock.AdvanceMs(DeviceMemoryList::UnusedDeviceLifetimeMs);
    Devices().Service(3);
    // Only less than three is checked: removals move devices under the cursor, so three steps need
    // not reach all three.
    EXPECT_LT(Devices().Count(), 3u);
    Devices().Service(3);  // a removal shifts the devices behind the cursor
    EXPECT_EQ(Devices().Count(), 0u);
    // Removing a device also deletes its stored session.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM sessions;"), std::vector<std::string>{"0"});
}

// The sweep goes on by DevAddr from the last device it served: a device
// removed, or one that joins, meanwhile makes it pass none over.
TEST_F(DeviceMemoryListTest, SweepGoesOnFromTheLastDeviceItServedWhileDevicesJoinAndLeave) {
    LeaseTimeMs = 60000;
    std::map<uint32_t, std::shared_ptr<Device>> listed;
    for (const auto& [devAddr, devEui] : {std::pair{0x01000002u, "00-00-00-00-00-00-00-02"},
                                          {0x01000004u, "00-00-00-00-00-00-00-04"},
                                          {0x01000006u, "00-00-00-00-00-00-00-06"},
                                          {0x01000008u, "00-00-00-00-00-00-00-08"}})
        listed[devAddr] = AddDevice(1, devAddr, devEui);
    clock.AdvanceMs(61000);
    // Every listed device's lease has run out: the one a step of the sweep
    // serves is the one whose session it ends (0 unless just one).
    const auto served = [&listed] {
        std::map<uint32_t, bool> valid;
        for (const auto& [devAddr, device] : listed) valid[devAddr] = device->session.IsValid();
        Devices().Service(1);
        uint32_t ended = 0;
        for (const auto& [devAddr, device] : listed)
            if (valid[devAddr] && !device->session.IsValid()) ended = ended == 0 ? devAddr : UINT32_MAX;
        return ended == UINT32_MAX ? 0 : ended;
    };
    // The listed device after `devAddr`, the first one after the last.
    const auto after = [&listed](uint32_t devAddr) {
        // upper_bound gives the next higher address; past the highest it wraps to the lowest, as
        // the sweep does.
        const auto next = listed.upper_bound(devAddr);
        return next != listed.end() ? next->first : listed.begin()->first;
    };
    uint32_t last = served();
    ASSERT_NE(last, 0u);
    {
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        // If the step served 01000002, it is removed here under the list mutex before the next
        // step.
        Devices().Remove(last, false);
    }
    listed.erase(last);
    // The next step serves 01000004, the device after the removed one: the removal makes the sweep
    // skip nothing.
    EXPECT_EQ(served(), after(last));
    last = after(last);
    // The new device sorts below every listed one, and its lease is also run out by the advance
    // below.
    listed[0x01000001] = AddDevice(1, 0x01000001, "00-00-00-00-00-00-00-01");
    clock.AdvanceMs(61000);
    // Continuing the example, the step serves 01000006, not the newly joined 01000001: the sweep
    // goes on from where it was.
    EXPECT_EQ(served(), after(last));
}

TEST_F(DeviceMemoryListTest, LeaseZeroNeverExpires) {
    // A zero lease turns expiry off, so even a hundred days later the sweep keeps the session.
    LeaseTimeMs = 0;
    auto device = AddDevice(1);
    clock.AdvanceMs(100 * 86400000ULL);
    Devices().Service(10);
    EXPECT_TRUE(device->session.IsValid());
}

// A database whose write of one device's downlink counter throws, as a
// malformed row does on the way of a service.
class ThrowingDatabase : public LoraDatabase {
public:
    // Its disk file sits in its own folder so it does not share a file with the fixture's
    // database.
    ThrowingDatabase(const std::string& folder, uint32_t failing)
        : LoraDatabase(folder + "/disk.db", folder), failing_(failing) {}
    void SetDownlinkCounter(uint32_t devAddr, uint32_t counter) override {
        // Only the failing address throws; every other write goes to the real database.
        if (devAddr == failing_) throw Exception(10, __LINE__, "test", "unreadable row", Exception::NoCode);
        LoraDatabase::SetDownlinkCounter(devAddr, counter);
    }

private:
    uint32_t failing_;
};

TEST_F(DeviceMemoryListTest, ServiceThatThrowsHoldsUpNoOtherDeviceOfTheSweep) {
    const auto [a, b, c] = DevicesPastTheirLease();
    const uint64_t now = MonotonicMs();
    for (const auto& device : {a, b, c}) {
        // All three are due now and posted, so ServiceDue takes them in one sweep.
        device->timerDueMs.store(now);
        DeviceTimers().Post(now);
    }
    std::filesystem::create_directories(temp.Path() + "/throwing");
    ThrowingDatabase throwing(temp.Path() + "/throwing", 0x01000002);
    // The sweep reaches the database through the process-wide pointer, which is restored right
    // after the throw so later steps use the real one.
    SetProcessDatabase(&throwing);
    // The lease of b cannot be ended: its service throws half-way through the
    // sweep, which still serves c and then reports the failure.
    EXPECT_THROW(Devices().ServiceDue(now), Exception);
    SetProcessDatabase(db.get());
    EXPECT_FALSE(a->session.IsValid());
    EXPECT_FALSE(c->session.IsValid());
    // No device stays held after the throw, not even b, whose service failed.
    for (const auto& device : {a, b, c}) EXPECT_FALSE(device->timerHeld.load()) << device->key;
    // b is served again at its next due time, and nothing stays held.
    b->timerDueMs.store(now);
    DeviceTimers().Post(now);
    // With the real database back, b's service succeeds and ServiceDue reports no failure.
    EXPECT_FALSE(Devices().ServiceDue(now));
    EXPECT_FALSE(b->timerHeld.load());
}

TEST_F(DeviceMemoryListTest, SweepWaitingForADeviceJoinedMeanwhileKeepsItsSession) {
    auto device = AddDevice(0);
    std::thread sweep;
    {
        // Holding the device's own lock makes the sweep thread wait on it.
        std::lock_guard<Device> guard(*device);
        sweep = std::thread([] { Devices().Service(1); });
        // The sweep reaches the device while a join holds it and marks it joined later.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clock.AdvanceMs(5);
        device->MarkJoinTime();
    }
    // Joined before checking, so the sweep has finished with the device and a kept session is its
    // final state.
    sweep.join();
    EXPECT_TRUE(device->session.IsValid());
}

}  // namespace
