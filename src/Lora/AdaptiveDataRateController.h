#pragma once
// The per-device LinkADRReq controller (CID 0x03): a short history of the
// device's uplinks with the datarate each one's SNR would allow, the datarate
// most of them support, power steps down while the device sits at its highest
// datarate with a comfortable SNR, the decision whether a LinkADRReq is worth
// sending now, and its payload. The transmit controller may store a
// ready-made block of LinkADRReq commands (channel-mask changes of the
// 72-channel plans) that then replaces the computed payload.
//
// It remembers the last request sent: once the device refused it, the same
// request is not sent again. One the device left unanswered goes out
// MaxUnansweredRequests times in a round; the next round starts once an ADR
// window of uplinks (AdrHistory::Window) has come since the last of them, so
// a device whose downlinks were lost for a while is asked again. A different
// request (the device's link or settings changed) goes out as usual.
//
// Called under the owning device's lock. Datarate indexes are kept within
// the 16 regional datarates whatever the configuration says.

#include <cstdint>
#include <vector>

#include "Lora/ChannelPlan.h"
#include "Lora/OptionController.h"

class AdrHistory {
public:
    static constexpr uint16_t Window = 11;
    static constexpr uint16_t Limit = 100;

    // Takes the ADR step and the datarate limits of the configuration (the
    // `ADRStep`, `minDatarate` and `maxDatarate` keys) as the settings of every
    // history of the process; without `maxDatarate` the plan's is the limit.
    AdrHistory();

    // One reception of the uplink `counter` with `snr` (tenths of dB;
    // INT16_MIN = unknown). Copies from other gateways keep the lower
    // datarate; a gap of missing counters is filled with the worst datarate,
    // a long gap or a counter that went back starts the history again.
    // False for another gateway's copy of the newest uplink.
    bool Add(uint32_t counter, int32_t snr, const Lora::ChannelPlan& plan);
    // The datarate that the SNR supports, within the ADR limits.
    uint8_t SnrToDatarate(int32_t snr, const Lora::ChannelPlan& plan) const;
    // The highest datarate (from the plan's highest down to 1) that at least
    // Window / 2 + 1 entries support; 0 when none does.
    uint8_t ChooseDatarate(const Lora::ChannelPlan& plan) const;

    int32_t AverageSnr() const { return averageSnr; }
    int32_t LastSnr() const { return lastSnr; }
    size_t Size() const { return entries.size(); }
    // How many entries hold `datarate` (0..15).
    int32_t DatarateCount(uint8_t datarate) const { return datarateCount[datarate & 0x0F]; }

private:
    struct Entry {
        uint8_t datarate;
        uint32_t counter;
    };

    void Append(uint8_t datarate, uint32_t counter);
    void Clear();

    int32_t averageSnr = 0;
    int32_t lastSnr = 0;
    // At most a window and its missing counters: a vector (no memory while
    // empty, unlike a deque) whose front is dropped by moving the rest.
    std::vector<Entry> entries;
    int32_t datarateCount[16] = {};
};

class AdaptiveDataRateController final : public OptionController {
public:
    // `plan` null: the process-wide plan at each call (without one the
    // controller builds nothing but a ready-made payload). A given plan must
    // outlive the controller.
    explicit AdaptiveDataRateController(const Lora::ChannelPlan* plan = nullptr);

    // One gateway's copy of an uplink: counter, the frame's ADR bit, its
    // datarate and SNR (tenths of dB).
    void AddUplink(uint32_t counter, bool adrFlag, uint8_t datarate, int32_t snr);
    bool IsPending() const override;
    // Whether a LinkADRReq should go out with the next downlink.
    bool IsAdjustmentNeeded() const;
    // SetValue(1).
    void Refresh() override;
    // Builds the LinkADRReq: NbTrans from bits 0-3 of `value`; above 0xFFFF,
    // bits 16-31 replace the ChMask bytes. A ready-made payload is copied
    // instead. The power it asks for becomes the controller's and the frame
    // count starts again.
    void SetValue(uint32_t value) override;
    // The request SetValue(value) would build now, nothing changed.
    Payload Request(uint32_t value) const;
    // A frame went out to the device since the last request.
    void CountFrame();

    // `request` (from Request, final bytes as sent) goes out: the frame
    // count starts again and the request is remembered for the repetition
    // rule. Its power becomes the controller's once the device accepts it.
    void RequestSent(const Payload& request);
    // False for the remembered request once the device refused it, or while
    // it waits for its next round after MaxUnansweredRequests unanswered
    // sends; true for any other.
    bool IsRequestWanted(const Payload& request) const;
    // A LinkADRAns accepted everything (called with 4): the power of the
    // remembered request is taken and the request forgotten.
    void AnswerAccepted(int32_t value);
    // A LinkADRAns refused the remembered request. True the first time.
    bool AnswerRefused();
    // The remembered request (length 0: none).
    const Payload& SentRequest() const { return sentRequest; }

    // A block of LinkADRReq commands (at most 25 bytes) that replaces the
    // computed payload until ClearCustomPayload.
    void SetCustomPayload(const uint8_t* bytes, uint8_t length);
    void ClearCustomPayload();
    bool IsCustomPayloadSet() const { return customPayloadSet; }

    int16_t TxPower() const { return txPower; }
    uint8_t ChosenDatarate() const;
    uint16_t FramesSinceRequest() const { return framesSinceRequest; }
    int16_t AnswerState() const { return answerState; }
    const AdrHistory& History() const { return history; }

    static constexpr uint8_t MaxUnansweredRequests = 3;

private:
    static constexpr uint16_t NotCounting = 0xFFFF;
    static constexpr int16_t NoPower = INT16_MIN;

    const Lora::ChannelPlan* Plan() const;
    bool CanLowerPower(const Lora::ChannelPlan& plan, uint8_t datarate) const;
    // The power (dBm) a request built now asks for: one step down at the
    // device's highest datarate with a comfortable SNR.
    int16_t RequestedPower(const Lora::ChannelPlan& plan, uint8_t datarate) const;

    const Lora::ChannelPlan* const plan_;
    int8_t maxDatarate = -1;
    int16_t txPower = 14;
    uint8_t currentDatarate = 0;
    AdrHistory history;
    uint16_t framesSinceRequest = NotCounting;
    int16_t answerState = INT16_MIN;
    bool customPayloadSet = false;
    uint8_t customPayload[PayloadCapacity] = {};
    uint8_t customPayloadLength = PayloadCapacity;
    // The last request sent, how often in this round without an answer,
    // the uplinks since it was last sent, whether the device refused it, and
    // the power it asked for (NoPower: none).
    Payload sentRequest;
    uint8_t sentCount = 0;
    uint16_t uplinksSinceRequest = 0;
    bool refused = false;
    int16_t powerAskedFor = NoPower;
};
