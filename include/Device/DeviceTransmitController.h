#pragma once
// Everything a device needs to be sent downlinks: its application downlink
// queue, the frame being built or awaiting its acknowledgement, the flags the
// last uplink left behind (ACK owed, ADRACKReq), and the table of the gateways
// that heard it with the one chosen to answer.
//
// One controller is embedded in every Device and lives as long as it. Every
// operation runs with the owning device's lock held; the controller has no
// lock of its own.

#include <array>
#include <cstdint>
#include <deque>
#include <netinet/in.h>

#include "Lora/AdaptiveDataRateController.h"
#include "Lora/Frame.h"
#include "Lora/FrameApplicationData.h"
#include "Lora/MacCommandControllers.h"
#include "Lora/ReceivedFrame.h"

class Device;
struct ScheduledTransmission;

class DeviceTransmitController {
public:
    // Longest application payload a queued downlink may carry.
    static constexpr uint16_t MaxQueuedPayload = 242;
    // Gateways remembered per device.
    static constexpr size_t GatewayCount = 10;
    // Gateway times below this (and above 0) are delays in ms, not times.
    static constexpr uint64_t GatewayDelayLimit = 100000;

    // One gateway's latest reception of the device.
    struct GatewayReception {
        uint32_t fcnt = 0xFFFFFFFF;  // the 16-bit FCnt of the reception
        uint64_t tmst = UINT64_MAX;  // concentrator time, µs
        int16_t snr = -32768;        // tenths of dB
        int16_t rssi = 0;            // dBm
        uint64_t gatewayEui = 0;     // 0: free entry
        uint16_t channel = 0;
        uint8_t valid = 0;
        uint8_t jsonVersion = 0;
        uint16_t rfChain = 0;
        uint32_t frequency = 0;  // Hz
        uint32_t fsk = 0;
        uint32_t bandwidth = 125;  // kHz
        uint32_t spreadingFactor = 12;
        uint16_t codingRateNumerator = 0;
        uint16_t codingRateDenominator = 0;
        uint8_t board = 0;
        uint8_t antenna = 0;
    };

    // The gateways that heard the device, with the one chosen to answer.
    class BestGatewayChannel {
    public:
        explicit BestGatewayChannel(DeviceTransmitController& controller) : controller_(controller) {}
        BestGatewayChannel(const BestGatewayChannel&) = delete;
        BestGatewayChannel& operator=(const BestGatewayChannel&) = delete;

        // Records one gateway's copy of an uplink (`frame.isJoinAccept` marks
        // a join request) in that gateway's entry or the first free one, and
        // makes it the best entry when it is a join request, a newer uplink
        // (higher FCnt than the best entry), better in both SNR and RSSI, or
        // more than a second of gateway time after the best one. With all
        // entries taken by other gateways, the weakest entry that is not the
        // best is reused. Also records the uplink's answer flags (confirmed,
        // ADRACKReq) and, with a held confirmed downlink, gives it up.
        void NewFrame(const Lora::ReceivedFrame& frame, bool duplicate);

        // Puts a gateway into the first free entry (a device loaded from the
        // database, a multicast group); nothing when all are in use.
        void AddGateway(uint64_t gatewayEui);

        const GatewayReception& Best() const { return entries[static_cast<size_t>(bestIndex)]; }

        int32_t bestIndex = 0;  // 0..9
        std::array<GatewayReception, GatewayCount> entries;

    private:
        size_t EntryFor(uint64_t gatewayEui) const;

        DeviceTransmitController& controller_;
    };

    explicit DeviceTransmitController(Device& device);
    DeviceTransmitController(const DeviceTransmitController&) = delete;
    DeviceTransmitController& operator=(const DeviceTransmitController&) = delete;

    // Adds a copy of `record` to the queue: a join accept at the head (making
    // room at the tail when the queue is full, its stored row deleted), other
    // records at the tail. False, logged, for a payload longer than
    // MaxQueuedPayload ("Cannot queue packet of %d bytes, too long") or a
    // non-join record with the queue at the configured size ("Application
    // Data Queue at max capacity").
    bool QueueApplicationData(const Lora::FrameApplicationData& record);

    // The EUI of the gateway that will carry an answer of `airtimeMs` at
    // `dueTimeMs` (monotonic ms) and `gatewayTime` (concentrator µs; 1..99999
    // is a delay in ms from the gateway's current counter) on `frequencyHz`:
    // the best gateway when it admits the transmission, else the first other
    // entry whose recorded FCnt equals the low 16 bits of `key` and whose
    // gateway admits it; 0 when none does. The class A schedulers pass the
    // uplink's frame counter as `key`.
    uint64_t ReserveGatewaySlot(uint32_t key, uint64_t dueTimeMs, uint64_t gatewayTime, int32_t airtimeMs,
                                uint32_t frequencyHz, uint8_t priority);

    // Gives up the frame prepared for the current opportunity: a join accept
    // at the head is dropped ("Cannot unschedule join response, tossing
    // packet"); another head record loses its planned window ("Unschedule
    // frame"). The answer flags of the last uplink are cleared.
    void UnscheduleFrame();

    // Whether the device needs a downlink now: a held confirmed downlink, an
    // answer owed to the last uplink, a queued record or an accepted
    // receive-window setting to answer.
    bool IsFrameReadyToTransmit();

    // Counts one transmit opportunity for the ADR state.
    void TickAdrCounter();

    // Builds and sends the downlink of a due scheduled entry to the gateway at
    // `address`.
    void TransmitFrame(uint64_t gatewayEui, const sockaddr_in& address, const ScheduledTransmission& entry);

    // Class B, class C and multicast downlinks that are due (time thread).
    void PrepareDownlink();

    // Uplink MAC commands (FOpts or a port-0 payload) of the device.
    void ReceiveOption(const Lora::ReceivedFrame& frame, const uint8_t* bytes, uint16_t length);

    // True while a DlChannelReq, RXParamSetupReq or RXTimingSetupReq waits to
    // be sent: such commands are answered in RX1.
    bool IsReceiveWindowSetupPending() const;

    // Asks for a TxParamSetupReq with the next downlink.
    void RequestTxParamSetup();

    Device& device;
    // The downlink being built or awaiting its acknowledgement; length 0: none.
    Lora::Frame heldFrame;
    uint8_t frameIsJoinAccept = 0;
    uint64_t gatewayTime = 0;
    int32_t queuedRowId = 0;
    uint8_t gpsTime = 0;
    // The last uplink had ADRACKReq set / was confirmed (the answer carries ACK).
    uint8_t adrAckRequested = 0;
    uint8_t uplinkConfirmed = 0;
    uint8_t attempts = 0;
    // The MAC-command controllers of the device.
    AdaptiveDataRateController adr;
    LinkCheckController linkCheck;
    PingController ping;
    DeviceStatusRequester deviceStatus;
    DeviceTimeController deviceTime;
    DutyCycleController dutyCycle;
    RxParamSetupController rxParamSetup;
    RxTimingSetupController rxTimingSetup;
    TxParamSetupController txParamSetup;
    DownlinkChannelController downlinkChannel;
    UplinkChannelController uplinkChannel;
    PingSlotInfoController pingSlotInfo;
    PingSlotChannelController pingSlotChannel;
    BeaconFrequencyController beaconFrequency;
    BestGatewayChannel bestGateway;
    // The application downlink queue; only its head is ever sent.
    std::deque<Lora::FrameApplicationData> appQueue;
};
