// One device: its session and counters as stored, its class, its device
// profile and its channel tables.

#include <gtest/gtest.h>

#include "Database/NetworkStatistics.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceProfile.h"
#include "Device/NetworkProfile.h"
#include "DeviceTestSupport.h"
#include "Gateway/GatewayMemoryList.h"
#include "Support/LogCapture.h"
#include "Utilities/NodeRole.h"

namespace {

// Fixture for single-device tests; every test starts from the shared database, channel plan and
// two gateways that DeviceRoadTest sets up.
class DeviceTest : public DeviceRoadTest {
protected:
    // Reads back the stored counter row of the test device, columns joined by '|', so one session
    // row gives a single string such as "7|1".
    std::vector<std::string> StoredCounters() {
        return Rows("SELECT up_counter, nwk_down_counter FROM sessions WHERE dev_addr = ?;", {TestDevAddr});
    }
};

// Expiring a session sets both counters to 4294967295 (all ones) in memory, in the sessions table
// and in the session's JSON. A further downlink increment still returns that value rather than
// wrapping to 0.
TEST_F(DeviceTest, ExpiredSessionHasAllOnesCountersEverywhere) {
    auto device = AddDevice(0);
    EXPECT_TRUE(device->session.IsValid());
    device->ExpireSession();
    EXPECT_EQ(device->GetUplinkCounter(), 4294967295u);
    EXPECT_EQ(device->GetDownlinkCounter(), 4294967295u);
    EXPECT_EQ(StoredCounters(), std::vector<std::string>{"4294967295|4294967295"});
    Json::Value json;
    device->session.ToJson(json);
    EXPECT_EQ(json["up_counter"].asUInt(), 4294967295u);
    EXPECT_EQ(device->IncrementDownlinkCounter(), 4294967295u);
}

// An active device writes each counter change to the database at once. After `active` is cleared,
// setting the uplink counter to 9 and the downlink counter to 4 leaves the stored row at "7|1".
TEST_F(DeviceTest, CountersAreStoredAsTheyChange) {
    auto device = AddDevice(0);
    device->SetUplinkCounter(7);
    EXPECT_EQ(device->IncrementDownlinkCounter(), 1u);
    EXPECT_EQ(StoredCounters(), std::vector<std::string>{"7|1"});
    device->active = false;
    device->SetUplinkCounter(9);
    device->SetDownlinkCounter(4);
    EXPECT_EQ(StoredCounters(), std::vector<std::string>{"7|1"});
}

// The receiving device is built with empty EUIs and keys and zero counters. Every value checked
// afterwards can therefore only have come from the row that SaveSession wrote.
TEST_F(DeviceTest, SavedSessionIsWhatTheNextLoadReads) {
    auto device = AddDevice(12);
    device->SetRx1Delay(3);
    device->SetRx2Frequency(869100000);
    device->SetUplinkChannels("0028768450");
    device->SetDeviceStatus(200, -4);
    device->SaveSession();

    DateTime joined;
    auto loaded = std::make_shared<Device>(TestDevAddr, Lora::EUI(), Lora::EUI(), Lora::EUI(), 0, Lora::CypherKey(),
                                           Lora::CypherKey(), 0, 0, 0, true, joined, "", "");
    loaded->LoadSession();
    EXPECT_EQ(loaded->GetUplinkCounter(), 12u);
    EXPECT_EQ(loaded->GetRx1Delay(), 3);
    EXPECT_EQ(loaded->GetRx2Frequency(), 869100000u);
    // The SNR passed as -4 to SetDeviceStatus is read back as -40, so the session holds it scaled
    // by ten.
    EXPECT_EQ(loaded->session.status_snr, -40);
    EXPECT_EQ(loaded->session.deveui.text, TestDevEui);
    EXPECT_EQ(loaded->GetNetworkSessionKey().text, TestNwkSKey);
    // Slot 0 of the saved channel text "0028768450" comes back as 868100000 Hz.
    EXPECT_EQ(loaded->UplinkChannelTable()[0].frequency, 868100000u);
}

// Class 3 is refused and leaves the device unicast; class 1 is accepted and makes the device
// multicast class B with class B active.
TEST_F(DeviceTest, MulticastClassIsBOrC) {
    auto device = AddDevice(0);
    EXPECT_FALSE(device->SetMulticastClass(3));
    EXPECT_FALSE(device->IsMulticast());
    EXPECT_TRUE(device->SetMulticastClass(1));
    EXPECT_TRUE(device->IsMulticast());
    EXPECT_TRUE(device->IsClassB());
    EXPECT_TRUE(device->IsClassBActive());
    // The device was added with up counter 0, so switching to multicast is what sets the uplink
    // counter to 1.
    EXPECT_EQ(device->GetUplinkCounter(), 1u);
}

// A network profile whose device_class is an empty string gives the device no class text; the
// device reports neither class A nor class B.
TEST_F(DeviceTest, EmptyDeviceClassOfTheNetworkProfileIsNoClass) {
    Json::Value profile;
    profile["network_profile_id"] = "n";
    profile["device_class"] = "";
    AddNetworkProfile(profile);
    auto device = AddDevice(0);
    device->SetNetworkProfileId("n");
    EXPECT_EQ(device->GetClassText(), "");
    EXPECT_FALSE(device->IsClassA());
    EXPECT_FALSE(device->IsClassB());
}

// The profile's MHz list "868.1,868.3" becomes two 10-character entries of the uplink channel
// text, one per frequency. Entry 1 reads 868300000 Hz. The profile's rx1_delay of 2 replaces the
// device's value, and nothing is left pending.
TEST_F(DeviceTest, DeviceProfileBringsFactoryPresetChannels) {
    Json::Value profile;
    profile["device_profile_id"] = "d";
    profile["factory_preset_freqs"] = "868.1,868.3";
    profile["supports_join"] = false;
    profile["rx1_delay"] = 2;
    AddDeviceProfile(profile);
    auto device = AddDevice(0);
    device->SetDeviceProfileId("d");
    device->ApplyDeviceProfile(false);
    EXPECT_EQ(device->GetUplinkChannels(), "002876845001f87d8450");
    EXPECT_EQ(device->UplinkChannelTable()[1].frequency, 868300000u);
    EXPECT_EQ(device->GetRx1Delay(), 2);
    EXPECT_FALSE(device->IsDeviceProfilePending());
}

// When the named profile is not yet in the list, applying it leaves it pending and sets RX1 delay
// back to 1, not the 9 set before. Once the profile exists, Service applies it on the next call.
TEST_F(DeviceTest, MissingDeviceProfileIsAppliedOnceItAppears) {
    auto device = AddDevice(0);
    device->SetDeviceProfileId("late");
    device->SetRx1Delay(9);
    device->ApplyDeviceProfile(false);
    EXPECT_TRUE(device->IsDeviceProfilePending());
    EXPECT_EQ(device->GetRx1Delay(), 1);

    Json::Value profile;
    profile["device_profile_id"] = "late";
    profile["supports_join"] = false;
    profile["rx1_delay"] = 4;
    AddDeviceProfile(profile);
    {
        // Service is called with the device's own lock held, as the other callers of Device
        // methods in these tests do.
        std::lock_guard<Device> guard(*device);
        device->Service();
    }
    EXPECT_FALSE(device->IsDeviceProfilePending());
    EXPECT_EQ(device->GetRx1Delay(), 4);
}

// Each uplink entry is 10 hex characters and each downlink entry is 8. Slot 0 becomes 868100000 Hz
// with datarate range 0x50.
TEST_F(DeviceTest, ChannelTextsFillTheChannelTables) {
    auto device = AddDevice(0);
    device->SetUplinkChannels("0028768450");
    device->SetDownlinkChannels("00d2ad84");
    const Device::UplinkChannel& channel = device->UplinkChannelTable()[0];
    EXPECT_EQ(channel.frequency, 868100000u);
    EXPECT_EQ(channel.datarateRange, 0x50);
    // A lookup 500 Hz off the uplink channel at datarate 3 finds the 869525000 Hz downlink.
    // Datarate 6, or an offset of 2000 Hz, finds nothing and returns 0.
    EXPECT_EQ(device->FindDownlinkFrequency(868100500, 3), 869525000u);
    EXPECT_EQ(device->FindDownlinkFrequency(868100500, 6), 0u);
    EXPECT_EQ(device->FindDownlinkFrequency(868102000, 3), 0u);
}

// The text is cleared first so that the table holds only what the second call writes.
TEST_F(DeviceTest, ChannelTextBeyondTheTableOrCutShortIsRefused) {
    auto device = AddDevice(0);
    device->SetUplinkChannels("");
    LogCapture log;
    // The three literals join into one 30-character text. The entry naming channel 16 is refused
    // and logged, and the entry after it is not stored either, so slot 3 stays 0 while slot 1 is
    // filled.
    device->SetUplinkChannels("0128768450" "1028768450" "0328768450");
    EXPECT_EQ(device->UplinkChannelTable()[1].frequency, 868100000u);
    EXPECT_EQ(device->UplinkChannelTable()[3].frequency, 0u);
    EXPECT_TRUE(log.Contains("names uplink channel 16"));

    // The second downlink entry has 5 of its 8 characters. Entry 0 is still stored; the cut-short
    // entry is logged and slot 1 stays 0.
    device->SetDownlinkChannels("00d2ad84" "0152a");
    EXPECT_EQ(device->DownlinkChannelTable()[0].frequency, 869525000u);
    EXPECT_EQ(device->DownlinkChannelTable()[1].frequency, 0u);
    EXPECT_TRUE(log.Contains("ends inside an entry"));
}

// A session channel text whose first entry is not for channel 0 is replaced with the plan default,
// and the device is flagged as having changed uplink channels.
TEST_F(DeviceTest, SessionChannelsNotStartingWithChannelZeroAreReset) {
    auto device = AddDevice(0);
    const std::string planDefault = device->GetUplinkChannels();
    ASSERT_EQ(planDefault.compare(0, 2, "00"), 0);
    device->SetUplinkChannels("0328768450");
    EXPECT_TRUE(device->IsUplinkChannelsChanged());
    EXPECT_EQ(device->GetUplinkChannels(), planDefault);
}

// Before the device has a network profile, mask word 0 is 0. Under the test configuration's plan,
// words 0 and 2 both read 0xff00.
TEST_F(DeviceTest, ChannelMaskWordsOfTheNetworkProfile) {
    Json::Value profile;
    profile["network_profile_id"] = "n";
    profile["channel_mask"] = "ff00000000000000000f";
    AddNetworkProfile(profile);
    auto device = AddDevice(0);
    EXPECT_EQ(device->GetProfileChannelMask(0), 0u);
    device->SetNetworkProfileId("n");
    EXPECT_EQ(device->GetProfileChannelMask(0), 0xff00u);
    EXPECT_EQ(device->GetProfileChannelMask(2), 0xff00u);
    // Only the configuration key changes and ReloadPlan is not called, so the band is read from
    // the configuration each time a mask word is asked for. Under US915, word 0 becomes
    // 0x0000000f.
    SetLoraKey("frequencyBand", "US915");
    EXPECT_EQ(device->GetProfileChannelMask(0), 0x0000000fu);
    EXPECT_EQ(device->GetProfileChannelMask(1), 0u);
    EXPECT_EQ(device->GetProfileChannelMask(2), 0xff00u);
    EXPECT_EQ(device->GetProfileChannelMask(3), 0u);
}

// The node role query is installed to answer true, and the device lock is held for every
// TransmitScheduled call, as the time thread holds it.
TEST_F(DeviceTest, DueEntryIsSentOnlyWithSomethingToSendAndAKnownGatewayAddress) {
    NodeRole::InstallActiveQuery([] { return true; });
    auto device = AddDevice(0);
    ScheduledTransmission entry;
    entry.devAddr = TestDevAddr;
    entry.window = 1;
    std::lock_guard<Device> guard(*device);

    // With nothing queued, a due window sends nothing.
    device->TransmitScheduled(GatewayA, entry);
    EXPECT_EQ(device->pktsDown, 0u);

    Lora::FrameApplicationData record;
    record.windowTime = 1234;
    // A queued record is sent in window 1. The send is counted in the device's downlink and
    // first-window counters and in the process-wide tx_1st_wnd statistic.
    ASSERT_TRUE(device->QueueApplicationData(record));
    device->TransmitScheduled(GatewayA, entry);
    EXPECT_EQ(device->pktsDown, 1u);
    EXPECT_EQ(device->pkts1st, 1u);
    EXPECT_EQ(networkStatistics.tx_1st_wnd.load(), 1u);

    // Gateway B is replaced by one built with a null address, so it has no pull port. The send is
    // refused and logged, pktsDown stays 1, and the record's windowTime is cleared from 1234 to 0.
    Gateways().AddOrReplace(std::make_shared<Gateway>(GatewayB, 1, nullptr), true);
    LogCapture log;
    device->TransmitScheduled(GatewayB, entry);
    EXPECT_TRUE(log.Contains("GW:11-12-13-14-15-16-17-18| Pull port unknown, cannot transmit"));
    EXPECT_EQ(device->pktsDown, 1u);
    EXPECT_EQ(device->transmitController.appQueue.front().windowTime, 0u);
}

}  // namespace

// Sessions store frequencies as MHz floats. Each listed frequency, including those above 2^31 Hz
// and 865062500 Hz, converts to MHz and back to the same Hz.
TEST(DeviceFrequencyTest, HertzSurviveTheSessionsMegahertzFloatExactly) {
    for (uint32_t hz : {869525000u, 868100000u, 869100000u, 923300000u, 927500000u, 433175000u, 2423000000u,
                        2479000000u, 865062500u}) {
        EXPECT_EQ(Device::HzOf(Device::MhzOf(hz)), hz) << hz;
    }
    // Zero, negative and float values too large for uint32 all convert to 0 Hz.
    EXPECT_EQ(Device::HzOf(0.0f), 0u);
    EXPECT_EQ(Device::HzOf(-869.5f), 0u);
    EXPECT_EQ(Device::HzOf(1e30f), 0u);
}
