/*
 * Tests three ways of finding a device's root key from the process-wide configuration document:
 * the local join server entry under network, the whitelist, and a key derived from both EUIs. Each
 * test writes the document through Configure, and the fixture empties it afterwards. AllOnesKey is
 * what every lookup returns when it finds no key.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>

#include "Device/JoinKeySources.h"
#include "Lora/HeaderConstants.h"
#include "Support/LogCapture.h"
#include "Utilities/Configuration.h"

namespace {

// The key held by the configurations below; a lookup that matches returns it.
const char* const RootKey = "2b3f4c92420bce57e3989dce43c2c7c5";

// An ASSERT in a void helper returns only from the helper. If the text fails to parse, the test
// goes on with the previous document.
void Configure(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value document;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &document, nullptr)) << text;
    ConfigurationDocument() = document;
}

class JoinKeySourcesTest : public ::testing::Test {
protected:
    // Emptying the document keeps one test's sections out of the next test's lookups.
    void TearDown() override { ConfigurationDocument() = Json::Value(); }
};

// network.eui is compared as plain lowercase hex digits. Dashed or uppercase forms do not match, a
// missing or non-string eui fails, and localJoinServerEnabled false turns matching off while true
// or absent leaves it on.
TEST_F(JoinKeySourcesTest, LocalJoinServerMatchesOnlyTheExactDigitText) {
    struct Case {
        const char* network;
        bool match;
    };
    const Case cases[] = {
        {R"({"eui":"0011223344556677","key":"2b7e151628aed2a6abf7158809cf4f3c"})", true},
        {R"({"eui":"00-11-22-33-44-55-66-77","key":"2b7e151628aed2a6abf7158809cf4f3c"})", false},
        {R"({"eui":"00112233445566AA","key":"2b7e151628aed2a6abf7158809cf4f3c"})", false},
        {R"({"key":"2b7e151628aed2a6abf7158809cf4f3c"})", false},
        {R"({"eui":"0011223344556677","key":"2b7e151628aed2a6abf7158809cf4f3c","localJoinServerEnabled":false})",
         false},
        {R"({"eui":"0011223344556677","key":"2b7e151628aed2a6abf7158809cf4f3c","localJoinServerEnabled":true})",
         true},
        {R"({"eui":7,"key":"2b7e151628aed2a6abf7158809cf4f3c","localJoinServerEnabled":"no"})", false},
    };
    for (const Case& c : cases) {
        Configure(std::string(R"({"network":)") + c.network + "}");
        // No match yields AllOnesKey, not an empty key.
        Lora::CypherKey expected = c.match ? Lora::CypherKey(std::string(RootKey)) : AllOnesKey;
        EXPECT_EQ(LocalJoinServerFindKey(Lora::EUI("00-11-22-33-44-55-66-77")), expected) << c.network;
    }
    // Lowercase digit text matches a device EUI written in uppercase dashed form, so only the
    // configured text must be lowercase.
    Configure(R"({"network":{"eui":"00112233445566aa","key":"2b7e151628aed2a6abf7158809cf4f3c"}})");
    EXPECT_EQ(LocalJoinServerFindKey(Lora::EUI("00-11-22-33-44-55-66-AA")), Lora::CypherKey(std::string(RootKey)));
}

// The whitelist deveui matches in plain, colon or dash form, and an appkey with colons is read as
// well. The entry's appeui, class and profile ids are written into the out-parameters, and appEui
// comes back as dashed lowercase text.
TEST_F(JoinKeySourcesTest, WhitelistEntryMatchesInAnyEuiFormAndFillsItsMembers) {
    for (const char* written : {"0011223344556677", "00:11:22:33:44:55:66:77", "00-11-22-33-44-55-66-77"}) {
        Configure(std::string(R"({"whitelist":{"enabled":true,"devices":[
            {"deveui":"1111111111111111","appkey":"009e604a6e419cd6a010ed980eea3d8a"},
            {"deveui":")") + written + R"(","appkey":"2b:7e:15:16:28:ae:d2:a6:ab:f7:15:88:09:cf:4f:3c",
             "appeui":"70-b3-d5-7e-d0-00-00-09","class":"B","device_profile_id":"dp-1",
             "network_profile_id":"np-1"}]}})");
        LogCapture log;
        Lora::EUI appEui("70b3d57ed0000001");
        std::string deviceClass, deviceProfile, networkProfile;
        // The first entry has another DevEUI and is passed over.
        Lora::CypherKey key = WhitelistFindDevice(Lora::EUI("0011223344556677"), appEui, deviceClass,
                                                  deviceProfile, networkProfile);
        EXPECT_EQ(key, Lora::CypherKey(std::string(RootKey))) << written;
        EXPECT_EQ(appEui.text, "70-b3-d5-7e-d0-00-00-09");
        EXPECT_EQ(deviceClass, "B");
        EXPECT_EQ(deviceProfile, "dp-1");
        EXPECT_EQ(networkProfile, "np-1");
        EXPECT_TRUE(log.Contains("ED:00-11-22-33-44-55-66-77|WL-SEARCH|Device found in whitelist"));
    }
}

// The first entry with the DevEUI ends the search even without an appkey, so the result is
// AllOnesKey. Its class is still set, while outputs it has no member for (profiles, appEui) keep
// the caller's values.
TEST_F(JoinKeySourcesTest, FirstWhitelistEntryWinsAndAnEntryWithoutKeyStillSetsItsMembers) {
    Configure(R"({"whitelist":{"enabled":true,"devices":[
        {"deveui":"0011223344556677","class":"C"},
        {"deveui":"0011223344556677","appkey":"2b3f4c92420bce57e3989dce43c2c7c5","class":"A"}]}})");
    Lora::EUI appEui("70b3d57ed0000001");
    std::string deviceClass, deviceProfile = "kept", networkProfile = "kept";
    EXPECT_EQ(WhitelistFindDevice(Lora::EUI("0011223344556677"), appEui, deviceClass, deviceProfile, networkProfile),
              AllOnesKey);
    EXPECT_EQ(deviceClass, "C");
    EXPECT_EQ(deviceProfile, "kept");
    EXPECT_EQ(networkProfile, "kept");
    EXPECT_EQ(appEui.text, "70-b3-d5-7e-d0-00-00-01");
}

// Refused cases: enabled false, missing, or the string "true" instead of a boolean; devices as an
// object instead of an array; an array of non-objects and another DevEUI; an empty document.
TEST_F(JoinKeySourcesTest, DisabledAbsentOrMalformedWhitelistMatchesNothing) {
    const char* const documents[] = {
        R"({"whitelist":{"enabled":false,"devices":[{"deveui":"0011223344556677","appkey":"2b7e151628aed2a6abf7158809cf4f3c","class":"B"}]}})",
        R"({"whitelist":{"devices":[{"deveui":"0011223344556677","appkey":"2b7e151628aed2a6abf7158809cf4f3c","class":"B"}]}})",
        R"({"whitelist":{"enabled":"true","devices":[{"deveui":"0011223344556677","appkey":"2b7e151628aed2a6abf7158809cf4f3c","class":"B"}]}})",
        R"({"whitelist":{"enabled":true,"devices":{"deveui":"0011223344556677"}}})",
        R"({"whitelist":{"enabled":true,"devices":[5,"x",{"deveui":"0011223344556678","appkey":"2b7e151628aed2a6abf7158809cf4f3c"}]}})",
        R"({})",
    };
    for (const char* document : documents) {
        Configure(document);
        Lora::EUI appEui("70b3d57ed0000001");
        std::string deviceClass, deviceProfile, networkProfile;
        EXPECT_EQ(WhitelistFindDevice(Lora::EUI("0011223344556677"), appEui, deviceClass, deviceProfile,
                                      networkProfile),
                  AllOnesKey)
            << document;
        // An empty class shows that no entry's members were copied out.
        EXPECT_EQ(deviceClass, "") << document;
    }
    // Reading added no section to the document.
    EXPECT_FALSE(ConfigurationDocument().isMember("whitelist"));
}

// Expected keys: AES-CMAC under the built-in root key of the message text,
// computed with Python's cryptography package:
//   CMAC(AES(9d40c6e17a53f8b2e04d7c19a6358fb1)).update(message)
TEST_F(JoinKeySourcesTest, DerivedKeyIsTheZeroTouchKeyOfBothEuisBaseKeyAndSalt) {
    struct Case {
        const char* network;
        const char* key;  // nullptr: no key
    };
    // Adding the salt changes the derived key. An empty or missing baseKey derives nothing.
    const Case cases[] = {
        {R"({"baseKey":"0123456789abcdef0123456789abcdef","salt":"pepper"})", "a64327273303ac8ec096b9c31707370c"},
        {R"({"baseKey":"0123456789abcdef0123456789abcdef"})", "984796e9135cccc79b0d547934b09c5f"},
        {R"({"baseKey":"","salt":"pepper"})", nullptr},
        {R"({"salt":"pepper"})", nullptr},
    };
    for (const Case& c : cases) {
        Configure(std::string(R"({"network":)") + c.network + "}");
        // The same DevEUI and JoinEUI in every case, so only the network section varies.
        Lora::CypherKey key = DeriveDeviceKey(Lora::EUI("00-11-22-33-44-55-66-77"), Lora::EUI("70b3d57ed0000001"));
        EXPECT_EQ(key, c.key ? Lora::CypherKey(std::string(c.key)) : AllOnesKey) << c.network;
    }
}

}  // namespace
