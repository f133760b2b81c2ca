/*
 * Tests the fixed-channel plans, US915 and AU915, built from the fixture's JSON configuration. It
 * covers the sub-band channel masks and the LinkADRReq mask bytes derived from them, mask text,
 * the join-accept CFList, RX1 and RX2 frequency and datarate, datarate/modulation mapping,
 * transmit power and ping-slot hopping. Most `lora` keys are set before Build. Several tests
 * instead change network.public, frequencySubBand2, beaconInterval or pingSlotFreqHop on a plan
 * already built, and expect the next call to follow the new value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lora/ChannelPlan_FixedChannels.h"
#include "Lora/PlanTestSupport.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Utilities/HexCodec.h"
#include "Utilities/Time.h"

namespace {

class FixedChannelsTest : public PlanTest {
protected:
    // Builds through PlanTest::Build and downcasts; release() gives up the base pointer's
    // ownership so only the returned pointer deletes the plan.
    std::unique_ptr<Lora::ChannelPlan_FixedChannels> BuildFixed(const std::string& region) {
        std::unique_ptr<Lora::ChannelPlan> plan = Build(region);
        auto* fixed = dynamic_cast<Lora::ChannelPlan_FixedChannels*>(plan.get());
        EXPECT_NE(fixed, nullptr);
        plan.release();
        return std::unique_ptr<Lora::ChannelPlan_FixedChannels>(fixed);
    }
};

// Expected state after SetSubBand: low holds sub-bands 1–4 as eight bits each, high sub-bands 5–8,
// wide one bit per sub-band, and linkAdr the three LinkADRReq bytes.
struct SubBandCase {
    uint8_t subBand;
    uint32_t low;
    uint32_t high;
    uint16_t wide;
    uint8_t linkAdr[3];
};

void PrintTo(const SubBandCase& c, std::ostream* out) { *out << "sub-band " << int(c.subBand); }

class SubBandTest : public FixedChannelsTest, public ::testing::WithParamInterface<SubBandCase> {};

// For sub-bands 1..8 the third LinkADR byte's upper nibble is the 16-channel block, (subBand − 1)
// / 2, and its low nibble stays 1; an odd sub-band fills the block's first byte, an even one its
// second, e.g. sub-band 3 gives block 1, so 0x11 with 0xFF first.
TEST_P(SubBandTest, MasksAndLinkAdrChannelMask) {
    const SubBandCase& c = GetParam();
    auto plan = BuildFixed("US915");
    plan->SetSubBand(c.subBand);
    EXPECT_EQ(plan->ChannelMaskLow(), c.low);
    EXPECT_EQ(plan->ChannelMaskHigh(), c.high);
    EXPECT_EQ(plan->ChannelMask500(), c.wide);
    EXPECT_EQ(plan->FrequencySubBand(), c.subBand);
    uint8_t linkAdr[3];
    plan->GetLinkAdrChannelMask(linkAdr);
    EXPECT_EQ(linkAdr[0], c.linkAdr[0]);
    EXPECT_EQ(linkAdr[1], c.linkAdr[1]);
    EXPECT_EQ(linkAdr[2], c.linkAdr[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Us915, SubBandTest,
    ::testing::Values(SubBandCase{1, 0xFF, 0, 0x01, {0xFF, 0x00, 0x01}},
                      SubBandCase{2, 0xFF00, 0, 0x02, {0x00, 0xFF, 0x01}},
                      SubBandCase{3, 0xFF0000, 0, 0x04, {0xFF, 0x00, 0x11}},
                      SubBandCase{4, 0xFF000000, 0, 0x08, {0x00, 0xFF, 0x11}},
                      SubBandCase{5, 0, 0xFF, 0x10, {0xFF, 0x00, 0x21}},
                      SubBandCase{8, 0, 0xFF000000, 0x80, {0x00, 0xFF, 0x31}},
                      // Outside 1..8 no channel is enabled (and no shift is out of range).
                      SubBandCase{0, 0, 0, 0, {0x00, 0x00, 0x01}}, SubBandCase{9, 0, 0, 0, {0x00, 0x00, 0x41}},
                      SubBandCase{40, 0, 0, 0, {0x00, 0x00, 0x31}}));

// With SecondCardChannels on, frequencySubBand2 is ORed in: sub-bands 2 and 3 give 0xFF00 |
// 0xFF0000 = 0xFFFF00 and wide 0x02 | 0x04 = 0x06.
TEST_F(FixedChannelsTest, SecondRadioAddsItsSubBand) {
    PlatformFlags::SecondCardChannels = true;
    Lora()["frequencySubBand2"] = 3;
    auto plan = BuildFixed("US915");
    plan->SetSubBand(2);
    EXPECT_EQ(plan->ChannelMaskLow(), 0xFFFF00u);
    EXPECT_EQ(plan->ChannelMask500(), 0x06);
    // A second SetSubBand recomputes rather than adds: sub-band 3's bits go, and sub-band 6 puts
    // 0xFF00 in the high word and 0x20 in wide.
    Lora()["frequencySubBand2"] = 6;
    plan->SetSubBand(2);
    EXPECT_EQ(plan->ChannelMaskLow(), 0xFF00u);
    EXPECT_EQ(plan->ChannelMaskHigh(), 0xFF00u);
    EXPECT_EQ(plan->ChannelMask500(), 0x22);
}

TEST_F(FixedChannelsTest, ChannelMaskCfListOfSubBand2) {
    Lora()["frequencySubBand"] = 2;
    auto plan = BuildFixed("US915");
    plan->SetChannelMask("");
    uint8_t joinAccept[Lora::JoinAcceptBufferSize];
    // Filling with 0xAA makes any write outside the 16 CFList bytes at offsets 13..28 show up in
    // the checks on bytes 12 and 29.
    memset(joinAccept, 0xAA, sizeof joinAccept);
    ASSERT_TRUE(plan->BuildChannelMaskCfList(joinAccept));
    EXPECT_EQ(BytesToHex(joinAccept + 13, 16), "00ff0000000000000200000000000001");
    EXPECT_EQ(joinAccept[12], 0xAA);
    EXPECT_EQ(joinAccept[29], 0xAA);
    // A fixed plan builds no frequency CFList, so this fails and the frequency and channel texts
    // are empty.
    EXPECT_FALSE(plan->BuildFrequencyCfList(joinAccept));
    EXPECT_EQ(plan->FrequencyCfListHex(), "");
    EXPECT_EQ(plan->LoadChannelList(), "");
    EXPECT_EQ(plan->DefaultChannelText(true), "");
}

TEST_F(FixedChannelsTest, ChannelMaskText) {
    Lora()["frequencySubBand"] = 7;
    auto plan = BuildFixed("AU915");
    // The 20 digits are read most significant word first: "0001" becomes word 2, the 500 kHz mask,
    // "FFFF0000" word 1 and "000000FF" word 0; index 3 reads 0.
    plan->SetChannelMask("0001FFFF0000000000FF");
    EXPECT_EQ(plan->GetChannelMask(2), 0x01u);
    EXPECT_EQ(plan->GetChannelMask(1), 0xFFFF0000u);
    EXPECT_EQ(plan->GetChannelMask(0), 0xFFu);
    EXPECT_EQ(plan->GetChannelMask(3), 0u);
    plan->SetChannelMask("ff");  // shorter than a full mask: the configured sub-band
    // Sub-band 7 then gives 0xFF << 16 in word 1 and bit 6, 0x40, in word 2.
    EXPECT_EQ(plan->GetChannelMask(0), 0u);
    EXPECT_EQ(plan->GetChannelMask(1), 0xFF0000u);
    EXPECT_EQ(plan->GetChannelMask(2), 0x40u);
}

// No mask the plan hands out enables no channel: a configured mask that
// enables none is replaced by the sub-band's, and a LinkADRReq names a block
// with enabled channels when the sub-band's block has none.
TEST_F(FixedChannelsTest, MasksAlwaysEnableAChannel) {
    struct Case {
        const char* mask;
        bool warned;
        uint32_t low, high, wide;
        uint8_t linkAdr[3];
    };
    // The second case enables only channels 48–63, outside sub-band 2's block 0, so LinkADRReq
    // names block 3 with both bytes 0xFF; the third enables sub-band 4 only and names block 1.
    const Case cases[] = {
        {"00000000000000000000", true, 0xFF00, 0, 0x02, {0x00, 0xFF, 0x01}},
        {"0000FFFF000000000000", false, 0, 0xFFFF0000, 0, {0xFF, 0xFF, 0x31}},
        {"000000000000FF000000", false, 0xFF000000, 0, 0, {0x00, 0xFF, 0x11}},
        {"00010000000000000000", false, 0, 0, 0x01, {0x00, 0x00, 0x01}},
    };
    // Each iteration builds a fresh plan and LogCapture, so neither masks nor log lines carry into
    // the next case.
    Lora()["frequencySubBand"] = 2;
    for (const Case& c : cases) {
        auto plan = BuildFixed("US915");
        LogCapture log;
        plan->SetChannelMask(c.mask);
        EXPECT_EQ(log.Contains("enables no channel, using sub-band 2"), c.warned) << c.mask;
        EXPECT_EQ(plan->ChannelMaskLow(), c.low) << c.mask;
        EXPECT_EQ(plan->ChannelMaskHigh(), c.high) << c.mask;
        EXPECT_EQ(plan->ChannelMask500(), c.wide) << c.mask;
        uint8_t linkAdr[3];
        plan->GetLinkAdrChannelMask(linkAdr);
        EXPECT_EQ(BytesToHex(linkAdr, 3), BytesToHex(c.linkAdr, 3)) << c.mask;
    }
}

TEST_F(FixedChannelsTest, Rx1Frequency) {
    struct Case {
        const char* region;
        int isPublic;
        uint32_t uplink;
        uint32_t downlink;
    };
    // Public: uplink channel index mod 8 picks a downlink channel on a 923.3 MHz + 600 kHz grid,
    // e.g. 904.1 MHz is channel 9, 9 mod 8 = 1, so 923.9 MHz. Private: index / 8, e.g. 905.5 MHz
    // is channel 17, 17 / 8 = 2, so 924.5 MHz.
    const Case cases[] = {
        {"US915", 1, 902300000, 923300000}, {"US915", 1, 903900000, 923300000},  // channel 8
        {"US915", 1, 904100000, 923900000}, {"US915", 1, 903000000, 923300000},  // 500 kHz channel 64
        {"US915", 1, 904600000, 923900000},                                      // channel 65
        {"US915", 0, 905500000, 924500000},                                      // private: sub-band block 2
        {"US915", 0, 903900000, 923900000}, {"US915", 1, 3, 925100000},          // a channel index
        {"AU915", 1, 915200000, 923300000}, {"AU915", 1, 916800000, 923300000},
        {"AU915", 1, 915900000, 923300000}, {"AU915", 1, 917500000, 923900000},
        {"AU915", 0, 918400000, 924500000},
    };
    for (const Case& c : cases) {
        configuration["network"]["public"] = c.isPublic;
        EXPECT_EQ(Build(c.region)->Rx1Frequency(c.uplink), c.downlink) << c.region << " " << c.uplink;
    }
}

TEST_F(FixedChannelsTest, Rx1DatarateByUplinkDatarateAndOffset) {
    struct Case {
        const char* region;
        uint8_t uplink;
        uint8_t byOffset[4];
    };
    // Each row lists the RX1 datarate for offsets 0–3; results stay between 8 and 13, e.g. US915
    // DR0 gives 10, 9, 8, 8.
    const Case cases[] = {
        {"US915", 0, {10, 9, 8, 8}},
        {"US915", 4, {13, 13, 12, 11}},
        {"AU915", 0, {8, 8, 8, 8}},
        {"AU915", 5, {13, 12, 11, 10}},
        {"AU915", 6, {13, 13, 12, 11}},
    };
    // The device's offset is 3 after the loop, so the join check shows join windows use offset 0.
    FakeDevice device;
    for (const Case& c : cases) {
        auto plan = Build(c.region);
        for (uint8_t offset = 0; offset < 4; ++offset) {
            device.rx1DatarateOffset = offset;
            const Lora::DownlinkWindowParameters window = plan->DownlinkWindow(&device, false, 902300000, c.uplink, 1);
            const Lora::Modulation expected = plan->DatarateToModulation(c.byOffset[offset]);
            EXPECT_EQ(window.spreadingFactor, expected.spreadingFactor) << c.region << " DR" << int(c.uplink) << " +" << int(offset);
            EXPECT_EQ(window.bandwidth, 500u);
        }
        const Lora::DownlinkWindowParameters join = plan->DownlinkWindow(&device, true, 902300000, c.uplink, 1);
        EXPECT_EQ(join.spreadingFactor, plan->DatarateToModulation(c.byOffset[0]).spreadingFactor) << c.region;
    }
}

TEST_F(FixedChannelsTest, Rx2Window) {
    Lora()["rx2Datarate"] = 10;
    Lora()["rx2Frequency"] = 923900000;
    auto plan = Build("US915");
    configuration["network"]["public"] = 1;
    Lora::DownlinkWindowParameters window = plan->DownlinkWindow(nullptr, true, 904100000, 0, 2);
    EXPECT_EQ(window.frequency, 923300000u);
    EXPECT_EQ(window.spreadingFactor, 12u);
    EXPECT_EQ(window.bandwidth, 500u);
    window = plan->DownlinkWindow(nullptr, false, 904100000, 0, 2);
    EXPECT_EQ(window.frequency, 923900000u);
    EXPECT_EQ(window.spreadingFactor, 10u);

    configuration["network"]["public"] = 0;
    // In a private network RX2 follows the RX1 block rule, 905.5 MHz → 924.5 MHz, for the join and
    // with a last argument of 4.
    EXPECT_EQ(plan->DownlinkWindow(nullptr, true, 905500000, 0, 2).frequency, 924500000u);
    EXPECT_EQ(plan->DownlinkWindow(nullptr, false, 905500000, 0, 4).frequency, 924500000u);

    // A device's own RX2 settings win: 925.1 MHz and DR9, SF11.
    FakeDevice device;
    device.rx2Datarate = 9;
    device.rx2Frequency = 925100000;
    window = plan->DownlinkWindow(&device, false, 905500000, 0, 2);
    EXPECT_EQ(window.frequency, 925100000u);
    EXPECT_EQ(window.spreadingFactor, 11u);
}

TEST_F(FixedChannelsTest, ModulationToDatarateKnowsTheUplinkOnlyDatarate) {
    auto us = Build("US915");
    // The bool picks the uplink table: 500 kHz SF8 is uplink DR4 but downlink DR12 in US915, and
    // uplink DR6 in AU915.
    EXPECT_EQ(us->ModulationToDatarate({500, 8}, true), 4);
    EXPECT_EQ(us->ModulationToDatarate({500, 8}, false), 12);
    EXPECT_EQ(us->ModulationToDatarate({125, 7}, true), 3);
    EXPECT_EQ(us->ModulationToDatarate({500, 10}, false), 10);
    EXPECT_EQ(us->ModulationToDatarate({125, 12}, true), 0);
    EXPECT_EQ(us->DatarateToModulation(4), (Lora::Modulation{500, 8}));
    EXPECT_EQ(us->DatarateToModulation(6), (Lora::Modulation{500, 10}));
    EXPECT_EQ(us->DatarateToModulation(13), (Lora::Modulation{500, 7}));
    auto au = Build("AU915");
    EXPECT_EQ(au->ModulationToDatarate({500, 8}, true), 6);
    EXPECT_EQ(au->ModulationToDatarate({500, 8}, false), 12);
    EXPECT_EQ(au->ModulationToDatarate({500, 12}, false), 8);
    EXPECT_EQ(au->ModulationToDatarate({125, 7}, true), 5);
    EXPECT_EQ(au->DatarateToModulation(7), (Lora::Modulation{500, 12}));
}

TEST_F(FixedChannelsTest, TransmitPower) {
    auto us = Build("US915");
    // Indexes step by 2 dB from 30 dBm, so 20 → (30 − 20) / 2 = 5, and stop at 10.
    const std::vector<std::pair<int32_t, uint8_t>> indexes = {{30, 0}, {20, 5}, {10, 10}, {0, 10}};
    for (const auto& [power, index] : indexes) EXPECT_EQ(us->TxPowerIndex(power), index) << power;
    EXPECT_EQ(us->LowerTxPower(30), 28);
    EXPECT_EQ(us->LowerTxPower(11), 10);
    EXPECT_EQ(Build("AU915")->LowerTxPower(3), 2);

    // With a 30 dBm limit and 9 dBi gain the test expects 27 for US915 and 30 for AU915; a 40 dBi
    // gain floors the result at 0.
    TxPowerLimit = 30;
    AntennaGain = 9;
    EXPECT_EQ(us->TxPowerForFrequency(923300000), 27);
    EXPECT_EQ(Build("AU915")->TxPowerForFrequency(923300000), 30);
    AntennaGain = 40;
    EXPECT_EQ(us->TxPowerForFrequency(923300000), 0);
}

TEST_F(FixedChannelsTest, PingSlotHopsByBeaconPeriodAndDevAddr) {
    Lora()["pingSlotFreqHop"] = true;
    Lora()["beaconInterval"] = 128;
    auto plan = Build("US915");
    FakeDevice device;
    device.devAddr = 3;
    plan->HoppingFrequency(device, 1280);  // period 10, (10 + 3) mod 8 = 5
    EXPECT_EQ(device.pingSlotFrequency, 926300000u);

    ManualClock clock(1000, (uint64_t(GpsEpochOffsetSeconds) + 128 * 7 + 5) * 1000000);
    plan->HoppingFrequency(device, 0);  // period 7, (7 + 3) mod 8 = 2
    EXPECT_EQ(device.pingSlotFrequency, 924500000u);
    EXPECT_EQ(device.pingSlotFrequencyWrites, 2);
}

// A zero beaconInterval, pingSlotFreqHop off and the EU868 plan each leave the ping-slot frequency
// unwritten; the keys change on the built plan, which reads them per call.
TEST_F(FixedChannelsTest, NoHopWhileTheBeaconIsOffOrHoppingIsOff) {
    Lora()["pingSlotFreqHop"] = true;
    Lora()["beaconInterval"] = 0;
    auto plan = Build("AU915");
    FakeDevice device;
    plan->HoppingFrequency(device, 1280);
    EXPECT_EQ(device.pingSlotFrequencyWrites, 0);
    Lora()["beaconInterval"] = 128;
    Lora()["pingSlotFreqHop"] = false;
    plan->HoppingFrequency(device, 1280);
    EXPECT_EQ(device.pingSlotFrequencyWrites, 0);
    Build("EU868")->HoppingFrequency(device, 1280);
    EXPECT_EQ(device.pingSlotFrequencyWrites, 0);
}

}  // namespace
