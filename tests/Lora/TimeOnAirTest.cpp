/*
 * Checks the airtime and datarate helpers. TimeOnAirMs covers LoRa and FSK, AirtimeWithPaddingMs
 * adds the scheduler padding, and DatarateText builds the datr string of a received frame.
 * DatarateOfModulation maps a bandwidth and spreading factor to a datarate index through the
 * channel plan installed for the process. Tests that change process-wide settings hold a
 * ProcessStateReset.
 */
#include <gtest/gtest.h>

#include "Lora/ChannelPlanFactory.h"
#include "Lora/PlanTestSupport.h"
#include "Lora/ReceivedFrame.h"
#include "Lora/TimeOnAir.h"

namespace {

struct AirtimeCase {
    uint32_t spreadingFactor;
    uint32_t bandwidth;
    int32_t preamble;
    int32_t bytes;
    uint32_t ms;
};

TEST(TimeOnAirTest, LoraAndFskAirtime) {
    // Bandwidths 0 and 1 act as codes for 125 and 250 kHz, and spreading factor 13 selects FSK
    // whatever the bandwidth. Unknown bandwidths such as 3 or 200 give 0 ms. Results are cut to
    // whole milliseconds, so 46.336 becomes 46.
    const AirtimeCase cases[] = {
        {7, 125, 8, 13, 46},     // 46.336 ms
        {7, 0, 8, 13, 46},       // bandwidth as a code
        {12, 125, 8, 51, 2465},  // low-datarate optimisation: 2465.792 ms
        {12, 250, 8, 51, 1232},  // optimised at 250 kHz too
        {11, 1, 8, 51, 575},     // but not SF11 at 250 kHz
        {7, 500, 8, 13, 11},     {7, 2, 8, 0, 6},
        {12, 812, 8, 13, 177},   // the 2.4 GHz bandwidth
        {5, 812, 8, 51, 5},      {13, 0, 8, 13, 4},  // FSK: 25 bytes at 50 kbit/s
        {13, 500, 8, 13, 4},     {7, 3, 8, 13, 0},   {7, 200, 8, 13, 0},
    };
    for (const AirtimeCase& c : cases) {
        EXPECT_EQ(TimeOnAirMs(c.spreadingFactor, c.bandwidth, c.preamble, c.bytes), c.ms)
            << "SF" << c.spreadingFactor << " BW" << c.bandwidth << " " << c.bytes << " bytes";
    }
}

TEST(TimeOnAirTest, SchedulerAirtimeAddsThePadding) {
    ProcessStateReset processState;
    // The first argument is a spreading-factor code: 0 means SF7 and 5 means SF12, since 2465 ms
    // is the SF12, 125 kHz, 51-byte airtime. Codes 6 and 7 are taken as they are. The default
    // padding is 50 ms.
    EXPECT_EQ(AirtimeWithPaddingMs(0, 13, 125), 46u + 50u);  // code 0 is SF7
    EXPECT_EQ(AirtimeWithPaddingMs(7, 13, 125), 46u + 50u);
    EXPECT_EQ(AirtimeWithPaddingMs(5, 51, 0), 2465u + 50u);
    // Only the low byte of the length counts, so 269 bytes time like 13.
    EXPECT_EQ(AirtimeWithPaddingMs(7, 256 + 13, 125), 46u + 50u);  // the low 8 bits of the length
    EXPECT_EQ(AirtimeWithPaddingMs(6, 13, 812), 3u + 50u);          // SF6 at 2.4 GHz is SF6
    // Padding is a process-wide setting, and the ProcessStateReset above puts it back after the
    // test.
    SchedulePaddingMs = 20;
    EXPECT_EQ(AirtimeWithPaddingMs(12, 51, 125), 2465u + 20u);
}

TEST(TimeOnAirTest, DatarateText) {
    Lora::ReceivedFrame frame;
    frame.spreadingFactor = 9;
    frame.bandwidthKhz = 125;
    EXPECT_EQ(DatarateText(frame), "SF9BW125");
    frame.spreadingFactor = 7;
    frame.bandwidthKhz = 250;
    EXPECT_EQ(DatarateText(frame), "SF7BW250");
    frame.isFsk = 1;
    // FSK frames report their bit rate instead of an SF/BW string.
    EXPECT_EQ(DatarateText(frame), "50000");
}

TEST(TimeOnAirTest, DatarateOfModulationAsksTheProcessPlan) {
    ProcessStateReset processState;
    Json::Value configuration(Json::objectValue);
    configuration["lora"]["frequencyBand"] = "US915";
    Lora::InstallChannelPlan(Lora::BuildChannelPlan(configuration));
    // In US915 the same modulation maps to 4 uplink and 12 downlink, so the installed plan is
    // consulted on each call. With no plan installed the result is 0.
    EXPECT_EQ(DatarateOfModulation({500, 8}, true), 4);
    EXPECT_EQ(DatarateOfModulation({500, 8}, false), 12);
    configuration["lora"]["frequencyBand"] = "EU868";
    Lora::InstallChannelPlan(Lora::BuildChannelPlan(configuration));
    EXPECT_EQ(DatarateOfModulation({125, 9}, true), 3);
    Lora::InstallChannelPlan(nullptr);
    EXPECT_EQ(DatarateOfModulation({125, 9}, true), 0);
}

}  // namespace
