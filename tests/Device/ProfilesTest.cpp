// Device and network profiles, ADR policies and application networks: the
// lists loaded from their tables and changed from JSON, and the effective
// device settings that fall back from the network profile to the
// configuration.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "Device/AdrPolicy.h"
#include "Device/ApplicationNetwork.h"
#include "Device/DeviceProfile.h"
#include "Device/NetworkProfile.h"
#include "DeviceTestSupport.h"

namespace {

// Assigns through operator[], so a later pair with the same name overwrites an earlier one.
Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value object(Json::objectValue);
    for (const auto& member : members) object[member.first] = member.second;
    return object;
}

class ProfilesTest : public DeviceRoadTest {};

TEST_F(ProfilesTest, LoadAddsOnlyProfilesNotYetListed) {
    // Rows are written straight to the database; the in-memory lists see them only at
    // LoadFromDatabase.
    ASSERT_EQ(db->AddDeviceProfile(Object({{"device_profile_id", "b"}, {"mac_version", "1.0.3"}})), 1);
    ASSERT_EQ(db->AddDeviceProfile(Object({{"device_profile_id", "a"}, {"rx1_delay", 2}})), 1);
    ASSERT_EQ(db->AddNetworkProfile(Object({{"network_profile_id", "n"}, {"adr_ack_delay", 5}})), 1);

    DeviceProfiles().LoadFromDatabase();
    NetworkProfiles().LoadFromDatabase();

    // The schema comes with profiles of its own.
    const size_t rows = std::stoul(Rows("SELECT COUNT(*) FROM device_profiles;").at(0));
    ASSERT_EQ(DeviceProfiles().Count(), rows);
    // Adjacent keys must rise strictly, so At walks the list sorted by key with no duplicates.
    for (size_t i = 1; i < rows; ++i) EXPECT_LT(DeviceProfiles().At(i - 1)->key, DeviceProfiles().At(i)->key);
    auto a = DeviceProfiles().Find("a");
    // rx1_delay was in the row and reads as set; rx1_datarate_offset was absent and stays unset.
    EXPECT_TRUE(a->rx1_delay.IsSet());
    EXPECT_EQ(a->rx1_delay.value, 2);
    EXPECT_FALSE(a->rx1_datarate_offset.IsSet());
    EXPECT_EQ(DeviceProfiles().Find("b")->mac_version, "1.0.3");
    auto n = NetworkProfiles().Find("n");
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->adr_ack_delay.IsSet());
    EXPECT_EQ(n->adr_ack_delay.value, 5);

    // A second load neither duplicates nor refreshes listed profiles.
    ASSERT_EQ(db->UpdateDeviceProfile(Object({{"device_profile_id", "a"}, {"rx1_delay", 7}})), 1);
    // The row now says 7, but "a" is already listed, so the reload skips it and the listed 2
    // remains.
    DeviceProfiles().LoadFromDatabase();
    EXPECT_EQ(DeviceProfiles().Count(), rows);
    EXPECT_EQ(DeviceProfiles().Find("a")->rx1_delay.value, 2);
}

TEST_F(ProfilesTest, AddFromJsonReplacesTheListedProfileWithItsRow) {
    AddDeviceProfile(Object({{"device_profile_id", "p1"}, {"rx1_delay", 2}}));
    auto before = DeviceProfiles().Find("p1");
    ASSERT_EQ(db->UpdateDeviceProfile(Object({{"device_profile_id", "p1"}, {"rx1_delay", 4}})), 1);

    // AddFromJson reads p1's row again and lists a new object in place of the old one, which is
    // why `before` still reads 2 while Find gives 4.
    EXPECT_EQ(DeviceProfiles().AddFromJson(Object({{"device_profile_id", "p1"}})), 1);
    EXPECT_EQ(DeviceProfiles().Find("p1")->rx1_delay.value, 4);
    // The replaced profile stays valid for a thread that still holds it.
    EXPECT_EQ(before->rx1_delay.value, 2);

    // An id with no row still returns 1 yet lists nothing, so Count stays at the single p1.
    EXPECT_EQ(DeviceProfiles().AddFromJson(Object({{"device_profile_id", "missing"}})), 1);
    EXPECT_FALSE(DeviceProfiles().Find("missing"));
    EXPECT_EQ(DeviceProfiles().Count(), 1u);
}

TEST_F(ProfilesTest, UpdateFromJsonConvertsAsTheJsonLibraryDoes) {
    AddDeviceProfile(Object({{"device_profile_id", "p1"}, {"device_profile_uuid", "u1"}, {"rx1_delay", 2}}));
    AddNetworkProfile(Object({{"network_profile_id", "n1"}}));
    auto device = DeviceProfiles().Find("p1");
    auto network = NetworkProfiles().Find("n1");

    // One update mixes cases: null unsets rx1_delay, out-of-range and fractional numbers are
    // narrowed, integer 1 becomes true, and device_profile_uuid is not taken from the update.
    EXPECT_EQ(DeviceProfiles().UpdateFromJson(Object({{"device_profile_id", "p1"},
                                                      {"rx1_delay", Json::Value()},
                                                      {"max_eirp", 300},
                                                      {"rx2_frequency", 869.525},
                                                      {"supports_class_b", 1},
                                                      {"mac_version", "1.0.4"},
                                                      {"device_profile_uuid", "other"}})),
              1);
    EXPECT_FALSE(device->rx1_delay.IsSet());
    // Null clears only the set flag; the old value 2 stays in place.
    EXPECT_EQ(device->rx1_delay.value, 2);
    // 44 is 300 modulo 256: the field keeps only the low eight bits of the number.
    EXPECT_EQ(device->max_eirp.value, 44);
    EXPECT_FLOAT_EQ(device->rx2_frequency.value, 869.525f);
    EXPECT_TRUE(device->supports_class_b);
    EXPECT_EQ(device->mac_version, "1.0.4");
    EXPECT_EQ(device->device_profile_uuid, "u1");
    // updated_at takes the fixture clock's time at the accepted update.
    EXPECT_EQ(device->updated_at, "2023-11-14T22:13:20Z");

    EXPECT_EQ(NetworkProfiles().UpdateFromJson(Object({{"network_profile_id", "n1"}, {"class_b_timeout", 70000}})), 1);
    // 4464 is 70000 minus 65536, the low sixteen bits.
    EXPECT_EQ(network->class_b_timeout.value, 4464);

    // Moving the clock a minute means any stamp made by the failing update would differ from the
    // earlier one.
    clock.AdvanceMs(60000);
    // rx1_delay -1 makes the update throw Json::Exception, and updated_at keeps its earlier stamp.
    EXPECT_THROW(DeviceProfiles().UpdateFromJson(Object({{"device_profile_id", "p1"}, {"rx1_delay", -1}})),
                 Json::Exception);
    EXPECT_EQ(device->updated_at, "2023-11-14T22:13:20Z");
    // The profile's mutex was released on the way out.
    auto locker = std::async(std::launch::async, [device] { std::lock_guard<DeviceProfile> guard(*device); });
    EXPECT_EQ(locker.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    // An id not in the list returns 0.
    EXPECT_EQ(DeviceProfiles().UpdateFromJson(Object({{"device_profile_id", "unknown"}, {"rx1_delay", 1}})), 0);
}

TEST_F(ProfilesTest, RemovedProfileIsGoneFromTheListButNotFromItsHolders) {
    // The profile's device_class "C" is what makes the device read as class C once it is bound to
    // n1.
    AddNetworkProfile(Object({{"network_profile_id", "n1"}, {"device_class", "C"}}));
    auto device = AddDevice(0);
    device->SetNetworkProfileId("n1");
    auto held = NetworkProfiles().Find("n1");
    EXPECT_TRUE(device->IsClassC());
    {
        // The list mutex is held around Remove; removing the same id a second time returns false.
        std::lock_guard<std::mutex> guard(NetworkProfiles().ListMutex());
        EXPECT_TRUE(NetworkProfiles().Remove("n1"));
        EXPECT_FALSE(NetworkProfiles().Remove("n1"));
    }
    // `held` still reads the removed profile, while the device no longer finds n1 and falls back
    // to class A.
    EXPECT_EQ(held->device_class, "C");
    EXPECT_TRUE(device->IsClassA());
    EXPECT_EQ(device->GetClassText(), "A");
}

TEST_F(ProfilesTest, AdrPolicyUpdateTakesWholeNumbersOnly) {
    ASSERT_EQ(db->AddAdrPolicy(Object({{"adr_policy_id", "p"}, {"adr_policy_uuid", "u"}, {"adr_step", 3}})), 1);
    AdrPolicies().LoadFromDatabase();
    auto policy = AdrPolicies().Find("u");
    ASSERT_TRUE(policy);
    ASSERT_EQ(policy->adr_step.value, 3);

    // A fractional double and a numeric string are both ignored: adr_step stays 3 and set.
    for (const Json::Value& ignored : {Json::Value(2.5), Json::Value("4")}) {
        AdrPolicies().UpdateFromJson(Object({{"adr_policy_uuid", "u"}, {"adr_step", ignored}}));
        EXPECT_EQ(policy->adr_step.value, 3);
        EXPECT_TRUE(policy->adr_step.IsSet());
    }
    // The whole-valued double 2.0 is accepted into adr_min_dr, null unsets adr_step, and
    // datarate_limits keeps the JSON value as given.
    AdrPolicies().UpdateFromJson(Object({{"adr_policy_uuid", "u"}, {"adr_min", 2.0}, {"adr_step", Json::Value()},
                                         {"datarate_limits", "none"}}));
    EXPECT_EQ(policy->adr_min_dr.value, 2);
    EXPECT_FALSE(policy->adr_step.IsSet());
    EXPECT_EQ(policy->datarate_limits, Json::Value("none"));
}

TEST_F(ProfilesTest, ApplicationNetworkUpdateReadsTheEuiAndTheCredentials) {
    Json::Value row = Object({{"app_net_id", "a"}, {"app_net_uuid", "u"}, {"eui", "0102030405060708"}});
    ASSERT_EQ(db->AddApplicationNetwork(row), 1);
    // The eui "0102030405060708" from the row is shown as dash-separated byte pairs.
    ApplicationNetworks().AddFromJson(Object({{"app_net_uuid", "u"}}));
    auto network = ApplicationNetworks().Find("u");
    ASSERT_TRUE(network);
    EXPECT_EQ(network->eui.text, "01-02-03-04-05-06-07-08");

    Json::Value options = Object({{"api_key", "k"}, {"username", "n"}, {"password", "p"}, {"other", "o"}});
    // The short eui "1234" is padded on the left with zeros to eight bytes, giving value 0x1234;
    // the credentials are read from the options object.
    ApplicationNetworks().UpdateFromJson(Object({{"app_net_uuid", "u"}, {"eui", "1234"}, {"options", options}}));
    EXPECT_EQ(network->eui.text, "00-00-00-00-00-00-12-34");
    EXPECT_EQ(network->eui.value, 0x1234u);
    EXPECT_EQ(network->api_key, "k");
    EXPECT_EQ(network->username, "n");
    EXPECT_EQ(network->password, "p");

    // When options is not an object, the earlier credentials stay as they were.
    ApplicationNetworks().UpdateFromJson(Object({{"app_net_uuid", "u"}, {"options", "text"}}));
    EXPECT_EQ(network->api_key, "k");
}

TEST_F(ProfilesTest, EffectiveSettingsFallBackToTheConfiguration) {
    AddNetworkProfile(Object({{"network_profile_id", "n1"}, {"rx2_frequency", 869.525}, {"redundancy", 3}}));
    auto device = AddDevice(0);

    // Without a network profile.
    device->SetRx1Delay(5);
    // With no network profile the effective rx1 delay is 1, so the device's 5 counts as a change.
    EXPECT_EQ(device->GetProfileRx1Delay(), 1);
    EXPECT_TRUE(device->IsRx1DelayChanged());
    // With no network profile, redundancy, duty cycle and EIRP come from the configuration the
    // fixture runs with.
    EXPECT_EQ(device->GetProfileRedundancy(), 1);
    EXPECT_EQ(device->GetProfileMaxDutyCycle(), 0);
    EXPECT_EQ(device->GetProfileMaxEirp(), 16);
    EXPECT_TRUE(device->IsClassA());
    EXPECT_FALSE(device->CheckSessionSettings());

    device->SetNetworkProfileId("n1");
    EXPECT_EQ(device->GetProfileRx1Delay(), 1);  // not set in the profile
    EXPECT_EQ(device->GetProfileRedundancy(), 3);
    // The profile's 869.525 MHz equals 869525000 Hz, so this is no change; 869100000 is.
    device->SetRx2Frequency(869525000);
    EXPECT_FALSE(device->IsRx2FrequencyChanged());
    device->SetRx2Frequency(869100000);
    EXPECT_TRUE(device->IsRx2FrequencyChanged());
    // The changed RX2 frequency makes CheckSessionSettings true and leaves a session update
    // pending until SaveSession, which writes the device's own rx1_delay 5 to its sessions row.
    EXPECT_TRUE(device->CheckSessionSettings());
    EXPECT_TRUE(device->IsSessionUpdatePending());
    device->SaveSession();
    EXPECT_FALSE(device->IsSessionUpdatePending());
    EXPECT_EQ(Rows("SELECT rx1_delay FROM sessions WHERE dev_addr = ?;", {TestDevAddr}), std::vector<std::string>{"5"});

    // Once the profile sets rx1_delay to 5, the device's 5 matches it; unsetting the profile's
    // value with null brings back the fallback 1 and the change.
    NetworkProfiles().UpdateFromJson(Object({{"network_profile_id", "n1"}, {"rx1_delay", 5}}));
    EXPECT_FALSE(device->IsRx1DelayChanged());
    NetworkProfiles().UpdateFromJson(Object({{"network_profile_id", "n1"}, {"rx1_delay", Json::Value()}}));
    EXPECT_TRUE(device->IsRx1DelayChanged());
}

TEST_F(ProfilesTest, ClassTimeoutsPreferTheNetworkProfile) {
    AddDeviceProfile(Object({{"device_profile_id", "d1"}, {"class_b_timeout", 10}, {"class_c_timeout", 7}}));
    AddNetworkProfile(Object({{"network_profile_id", "n1"}, {"class_b_timeout", 30}}));
    auto device = AddDevice(0);
    // Timeouts are returned in milliseconds: 5000 with no profile, then the device profile's 10
    // and 7 seconds. After that, n1's 30 seconds apply for class B, while class C, unset in n1,
    // keeps the device profile's 7.
    EXPECT_EQ(device->GetClassBTimeout(), 5000u);
    EXPECT_EQ(device->GetClassCTimeout(), 5000u);
    device->SetDeviceProfileId("d1");
    EXPECT_EQ(device->GetClassBTimeout(), 10000u);
    EXPECT_EQ(device->GetClassCTimeout(), 7000u);
    device->SetNetworkProfileId("n1");
    EXPECT_EQ(device->GetClassBTimeout(), 30000u);
    EXPECT_EQ(device->GetClassCTimeout(), 7000u);
}

TEST_F(ProfilesTest, MacVersionComesFromTheDeviceProfile) {
    // Versions map in order to 0 through 4, and "1.0.1" maps to 0 like "1.0".
    const std::pair<const char*, uint32_t> cases[] = {{"1.0", 0}, {"1.0.2", 1}, {"1.0.3", 2},
                                                       {"1.0.4", 3}, {"1.1", 4},  {"1.0.1", 0}};
    auto device = AddDevice(0);
    AddDeviceProfile(Object({{"device_profile_id", "d1"}}));
    device->SetDeviceProfileId("d1");
    for (const auto& c : cases) {
        DeviceProfiles().UpdateFromJson(Object({{"device_profile_id", "d1"}, {"mac_version", c.first}}));
        // Streaming c.first names the version that failed.
        EXPECT_EQ(device->GetMacVersion(), c.second) << c.first;
    }
}

TEST_F(ProfilesTest, BindingAProfileWritesItsRowIdToTheDevice) {
    AddNetworkProfile(Object({{"network_profile_id", "n1"}}));
    AddDeviceProfile(Object({{"device_profile_id", "d1"}}));
    auto device = AddDevice(0);
    // Uses the profiles' numeric row ids, not their text keys: binding with true writes these ids
    // into the device's end_devices row, and Rows joins the two columns with "|".
    const std::string networkRowId = std::to_string(NetworkProfiles().Find("n1")->id);
    const std::string deviceRowId = std::to_string(DeviceProfiles().Find("d1")->id);
    device->SetNetworkProfile("n1", true);
    device->SetDeviceProfile("d1", true);
    EXPECT_EQ(Rows("SELECT network_profile_id, device_profile_id FROM end_devices;"),
              std::vector<std::string>{networkRowId + "|" + deviceRowId});
}

}  // namespace
