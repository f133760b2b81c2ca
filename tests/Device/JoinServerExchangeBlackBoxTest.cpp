// The remote join server exchange of the running nimbra against an HTTPS
// join server of the test's own, heard through a packet forwarder: answers
// past the bounds of what is read are refused, the memory they took goes
// back, and the joins that follow them are answered in their windows.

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
        {
            std::lock_guard<std::mutex> guard(answersMutex_);
            kind = answers_[devEui];
        }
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
    std::mutex answersMutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, uint16_t> devNonces_;
    std::map<std::string, std::string> accepts_;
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

}  // namespace
