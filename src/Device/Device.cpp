/*
 * Holds one end device's session (addresses, keys, counters, channels) together with the ids of
 * its network and device profiles. Persisting methods write through the process database when
 * there is one and otherwise change memory only. Profiles are looked up by id in process-wide
 * lists on every call and read under their own lock. Downlinks pass to transmitController once the
 * gateway's address is resolved.
 */
#include "Device/Device.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Utilities/HexCodec.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// MAC version texts of a device profile and their index.
const char* const MacVersionTexts[] = {"1.0", "1.0.2", "1.0.3", "1.0.4", "1.1"};

// "868.1,868.3" as uplink channel entries 0, 1, ...: index, frequency in 100 Hz
// as 3 bytes least significant first, datarates 0 to 5.
std::string FactoryPresetChannelText(const std::string& frequencies) {
    std::string text;
    uint32_t index = 0;
    size_t start = 0;
    // The `<=` also handles the item after the last comma. Example: "868.1,868.3" gives the
    // entries 0 and 1. 868.1 MHz is 8681000 units, which is 0x847628, so entry 0 is "00", then
    // "287684" (lowest byte first), then "50".
    while (start <= frequencies.size()) {
        size_t end = frequencies.find(',', start);
        if (end == std::string::npos) end = frequencies.size();
        const std::string item = frequencies.substr(start, end - start);
        // Text that strtod cannot read becomes 0 MHz, so an empty string yields one entry with
        // frequency 0.
        const double mhz = std::strtod(item.c_str(), nullptr);
        // Rounded: 868.3 MHz is 8682999.99... units of 100 Hz in binary.
        const auto units = static_cast<uint32_t>(std::lround(mhz * 10000.0));
        const uint8_t bytes[3] = {static_cast<uint8_t>(units & 0xFFu), static_cast<uint8_t>((units >> 8) & 0xFFu),
                                  static_cast<uint8_t>((units >> 16) & 0xFFu)};
        // The index keeps only its low byte. "50" is the datarate range: low nibble 0, high nibble
        // 5, the same form FindDownlinkFrequency decodes.
        text += U64ToHex(index & 0xFFu, 2) + BytesToHex(bytes, 3) + "50";
        ++index;
        // Past the last item, start becomes size + 1, which ends the loop.
        start = end + 1;
    }
    return text;
}

}  // namespace

Device::Device(uint32_t devAddr, const Lora::EUI& devEui, const Lora::EUI& joinEui, const Lora::EUI& appEui,
               uint32_t netId, const Lora::CypherKey& nwkSKey, const Lora::CypherKey& appSKey, uint32_t downCounter,
               uint32_t upCounter, uint32_t ageMs, bool isActive, const DateTime& joinTime,
               const std::string& deviceProfileId, const std::string& networkProfileId)
    : ElementTemplate(devAddr),
      transmitController(*this),
      active(isActive),
      joinTime_(joinTime),
      networkProfileId_(networkProfileId),
      deviceProfileId_(deviceProfileId) {
    const uint64_t now = MonotonicMs();
    // A restored session keeps its age: its last uplink is placed ageMs before now.
    lastUplinkMs = now - ageMs;
    creationMs = now;
    counterWrittenMs_ = now;
    // Defaults come first, so the arguments assigned below overwrite them.
    session.ApplyDefaults();
    session.dev_addr = devAddr;
    session.deveui = devEui;
    session.joineui = joinEui;
    session.appeui = appEui;
    session.net_id = netId;
    session.fnwk_sint_key = Lora::CypherKey(nwkSKey.bytes);
    session.app_senc_key = Lora::CypherKey(appSKey.bytes);
    session.nwk_down_counter = downCounter;
    session.up_counter = upCounter;
    session.status_snr = 0;
    session.status_battery = 0;
    ResetUplinkChannels(false);
    // Every downlink slot starts with its own index and frequency 0.
    for (uint32_t i = 0; i < ChannelSlots; ++i) downlinkChannels_[i] = DownlinkChannel{i, 0};
}

// Shared ownership: the last holder destroys the device, so no other thread
// can hold its lock by then.
Device::~Device() = default;

void Device::MarkJoinTime() {
    lastUplinkMs = MonotonicMs();
    joinTime_.Now();
}

bool Device::SaveSession() {
    // The pending flag is cleared before the write and stays clear even if the write fails.
    // Without a database the save counts as successful.
    sessionUpdatePending_ = false;
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return true;
    Json::Value json;
    session.ToJson(json);
    return db->UpdateSession(json);
}

void Device::SaveSessionKeys() {
    if (ILoraDatabase* db = ProcessDatabase()) db->SaveSessionKeys(key, session.fnwk_sint_key, session.app_senc_key);
}

void Device::SaveDownlinkState() {
    ILoraDatabase* db = ProcessDatabase();
    // Only active devices are written, and only the downlink counter and the transmit datarate and
    // power.
    if (!active || db == nullptr) return;
    Json::Value json(Json::objectValue);
    json["deveui"] = session.deveui.text;
    json["nwk_down_counter"] = Json::UInt(session.nwk_down_counter);
    json["tx_datarate"] = session.tx_datarate;
    json["tx_power"] = session.tx_power;
    db->UpdateSession(json);
}

void Device::LoadSession() {
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return;
    const SessionRow row = db->GetSession(key);
    // Row id -1 means no stored session, so defaults are used. Otherwise the row is applied and
    // its channel texts are parsed into the channel arrays.
    if (row.id == -1) {
        session.ApplyDefaults();
        return;
    }
    session.AssignFromRow(row);
    ParseUplinkChannels(session.uplink_channels);
    ParseDownlinkChannels(session.downlink_channels);
}

bool Device::UpdateDatabaseField(const std::string& name, const std::string& value) {
    ILoraDatabase* db = ProcessDatabase();
    return db != nullptr && db->UpdateDeviceField(key, name, value);
}

void Device::SetUplinkCounter(uint32_t value) {
    session.up_counter = value;
    // Memory is always updated. The database and counterWrittenMs_ are updated only for an active
    // device.
    if (!active) return;
    if (ILoraDatabase* db = ProcessDatabase()) db->SetUplinkCounter(key, value);
    counterWrittenMs_ = MonotonicMs();
}

uint32_t Device::IncrementDownlinkCounter() {
    // The NoCounter marker is never incremented. The result is saved and returned either way.
    if (session.nwk_down_counter != NoCounter) ++session.nwk_down_counter;
    SaveDownlinkState();
    return session.nwk_down_counter;
}

void Device::SetDownlinkCounter(uint32_t value) {
    session.nwk_down_counter = value;
    SaveDownlinkState();
}

// Unlike SetUplinkCounter, this writes both counters to the database whether or not the device is
// active.
void Device::ExpireSession() {
    session.up_counter = NoCounter;
    session.nwk_down_counter = NoCounter;
    if (ILoraDatabase* db = ProcessDatabase()) {
        db->SetDownlinkCounter(key, NoCounter);
        db->SetUplinkCounter(key, NoCounter);
    }
}

void Device::SetNetworkSessionKey(const uint8_t* sixteenBytes) { session.fnwk_sint_key = Lora::CypherKey(sixteenBytes); }

void Device::SetAppSessionKey(const uint8_t* sixteenBytes) { session.app_senc_key = Lora::CypherKey(sixteenBytes); }

void Device::SetDeviceStatus(uint8_t battery, int32_t margin) {
    session.status_battery = battery;
    // The margin is kept in tenths: margin 7 is stored as 70.
    session.status_snr = static_cast<int16_t>(margin * 10);
}

// Multicast 1 makes the device class B and 2 class C, as IsClassB and IsClassC read it. Any other
// value is refused and changes nothing.
bool Device::SetMulticastClass(uint8_t multicastClass) {
    if (multicastClass != 1 && multicastClass != 2) return false;
    session.multicast = multicastClass;
    session.is_class_b = multicastClass == 1 ? 1 : 0;
    session.up_counter = 1;
    return true;
}

// Without a network profile the class is "A". The class text is read under the profile's lock.
std::string Device::GetClassText() const {
    std::shared_ptr<NetworkProfile> profile = FindNetworkProfile();
    if (!profile) return "A";
    std::lock_guard<NetworkProfile> guard(*profile);
    return profile->device_class;
}

// Multicast does not count here. IsClassB and IsClassC test it before the profile.
bool Device::IsClassA() const {
    if (!FindNetworkProfile()) return true;
    return GetClassText() == "A";
}

bool Device::IsClassB() const {
    if (session.multicast == 1) return true;
    if (!FindNetworkProfile()) return false;
    return GetClassText() == "B";
}

bool Device::IsClassC() const {
    if (session.multicast == 2) return true;
    if (!FindNetworkProfile()) return false;
    return GetClassText() == "C";
}

uint32_t Device::GetMacVersion() const { return MacVersionOf(FindDeviceProfile()); }

uint32_t Device::MacVersionWithProfile(const std::string& id) const { return MacVersionOf(DeviceProfiles().Find(id)); }

// The version's position in MacVersionTexts, e.g. "1.0.3" gives 2. A missing profile or an unknown
// text gives macVersionFallback.
uint32_t Device::MacVersionOf(const std::shared_ptr<DeviceProfile>& profile) const {
    if (!profile) return macVersionFallback;
    std::string version;
    {
        std::lock_guard<DeviceProfile> guard(*profile);
        version = profile->mac_version;
    }
    for (uint32_t index = 0; index < sizeof MacVersionTexts / sizeof MacVersionTexts[0]; ++index) {
        if (version == MacVersionTexts[index]) return index;
    }
    return macVersionFallback;
}

std::shared_ptr<NetworkProfile> Device::FindNetworkProfile() const { return NetworkProfiles().Find(networkProfileId_); }

std::shared_ptr<DeviceProfile> Device::FindDeviceProfile() const { return DeviceProfiles().Find(deviceProfileId_); }

void Device::SetNetworkProfile(const std::string& id, bool save) {
    std::shared_ptr<NetworkProfile> current = FindNetworkProfile();
    // Nothing changes when the current profile's key already equals id. The database is written
    // only when the new profile exists and save is set, with the profile's row id stored as
    // unsigned decimal text.
    if (current && current->key == id) return;
    networkProfileId_ = id;
    std::shared_ptr<NetworkProfile> found = FindNetworkProfile();
    if (!found || !save) return;
    int32_t rowId = 0;
    {
        std::lock_guard<NetworkProfile> guard(*found);
        rowId = found->id;
    }
    UpdateDatabaseField("network_profile_id", std::to_string(static_cast<uint32_t>(rowId)));
}

void Device::SetDeviceProfile(const std::string& id, bool save) {
    std::shared_ptr<DeviceProfile> current = FindDeviceProfile();
    // Same steps as SetNetworkProfile, for the device profile and its database field.
    if (current && current->key == id) return;
    deviceProfileId_ = id;
    std::shared_ptr<DeviceProfile> found = FindDeviceProfile();
    if (!found || !save) return;
    int32_t rowId = 0;
    {
        std::lock_guard<DeviceProfile> guard(*found);
        rowId = found->id;
    }
    UpdateDatabaseField("device_profile_id", std::to_string(static_cast<uint32_t>(rowId)));
}

void Device::ApplyDeviceProfile(bool includeExtraChannels) {
    // Defaults and channels are reset before the profile is read. Without a profile the device is
    // marked pending, and Service retries later.
    session.ApplyDefaults();
    ResetUplinkChannels(includeExtraChannels);
    for (uint32_t i = 0; i < ChannelSlots; ++i) downlinkChannels_[i] = DownlinkChannel{i, 0};
    std::shared_ptr<DeviceProfile> found = FindDeviceProfile();
    if (!found) {
        deviceProfilePending_ = true;
        return;
    }
    std::unique_lock<DeviceProfile> guard(*found);
    const DeviceProfile& profile = *found;
    // RX settings are taken only from profiles without join support, and ping-slot settings only
    // from profiles that support class B.
    if (!profile.supports_join) {
        if (profile.rx1_delay.IsSet()) session.rx1_delay = profile.rx1_delay.value;
        if (profile.rx1_datarate_offset.IsSet()) session.rx1_datarate_offset = profile.rx1_datarate_offset.value;
        if (profile.rx2_datarate_index.IsSet()) session.rx2_datarate_index = profile.rx2_datarate_index.value;
        if (profile.rx2_frequency.IsSet()) session.rx2_frequency = profile.rx2_frequency.value;
    }
    if (profile.max_duty_cycle.IsSet()) session.max_duty_cycle = profile.max_duty_cycle.value;
    if (profile.max_eirp.IsSet()) session.max_eirp = profile.max_eirp.value;
    if (profile.supports_class_b) {
        if (profile.ping_slot_periodicity.IsSet()) session.ping_slot_periodicity = profile.ping_slot_periodicity.value;
        if (profile.ping_slot_datarate.IsSet()) session.ping_slot_datarate = profile.ping_slot_datarate.value;
        if (profile.ping_slot_frequency.IsSet()) session.ping_slot_frequency = profile.ping_slot_frequency.value;
    }
    // The presets are copied so the text can still be used after the profile lock is released
    // below.
    const std::string presets = profile.factory_preset_freqs;
    guard.unlock();
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    // Preset channels apply only under a channel plan that uses a frequency CFList.
    if (!presets.empty() && plan != nullptr && plan->UsesFrequencyCfList()) {
        SetUplinkChannels(FactoryPresetChannelText(presets));
    }
    deviceProfilePending_ = false;
}

bool Device::QueueApplicationData(const Lora::FrameApplicationData& record) {
    return transmitController.QueueApplicationData(record);
}

void Device::ClearQueue() { transmitController.ClearQueue(); }

void Device::RemoveQueuedDownlink(int32_t id) { transmitController.RemoveQueuedRecord(id); }

void Device::AddMulticastGateway(uint64_t gatewayEui) { transmitController.bestGateway.AddGateway(gatewayEui); }

void Device::RequestTxParamSetup() { transmitController.RequestTxParamSetup(); }

bool Device::TransmitScheduled(uint64_t gatewayEui, const ScheduledTransmission& entry) {
    // The ADR counter advances on every call, even when the frame is not yet ready.
    transmitController.TickAdrCounter();
    if (!transmitController.IsFrameReadyToTransmit(entry)) return false;
    sockaddr_in address{};
    {
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        address = Gateways().GetAddress(gatewayEui);
    }
    // Port 0 means the gateway's pull address is unknown. The entry gives up its group turn, or
    // else the frame is unscheduled.
    if (address.sin_port == 0) {
        LOG_DEBUG("GW:%s| Pull port unknown, cannot transmit", U64ToHex(gatewayEui, 16, '-').c_str());
        if (!transmitController.GiveUpGroupTurn(entry, false)) transmitController.UnscheduleFrame();
        return false;
    }
    return NodeRole::IsActive() && TransmitOnGateway(gatewayEui, address, entry);
}

bool Device::GiveUpAnswerPastItsWindow(const ScheduledTransmission& entry, uint64_t nowMs) {
    const auto& queue = transmitController.appQueue;
    // Only RX1 and RX2 answers are given up, never while a join accept heads the queue, and only
    // once now has reached the due time plus NetworkLeadTimeMs.
    if ((entry.window != Lora::WindowRx1 && entry.window != Lora::WindowRx2) ||
        (!queue.empty() && queue.front().isJoinAccept != 0) || nowMs < entry.dueTimeMs + NetworkLeadTimeMs)
        return false;
    SayUplinkUnanswered(entry, nowMs);
    transmitController.UnscheduleFrame();
    return true;
}

void Device::SayUplinkUnanswered(const ScheduledTransmission& entry, uint64_t nowMs) const {
    // Logged and counted only when the uplink asked for an answer, either as confirmed or as an
    // ADR ack request. Lateness never goes below 0.
    if (transmitController.uplinkConfirmed == 0 && transmitController.adrAckRequested == 0) return;
    LOG_WARNING("ED:%s|SCHED-FAIL|Uplink FCnt %u not answered: its RX%d answer came to its hand-over %llu ms late",
                session.deveui.text.c_str(), static_cast<unsigned>(session.up_counter), static_cast<int>(entry.window),
                static_cast<unsigned long long>(nowMs > entry.dueTimeMs ? nowMs - entry.dueTimeMs : 0));
    ++networkStatistics.pkts_unanswered;
}

bool Device::TransmitOnGateway(uint64_t gatewayEui, const sockaddr_in& address, const ScheduledTransmission& entry) {
    // Windows 1, 2 and 3 each have their own counters; every transmission counts in pktsDown.
    switch (entry.window) {
        case 1:
            ++pkts1st;
            ++networkStatistics.tx_1st_wnd;
            break;
        case 2:
            ++pkts2nd;
            ++networkStatistics.tx_2nd_wnd;
            break;
        case 3:
            ++pktsPing;
            ++networkStatistics.tx_ping_slot;
            break;
        default:
            break;
    }
    ++pktsDown;
    return transmitController.TransmitFrame(gatewayEui, address, entry);
}

void Device::Service() {
    // A pending profile is retried only while up_counter is 0.
    if (deviceProfilePending_ && session.up_counter == 0 && FindDeviceProfile()) ApplyDeviceProfile(false);
    transmitController.PrepareDownlink();
}

uint32_t Device::FindDownlinkFrequency(uint32_t uplinkHz, uint8_t datarate) const {
    for (size_t slot = 0; slot < ChannelSlots; ++slot) {
        const UplinkChannel& channel = uplinkChannels_[slot];
        const uint32_t distance =
            channel.frequency > uplinkHz ? channel.frequency - uplinkHz : uplinkHz - channel.frequency;
        const uint8_t lowest = channel.datarateRange & 0x0Fu;
        const uint8_t highest = static_cast<uint8_t>(channel.datarateRange >> 4);
        // The first uplink slot within 1000 Hz whose datarate range covers `datarate` gives the
        // downlink frequency of the same slot. Range 0x50 covers datarates 0 to 5. The result is 0
        // when no slot matches.
        if (distance < 1000 && lowest <= datarate && datarate <= highest) return downlinkChannels_[slot].frequency;
    }
    return 0;
}
