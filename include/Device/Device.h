#pragma once
// One end device that has (or had) a session: its DevAddr, its session, its
// statistics, the id texts of the device and network profile that govern it,
// and the embedded transmit controller that plans and sends its downlinks.
//
// Devices live in the device list (DeviceMemoryList) and are shared: a
// thread that found one keeps it alive (std::shared_ptr) while it works with
// it, also when the device leaves the list meanwhile.
//
// Locking: every member and operation below is guarded by the device lock
// (lock()/unlock(), re-entrant) held by the caller, unless it says otherwise.
// Lock order: a list's mutex is never held while the device lock is taken;
// under the device lock, profile and gateway lookups take their list's mutex
// for the search only.
//
// Settings exist twice: as the session value the device was last told and
// as the effective value it should have, taken from the network profile when
// the profile sets it, else from the configuration's `lora` section (the
// GetProfile* family); the Is*Changed tests compare the two.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include <netinet/in.h>

#include "Device/ClassAWindows.h"
#include "Device/DeviceProfile.h"
#include "Device/DeviceSession.h"
#include "Device/DeviceTransmitController.h"
#include "Device/NetworkProfile.h"
#include "Lora/CypherKey.h"
#include "Lora/DeviceRadioSettings.h"
#include "Lora/EUI.h"
#include "Lora/ReceivedFrame.h"
#include "Utilities/BinarySearchVector.h"
#include "Utilities/DateTime.h"
#include "Vdr/Lock.h"

struct ScheduledTransmission;

struct JoinAcceptBooking;

class Device : public BinarySearchVector::ElementTemplate<uint32_t>, public Lora::DeviceRadioSettings {
public:
    static constexpr size_t ChannelSlots = 16;
    static constexpr uint32_t NoCounter = DeviceSession::NoCounter;

    // One uplink channel: its index, frequency in Hz (0 = none) and datarate
    // range (highest in the upper four bits, lowest in the lower four).
    struct UplinkChannel {
        uint32_t index = 0;
        uint32_t frequency = 0;
        uint8_t datarateRange = 0;
    };
    struct DownlinkChannel {
        uint32_t index = 0;
        uint32_t frequency = 0;
    };

    // A device with the session's identifiers, keys and counters; every radio
    // setting takes its default and the uplink channels the plan's defaults.
    // `ageMs` puts the last uplink that long before now.
    Device(uint32_t devAddr, const Lora::EUI& devEui, const Lora::EUI& joinEui, const Lora::EUI& appEui,
           uint32_t netId, const Lora::CypherKey& nwkSKey, const Lora::CypherKey& appSKey, uint32_t downCounter,
           uint32_t upCounter, uint32_t ageMs, bool active, const DateTime& joinTime,
           const std::string& deviceProfileId, const std::string& networkProfileId);
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void lock() {
        lock_.lock();
        ++lockDepth_;
    }
    // The outermost unlock posts the device's next timer (DeviceTimers).
    void unlock() {
        if (lockDepth_ == 1) PostTimer();
        --lockDepth_;
        lock_.unlock();
    }

    // The last uplink time and the join time become now (a join accept).
    void MarkJoinTime();
    const DateTime& JoinTime() const { return joinTime_; }

    // ---- Session persistence (through the process-wide database; nothing
    // happens while there is none).
    // Writes the whole session and clears the session-update-pending flag;
    // false when the database has no stored session of the device or the
    // write failed (true without a database).
    bool SaveSession();
    void SaveSessionKeys();
    // Writes the network downlink counter and the transmit settings, while active.
    void SaveDownlinkState();
    // Reads the stored session (defaults without a row) and its channel tables.
    void LoadSession();
    // One `end_devices` column of this device; false when it was not written.
    bool UpdateDatabaseField(const std::string& name, const std::string& value);

    // ---- Counters and keys.
    uint32_t GetUplinkCounter() const { return session.up_counter; }
    uint16_t GetUplinkCounterHigh() const { return static_cast<uint16_t>(session.up_counter >> 16); }
    uint32_t GetDownlinkCounter() const { return session.nwk_down_counter; }
    uint32_t GetNetworkDownlinkCounter() const { return session.nwk_down_counter; }
    // Set the uplink counter; stored while active.
    void SetUplinkCounter(uint32_t value);
    void ResetUplinkCounter() { SetUplinkCounter(0); }
    // +1 unless all ones (no session); the downlink state is saved; the new value.
    uint32_t IncrementDownlinkCounter();
    void SetDownlinkCounter(uint32_t value);
    void ResetDownlinkCounter() { SetDownlinkCounter(0); }
    // Ends the session: both counters all ones, in memory and in the database.
    void ExpireSession();
    const Lora::CypherKey& GetNetworkSessionKey() const { return session.fnwk_sint_key; }
    const Lora::CypherKey& GetAppSessionKey() const { return session.app_senc_key; }
    void SetNetworkSessionKey(const uint8_t* sixteenBytes);
    void SetAppSessionKey(const uint8_t* sixteenBytes);
    // The last DevStatusAns: battery byte and margin in dB.
    void SetDeviceStatus(uint8_t battery, int32_t margin);

    // ---- Class and multicast.
    bool IsMulticast() const { return session.multicast == 1 || session.multicast == 2; }
    // Makes the device a class B (1) or class C (2) multicast group; false,
    // changing nothing, for any other class.
    bool SetMulticastClass(uint8_t multicastClass);
    bool IsClassA() const;
    bool IsClassB() const;
    bool IsClassC() const;
    // "A" without a network profile, else the profile's `device_class`.
    std::string GetClassText() const;
    bool IsClassBActive() const { return session.is_class_b != 0; }
    // 0 "1.0", 1 "1.0.2", 2 "1.0.3", 3 "1.0.4", 4 "1.1" from the device
    // profile's `mac_version`; the fallback (0) without a profile or for any
    // other text.
    uint32_t GetMacVersion() const;
    // The MAC version the device has once bound to the device profile `id`
    // (SetDeviceProfile), read without binding it.
    uint32_t MacVersionWithProfile(const std::string& id) const;

    // ---- Profiles (owned by their lists; the device keeps their id texts).
    std::shared_ptr<NetworkProfile> FindNetworkProfile() const;
    std::shared_ptr<DeviceProfile> FindDeviceProfile() const;
    const std::string& NetworkProfileId() const { return networkProfileId_; }
    const std::string& DeviceProfileId() const { return deviceProfileId_; }
    void SetNetworkProfileId(const std::string& id) { networkProfileId_ = id; }
    void SetDeviceProfileId(const std::string& id) { deviceProfileId_ = id; }
    void ClearNetworkProfileId() { networkProfileId_.clear(); }
    void ClearDeviceProfileId() { deviceProfileId_.clear(); }
    // Binds the profile `id`; with `save` and a listed profile, its row id is
    // written to the device's `end_devices` row. Nothing when the bound
    // profile already has that id.
    void SetNetworkProfile(const std::string& id, bool save);
    void SetDeviceProfile(const std::string& id, bool save);
    // Radio defaults, then the device profile's settings (fixed receive
    // settings of a device that does not join, factory-preset channels, duty
    // cycle, EIRP, ping-slot settings). Without a device profile the device
    // stays on the defaults with its profile pending.
    void ApplyDeviceProfile(bool includeExtraChannels);
    bool IsDeviceProfilePending() const { return deviceProfilePending_; }

    // ---- Downlink side.
    // Hands a record to the transmit controller's queue; false when refused.
    bool QueueApplicationData(const Lora::FrameApplicationData& record);
    // Every queued record leaves the queue, and its class B/C plan the
    // gateways (DeviceTransmitController::ClearQueue).
    void ClearQueue();
    // Removes the first queued record with record id `id`, if any, and its
    // class B/C plan (DeviceTransmitController::RemoveQueuedRecord).
    void RemoveQueuedDownlink(int32_t id);
    void AddMulticastGateway(uint64_t gatewayEui);
    void RequestTxParamSetup() override;
    // A due scheduled entry of this device (time thread): sends the downlink
    // through the gateway when one is ready, the gateway's downlink address
    // is known and this node is active. True when a frame was handed to the
    // forwarder (the entry's air is then taken).
    bool TransmitScheduled(uint64_t gatewayEui, const ScheduledTransmission& entry);
    // The answer to an uplink planned as `entry` (RX1 or RX2, not a join
    // accept) reaches its hand-over at `nowMs` only once its window's air time
    // has come: the device can no longer take it, so it is not sent. An
    // uplink that asked for an answer (confirmed, or ADRACKReq) is said
    // unanswered (SayUplinkUnanswered); a record planned in the answer waits
    // for a later window. True when given up; false leaves it to be sent.
    bool GiveUpAnswerPastItsWindow(const ScheduledTransmission& entry, uint64_t nowMs);
    // When the last uplink asked for an answer (confirmed, or ADRACKReq) and
    // its answer planned as `entry` will not go out: a WARNING naming the
    // device, the uplink's FCnt and the window, and pkts_unanswered counted.
    void SayUplinkUnanswered(const ScheduledTransmission& entry, uint64_t nowMs) const;
    bool TransmitOnGateway(uint64_t gatewayEui, const sockaddr_in& address, const ScheduledTransmission& entry);
    // The list service of one device: applies a device profile that has
    // appeared (before the first counted uplink), then prepares class B, C
    // and multicast downlinks.
    void Service();

    // ---- Effective settings (network profile, else configuration).
    uint8_t GetRx1Delay() const { return session.rx1_delay; }
    void SetRx1Delay(uint8_t value) { session.rx1_delay = value; }
    uint8_t GetProfileRx1Delay() const;
    bool IsRx1DelayChanged() const;
    uint8_t GetRx1DatarateOffset() const override { return session.rx1_datarate_offset; }
    void SetRx1DatarateOffset(uint8_t value) { session.rx1_datarate_offset = value; }
    uint8_t GetProfileRx1DatarateOffset() const;
    bool IsRx1DatarateOffsetChanged() const;
    uint8_t GetRx2Datarate() const override { return session.rx2_datarate_index; }
    void SetRx2Datarate(uint8_t value) { session.rx2_datarate_index = value; }
    uint8_t GetProfileRx2Datarate() const;
    bool IsRx2DatarateChanged() const;
    uint32_t GetRx2Frequency() const override { return HzOf(session.rx2_frequency); }
    void SetRx2Frequency(uint32_t hz) { session.rx2_frequency = MhzOf(hz); }
    uint32_t GetProfileRx2Frequency() const;
    float GetProfileRx2FrequencyMhz() const;
    bool IsRx2FrequencyChanged() const;
    uint8_t GetMaxEirp() const { return session.max_eirp; }
    void SetMaxEirp(uint8_t value) { session.max_eirp = value; }
    uint8_t GetProfileMaxEirp() const;
    bool IsMaxEirpChanged() const;
    uint8_t GetDownlinkDwellTime() const { return session.downlink_dwell_time; }
    void SetDownlinkDwellTime(uint8_t value) { session.downlink_dwell_time = value; }
    uint8_t GetProfileDownlinkDwellTime() const;
    bool IsDownlinkDwellTimeChanged() const;
    uint8_t GetUplinkDwellTime() const { return session.uplink_dwell_time; }
    void SetUplinkDwellTime(uint8_t value) { session.uplink_dwell_time = value; }
    uint8_t GetProfileUplinkDwellTime() const;
    bool IsUplinkDwellTimeChanged() const;
    uint8_t GetPingSlotPeriodicity() const { return session.ping_slot_periodicity; }
    void SetPingSlotPeriodicity(uint8_t value) { session.ping_slot_periodicity = value; }
    uint8_t GetProfilePingSlotPeriodicity() const;
    bool IsPingSlotPeriodicityChanged() const;
    uint8_t GetPingSlotDatarate() const override { return session.ping_slot_datarate; }
    void SetPingSlotDatarate(uint8_t value) { session.ping_slot_datarate = value; }
    uint8_t GetProfilePingSlotDatarate() const;
    bool IsPingSlotDatarateChanged() const;
    uint32_t GetPingSlotFrequency() const override { return HzOf(session.ping_slot_frequency); }
    float SetPingSlotFrequency(uint32_t hz) override;
    uint32_t GetProfilePingSlotFrequency() const;
    float GetProfilePingSlotFrequencyMhz() const;
    bool IsPingSlotFrequencyChanged() const;
    uint8_t GetProfileAdrAckLimit() const;
    bool IsAdrAckLimitChanged() const;
    uint8_t GetProfileAdrAckDelay() const;
    bool IsAdrAckDelayChanged() const;
    uint8_t GetRedundancy() const { return session.redundancy; }
    void SetRedundancy(uint8_t value) { session.redundancy = value; }
    uint8_t GetProfileRedundancy() const;
    uint8_t GetMaxDutyCycle() const { return session.max_duty_cycle; }
    void SetMaxDutyCycle(uint8_t value) { session.max_duty_cycle = value; }
    uint8_t GetProfileMaxDutyCycle() const;
    bool IsMaxDutyCycleChanged() const;
    int16_t GetTxPower() const { return session.tx_power; }
    void SetTxPower(int16_t value) { session.tx_power = value; }
    uint8_t GetTxDatarate() const { return session.tx_datarate; }
    void SetTxDatarate(uint8_t value) { session.tx_datarate = value; }
    uint32_t GetBeaconFrequency() const { return HzOf(session.beacon_frequency); }
    void SetBeaconFrequency(uint32_t hz) { session.beacon_frequency = MhzOf(hz); }
    bool IsBeaconFrequencyChanged() const;
    uint8_t GetBeaconDatarate() const { return session.beacon_datarate; }
    void SetBeaconDatarate(uint8_t value) { session.beacon_datarate = value; }

    // Channel texts: fixed-width hex entries (uplink 10 characters: index,
    // frequency as 3 bytes least significant first in 100 Hz, datarate range;
    // downlink 8: index, frequency). The setters store the text and parse it
    // into the tables; an entry whose index is 16 or more is refused (logged)
    // and an entry cut short ends the parse (logged); the entries before it
    // are applied.
    const std::string& GetUplinkChannels() const { return session.uplink_channels; }
    void SetUplinkChannels(const std::string& text);
    std::string GetProfileUplinkChannels() const;
    // False when the plan announces no frequency CFList; a session text that
    // does not start with channel 0 is reset to the plan default (true).
    bool IsUplinkChannelsChanged();
    const std::string& GetDownlinkChannels() const { return session.downlink_channels; }
    void SetDownlinkChannels(const std::string& text);
    std::string GetProfileDownlinkChannels() const;
    bool IsDownlinkChannelsChanged() const;
    // Every uplink slot emptied, then the plan's default channels.
    void ResetUplinkChannels(bool includeExtraChannels);
    const std::array<UplinkChannel, ChannelSlots>& UplinkChannelTable() const { return uplinkChannels_; }
    const std::array<DownlinkChannel, ChannelSlots>& DownlinkChannelTable() const { return downlinkChannels_; }
    // The downlink frequency of the first uplink slot within 1000 Hz of
    // `uplinkHz` whose range covers `datarate`; 0 when none.
    uint32_t FindDownlinkFrequency(uint32_t uplinkHz, uint8_t datarate) const override;

    // 32-bit word `part` of the network profile's channel mask (the 72-channel
    // plans: 0 bytes 6-9, 1 bytes 2-5, 2 bytes 0-1; other plans bytes 0-1);
    // 0 without a mask.
    uint32_t GetProfileChannelMask(uint32_t part) const;
    // Confirmed-downlink waiting times in ms: the network profile's time-out,
    // else the device profile's, else 5000 (class B) or the configured class
    // C time-out.
    uint64_t GetClassBTimeout() const;
    uint64_t GetClassCTimeout() const;
    // Sets the session-update-pending flag when a sent setting differs from
    // its effective value (never clears it); returns the flag.
    bool CheckSessionSettings();
    bool IsSessionUpdatePending() const { return sessionUpdatePending_; }

    // ---- Uplink checks.
    // True when the frame is authentic and its counter acceptable; then (for
    // a frame that is not a duplicate) the uplink counter, last uplink time,
    // duplicate-ready and active flags are updated.
    bool CheckUplink(const Lora::ReceivedFrame& frame, bool isDuplicate);
    // Finds the 32-bit counter of the frame and checks it (strict or lazy).
    bool CheckUplinkCounter(const Lora::ReceivedFrame& frame, bool isDuplicate, uint32_t& counter);
    // Tries the upper counter halves `fromHigh`..`toHigh`.
    bool TryCounterRollover(const Lora::ReceivedFrame& frame, uint16_t fromHigh, uint16_t toHigh, uint32_t& counter,
                            bool strict);
    // The MIC test of one candidate counter; a failure is logged and counted.
    bool CheckUplinkMic(const Lora::ReceivedFrame& frame, uint32_t counter, bool strict);

    // ---- Uplink processing: one data uplink of the locked `device`
    // (counter and MIC check, duplicates, statistics, best gateway, payload
    // decryption in place, MAC commands, the class A answer, database record,
    // event "up").
    static void ProcessUplink(Device& device, Lora::ReceivedFrame& frame);

    // ---- Join accept (Device/JoinAcceptScheduling.cpp): the join accept at
    // the head of the locked `device`'s queue takes the window `booked` for it
    // (BookJoinAccept, Device/JoinAcceptBooking.h, for this device and
    // `frame`, the join request, which becomes marked as a join); starts the
    // new session's counters and publishes "joined" with `remote` (keys from
    // the remote join server).
    static void ScheduleJoinAccept(Device& device, Lora::ReceivedFrame& frame, bool remote,
                                   const JoinAcceptBooking& booked);

    // Lora::DeviceRadioSettings.
    uint32_t GetDevAddr() const override { return key; }
    bool DownlinkDwellTime() const override;

    // Frequencies: kept in MHz (float), exchanged in Hz. A float holds MHz
    // only to some 60 Hz near 900 MHz, so Hz are rounded to the 100 Hz grid
    // that every channel lies on (869.525 MHz must not come back as 869525024).
    static float MhzOf(uint32_t hz) { return static_cast<float>(static_cast<double>(hz) / 1000000.0); }
    static uint32_t HzOf(float mhz) {
        if (!(mhz > 0.0f)) return 0;  // also NaN from a stored row
        const double steps = std::round(static_cast<double>(mhz) * 10000.0);
        if (steps >= 42949672.0) return 0;  // beyond 32-bit Hz: no usable frequency
        return static_cast<uint32_t>(steps) * 100U;
    }

    DeviceSession session;
    DeviceTransmitController transmitController;

    DateTime lastUplinkUtc;        // all zero until the first uplink
    uint64_t lastUplinkGpsMs = 0;  // `tmms` of the last uplink
    uint64_t lastUplinkMs = 0;     // monotonic ms of the last accepted uplink
    // Monotonic ms of the last accepted copy of the latest frame, from any
    // gateway, a repetition by the device included.
    uint64_t lastCopyMs = 0;
    uint64_t creationMs = 0;       // monotonic ms of construction
    bool active = false;           // counters and sessions are written only while set
    bool duplicateReady = false;   // a repeated counter may be a copy of the last frame

    uint32_t pktsUp = 0;
    uint32_t pktsDown = 0;
    uint32_t pkts1st = 0;
    uint32_t pkts2nd = 0;
    uint32_t pktsPing = 0;
    uint32_t dropped = 0;
    uint32_t missedTotal = 0;
    int16_t rssiSamples = 0;
    int16_t rssiMin = 0;
    int16_t rssiMax = 0;
    int16_t rssiAvg = 0;
    int16_t snrSamples = 0;
    int16_t snrMin = 0;
    int16_t snrMax = 0;
    int16_t snrAvg = 0;  // SNR in tenths of dB

    // A class A answer window is open: no class B, C or multicast downlink
    // is planned while set. Set when an uplink's answer or a join accept is
    // planned (an uplink that gets no answer leaves it as it was); cleared by
    // the time thread after the answer.
    bool rxWindowPending = false;
    // The device's class A exchange after its last uplink (ClassAWindows.h).
    ClassAWindows classAWindows;
    // How many class A exchanges of the devices it is for a ping-slot frame
    // of this device on the air from `startMs` to `endMs` (monotonic ms)
    // meets: this device's own (0 or 1), or for a class B group those of
    // the devices in class B.
    size_t ClassAWindowsMet(uint64_t startMs, uint64_t endMs) const;
    // The device accepted new receive-window settings (MAC handling).
    bool settingsConfirmed = false;
    int32_t duplicateCount = 0;  // copies of the current frame after the first
    uint32_t macVersionFallback = 0;
    // When the time thread must service the device next (monotonic ms; 0:
    // nothing timed). Written at the outermost unlock, read by the time
    // thread's sweep without the device lock.
    std::atomic<uint64_t> timerDueMs{0};
    // Set while the time thread's sweep holds the device as due: it looks at
    // the device every tick, so the device does not post its timer.
    std::atomic<bool> timerHeld{false};

private:
    uint32_t MacVersionOf(const std::shared_ptr<DeviceProfile>& profile) const;
    // Sets timerDueMs from the transmit controller and posts it.
    void PostTimer() noexcept;
    void ParseUplinkChannels(const std::string& text);
    void ParseDownlinkChannels(const std::string& text);
    // With reduced updates, whether the uplink counter and packet record are
    // due: every 100th counted uplink, or more than 300 s after the last
    // write. Always true otherwise.
    bool IsCounterWriteDue(uint64_t nowMs) const;
    // Uplink processing steps (Device::ProcessUplink).
    void PlanClassAAnswer(Lora::ReceivedFrame& frame, bool confirmed);
    // The accepted transmission `frame` (any copy of it) opens the device's
    // RX1 and RX2 windows: classAWindows, also noted for the class B groups
    // while the frame says the device is in class B.
    void NoteClassAWindows(const Lora::ReceivedFrame& frame);

    VDR::Lock lock_;
    uint32_t lockDepth_ = 0;
    DateTime joinTime_;
    std::string networkProfileId_;
    std::string deviceProfileId_;
    bool sessionUpdatePending_ = false;
    bool deviceProfilePending_ = false;
    std::array<UplinkChannel, ChannelSlots> uplinkChannels_{};
    std::array<DownlinkChannel, ChannelSlots> downlinkChannels_{};
    // The class B flag this device last wrote to the database; -1: none yet.
    int16_t classBWritten_ = -1;
    // Monotonic ms of the last write of the uplink counter.
    uint64_t counterWrittenMs_ = 0;
};
