#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Lora/AdaptiveDataRateController.h"
#include "Lora/MacCommandEncoding.h"
#include "Lora/PlanTestSupport.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"

namespace {

std::string PayloadHex(const OptionController& controller) {
    return BytesToHex(controller.GetPayload().bytes, controller.GetPayload().length, true, ' ');
}

// ADR reads its settings from the process configuration document; each test
// gets its own and a plan of its region.
class AdaptiveDataRateTest : public ::testing::Test {
protected:
    AdaptiveDataRateTest() : saved(ConfigurationDocument()) {
        ConfigurationDocument() = Json::Value(Json::objectValue);
        Lora()["ADRStep"] = 30;
        Lora()["minDatarate"] = 0;
        Lora()["maxDatarate"] = 5;
    }
    ~AdaptiveDataRateTest() override { ConfigurationDocument() = saved; }

    Json::Value& Lora() { return ConfigurationDocument()["lora"]; }

    // The plan of `region` with the keys set so far, and a controller on it.
    AdaptiveDataRateController& Start(const std::string& region) {
        Lora()["frequencyBand"] = region;
        plan = Lora::BuildChannelPlan(ConfigurationDocument());
        plan->SetChannelMask("");
        controller = std::make_unique<AdaptiveDataRateController>(plan.get());
        return *controller;
    }

    // Uplinks `first`..`last` with one datarate and SNR and the ADR bit set.
    void Uplinks(uint32_t first, uint32_t last, uint8_t datarate, int32_t snr) {
        for (uint32_t counter = first; counter <= last; ++counter) controller->AddUplink(counter, true, datarate, snr);
    }

    ProcessStateReset processState;
    Json::Value saved;
    std::unique_ptr<Lora::ChannelPlan> plan;
    std::unique_ptr<AdaptiveDataRateController> controller;
};

TEST_F(AdaptiveDataRateTest, SnrToDatarateWithinTheLimits) {
    struct Case {
        const char* region;
        int step, min, max;
        int32_t snr;
        uint8_t datarate;
    };
    const Case cases[] = {
        {"EU868", 30, 0, 5, -200, 0}, {"EU868", 30, 0, 5, 0, 5},      {"EU868", 30, 0, 5, -80, 4},
        {"US915", 30, 0, 5, -60, 3},  {"US915", 30, 0, 5, 300, 4},    // the plan's highest datarate
        {"EU868", 30, 2, 5, -1000, 2},                                 // signed: far below stays at the minimum
        {"EU868", 0, 0, 5, 0, 5},                                      // no division by a zero step
        {"EU868", 30, -3, 40, 1000, 15},                               // limits kept within the 16 datarates
        {"EU868", 60, 0, 7, 220, 7},
    };
    for (const Case& c : cases) {
        Lora()["ADRStep"] = c.step;
        Lora()["minDatarate"] = c.min;
        Lora()["maxDatarate"] = c.max;
        Start(c.region);
        EXPECT_EQ(controller->History().SnrToDatarate(c.snr, *plan), c.datarate)
            << c.region << " step " << c.step << " snr " << c.snr;
    }
}

TEST_F(AdaptiveDataRateTest, ChosenDatarateNeedsSixVotes) {
    Start("EU868");
    Uplinks(1, 5, 5, 100);
    EXPECT_EQ(controller->ChosenDatarate(), 0);
    Uplinks(6, 6, 5, 100);
    EXPECT_EQ(controller->ChosenDatarate(), 5);
    EXPECT_EQ(controller->History().DatarateCount(5), 6);
}

TEST_F(AdaptiveDataRateTest, VotesAreCountedFromTheHighestDatarateDown) {
    Start("EU868");
    Uplinks(1, 3, 5, 100);   // DR5
    Uplinks(4, 6, 5, -50);   // (-50 + 200) / 30 = DR5
    Uplinks(7, 9, 5, -110);  // DR3
    EXPECT_EQ(controller->ChosenDatarate(), 5);
    Uplinks(10, 16, 5, -110);  // the window of 11 now holds only DR3 votes and one DR5
    EXPECT_EQ(controller->History().Size(), 11u);
    EXPECT_EQ(controller->ChosenDatarate(), 3);
}

TEST_F(AdaptiveDataRateTest, GapsAndRestarts) {
    Start("EU868");
    Uplinks(3, 3, 5, 100);
    controller->AddUplink(10, true, 5, 100);  // counters 4..9 missing: worst datarate
    EXPECT_EQ(controller->History().Size(), 8u);
    EXPECT_EQ(controller->History().DatarateCount(0), 6);
    EXPECT_EQ(controller->History().DatarateCount(5), 2);

    controller->AddUplink(30, true, 5, 100);  // a gap of a whole window
    EXPECT_EQ(controller->History().Size(), 1u);
    EXPECT_EQ(controller->History().DatarateCount(0), 0);

    controller->AddUplink(29, true, 5, 100);  // a counter that went back
    EXPECT_EQ(controller->History().Size(), 1u);
    EXPECT_EQ(controller->History().DatarateCount(5), 1);
}

TEST_F(AdaptiveDataRateTest, CopiesFromOtherGatewaysKeepTheWorseDatarate) {
    Start("EU868");
    Uplinks(6, 7, 5, 100);
    controller->AddUplink(7, true, 5, 40);  // DR5 still: nothing changes
    EXPECT_EQ(controller->History().Size(), 2u);
    EXPECT_EQ(controller->History().DatarateCount(5), 2);
    controller->AddUplink(7, true, 5, -80);  // DR4: the entry and its vote move down
    EXPECT_EQ(controller->History().Size(), 2u);
    EXPECT_EQ(controller->History().DatarateCount(5), 1);
    EXPECT_EQ(controller->History().DatarateCount(4), 1);
    // Many uplinks, each heard better by one gateway than by another, leave
    // no stale votes behind.
    for (uint32_t counter = 8; counter < 40; ++counter) {
        controller->AddUplink(counter, true, 5, 100);
        controller->AddUplink(counter, true, 5, -80);
    }
    EXPECT_EQ(controller->History().DatarateCount(5), 0);
    EXPECT_EQ(controller->History().DatarateCount(4), 11);
    EXPECT_EQ(controller->ChosenDatarate(), 4);
}

TEST_F(AdaptiveDataRateTest, AnUnknownSnrAndFskCount) {
    Start("EU868");
    controller->AddUplink(1, true, 3, INT16_MIN);
    EXPECT_EQ(controller->History().LastSnr(), -250);
    controller->AddUplink(2, true, 7, -100);  // FSK counts as 200
    EXPECT_EQ(controller->History().LastSnr(), 200);
}

struct DecisionCase {
    const char* name;
    const char* region;
    int maxDatarate;
    uint32_t uplinks;
    bool adrFlag;
    uint8_t datarate;
    int32_t snr;
    const char* request;  // empty: nothing is sent
};

void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class AdrDecisionTest : public AdaptiveDataRateTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(AdrDecisionTest, UplinksInLinkAdrRequestOut) {
    const DecisionCase& c = GetParam();
    Lora()["maxDatarate"] = c.maxDatarate;
    Lora()["frequencySubBand"] = 2;
    Start(c.region);
    for (uint32_t counter = 1; counter <= c.uplinks; ++counter) controller->AddUplink(counter, c.adrFlag, c.datarate, c.snr);
    std::string request;
    if (controller->IsAdjustmentNeeded()) {
        controller->Refresh();
        request = PayloadHex(*controller);
        EXPECT_FALSE(controller->IsAdjustmentNeeded()) << "a request waits for four frames";
    }
    EXPECT_EQ(request, c.request);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, AdrDecisionTest,
    ::testing::Values(
        // Six strong uplinks at DR0: up to DR5, the power a step below the
        // region's maximum (20 -> 14 dBm, index 1).
        DecisionCase{"RaiseDatarate", "EU868", 5, 6, true, 0, 100, "03 51 07 00 01"},
        DecisionCase{"FewerThanSixVotesSendNothing", "EU868", 5, 5, true, 0, 100, ""},
        DecisionCase{"NoAdrBitSendsNothing", "EU868", 5, 11, false, 0, 100, ""},
        DecisionCase{"WeakUplinksSendNothing", "EU868", 5, 11, true, 0, -200, ""},
        // At the highest datarate the power moves only with seven votes.
        DecisionCase{"PowerNeedsSevenVotes", "EU868", 5, 6, true, 5, 100, ""},
        DecisionCase{"PowerStepAtTheHighestDatarate", "EU868", 5, 7, true, 5, 100, "03 52 07 00 01"},
        // SNR 0 is not comfortable: DR4 at the full 30 dBm.
        DecisionCase{"Us915SubBand2", "US915", 4, 6, true, 0, 0, "03 40 00 ff 01"},
        // DR6 and DR7 channels are in the mask; the datarate stays within the tables.
        DecisionCase{"ConfiguredMaximumAboveTheTables", "EU868", 40, 6, true, 0, 1000, "03 f1 1f 00 01"}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// The configuration completes the limits only on EU868, US915 and AU915;
// elsewhere, without them, the plan's own limits hold: a strong SF7 device
// keeps DR5 and lowers its power, a weak SF12 one is moved up as far as its
// SNR carries, (-125 + 200) / 30 = DR2.
TEST_F(AdaptiveDataRateTest, WithoutConfiguredLimitsThePlansOwnHold) {
    Lora().removeMember("minDatarate");
    Lora().removeMember("maxDatarate");
    for (const char* region : {"KR920", "AS923", "RU864", "IN865"}) {
        SCOPED_TRACE(region);
        AdaptiveDataRateController& strong = Start(region);
        Uplinks(1, 7, 5, 95);
        ASSERT_TRUE(strong.IsAdjustmentNeeded());
        strong.Refresh();
        EXPECT_EQ(strong.GetPayload().bytes[1] >> 4, 5);
        EXPECT_GT(strong.GetPayload().bytes[1] & 0x0F, 0);

        AdaptiveDataRateController& weak = Start(region);
        Uplinks(1, 6, 0, -125);
        ASSERT_TRUE(weak.IsAdjustmentNeeded());
        weak.Refresh();
        EXPECT_EQ(weak.GetPayload().bytes[1], 0x20);
    }
}

TEST_F(AdaptiveDataRateTest, PowerStepDownSequence) {
    Start("EU868");
    Uplinks(1, 6, 0, 100);
    uint32_t counter = 6;
    uint8_t deviceDatarate = 0;
    std::vector<std::string> requests;
    for (int opportunity = 0; opportunity < 8; ++opportunity) {
        if (controller->IsAdjustmentNeeded()) {
            controller->Refresh();
            requests.push_back(PayloadHex(*controller));
            deviceDatarate = controller->GetPayload().bytes[1] >> 4;
        }
        for (int frame = 0; frame < 4; ++frame) controller->CountFrame();
        controller->AddUplink(++counter, true, deviceDatarate, 100);  // the device obeys
    }
    // DR5 at 14 dBm, then 11, 8, 5 and 2 dBm; 2 dBm is the floor.
    EXPECT_EQ(requests, (std::vector<std::string>{"03 51 07 00 01", "03 52 07 00 01", "03 53 07 00 01",
                                                  "03 54 07 00 01", "03 55 07 00 01"}));
    EXPECT_EQ(controller->TxPower(), 2);
}

TEST_F(AdaptiveDataRateTest, PowerReturnsToTheTopWhenTheSnrJumpsOrTheDatarateDrops) {
    Start("EU868");
    Uplinks(1, 7, 5, 100);
    controller->Refresh();
    EXPECT_EQ(controller->TxPower(), 11);
    controller->AddUplink(8, true, 5, 400);  // 400 - average > 45
    EXPECT_EQ(controller->TxPower(), 20);
    controller->Refresh();
    controller->AddUplink(9, true, 5, 100);
    EXPECT_EQ(controller->TxPower(), 14);
    controller->AddUplink(10, true, 4, 100);  // below the highest datarate
    EXPECT_EQ(controller->TxPower(), 20);
}

TEST_F(AdaptiveDataRateTest, RequestCounterAndChannelMaskValue) {
    Start("EU868");
    EXPECT_EQ(controller->FramesSinceRequest(), 0xFFFF);
    controller->CountFrame();
    EXPECT_EQ(controller->FramesSinceRequest(), 0xFFFF);
    controller->SetValue(0x00FF0001);
    EXPECT_EQ(PayloadHex(*controller), "03 01 ff 00 01");  // DR0 at 14 dBm, ChMask 0x00FF, NbTrans 1
    EXPECT_EQ(controller->FramesSinceRequest(), 0);
    controller->CountFrame();
    EXPECT_EQ(controller->FramesSinceRequest(), 1);
    controller->AnswerAccepted(4);
    EXPECT_EQ(controller->AnswerState(), 40);
}

TEST_F(AdaptiveDataRateTest, ReadyMadeBlockReplacesTheComputedRequest) {
    Start("US915");
    uint8_t block[10];
    uint8_t length = 0;
    const uint8_t allOff[2] = {0x00, 0x00};
    const uint8_t subBand2[2] = {0xFF, 0x00};
    EncodeLinkAdrReq(block, length, 0, 0, allOff, 0x71);
    EncodeLinkAdrReq(block, length, 0, 0, subBand2, 0x01);
    controller->SetCustomPayload(block, length);
    EXPECT_TRUE(controller->IsPending());
    EXPECT_TRUE(controller->IsAdjustmentNeeded());
    controller->Refresh();
    EXPECT_EQ(PayloadHex(*controller), "03 00 00 00 71 03 00 00 ff 01");
    controller->ClearCustomPayload();
    EXPECT_FALSE(controller->IsPending());
    EXPECT_FALSE(controller->IsAdjustmentNeeded());
    controller->Refresh();
    EXPECT_EQ(controller->GetPayload().length, 5);
}

// A request the device refused is not sent again while the link gives the
// same one; one left unanswered goes out three times; any other goes out.
TEST_F(AdaptiveDataRateTest, RefusedOrUnansweredRequestWaitsForADifferentOne) {
    struct Case {
        const char* name;
        bool refuse;
        int sends;
    };
    for (const Case& c : {Case{"refused", true, 1}, Case{"unanswered", false, 3}}) {
        Start("EU868");
        Uplinks(1, 6, 0, 100);  // DR0 uplinks that carry DR5
        const OptionController::Payload request = controller->Request(1);
        int sends = 0;
        while (controller->IsRequestWanted(controller->Request(1)) && sends < 10) {
            ASSERT_EQ(controller->Request(1), request) << c.name;
            controller->RequestSent(controller->Request(1));
            ++sends;
            if (c.refuse) {
                EXPECT_TRUE(controller->AnswerRefused()) << c.name;
                EXPECT_FALSE(controller->AnswerRefused()) << c.name << ": one refusal, told once";
            }
        }
        EXPECT_EQ(sends, c.sends) << c.name;
        EXPECT_EQ(BytesToHex(controller->SentRequest().bytes, 5), "0351070001") << c.name;

        // Weaker uplinks carry DR3: a different request goes out.
        Uplinks(7, 12, 0, -100);
        EXPECT_EQ(controller->Request(1).bytes[1] >> 4, 3) << c.name;
        EXPECT_TRUE(controller->IsRequestWanted(controller->Request(1))) << c.name;
        // An accepted answer forgets the request.
        controller->RequestSent(controller->Request(1));
        controller->AnswerAccepted(4);
        EXPECT_EQ(controller->SentRequest().length, 0) << c.name;
    }
}

// A request left unanswered goes out again in rounds of three, each once an
// ADR window of uplinks (copies from other gateways not counted) has come
// since the last send; a refused one does not, however long the wait.
TEST_F(AdaptiveDataRateTest, UnansweredRequestGoesAgainAfterAnAdrWindowOfUplinks) {
    struct Case {
        const char* name;
        bool refuse;
        std::vector<int> sendsPerRound;
    };
    for (const Case& c : {Case{"unanswered", false, {3, 3, 3}}, Case{"refused", true, {1, 0, 0}}}) {
        Start("EU868");
        Uplinks(1, 6, 0, 100);  // DR0 uplinks that carry DR5
        const OptionController::Payload request = controller->Request(1);
        uint32_t counter = 7;
        for (size_t round = 0; round < c.sendsPerRound.size(); ++round) {
            int sends = 0;
            while (controller->IsRequestWanted(controller->Request(1)) && sends < 10) {
                ASSERT_EQ(controller->Request(1), request) << c.name;
                controller->RequestSent(controller->Request(1));
                if (c.refuse) controller->AnswerRefused();
                ++sends;
            }
            EXPECT_EQ(sends, c.sendsPerRound[round]) << c.name << ", round " << round;
            // One uplink short of a window, each heard by two gateways: the
            // request still waits; the next uplink ends the wait.
            for (uint16_t i = 0; i + 1 < AdrHistory::Window; ++i, ++counter) {
                controller->AddUplink(counter, true, 0, 100);
                controller->AddUplink(counter, true, 0, 100);
            }
            EXPECT_FALSE(controller->IsRequestWanted(request)) << c.name << ", round " << round;
            controller->AddUplink(counter++, true, 0, 100);
            EXPECT_EQ(controller->IsRequestWanted(request), !c.refuse) << c.name << ", round " << round;
        }
    }
}

// The power moves when the device accepts a step, not when the step is
// sent: a refused (or unanswered) step leaves the next request the same.
TEST_F(AdaptiveDataRateTest, PowerMovesWhenTheDeviceAcceptsTheStep) {
    Start("EU868");
    Uplinks(1, 7, 5, 100);
    const OptionController::Payload first = controller->Request(1);
    EXPECT_EQ(BytesToHex(first.bytes, first.length), "0352070001");  // DR5 at 11 dBm
    controller->RequestSent(first);
    EXPECT_EQ(controller->TxPower(), 14);
    controller->AnswerAccepted(4);
    EXPECT_EQ(controller->TxPower(), 11);

    const OptionController::Payload second = controller->Request(1);
    EXPECT_EQ(BytesToHex(second.bytes, second.length), "0353070001");  // 8 dBm
    controller->RequestSent(second);
    EXPECT_TRUE(controller->AnswerRefused());
    EXPECT_EQ(controller->TxPower(), 11);
    EXPECT_EQ(controller->Request(1), second);
    EXPECT_FALSE(controller->IsRequestWanted(controller->Request(1)));
}

TEST_F(AdaptiveDataRateTest, WithoutAPlanOnlyTheReadyMadeBlockGoesOut) {
    Lora::InstallChannelPlan(nullptr);
    AdaptiveDataRateController processPlanController;
    processPlanController.AddUplink(1, true, 5, 100);
    EXPECT_TRUE(processPlanController.IsPending());
    EXPECT_FALSE(processPlanController.IsAdjustmentNeeded());
    const uint8_t command[5] = {0x03, 0x50, 0xFF, 0x00, 0x01};
    processPlanController.SetCustomPayload(command, 5);
    processPlanController.Refresh();
    EXPECT_EQ(PayloadHex(processPlanController), "03 50 ff 00 01");
}

}  // namespace
