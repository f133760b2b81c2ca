// JSON from every outside route at the deepest nesting the server reads and
// one level deeper, with the server's thread stacks as small as on the
// gateway: the deeper text is refused with its reason, the deepest is read
// and used (stored, listed, queued, answered), and the server answers its
// console after each.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Console/ConsoleFixture.h"
#include "Database/LoraDatabase.h"
#include "Support/FakeForwarder.h"
#include "Support/GatewayStack.h"
#include "Support/HttpsTestServer.h"
#include "Support/LorawanReference.h"
#include "Support/NestedJson.h"
#include "Support/SqliteTool.h"
#include "Support/WaitUntil.h"
#include "Utilities/Base64.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"

namespace ConsoleTest {
namespace {

constexpr uint32_t Deepest = JsonNestingLimit;
constexpr uint32_t TooDeep = JsonNestingLimit + 1;
const std::string DepthRefusal = "JSON nested deeper than " + std::to_string(JsonNestingLimit) + " levels";

const char* const Eui = "0e-5a-3c-00-00-00-e1-9c";
const char* const Key = "e82f07a4c19d6b3e5a70f2d48c1b96e0";

// NestedJson with an object outermost.
std::string NestedObject(uint32_t levels) { return "{\"b\":" + NestedJson(levels - 1) + "}"; }

// `text` with its "@" replaced by `value`.
std::string With(const std::string& text, const std::string& value) {
    const size_t at = text.find('@');
    return text.substr(0, at) + value + text.substr(at + 1);
}

// The test's own reading of the server's answers, which nest deeper than
// what the server reads.
Json::Value Parsed(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

uint32_t DepthOf(const Json::Value& value) {
    if (!value.isObject() && !value.isArray()) return 0;
    uint32_t deepest = 0;
    for (const Json::Value& member : value) deepest = std::max(deepest, DepthOf(member));
    return deepest + 1;
}

// The object of `list` whose `member` is `value`; null when none is.
Json::Value Find(const Json::Value& list, const char* member, const std::string& value) {
    for (const Json::Value& object : list)
        if (object[member] == value) return object;
    return Json::Value();
}

class BlackBoxJsonDepthTest : public BlackBoxConsoleAndCloudTest {
protected:
    void StartOnGatewayStacks() { StartSubscribed(GatewayStackEnvironment()); }

    // Waits (at most 20 s) until the log holds `text` `count` times.
    bool LogHolds(const std::string& text, size_t count = 1) {
        return WaitUntil([&] { return Occurrences(Log(), text) >= count; }, std::chrono::seconds(20),
                         std::chrono::milliseconds(100));
    }

    static size_t Occurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }

    // The include command that runs `command` from the eighth of eight
    // nested include files, the deepest that runs.
    std::string ThroughEightIncludes(const std::string& command) {
        std::string line = command;
        for (int level = 0; level < 8; ++level) {
            line = "include " + root_.Write("include-" + std::to_string(includes_) + ".txt", line + "\n");
            ++includes_;
        }
        return line;
    }

    int includes_ = 0;
};

// Every console command that reads a JSON argument, sent directly and from
// the deepest include file: the deepest argument is taken (the deep values
// an add stores come back in the listings), one level more is refused.
TEST_F(BlackBoxJsonDepthTest, ConsoleCommandsOfEveryKindReadTheDeepestJsonAlsoFromTheDeepestIncludeFile) {
    StartOnGatewayStacks();
    const std::string deviceProfile =
        "\"device_profile_id\":\"DP-D\",\"supports_class_b\":false,\"supports_class_c\":false,"
        "\"mac_version\":\"1.0.2\",\"reg_params_revision\":\"B\",\"supports_join\":true,\"max_eirp\":16,"
        "\"rf_region\":\"EU868\"";
    // "@" stands for a member value that nests one level less than the command.
    const struct {
        std::string command;
        bool object;  // the value must be an object
    } commands[] = {
        {"device add {\"deveui\":\"" + std::string(Eui) + "\",\"x\":@}", false},
        {"device update {\"deveui\":\"" + std::string(Eui) + "\",\"name\":\"n\",\"x\":@}", false},
        {"session add {\"deveui\":\"" + std::string(Eui) +
             "\",\"dev_addr\":\"00112233\",\"appeui\":\"00-88-88-88-00-00-e1-9c\","
             "\"joineui\":\"00-99-99-99-00-00-e1-9c\",\"net_id\":\"000017\",\"app_senc_key\":\"" +
             Key + "\",\"fnwk_sint_key\":\"" + Key + "\",\"x\":@}",
         false},
        {"session update {\"deveui\":\"" + std::string(Eui) + "\",\"x\":@}", false},
        {"packet queue add {\"deveui\":\"" + std::string(Eui) + "\",\"data\":\"AQID\",\"x\":@}", false},
        {"profile device add {" + deviceProfile + ",\"x\":@}", false},
        {"profile device update {" + deviceProfile + ",\"x\":@}", false},
        {"profile network add {\"network_profile_id\":\"NP-D\",\"x\":@}", false},
        {"profile network update {\"network_profile_id\":\"NP-D\",\"rx1_delay\":1,\"x\":@}", false},
        {"appnet add {\"app_net_id\":\"AN-D\",\"app_net_uuid\":\"an-d\",\"eui\":\"0e5a3c000000e19d\",\"url\":\"u\","
         "\"options\":@}",
         true},
        {"appnet update {\"app_net_uuid\":\"an-d\",\"options\":@}", true},
        {"adr add {\"adr_policy_id\":\"ADR-D\",\"adr_policy_uuid\":\"adr-d\",\"limit_values\":@}", false},
        {"adr update {\"adr_policy_uuid\":\"adr-d\",\"limit_values\":@}", false},
    };
    const auto command = [](const std::string& text, bool object, uint32_t depth) {
        return With(text, object ? NestedObject(depth - 1) : NestedJson(depth - 1));
    };
    for (const auto& c : commands) {
        const std::string reply = Reply(command(c.command, c.object, Deepest));
        EXPECT_EQ(reply.find(DepthRefusal), std::string::npos) << c.command << " -> " << reply;
        EXPECT_EQ(Reply("ping"), Alive) << c.command;
    }
    EXPECT_EQ(DepthOf(Find(Parsed(Reply("appnet list json")), "app_net_uuid", "an-d")["options"]), Deepest - 1);
    EXPECT_EQ(DepthOf(Find(Parsed(Reply("adr list json")), "adr_policy_uuid", "adr-d")["limit_values"]), Deepest - 1);
    EXPECT_NE(Reply("appnet list").find("an-d"), std::string::npos);
    EXPECT_NE(Reply("adr list").find("ADR-D"), std::string::npos);
    for (const auto& c : commands) {
        const std::string deepest = Reply(ThroughEightIncludes(command(c.command, c.object, Deepest)));
        EXPECT_EQ(deepest.find(DepthRefusal), std::string::npos) << c.command << " -> " << deepest;
        EXPECT_EQ(Reply("ping"), Alive) << c.command;
        EXPECT_NE(Reply(command(c.command, c.object, TooDeep)).find(DepthRefusal), std::string::npos) << c.command;
        EXPECT_EQ(Reply("ping"), Alive) << c.command;
        const std::string deeper = Reply(ThroughEightIncludes(command(c.command, c.object, TooDeep)));
        EXPECT_NE(deeper.find(DepthRefusal), std::string::npos) << c.command << " -> " << deeper;
        EXPECT_EQ(Reply("ping"), Alive) << c.command;
    }
}

// Cloud answers on MQTT and on the application port: an application network
// whose options make the answer as deep as is read is stored, and so is a
// join-request filter, which the console then shows with the configuration;
// one level more is refused and stores nothing.
TEST_F(BlackBoxJsonDepthTest, CloudAnswersOnBothRoutesAreReadAtTheDeepestNestingAndRefusedDeeper) {
    StartOnGatewayStacks();
    const auto applicationNetwork = [](const std::string& uuid, const std::string& eui, uint32_t depth) {
        // The message and its result are two levels.
        return "{\"path\":\"m1/application_networks/x\",\"result\":{\"application_network_id\":\"AN\","
               "\"application_network_uuid\":\"" +
               uuid + "\",\"eui\":\"" + eui + "\",\"url\":\"u\",\"options\":" + NestedObject(depth - 2) + "}}";
    };
    const auto filter = [](uint32_t depth) {
        // Message, result, data, attributes, policies and the policy are six levels.
        return "{\"path\":\"m1/gateways/x/check_in\",\"result\":{\"data\":{\"attributes\":{\"policies\":["
               "{\"type\":\"join-request-filter\",\"join_eui_filters\":[],\"dev_eui_filters\":[],\"depth\":" +
               std::to_string(depth) + ",\"x\":" + NestedJson(depth - 6) + "}]}}}}";
    };
    const struct {
        const char* name;
        const char* eui;
        std::function<void(const std::string&)> send;
    } routes[] = {
        {"mqtt", "0e5a3c000000e1a0",
         [this](const std::string& message) { ASSERT_TRUE(cloud_.Publish("lora/orrin", message)); }},
        {"udp", "0e5a3c000000e1a1",
         [this](const std::string& message) { SendToApplicationPort("lora/orrin", message); }},
    };
    size_t taken = 0;
    size_t refused = 0;
    for (const auto& route : routes) {
        const std::string deepest = std::string("an-") + route.name + "-deepest";
        const std::string deeper = std::string("an-") + route.name + "-deeper";
        route.send(applicationNetwork(deepest, route.eui, Deepest));
        ASSERT_TRUE(AnswersTaken(++taken)) << route.name;
        EXPECT_EQ(Reply("ping"), Alive) << route.name;
        route.send(filter(Deepest));
        ASSERT_TRUE(AnswersTaken(++taken)) << route.name;
        EXPECT_EQ(Reply("ping"), Alive) << route.name;
        for (const std::string& message : {applicationNetwork(deeper, route.eui, TooDeep), filter(TooDeep)}) {
            route.send(message);
            ASSERT_TRUE(AnswersTaken(++taken)) << route.name;
            EXPECT_TRUE(LogHolds("Failed to parse Orrin message: " + DepthRefusal, ++refused)) << route.name;
            EXPECT_EQ(Reply("ping"), Alive) << route.name;
        }

        EXPECT_EQ(DepthOf(Parsed(Reply("appnet get " + deepest))["options"]), Deepest - 2) << route.name;
        EXPECT_EQ(Reply("appnet get " + deeper),
                  "{\"message\":\"application network not found\",\"status\":\"fail\"}\n");
        const Json::Value configuration = Parsed(Reply("config"));
        EXPECT_EQ(configuration["trafficManager"]["depth"].asUInt(), Deepest) << route.name;
    }
}

// Application downlinks on MQTT and on the application port: the deepest
// message is queued, one level more is refused and queues nothing.
TEST_F(BlackBoxJsonDepthTest, ApplicationDownlinksOnBothRoutesAreQueuedAtTheDeepestNestingAndRefusedDeeper) {
    StartOnGatewayStacks();
    ASSERT_EQ(JsonReply("device add {\"deveui\":\"" + std::string(Eui) + "\"}")["status"], "success");
    ASSERT_EQ(JsonReply("session add {\"deveui\":\"" + std::string(Eui) +
                        "\",\"dev_addr\":\"00112233\",\"appeui\":\"00-88-88-88-00-00-e1-9c\","
                        "\"joineui\":\"00-99-99-99-00-00-e1-9c\",\"net_id\":\"000017\",\"app_senc_key\":\"" +
                        Key + "\",\"fnwk_sint_key\":\"" + Key + "\"}")["status"],
              "success");
    const std::string topic = "lora/" + std::string(Eui) + "/down";
    const auto downlink = [](uint32_t depth) {
        return "{\"data\":\"AQID\",\"port\":5,\"x\":" + NestedJson(depth - 1) + "}";
    };
    const struct {
        const char* name;
        std::function<void(const std::string&)> send;
    } routes[] = {
        {"mqtt", [this, &topic](const std::string& message) { ASSERT_TRUE(cloud_.Publish(topic, message)); }},
        {"udp", [this, &topic](const std::string& message) { SendToApplicationPort(topic, message); }},
    };
    const auto queued = [this] { return Parsed(Reply("packet queue " + std::string(Eui) + " json")).size(); };
    size_t refused = 0;
    for (const auto& route : routes) {
        const size_t before = queued();
        route.send(downlink(TooDeep));
        ASSERT_TRUE(LogHolds("Dropping downstream message - Unable parse text as JSON: " + DepthRefusal, ++refused))
            << route.name;
        EXPECT_EQ(Reply("ping"), Alive) << route.name;
        route.send(downlink(Deepest));
        WaitUntil([&] { return queued() != before; }, std::chrono::seconds(20), std::chrono::milliseconds(100));
        EXPECT_EQ(queued(), before + 1) << route.name;
        EXPECT_EQ(Reply("ping"), Alive) << route.name;
    }
}

// The gateway receive workers: a forwarder's body and the join server's
// answer to a join request it carries.
TEST_F(BlackBoxJsonDepthTest, ForwarderBodiesAndJoinServerAnswersAreReadAtTheDeepestNestingAndRefusedDeeper) {
    HttpsTestServer::Options plain;
    plain.tls = false;
    HttpsTestServer joinServer(plain);
    std::atomic<uint32_t> answerDepth{1};
    // Join requests get the answer; the empty request of start-up gets "{}".
    joinServer.SetHandler([&answerDepth](const HttpsTestServer::Request& request) {
        if (!request.Json().isMember("PHYPayload")) return HttpsTestServer::Answer{};
        return HttpsTestServer::Answer{
            200, "{\"Result\":{\"ResultCode\":\"UnknownDevEUI\"},\"x\":" + NestedJson(answerDepth.load() - 1) + "}", {}};
    });
    config_["whitelist"]["enabled"] = false;
    config_["whitelist"]["devices"] = Json::Value(Json::arrayValue);
    config_["network"]["joinServer"] = joinServer.Url("/api/join");
    StartOnGatewayStacks();
    FakeForwarder forwarder(0x0016C001FF10A235ULL);
    const uint16_t upstream = static_cast<uint16_t>(config_["udp"]["upstreamPort"].asUInt());

    const std::string status = "{\"stat\":{\"time\":\"2024-01-01 00:00:00 GMT\"},\"x\":" + NestedJson(Deepest - 1) + "}";
    forwarder.Send(upstream, forwarder.PushData(status));
    EXPECT_TRUE(LogHolds("|PUSH-DATA|" + status)) << Log();
    forwarder.Send(upstream, forwarder.PushData("{\"stat\":{},\"x\":" + NestedJson(TooDeep - 1) + "}"));
    EXPECT_TRUE(LogHolds("Unable parse text as JSON: " + DepthRefusal));
    EXPECT_EQ(Reply("ping"), Alive);

    const auto joinRequest = [&forwarder, upstream](uint16_t devNonce) {
        uint8_t frame[23];
        HexToBytes(LorawanReference::JoinRequest(Key, "70b3d57ed0000001", "0e5a3c000000e1a1", devNonce), frame,
                   sizeof frame, false);
        forwarder.Send(upstream, forwarder.PushData(
                                     "{\"rxpk\":[{\"tmst\":5000000,\"chan\":0,\"rfch\":0,\"freq\":868.1,\"stat\":1,"
                                     "\"modu\":\"LORA\",\"datr\":\"SF7BW125\",\"codr\":\"4/5\",\"lsnr\":9.5,"
                                     "\"rssi\":-50,\"size\":23,\"data\":\"" +
                                     Base64Encode(frame, sizeof frame) + "\"}]}"));
    };
    answerDepth = Deepest;
    joinRequest(1);
    EXPECT_TRUE(LogHolds("POST code: 200 response:[{\"Result\"")) << Log();
    EXPECT_EQ(Reply("ping"), Alive);
    answerDepth = TooDeep;
    joinRequest(2);
    EXPECT_TRUE(LogHolds("POST code: 200 Unable parse text as JSON: " + DepthRefusal)) << Log();
    EXPECT_EQ(Reply("ping"), Alive);
}

// Stored rows: JSON texts of application networks (options) and ADR policies
// (limit values) as deep as is read come back in the listings; one level
// more is read as null and said in the log, and the rest of the row stays.
TEST_F(BlackBoxJsonDepthTest, StoredJsonOfRowsIsReadAtTheDeepestNestingAndNullDeeper) {
    {
        LoraDatabase db(config_["db"].asString(), root_.Path());
        db.Initialize();
        ASSERT_EQ(db.Backup(true), 0);
    }
    const std::string now = "'2024-01-01T00:00:00Z'";
    for (uint32_t depth : {Deepest, TooDeep}) {
        const std::string id = depth == Deepest ? "deepest" : "deeper";
        SqliteOutput(config_["db"].asString(),
                     "INSERT INTO application_networks (app_net_id, app_net_uuid, eui, options, created_at, "
                     "updated_at) VALUES ('" + id + "', '" + id + "', '0e5a3c000000e1a" + std::to_string(depth % 10) +
                         "', '" + NestedObject(depth) + "', " + now + ", " + now + ");"
                     "INSERT INTO adr_policies (adr_policy_id, adr_policy_uuid, limit_values, created_at, updated_at) "
                     "VALUES ('" + id + "', '" + id + "', '" + NestedJson(depth) + "', " + now + ", " + now + ");");
    }
    Start(GatewayStackEnvironment());
    const Json::Value networks = Parsed(Reply("appnet list json"));
    EXPECT_EQ(DepthOf(Find(networks, "app_net_uuid", "deepest")["options"]), Deepest);
    EXPECT_TRUE(Find(networks, "app_net_uuid", "deeper")["options"].isNull());
    EXPECT_EQ(Find(networks, "app_net_uuid", "deeper")["app_net_id"], "deeper");
    const Json::Value policies = Parsed(Reply("adr list json"));
    EXPECT_EQ(DepthOf(Find(policies, "adr_policy_uuid", "deepest")["limit_values"]), Deepest);
    EXPECT_TRUE(Find(policies, "adr_policy_uuid", "deeper")["limit_values"].isNull());
    EXPECT_NE(Reply("appnet list").find("deepest"), std::string::npos);
    EXPECT_TRUE(LogHolds("Stored options of application network row "));
    EXPECT_TRUE(LogHolds("Stored limit_values of ADR policy row "));
    EXPECT_NE(Log().find("read as null: " + DepthRefusal), std::string::npos);
    EXPECT_EQ(Reply("ping"), Alive);
}

// The configuration file: one as deep as is read serves (and the console
// shows it whole); one level more ends start-up with status 1 and the reason.
TEST_F(BlackBoxJsonDepthTest, ConfigurationFileIsReadAtTheDeepestNestingAndDeeperEndsStartUp) {
    Json::Value deep = config_;
    deep["x"] = Parsed(NestedJson(Deepest - 1));
    const std::string path = root_.Write("deeper.conf", [&] {
        Json::Value deeper = config_;
        deeper["x"] = Parsed(NestedJson(TooDeep - 1));
        return deeper.toStyledString();
    }());
    std::string output;
    std::string errors;
    EXPECT_EQ(NimbraProcess::Run({"-c", path, "--var-run", root_.Path() + "/var"}, root_.Path(), output, errors), 1);
    EXPECT_NE((output + errors).find("Failed to parse config file [" + path + "]: " + DepthRefusal), std::string::npos)
        << output << errors;

    config_ = deep;
    Start(GatewayStackEnvironment());
    EXPECT_EQ(DepthOf(Parsed(Reply("config"))["x"]), Deepest - 1);
    EXPECT_EQ(Reply("ping"), Alive);
}

}  // namespace
}  // namespace ConsoleTest
