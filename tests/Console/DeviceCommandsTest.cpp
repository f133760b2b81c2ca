// Device and session commands through the command port of the running
// server: replies, the stored rows and the listings that show them.

#include <fstream>
#include <iterator>
#include <string>

#include "Console/ConsoleFixture.h"

namespace ConsoleTest {
namespace {

// One console exchange: the command sent and the whole reply expected back. Expect compares full
// strings, so the trailing newline is part of each reply.
struct Exchange {
    std::string command;
    std::string reply;
};

// A success reply ends in a single "\n". Listings end in "\r\n" instead (see the "[]\r\n" rows),
// so the two cannot be swapped.
const std::string Success = "{\"status\":\"success\"}\n";

// Builds the exact failure reply. The message is joined in as given, with no JSON escaping, and
// "message" comes before "status" as the server writes it.
std::string Fail(const std::string& message) { return "{\"message\":\"" + message + "\",\"status\":\"fail\"}\n"; }

// The dashed form of the device EUI. Commands also send it undashed as "0e5a3c000000e19c", and the
// duplicate add in the first test shows that both forms name the same device. Listings give the
// dashed form back.
const std::string Eui = "0e-5a-3c-00-00-00-e1-9c";
// 32 hex digits, used for both app_senc_key and fnwk_sint_key in SessionJson. The session listing
// and "device config" echo it unchanged.
const std::string Key = "e82f07a4c19d6b3e5a70f2d48c1b96e0";
// A complete session add argument for Eui. Its dev_addr 00112233 is shown by "device config" as
// 00:11:22:33. Its appeui ends in e1-9c, which a later session update changes to e1-9d.
const std::string SessionJson = "{\"deveui\":\"" + Eui +
                                "\",\"dev_addr\":\"00112233\",\"appeui\":\"00-88-88-88-00-00-e1-9c\","
                                "\"joineui\":\"00-99-99-99-00-00-e1-9c\",\"net_id\":\"000017\",\"app_senc_key\":\"" +
                                Key + "\",\"fnwk_sint_key\":\"" + Key + "\"}";

// Every test calls Start() before its first command. The helpers below only read and compare
// replies.
class BlackBoxDeviceCommandsTest : public BlackBoxConsoleTest {
protected:
    // Rows run in table order, so each command sees the state left by the ones before it. The
    // command is streamed into the failure output to show which row broke.
    void Expect(const std::vector<Exchange>& table) {
        for (const Exchange& exchange : table) EXPECT_EQ(Reply(exchange.command), exchange.reply) << exchange.command;
    }
    // Returns the only device of the JSON listing, or a null value when the listing is not an
    // array of exactly one. Member lookups on that null value then give null, so the checks fail
    // instead of throwing.
    Json::Value ListedDevice() {
        const Json::Value devices = JsonReply("device list json");
        return devices.isArray() && devices.size() == 1 ? devices[0] : Json::Value();
    }
    // Same as ListedDevice, for the session listing.
    Json::Value ListedSession() {
        const Json::Value sessions = JsonReply("session list json");
        return sessions.isArray() && sessions.size() == 1 ? sessions[0] : Json::Value();
    }
};

TEST_F(BlackBoxDeviceCommandsTest, AddsDevicesAndRefusesBadOnes) {
    Start();
    // The duplicate is refused even through the "nodes add" spelling with the undashed EUI. A
    // missing argument, an array, an unterminated object and a missing colon all give the same
    // "object expected" reply. A 14-digit EUI, a 17-character one and an object fail to parse. The
    // EUIs 0000000000000000 and ffffffffffffffff parse but are refused at creation.
    Expect({
        {"device add {\"deveui\":\"" + Eui + "\", \"class\":\"C\", \"name\":\"meter\"}", Success},
        {"nodes add {\"deveui\":\"0e5a3c000000e19c\"}",
         Fail("Failed to create device, device with provided device EUI already exists")},
        {"device add", Fail("Invalid json device configuration, object expected")},
        {"device add [1,2]", Fail("Invalid json device configuration, object expected")},
        {"device add {\"deveui\":\"0e5a3c000000e19d\"", Fail("Invalid json device configuration, object expected")},
        {"device add {\"deveui\":\"0e5a3c000000e19d\" \"name\"}",
         Fail("Invalid json device configuration, object expected")},
        {"device add {\"name\":\"x\"}", Fail("Missing required field 'deveui'")},
        {"device add {\"deveui\":\"0e5a3c000000e1\"}", Fail("Failed to parse 'deveui'")},
        {"device add {\"deveui\":\"0e5a3c000000e19zz\"}", Fail("Failed to parse 'deveui'")},
        {"device add {\"deveui\":{}}", Fail("Failed to parse 'deveui'")},
        {"device add {\"deveui\":\"0000000000000000\"}", Fail("Failed to create device")},
        {"device add {\"deveui\":\"ffffffffffffffff\"}", Fail("Failed to create device")},
        {"device add {\"deveui\":\"0e5a3c000000e19d\",\"name\":{}}",
         Fail("Invalid json device configuration, 'name' has the wrong type")},
        {"device add {\"deveui\":\"0e5a3c000000e19d\",\"serial_number\":17}",
         Fail("Invalid json device configuration, 'serial_number' has the wrong type")},
        {"device add {\"deveui\":\"0e5a3c000000e19d\",\"network_profile_id\":[3]}",
         Fail("Invalid json device configuration, 'network_profile_id' has the wrong type")},
    });
    // Only the first add stored a row. It lists network_profile_id as 3 although that add named
    // none, so the server fills it in.
    const Json::Value device = ListedDevice();
    EXPECT_EQ(device["deveui"], Eui);
    EXPECT_EQ(device["name"], "meter");
    EXPECT_EQ(device["class"], "C");
    EXPECT_EQ(device["network_profile_id"].asUInt(), 3u);
    // Confirms that none of the refused adds left a second row.
    EXPECT_EQ(JsonReply("device list json").size(), 1u);

    // A bare "device" prints the same text table as "devices list". The EUI row follows a newline
    // and is padded by two spaces, and the name ends the line after an empty bracket pair.
    const std::string table = Reply("device");
    EXPECT_EQ(table, Reply("devices list"));
    EXPECT_EQ(table.rfind("Dev EUI                  Serial      Product     HW Version  FW Version  Device Profile", 0),
              0u);
    EXPECT_NE(table.find("\n" + Eui + "  "), std::string::npos);
    EXPECT_NE(table.find("[][meter]\n"), std::string::npos);
}

TEST_F(BlackBoxDeviceCommandsTest, UpdatesTheDeviceRecordInJsonAndWordForms) {
    Start();
    // Here a name alone counts as "no device setting", while name with class succeeds. The word
    // form "device update <EUI> class C" fails with "not found" while the device has no session.
    Expect({
        {"device add {\"deveui\":\"" + Eui + "\"}", Success},
        {"device update {\"deveui\":\"" + Eui + "\", \"name\":\"pump  house\", \"class\":\"B\"}", Success},
        {"device update {\"deveui\":\"" + Eui + "\"}",
         Fail("No device setting provided, options are 'class' or device configuration as json")},
        {"device update {\"deveui\":{}}", Fail("Failed to parse 'deveui'")},
        {"device update {\"name\":\"x\"}", Fail("'deveui' required to update device")},
        {"device update [1]", Fail("Invalid json device configuration, object expected")},
        {"device update {\"deveui\":\"0e5a3c000000ffff\",\"serial_number\":\"x\"}", Fail("device not found")},
        {"device update {\"deveui\":\"" + Eui + "\",\"name\":\"x\"}",
         Fail("No device setting provided, options are 'class' or device configuration as json")},
        {"device update {\"deveui\":\"" + Eui + "\",\"serial_number\":[\"a\"]}",
         Fail("Invalid json device configuration, 'serial_number' has the wrong type")},
        {"device update {\"deveui\":\"" + Eui + "\",\"network_profile_id\":\"NO-SUCH-PROFILE\"}",
         Fail("failed to update device, network profile was not found")},
        {"device update {\"deveui\":\"" + Eui + "\",\"device_profile_id\":99}",
         Fail("failed to update device, device profile was not found")},
        // The word form needs a device with a session.
        {"device update " + Eui + " class C", Fail("Device '" + Eui + "' not found")},
    });
    Json::Value device = ListedDevice();
    // The two spaces in "pump  house" come back as one.
    EXPECT_EQ(device["name"], "pump house");
    EXPECT_EQ(device["class"], "B");

    // The word form takes "<EUI> <setting> <value>" and ignores words after the value. Values are
    // upper-cased, so "sn-17" is stored as SN-17 and "xyz" is echoed as XYZ. "dlc seven" is
    // answered with success.
    Expect({
        {"session add " + SessionJson, Success},
        {"device update " + Eui + " serial_number sn-17 ignored", Success},
        {"device update " + Eui + " rejoin_count 4", Success},
        {"device update " + Eui + " class c", Success},
        {"device update " + Eui + " description hello", Fail("Failed to update device setting 'description'")},
        {"device update " + Eui + " nskey 00000000000000000000000000000000",
         Fail("Invalid device setting 'nskey' value '00000000000000000000000000000000'")},
        {"device update " + Eui + " dskey xyz", Fail("Invalid device setting 'dskey' value 'XYZ'")},
        {"device update " + Eui + " ulc 42", Success},
        {"device update " + Eui + " dlc seven", Success},
    });
    // Lowercase "class c" was stored as C, and rejoin_count 4 was kept as a number.
    device = ListedDevice();
    EXPECT_EQ(device["serial_number"], "SN-17");
    EXPECT_EQ(device["rejoin_count"].asInt(), 4);
    EXPECT_EQ(device["class"], "C");
    // "ulc 42" set the session's up counter. "dlc seven" left nwk_down_counter at 0.
    const Json::Value session = ListedSession();
    EXPECT_EQ(session["up_counter"].asUInt(), 42u);
    EXPECT_EQ(session["nwk_down_counter"].asUInt(), 0u);
}

TEST_F(BlackBoxDeviceCommandsTest, SessionsAreAddedUpdatedListedAndDeleted) {
    Start();
    // A session needs its device first. A numeric multicast outside 1 or 2 and a text one outside
    // B or C get different messages. A second add with the same dev_addr is refused. Settings that
    // are recognised but not applied, up_counter -1 and the text "7" all succeed but change
    // nothing; an unknown name on its own counts as no settings. "device config" accepts the 0x
    // address form and shows the updated App EUI.
    Expect({
        {"session add " + SessionJson, Fail("device not found")},
        {"device add {\"deveui\":\"" + Eui + "\",\"class\":\"C\"}", Success},
        {"session add {\"dev_addr\":\"00112233\"}", Fail("Missing required field 'deveui'")},
        {"session add {\"deveui\":\"" + Eui + "\"}", Fail("Missing required field 'dev_addr'")},
        {"session add {\"deveui\":\"" + Eui + "\",\"dev_addr\":\"00112233\",\"multicast\":3}",
         Fail("Invalid 'multicast', expected (1 or 2)")},
        {"session add {\"deveui\":\"" + Eui + "\",\"dev_addr\":\"00112233\",\"multicast\":\"A\"}",
         Fail("Invalid 'multicast', expected (B or C)")},
        {"session add {\"deveui\":\"" + Eui + "\",\"dev_addr\":{}}",
         Fail("Invalid json session configuration, text expected")},
        {"session add " + SessionJson, Success},
        {"session add " + SessionJson, Fail("Failed to create session, session for provided dev_addr already exists")},
        {"session update {\"deveui\":\"" + Eui + "\",\"up_counter\":5,\"app_eui\":\"00-88-88-88-00-00-e1-9d\"}",
         Success},
        // Recognised settings that are not applied, and a counter that is no
        // unsigned number, change nothing.
        {"session update {\"deveui\":\"" + Eui + "\",\"tx_power\":3}", Success},
        {"session update {\"deveui\":\"" + Eui + "\",\"up_counter\":-1}", Success},
        {"session update {\"deveui\":\"" + Eui + "\",\"up_counter\":\"7\",\"unknown_name\":1}", Success},
        {"session update {\"deveui\":\"" + Eui + "\",\"unknown_name\":1}",
         Fail("No session settings provided as json")},
        // The other four keys are only checked.
        {"session update {\"deveui\":\"" + Eui + "\",\"snwk_sint_key\":\"" + Key + "\",\"js_int_key\":\"" + Key + "\"}",
         Success},
        {"session update {\"deveui\":\"" + Eui + "\",\"app_senc_key\":\"" + Key +
             "\",\"nwk_senc_key\":\"00000000000000000000000000000000\"}",
         Fail("Invalid session setting 'nwk_senc_key' value '00000000000000000000000000000000'")},
        {"session update {\"deveui\":\"" + Eui + "\",\"js_enc_key\":\"xyz\"}",
         Fail("Invalid session setting 'js_enc_key' value 'xyz'")},
        {"session update {\"deveui\":\"" + Eui + "\",\"app_senc_key\":\"00000000000000000000000000000000\"}",
         Fail("Invalid session setting 'app_senc_key' value '00000000000000000000000000000000'")},
        {"session update {\"deveui\":\"" + Eui + "\"}", Fail("No session settings provided as json")},
        {"session update {\"deveui\":\"0e5a3c000000ffff\",\"up_counter\":1}", Fail("device not found")},
        {"device config 0x00112233",
         "Dev Addr     Dev EUI                  Class  App EUI                  Net Session Key                   App "
         "Session Key                            \n00:11:22:33  " +
             Eui + "  C      00-88-88-88-00-00-e1-9d  " + Key + "  " + Key + "\n"},
    });
    // up_counter is still 5 after the -1 and "7" updates, which shows those changed nothing. The
    // listed session object has 41 members.
    Json::Value session = ListedSession();
    EXPECT_EQ(session["dev_addr"], "00112233");
    EXPECT_EQ(session["net_id"], "000017");
    EXPECT_EQ(session["up_counter"].asUInt(), 5u);
    EXPECT_EQ(session["appeui"], "00-88-88-88-00-00-e1-9d");
    EXPECT_EQ(session["app_senc_key"], Key);
    EXPECT_EQ(session.size(), 41u);
    // Column order of the text session table: Dev EUI, Join EUI, App EUI, dev_addr, net_id, then
    // the key.
    EXPECT_NE(Reply("session").find("\n" + Eui + "  00-99-99-99-00-00-e1-9c  00-88-88-88-00-00-e1-9d  00112233  "
                                    "000017  " +
                                    Key),
              std::string::npos);

    Expect({
        {"device reset " + Eui, Success},
        {"session reset 0e5a3c000000ffff", Fail("Device 0e5a3c000000ffff does not exist")},
        {"session delete " + Eui, Success},
        {"session delete " + Eui, Fail("Device session" + Eui + " not found")},
        {"device config 00:11:22:33", Fail("Device 00:11:22:33 does not exist")},
        {"session list json", "[]\r\n"},
    });
    EXPECT_EQ(ListedDevice()["deveui"], Eui);
}

TEST_F(BlackBoxDeviceCommandsTest, DeletesDevicesWithTheirSessions) {
    Start();
    // Words after the EUI in "device delete" are ignored. Deleting the device that has a session
    // empties the session listing and the stats listing as well.
    Expect({
        {"device delete " + Eui, Fail("Device " + Eui + " does not exist")},
        {"device add {\"deveui\":\"" + Eui + "\"}", Success},
        {"device add {\"deveui\":\"0e5a3c000000e19d\"}", Success},
        {"session add " + SessionJson, Success},
        {"device delete " + Eui + " further words", Success},
        {"device delete 0e5a3c000000e19d", Success},
        {"device delete " + Eui, Fail("Device " + Eui + " does not exist")},
        {"device list json", "[]\r\n"},
        {"session list json", "[]\r\n"},
        {"device stats json", "[]\r\n"},
    });
}

// The file path comes from the fixture's root_ directory. A path in a missing directory is refused
// with the path in the message.
TEST_F(BlackBoxDeviceCommandsTest, ListingsGoToAFileOnRequest) {
    Start();
    Expect({{"device add {\"deveui\":\"" + Eui + "\"}", Success},
            {"device list json file " + root_.File("devices.json"), Success},
            {"device list json file /nonexistent/devices.json",
             Fail("Unable to write file '/nonexistent/devices.json'")}});
    std::ifstream file(root_.File("devices.json"));
    // Reads the whole file. The written listing starts "[{" and ends "]\r\n", the same ending as a
    // console listing.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("[{", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 3), "]\r\n");
}

TEST_F(BlackBoxDeviceCommandsTest, BadInputGetsAnAnswerAndChangesNothing) {
    Start();
    EXPECT_EQ(Reply("device add {\"deveui\":\"" + Eui + "\"}"), Success);
    const std::string before = Reply("device list json");
    // The length-taking constructor keeps the bytes 0x01, 0x02, 0xff and 0xfe, and the NUL inside
    // "devi\0ce add". A plain C-string copy would cut the text at that NUL.
    const std::vector<std::string> junk = {
        std::string(20000, 'a'),
        std::string("\x01\x02\xff\xfe junk", 9),
        std::string("devi\0ce add", 11),
        "device add {\"deveui\":\"" + Eui + "\",\"name\":\"unbalanced}",
        "device update {{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{",
        "device update " + Eui + " name \"quoted words\"",
        "session update {\"deveui\":\"" + Eui + "\",\"multicast\":[1]}",
        "device update {\"deveui\":\"" + Eui + "\",\"device_profile_id\":{\"a\":1}}",
    };
    for (const std::string& line : junk) {
        const std::string reply = Reply(line);
        // An unrecognised line gets the "Syntax error in command" prefix, and a recognised one
        // gets a fail JSON. Either answer passes, and the log output is cut to keep it short.
        EXPECT_TRUE(reply.rfind("Syntax error in command", 0) == 0 || reply.find("\"status\":\"fail\"") != std::string::npos)
            << line.substr(0, 80) << " -> " << reply.substr(0, 200);
    }
    // The listing must match byte for byte, and the ping reply shows the server is still
    // answering.
    EXPECT_EQ(Reply("device list json"), before);
    EXPECT_EQ(Reply("ping"), "VDR ORRIN Server is alive\n");
}

// An escaped NUL in any text of a command's JSON is refused, naming the
// member: a stored text ends at its first NUL, so "S\u0000x" would be stored
// as "S". Nothing changes.
TEST_F(BlackBoxDeviceCommandsTest, TextsHoldingAnEscapedNulAreRefusedAndChangeNothing) {
    Start();
    EXPECT_EQ(Reply("device add {\"deveui\":\"" + Eui + "\",\"serial_number\":\"S1\"}"), Success);
    EXPECT_EQ(Reply("session add " + SessionJson), Success);
    const std::string devices = Reply("device list json");
    const std::string sessions = Reply("session list json");
    const std::string nul = ": its text holds a NUL character";
    // Each reply names the member whose text holds the NUL. For a tags element that is the array's
    // name, and for an options entry it is the entry's own key, not "options".
    Expect({
        {"device add {\"deveui\":\"0e5a3c000000e19d\",\"serial_number\":\"S\\u0000x\"}",
         Fail("Invalid serial_number" + nul)},
        {"device update {\"deveui\":\"" + Eui + "\",\"serial_number\":\"S\\u0000x\"}", Fail("Invalid serial_number" + nul)},
        {"device update {\"deveui\":\"" + Eui + "\",\"tags\":[\"a\",\"b\\u0000\"]}", Fail("Invalid tags" + nul)},
        {"session update {\"deveui\":\"" + Eui + "\",\"appeui\":\"00\\u0000\"}", Fail("Invalid appeui" + nul)},
        {"profiles device add {\"device_profile_id\":\"DP\",\"mac_version\":\"1.0\\u00002\"}",
         Fail("Invalid mac_version" + nul)},
        {"appnet add {\"app_net_uuid\":\"n-1\",\"app_net_id\":\"N\",\"options\":{\"key\":\"v\\u0000\"}}",
         Fail("Invalid key" + nul)},
        // A member without a name is named by its empty name.
        {"appnet add {\"app_net_uuid\":\"n-1\",\"app_net_id\":\"N\",\"options\":{\"\":\"v\\u0000\"}}",
         Fail("Invalid " + nul)},
    });
    // Both listings match their text from before the refused commands, so no device, session,
    // profile or application network changed.
    EXPECT_EQ(Reply("device list json"), devices);
    EXPECT_EQ(Reply("session list json"), sessions);
    EXPECT_EQ(ListedDevice()["serial_number"], "S1");
    EXPECT_EQ(Reply("profiles device list json").find("\"DP\""), std::string::npos);
    EXPECT_EQ(Reply("appnet list json").find("n-1"), std::string::npos);
}

// A device sent back as the device listing shows it keeps its profiles: the
// profile row ids it repeats name what is stored, also a profile deleted
// while in use, and the class the listing shows beside them selects no other
// profile. A changed profile must still name a listed one.
TEST_F(BlackBoxDeviceCommandsTest, DeviceSentBackAsListedKeepsItsProfiles) {
    Start();
    // NP-B has device_class B, while the device is added as class A. The listing later shows class
    // B.
    Expect({
        {"profile network add {\"network_profile_id\":\"NP-B\",\"device_class\":\"B\"}", Success},
        {"profiles device add {\"device_profile_id\":\"DP-1\",\"supports_class_b\":false,\"supports_class_c\":false,"
         "\"mac_version\":\"1.0.2\",\"reg_params_revision\":\"B\",\"supports_join\":true,\"max_eirp\":16,"
         "\"rf_region\":\"EU868\"}",
         Success},
        {"device add {\"deveui\":\"" + Eui + "\",\"class\":\"A\"}", Success},
        {"session add " + SessionJson, Success},
        {"device update {\"deveui\":\"" + Eui + "\",\"network_profile_id\":\"NP-B\",\"device_profile_id\":\"DP-1\"}",
         Success},
    });
    // Scans a profile listing for the entry whose text id matches and returns its numeric row
    // "id". It returns 0 when none matches, which the ASSERT_NE checks below reject.
    const auto rowId = [this](const char* command, const char* member, const char* id) {
        for (const Json::Value& profile : JsonReply(command))
            if (profile[member] == id) return profile["id"].asUInt();
        return 0u;
    };
    const uint32_t network = rowId("profile network list json", "network_profile_id", "NP-B");
    const uint32_t device = rowId("profiles device list json", "device_profile_id", "DP-1");
    ASSERT_NE(network, 0u);
    ASSERT_NE(device, 0u);
    Json::FastWriter writer;
    // Each round sends the listed device back whole with only its name changed. The numeric
    // profile ids must still name the same rows and the class must stay B. Between the rounds DP-1
    // is deleted while in use, so the second round checks that the kept id still stands.
    for (const std::string name : {"first", "second"}) {
        Json::Value listed = ListedDevice();
        ASSERT_EQ(listed["network_profile_id"].asUInt(), network);
        ASSERT_EQ(listed["class"], "B");
        listed["name"] = name;
        EXPECT_EQ(Reply("device update " + writer.write(listed)), Success) << writer.write(listed);
        listed = ListedDevice();
        EXPECT_EQ(listed["name"], name);
        EXPECT_EQ(listed["network_profile_id"].asUInt(), network);
        EXPECT_EQ(listed["device_profile_id"].asUInt(), device);
        EXPECT_EQ(JsonReply("device stats json")[0]["class"], "B");
        // The second round after the device profile was deleted in use.
        if (name == "first") {
            EXPECT_EQ(Reply("profiles device delete DP-1"), Success);
        }
    }
    const Json::Value before = ListedDevice();
    Expect({
        {"device update {\"deveui\":\"" + Eui + "\",\"device_profile_id\":\"DP-1\"}",
         Fail("failed to update device, device profile was not found")},
        {"device update {\"deveui\":\"" + Eui + "\",\"device_profile_id\":" + std::to_string(device + 1) + "}",
         Fail("failed to update device, device profile was not found")},
        {"device update {\"deveui\":\"" + Eui + "\",\"network_profile_id\":" + std::to_string(network + 7) + "}",
         Fail("failed to update device, network profile was not found")},
    });
    EXPECT_EQ(ListedDevice(), before);
}

}  // namespace
}  // namespace ConsoleTest
