// The remote join server exchange against an HTTPS server of the test's own
// (certificate from a CA made with openssl), reached through the real
// transport (Clients/JoinServerClient.h), whose thread ends each exchange. Join requests, the join server's
// accepts and the request digest come from the independent reference
// (tests/Support/LorawanReference.cpp).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "Clients/HostLookup.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/TimeThread.h"
#include "Support/FakeForwarder.h"
#include "Utilities/Clock.h"
#include "Utilities/NodeRole.h"
#include "Utilities/UdpSocket.h"
#include "Clients/JoinServerClient.h"
#include "Database/NetworkStatistics.h"
#include "Device/DevNonceCache.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceProfile.h"
#include "Device/FrameDispatch.h"
#include "Device/JoinServerExchange.h"
#include "Device/JoinUnit.h"
#include "JoinTestSupport.h"
#include "Lora/ChannelPlanFactory.h"
#include "Support/HeldNameServer.h"
#include "Support/HttpsTestServer.h"
#include "Support/LogCapture.h"
#include "Support/NestedJson.h"
#include "Support/SilentTcpPort.h"
#include "Support/WaitUntil.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

const char* const RemoteDevEui = "0080000000004321";
const char* const RemoteDevEuiText = "00-80-00-00-00-00-43-21";
const uint16_t Nonce = 0x0A0B;

// Makes the answer of a join server that knows RootKey: the join accept for
// the request's DevAddr and the session keys it gives.
Json::Value GrantingAnswer(const HttpsTestServer::Request& request, const std::string& cfList = std::string()) {
    const Json::Value join = request.Json();
    const uint32_t devAddr = static_cast<uint32_t>(HexToInteger(join["DevAddr"].asString(), 4));
    const LorawanReference::BuiltJoinAccept accept =
        LorawanReference::BuildJoinAccept(RootKey, 0x123456, 0x13, devAddr, 0, 1, cfList, Nonce);
    Json::Value answer;
    answer["Result"]["ResultCode"] = "Success";
    answer["PHYPayload"] = accept.phyPayload;
    answer["NwkSKey"]["AESKey"] = accept.nwkSKey;
    answer["AppSKey"]["AESKey"] = accept.appSKey;
    return answer;
}

std::string Text(const Json::Value& value) {
    Json::FastWriter writer;
    return writer.write(value);
}

// Requests held by the join server until the test opens it (at most 30 s).
struct HeldAnswers {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void Open() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            open = true;
        }
        opened.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait_for(lock, std::chrono::seconds(30), [this] { return open; });
    }
};

struct CloudCalls {
    std::mutex mutex;
    std::vector<std::string> calls;
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(call);
    }
};

// The whitelist is off and no local key fits, so joins go to the join server.
class JoinServerExchangeTest : public JoinRoadTest {
protected:
    JoinServerExchangeTest() {
        temp.Write("etc/ssl/certs/DigiCert_Global_Root_CA.pem", server.CaPem());
        SetKey("whitelist", "enabled", false);
        SetKey("network", "eui", "0000000000000000");
        SetKey("network", "joinServer", server.Url("/api/join"));
        SetKey("network", "vendorId", "0E5A3C");
        GatewaySerial = "24011234";
        MachineInfo = "6f1c2a9e-0c1d-4e5f-9a8b-7c6d5e4f3a2b24011234";
        CardEuiValue = 0x00800000A0001234ULL;
        InstallJoinServerClient();
        JoinServerCloudLinks links;
        links.fetchDeviceProfile = [this](const std::string& uuid) { cloud.Add("device profile " + uuid); };
        links.fetchNetworkProfile = [this](const std::string& uuid) { cloud.Add("network profile " + uuid); };
        links.fetchApplicationNetwork = [this](const std::string& eui) { cloud.Add("application network " + eui); };
        links.parseEndDeviceInfo = [](const Json::Value& endDevice, Json::Value& record) {
            if (endDevice.isMember("Name")) record["name"] = endDevice["Name"];
        };
        SetJoinServerCloudLinks(links);
    }
    ~JoinServerExchangeTest() override {
        SetJoinServerTransport(nullptr);
        SetJoinServerCloudLinks(JoinServerCloudLinks());
    }

    void Answer(const std::function<Json::Value(const HttpsTestServer::Request&)>& make, int status = 200) {
        server.SetHandler([make, status](const HttpsTestServer::Request& request) {
            return HttpsTestServer::Answer{status, Text(make(request)), {}};
        });
    }

    // A join request of the remote device, once its exchange has ended.
    Lora::ReceivedFrame JoinRemote(uint64_t delayMs = 0, uint16_t devNonce = Nonce) {
        Lora::ReceivedFrame frame = Join(RootKey, JoinEui, RemoteDevEui, devNonce, delayMs);
        EXPECT_TRUE(WaitForJoinServerExchanges(ExchangeEndWaitMs));
        return frame;
    }

    // A bound for an exchange that never ends, not for a slow machine.
    static constexpr uint32_t ExchangeEndWaitMs = 60000;

    // Answers every request as `make` says once `held` opens; the windows are
    // set a minute away, so that a slow machine lets no held exchange time out.
    void AnswerWhenOpened(const std::shared_ptr<HeldAnswers>& held,
                          const std::function<Json::Value(const HttpsTestServer::Request&)>& make) {
        JoinAcceptDelayMs = 60000;
        JoinAcceptDelayUs = 60000000;
        server.SetHandler([held, make](const HttpsTestServer::Request& request) {
            held->Wait();
            return HttpsTestServer::Answer{200, Text(make(request)), {}};
        });
    }

    // Waits until `count` requests have reached the join server (at most 30 s).
    bool RequestsReach(size_t count) {
        return WaitUntil([&] { return server.Requests().size() >= count; }, std::chrono::seconds(30));
    }

    HttpsTestServer server;
    CloudCalls cloud;
};

TEST_F(JoinServerExchangeTest, JoinRequestCarriesTheBackendMembersAndTheAuthenticationHeaders) {
    Answer([](const HttpsTestServer::Request&) {
        Json::Value answer;
        answer["Result"]["ResultCode"] = "UnknownDevEUI";
        return answer;
    });
    const Lora::ReceivedFrame frame = JoinRemote();

    ASSERT_EQ(server.Requests().size(), 1u);
    const HttpsTestServer::Request sent = server.Requests()[0];
    const Json::Value body = sent.Json();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/api/join");
    EXPECT_FALSE(body.isMember("token"));
    EXPECT_FALSE(body.isMember("timestamp"));
    EXPECT_EQ(body["PHYPayload"].asString(), BytesToHex(frame.bytes, frame.length));
    EXPECT_EQ(body["PHYPayload"].asString(), LorawanReference::JoinRequest(RootKey, JoinEui, RemoteDevEui, Nonce));
    EXPECT_EQ(body["ProtocolVersion"].asString(), "1.0");
    EXPECT_EQ(body["MACVersion"].asString(), "1.0.2");
    EXPECT_EQ(body["DLSettings"].asString(), "00");
    EXPECT_EQ(body["RxDelay"].asInt(), 1);
    EXPECT_EQ(body["HNetID"].asInt(), 0x13);
    EXPECT_EQ(body["CFList"].asString(), Lora::CurrentChannelPlan()->FrequencyCfListHex());
    const uint32_t devAddr = static_cast<uint32_t>(HexToInteger(body["DevAddr"].asString(), 4));
    EXPECT_EQ(body["DevAddr"].asString().size(), 8u);
    EXPECT_EQ(devAddr >> 25, 0x13u);
    EXPECT_EQ(body["VSExtension"]["VendorID"].asString(), "0E5A3C");
    const Json::Value& object = body["VSExtension"]["Object"];
    EXPECT_EQ(object["GwEUI"].asString(), "00800000a0001234");
    EXPECT_EQ(object["GwSerial"].asString(), "24011234");
    EXPECT_EQ(object["RSSI"].asInt(), -50);
    EXPECT_DOUBLE_EQ(object["LSNR"].asDouble(), 9.5);
    EXPECT_DOUBLE_EQ(object["freq"].asDouble(), 868.1);
    EXPECT_EQ(object["datr"].asString(), "SF7BW125");

    // The report keeps the authentication members, which went as headers.
    const Json::Value report = LastReport();
    const std::string timestamp = report["request"]["timestamp"].asString();
    EXPECT_EQ(sent.Header("X-API-SERIAL"), "24011234");
    EXPECT_EQ(sent.Header("X-API-TIMESTAMP"), timestamp);
    EXPECT_EQ(sent.Header("X-API-HASH"), LorawanReference::Sha256Hex(MachineInfo + timestamp + "/api/join"));
    EXPECT_EQ(report["request"]["token"].asString(), sent.Header("X-API-HASH"));
    EXPECT_EQ(report["result"].asString(), "UnknownDevEUI");
    EXPECT_EQ(networkStatistics.rx_joins_nok_unk.load(), 1u);
    EXPECT_FALSE(DeviceOf(RemoteDevEui));
}

TEST_F(JoinServerExchangeTest, GrantedJoinMakesTheDeviceWithTheServersKeysAndAccept) {
    for (const char* cfList : {"", "184f84e85684b85e84886684586e8400"}) {
        SCOPED_TRACE(cfList);
        std::string accept;
        std::string nwkSKey;
        Answer([&](const HttpsTestServer::Request& request) {
            Json::Value answer = GrantingAnswer(request, cfList);
            accept = answer["PHYPayload"].asString();
            nwkSKey = answer["NwkSKey"]["AESKey"].asString();
            return answer;
        });
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            while (auto first = Devices().AtUnlocked(0)) Devices().Remove(first->key, true);
        }
        JoinNonceCache().Clear();
        clock.AdvanceMs(20000);
        TakeEvents();
        LogCapture log;
        JoinRemote();

        std::shared_ptr<Device> device = DeviceOf(RemoteDevEui);
        ASSERT_TRUE(device);
        EXPECT_EQ(QueuedJoinAccept(*device), accept);
        EXPECT_EQ(accept.size(), std::string(cfList).empty() ? 34u : 66u);
        const LorawanReference::JoinAccept opened = Open(*device, RootKey, Nonce);
        EXPECT_TRUE(opened.micValid);
        EXPECT_EQ(opened.devAddr, device->key);
        EXPECT_EQ(device->GetNetworkSessionKey().text, opened.nwkSKey);
        EXPECT_EQ(device->GetAppSessionKey().text, opened.appSKey);
        EXPECT_EQ(Rows("SELECT fnwk_sint_key, app_senc_key FROM sessions"),
                  std::vector<std::string>{opened.nwkSKey + "|" + opened.appSKey});
        ASSERT_EQ(Planned(device->key).size(), 1u);
        EXPECT_EQ(Planned(device->key)[0].window, 1u);
        EXPECT_EQ(Payloads(TakeEvents(), "joined"),
                  std::vector<std::string>{
                      R"({"appeui":"70-b3-d5-7e-d0-00-00-01","gweui":"00-80-00-00-a0-00-12-34","remote":true})"});

        const Json::Value report = LastReport();
        EXPECT_EQ(report["result"].asString(), "Success");
        EXPECT_EQ(report["response"]["NwkSKey"]["AESKey"].asString(), "********");
        EXPECT_FALSE(log.Contains(nwkSKey));
        EXPECT_FALSE(log.Contains(opened.appSKey));
    }
}

TEST_F(JoinServerExchangeTest, AnswerNamesTheApplicationNetworkProfilesAndEndDevice) {
    Json::Value stale;
    stale["device_profile_id"] = "dp-listed";
    stale["updated_at"] = "2024-01-01T00:00:00Z";
    AddDeviceProfile(stale);
    Answer([](const HttpsTestServer::Request& request) {
        Json::Value answer = GrantingAnswer(request);
        Json::Value& object = answer["VSExtension"]["Object"];
        object["ApplicationNetwork"]["EUI"] = "70-b3-d5-7e-d0-00-00-99";
        Json::Value& endDevice = object["EndDevice"];
        endDevice["ClassType"] = "C";
        endDevice["DeviceProfileID"] = "dp-listed";
        endDevice["DeviceProfileTimestamp"] = "2024-06-01T00:00:00Z";
        endDevice["DeviceProfileUUID"] = "uuid-dp";
        endDevice["NetworkProfileUUID"] = "uuid-np";
        endDevice["Name"] = "cold store 4";
        return answer;
    });
    JoinRemote();

    std::shared_ptr<Device> device = DeviceOf(RemoteDevEui);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->session.appeui.text, "70-b3-d5-7e-d0-00-00-99");
    EXPECT_EQ(device->DeviceProfileId(), "dp-listed");
    EXPECT_EQ(device->NetworkProfileId(), "DEFAULT-CLASS-C");
    EXPECT_EQ(cloud.calls, (std::vector<std::string>{"application network 70-b3-d5-7e-d0-00-00-99",
                                                      "device profile uuid-dp", "network profile uuid-np"}));
    EXPECT_EQ(Rows("SELECT name FROM end_devices WHERE device_eui = ?", {std::string(RemoteDevEui)}),
              std::vector<std::string>{"cold store 4"});
    EXPECT_EQ(LastReport()["result"].asString(), "Success");
}

TEST_F(JoinServerExchangeTest, RefusalsAreCountedByCodeAndReported) {
    struct Case {
        const char* code;
        const char* description;
        std::atomic<uint32_t> NetworkStatistics::*counter;
        const char* result;
    };
    const Case cases[] = {
        {"MICFailed", "", &NetworkStatistics::rx_joins_nok_mic, "MICFailed"},
        {"UnknownDevEUI", "", &NetworkStatistics::rx_joins_nok_unk, "UnknownDevEUI"},
        {"JoinReqFailed", "DevNonce reused", &NetworkStatistics::rx_joins_nok_nonce, "JoinReqFailed"},
        {"JoinReqFailed", "Gateway not allowed", &NetworkStatistics::rx_joins_nok_gw, "JoinReqFailed"},
        {"JoinReqFailed", "busy", &NetworkStatistics::rx_joins_nok, "JoinReqFailed"},
        {"BadNonce", "", &NetworkStatistics::rx_joins_nok, "Duplicate Dev Nonce"},
        {"Other", "", &NetworkStatistics::rx_joins_nok, "Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.description);
        Answer([&c](const HttpsTestServer::Request&) {
            Json::Value answer;
            answer["Result"]["ResultCode"] = c.code;
            answer["Result"]["Description"] = c.description;
            return answer;
        });
        networkStatistics.Reset();
        LogCapture log;
        JoinRemote(1000);
        EXPECT_EQ((networkStatistics.*(c.counter)).load(), 1u);
        EXPECT_EQ(networkStatistics.rx_joins_nok.load() + networkStatistics.rx_joins_nok_mic.load() +
                      networkStatistics.rx_joins_nok_unk.load() + networkStatistics.rx_joins_nok_gw.load() +
                      networkStatistics.rx_joins_nok_nonce.load(),
                  1u);
        EXPECT_EQ(LastReport()["result"].asString(), c.result);
        EXPECT_TRUE(log.Contains("Join Server rejected Join Request"));
        EXPECT_FALSE(DeviceOf(RemoteDevEui));
    }
}

// The answer counts until join delay + 1000 - lead time (5500 ms): one after
// 5499 ms is used, one after exactly 5500 ms counts as missing, one after
// 5501 ms is too late.
TEST_F(JoinServerExchangeTest, AnswerTimeDecidesBetweenGrantRejectionAndTooLate) {
    struct Case {
        uint64_t answerMs;
        bool granted;
        uint32_t rejected;
        uint32_t tooLate;
    };
    const Case cases[] = {{5499, true, 0, 0}, {5500, false, 1, 0}, {5501, false, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answerMs);
        Answer([this, &c](const HttpsTestServer::Request& request) {
            clock.AdvanceMs(c.answerMs);
            return GrantingAnswer(request);
        });
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            while (auto first = Devices().AtUnlocked(0)) Devices().Remove(first->key, true);
        }
        JoinNonceCache().Clear();
        clock.AdvanceMs(20000);
        networkStatistics.Reset();
        TakeEvents();
        const size_t reports = ReportCount();
        LogCapture log;
        JoinRemote();

        EXPECT_EQ(bool(DeviceOf(RemoteDevEui)), c.granted);
        EXPECT_EQ(ReportCount(), reports + (c.granted ? 1 : 0));
        EXPECT_EQ(networkStatistics.rx_joins_nok_mic.load(), c.rejected);
        EXPECT_EQ(networkStatistics.rx_joins_too_late.load(), c.tooLate);
        EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), c.tooLate);
        EXPECT_EQ(networkStatistics.joinResponseTimes, std::vector<uint32_t>{static_cast<uint32_t>(c.answerMs)});
        const std::vector<std::string> dropped = Payloads(TakeEvents(), "down_dropped", RemoteDevEuiText);
        if (c.tooLate != 0) {
            EXPECT_EQ(dropped, std::vector<std::string>{R"({"error":"Join Response too late, 5501 ms"})"});
            EXPECT_TRUE(log.Contains("ED:00-80-00-00-00-00-43-21|TOO-LATE|Join Response too late"));
        } else {
            EXPECT_TRUE(dropped.empty());
        }
        EXPECT_EQ(log.Contains("ED:00-80-00-00-00-00-43-21|CHECK-KEY|Join Request rejected"), c.rejected != 0);
    }
}

std::vector<uint8_t> HexToBytesVector(const std::string& hex) {
    std::vector<uint8_t> bytes(hex.size() / 2);
    HexToBytes(hex, bytes.data(), bytes.size(), false);
    return bytes;
}

// An answer granted at any millisecond from 20 ms before the limit to 5 ms
// after it, the clock moving on as the exchange ends and the grant runs (under
// load, a grant can take longer than the time left): the join ends with its accept
// handed to the forwarder and its session and DevNonce stored, or with
// neither, said. Never a session the device was not sent.
TEST_F(JoinServerExchangeTest, AnswerAtTheLimitEndsInAnAcceptOnTheAirAndItsSessionOrNeither) {
    GatewayAOnTheAir air;
    constexpr uint64_t LimitMs = 5500;

    // A second before the limit first: that answer goes out.
    std::vector<int64_t> answersFromLimitMs = {-1000};
    for (int64_t fromLimitMs = -20; fromLimitMs <= 5; ++fromLimitMs) answersFromLimitMs.push_back(fromLimitMs);
    uint16_t devNonce = Nonce;
    for (const int64_t fromLimitMs : answersFromLimitMs) {
        SCOPED_TRACE(fromLimitMs);
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            while (auto first = Devices().AtUnlocked(0)) Devices().Remove(first->key, true);
        }
        clock.AdvanceMs(20000);
        networkStatistics.Reset();
        TakeEvents();
        ++devNonce;
        stepping.Restart(MonotonicMs());
        const uint64_t heardMs = MonotonicMs();
        std::string nwkSKey;
        std::string accept;
        Answer([&](const HttpsTestServer::Request& request) {
            const Json::Value answer = GrantingAnswer(request);
            nwkSKey = answer["NwkSKey"]["AESKey"].asString();
            accept = answer["PHYPayload"].asString();
            stepping.StepFromMs(heardMs + LimitMs + fromLimitMs);
            return answer;
        });
        LogCapture log;
        Clock::Install(&stepping);
        Join(RootKey, JoinEui, RemoteDevEui, devNonce);
        const bool ended = WaitForJoinServerExchanges(ExchangeEndWaitMs);
        const uint64_t endedMs = stepping.NowMs();
        Clock::Install(&clock);
        ASSERT_TRUE(ended);
        clock.AdvanceMs(endedMs - MonotonicMs());

        // The time thread hands over whatever was planned, up to RX2's air
        // time; a frame the server sent is awaited.
        const std::optional<FakeForwarder::Downlink> downlink = air.HandOverUntil(clock, heardMs + LimitMs + 1000, log);
        const bool sent = downlink && HexToBytesVector(downlink->phyPayload) == HexToBytesVector(accept);
        const std::shared_ptr<Device> device = DeviceOf(RemoteDevEui);
        const bool stored =
            device && Rows("SELECT fnwk_sint_key FROM sessions WHERE device_id = "
                           "(SELECT id FROM end_devices WHERE device_eui = ?)",
                           {RemoteDevEui}) == std::vector<std::string>{nwkSKey};
        std::string lines;
        for (const std::string& line : log.Lines()) lines += line + "\n";
        EXPECT_EQ(sent, stored) << lines;
        EXPECT_EQ(JoinNonceCache().IsDuplicate(RemoteDevEuiText, devNonce), stored);
        if (fromLimitMs >= 0) {
            EXPECT_FALSE(sent);
        }
        if (fromLimitMs <= -1000) {
            EXPECT_TRUE(sent) << lines;
        }
        if (!sent) {
            EXPECT_TRUE(log.Contains("ED:00-80-00-00-00-00-43-21|TOO-LATE|") ||
                        log.Contains("ED:00-80-00-00-00-00-43-21|CHECK-KEY|Join Request rejected"))
                << lines;
        }
        ScheduledTransmissions().RemoveExpiredHeads(UINT64_MAX);
    }
}

// A join server that answers only after the exchange has given up (at the
// limit: join delay 0, so 1000 - 500 ms) holds the exchange no longer than
// that, and every such exchange counts as too late, whatever the clock reads when it
// is given up (here the test's clock stands still, so it reads 0 ms).
TEST_F(JoinServerExchangeTest, JoinServerAnsweringAfterTheLimitIsTooLateEveryTime) {
    JoinAcceptDelayMs = 0;
    JoinAcceptDelayUs = 0;
    // Made beforehand, so that no answer waits for the reference.
    const LorawanReference::BuiltJoinAccept accept =
        LorawanReference::BuildJoinAccept(RootKey, 0x123456, 0x13, 0x26000001, 0, 1, std::string(), Nonce);
    Json::Value granted;
    granted["Result"]["ResultCode"] = "Success";
    granted["PHYPayload"] = accept.phyPayload;
    granted["NwkSKey"]["AESKey"] = accept.nwkSKey;
    granted["AppSKey"]["AESKey"] = accept.appSKey;
    const std::string answer = Text(granted);

    // A request is answered once the test has seen the exchange that sent it
    // (known by its DevNonce) end, or after 10 s: one that reaches the server
    // only after its exchange gave up (a busy machine) is answered at once.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        std::set<uint16_t> ended;
    };
    auto gate = std::make_shared<Gate>();
    server.SetHandler([gate, answer](const HttpsTestServer::Request& request) {
        uint8_t phy[23] = {};
        HexToBytes(request.Json()["PHYPayload"].asString(), phy, sizeof phy, false);
        const uint16_t devNonce = static_cast<uint16_t>(phy[17] | phy[18] << 8);
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->opened.wait_for(lock, std::chrono::seconds(10), [&] { return gate->ended.count(devNonce) != 0; });
        return HttpsTestServer::Answer{200, answer, {}};
    });
    for (uint16_t attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE(attempt);
        clock.AdvanceMs(20000);
        networkStatistics.Reset();
        TakeEvents();
        LogCapture log;
        const uint16_t devNonce = static_cast<uint16_t>(Nonce + attempt);
        Join(RootKey, JoinEui, RemoteDevEui, devNonce);
        EXPECT_TRUE(WaitForJoinServerExchanges(5000));
        {
            std::lock_guard<std::mutex> guard(gate->mutex);
            gate->ended.insert(devNonce);
        }
        gate->opened.notify_all();

        EXPECT_TRUE(log.Contains("CURL call to Server failed - Timeout was reached"));
        EXPECT_TRUE(log.Contains("ED:00-80-00-00-00-00-43-21|TOO-LATE|Join Response too late"));
        EXPECT_FALSE(log.Contains("|CHECK-KEY|Join Request rejected"));
        EXPECT_EQ(networkStatistics.rx_joins_too_late.load(), 1u);
        EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), 1u);
        EXPECT_EQ(networkStatistics.rx_joins_nok_mic.load(), 0u);
        EXPECT_EQ(Payloads(TakeEvents(), "down_dropped", RemoteDevEuiText),
                  std::vector<std::string>{R"({"error":"Join Response too late, 0 ms"})"});
        EXPECT_FALSE(DeviceOf(RemoteDevEui));
    }
}

TEST_F(JoinServerExchangeTest, MalformedAnswersChangeNothing) {
    const std::function<Json::Value(const HttpsTestServer::Request&)> answers[] = {
        [](const HttpsTestServer::Request&) {
            Json::Value answer;
            answer["Status"] = "ok";
            return answer;
        },
        [](const HttpsTestServer::Request& request) {
            Json::Value answer = GrantingAnswer(request);
            answer["NwkSKey"]["AESKey"] = "not a key";
            return answer;
        },
        [](const HttpsTestServer::Request& request) {
            Json::Value answer = GrantingAnswer(request);
            answer["PHYPayload"] = std::string(512, 'a');
            return answer;
        },
    };
    for (const auto& answer : answers) {
        Answer(answer);
        clock.AdvanceMs(1000);
        LogCapture log;
        JoinRemote();
        EXPECT_TRUE(log.Contains("Invalid response from Join Server ["));
        EXPECT_FALSE(DeviceOf(RemoteDevEui));
        EXPECT_EQ(ReportCount(), 0u);
    }
    // The DevNonce was not taken: a good answer to the same request is used.
    Answer([](const HttpsTestServer::Request& request) { return GrantingAnswer(request); });
    JoinRemote();
    EXPECT_TRUE(DeviceOf(RemoteDevEui));
}

// An answer past the bounds of what is read (1 MiB, 4,096 JSON values) is
// the join server's failure: the join is rejected as for a missing answer,
// nothing is reported or changed, and the DevNonce stays free.
TEST_F(JoinServerExchangeTest, AnswersPastTheBoundsAreTheJoinServersFailure) {
    const HttpsTestServer::Answer answers[] = {
        HttpsTestServer::Answer::Repeated(200, "{\"Result\":{\"ResultCode\":\"Success\"},\"x\":\"", "0123456789",
                                          2000000, "\"}"),
        HttpsTestServer::Answer::Repeated(200, "[0", ",0", 100000, "]"),
    };
    for (const HttpsTestServer::Answer& answer : answers) {
        server.SetHandler([&answer](const HttpsTestServer::Request&) { return answer; });
        clock.AdvanceMs(1000);
        networkStatistics.Reset();
        LogCapture log;
        JoinRemote();
        EXPECT_EQ(log.LinesAt(VDR::Logger::WARNING_LEVEL).size(), 1u);
        EXPECT_TRUE(log.Contains("POST answer from [" + server.Url("/api/join") + "]"));
        EXPECT_TRUE(log.Contains("ED:00-80-00-00-00-00-43-21|CHECK-KEY|Join Request rejected"));
        EXPECT_EQ(networkStatistics.rx_joins_nok_mic.load(), 1u);
        EXPECT_FALSE(DeviceOf(RemoteDevEui));
        EXPECT_EQ(ReportCount(), 0u);
    }
    Answer([](const HttpsTestServer::Request& request) { return GrantingAnswer(request); });
    JoinRemote();
    EXPECT_TRUE(DeviceOf(RemoteDevEui));
}

// An answer that is no JSON object to read is refused with one WARNING that
// gives the reason, then the join is rejected as for a missing answer.
TEST_F(JoinServerExchangeTest, AnswersRefusedForTheirFormAreOneWarningWithTheReason) {
    const std::string from = "POST answer from [" + server.Url("/api/join") + "] ";
    const std::string deep = NestedJson(JsonNestingLimit + 1);
    struct Case {
        const char* name;
        HttpsTestServer::Answer answer;
        std::string warning;
    };
    const Case cases[] = {
        {"empty", HttpsTestServer::Answer(200, ""), from + "of 0 bytes refused, empty"},
        {"not JSON", HttpsTestServer::Answer(200, "<html>busy</html>"),
         from + "of 17 bytes refused, not JSON or nested deeper than 16 levels"},
        {"too deep", HttpsTestServer::Answer(200, deep),
         from + "of " + std::to_string(deep.size()) + " bytes refused, not JSON or nested deeper than 16 levels"},
        {"too large",
         HttpsTestServer::Answer::Repeated(200, "{\"x\":\"", "0123456789", 200000, "\"}"),
         from + "refused, larger than 1048576 bytes"},
        {"too many values", HttpsTestServer::Answer::Repeated(200, "[0", ",0", 5000, "]"),
         from + "of 10003 bytes refused, 5002 JSON values where at most 4096 are taken"},
    };
    for (const Case& c : cases) {
        server.SetHandler([&c](const HttpsTestServer::Request&) { return c.answer; });
        clock.AdvanceMs(1000);
        networkStatistics.Reset();
        LogCapture log;
        JoinRemote();
        EXPECT_EQ(log.LinesAt(VDR::Logger::WARNING_LEVEL), std::vector<std::string>{c.warning}) << c.name;
        EXPECT_TRUE(log.Contains("ED:00-80-00-00-00-00-43-21|CHECK-KEY|Join Request rejected")) << c.name;
        EXPECT_EQ(networkStatistics.rx_joins_nok_mic.load(), 1u) << c.name;
        EXPECT_FALSE(DeviceOf(RemoteDevEui)) << c.name;
    }
}

// A granted DevNonce is refused when it comes again within 600 s, without
// asking the join server; so is a copy whose road checked the DevNonce just
// before the grant recorded it.
TEST_F(JoinServerExchangeTest, GrantedDevNonceIsNotForwardedAgain) {
    Answer([](const HttpsTestServer::Request& request) { return GrantingAnswer(request); });
    Lora::ReceivedFrame frame = JoinRemote();
    ASSERT_TRUE(DeviceOf(RemoteDevEui));
    JoinRemote(1000);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(LastReport()["result"].asString(), "Duplicate Dev Nonce");

    const size_t reports = ReportCount();
    rapidjson::Document joinEvent;
    joinEvent.SetObject();
    ForwardJoinRequest(frame, joinEvent, 0x26000001, Lora::EUI(RemoteDevEui), Lora::EUI(JoinEui), Nonce,
                       frame.receivedAtMs);
    EXPECT_EQ(JoinServerExchangesInFlight(), 0u);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(ReportCount(), reports + 1);
    EXPECT_EQ(LastReport()["result"].asString(), "Duplicate Dev Nonce");
}

TEST_F(JoinServerExchangeTest, ListedDeviceSendsItsProfilesAndKeepsItsAddress) {
    Json::Value profile;
    profile["device_profile_id"] = "dp-104";
    profile["mac_version"] = "1.0.4";
    AddDeviceProfile(profile);
    std::string updatedAt;
    {
        std::shared_ptr<DeviceProfile> listed = DeviceProfiles().Find("dp-104");
        ASSERT_TRUE(listed);
        std::lock_guard<DeviceProfile> guard(*listed);
        updatedAt = listed->updated_at;
    }
    auto device = AddDevice(7, 0x26000042, RemoteDevEuiText);
    {
        std::lock_guard<Device> guard(*device);
        device->SetDeviceProfileId("dp-104");
    }
    Answer([](const HttpsTestServer::Request& request) { return GrantingAnswer(request); });
    JoinRemote();

    const Json::Value body = server.Requests().at(0).Json();
    EXPECT_EQ(body["DevAddr"].asString(), "26000042");
    EXPECT_EQ(body["MACVersion"].asString(), "1.0.4");
    EXPECT_EQ(body["VSExtension"]["Object"]["DeviceProfileID"].asString(), "dp-104");
    EXPECT_EQ(body["VSExtension"]["Object"]["DeviceProfileTimestamp"].asString(), updatedAt);
    EXPECT_EQ(DeviceOf(RemoteDevEui), device);
    EXPECT_EQ(Rows("SELECT remote_join FROM sessions"), std::vector<std::string>{"1"});
    EXPECT_EQ(LastReport()["result"].asString(), "Success");
}

// Joins go to the join server without waiting for one another or holding
// their caller; past the bound a join is refused at once, and a place comes
// free again once an exchange ends.
TEST_F(JoinServerExchangeTest, ExchangesPastTheBoundAreRefusedAtOnceWhileTheOthersWait) {
    auto held = std::make_shared<HeldAnswers>();
    AnswerWhenOpened(held, [](const HttpsTestServer::Request&) {
        Json::Value answer;
        answer["Result"]["ResultCode"] = "UnknownDevEUI";
        return answer;
    });
    const uint32_t refused = 3;
    auto devEui = [](uint32_t i) { return "00800000000050" + U64ToHex(i, 2); };
    LogCapture log;
    for (uint32_t i = 0; i < JoinServerExchangeBound + refused; ++i) Join(RootKey, JoinEui, devEui(i), Nonce);

    ASSERT_TRUE(RequestsReach(JoinServerExchangeBound));
    EXPECT_EQ(JoinServerExchangesInFlight(), JoinServerExchangeBound);
    EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), refused);
    size_t refusals = 0;
    for (const std::string& line : log.LinesAt(VDR::Logger::WARNING_LEVEL))
        if (line.find("|FWD-JOIN|Join request refused, 8 join server exchanges in flight") != std::string::npos)
            ++refusals;
    EXPECT_EQ(refusals, refused);

    held->Open();
    ASSERT_TRUE(WaitForJoinServerExchanges(ExchangeEndWaitMs));
    EXPECT_EQ(server.Requests().size(), JoinServerExchangeBound);
    EXPECT_EQ(networkStatistics.rx_joins_nok_unk.load(), JoinServerExchangeBound);
    Join(RootKey, JoinEui, devEui(JoinServerExchangeBound), static_cast<uint16_t>(Nonce + 1));
    ASSERT_TRUE(WaitForJoinServerExchanges(ExchangeEndWaitMs));
    EXPECT_EQ(server.Requests().size(), JoinServerExchangeBound + 1);
}

// Copies of a request (its bytes through another gateway) join its exchange
// while it runs and take no place, also with a join server that accepts
// some connections and never answers, and takes no more: the bound counts
// the requests and refuses a request past it with its copies. The exchanges
// end by their time and leave nothing behind: a copy read after that is a
// request of its own.
TEST_F(JoinServerExchangeTest, CopiesJoinTheirRequestsExchangeUntilItEnds) {
    SilentTcpPort silent;
    ASSERT_NE(silent.Port(), 0);
    SetKey("network", "joinServer", "http://127.0.0.1:" + std::to_string(silent.Port()) + "/api/join");
    // Each exchange ends 1.5 s after its request (join delay + 1 s - lead time).
    JoinAcceptDelayMs = 1000;
    const std::string joined = "Copy of a join request in exchange with the Join Server, not sent again";
    const std::string refusal = "|FWD-JOIN|Join request refused, 8 join server exchanges in flight";
    auto devEui = [](uint32_t i) { return "00800000000070" + U64ToHex(i, 2); };
    Reception throughB;
    throughB.gateway = GatewayB;
    throughB.tmst = 9000000;
    LogCapture log;

    for (uint32_t i = 0; i <= JoinServerExchangeBound; ++i) {
        Join(RootKey, JoinEui, devEui(i), Nonce);
        Join(RootKey, JoinEui, devEui(i), Nonce, 0, throughB);
    }
    EXPECT_EQ(JoinServerExchangesInFlight(), JoinServerExchangeBound);
    EXPECT_EQ(log.Count(joined), JoinServerExchangeBound);
    EXPECT_EQ(networkStatistics.rx_join_dups.load(), JoinServerExchangeBound);
    EXPECT_EQ(log.Count(refusal), 2u);

    ASSERT_TRUE(WaitForJoinServerExchanges(ExchangeEndWaitMs));
    EXPECT_EQ(networkStatistics.rx_joins_too_late.load(), JoinServerExchangeBound);
    Join(RootKey, JoinEui, devEui(0), Nonce, 0, throughB);
    EXPECT_EQ(JoinServerExchangesInFlight(), 1u);
    EXPECT_EQ(log.Count(joined), JoinServerExchangeBound);
    ASSERT_TRUE(WaitForJoinServerExchanges(ExchangeEndWaitMs));
    EXPECT_EQ(networkStatistics.rx_joins_too_late.load(), JoinServerExchangeBound + 1);
}

// A join server named by a host name whose name server takes its time: the
// exchanges waiting for the one lookup end by their own time, and the lookup
// keeps the last one's place until it ends, so lookups count with the
// exchanges. Once it ends the exchanges waiting for it are sent, or fail at
// once with the failure said once; after a failure the next join looks the
// name up again, after a success it does not.
TEST_F(JoinServerExchangeTest, ExchangesWaitingForTheNameEndByTheirTimeAndTheLookupKeepsOnePlace) {
    HttpsTestServer plain(HttpsTestServer::Options{false});
    plain.SetHandler([](const HttpsTestServer::Request&) {
        return HttpsTestServer::Answer{200, R"({"Result":{"ResultCode":"UnknownDevEUI"}})", {}};
    });
    SetKey("network", "joinServer", "http://js.nimbra.test:" + std::to_string(plain.Port()) + "/api/join");
    // Each exchange ends 1.5 s after its request (join delay + 1 s - lead time).
    JoinAcceptDelayMs = 1000;
    const uint64_t limitMs = JoinAcceptDelayMs + 1000 - NetworkLeadTimeMs;
    const std::string refusal = "|FWD-JOIN|Join request refused, 8 join server exchanges in flight";
    const std::string failure = "Name lookup of [js.nimbra.test] failed: name server unreachable";
    const auto eventually = [](const std::function<bool()>& holds) {
        return WaitUntil(holds, std::chrono::seconds(30));
    };
    uint32_t device = 0;
    for (const bool resolves : {true, false}) {
        SCOPED_TRACE(resolves ? "the name server answers at last" : "the lookup fails");
        auto names = std::make_shared<HeldNameServer>();
        HostLookup lookup(names->Resolver());
        InstallJoinServerClient(lookup);
        struct Uninstall {
            ~Uninstall() { SetJoinServerTransport(nullptr); }
        } uninstall;
        networkStatistics.Reset();
        LogCapture log;
        const auto join = [this, &device] {
            Join(RootKey, JoinEui, "00800000000060" + U64ToHex(device++, 2), Nonce);
        };

        for (uint32_t i = 0; i <= JoinServerExchangeBound; ++i) join();
        ASSERT_TRUE(names->Asked(1));
        EXPECT_EQ(JoinServerExchangesInFlight(), JoinServerExchangeBound);
        EXPECT_EQ(log.Count(refusal), 1u);
        clock.AdvanceMs(limitMs);
        ASSERT_TRUE(eventually([] { return networkStatistics.rx_joins_too_late.load() == JoinServerExchangeBound; }));
        ASSERT_TRUE(eventually([] { return JoinServerExchangesInFlight() == 1; }));

        for (uint32_t i = 0; i < JoinServerExchangeBound; ++i) join();
        EXPECT_EQ(JoinServerExchangesInFlight(), JoinServerExchangeBound);
        EXPECT_EQ(log.Count(refusal), 2u);
        EXPECT_EQ(names->Names().size(), 1u);

        const size_t sent = plain.Requests().size();
        if (resolves) {
            names->Answer({"127.0.0.1"});
        } else {
            names->Fail("name server unreachable");
        }
        ASSERT_TRUE(WaitForJoinServerExchanges(ExchangeEndWaitMs));
        const uint32_t waited = JoinServerExchangeBound - 1;
        EXPECT_EQ(plain.Requests().size(), sent + (resolves ? waited : 0));
        EXPECT_EQ(networkStatistics.rx_joins_nok_unk.load(), resolves ? waited : 0);
        EXPECT_EQ(networkStatistics.rx_joins_nok_mic.load(), resolves ? 0 : waited);
        // A request the client took only after the lookup failed looks the
        // name up again; each failed lookup is said once.
        const size_t lookups = names->Names().size();
        EXPECT_EQ(log.Count(failure), resolves ? 0u : lookups);

        join();
        ASSERT_TRUE(WaitForJoinServerExchanges(ExchangeEndWaitMs));
        EXPECT_EQ(names->Names().size(), resolves ? 1u : lookups + 1);
        EXPECT_EQ(log.Count(failure), resolves ? 0u : lookups + 1);
        EXPECT_EQ(plain.Requests().size(), sent + (resolves ? waited + 1 : 0));
    }
}

// What happens to the node's lists while the join server is asked (an install
// of the peer's database replaces every device object) is what the join's
// writes see: they look the device up, record the DevNonce and write the
// session once the answer is there, as one unit, which waits for what runs
// between joins. A device the install moved to another address than the
// accept gives is not joined.
TEST_F(JoinServerExchangeTest, RemoteJoinWritesTheDeviceOfTheListAsItIsOnceAnswered) {
    struct Case {
        const char* name;
        uint32_t addressAfterInstall;
        bool joined;
    };
    const Case cases[] = {{"device object replaced", 0x26000042, true},
                          {"device moved to another address", 0x26000077, false}};
    uint16_t devNonce = Nonce;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            while (auto first = Devices().AtUnlocked(0)) Devices().Remove(first->key, true);
        }
        const std::shared_ptr<Device> before = AddDevice(7, 0x26000042, RemoteDevEuiText);
        auto held = std::make_shared<HeldAnswers>();
        std::string nwkSKey;
        AnswerWhenOpened(held, [&nwkSKey](const HttpsTestServer::Request& request) {
            Json::Value answer = GrantingAnswer(request);
            nwkSKey = answer["NwkSKey"]["AESKey"].asString();
            return answer;
        });
        networkStatistics.Reset();
        ++devNonce;
        const size_t sent = server.Requests().size();
        Join(RootKey, JoinEui, RemoteDevEui, devNonce);
        ASSERT_TRUE(RequestsReach(sent + 1));

        // The install: new device objects, the moved one under its new address.
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            Devices().Remove(0x26000042, c.addressAfterInstall != 0x26000042);
        }
        const std::shared_ptr<Device> after = AddDevice(9, c.addressAfterInstall, RemoteDevEuiText);
        const size_t reports = ReportCount();
        {
            const BetweenJoins install(true);
            held->Open();
            // The answer is in (its time recorded); its writes wait for the install to end.
            ASSERT_TRUE(WaitUntil(
                [] {
                    std::lock_guard<VDR::Lock> guard(networkStatistics.lock);
                    return !networkStatistics.joinResponseTimes.empty();
                },
                std::chrono::seconds(30)));
            // Measures an absence: a join that did not wait for the install
            // would have stored its nonce and report within this.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(JoinNonceCache().IsDuplicate(RemoteDevEuiText, devNonce));
            EXPECT_EQ(ReportCount(), reports);
            EXPECT_EQ(JoinServerExchangesInFlight(), 1u);
        }
        ASSERT_TRUE(WaitForJoinServerExchanges(ExchangeEndWaitMs));

        EXPECT_EQ(DeviceOf(RemoteDevEui), after);
        EXPECT_NE(before->GetNetworkSessionKey().text, nwkSKey);
        EXPECT_EQ(after->GetNetworkSessionKey().text == nwkSKey, c.joined);
        // A join left unanswered stores nothing, its DevNonce neither.
        EXPECT_EQ(JoinNonceCache().IsDuplicate(RemoteDevEuiText, devNonce), c.joined);
        EXPECT_EQ(LastReport()["result"].asString(), c.joined ? "Success" : "Dropped");
        EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), c.joined ? 0u : 1u);
    }
}

}  // namespace
