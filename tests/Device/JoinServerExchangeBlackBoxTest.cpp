// The remote join server exchange of the running nimbra against an HTTPS
// join server of the test's own, heard through packet forwarders: answers
// past the bounds of what is read are refused, the memory they took goes
// back, and the joins that follow them are answered in their windows; copies
// of a request heard by several gateways make one exchange.

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Device/JoinServerExchange.h"
#include "Support/FakeForwarder.h"
#include "Support/GrantingJoinServer.h"
#include "Support/HttpsTestServer.h"
#include "Support/LorawanReference.h"
#include "Support/NimbraProcess.h"
#include "Support/ProcessMemory.h"
#include "Support/ServingConfiguration.h"
#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Utilities/Base64.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"

namespace {

const char* const AppKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const JoinEuiHex = "70b3d57ed0000001";
constexpr uint64_t GatewayEui = 0x0016C001FF10A235ULL;
// Join accepts of the default join delay go out 5 s (RX1) or 6 s (RX2)
// after the request on the gateway's counter.
constexpr uint32_t Rx1DelayUs = 5000000;
constexpr uint32_t Rx2DelayUs = 6000000;
// What "within a few MB" of the resident set allows: the allocator keeps up
// to 2 MiB free at the top of each worker thread's heap once a block of 1 MiB
// was freed, and joins run on several workers.
constexpr uint64_t ResidentSlackKb = 8192;
// A ThreadSanitizer build's shadow memory takes the server's resident memory
// past any bound of a plain build: there only the answers are checked.
#ifdef __SANITIZE_THREAD__
constexpr bool MemoryIsBounded = false;
#else
constexpr bool MemoryIsBounded = true;
#endif

enum class Answer { Grant, TwentyMegabytes, TenMegabytesOfNumbers, MegabyteOfNumbers, AtTheValueBound };

// The DevEUI of a join request's PHY payload (hex), as 16 hex digits.
std::string DevEuiOf(const std::string& phyPayload) {
    std::string eui;
    for (size_t byte = 0; byte < 8; ++byte) eui = phyPayload.substr(18 + 2 * byte, 2) + eui;
    return eui;
}

std::string DevEui(uint32_t number) {
    char text[17];
    std::snprintf(text, sizeof text, "00800000%08x", number);
    return text;
}

int64_t Ms(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

class BlackBoxJoinServerExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.Write("etc/ssl/certs/DigiCert_Global_Root_CA.pem", joinServer_.CaPem());
        config_ = ServingConfiguration(root_);
        config_["whitelist"]["enabled"] = false;
        config_["whitelist"]["devices"] = Json::Value(Json::arrayValue);
        config_["network"]["joinServer"] = joinServer_.Url("/api/join");
        config_["test"]["disableDutyCycle"] = true;
        joinServer_.SetHandler([this](const HttpsTestServer::Request& request) { return AnswerTo(request); });
    }

    // The concentrator's counter now: it counts from the start of the test.
    uint32_t Tmst() const {
        return static_cast<uint32_t>(10000000 + std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::steady_clock::now() - started_)
                                                    .count());
    }

    void Start() {
        const std::string path = root_.Write("nimbra.conf", config_.toStyledString());
        server_ = std::make_unique<NimbraProcess>(
            std::vector<std::string>{"-c", path, "--var-run", root_.Path() + "/var"}, root_.Path());
        ASSERT_TRUE(server_->WaitUntilServing(Port("upstreamPort"))) << server_->Output();
        std::optional<FakeForwarder::Bytes> answer = forwarder_.PullUntilAnswered(Port("downstreamPort"));
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(server_->WaitForOutput("|SEEN|PULL-DATA|", 30000)) << server_->Output();
    }

    uint16_t Port(const char* key) const { return static_cast<uint16_t>(config_["udp"][key].asUInt()); }

    HttpsTestServer::Answer AnswerTo(const HttpsTestServer::Request& request) {
        const Json::Value body = request.Json();
        // The empty request of start-up.
        if (!body.isMember("PHYPayload")) return HttpsTestServer::Answer();
        const std::string devEui = DevEuiOf(body["PHYPayload"].asString());
        Answer kind;
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> guard(answersMutex_);
            kind = answers_[devEui];
            delay = delays_[devEui];
        }
        // A join server that takes its time (the stand-in's own thread waits).
        std::this_thread::sleep_for(delay);
        switch (kind) {
            case Answer::TwentyMegabytes:
                return HttpsTestServer::Answer::Repeated(200, "{\"Result\":{\"ResultCode\":\"UnknownDevEUI\"},\"x\":\"",
                                                         "0123456789", 2000000, "\"}");
            case Answer::TenMegabytesOfNumbers:
                return HttpsTestServer::Answer::Repeated(200, "[0", ",0", 4999999, "]");
            case Answer::MegabyteOfNumbers:
                return HttpsTestServer::Answer::Repeated(200, "[1234567", ",1234567", 131000, "]");
            case Answer::AtTheValueBound:
                // As many JSON values as are read: 4,096 as counted.
                return HttpsTestServer::Answer::Repeated(
                    200, "{\"Result\":{\"ResultCode\":\"UnknownDevEUI\"},\"x\":[1234567", ",1234567", 4091, "]}");
            case Answer::Grant:
                break;
        }
        uint16_t devNonce;
        {
            std::lock_guard<std::mutex> guard(answersMutex_);
            devNonce = devNonces_[devEui];
        }
        std::string phyPayload;
        HttpsTestServer::Answer answer = GrantingJoinServer::Granted(
            static_cast<uint32_t>(HexToInteger(body["DevAddr"].asString(), 4)), devNonce, phyPayload);
        {
            std::lock_guard<std::mutex> guard(answersMutex_);
            accepts_[devEui] = phyPayload;
        }
        return answer;
    }

    // Sends a join request of `devEui` heard at concentrator time `tmst`; the
    // join server answers it as `kind` says.
    void SendJoin(const std::string& devEui, Answer kind, uint32_t tmst) {
        const uint16_t devNonce = ++devNonce_;
        {
            std::lock_guard<std::mutex> guard(answersMutex_);
            answers_[devEui] = kind;
            devNonces_[devEui] = devNonce;
        }
        uint8_t frame[23];
        HexToBytes(LorawanReference::JoinRequest(AppKey, JoinEuiHex, devEui, devNonce), frame, sizeof frame, false);
        forwarder_.Send(Port("upstreamPort"),
                        forwarder_.PushData("{\"rxpk\":[{\"tmst\":" + std::to_string(tmst) +
                                            ",\"chan\":0,\"rfch\":0,\"freq\":868.1,\"stat\":1,\"modu\":\"LORA\","
                                            "\"datr\":\"SF7BW125\",\"codr\":\"4/5\",\"lsnr\":9.5,\"rssi\":-50,"
                                            "\"size\":23,\"data\":\"" +
                                            Base64Encode(frame, sizeof frame) + "\"}]}"));
    }

    // Whether the join accept the join server built for `devEui` reaches the
    // forwarder in time for RX1 or RX2 of a request heard at `tmst`.
    bool AcceptedInItsWindow(const std::string& devEui, uint32_t tmst) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<FakeForwarder::Bytes> datagram = forwarder_.Receive(500);
            if (!datagram || datagram->size() < 4 || (*datagram)[3] != 3) continue;
            Json::Value txpk;
            if (!ParseJsonText(std::string(datagram->begin() + 4, datagram->end()), txpk)) continue;
            txpk = txpk["txpk"];
            uint8_t frame[64] = {};
            const uint16_t length = Base64Decode(txpk["data"].asString().c_str(), frame, sizeof frame);
            std::string accept;
            {
                std::lock_guard<std::mutex> guard(answersMutex_);
                accept = accepts_[devEui];
            }
            if (accept.empty() || BytesToHex(frame, length) != accept) continue;
            const uint32_t at = txpk["tmst"].asUInt();
            return at == tmst + Rx1DelayUs || at == tmst + Rx2DelayUs;
        }
        return false;
    }

    // The three gateways, forwarder_ first; each has a counter of its own.
    std::vector<FakeForwarder*> Gateways() { return {&forwarder_, &second_, &third_}; }
    uint32_t Counter(size_t gateway) const { return Tmst() + static_cast<uint32_t>(gateway * 400000000u); }

    // Starts the server with every gateway pulling.
    void StartWithThreeGateways() {
        Start();
        for (FakeForwarder* gateway : {&second_, &third_})
            ASSERT_TRUE(gateway->PullUntilAnswered(Port("downstreamPort")).has_value());
        ASSERT_TRUE(LogHolds("|SEEN|PULL-DATA|", 3)) << server_->Output();
    }

    // A new join request of `devEui` (PHYPayload, hex), granted by the join
    // server `delay` after it comes.
    std::string NewGrantedRequest(const std::string& devEui, std::chrono::milliseconds delay) {
        const uint16_t devNonce = ++devNonce_;
        {
            std::lock_guard<std::mutex> guard(answersMutex_);
            answers_[devEui] = Answer::Grant;
            delays_[devEui] = delay;
            devNonces_[devEui] = devNonce;
        }
        heard_[devEui].clear();
        return LorawanReference::JoinRequest(AppKey, JoinEuiHex, devEui, devNonce);
    }

    // Sends `devEui`'s `request` heard at `tmst` on gateway `gateway`.
    void SendCopy(size_t gateway, const std::string& devEui, const std::string& request, uint32_t tmst) {
        FakeForwarder& forwarder = *Gateways()[gateway];
        heard_[devEui][forwarder.Eui()] = tmst;
        forwarder.Send(Port("upstreamPort"), forwarder.Uplink(request, tmst));
    }

    // A join accept as the gateways were sent it.
    struct SentAccept {
        uint64_t gateway;
        uint32_t tmst;
    };
    // The accepts of `devEuis` sent to the gateways until each has one (or
    // 20 s passed), by device.
    std::map<std::string, std::vector<SentAccept>> AcceptsSent(const std::vector<std::string>& devEuis) {
        std::map<std::string, std::vector<SentAccept>> sent;
        const auto allSent = [&] {
            for (const std::string& devEui : devEuis)
                if (sent[devEui].empty()) return false;
            return true;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!allSent() && std::chrono::steady_clock::now() < deadline) {
            for (FakeForwarder* gateway : Gateways()) {
                const std::optional<FakeForwarder::Downlink> downlink = gateway->ReceiveDownlink(20);
                if (!downlink) continue;
                std::lock_guard<std::mutex> guard(answersMutex_);
                for (const auto& accept : accepts_)
                    if (accept.second == downlink->phyPayload)
                        sent[accept.first].push_back(SentAccept{gateway->Eui(), downlink->tmst});
            }
        }
        return sent;
    }

    // One accept of `devEui` sent, in RX1 or RX2 of its request as a
    // gateway that heard it heard it; `rx1Through` that gateway's RX1 when
    // not 0.
    void ExpectOneAcceptInItsWindow(const std::string& devEui, const std::vector<SentAccept>& sent,
                                    uint64_t rx1Through = 0) {
        SCOPED_TRACE(devEui);
        ASSERT_EQ(sent.size(), 1u) << server_->Output().substr(0, 20000);
        const auto gateway = heard_[devEui].find(sent[0].gateway);
        ASSERT_NE(gateway, heard_[devEui].end()) << "sent through a gateway that did not hear it";
        EXPECT_TRUE(sent[0].tmst == gateway->second + Rx1DelayUs || sent[0].tmst == gateway->second + Rx2DelayUs)
            << "at " << sent[0].tmst << ", heard at " << gateway->second;
        if (rx1Through != 0) {
            EXPECT_EQ(sent[0].gateway, rx1Through);
            EXPECT_EQ(sent[0].tmst, gateway->second + Rx1DelayUs);
        }
    }

    size_t Occurrences(const std::string& text) const {
        const std::string output = server_->Output();
        size_t count = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
        return count;
    }

    bool LogHolds(const std::string& text, size_t count) {
        return WaitUntil([&] { return Occurrences(text) >= count; }, std::chrono::seconds(20),
                         std::chrono::milliseconds(100));
    }

    // The resident set once it is back within the slack of `idleKb` (or after 5 s).
    uint64_t ResidentAfterwards(uint64_t idleKb) {
        uint64_t resident = 0;
        WaitUntil([&] { return (resident = ProcessMemoryKb(server_->Pid(), "VmRSS")) <= idleKb + ResidentSlackKb; },
                  std::chrono::seconds(5), std::chrono::milliseconds(100));
        return resident;
    }

    TempDir root_;
    HttpsTestServer joinServer_;
    Json::Value config_;
    std::unique_ptr<NimbraProcess> server_;
    FakeForwarder forwarder_{GatewayEui};
    FakeForwarder second_{GatewayEui + 1};
    FakeForwarder third_{GatewayEui + 2};
    std::mutex answersMutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, uint16_t> devNonces_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, std::string> accepts_;
    // When each gateway heard the copies of each device's last request.
    std::map<std::string, std::map<uint64_t, uint32_t>> heard_;
    uint16_t devNonce_ = 0x0100;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// A join server answering 20 MB, and 10 MB holding five million numbers, two
// times each, and 1 MiB of numbers: each answer is refused with the WARNING
// (the first two while they are read) and its join answered as the join
// server's failure, the resident set goes back to where it was, and the join
// sent right after it is accepted in its window. An answer holding as many
// JSON values as are read is parsed and refused by its result code, and costs
// the next join nothing either.
TEST_F(BlackBoxJoinServerExchangeTest, AnswersPastTheBoundsAreRefusedAndTheNextJoinIsAnsweredInItsWindow) {
    Start();
    uint32_t tmst = Tmst();
    SendJoin(DevEui(0x4300), Answer::Grant, tmst);
    ASSERT_TRUE(AcceptedInItsWindow(DevEui(0x4300), tmst)) << server_->Output();
    const uint64_t idle = ResidentAfterwards(0);

    const std::string url = joinServer_.Url("/api/join");
    const std::string tooLarge = "POST answer from [" + url + "] refused, larger than 1048576 bytes";
    const std::string tooDense = "POST answer from [" + url + "] of 1048009 bytes refused, 131002 JSON values where at most 4096 are taken";
    const struct {
        const char* name;
        Answer kind;
        std::string line;
    } rounds[] = {{"20 MB", Answer::TwentyMegabytes, tooLarge},
                  {"10 MB of numbers", Answer::TenMegabytesOfNumbers, tooLarge},
                  {"20 MB again", Answer::TwentyMegabytes, tooLarge},
                  {"10 MB of numbers again", Answer::TenMegabytesOfNumbers, tooLarge},
                  {"1 MiB of numbers", Answer::MegabyteOfNumbers, tooDense},
                  {"4,096 values", Answer::AtTheValueBound, "Join Server rejected Join Request"}};
    size_t rejected = 0;
    uint32_t device = 0x4310;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        const std::string large = DevEui(device++);
        const std::string next = DevEui(device++);
        const size_t lines = Occurrences(round.line);
        const auto sent = std::chrono::steady_clock::now();
        tmst = Tmst();
        SendJoin(large, round.kind, tmst);
        SendJoin(next, Answer::Grant, tmst + 1000);
        EXPECT_TRUE(AcceptedInItsWindow(next, tmst + 1000)) << server_->Output().substr(0, 20000);
        const int64_t acceptedMs = Ms(std::chrono::steady_clock::now() - sent);
        EXPECT_TRUE(LogHolds(round.line, lines + 1));
        if (round.kind != Answer::AtTheValueBound) {
            // The large join's worker logs its rejection after it gave the
            // HTTPS lock to the next join: possibly after that one's accept.
            EXPECT_TRUE(LogHolds("|CHECK-KEY|Join Request rejected", ++rejected));
            EXPECT_EQ(Occurrences("|CHECK-KEY|Join Request rejected"), rejected);
        }
        const uint64_t resident = ResidentAfterwards(idle);
        if (MemoryIsBounded) {
            EXPECT_LE(resident, idle + ResidentSlackKb) << "idle " << idle << " kB";
        }
        std::printf("%s: accept of the next join after %lld ms; resident %llu kB (idle %llu kB), peak %llu kB\n",
                    round.name, static_cast<long long>(acceptedMs), static_cast<unsigned long long>(resident),
                    static_cast<unsigned long long>(idle),
                    static_cast<unsigned long long>(ProcessMemoryKb(server_->Pid(), "VmHWM")));
    }
    EXPECT_EQ(Occurrences("Join Response too late"), 0u);
    if (MemoryIsBounded) {
        EXPECT_LT(ProcessMemoryKb(server_->Pid(), "VmHWM"), idle + 16 * 1024);
    }
}

// Ten devices, each heard by two or three gateways, join through a join
// server that answers in 2 s: eight at once, then two more. The copies of a
// request make one exchange and take no place: the join server gets each
// request once, each device gets one accept, in RX1 or RX2 on a gateway that
// heard it, and the other copies are said. The bound still counts requests:
// a ninth request (both its copies) is refused while the eight are in
// flight, and accepted when the device asks again. A copy read once its
// request was answered gets no second accept.
TEST_F(BlackBoxJoinServerExchangeTest, CopiesOfARequestMakeOneExchangeAndTakeNoPlace) {
    StartWithThreeGateways();
    const std::string refusal = "|FWD-JOIN|Join request refused, 8 join server exchanges in flight";
    const std::string joined = "|JOINREQ-RX|Copy of a join request in exchange with the Join Server, not sent again";
    std::map<std::string, std::string> requests;
    size_t copies = 0;
    // Device `number`'s next request through two or three gateways, the
    // first one changing; the devices heard 150 ms apart, so that their
    // accepts find room on the air.
    const auto join = [&](uint32_t number, uint32_t slot) {
        const std::string devEui = DevEui(number);
        requests[devEui] = NewGrantedRequest(devEui, std::chrono::seconds(2));
        for (size_t copy = 0; copy < 2 + number % 2; ++copy) {
            const size_t gateway = (number + copy) % 3;
            SendCopy(gateway, devEui, requests[devEui], Counter(gateway) + slot * 150000);
            ++copies;
        }
        return devEui;
    };

    std::vector<std::string> first;
    for (uint32_t number = 0x4400; number < 0x4408; ++number) first.push_back(join(number, number - 0x4400));
    ASSERT_TRUE(WaitUntil([this] { return joinServer_.Requests().size() >= 1 + JoinServerExchangeBound; },
                          std::chrono::seconds(20)))
        << server_->Output();
    const size_t copiesOfFirst = copies;
    join(0x4408, 0);
    EXPECT_TRUE(LogHolds(refusal, 2)) << server_->Output();
    for (const auto& [devEui, sent] : AcceptsSent(first)) ExpectOneAcceptInItsWindow(devEui, sent);
    EXPECT_EQ(Occurrences(joined), copiesOfFirst - first.size());

    // A copy read after its request was answered.
    SendCopy(2, DevEui(0x4400), requests[DevEui(0x4400)], Counter(2));
    EXPECT_TRUE(LogHolds("|JOINREQ-RX|Tossing join request with duplicate nonce", 1)) << server_->Output();

    const size_t copiesBefore = copies;
    const std::vector<std::string> second{join(0x4408, 0), join(0x4409, 1)};
    for (const auto& [devEui, sent] : AcceptsSent(second)) ExpectOneAcceptInItsWindow(devEui, sent);
    EXPECT_EQ(Occurrences(joined), copiesOfFirst - first.size() + copies - copiesBefore - second.size());
    EXPECT_EQ(Occurrences(refusal), 2u);
    // The start-up's empty request, and each request once.
    EXPECT_EQ(joinServer_.Requests().size(), 1u + 10u);
}

// A copy of a request through another gateway, read while the request is
// with the join server, carries the accept when the gateway of the copy sent
// has no room for it in either window: there two other joins' accepts take
// RX1 and the air of RX2.
TEST_F(BlackBoxJoinServerExchangeTest, CopyThroughAnotherGatewayCarriesTheAcceptWhenTheFirstHasNoRoom) {
    StartWithThreeGateways();
    const uint32_t heard = Counter(0);
    const std::string rx1Taker = DevEui(0x4500);
    const std::string rx2Taker = DevEui(0x4501);
    const std::string copied = DevEui(0x4502);
    SendCopy(0, rx1Taker, NewGrantedRequest(rx1Taker, std::chrono::milliseconds(1500)), heard);
    // Its accept's RX1 lies where RX2 of the others would start.
    SendCopy(0, rx2Taker, NewGrantedRequest(rx2Taker, std::chrono::milliseconds(1500)),
             heard + Rx2DelayUs - Rx1DelayUs);
    const std::string request = NewGrantedRequest(copied, std::chrono::milliseconds(2500));
    SendCopy(0, copied, request, heard);
    ASSERT_TRUE(server_->WaitForOutput("ED:00-80-00-00-00-00-45-02|FWD-JOIN|Sending request to Join Server", 15000))
        << server_->Output();
    SendCopy(1, copied, request, Counter(1));

    std::map<std::string, std::vector<SentAccept>> sent = AcceptsSent({rx1Taker, rx2Taker, copied});
    ExpectOneAcceptInItsWindow(rx1Taker, sent[rx1Taker], forwarder_.Eui());
    ExpectOneAcceptInItsWindow(rx2Taker, sent[rx2Taker], forwarder_.Eui());
    ExpectOneAcceptInItsWindow(copied, sent[copied], second_.Eui());
    EXPECT_EQ(joinServer_.Requests().size(), 1u + 3u);
}

}  // namespace
