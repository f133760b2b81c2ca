// The cloud's records mapped onto the server's record keys.

#include <gtest/gtest.h>

#include "Clients/CloudRecords.h"
#include "Utilities/JsonText.h"

namespace {

using CloudRecords::Kind;

// Fails the current test and names the text when it does not parse, yet still returns the value so
// the caller goes on.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonText(text, value)) << text;
    return value;
}

// One duty-cycle ratio and the exponent n that the conversion must give for it, the duty cycle
// then being 1/2^n.
struct DutyCycleCase {
    double ratio;
    uint32_t exponent;
};

// Worked through the cases: 0.26 takes 2, as 1/4 = 0.25 is not above it. 0.24 also takes 2, since
// 0.25 is within ten percent above it. 0.2 takes 3, as 0.25 is 25 % above it and 1/8 = 0.125 is
// not. 0.0001 takes 14, 1/2^13 being 22 % above it. Ratios of one or more and negative ones give
// 0, while 0 and 0.00001, whose power would lie past 15, give 15.
TEST(CloudRecordsTest, DutyCycleIsTheFirstPowerOfOneHalfNotAboveTheRatioOrWithinTenPercent) {
    const DutyCycleCase cases[] = {
        {0.01, 7},  {0.5, 1},   {1.0, 0},      {1.5, 0},  {0.0, 15}, {-0.2, 0},
        {0.3, 2},   {0.26, 2},  {0.24, 2},     {0.2, 3},  {0.0001, 14}, {0.00001, 15},
    };
    // The ratio is streamed so that a failing case names itself.
    for (const DutyCycleCase& c : cases)
        EXPECT_EQ(CloudRecords::DutyCycleToExponent(c.ratio), c.exponent) << c.ratio;
}

// One cloud record, the kind it is mapped as, and the server record expected from it.
struct MappingCase {
    const char* name;
    Kind kind;
    // The cloud record as JSON text, which Parse must accept.
    const char* cloud;
    const char* record;  // expected record, compact JSON; empty: refused
};

// Runs once for each MappingCase given below.
class CloudRecordMappingTest : public ::testing::TestWithParam<MappingCase> {};

// Map must return false for a refused record; for a mapped one, its output must equal the expected
// object.
TEST_P(CloudRecordMappingTest, CopiesMembersOfTheirTypeOrNullAndSkipsTheRest) {
    const MappingCase& c = GetParam();
    Json::Value record;
    const bool mapped = CloudRecords::Map(c.kind, Parse(c.cloud), record);
    // An empty expected record marks a case that Map must refuse; whatever it left in record is
    // then not looked at.
    if (std::string(c.record).empty()) {
        EXPECT_FALSE(mapped);
        return;
    }
    // Stops the case here, since comparing a record that was never mapped would only add a
    // misleading failure.
    ASSERT_TRUE(mapped);
    // Compared as text: a count may be a signed or an unsigned JSON integer.
    Json::FastWriter writer;
    EXPECT_EQ(writer.write(record), writer.write(Parse(c.record)));
}

// Expected values trace through the mapping. max_duty_cycle 0.01 becomes 7, as in the duty-cycle
// table. A null stays null for rx1_delay, but becomes "" for reg_params_revision and sixteen zeros
// for eui. A member of the wrong JSON type, or a name the mapping does not know, is left out. The
// lambda names each instance by its name field, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudRecordMappingTest,
    ::testing::Values(
        MappingCase{"DeviceProfileMembersRenamed", Kind::DeviceProfile,
                    R"({"device_profile_id":"dp","id":"u-1","ping_slot_period":3,"rx_delay_1":2,"rx_freq_2":869.525,
                        "supports_class_c":true,"supports_32_bit_f_cnt":1,"max_duty_cycle":0.01,
                        "device_profile_timestamp":"2026-01-02T03:04:05Z"})",
                    R"({"device_profile_id":"dp","device_profile_uuid":"u-1","ping_slot_periodicity":3,"rx1_delay":2,
                        "rx2_frequency":869.525,"supports_class_c":true,"supports_32bit_f_cnt":1,"max_duty_cycle":7,
                        "updated_at":"2026-01-02T03:04:05Z"})"},
        MappingCase{"NullClearsWrongTypeIsSkipped", Kind::DeviceProfile,
                    R"({"device_profile_id":"dp","rx_delay_1":null,"rx_dr_offset_1":"1","max_eirp":-3,
                        "supports_class_b":1,"mac_version":7,"max_duty_cycle":null})",
                    R"({"device_profile_id":"dp","rx1_delay":null,"max_duty_cycle":null})"},
        MappingCase{"IdLosesDoubleQuotesUuidOnlyAsText", Kind::DeviceProfile,
                    R"({"device_profile_id":"a\"b\"c","id":null,"reg_params_revision":null})",
                    R"({"device_profile_id":"abc","reg_params_revision":""})"},
        MappingCase{"UnknownMembersAreLeftOut", Kind::DeviceProfile,
                    R"({"device_profile_id":"dp","drop_table":"x","rx1_delay":9})", R"({"device_profile_id":"dp"})"},
        MappingCase{"DeviceProfileWithoutIdTextIsRefused", Kind::DeviceProfile, R"({"device_profile_id":5})", ""},
        MappingCase{"NotAnObjectIsRefused", Kind::DeviceProfile, R"([{"device_profile_id":"dp"}])", ""},
        MappingCase{"NetworkProfileMembersRenamed", Kind::NetworkProfile,
                    R"({"network_profile_id":"np","id":"u-2","class_type":"C","redundancy":2,"adr_ack_limit":null,
                        "channel_mask":"ff00","network_profile_timestamp":"2026-01-02T03:04:05Z"})",
                    R"({"network_profile_id":"np","network_profile_uuid":"u-2","device_class":"C","redundancy":2,
                        "adr_ack_limit":null,"channel_mask":"ff00","updated_at":"2026-01-02T03:04:05Z"})"},
        // Integers of either sign are copied (the store refuses what the
        // in-memory profile cannot hold); other numbers are skipped.
        MappingCase{"NetworkProfileIntegersOfEitherSign", Kind::NetworkProfile,
                    R"({"network_profile_id":"np","rx_delay_1":-1,"class_c_timeout":4294967296,"redundancy":2.5,
                        "class_b_timeout":"5"})",
                    R"({"network_profile_id":"np","rx1_delay":-1,"class_c_timeout":4294967296})"},
        MappingCase{"NetworkProfileWithoutIdIsRefused", Kind::NetworkProfile, R"({"id":"u-2"})", ""},
        MappingCase{"ApplicationNetworkEuiAsSixteenDigits", Kind::ApplicationNetwork,
                    R"({"application_network_uuid":"an","application_network_id":"7","eui":"00-11-22-33-44-55-66-AA",
                        "url":"tcp://x","options":{"api_key":"k"}})",
                    R"({"app_net_uuid":"an","app_net_id":"7","eui":"00112233445566aa","url":"tcp://x",
                        "options":{"api_key":"k"}})"},
        MappingCase{"ApplicationNetworkNullEuiIsZeros", Kind::ApplicationNetwork,
                    R"({"application_network_uuid":"an","eui":null,"options":"text"})",
                    R"({"app_net_uuid":"an","eui":"0000000000000000"})"},
        MappingCase{"ApplicationNetworkMalformedEuiIsSkipped", Kind::ApplicationNetwork,
                    R"({"application_network_uuid":"an","eui":"zz'; DROP"})", R"({"app_net_uuid":"an"})"},
        MappingCase{"ApplicationNetworkWithoutUuidIsRefused", Kind::ApplicationNetwork,
                    R"({"application_network_id":"7"})", ""},
        // A stored text would end at a NUL, in the options as anywhere.
        MappingCase{"OptionTextHoldingANulIsRefused", Kind::ApplicationNetwork,
                    R"({"application_network_uuid":"an","options":{"password":"p\u0000w"}})", ""},
        MappingCase{"OptionNameHoldingANulIsRefused", Kind::ApplicationNetwork,
                    R"({"application_network_uuid":"an","options":{"a":{"p\u0000w":1}}})", ""},
        MappingCase{"NulInAMemberOfTheWrongTypeIsRefused", Kind::DeviceProfile,
                    R"({"device_profile_id":"dp","rx_delay_1":"1\u0000"})", ""},
        // Ids the console refuses as new are kept from the cloud, which names
        // its records by them as they are.
        MappingCase{"IdsTheConsoleRefusesAsNewAreKept", Kind::ApplicationNetwork,
                    R"({"application_network_uuid":" a  #b\t","application_network_id":""})",
                    R"({"app_net_uuid":" a  #b\t","app_net_id":""})"}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

}  // namespace
