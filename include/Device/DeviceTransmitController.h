#pragma once
// Everything a device needs to be sent downlinks: its application downlink
// queue, the frame being built or awaiting its acknowledgement, the flags the
// last uplink left behind (ACK owed, ADRACKReq), the MAC-command controllers,
// the table of the gateways that heard it with the one chosen to answer, and
// the retry state of class B, class C and multicast downlinks.
//
// One controller is embedded in every Device and lives as long as it. Every
// operation runs with the owning device's lock held; the controller has no
// lock of its own. Inside, the gateway list lock, a gateway's lock and the
// scheduled-transmission list's mutex are taken briefly, in that order.
//
// Downlink states: idle (heldFrame empty); a confirmed frame held until an
// uplink acknowledges it, an uplink without ACK gives it up, or its retries
// run out; a join accept loaded from the queue head until it is sent.
//
// Attempts: every confirmed frame that carries the head record is one of its
// attempts, whichever class and window, counted when it is sent; the record
// is on the air at most max(ack_retries, 1) times. A class C or class B
// device's record is retried when its time-out says so: once a frame has
// carried it to a gateway in one window (a class A answer or its class B/C
// booking, whichever comes first), no other booking sends it again until a
// retry starts the next attempt, and an uplink without ACK does not give it
// up; after its last attempt it is dropped one time-out after its frame left
// the air. A record answered in class A windows goes again in the answer to
// each uplink without ACK; after its last attempt the next such uplink drops
// it. Either drop is "packet_drop" 102. A record that another goes before
// (one its datarate cannot carry yet) keeps its count and resumes it once it
// is the head again.
//
// Air order: the device's frames reach the air in the order they are handed
// to a gateway (and so numbered), each after the one before has left it
// (Device/DownlinkAirOrder.h). A class A answer is planned only into a window
// that keeps this order with the frame handed over last and with the
// device's bookings; a class B or C frame keeps its planned time, and the
// answer to an uplink that comes after its hand-over waits for it (a later
// window, or none). A due frame that would still break the order is not
// built: a class B/C plan is made again, a class A answer is lost.
//
// Time bases: monotonic server milliseconds (due times), the gateway's
// concentrator counter in microseconds (tmst, in the counter's 32-bit form,
// Gateway/ConcentratorTime.h) and GPS milliseconds (tmms).

#include <json/json.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "Device/DownlinkAirOrder.h"
#include "Lora/AdaptiveDataRateController.h"
#include "Lora/Frame.h"
#include "Lora/FrameApplicationData.h"
#include "Lora/MacCommandControllers.h"
#include "Lora/ReceivedFrame.h"

class Device;
class Gateway;
struct ScheduledTransmission;

class DeviceTransmitController {
public:
    // Longest application payload a queued downlink may carry: the most a
    // frame of any datarate carries (255 bytes, PacketRoom).
    static constexpr uint16_t MaxQueuedPayload = 242;
    // Why a payload of `bytes` cannot be queued, naming both sizes ("243
    // bytes, at most 242 for a queued downlink"); "" when it can. The one
    // size rule of the queue, whichever road a downlink comes by.
    static std::string PayloadSizeFault(size_t bytes);
    // Gateways remembered per device.
    static constexpr size_t GatewayCount = 10;
    // Class B/C back-off after a failed scheduling: doubled up to the maximum.
    static constexpr uint32_t InitialRetryBackoffMs = 1000;
    static constexpr uint32_t MaxRetryBackoffMs = 16000;
    // Bytes of a data frame besides its payload: header, FPort and MIC.
    static constexpr int32_t PacketOverhead = 13;

    // The room for the payload in a frame of at most `maxFrame` bytes (the
    // plan's largest PHYPayload at the datarate); the one size rule of the
    // class B/C planning and the frame builder.
    static int32_t PacketRoom(int32_t maxFrame) { return maxFrame - PacketOverhead; }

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
        uint16_t codingRateNumerator = 0;  // 0: none
        uint16_t codingRateDenominator = 0;
        uint8_t board = 0;
        uint8_t antenna = 0;
    };
    // What a gateway's table entry keeps of `frame`'s reception.
    static GatewayReception ReceptionOf(const Lora::ReceivedFrame& frame);

    // The gateways that heard the device, with the one chosen to answer.
    class BestGatewayChannel {
    public:
        explicit BestGatewayChannel(DeviceTransmitController& controller) : controller_(controller) {}
        BestGatewayChannel(const BestGatewayChannel&) = delete;
        BestGatewayChannel& operator=(const BestGatewayChannel&) = delete;

        // One gateway's copy of an uplink (`frame.isJoinAccept` marks a join
        // request; `duplicate` every copy after the first). Records it in that
        // gateway's entry or the first free one (all ten taken by others: the
        // weakest entry that is not the best is reused) and makes it the best
        // entry for a join request, a newer uplink (higher FCnt than the best
        // entry), a copy better in both SNR and RSSI, or one more than a
        // second of gateway time after the best. Then, for a data uplink:
        // the session-start MAC commands while no downlink was sent yet; the
        // acknowledgement of a held confirmed downlink (event "packet_ack")
        // or giving that frame up; the ADR history; the answer flags; the
        // FOpts MAC commands of the first copy.
        void NewFrame(const Lora::ReceivedFrame& frame, bool duplicate);

        // Another gateway's reception of the join request being answered
        // (of a copy of it), recorded as NewFrame records one and made the
        // best entry: the accept goes through that gateway.
        void AddJoinRequestCopy(const GatewayReception& reception);

        // Puts a gateway into the first free entry (a device loaded from the
        // database, a multicast group); nothing when all are in use.
        void AddGateway(uint64_t gatewayEui);

        // A multicast group's table learns the gateways that can carry its
        // frames: every listed gateway heard since start-up that it does not
        // hold yet takes a free entry, or else the entry of a gateway that
        // can carry nothing (no longer listed, or not heard since start-up);
        // the others wait for room. Takes the gateway list lock.
        void AddHeardGateways();

        // The entry of `gatewayEui`, or null.
        const GatewayReception* Find(uint64_t gatewayEui) const;
        const GatewayReception& Best() const { return entries[static_cast<size_t>(bestIndex)]; }

        int32_t bestIndex = 0;  // 0..9
        std::array<GatewayReception, GatewayCount> entries;

    private:
        size_t EntryFor(uint64_t gatewayEui) const;
        // The entry AddHeardGateways gives a new gateway; GatewayCount: none.
        size_t EntryForHeardGateway() const;

        DeviceTransmitController& controller_;
    };

    explicit DeviceTransmitController(Device& device);
    DeviceTransmitController(const DeviceTransmitController&) = delete;
    DeviceTransmitController& operator=(const DeviceTransmitController&) = delete;

    // ---- Queue and readiness.

    // Adds a copy of `record` to the queue: a join accept at the head (making
    // room at the tail when the queue is full, its stored row deleted), other
    // records at the tail. False, logged, for a payload longer than
    // MaxQueuedPayload ("Cannot queue packet of %d bytes, too long") or a
    // non-join record with the queue at the configured size ("Application
    // Data Queue at max capacity").
    bool QueueApplicationData(const Lora::FrameApplicationData& record);

    // Moves the join accept at the queue head into heldFrame (MHDR 0x20).
    void LoadJoinAccept();

    // Takes the record at `index` of the queue out of it: the one way a
    // record leaves the queue. Its class B/C plan, when one is still booked,
    // is withdrawn from its gateways; a data record leaving the head leaves
    // the next one with the attempts it made before another went before it
    // (attemptsMade; mostly none). Its stored row is the caller's.
    void RemoveRecord(size_t index);
    // Every queued record leaves the queue (RemoveRecord); the next record
    // starts without attempts.
    void ClearQueue();
    // The first queued record with record id `id` leaves the queue
    // (RemoveRecord), if there is one.
    void RemoveQueuedRecord(int32_t id);

    // Whether the device needs a downlink in the due `entry`: a held
    // confirmed downlink or a queued record that the entry may carry
    // (CanCarryHead), an answer owed to the last uplink, an ADR adjustment, a
    // pending MAC command, the channel-mask batch or a setting answer.
    bool IsFrameReadyToTransmit(const ScheduledTransmission& entry);

    // Whether the due `entry` may carry the queue head: not when the head
    // went out in this attempt already or had all its attempts, nor in a
    // class B/C booking made for another record or an earlier plan (a
    // multicast group's bookings all carry its record), nor in an answer
    // whose windows were too short for it (tooLongSince).
    bool CanCarryHead(const ScheduledTransmission& entry) const;

    // A confirmed record is on the air at most this many times, whichever
    // windows carry it: its ack_retries, at least once.
    static uint8_t AllowedAttempts(const Lora::FrameApplicationData& record);
    // The queue head is a confirmed record that went out AllowedAttempts
    // times.
    bool IsHeadOutOfAttempts() const;

    // The queue head is a confirmed record retried on its time-out
    // (IsRetryTimed) of which a frame went on the air: an acknowledgement is
    // for it until it leaves the queue, also while no frame of it is held
    // (a frame without it went out since, or its retry is planned).
    bool IsHeadAwaitingAck() const;

    // The device acknowledged the held confirmed downlink: the queue head
    // leaves the queue and the database ("cleared" when the queue empties);
    // the frame state is reset.
    void LoraAcknowledgeReceived();

    // Gives up the frame prepared for the current opportunity: a join accept
    // at the head is dropped ("Cannot unschedule join response, tossing
    // packet"); another head record loses its planned due time ("Unschedule
    // frame"), unless the head went out in this attempt already (the frame
    // given up was not its own). The answer flags of the last uplink are
    // cleared.
    void UnscheduleFrame();

    // Counts one transmit opportunity for the ADR state.
    void TickAdrCounter();

    // ---- Records the device's datarate cannot carry yet.
    //
    // A record that no answer window of the device's latest uplink carries
    // (FPort, payload, header and MIC beyond the largest frame of RX1 and
    // RX2 at their datarates, or of the one window its rx_wnd names) holds
    // nothing behind it back: the first record that fits goes before it. It
    // waits for a datarate that carries it at most TooLongRecordWaitMs from
    // the first answer that could not carry it, then leaves the queue with
    // "packet_drop" 103 naming it; FPending never stands for it. A class B
    // or C device's record retried on its time-out waits for no datarate: it
    // goes, or is dropped, at its turn in the device's own windows.

    static uint64_t TooLongRecordWaitMs();
    // Only for the test build's server and tests: 0 keeps the real wait.
    static void ShortenTooLongRecordWaitForTests(uint64_t waitMs);

    // At the plan of an answer whose windows carry frames of at most
    // `rx1MaxFrame` and `rx2MaxFrame` bytes and that owes the device the MAC
    // answers due (AnswerBytesBeside): the records past their wait are dropped,
    // each record is marked as carried beside those answers or not
    // (tooLongSince; tooLong when the datarate alone cannot carry it), and
    // when the head is not carried, the first record that is carried goes
    // before it; a head that went out takes its attempts with it
    // (attemptsMade). A join accept keeps its place, and so does a record
    // retried on its time-out once planned or sent. A record the datarate
    // carries but not beside the answers waits the same bounded time: the
    // answers go first (FPending set for it), it goes in the next answer
    // that carries it.
    void PutCarriedRecordFirst(int32_t rx1MaxFrame, int32_t rx2MaxFrame, uint64_t nowMs);
    // Whether the windows of at most `rx1MaxFrame` and `rx2MaxFrame` bytes
    // (the one its rx_wnd names) carry `record` beside `answerBytes` of MAC
    // answers in FOpts.
    static bool IsCarried(const Lora::FrameApplicationData& record, int32_t rx1MaxFrame, int32_t rx2MaxFrame,
                          int32_t answerBytes);
    // Drops the records whose wait is over ("packet_drop" 103); true when one went.
    bool DropTooLongRecordsPastTheirWait(uint64_t nowMs);
    // When the first wait ends; NeverMs when no record waits.
    uint64_t TooLongRecordDropDueMs() const;
    // `record` waits for a datarate that carries it.
    bool WaitsForItsDatarate(const Lora::FrameApplicationData& record) const;
    // Sets `record`'s tooLongSince (0: an answer carries it) and keeps its
    // start in the record's row, so that its wait counts across restarts.
    void MarkUncarriedSince(Lora::FrameApplicationData& record, uint64_t sinceMs);
    // A stored wait start (a database timestamp; empty for none) as a
    // monotonic ms at `nowMs`, wrapped below 0 when it lies before the
    // clock's zero (tooLongSince); 0 for none or an unreadable one (logged).
    static uint64_t UncarriedSinceMs(const std::string& since, uint64_t nowMs);

    // ---- Gateways.

    // The EUI of the gateway that will carry a downlink of `airtimeMs` at
    // `dueTimeMs` (monotonic ms) and `gatewayTime` (a concentrator time, 0
    // when none) on `frequencyHz`: the best gateway when it admits the
    // transmission, else the first entry whose recorded FCnt equals the low
    // 16 bits of `key` and whose gateway admits it; 0 when none does. Class
    // B scheduling passes 0 as `key`.
    uint64_t ReserveGatewaySlot(uint32_t key, uint64_t dueTimeMs, uint64_t gatewayTime, int32_t airtimeMs,
                                uint32_t frequencyHz, uint8_t priority);
    // `gatewayEui` when its gateway admits an answer to a frame it passed on
    // (a class A answer or a join accept) of `airtimeMs` at `dueTimeMs` and
    // `gatewayTime` on `frequencyHz`, else 0. Only that gateway heard the
    // transmission answered, and the window's time is on its counter.
    static uint64_t ReserveAnswerSlot(uint64_t gatewayEui, uint64_t dueTimeMs, uint64_t gatewayTime,
                                      int32_t airtimeMs, uint32_t frequencyHz);
    // The same for a transmission `delayMs` after each gateway's counter now
    // (CounterTimeAfter); `gatewayTime`, when not null, receives the time
    // the chosen gateway was asked for.
    uint64_t ReserveGatewaySlotAfter(uint32_t key, uint64_t dueTimeMs, uint64_t delayMs, int32_t airtimeMs,
                                     uint32_t frequencyHz, uint8_t priority, uint64_t* gatewayTime = nullptr);
    // The concentrator time `delayMs` after `gateway`'s counter now; 0 (sent
    // at once) without a counter reference or within the counter's first
    // SmallestCounterTimeUs, which a gateway would take as past.
    static uint64_t CounterTimeAfter(const Gateway& gateway, uint64_t delayMs);
    // The same at the monotonic time `monotonicMs`.
    static uint64_t CounterTimeAt(const Gateway& gateway, uint64_t monotonicMs);
    static constexpr uint64_t SmallestCounterTimeUs = 2500000;

    // A gateway's concentrator counter now: its last tmst plus the time since
    // it arrived; 0 when the gateway has no counter reference.
    static uint64_t CounterEstimate(const Gateway& gateway);

    // ---- Air order.

    // When a frame handed to `gateway` (may be null) at `handOverMs` for
    // `gatewayTime` (a concentrator time, or GPS ms with `gpsTime`; 0:
    // immediate) goes on the air, in monotonic ms: Gateway::AirStartMs, the
    // one conversion the gateway's slot tests use too; at the hand-over
    // without a gateway.
    static uint64_t AirStartMs(const Gateway* gateway, uint64_t gatewayTime, uint8_t gpsTime, uint64_t handOverMs);
    // The air time of such a frame, `airtimeMs` long, on the gateway
    // `gatewayEui` (on its counter too for a concentrator time).
    static FrameAirTime AirTimeOf(uint64_t gatewayEui, uint64_t handOverMs, uint64_t gatewayTime, uint8_t gpsTime,
                                  int32_t airtimeMs);
    // Whether a frame with `frame`'s times, handed over at its due time,
    // keeps the air order with the frame handed over last and with the
    // device's live bookings (those due before it are handed over first;
    // those more than a hand-over's lateness in the past never are).
    bool KeepsAirOrder(const FrameAirTime& frame) const;

    // ---- MAC commands.

    // The MAC commands a device sent (FOpts of the first copy of an uplink,
    // or a decrypted port-0 payload), read command by command up to `length`
    // bytes: each one updates the controllers and the session and is
    // published as "mac_recv". An unknown CID ends the reading without saving
    // the session; a command cut short by the end ends it normally.
    void ReceiveOption(const Lora::ReceivedFrame& frame, const uint8_t* bytes, uint16_t length);

    // The session-start work of a data uplink while no downlink was sent in
    // the session: device profile, device-time answer, TxParamSetupReq, and
    // the channel-mask batch of the 72-channel plans. A ping-slot periodicity
    // the device announced in this session outlives the profile's.
    void StartSession(const Lora::ReceivedFrame& frame);

    // True while a DlChannelReq, RXParamSetupReq or RXTimingSetupReq waits to
    // be sent: such commands are answered in RX1.
    bool IsReceiveWindowSetupPending() const;

    // Bytes the MAC commands waiting now may take in the next frame: every
    // pending command, and a full FOpts field for the channel commands. A
    // frame's booking counts them, so that it is never shorter than its frame.
    uint32_t MacCommandBytesDue() const;
    // The bytes of the answers the device waits for (LinkCheckAns,
    // PingSlotInfoAns, DeviceTimeAns) that the next answer carries in FOpts
    // beside a payload of `payloadLength` bytes: they go before the payload
    // when the datarate's frame cannot hold both.
    int32_t AnswerBytesBeside(uint16_t payloadLength) const;

    // Asks for a TxParamSetupReq with the next downlink, when the device's
    // region and MAC version know the command.
    void RequestTxParamSetup();
    // True when the device's region and MAC version know TxParamSetupReq: the
    // AS923 family, and AU915 from LoRaWAN 1.0.3 on.
    bool IsTxParamSetupSupported() const;

    // ---- Frame generation and transmission.

    // Builds the data downlink of the due `entry` into heldFrame: header, the
    // pending MAC commands (FOpts, or a port-0 payload), the encrypted head
    // payload and the MIC; or loads a queued join accept. heldFrame is empty
    // afterwards when nothing can be sent at this opportunity.
    //
    // Every command and the payload count toward the datarate's largest
    // frame, and toward what its booked air holds (BookedFrameLimit).
    // Answers the device waits for (LinkCheckAns,
    // DeviceTimeAns, PingSlotInfoAns) go in this frame; the server's own
    // requests take only the room the head payload leaves. A payload that
    // does not fit beside the answers stays queued (FPending set) and the
    // frame goes without it; frameCarriesHead tells which. FPending stands
    // only for records the device's windows carry.
    void GenerateDataFrame(uint64_t gatewayEui, const ScheduledTransmission& entry);

    // Builds the downlink of the due `entry`, sends it as PULL_RESP to the
    // gateway at `address`, stores the downlink record, publishes
    // "packet_sent" (and "mac_sent") for what the frame carries and settles
    // the queue: a record leaves it only when the frame carried it. True
    // when the frame was handed to the forwarder.
    bool TransmitFrame(uint64_t gatewayEui, const sockaddr_in& address, const ScheduledTransmission& entry);

    // Adds the `txpk` member for `frame` sent through `gatewayEui` in
    // `window` to `json`. False, logged, when the gateway is invalid or not
    // in the gateway table (nothing is added).
    bool FormJsonString(uint64_t gatewayEui, const Lora::Frame& frame, Json::Value& json, uint8_t window);

    // ---- Class B, class C and multicast.

    // The device service (time thread): turns changed session settings into
    // pending MAC commands, then plans the queue head's first transmission or
    // retry, or drops it after its retries ("packet_drop" 102) one time-out
    // after its last frame left the air. A head too long for the class B/C
    // datarate is dropped ("packet_drop" 103) without counting as an attempt;
    // a multicast record that no gateway could carry for the group's time-out
    // since its first plan ("packet_drop" 104); a record no answer window
    // carried for TooLongRecordWaitMs ("packet_drop" 103).
    void PrepareDownlink();
    // The earliest monotonic ms at which PrepareDownlink plans, retries or
    // drops the queue head (PlanDueMs, DropDueMs, GroupDropDueMs, the times
    // PrepareDownlink itself goes by) or drops a record too long for the
    // device's windows; 0 when nothing is timed until the queue or the
    // device changes.
    uint64_t NextTimerMs() const;

    // A class A answer (or join accept) planned for the device's last uplink
    // waits to be handed over: the device's flag, while its booking lasts (a
    // firmer booking may have displaced an empty answer). Class B/C plans
    // wait for it.
    bool IsAnswerPending() const;

    // The time thread came too late for the due `entry` (more than
    // ScheduledTransmissionList::MaxLatenessMs: a busy host, a paused
    // process), so no hand-over will take it. IsMissedHeadPlan: whether it
    // holds a plan of the queue head that nothing else would end: a group's
    // turn, or the head's own plan (its class B/C booking, or the class A
    // answer it was planned into) with nothing of this attempt on the air.
    // GiveUpMissedPlan, once the caller has given the entry's air back: a
    // group's turn waits for the air on its gateway again (GiveUpGroupTurn);
    // the head's plan is cleared, so that PrepareDownlink plans the head
    // again, or drops it where its time-outs say so. Nothing else changes.
    bool IsMissedHeadPlan(const ScheduledTransmission& entry) const;
    void GiveUpMissedPlan(const ScheduledTransmission& entry);

    // Plans `record` (the queue head) into a class B ping slot, a class C
    // window or, for a class C multicast group, on each gateway; true when an
    // entry was put on the scheduled-transmission list.
    bool ScheduleClassBcDownlink(Lora::FrameApplicationData& record);

    // ---- Class C multicast turns.
    //
    // A class C group's record is one frame that each gateway of its plan
    // sends in turn, one booking (a turn) per gateway: the first turn handed
    // over builds the frame, the later ones send it again. Every turn ends
    // with "packet_sent" from its gateway or with "packet_drop" 104 naming
    // the gateway (`gweui`) and the record (`id`); so does every heard
    // gateway of the group that found no slot when the record was planned on
    // others. The record leaves the queue when it has no turn left.

    // Whether the due `entry` is a turn of the group record at the queue head.
    bool IsGroupTurn(const ScheduledTransmission& entry) const;
    // The turn `entry` sends nothing. With `waitForAir` (the gateway's air is
    // taken then: the group's own frame is on the air, a firm frame holds
    // the slot, or the time thread came too late) the turn is planned again
    // on its gateway where the air is free; otherwise, or when no slot is
    // found, the gateway is told dropped. False, changing nothing, when
    // `entry` is no group turn.
    bool GiveUpGroupTurn(const ScheduledTransmission& entry, bool waitForAir);

    Device& device;
    // The downlink being built or awaiting its acknowledgement; length 0: none.
    Lora::Frame heldFrame;
    // heldFrame carries the queue head (its payload, or the MAC commands of a
    // port-0 head); a frame without it leaves the head queued.
    bool frameCarriesHead = false;
    // Base64 of the plain application payload of the last built data frame.
    std::string payloadText;
    uint8_t frameIsJoinAccept = 0;
    // Gateway transmit time (tmst µs, or GPS ms with gpsTime); 0 = none.
    uint64_t gatewayTime = 0;
    int32_t queuedRowId = 0;
    uint8_t gpsTime = 0;
    // The last uplink had ADRACKReq set / was confirmed (the answer carries ACK).
    uint8_t adrAckRequested = 0;
    uint8_t uplinkConfirmed = 0;
    // The frame being sent is confirmed / an uplink acknowledged it.
    uint8_t downlinkConfirmed = 0;
    uint8_t ackReceived = 0;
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
    // A vector: a device with nothing queued (most of them) holds no memory
    // for it, and the queue is short enough for inserts at its head.
    std::vector<Lora::FrameApplicationData> appQueue;
    // Retry state: the confirmed frames that carried the head record, and
    // when the current attempt's time-out runs from (its plan, or its class A
    // answer) with its jitter, drawn once when it starts.
    uint64_t lastAttemptMs = 0;
    uint8_t attempts = 0;
    int64_t retryJitterMs = 0;
    uint64_t lastSettingsCheckMs = 0;
    uint32_t retryBackoffMs = InitialRetryBackoffMs;
    // Set by a PingSlotInfoReq, cleared by the next join accept.
    bool pingSlotAnnounced = false;
    // The frame handed to a gateway last.
    FrameAirTime lastFrame;

private:
    // Frame generation steps.
    struct MacRoom;
    void AddMacCommands(MacRoom& room, uint8_t window);
    // Adds one command when it fits; `answer` marks a reply the device waits
    // for, which may take the room of the head payload. Requests leave room
    // for the payload and for the answers still to come.
    bool AddCommand(MacRoom& room, const uint8_t* bytes, uint16_t length, bool answer = false);
    void AddUplinkChannels(MacRoom& room);
    void AddDownlinkChannels(MacRoom& room);
    void AddLinkAdrRequest(MacRoom& room);
    // The LinkADRReq (or channel-mask batch) a frame built now would carry.
    OptionController::Payload LinkAdrRequest() const;
    // An ADR adjustment is due and its request is not one the device refused
    // or left unanswered too often.
    bool IsLinkAdrRequestDue() const;
    // The longest frame the due `entry` through `gatewayEui` (at
    // `downlink`'s modulation, at most `maxFrame` bytes) may be: what its
    // booked air time holds, or, when the head record (with `carryHead`)
    // and the MAC commands due (with `macCommands`) take longer, that length
    // once its gateway admits the longer air and its booking takes it.
    // A frame built for the due `entry` (at `downlink`'s modulation) that
    // takes less air than booked gives the rest back: its booking holds the
    // air it is sent with.
    void KeepBookingToFrame(const ScheduledTransmission& entry, const Lora::DownlinkWindowParameters& downlink);
    int32_t BookedFrameLimit(uint64_t gatewayEui, const ScheduledTransmission& entry,
                             const Lora::DownlinkWindowParameters& downlink, int32_t maxFrame, bool carryHead,
                             bool macCommands);
    // The RXParamSetupReq value (DLsettings, then the RX2 frequency field) of
    // the effective settings; 0 without a channel plan.
    uint32_t RxParamSetupValue() const;

    // Uplink MAC commands.
    void CountLinkCheckCopy(const Lora::ReceivedFrame& frame);
    void GrowUplinkChannels();
    void GrowDownlinkChannels();

    // A transmit time on one gateway: a concentrator time, or GPS ms with
    // `gps`; 0 sends at once.
    struct GatewayTime {
        uint64_t value = 0;
        uint8_t gps = 0;
    };
    // The gateway reservation of every ReserveGatewaySlot form, the time
    // given by `timeFor` for each gateway tried.
    uint64_t ReserveGatewaySlotTimed(uint32_t key, uint64_t dueTimeMs,
                                     const std::function<GatewayTime(const Gateway&)>& timeFor, int32_t airtimeMs,
                                     uint32_t frequencyHz, uint8_t priority);
    // The time of the ping slot at GPS ms `slotGpsMs` on `gateway`: on its
    // counter when it reported both GPS time and a counter, else the GPS time.
    static GatewayTime PingSlotTimeOn(const Gateway& gateway, uint64_t slotGpsMs);

    // Class B/C scheduling.
    // True when `record` is retried on its time-out rather than at the next
    // uplink: a unicast record without a window of its own (rx_wnd 0) of a
    // class C device or of a class B device in class B.
    bool IsRetryTimed(const Lora::FrameApplicationData& record) const;
    // The time-out of an attempt of the head runs from now, its jitter drawn.
    void StartAttempt(uint64_t nowMs);
    // The count of the head's attempts after one more.
    uint8_t NextAttempt() const;
    // A time-out shifted by the current attempt's jitter, never below 0.
    uint64_t JitteredMs(uint64_t timeoutMs) const;
    // Where the drop time-out of the head runs from: the end of the air time
    // of its last frame, or before that is known its plan.
    uint64_t DropTimeOutStartMs(const Lora::FrameApplicationData& head) const;
    // Notes that the confirmed frame just sent for `entry` carried the head
    // and leaves the air at `airEndMs`: one attempt more. A frame outside a
    // class B/C plan (a class A answer) starts the attempt's time-out; a
    // timed record waits for its acknowledgement until the time-out after
    // its frame left the air.
    void NoteHeadSent(const ScheduledTransmission& entry, uint64_t airEndMs);
    // Whether `entry` is the queue head's own plan, not yet carried on the
    // air in this attempt (a data record; a join accept has its own road).
    bool IsHeadPlan(const ScheduledTransmission& entry) const;
    // The due `entry` gets no frame because it would break the air order, or
    // a ping slot's frame would reach the device in its class A windows
    // (`reason` says which, in the log): a plan of the head made for it is
    // made again; a class A answer is lost with the answer flags of its
    // uplink.
    void GiveUpForAirOrder(const ScheduledTransmission& entry, const char* reason);
    // The due `entry` gets no frame (`reason` in the log); a group's turn
    // waits for the air again, a plan of the head made for it is made again.
    void DeferEntry(const ScheduledTransmission& entry, const char* reason);
    // From an uplink's counter time to its receive window `window` (1 or 2).
    uint64_t AnswerWindowOffsetUs(uint8_t window) const;
    // Whether the class A answer `entry` would go out in other windows than
    // those it booked: its gateway's latest reception (`reception`) is
    // another uplink of the device than the one it answers. A copy of that
    // uplink, timed otherwise, is no other uplink.
    bool AnswerWindowMoved(const GatewayReception& reception, const ScheduledTransmission& entry) const;
    // Class B: the first ping slot (in the current beacon period and the
    // next three) clear of the class A windows of the devices the frame
    // is for and admitted by a gateway. A class B group's record keeps off
    // those windows only in its first GroupKeepOffSlots slots after its
    // first plan; then it takes the slot among them that meets the fewest
    // windows, or the first admitted slot after them, and says so.
    bool ScheduleClassB(Lora::FrameApplicationData& record);
    static constexpr size_t GroupKeepOffSlots = 4;
    // One ping slot of the search: its number, its start (monotonic ms) and
    // GPS millisecond, and the class A windows it meets.
    struct PingSlotChance {
        uint32_t slot = 0;
        uint64_t startMs = 0;
        uint64_t gpsMs = 0;
        size_t windows = 0;
    };
    // Books `record` (the queue head) into `chance` on the first gateway that
    // admits it; false when none does.
    bool BookPingSlot(Lora::FrameApplicationData& record, const PingSlotChance& chance, int32_t airtimeMs,
                      uint32_t frequencyHz);
    // A group's record past its keep-off: the slot of `crowded` (those within
    // it that meet windows) meeting the fewest, else the first of `slots`
    // from `next` on that a gateway admits.
    bool BookCrowdedPingSlot(Lora::FrameApplicationData& record, std::vector<PingSlotChance> crowded,
                             const std::vector<PingSlotChance>& slots, size_t next, int32_t airtime,
                             uint32_t frequency);
    // Whether the ping-slot frame of the due `entry`, on the air as `frame`
    // places it (or as early as its gateway's time references allow), is
    // given up at its hand-over for the class A windows of the devices it
    // is for: always for a device's own, for a class B group's only within
    // its keep-off.
    bool IsInListenedWindows(const ScheduledTransmission& entry, const FrameAirTime& frame) const;
    bool ScheduleClassC(Lora::FrameApplicationData& record);
    bool ScheduleMulticast(Lora::FrameApplicationData& record, uint32_t frequency, uint32_t airtimeMs);
    // Class C offsets from now are tried in steps of this, which is also
    // the gap between a group's turns.
    static constexpr uint64_t OffsetStepMs = 250;
    // A class C frame goes on the air this long plus the network lead time
    // after its offset.
    static constexpr uint64_t GatewayDelayExtraMs = 1000;

    // Group turns.
    // A gateway's slot for a turn: handed over `offsetMs` from the search's
    // start, at concentrator time `gatewayTime` (0: at once).
    struct GroupSlot {
        uint64_t dueMs = 0;
        uint64_t offsetMs = 0;
        uint64_t gatewayTime = 0;
    };
    // The first slot on `gateway`, of the offsets TurnOffsets gives, that
    // keeps the air order with a turn's spacing and that the gateway admits.
    std::optional<GroupSlot> FindTurnSlot(Gateway& gateway, int32_t airtimeMs, uint32_t frequencyHz);
    // How long after its hand-over a turn with a counter time goes on the air.
    static uint64_t TurnAirLeadMs();
    // The hand-over offsets from `nowMs` a turn on `gateway` is tried at,
    // ascending: the multicast offsets, and the offset whose air starts the
    // spacing after each live turn of the record leaves the air (also beyond
    // the last multicast offset).
    std::vector<uint64_t> TurnOffsets(const Gateway& gateway, uint64_t nowMs) const;
    // Whether a turn with `frame`'s times keeps the air order (KeepsAirOrder),
    // starts the spacing after the frame handed over last has left the air
    // and keeps it from the record's other turns (IsClearOfGroupTurns).
    bool TurnKeepsAirOrder(const FrameAirTime& frame) const;
    // Whether `frame` is on the air the spacing apart from every live turn
    // of the group, before or after it.
    bool IsClearOfGroupTurns(const FrameAirTime& frame) const;
    // Books the turn of `record` on `gatewayEui` at `slot`.
    void BookGroupTurn(Lora::FrameApplicationData& record, uint64_t gatewayEui, const GroupSlot& slot,
                       int32_t airtimeMs);
    // Plans the head's turn of `entry` again on its gateway; false when
    // the gateway has no slot or the record's turns were planned again
    // MaxGroupTurnsPlannedAgain times already.
    bool PlanGroupTurnAgain(const ScheduledTransmission& entry);
    // "packet_drop" 104 naming `gatewayEui` and the record `recordId`.
    void TellGroupTurnDropped(uint64_t gatewayEui, int32_t recordId);
    // The head's turn just sent its frame; after its last turn the record
    // leaves the queue (EndGroupRecord).
    void NoteGroupTurnSent();
    // The group head has no turn left: it leaves the queue ("cleared" when
    // the queue empties and a turn sent it).
    void EndGroupRecord();
    // A record's turns are planned again at most this many times in all, so
    // that a gateway whose air keeps being taken cannot hold the queue.
    static constexpr uint8_t MaxGroupTurnsPlannedAgain = static_cast<uint8_t>(GatewayCount);
    void CheckSessionUpdates(uint64_t nowMs);
    // Never: no such time until the queue or the device changes.
    static constexpr uint64_t NeverMs = UINT64_MAX;
    // When PrepareDownlink plans `head` (the queue head): its first
    // transmission once the back-off after the last attempt is over, a retry
    // once the attempt's time-out has passed as well; NeverMs when neither
    // is due.
    uint64_t PlanDueMs(const Lora::FrameApplicationData& head) const;
    // Where the time-out of the head's current attempt runs from: its plan,
    // or a second before the hand-over of a plan put further ahead.
    uint64_t AttemptStartMs(const Lora::FrameApplicationData& head) const;
    // When a timed head out of attempts is dropped: one time-out after its
    // last frame; NeverMs for any other head.
    uint64_t DropDueMs(const Lora::FrameApplicationData& head) const;
    // The confirmed head had all its attempts without an acknowledgement: it
    // leaves the queue and the database, "packet_drop" 102 says so.
    void DropUnacknowledgedHead();
    // The record at `index` cannot be sent at the device's datarate (with
    // `besideAnswers`, beside the MAC answers its answers owed): it leaves
    // the queue and the database and "packet_drop" 103 names it.
    void DropTooLongRecord(size_t index, bool besideAnswers = false);
    // A multicast group's wait for a gateway: its class B or class C time-out.
    uint64_t GroupTimeoutMs() const;
    // `head` is a multicast record that no gateway could carry when it was
    // last planned, and nothing of it is planned now.
    bool IsGroupRecordUncarried(const Lora::FrameApplicationData& head) const;
    // When such a head is dropped: the group's time-out after its first
    // plan found no gateway; NeverMs for any other head.
    uint64_t GroupDropDueMs(const Lora::FrameApplicationData& head) const;
    // Drops such a head of the queue (not empty) at GroupDropDueMs
    // ("packet_drop" 104); true when it did.
    bool DropUncarriedGroupRecord(uint64_t nowMs);
    // The head record leaves the queue (RemoveRecord) and its row `rowId`
    // the database.
    void RemoveHead(int32_t rowId);
    // The record at `index` leaves the queue (RemoveRecord) and its row the
    // database.
    void RemoveRecordWithRow(size_t index);
    // A class B/C plan of `record` that is still booked will carry nothing:
    // its bookings leave the scheduled-transmission list (a group's on every
    // gateway).
    void WithdrawPlan(const Lora::FrameApplicationData& record);

    // No frame any more: row id, GPS flag, join-accept flag, gateway time and
    // heldFrame back to none.
    void ResetFrameState();
};

// The log name of a gateway entry's uplink channel: "LC1".."LC7", "FC1" (7),
// "LC9" (8), "ERR" for any other value.
std::string UplinkChannelText(uint16_t channel);
