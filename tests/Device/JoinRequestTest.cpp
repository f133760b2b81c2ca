// Join requests through ProcessReceivedFrame on a real database, channel plan,
// gateway list and event queue. Requests are built, and join accepts opened
// and checked (MIC, fields, session keys), by an independent LoRaWAN 1.0.x
// implementation in Python on the `cryptography` package
// (tests/Support/LorawanReference.cpp).

#include <gtest/gtest.h>

#include "Database/NetworkStatistics.h"
#include "Device/ApplicationEvents.h"
#include "Device/DevNonceCache.h"
#include "Device/DeviceMemoryList.h"
#include "Device/FrameDispatch.h"
#include "Device/HeardJoinRequests.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayLinks.h"
#include "Device/JoinAcceptHandOver.h"
#include "Device/JoinRequest.h"
#include "Device/JoinUnit.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/TimeThread.h"
#include "JoinTestSupport.h"
#include "Lora/ChannelPlanFactory.h"
#include "Support/LogCapture.h"
#include "Utilities/StartupValues.h"
#include "Utilities/HexCodec.h"
#include "Utilities/NodeRole.h"
#include "Utilities/Time.h"
#include "Lora/TimeOnAir.h"
#include "Device/DeviceProfile.h"
#include "Database/ProcessDatabase.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace {

const char* const OtherKey = "000102030405060708090a0b0c0d0e0f";
// The zero-touch key of DevEUI 0011223344556677, JoinEUI 70b3d57ed0000001,
// baseKey 0123456789abcdef0123456789abcdef and salt "pepper": AES-CMAC under
// the built-in root key 9d40c6e17a53f8b2e04d7c19a6358fb1 of the concatenated
// texts, computed with Python's cryptography package.
const char* const DerivedKey = "a64327273303ac8ec096b9c31707370c";
const char* const DerivedDevEui = "0011223344556677";

using Events = std::vector<std::unique_ptr<MqttMessage>>;

class JoinRequestTest : public JoinRoadTest {};

// Each local key source leads to a join accept that the device opens with its
// root key, and to the session keys the device derives.
TEST_F(JoinRequestTest, EachKeySourceGivesAnAcceptTheDeviceOpens) {
    struct Case {
        const char* name;
        const char* devEui;
        const char* rootKey;
        const char* defaultProfile;
        const char* networkProfile;
    };
    const Case cases[] = {
        {"local join server", JoinDevEui, RootKey, nullptr, "DEFAULT-CLASS-A"},
        {"whitelist", "0080000000005678", OtherKey, "np-default", "DEFAULT-CLASS-B"},
        {"derived key", DerivedDevEui, DerivedKey, "np-default", "np-default"},
    };
    Json::Value entry;
    entry["deveui"] = "00-80-00-00-00-00-56-78";
    entry["appkey"] = OtherKey;
    entry["class"] = "B";
    Json::Value devices(Json::arrayValue);
    devices.append(entry);
    SetKey("whitelist", "devices", devices);
    SetKey("network", "baseKey", "0123456789abcdef0123456789abcdef");
    SetKey("network", "salt", "pepper");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.AdvanceMs(10000);
        if (c.defaultProfile != nullptr) SetKey("network", "defaultProfile", c.defaultProfile);
        if (std::string(c.devEui) != JoinDevEui) SetKey("network", "eui", "0000000000000000");
        Join(c.rootKey, JoinEui, c.devEui, 0x0102);

        std::shared_ptr<Device> device = DeviceOf(c.devEui);
        ASSERT_TRUE(device);
        const LorawanReference::JoinAccept accept = Open(*device, c.rootKey, 0x0102);
        ASSERT_TRUE(accept.wellFormed);
        EXPECT_TRUE(accept.micValid);
        EXPECT_EQ(accept.appNonce, 1u);
        EXPECT_EQ(accept.netId, 0x13u);
        EXPECT_EQ(accept.devAddr, device->key);
        EXPECT_EQ(accept.dlSettings, 0u);
        EXPECT_EQ(accept.rxDelay, 1u);
        EXPECT_EQ(device->key >> 25, 0x13u);
        EXPECT_GE(device->key & 0x1FFFFFF, 1u);
        EXPECT_LE(device->key & 0x1FFFFFF, 0xFFu);
        EXPECT_EQ(device->GetNetworkSessionKey().text, accept.nwkSKey);
        EXPECT_EQ(device->GetAppSessionKey().text, accept.appSKey);
        EXPECT_EQ(device->NetworkProfileId(), c.networkProfile);
        EXPECT_EQ(Rows("SELECT fnwk_sint_key, app_senc_key FROM sessions WHERE device_id = "
                       "(SELECT id FROM end_devices WHERE device_eui = ?)",
                       {std::string(c.devEui)}),
                  std::vector<std::string>{accept.nwkSKey + "|" + accept.appSKey});
        EXPECT_EQ(LastReport()["result"].asString(), "Success");

        const Events events = TakeEvents();
        const std::vector<std::string> requests = Payloads(events, "join_request");
        ASSERT_EQ(requests.size(), 1u);
        const rapidjson::Document announced = ParseJson(requests[0]);
        EXPECT_EQ(std::string(announced["deveui"].GetString()), device->session.deveui.text);
        EXPECT_EQ(std::string(announced["joineui"].GetString()), "70-b3-d5-7e-d0-00-00-01");
        EXPECT_EQ(announced["nonce"].GetUint(), 0x0102u);
        EXPECT_EQ(std::string(announced["gweui"].GetString()), "01-02-03-04-05-06-07-08");
        EXPECT_EQ(announced["rssi"].GetInt(), -50);
        EXPECT_EQ(Payloads(events, "packet_recv").size(), 2u);
        EXPECT_EQ(Payloads(events, "joined"),
                  std::vector<std::string>{
                      R"({"appeui":"70-b3-d5-7e-d0-00-00-01","gweui":"ff-ff-ff-ff-ff-ff-ff-ff","remote":false})"});
        SetKey("network", "eui", JoinEui);
    }
}

// The device and its session are stored with their real keys from the start:
// a trigger records every key pair written to the sessions table.
TEST_F(JoinRequestTest, SessionIsNeverStoredWithPlaceholderKeys) {
    SqlDb::Client client(&db->GetSqlDb());
    ASSERT_TRUE(client.Execute(
        "CREATE TABLE written_keys (keys TEXT);"
        "CREATE TRIGGER keys_inserted AFTER INSERT ON sessions BEGIN "
        "INSERT INTO written_keys VALUES (NEW.fnwk_sint_key || '|' || NEW.app_senc_key); END;"
        "CREATE TRIGGER keys_updated AFTER UPDATE ON sessions BEGIN "
        "INSERT INTO written_keys VALUES (NEW.fnwk_sint_key || '|' || NEW.app_senc_key); END;",
        false));
    Join(0x0001);
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    const LorawanReference::JoinAccept accept = Open(*device, RootKey, 0x0001);

    const std::vector<std::string> written = Rows("SELECT DISTINCT keys FROM written_keys");
    EXPECT_EQ(written, std::vector<std::string>{accept.nwkSKey + "|" + accept.appSKey});
}

// EU868 announces its channel list; US915 devices get the channel mask from
// MAC 1.0.3 on, and no CFList before.
TEST_F(JoinRequestTest, CfListFollowsThePlanAndTheMacVersion) {
    struct Case {
        const char* band;
        const char* macVersion;
        uint32_t length;
        uint32_t uplinkHz;
    };
    const Case cases[] = {
        {"EU868", "1.0.2", 33, 868100000},
        {"US915", "1.0.2", 17, 902300000},
        {"US915", "1.0.3", 33, 902300000},
    };
    uint16_t nonce = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.band) + " " + c.macVersion);
        SetLoraKey("frequencyBand", c.band);
        ReloadPlan();
        const std::string profileId = std::string("dp-") + c.macVersion;
        if (!DeviceProfiles().Find(profileId)) {
            Json::Value profile;
            profile["device_profile_id"] = profileId;
            profile["mac_version"] = c.macVersion;
            AddDeviceProfile(profile);
        }
        const std::string devEui = "00800000000000" + U64ToHex(nonce, 2);
        Json::Value entry;
        entry["deveui"] = devEui;
        entry["appkey"] = RootKey;
        entry["device_profile_id"] = profileId;
        Json::Value devices(Json::arrayValue);
        devices.append(entry);
        SetKey("whitelist", "devices", devices);
        SetKey("network", "eui", "0000000000000000");
        clock.AdvanceMs(10000);
        Reception reception;
        reception.tmst = (MonotonicMs() * 1000) & 0xFFFFFFFFu;
        reception.frequencyHz = c.uplinkHz;
        reception.spreadingFactor = 10;
        Join(RootKey, JoinEui, devEui, nonce, 0, reception);

        std::shared_ptr<Device> device = DeviceOf(devEui);
        ASSERT_TRUE(device);
        const LorawanReference::JoinAccept accept = Open(*device, RootKey, nonce);
        ASSERT_TRUE(accept.wellFormed);
        EXPECT_TRUE(accept.micValid);
        EXPECT_EQ(accept.length, c.length);
        const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
        if (std::string(c.band) == "EU868") {
            EXPECT_EQ(accept.cfList, plan->FrequencyCfListHex());
        } else if (c.length == 33) {
            uint8_t expected[33] = {};
            ASSERT_TRUE(plan->BuildChannelMaskCfList(expected));
            EXPECT_EQ(accept.cfList, BytesToHex(expected + 13, 16));
        }
        ++nonce;
    }
}

TEST_F(JoinRequestTest, DownlinkSettingsTakeTheOffsetCutToEightBitsAndTheAbsoluteRx2Datarate) {
    SetLoraKey("rx1DatarateOffset", 8);
    SetLoraKey("rx2Datarate", -3);
    SetLoraKey("rx1Delay", 2);
    Join(0x0002);
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    const LorawanReference::JoinAccept accept = Open(*device, RootKey, 0x0002);
    EXPECT_TRUE(accept.micValid);
    EXPECT_EQ(accept.dlSettings, 0x83u);
    EXPECT_EQ(accept.rxDelay, 2u);
}

// A join received at T with tmst X: RX1 at X + 5000000 due T + 4500, RX2 at
// X + 6000000 due T + 5500, else dropped as too late.
TEST_F(JoinRequestTest, JoinAcceptGoesToTheFirstWindowStillAhead) {
    struct Case {
        const char* name;
        uint64_t delayMs;
        bool disableRx1;
        bool disableRx2;
        uint8_t window;  // 0: dropped
        const char* logLine;
    };
    const Case cases[] = {
        {"RX1", 0, false, false, 1, "|SCHED-TX|Use RX1 TOA:"},
        {"RX1 passed", 4500, false, false, 2, "|SCHED-TX|Use RX2 TOA:"},
        {"read at the last moment of RX2", 5499, false, false, 2, "|SCHED-TX|Use RX2 TOA:"},
        {"RX1 disabled", 0, true, false, 2, "|SCHED-TX|Use RX2 TOA:"},
        {"both disabled", 0, true, true, 0, "Response packet dropped, could not schedule, too late : 26-00-00-"},
    };
    uint16_t nonce = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetKey("test", "disableRxJoin1", c.disableRx1);
        SetKey("test", "disableRxJoin2", c.disableRx2);
        clock.AdvanceMs(20000);
        networkStatistics.Reset();
        TakeEvents();
        Reception reception;
        reception.tmst = 7000000 + 100000000ull * nonce;
        const uint64_t receivedAt = MonotonicMs();
        LogCapture log;
        const std::string devEui = "00800000000001" + U64ToHex(nonce & 0xFF, 2);
        Join(RootKey, JoinEui, devEui, nonce, c.delayMs, reception);

        std::shared_ptr<Device> device = DeviceOf(devEui);
        EXPECT_TRUE(log.Contains(c.logLine));
        const Events events = TakeEvents();
        EXPECT_EQ(Payloads(events, "joined").size(), c.window == 0 ? 0u : 1u);
        if (c.window == 0) {
            // Nothing of the join is stored: no device, no session, no DevNonce.
            EXPECT_FALSE(device);
            EXPECT_TRUE(Rows("SELECT id FROM end_devices WHERE device_eui = ?", {devEui}).empty());
            const std::string devEuiText = Lora::EUI(devEui).text;
            EXPECT_FALSE(JoinNonceCache().IsDuplicate(devEuiText, nonce));
            EXPECT_TRUE(log.Contains("ED:" + devEuiText +
                                     "|TOO-LATE|Join Accept made 0 ms after the request, no window left for its "
                                     "accept, nothing stored"));
            EXPECT_EQ(Payloads(events, "down_dropped"),
                      std::vector<std::string>{R"({"error":"Join Request too late to plan, 0 ms"})"});
            EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), 1u);
            EXPECT_EQ(networkStatistics.pkts_dropped.load(), 1u);
            EXPECT_EQ(networkStatistics.rx_joins_too_late.load(), 1u);
            ++nonce;
            continue;
        }
        ASSERT_TRUE(device);
        const std::vector<ScheduledTransmission> planned = Planned(device->key);
        ASSERT_EQ(planned.size(), 1u);
        const ScheduledTransmission& entry = planned[0];
        EXPECT_EQ(entry.window, c.window);
        EXPECT_EQ(entry.dueTimeMs, receivedAt + (c.window == 1 ? 4500u : 5500u));
        EXPECT_EQ(entry.gatewayTime, ConcentratorTime(reception.tmst + (c.window == 1 ? 5000000u : 6000000u)));
        EXPECT_EQ(entry.gatewayEui, GatewayA);
        EXPECT_EQ(entry.displaceable, 0u);
        // RX1 answers at SF7 like the uplink, RX2 at DR0 (SF12); 33 bytes.
        EXPECT_EQ(entry.timeOnAirMs, static_cast<int32_t>(AirtimeWithPaddingMs(c.window == 1 ? 7 : 12, 33, 125)));
        EXPECT_EQ(c.window == 1 ? networkStatistics.tx_joins_1st_wnd.load()
                                : networkStatistics.tx_joins_2nd_wnd.load(),
                  1u);
        EXPECT_TRUE(device->rxWindowPending);
        EXPECT_NE(QueuedJoinAccept(*device), "");
        // The window and the request it answers, for a merge with the peer.
        EXPECT_EQ(Rows("SELECT fnwk_sint_key, dev_nonce, rx_window FROM join_accept_windows WHERE device_eui = ?",
                       {devEui}),
                  std::vector<std::string>{device->GetNetworkSessionKey().text + "|" + std::to_string(nonce) +
                                           "|" + std::to_string(c.window)});
        EXPECT_EQ(device->GetUplinkCounter(), 0u);
        EXPECT_EQ(device->GetDownlinkCounter(), 0u);
        ++nonce;
    }
}

// A request read after its windows (a paused or busy node reads it late; the
// test's clock moves between its reception and its processing) is judged by
// when it was heard: it changes nothing, neither the session a device holds
// nor the list, and publishes no "joined".
TEST_F(JoinRequestTest, RequestReadTooLateForItsWindowsChangesNothing) {
    Join(0x0400);
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    const uint32_t devAddr = device->key;
    const std::string sessionKeys = device->GetNetworkSessionKey().text + "|" + device->GetAppSessionKey().text;
    // The first join's accept, still queued and planned (no time thread runs).
    const std::string accept = QueuedJoinAccept(*device);
    const size_t planned = Planned(devAddr).size();
    const std::string newcomer = "0080000000001299";
    struct Case {
        const char* name;
        const char* devEui;
        uint64_t readAfterMs;
    };
    const Case cases[] = {
        {"known device, read as RX2 is handed over", JoinDevEui, 5500},
        {"known device, read 13 s late", JoinDevEui, 13000},
        {"new device, read 13 s late", newcomer.c_str(), 13000},
    };
    uint16_t nonce = 0x0401;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.AdvanceMs(20000);
        networkStatistics.Reset();
        TakeEvents();
        const size_t reports = ReportCount();
        LogCapture log;
        Join(RootKey, JoinEui, c.devEui, nonce++, c.readAfterMs);

        EXPECT_TRUE(log.Contains("|TOO-LATE|Join Request too late"));
        EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), 1u);
        EXPECT_EQ(networkStatistics.rx_joins_too_late.load(), 1u);
        EXPECT_EQ(networkStatistics.rx_joins_ok.load(), 0u);
        EXPECT_EQ(ReportCount(), reports);
        const Events events = TakeEvents();
        EXPECT_TRUE(Payloads(events, "joined").empty());
        EXPECT_EQ(Payloads(events, "down_dropped"),
                  std::vector<std::string>{"{\"error\":\"Join Request too late, " + std::to_string(c.readAfterMs) +
                                           " ms\"}"});
        EXPECT_EQ(QueuedJoinAccept(*device), accept);
        EXPECT_EQ(Planned(devAddr).size(), planned);
        EXPECT_EQ(device->key, devAddr);
        EXPECT_EQ(device->GetNetworkSessionKey().text + "|" + device->GetAppSessionKey().text, sessionKeys);
        EXPECT_EQ(Rows("SELECT fnwk_sint_key, app_senc_key FROM sessions WHERE device_id = "
                       "(SELECT id FROM end_devices WHERE device_eui = ?)",
                       {std::string(JoinDevEui)}),
                  std::vector<std::string>{sessionKeys});
        EXPECT_FALSE(DeviceOf(newcomer));
        EXPECT_TRUE(Rows("SELECT id FROM end_devices WHERE device_eui = ?", {newcomer}).empty());
    }
}

// A request read at any millisecond from 20 ms before the last moment its
// accept can still be planned (RX2's hand-over, 5500 ms after it was heard) to
// 5 ms after it, the clock moving on as the join road runs (under load, the
// road can take longer than the time left), for a new device and for a listed
// one that joins again: the join ends with its accept handed to the forwarder
// and its session and DevNonce stored, or with neither, said. Never a session
// the device was not sent.
TEST_F(JoinRequestTest, RequestReadAtTheLimitEndsInAnAcceptOnTheAirAndItsSessionOrNeither) {
    GatewayAOnTheAir air;
    constexpr uint64_t LimitMs = 5500;
    Join(0x0B00);
    ASSERT_TRUE(DeviceOf(JoinDevEui));
    const uint32_t listedAddr = DeviceOf(JoinDevEui)->key;

    // A second before the limit first: that join is answered.
    std::vector<int64_t> readsFromLimitMs = {-1000};
    for (int64_t fromLimitMs = -20; fromLimitMs <= 5; ++fromLimitMs) readsFromLimitMs.push_back(fromLimitMs);
    uint16_t nonce = 0x0B01;
    bool unplannedSeen = false;
    for (const bool listed : {false, true}) {
        for (const int64_t fromLimitMs : readsFromLimitMs) {
            SCOPED_TRACE(std::string(listed ? "listed device, " : "new device, ") + std::to_string(fromLimitMs));
            const std::string devEui = listed ? JoinDevEui : "00800000000015" + U64ToHex(nonce & 0xFF, 2);
            const std::string devEuiText = Lora::EUI(devEui).text;
            const std::string sessionSql = "SELECT fnwk_sint_key FROM sessions WHERE device_id = "
                                           "(SELECT id FROM end_devices WHERE device_eui = ?)";
            clock.AdvanceMs(20000);
            networkStatistics.Reset();
            TakeEvents();
            const std::vector<std::string> before = Rows(sessionSql, {devEui});
            const uint64_t heardMs = MonotonicMs();
            Reception reception;
            reception.tmst = (heardMs * 1000) & 0xFFFFFFFFu;
            Lora::ReceivedFrame frame =
                BuildFrame(LorawanReference::JoinRequest(RootKey, JoinEui, devEui, nonce), reception);
            rapidjson::Document rxpk;
            rxpk.CopyFrom(frame.rxpkDocument, rxpk.GetAllocator());
            LogCapture log;
            stepping.Restart(heardMs);
            stepping.StepFromMs(heardMs + LimitMs + fromLimitMs);
            Clock::Install(&stepping);
            ProcessReceivedFrame(frame, rxpk);
            const uint64_t endedMs = stepping.NowMs();
            Clock::Install(&clock);
            clock.AdvanceMs(endedMs - MonotonicMs());

            // The time thread hands over whatever was planned, up to RX2's
            // air time; a frame the server sent is awaited.
            const std::optional<FakeForwarder::Downlink> downlink =
                air.HandOverUntil(clock, heardMs + LimitMs + 1000, log);
            const LorawanReference::JoinAccept accept =
                downlink ? LorawanReference::OpenJoinAccept(RootKey, downlink->phyPayload, nonce)
                         : LorawanReference::JoinAccept();
            const bool sent = accept.wellFormed && accept.micValid;
            const std::vector<std::string> after = Rows(sessionSql, {devEui});
            std::string lines;
            for (const std::string& line : log.Lines()) lines += line + "\n";
            EXPECT_EQ(sent, after != before) << lines;
            if (sent) {
                EXPECT_EQ(after, std::vector<std::string>{accept.nwkSKey});
            }
            EXPECT_EQ(JoinNonceCache().IsDuplicate(devEuiText, nonce), sent);
            const std::shared_ptr<Device> device = DeviceOf(devEui);
            if (listed) {
                ASSERT_TRUE(device);
                EXPECT_EQ(device->key, listedAddr);
                EXPECT_EQ(std::vector<std::string>{device->GetNetworkSessionKey().text}, after);
            } else {
                EXPECT_EQ(bool(device), sent);
            }
            if (fromLimitMs >= 0) {
                EXPECT_FALSE(sent);
            }
            if (fromLimitMs <= -1000) {
                EXPECT_TRUE(sent) << lines;
            }
            if (!sent) {
                EXPECT_TRUE(log.Contains("ED:" + devEuiText + "|TOO-LATE|")) << lines;
                EXPECT_TRUE(Payloads(TakeEvents(), "joined").empty());
                EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), 1u);
            }
            unplannedSeen = unplannedSeen || log.Contains("|TOO-LATE|Join Accept made ");
            ScheduledTransmissions().RemoveExpiredHeads(UINT64_MAX);
            ++nonce;
        }
    }
    // Some requests read in time were too late once their accept was made.
    EXPECT_TRUE(unplannedSeen);
}

// An accept handed over only once its window's air time has come does not go
// there: an RX1 accept goes in RX2 while RX2's hand-over lies ahead, else it
// counts as not sent, and the node keeps the session it stored either way.
TEST_F(JoinRequestTest, JoinAcceptHandedOverAfterItsWindowsAirTimeGoesInRx2OrCountsAsNotSent) {
    enum class Outcome { Kept, MovedToRx2, Dropped };
    struct Case {
        const char* name;
        uint64_t delayMs;  // between reception and processing: RX1 or RX2
        int64_t handOverAfterDueMs;
        Outcome outcome;
    };
    const Case cases[] = {
        {"RX1, handed over just before its air time", 0, 499, Outcome::Kept},
        {"RX1, handed over a lead time late", 0, 500, Outcome::MovedToRx2},
        {"RX1, handed over 1 ms before RX2's hand-over", 0, 999, Outcome::MovedToRx2},
        {"RX1, handed over at RX2's hand-over", 0, 1000, Outcome::Dropped},
        {"RX2, handed over a lead time late", 4600, 500, Outcome::Dropped},
        {"RX2, handed over seconds late", 4600, 3000, Outcome::Dropped},
    };
    uint16_t nonce = 0x0600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.AdvanceMs(20000);
        networkStatistics.Reset();
        TakeEvents();
        const std::string devEui = "00800000000006" + U64ToHex(nonce & 0xFF, 2);
        Join(RootKey, JoinEui, devEui, nonce++, c.delayMs);
        std::shared_ptr<Device> device = DeviceOf(devEui);
        ASSERT_TRUE(device);
        const std::vector<ScheduledTransmission> planned = Planned(device->key);
        ASSERT_EQ(planned.size(), 1u);
        const ScheduledTransmission entry = planned[0];
        ASSERT_TRUE(ScheduledTransmissions().Withdraw(device->key, entry.dueTimeMs, entry.window) == 1);
        LogCapture log;
        std::lock_guard<Device> guard(*device);
        // Another entry of the device is no accept of its.
        ScheduledTransmission other = entry;
        other.dueTimeMs += 1;
        EXPECT_FALSE(DropJoinAcceptPastItsWindow(*device, nullptr, other, entry.dueTimeMs + 5000));
        EXPECT_EQ(DropJoinAcceptPastItsWindow(*device, nullptr, entry, entry.dueTimeMs + c.handOverAfterDueMs),
                  c.outcome != Outcome::Kept);
        const bool dropped = c.outcome == Outcome::Dropped;
        const bool moved = c.outcome == Outcome::MovedToRx2;
        EXPECT_EQ(QueuedJoinAccept(*device).empty(), dropped);
        EXPECT_EQ(log.Contains("|TOO-LATE|Join Accept missed its window RX" + std::to_string(entry.window)), dropped);
        EXPECT_EQ(log.Contains("|SCHED-TX|Join Accept missed its RX1 hand-over by"), moved);
        const std::vector<ScheduledTransmission> now = Planned(device->key);
        if (moved) {
            ASSERT_EQ(now.size(), 1u);
            EXPECT_EQ(now[0].window, 2u);
            EXPECT_EQ(now[0].dueTimeMs, entry.dueTimeMs + 1000);
            EXPECT_EQ(now[0].gatewayTime, (entry.gatewayTime + 1000000) & 0xFFFFFFFFu);
            EXPECT_EQ(device->transmitController.appQueue.front().windowTime, entry.dueTimeMs + 1000);
        } else {
            EXPECT_TRUE(now.empty());
        }
        EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), dropped ? 1u : 0u);
        EXPECT_EQ(networkStatistics.tx_joins_1st_wnd.load(),
                  c.outcome == Outcome::Kept && entry.window == 1 ? 1u : 0u);
        EXPECT_EQ(networkStatistics.tx_joins_2nd_wnd.load(),
                  moved || (c.outcome == Outcome::Kept && entry.window == 2) ? 1u : 0u);
        EXPECT_EQ(Payloads(TakeEvents(), "down_dropped").size(), dropped ? 1u : 0u);
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'unsent_join_accepts';")[0] == "1" &&
                      Rows("SELECT fnwk_sint_key FROM unsent_join_accepts WHERE device_eui = ?", {devEui}) ==
                          std::vector<std::string>{device->GetNetworkSessionKey().text},
                  dropped);
        // The window recorded for a merge with the peer's database is the one the accept goes in.
        if (!dropped) {
            EXPECT_EQ(Rows("SELECT rx_window FROM join_accept_windows WHERE device_eui = ?", {devEui}),
                      std::vector<std::string>{moved ? "2" : std::to_string(entry.window)});
        }
        // The node keeps the session it stored for the request.
        EXPECT_EQ(Rows("SELECT fnwk_sint_key FROM sessions WHERE device_id = "
                       "(SELECT id FROM end_devices WHERE device_eui = ?)",
                       {devEui}),
                  std::vector<std::string>{device->GetNetworkSessionKey().text});
        for (const ScheduledTransmission& left : now)
            ScheduledTransmissions().Withdraw(device->key, left.dueTimeMs, left.window);
    }
}

// The time thread held up just past an accept's RX1 air time (the stalls a
// busy gateway has) hands it over in RX2 while RX2's hand-over lies ahead,
// whether the thread still finds it due (within a second of its hand-over
// time) or finds it missed; held up past that, it counts as not sent. One
// handed over 1 ms before its air time goes in RX1. At every datarate: at
// SF12 the accept's own RX1 air (about 1.8 s) reaches into RX2's, and is no
// longer the gateway's once RX1 is lost.
TEST_F(JoinRequestTest, TimeThreadHeldUpPastAnAcceptsRx1AirTimeSendsItInRx2OrDropsIt) {
    enum class Outcome { Rx1, Rx2, Dropped };
    struct Case {
        const char* name;
        int64_t pastAirTimeMs;
        Outcome outcome;
    };
    const Case cases[] = {
        {"1 ms before its air time", -1, Outcome::Rx1},
        {"1 ms past it", 1, Outcome::Rx2},
        {"250 ms past it", 250, Outcome::Rx2},
        {"499 ms past it, the last found due and RX2 ahead", 499, Outcome::Rx2},
        {"500 ms past it, at RX2's hand-over", 500, Outcome::Dropped},
        {"999 ms past it", 999, Outcome::Dropped},
    };
    const SubsystemHooks saved = Subsystems();
    Subsystems() = SubsystemHooks();
    Subsystems().handOverDue = &HandOverToDevice;
    Subsystems().dropMissed = &DropMissedJoinAccept;
    uint16_t nonce = 0x0700;
    for (const int32_t spreadingFactor : {7, 10, 11, 12}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at SF" + std::to_string(spreadingFactor));
            clock.AdvanceMs(20000);
            networkStatistics.Reset();
            TakeEvents();
            const std::string devEui = "00800000000007" + U64ToHex(nonce & 0xFF, 2);
            Reception reception;
            reception.tmst = (MonotonicMs() * 1000) & 0xFFFFFFFFu;
            reception.spreadingFactor = spreadingFactor;
            Join(RootKey, JoinEui, devEui, nonce++, 0, reception);
            std::shared_ptr<Device> device = DeviceOf(devEui);
            ASSERT_TRUE(device);
            const std::vector<ScheduledTransmission> planned = Planned(device->key);
            ASSERT_EQ(planned.size(), 1u);
            const uint64_t airTimeMs = planned[0].dueTimeMs + NetworkLeadTimeMs;
            clock.AdvanceMs(static_cast<uint64_t>(static_cast<int64_t>(airTimeMs) + c.pastAirTimeMs) - MonotonicMs());
            LogCapture log;
            TimeThreadState ticks;
            TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks);
            const std::vector<ScheduledTransmission> left = Planned(device->key);
            if (c.outcome == Outcome::Rx2) {
                ASSERT_EQ(left.size(), 1u);
                EXPECT_EQ(left[0].window, 2u);
                EXPECT_EQ(left[0].dueTimeMs, planned[0].dueTimeMs + 1000);
                EXPECT_EQ(left[0].gatewayTime, (planned[0].gatewayTime + 1000000) & 0xFFFFFFFFu);
                ScheduledTransmissions().Withdraw(device->key, left[0].dueTimeMs, 2);
            } else {
                EXPECT_TRUE(left.empty());
            }
            const bool dropped = c.outcome == Outcome::Dropped;
            EXPECT_EQ(log.Contains("|TOO-LATE|Join Accept missed its window RX1"), dropped);
            EXPECT_EQ(log.Contains("|SCHED-TX|Join Accept missed its RX1 hand-over by"), c.outcome == Outcome::Rx2);
            EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), dropped ? 1u : 0u);
            EXPECT_EQ(networkStatistics.tx_joins_1st_wnd.load(), c.outcome == Outcome::Rx1 ? 1u : 0u);
            EXPECT_EQ(networkStatistics.tx_joins_2nd_wnd.load(), c.outcome == Outcome::Rx2 ? 1u : 0u);
            EXPECT_EQ(Payloads(TakeEvents(), "down_dropped").size(), dropped ? 1u : 0u);
            EXPECT_EQ(Rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'unsent_join_accepts';")[0] == "1" &&
                          Rows("SELECT COUNT(*) FROM unsent_join_accepts WHERE device_eui = ?", {devEui})[0] == "1",
                      dropped);
            ScheduledTransmissions().RemoveExpiredHeads(UINT64_MAX);
        }
    }
    Subsystems() = saved;
}

// A node that stops serving, or reads its lists again after an install,
// hands none of its planned accepts over: each counts as not sent, and its
// session is marked so.
TEST_F(JoinRequestTest, PlannedAcceptsCountAsNotSentWhenTheNodeCannotHandThemOver) {
    clock.AdvanceMs(20000);
    networkStatistics.Reset();
    TakeEvents();
    Join(0x0800);
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    ASSERT_EQ(Planned(device->key).size(), 1u);
    LogCapture log;
    DropPlannedJoinAccepts("this node stopped serving");
    EXPECT_TRUE(Planned(device->key).empty());
    EXPECT_EQ(QueuedJoinAccept(*device), "");
    EXPECT_TRUE(log.Contains("|TOO-LATE|Join Accept for RX1 not sent: this node stopped serving 4500 ms before"));
    EXPECT_EQ(networkStatistics.tx_joins_1st_wnd.load(), 0u);
    EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), 1u);
    EXPECT_EQ(Payloads(TakeEvents(), "down_dropped").size(), 1u);
    EXPECT_EQ(Rows("SELECT fnwk_sint_key FROM unsent_join_accepts WHERE device_eui = ?", {std::string(JoinDevEui)}),
              std::vector<std::string>{device->GetNetworkSessionKey().text});
}

// A join read while its node hands its database back to the peer: the copy
// is taken between joins, so the join waits for it; let in once the node no
// longer serves, it plans no accept and stores nothing (the device joins
// again through the peer), said as for any accept not sent.
TEST_F(JoinRequestTest, JoinReadWhileItsNodeHandsItsDatabaseBackWaitsAndPlansNoAccept) {
    clock.AdvanceMs(20000);
    networkStatistics.Reset();
    TakeEvents();
    static std::atomic<bool> serving{true};
    serving = true;
    NodeRole::InstallActiveQuery([] { return serving.load(); });
    LogCapture log;
    std::future<void> join;
    {
        const BetweenJoins handBack;
        join = std::async(std::launch::async, [this] { Join(0x0900); });
        EXPECT_EQ(join.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_FALSE(DeviceOf(JoinDevEui));
        serving = false;
    }
    ASSERT_EQ(join.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    join.get();
    EXPECT_FALSE(DeviceOf(JoinDevEui));
    EXPECT_TRUE(log.Contains("ED:" + std::string(JoinDevEuiText) + "|TOO-LATE|Join Accept not sent: this node does "
                             "not serve, nothing stored"));
    EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), 1u);
    EXPECT_EQ(networkStatistics.tx_joins_1st_wnd.load() + networkStatistics.tx_joins_2nd_wnd.load(), 0u);
    EXPECT_EQ(Payloads(TakeEvents(), "down_dropped").size(), 1u);
    EXPECT_TRUE(Rows("SELECT id FROM end_devices WHERE device_eui = ?", {std::string(JoinDevEui)}).empty());
    EXPECT_FALSE(JoinNonceCache().IsDuplicate(JoinDevEuiText, 0x0900));
}

// A copy of a request that the peer answered, read once this node installed
// the peer's database (it waited for the install, as a join does while a
// pull is merged): the installed database holds the request's DevNonce as
// the device's last, so the request is refused as a duplicate and the
// session the merge kept stays. A request heard after the install, with the
// same DevNonce, is answered as before.
TEST_F(JoinRequestTest, RequestThePeerAnsweredIsNotAnsweredAgainAfterAnInstall) {
    clock.AdvanceMs(20000);
    Join(0x0A00);  // the session the merge kept, as the peer gave it
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    const std::string kept = device->GetNetworkSessionKey().text;
    const std::vector<ScheduledTransmission> planned = Planned(device->key);
    JoinNonceCache().Clear();  // this node never saw the request itself
    networkStatistics.Reset();
    clock.AdvanceMs(20000);

    const Lora::ReceivedFrame heard = BuildFrame(LorawanReference::JoinRequest(RootKey, JoinEui, JoinDevEui, 0x0A00),
                                                 Reception());
    clock.AdvanceMs(4800);
    { const BetweenJoins install(true); }
    LogCapture log;
    Lora::ReceivedFrame frame = heard;
    rapidjson::Document rxpk;
    rxpk.CopyFrom(frame.rxpkDocument, rxpk.GetAllocator());
    ProcessReceivedFrame(frame, rxpk);
    EXPECT_TRUE(log.Contains("|JOINREQ-RX|Tossing join request the peer answered"));
    EXPECT_EQ(LastReport()["result"].asString(), "Duplicate Dev Nonce");
    EXPECT_EQ(networkStatistics.rx_join_dups.load(), 1u);
    EXPECT_EQ(Planned(device->key).size(), planned.size());
    EXPECT_EQ(Rows("SELECT fnwk_sint_key FROM sessions WHERE device_id = "
                   "(SELECT id FROM end_devices WHERE device_eui = ?)",
                   {std::string(JoinDevEui)}),
              std::vector<std::string>{kept});

    JoinNonceCache().Clear();
    clock.AdvanceMs(20000);
    Join(0x0A00);
    EXPECT_EQ(LastReport()["result"].asString(), "Success");
    device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    EXPECT_NE(device->GetNetworkSessionKey().text, kept);
}

// What runs between joins waits for a join inside its unit to leave it, and
// a join waits for it to end.
TEST_F(JoinRequestTest, WhatRunsBetweenJoinsAndAJoinsUnitWaitForEachOther) {
    std::promise<void> leave;
    std::promise<void> entered;
    std::thread inside([&] {
        const JoinUnit unit;
        entered.set_value();
        leave.get_future().wait();
    });
    entered.get_future().wait();
    std::future<void> copy = std::async(std::launch::async, [] { const BetweenJoins whole; });
    EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    leave.set_value();
    inside.join();
    EXPECT_EQ(copy.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    std::future<void> join;
    {
        const BetweenJoins whole;
        join = std::async(std::launch::async, [] { const JoinUnit unit; });
        EXPECT_EQ(join.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }
    EXPECT_EQ(join.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// A device that asks again before the accept of its earlier request went out
// listens for the new accept only: the earlier one leaves the queue with its
// planned window, so that it can never go out in the new request's window.
TEST_F(JoinRequestTest, NewRequestWithdrawsTheAcceptOfTheEarlierOneStillQueued) {
    clock.AdvanceMs(20000);
    networkStatistics.Reset();
    Join(0x0700);
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    const std::vector<ScheduledTransmission> first = Planned(device->key);
    ASSERT_EQ(first.size(), 1u);
    clock.AdvanceMs(1000);
    Join(0x0701);
    const std::vector<ScheduledTransmission> planned = Planned(device->key);
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].dueTimeMs, first[0].dueTimeMs + 1000);
    std::lock_guard<Device> guard(*device);
    const auto& queue = device->transmitController.appQueue;
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().windowTime, planned[0].dueTimeMs);
    EXPECT_EQ(networkStatistics.tx_joins_1st_wnd.load(), 1u);
    EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), 1u);
}

// A join accept goes through the gateway of the request it answers, at that
// gateway's counter time: a gateway that heard only an earlier request of the
// device carries none, even when the request's own gateway is booked over
// both windows. The device keeps the session it has; the join is said lost
// once no copy of the request can be answered any more.
TEST_F(JoinRequestTest, JoinAcceptGoesOnlyThroughTheGatewayThatHeardTheRequest) {
    Reception earlier;
    earlier.gateway = GatewayB;
    Join(RootKey, JoinEui, JoinDevEui, 0x300, 0, earlier);
    ASSERT_TRUE(DeviceOf(JoinDevEui));
    const std::string sessionKey = DeviceOf(JoinDevEui)->GetNetworkSessionKey().text;
    clock.AdvanceMs(20000);
    while (ScheduledTransmissions().RemoveExpiredHead(MonotonicMs())) {
    }

    const uint64_t receivedAt = MonotonicMs();
    ScheduleTransmission(ScheduledTransmissions(), 0x1234, GatewayA, receivedAt + 4400, 0, 1, 2000, 0, 0);
    LogCapture log;
    Join(RootKey, JoinEui, JoinDevEui, 0x301, 0, Reception());
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    EXPECT_TRUE(Planned(device->key).empty());
    EXPECT_TRUE(log.Contains("ED:" + std::string(JoinDevEuiText) +
                             "|SCHED-TX|No gateway that heard the request has room for its accept, nothing stored"));
    EXPECT_FALSE(log.Contains("|TOO-LATE|"));
    HeardJoins().End(receivedAt + JoinAcceptDelayMs + 1000 - NetworkLeadTimeMs + HeardJoinRequests::KeptAfterRx2Ms - 1);
    EXPECT_FALSE(log.Contains("|TOO-LATE|"));
    HeardJoins().End(receivedAt + JoinAcceptDelayMs + 1000 - NetworkLeadTimeMs + HeardJoinRequests::KeptAfterRx2Ms);
    EXPECT_TRUE(log.Contains("Response packet dropped, could not schedule : "));
    EXPECT_TRUE(log.Contains("ED:" + std::string(JoinDevEuiText) +
                             "|TOO-LATE|Join Accept made 0 ms after the request, no gateway free for its accept, "
                             "nothing stored"));
    EXPECT_EQ(device->GetNetworkSessionKey().text, sessionKey);
    EXPECT_EQ(Rows("SELECT fnwk_sint_key FROM sessions WHERE device_id = "
                   "(SELECT id FROM end_devices WHERE device_eui = ?)",
                   {std::string(JoinDevEui)}),
              std::vector<std::string>{sessionKey});
    EXPECT_FALSE(JoinNonceCache().IsDuplicate(JoinDevEuiText, 0x301));
    while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
    }
}

// Copies of one request of a listed device heard by two gateways in the same
// millisecond and read at once by two workers, both past the replay check
// before either is answered: the first is answered, the second refused as a
// duplicate before it books anything, so the first one's accept keeps its
// window and matches the stored session.
TEST_F(JoinRequestTest, CopiesOfARequestReadAtOnceGetOneAcceptInItsWindow) {
    Join(0x0C00);
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    clock.AdvanceMs(20000);
    ScheduledTransmissions().RemoveExpiredHeads(UINT64_MAX);
    networkStatistics.Reset();
    constexpr uint16_t Nonce = 0x0C01;
    Reception viaA;
    viaA.tmst = (MonotonicMs() * 1000) & 0xFFFFFFFFu;
    Reception viaB = viaA;
    viaB.gateway = GatewayB;
    LogCapture log;
    std::future<void> copyA;
    std::future<void> copyB;
    {
        // Both copies wait for the device, each past the replay check.
        std::lock_guard<Device> held(*device);
        copyA = std::async(std::launch::async, [&] { Join(RootKey, JoinEui, JoinDevEui, Nonce, 0, viaA); });
        copyB = std::async(std::launch::async, [&] { Join(RootKey, JoinEui, JoinDevEui, Nonce, 0, viaB); });
        EXPECT_TRUE(log.WaitFor("|CHECK-KEY|MIC Valid", 2, 60000));
    }
    ASSERT_EQ(copyA.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(copyB.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    EXPECT_EQ(LastReport()["result"].asString(), "Duplicate Dev Nonce");
    EXPECT_TRUE(log.Contains("|JOINREQ-RX|Tossing join request with duplicate nonce"));
    const std::vector<ScheduledTransmission> planned = Planned(device->key);
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].window, 1u);
    const LorawanReference::JoinAccept accept = Open(*device, RootKey, Nonce);
    EXPECT_TRUE(accept.micValid);
    EXPECT_EQ(Rows("SELECT fnwk_sint_key FROM sessions WHERE device_id = "
                   "(SELECT id FROM end_devices WHERE device_eui = ?)",
                   {std::string(JoinDevEui)}),
              std::vector<std::string>{accept.nwkSKey});
    EXPECT_EQ(networkStatistics.tx_joins_1st_wnd.load(), 1u);
}

// A request heard by gateways A and B, its accept planned for RX1 through A
// (B's copy read after that, refused as a duplicate), and the time thread
// held up just past RX1's air time: the accept goes in RX2 through A when A
// has room then, else through B, timed on B's counter from B's reception;
// with neither free it counts as not sent. At SF7 and at SF12, where the
// accept's own RX1 air reaches into RX2.
TEST_F(JoinRequestTest, AcceptHeldUpPastRx1GoesInRx2ThroughAnyGatewayThatHeardTheRequest) {
    enum class Outcome { ThroughA, ThroughB, Dropped };
    struct Case {
        const char* name;
        bool aBusyAtRx2;
        bool bBusyAtRx2;
        Outcome outcome;
    };
    const Case cases[] = {
        {"A free at RX2", false, false, Outcome::ThroughA},
        {"A busy at RX2, B free", true, false, Outcome::ThroughB},
        {"A and B busy at RX2", true, true, Outcome::Dropped},
    };
    const SubsystemHooks saved = Subsystems();
    Subsystems() = SubsystemHooks();
    Subsystems().handOverDue = &HandOverToDevice;
    Subsystems().dropMissed = &DropMissedJoinAccept;
    uint16_t nonce = 0x0D00;
    for (const int32_t spreadingFactor : {7, 12}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at SF" + std::to_string(spreadingFactor));
            clock.AdvanceMs(20000);
            networkStatistics.Reset();
            TakeEvents();
            const std::string devEui = "0080000000000D" + U64ToHex(nonce & 0xFF, 2);
            Reception viaA;
            viaA.tmst = (MonotonicMs() * 1000) & 0xFFFFFFFFu;
            viaA.spreadingFactor = spreadingFactor;
            Reception viaB = viaA;
            viaB.gateway = GatewayB;
            viaB.tmst = (viaA.tmst + 123456789u) & 0xFFFFFFFFu;
            const uint64_t heardByA = MonotonicMs();
            Join(RootKey, JoinEui, devEui, nonce, 0, viaA);
            clock.AdvanceMs(30);
            const uint64_t heardByB = MonotonicMs();
            Join(RootKey, JoinEui, devEui, nonce, 0, viaB);
            ++nonce;
            std::shared_ptr<Device> device = DeviceOf(devEui);
            ASSERT_TRUE(device);
            const std::vector<ScheduledTransmission> planned = Planned(device->key);
            ASSERT_EQ(planned.size(), 1u);
            ASSERT_EQ(planned[0].gatewayEui, GatewayA);
            ASSERT_EQ(planned[0].window, 1u);
            // Other answers planned since on each gateway's air of RX2.
            const uint64_t rx2DueA = heardByA + 5500;
            const uint64_t rx2DueB = heardByB + 5500;
            if (c.aBusyAtRx2) ScheduleTransmission(ScheduledTransmissions(), 0x1234, GatewayA, rx2DueA - 100, 0, 1, 500, 0, 0);
            if (c.bBusyAtRx2) ScheduleTransmission(ScheduledTransmissions(), 0x1235, GatewayB, rx2DueB - 100, 0, 1, 500, 0, 0);

            clock.AdvanceMs(planned[0].dueTimeMs + NetworkLeadTimeMs + 1 - MonotonicMs());
            LogCapture log;
            TimeThreadState ticks;
            TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks);
            const std::vector<ScheduledTransmission> left = Planned(device->key);
            const bool dropped = c.outcome == Outcome::Dropped;
            if (dropped) {
                EXPECT_TRUE(left.empty());
            } else {
                const bool throughB = c.outcome == Outcome::ThroughB;
                ASSERT_EQ(left.size(), 1u);
                EXPECT_EQ(left[0].window, 2u);
                EXPECT_EQ(left[0].gatewayEui, throughB ? GatewayB : GatewayA);
                EXPECT_EQ(left[0].dueTimeMs, throughB ? rx2DueB : rx2DueA);
                EXPECT_EQ(left[0].gatewayTime, ConcentratorTime((throughB ? viaB : viaA).tmst + 6000000));
                // The frame is timed from that gateway's reception.
                std::lock_guard<Device> guard(*device);
                const auto* entry = device->transmitController.bestGateway.Find(left[0].gatewayEui);
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(entry->tmst, (throughB ? viaB : viaA).tmst);
                EXPECT_EQ(device->transmitController.appQueue.front().windowTime, left[0].dueTimeMs);
            }
            EXPECT_EQ(log.Contains("|SCHED-TX|Join Accept missed its RX1 hand-over by"), !dropped);
            EXPECT_EQ(log.Contains(", through GW:11-12-13-14-15-16-17-18"), c.outcome == Outcome::ThroughB);
            EXPECT_EQ(log.Contains("|TOO-LATE|Join Accept missed its window RX1"), dropped);
            EXPECT_EQ(networkStatistics.tx_joins_2nd_wnd.load(), dropped ? 0u : 1u);
            EXPECT_EQ(networkStatistics.tx_joins_1st_wnd.load(), 0u);
            EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), dropped ? 1u : 0u);
            EXPECT_EQ(Payloads(TakeEvents(), "down_dropped").size(), dropped ? 1u : 0u);
            ScheduledTransmissions().RemoveExpiredHeads(UINT64_MAX);
        }
    }
    Subsystems() = saved;
}

// A join whose own gateway has no room in either window is answered through
// another gateway of a copy of its request, whether that copy was read
// before the join booked or only once it had given up; the loss is said
// (one TOO-LATE line for the request, counted once) only for a request that
// ends with no accept, once no copy of it can be answered any more.
TEST_F(JoinRequestTest, JoinWithoutRoomIsAnsweredThroughACopyAndSaidLostOnlyWithoutAnAccept) {
    enum class Copy { None, ReadBefore, ReadAfter, ReadAfterAndBusy };
    struct Case {
        const char* name;
        Copy copy;
    };
    const Case cases[] = {
        {"no copy", Copy::None},
        {"a copy read before the join books", Copy::ReadBefore},
        {"a copy read once the join gave up", Copy::ReadAfter},
        {"a copy whose gateway is busy too", Copy::ReadAfterAndBusy},
    };
    uint16_t nonce = 0x0E00;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.AdvanceMs(20000);
        ScheduledTransmissions().RemoveExpiredHeads(UINT64_MAX);
        networkStatistics.Reset();
        TakeEvents();
        const std::string devEui = "0080000000000E" + U64ToHex(nonce & 0xFF, 2);
        const std::string devEuiText = Lora::EUI(devEui).text;
        Reception viaA;
        viaA.tmst = (MonotonicMs() * 1000) & 0xFFFFFFFFu;
        Reception viaB = viaA;
        viaB.gateway = GatewayB;
        viaB.tmst = (viaA.tmst + 987654u) & 0xFFFFFFFFu;
        const uint64_t heard = MonotonicMs();
        // A's air is taken over both windows; B's too in the last case.
        ScheduleTransmission(ScheduledTransmissions(), 0x1234, GatewayA, heard + 4400, 0, 1, 2000, 0, 0);
        if (c.copy == Copy::ReadAfterAndBusy)
            ScheduleTransmission(ScheduledTransmissions(), 0x1235, GatewayB, heard + 4400, 0, 1, 2000, 0, 0);
        LogCapture log;
        if (c.copy == Copy::ReadBefore) {
            // Read by another worker that has not reached the join road yet.
            HeardJoins().Add(BuildFrame(LorawanReference::JoinRequest(RootKey, JoinEui, devEui, nonce), viaB));
        }
        Join(RootKey, JoinEui, devEui, nonce, 0, viaA);
        if (c.copy == Copy::ReadAfter || c.copy == Copy::ReadAfterAndBusy) {
            EXPECT_TRUE(log.Contains("ED:" + devEuiText + "|SCHED-TX|No gateway that heard the request has room"));
            Join(RootKey, JoinEui, devEui, nonce, 0, viaB);
        }
        const bool answered = c.copy == Copy::ReadBefore || c.copy == Copy::ReadAfter;
        std::shared_ptr<Device> device = DeviceOf(devEui);
        ASSERT_EQ(static_cast<bool>(device), answered);
        if (answered) {
            const std::vector<ScheduledTransmission> planned = Planned(device->key);
            ASSERT_EQ(planned.size(), 1u);
            EXPECT_EQ(planned[0].gatewayEui, GatewayB);
            EXPECT_EQ(planned[0].window, 1u);
            EXPECT_EQ(planned[0].gatewayTime, ConcentratorTime(viaB.tmst + 5000000));
            EXPECT_TRUE(Open(*device, RootKey, nonce).micValid);
            EXPECT_EQ(log.Contains("|SCHED-TX|Join Accept through GW:11-12-13-14-15-16-17-18, which heard the request "
                                   "after the others had no room"),
                      c.copy == Copy::ReadAfter);
        }
        EXPECT_FALSE(log.Contains("|TOO-LATE|"));
        // Once no copy can be answered.
        clock.AdvanceMs(5500 + HeardJoinRequests::KeptAfterRx2Ms);
        HeardJoins().End(MonotonicMs());
        EXPECT_EQ(log.Count("ED:" + devEuiText + "|TOO-LATE|Join Accept made 0 ms after the request, no gateway free "
                            "for its accept, nothing stored"),
                  answered ? 0u : 1u);
        EXPECT_EQ(log.Count("Response packet dropped, could not schedule : "), answered ? 0u : 1u);
        EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), answered ? 0u : 1u);
        EXPECT_EQ(networkStatistics.tx_joins_1st_wnd.load(), answered ? 1u : 0u);
        EXPECT_EQ(Payloads(TakeEvents(), "down_dropped"),
                  answered ? std::vector<std::string>{}
                           : std::vector<std::string>{R"({"error":"No gateway free, 0 ms"})"});
        EXPECT_EQ(JoinNonceCache().IsDuplicate(devEuiText, nonce), answered);
        ++nonce;
    }
}

// The replay check: a DevNonce is refused for 600 s after a join that proved
// itself, and a forged request (wrong MIC) records nothing.
TEST_F(JoinRequestTest, RepeatedDevNonceIsRefusedForSixHundredSecondsAndForgeriesBlockNothing) {
    Join(OtherKey, JoinEui, JoinDevEui, 0x0042);
    EXPECT_EQ(LastReport()["result"].asString(), "UnknownDevEUI");
    EXPECT_FALSE(DeviceOf(JoinDevEui));

    Join(0x0042);
    EXPECT_EQ(LastReport()["result"].asString(), "Success");
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);

    LogCapture log;
    Join(0x0042, 600000);
    EXPECT_EQ(LastReport()["result"].asString(), "Duplicate Dev Nonce");
    EXPECT_TRUE(log.Contains("|JOINREQ-RX|Tossing join request with duplicate nonce"));
    EXPECT_EQ(networkStatistics.rx_join_dups.load(), 1u);

    Join(0x0042, 1);
    EXPECT_EQ(LastReport()["result"].asString(), "Success");
    EXPECT_EQ(Open(*device, RootKey, 0x0042).appNonce, 2u);
}

TEST_F(JoinRequestTest, TrafficFiltersAllowOnlyListedEuis) {
    struct Case {
        const char* joinFilters;
        const char* devFilters;
        bool enabled;
        const char* result;
    };
    const Case cases[] = {
        {R"(["70-b3-d5-7e-d0-00-00-02"])", "[]", true, "Failed Join EUI Filter"},
        {R"([["70b3d57ed0000000","70b3d57ed00000ff"]])", R"(["0080000000009999"])", true, "Failed Dev EUI Filter"},
        {R"(["70-b3-d5-7e-d0-00-00-02"])", R"(["0080000000009999"])", false, "Success"},
        {R"([["70b3d57ed0000000","70b3d57ed00000ff"]])", R"([["0080000000001000","0080000000001fff"]])", true,
         "Success"},
        {"[]", "[]", true, "Success"},
    };
    uint16_t nonce = 0x200;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.joinFilters) + " " + c.devFilters);
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value joinFilters;
        Json::Value devFilters;
        reader->parse(c.joinFilters, c.joinFilters + strlen(c.joinFilters), &joinFilters, nullptr);
        reader->parse(c.devFilters, c.devFilters + strlen(c.devFilters), &devFilters, nullptr);
        SetKey("trafficManager", "enabled", c.enabled);
        SetKey("trafficManager", "join_eui_filters", joinFilters);
        SetKey("trafficManager", "dev_eui_filters", devFilters);
        clock.AdvanceMs(10000);
        networkStatistics.Reset();
        Join(nonce++);
        EXPECT_EQ(LastReport()["result"].asString(), c.result);
        EXPECT_EQ(networkStatistics.rx_joins.load(), 1u);
        EXPECT_EQ(networkStatistics.rx_joins_nok_mic.load() + networkStatistics.rx_join_dups.load(), 0u);
    }
}

TEST_F(JoinRequestTest, UnknownDevicesAreRefusedWhileTheWhitelistIsEnabled) {
    struct Case {
        const char* baseKey;
        const char* result;
    };
    for (const Case& c : {Case{nullptr, "UnknownDevEUI"}, Case{"0123456789abcdef0123456789abcdef", "MICFailed"}}) {
        SCOPED_TRACE(c.result);
        if (c.baseKey != nullptr) SetKey("network", "baseKey", c.baseKey);
        networkStatistics.Reset();
        LogCapture log;
        Join(OtherKey, "70b3d57ed0000009", JoinDevEui, 0x0300);
        EXPECT_EQ(LastReport()["result"].asString(), c.result);
        EXPECT_EQ(networkStatistics.rx_joins_nok_mic.load(), 1u);
        EXPECT_TRUE(log.Contains("ED:00-80-00-00-00-00-12-34|CHECK-KEY|Join Request rejected"));
        EXPECT_FALSE(DeviceOf(JoinDevEui));
        clock.AdvanceMs(600000);
    }
}

// The AppNonce goes up by one per join, also across a restart and for a
// device rebuilt from the database at join time.
TEST_F(JoinRequestTest, AppNonceContinuesFromTheStoredNonce) {
    Join(0x0001);
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    const uint32_t devAddr = device->key;
    EXPECT_EQ(Open(*device, RootKey, 0x0001).appNonce, 1u);
    clock.AdvanceMs(10000);
    Join(0x0002);
    EXPECT_EQ(Open(*device, RootKey, 0x0002).appNonce, 2u);

    // Restart: the database is saved, reopened and the device list loaded.
    ASSERT_EQ(db->Backup(true), 0);
    {
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        while (auto first = Devices().AtUnlocked(0)) Devices().Remove(first->key, false);
    }
    SetProcessDatabase(nullptr);
    db.reset();
    db = std::make_unique<LoraDatabase>(temp.Path() + "/disk.db", temp.Path());
    db->Initialize();
    SetProcessDatabase(db.get());
    Devices().LoadFromDatabase();
    device = Devices().Find(devAddr);
    ASSERT_TRUE(device);
    clock.AdvanceMs(10000);
    Join(0x0003);
    EXPECT_EQ(Open(*device, RootKey, 0x0003).appNonce, 3u);

    // Rebuilt at join time: in the database but no longer in the list.
    {
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(devAddr, false);
    }
    clock.AdvanceMs(10000);
    LogCapture log;
    Join(0x0004);
    EXPECT_TRUE(log.Contains("|JOINREQ|Device not found in memory list"));
    device = Devices().Find(devAddr);
    ASSERT_TRUE(device);
    const LorawanReference::JoinAccept accept = Open(*device, RootKey, 0x0004);
    EXPECT_EQ(accept.appNonce, 4u);
    EXPECT_EQ(accept.devAddr, devAddr);
    EXPECT_EQ(Rows("SELECT app_nonce, nonce FROM nonces"), std::vector<std::string>{"4|4"});
}

// A stored session whose DevAddr another listed device holds (two devices on
// one address, as older servers left them): the join is the joining device's
// own, at a new address, and the listed device keeps its address and keys.
TEST_F(JoinRequestTest, JoinNeverTakesOverTheDeviceOfAnotherDevEui) {
    const uint32_t shared = 0x26000042;
    std::shared_ptr<Device> other = AddDevice(7, shared, "00-80-00-00-00-00-99-99");
    Rows("INSERT INTO end_devices (device_eui, created_at) VALUES (?, 'now');"
         "INSERT INTO sessions (device_id, dev_addr, nwk_down_counter, created_at) "
         "VALUES (last_insert_rowid(), ?, 0, 'now');",
         {JoinDevEui, shared});
    LogCapture log;
    Join(0x0005);
    EXPECT_EQ(LastReport()["result"].asString(), "Success");
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);
    EXPECT_NE(device, other);
    EXPECT_NE(device->key, shared);
    EXPECT_EQ(Open(*device, RootKey, 0x0005).devAddr, device->key);
    EXPECT_TRUE(log.Contains("is held by another device, assigning a new one"));
    EXPECT_EQ(Devices().Find(shared), other);
    std::lock_guard<Device> guard(*other);
    EXPECT_EQ(other->session.deveui.text, "00-80-00-00-00-00-99-99");
    EXPECT_EQ(other->session.fnwk_sint_key.text, TestNwkSKey);
}

// From MAC 1.0.4 on a DevNonce must grow; earlier devices may repeat a lower
// one once the replay window has passed.
TEST_F(JoinRequestTest, LowerDevNonceIsRefusedOnlyFromMac104On) {
    for (const char* version : {"1.0.2", "1.0.4"}) {
        SCOPED_TRACE(version);
        const bool strict = std::string(version) == "1.0.4";
        const std::string devEui = strict ? "0080000000000104" : "0080000000000102";
        Json::Value profile;
        profile["device_profile_id"] = std::string("dp-") + version;
        profile["mac_version"] = version;
        AddDeviceProfile(profile);
        Json::Value entry;
        entry["deveui"] = devEui;
        entry["appkey"] = RootKey;
        entry["device_profile_id"] = std::string("dp-") + version;
        Json::Value devices(Json::arrayValue);
        devices.append(entry);
        SetKey("whitelist", "devices", devices);
        SetKey("network", "eui", "0000000000000000");

        Join(RootKey, JoinEui, devEui, 0x0500);
        ASSERT_TRUE(DeviceOf(devEui));
        clock.AdvanceMs(10000);
        LogCapture log;
        Join(RootKey, JoinEui, devEui, 0x0400);
        EXPECT_EQ(LastReport()["result"].asString(), strict ? "Duplicate Dev Nonce" : "Success");
        EXPECT_EQ(log.Contains("|JOINREQ-RX|Tossing join request invalid nonce"), strict);
    }
}

// With the cloud link asking for local join records, each accepted join is
// reported to the cloud connector.
TEST_F(JoinRequestTest, LocalJoinIsReportedToTheCloudWhenAskedFor) {
    std::vector<std::string> sent;
    GatewayLinks::SetCloudSender([&sent](const std::string& request) {
        sent.push_back(request);
        return true;
    });
    GatewaySerial = "24011234";
    SetKey("network", "vendorId", "0E5A3C");
    Join(0x0001);
    EXPECT_TRUE(sent.empty());

    SetKey("network", "orrinEnabled", true);
    SetKey("network", "orrinLocalJoinMetadata", true);
    clock.AdvanceMs(10000);
    Join(0x0002);
    GatewayLinks::SetCloudSender(nullptr);
    ASSERT_EQ(sent.size(), 1u);
    std::shared_ptr<Device> device = DeviceOf(JoinDevEui);
    ASSERT_TRUE(device);

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value record;
    ASSERT_TRUE(reader->parse(sent[0].data(), sent[0].data() + sent[0].size(), &record, nullptr));
    EXPECT_EQ(record["path"].asString(), "m1/gateways/01-02-03-04-05-06-07-08/join_requests");
    EXPECT_EQ(record["request"]["id"].asString(), "01-02-03-04-05-06-07-08");
    EXPECT_EQ(record["request"]["data"]["type"].asString(), "join_requests");
    const Json::Value& attributes = record["request"]["data"]["attributes"];
    EXPECT_EQ(attributes["app_eui"].asString(), "70-b3-d5-7e-d0-00-00-01");
    EXPECT_EQ(attributes["app_nonce"].asUInt(), 2u);
    EXPECT_EQ(attributes["dev_eui"].asString(), JoinDevEuiText);
    EXPECT_EQ(attributes["dev_nonce"].asUInt(), 2u);
    EXPECT_EQ(attributes["result_code"].asInt(), 0);
    EXPECT_EQ(attributes["stelvar_serial"].asString(), "24011234");
    EXPECT_EQ(attributes["response_msg"]["Result"]["ResultCode"].asString(), "Success");
    const Json::Value& message = attributes["request_msg"];
    EXPECT_EQ(message["DevAddr"].asString(), U64ToHex(device->key, 8));
    EXPECT_EQ(message["DLSettings"].asString(), "00");
    EXPECT_EQ(message["HNetID"].asUInt(), 0x13u);
    EXPECT_EQ(message["MACVersion"].asString(), "1.0.2");
    EXPECT_EQ(message["RxDelay"].asInt(), 1);
    EXPECT_EQ(message["VSExtension"]["VendorID"].asString(), "0E5A3C");
    EXPECT_EQ(message["VSExtension"]["Object"]["datr"].asString(), "SF7BW125");
    EXPECT_EQ(message["VSExtension"]["Object"]["rssi"].asInt(), -50);
    EXPECT_DOUBLE_EQ(message["VSExtension"]["Object"]["lsnr"].asDouble(), 9.5);
}

TEST_F(JoinRequestTest, JoinRequestOfAnotherLengthIsRejected) {
    const std::string request = LorawanReference::JoinRequest(RootKey, JoinEui, JoinDevEui, 1);
    for (const std::string& hex : {request + "00", request.substr(0, 44)}) {
        try {
            Receive(hex);
            ADD_FAILURE() << hex;
        } catch (const Lora::ReceivedFrame::MessageRejectException& reject) {
            EXPECT_EQ(reject.code, hex.size() / 2);
        }
    }
    EXPECT_EQ(ReportCount(), 0u);
    EXPECT_EQ(networkStatistics.rx_joins.load(), 0u);
}

}  // namespace
