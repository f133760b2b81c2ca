/*
 * Keeps each device's recent uplinks with the datarate their SNR supports and picks the datarate a
 * majority supports. The controller feeds uplinks through AddUplink, decides through
 * IsAdjustmentNeeded, and builds LinkADRReq bytes in Request and SetValue. It tracks repeats of
 * the last sent request through RequestSent, IsRequestWanted, AnswerAccepted and AnswerRefused.
 * The ADR step and datarate limits are process-wide atomics: every AdrHistory construction
 * rewrites them and every history reads them. txPower goes back to the plan's maximum on an SNR
 * jump and steps down when a request is built or accepted.
 */
#include "Lora/AdaptiveDataRateController.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "Lora/MacCommandEncoding.h"
#include "Vdr/Logger.h"

namespace {

constexpr int32_t HighestDatarate = 15;
constexpr uint16_t DefaultAdrStep = 30;
constexpr int32_t NoSnr = INT16_MIN;
// An unknown SNR counts as -25 dB, a poor reading that votes for a low datarate.
constexpr int32_t NoSnrCountsAs = -250;
// FSK frames are given 20 dB regardless of their measured SNR.
constexpr int32_t FskSnr = 200;
constexpr int32_t SnrJump = 45;
constexpr int32_t ComfortableSnr = 30;
constexpr int32_t PowerStepVotes = 6;
constexpr uint16_t FramesBeforeNextRequest = 3;
constexpr uint8_t FskDatarate = 7;

// The ADR settings of the process, written by every history's construction.
std::atomic<uint16_t> adrStep{DefaultAdrStep};
std::atomic<uint8_t> adrMinDatarate{0};
std::atomic<uint8_t> adrMaxDatarate{0};

// Keeps indexes within 0..15, so datarateCount[16] is never indexed outside its bounds.
uint8_t ClampDatarate(int64_t datarate) {
    return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(datarate, 0), HighestDatarate));
}

}  // namespace

AdrHistory::AdrHistory() {
    const int64_t step = Lora::IntegerOr(Lora::LoraSetting("ADRStep"), DefaultAdrStep);
    // A zero, negative or too large step falls back to 30, which also keeps the division in
    // SnrToDatarate away from zero.
    adrStep = step > 0 && step <= UINT16_MAX ? static_cast<uint16_t>(step) : DefaultAdrStep;
    adrMinDatarate = ClampDatarate(Lora::IntegerOr(Lora::LoraSetting("minDatarate"), 0));
    // Without the key the plan's highest datarate is the only limit.
    adrMaxDatarate = ClampDatarate(Lora::IntegerOr(Lora::LoraSetting("maxDatarate"), HighestDatarate));
}

uint8_t AdrHistory::SnrToDatarate(int32_t snr, const Lora::ChannelPlan& plan) const {
    const uint8_t highest = std::min(adrMaxDatarate.load(), ClampDatarate(plan.MaxDatarate()));
    adrMaxDatarate = highest;
    // Integer division by the step. For example, an offset sum of 300 with step 30 gives 10, which
    // is then capped at highest and raised to the configured minimum.
    int32_t datarate = (snr + plan.SnrOffset()) / static_cast<int32_t>(adrStep.load());
    if (datarate > highest) datarate = highest;
    if (datarate < adrMinDatarate.load()) datarate = adrMinDatarate.load();
    return static_cast<uint8_t>(datarate);
}

void AdrHistory::Append(uint8_t datarate, uint32_t counter) {
    entries.push_back({datarate, counter});
    ++datarateCount[datarate];
}

void AdrHistory::Clear() {
    entries.clear();
    std::fill(std::begin(datarateCount), std::end(datarateCount), 0);
}

bool AdrHistory::Add(uint32_t counter, int32_t snr, const Lora::ChannelPlan& plan) {
    if (snr == NoSnr) snr = NoSnrCountsAs;
    const uint8_t datarate = SnrToDatarate(snr, plan);
    lastSnr = snr;
    const int32_t n = static_cast<int32_t>(entries.size());
    // n counts the entries before this one. For example, average 50, n 10 and snr 80 give 50 - 5 +
    // 8 = 53. The first entry sets the average outright, and copies from other gateways also move
    // it.
    averageSnr = n == 0 ? snr : averageSnr - averageSnr / n + snr / n;

    if (!entries.empty()) {
        Entry& newest = entries.back();
        if (newest.counter == counter) {
            // Another gateway's copy: the entry keeps the worse datarate, and
            // its vote moves with it.
            if (datarate < newest.datarate) {
                --datarateCount[newest.datarate];
                newest.datarate = datarate;
                ++datarateCount[datarate];
            }
            LOG_DEBUG("ADR|DUP|SNR: %d AVG: %d DR: %d SEQ: %d", snr, averageSnr, datarate, static_cast<int>(counter));
            return false;
        }
        const uint32_t expected = newest.counter + 1;
        if (counter != expected) {
            // The subtraction is unsigned, so a counter that went back wraps to a huge difference
            // and clears, like a gap of Window or more. Example: newest 20, counter 25 gives
            // expected 21 and difference 4, so counters 21..24 are filled with the unknown-SNR
            // datarate.
            if (counter - expected >= Window) {
                Clear();
            } else {
                const uint8_t missing = SnrToDatarate(NoSnrCountsAs, plan);
                for (uint32_t m = expected; m != counter; ++m) Append(missing, m);
            }
        }
    }
    Append(datarate, counter);
    // Drops the oldest entries until at most Window remain; the count is kept from going below
    // zero.
    while (entries.size() > Window) {
        int32_t& count = datarateCount[entries.front().datarate];
        if (count > 0) --count;
        entries.erase(entries.begin());
    }
    LOG_DEBUG("ADR|SNR: %d AVG: %d DR: %d SEQ: %d", snr, averageSnr, datarate, static_cast<int>(counter));
    return true;
}

uint8_t AdrHistory::ChooseDatarate(const Lora::ChannelPlan& plan) const {
    // Window 11 gives a threshold of 6. Votes add up from the highest datarate down. For example,
    // 4 entries at 5 and 3 at 3 reach 7 at datarate 3, which is returned.
    const int32_t threshold = Window / 2 + 1;
    int32_t votes = 0;
    for (int32_t datarate = ClampDatarate(plan.MaxDatarate()); datarate >= 1; --datarate) {
        votes += datarateCount[datarate];
        if (votes >= threshold) return static_cast<uint8_t>(datarate);
    }
    return 0;
}

AdaptiveDataRateController::AdaptiveDataRateController(const Lora::ChannelPlan* plan)
    : OptionController(0x03, LinkAdrReqLength), plan_(plan) {}

const Lora::ChannelPlan* AdaptiveDataRateController::Plan() const {
    return plan_ != nullptr ? plan_ : Lora::CurrentChannelPlan();
}

void AdaptiveDataRateController::AddUplink(uint32_t counter, bool adrFlag, uint8_t datarate, int32_t snr) {
    // Only the latest frame's ADR bit counts.
    pending = adrFlag;
    currentDatarate = datarate;
    const Lora::ChannelPlan* plan = Plan();
    if (plan == nullptr) return;
    // Set once, on the first uplink with a plan, from the setting or else the plan's highest
    // datarate.
    if (maxDatarate < 0)
        maxDatarate =
            static_cast<int8_t>(ClampDatarate(Lora::IntegerOr(Lora::LoraSetting("maxDatarate"), plan->MaxDatarate())));
    if (plan->DatarateToModulation(datarate).spreadingFactor == Lora::FskSpreadingFactor) snr = FskSnr;
    // Gateway copies of the same uplink are not counted; the count stops at 65535.
    if (history.Add(counter, snr, *plan) && uplinksSinceRequest < UINT16_MAX) ++uplinksSinceRequest;
    // Power goes back to the plan's maximum when the last SNR exceeds the average by more than 4.5
    // dB or the device is below its highest datarate.
    if (history.LastSnr() - history.AverageSnr() > SnrJump || datarate < maxDatarate) txPower = plan->MaxTxPower();
}

bool AdaptiveDataRateController::IsPending() const { return pending || customPayloadSet; }

bool AdaptiveDataRateController::CanLowerPower(const Lora::ChannelPlan& plan, uint8_t datarate) const {
    // Both last and average SNR must exceed 3 dB, and the plan must have a lower power step.
    return datarate != FskDatarate && history.LastSnr() > ComfortableSnr && history.AverageSnr() > ComfortableSnr &&
           plan.LowerTxPower(txPower) != txPower;
}

bool AdaptiveDataRateController::IsAdjustmentNeeded() const {
    if (customPayloadSet) return true;
    if (!IsPending()) return false;
    const Lora::ChannelPlan* plan = Plan();
    if (plan == nullptr) return false;
    const uint8_t datarate = history.ChooseDatarate(*plan);
    const bool powerCanDrop =
        CanLowerPower(*plan, datarate) && (history.DatarateCount(datarate) & 0xFF) > PowerStepVotes;
    // Both paths need more than 3 frames since the last request; NotCounting (65535) passes before
    // any request has been built.
    if (powerCanDrop) return framesSinceRequest > FramesBeforeNextRequest;
    return datarate > currentDatarate && framesSinceRequest > FramesBeforeNextRequest;
}

void AdaptiveDataRateController::Refresh() { SetValue(1); }

int16_t AdaptiveDataRateController::RequestedPower(const Lora::ChannelPlan& plan, uint8_t datarate) const {
    // Only at the device's highest datarate is one power step lower asked for.
    if (datarate == maxDatarate && CanLowerPower(plan, datarate)) return plan.LowerTxPower(txPower);
    return txPower;
}

OptionController::Payload AdaptiveDataRateController::Request(uint32_t value) const {
    // Starts from the stored payload, so without a plan the last built one comes back.
    Payload request = payload;
    if (customPayloadSet) {
        request.Assign(customPayload, std::min<size_t>(customPayloadLength, PayloadCapacity));
        return request;
    }
    const Lora::ChannelPlan* plan = Plan();
    if (plan == nullptr) return request;
    request.length = LinkAdrReqLength;
    request.bytes[0] = 0x03;
    const uint8_t datarate = history.ChooseDatarate(*plan);
    plan->GetLinkAdrChannelMask(request.bytes + 2);
    const uint8_t index = plan->TxPowerIndex(RequestedPower(*plan, datarate));
    // Overwrites the plan's mask bytes. For example, value 0x00FF0001 sets byte 2 to 0xFF, byte 3
    // to 0x00 and NbTrans to 1.
    if (value > 0xFFFF) {
        request.bytes[2] = static_cast<uint8_t>((value >> 16) & 0xFF);
        request.bytes[3] = static_cast<uint8_t>((value >> 24) & 0xFF);
    }
    // Datarate in the high nibble, power index in the low one: datarate 5 and index 2 give 0x52.
    request.bytes[1] = static_cast<uint8_t>((datarate << 4) | (index & 0x0F));
    // Keeps the plan's upper nibble of byte 4 and puts NbTrans in the low one.
    request.bytes[4] = static_cast<uint8_t>((request.bytes[4] & 0xF0) | (value & 0x0F));
    return request;
}

void AdaptiveDataRateController::SetValue(uint32_t value) {
    payload = Request(value);
    const Lora::ChannelPlan* plan = Plan();
    if (customPayloadSet || plan == nullptr) return;
    // Takes the power as asked at once; zeroing the count makes the next request wait for more
    // than 3 frames.
    txPower = RequestedPower(*plan, history.ChooseDatarate(*plan));
    framesSinceRequest = 0;
}

void AdaptiveDataRateController::RequestSent(const Payload& request) {
    payload = request;
    const Lora::ChannelPlan* plan = Plan();
    const bool computed = !customPayloadSet && plan != nullptr;
    if (computed) framesSinceRequest = 0;
    uplinksSinceRequest = 0;
    if (sentCount != 0 && request == sentRequest) {
        // After a round left unanswered the count starts again.
        sentCount = sentCount < MaxUnansweredRequests ? static_cast<uint8_t>(sentCount + 1) : 1;
        return;
    }
    sentRequest = request;
    sentCount = 1;
    refused = false;
    // A ready-made block asks for no power of the controller's.
    powerAskedFor = computed ? RequestedPower(*plan, history.ChooseDatarate(*plan)) : NoPower;
}

bool AdaptiveDataRateController::IsRequestWanted(const Payload& request) const {
    if (sentCount == 0 || request != sentRequest) return true;
    if (refused) return false;
    // A remembered request goes out until it has been sent 3 times in a round, and again once 11
    // uplinks have come since its last send.
    return sentCount < MaxUnansweredRequests || uplinksSinceRequest >= AdrHistory::Window;
}

bool AdaptiveDataRateController::AnswerRefused() {
    const bool first = !refused;
    refused = true;
    return first;
}

void AdaptiveDataRateController::CountFrame() {
    // NotCounting stays until SetValue or RequestSent sets the count to 0.
    if (framesSinceRequest != NotCounting) ++framesSinceRequest;
}

void AdaptiveDataRateController::AnswerAccepted(int32_t value) {
    // Called with 4 this stores 40.
    answerState = static_cast<int16_t>(10 * value);
    // The device now sends at the power it was asked for.
    if (sentCount != 0 && powerAskedFor != NoPower) txPower = powerAskedFor;
    sentRequest.length = 0;
    sentCount = 0;
    refused = false;
}

void AdaptiveDataRateController::SetCustomPayload(const uint8_t* bytes, uint8_t length) {
    // Clearing first removes bytes left over from a longer earlier block.
    customPayloadLength = static_cast<uint8_t>(std::min<size_t>(length, PayloadCapacity));
    memset(customPayload, 0, sizeof customPayload);
    memcpy(customPayload, bytes, customPayloadLength);
    customPayloadSet = true;
}

// The stored bytes stay; only the flag drops, so the computed payload applies again.
void AdaptiveDataRateController::ClearCustomPayload() { customPayloadSet = false; }

uint8_t AdaptiveDataRateController::ChosenDatarate() const {
    const Lora::ChannelPlan* plan = Plan();
    return plan == nullptr ? 0 : history.ChooseDatarate(*plan);
}
