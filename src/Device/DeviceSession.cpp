/*
 * Holds one device's session state and fills it from one of two sources: configuration and
 * channel-plan defaults for a fresh session, or a stored session row. ToJson writes the fields
 * back out as one JSON object, with hex text for the address and the net id. Configuration and
 * plan frequencies arrive in Hz and are kept as float MHz.
 */
#include "Device/DeviceSession.h"

#include "Device/DeviceConfiguration.h"
#include "Lora/ChannelPlanFactory.h"
#include "Utilities/HexCodec.h"

namespace {

// Converts Hz to MHz through double, then narrows to float; 869525000 becomes about 869.525.
float MhzOf(uint32_t hz) { return static_cast<float>(static_cast<double>(hz) / 1000000.0); }

// Keeps only the low 8 bits: a configured 300 becomes 44, and an absent key reads as 0.
uint8_t LowByte(uint32_t value) { return static_cast<uint8_t>(value & 0xFFu); }

}  // namespace

// The three EUIs start from the value 0.
DeviceSession::DeviceSession() : deveui(uint64_t{0}), joineui(uint64_t{0}), appeui(uint64_t{0}) {}

// Resets the radio, ADR and class B fields of a fresh session; keys, counters, EUIs, tx_power and
// tx_datarate are left as they are.
void DeviceSession::ApplyDefaults() {
    rx1_delay = LowByte(DeviceConfiguration::LoraNumber("rx1Delay"));
    rx1_datarate_offset = LowByte(DeviceConfiguration::LoraNumber("rx1DatarateOffset"));
    rx2_datarate_index = LowByte(DeviceConfiguration::LoraNumber("rx2Datarate"));
    rx2_frequency = MhzOf(DeviceConfiguration::LoraNumber("rx2Frequency"));
    channel_mask.clear();
    uplink_channels.clear();
    downlink_channels.clear();
    redundancy = 1;
    max_duty_cycle = 0;
    downlink_dwell_time = 0;
    uplink_dwell_time = 0;
    ping_slot_periodicity = 0;
    is_class_b = 0;
    multicast = 0;
    adr_ack_limit = 64;
    adr_ack_delay = 32;
    // With a current plan, EIRP and the beacon and ping-slot values come from it; without one,
    // max_eirp is 36 and the rest are zero.
    if (const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan()) {
        max_eirp = static_cast<uint8_t>(plan->MaxTxPower());
        ping_slot_datarate = plan->BeaconDatarate();
        beacon_datarate = plan->BeaconDatarate();
        ping_slot_frequency = MhzOf(plan->PingSlotFrequency());
        beacon_frequency = MhzOf(plan->BeaconFrequency());
    } else {
        max_eirp = 36;
        ping_slot_datarate = 0;
        beacon_datarate = 0;
        ping_slot_frequency = 0.0f;
        beacon_frequency = 0.0f;
    }
}

// Copies the stored session field by field. beacon_datarate is the one field not read from the
// row: it comes from the current plan, or is 0 without one.
void DeviceSession::AssignFromRow(const SessionRow& row) {
    deveui = row.device_eui;
    joineui = row.join_eui;
    appeui = row.app_eui;
    dev_addr = row.dev_addr;
    net_id = row.net_id;
    app_senc_key = row.app_senc_key;
    fnwk_sint_key = row.fnwk_sint_key;
    snwk_sint_key = row.snwk_sint_key;
    nwk_senc_key = row.nwk_senc_key;
    js_enc_key = row.js_enc_key;
    js_int_key = row.js_int_key;
    up_counter = row.up_counter;
    nwk_down_counter = row.nwk_down_counter;
    app_down_counter = row.app_down_counter;
    tx_power = row.tx_power;
    tx_datarate = row.tx_datarate;
    rx1_delay = row.rx1_delay;
    rx1_datarate_offset = row.rx1_datarate_offset;
    rx2_datarate_index = row.rx2_datarate_index;
    rx2_frequency = row.rx2_frequency;
    channel_mask = row.channel_mask;
    redundancy = row.redundancy;
    max_duty_cycle = row.max_duty_cycle;
    downlink_dwell_time = row.downlink_dwell_time;
    uplink_dwell_time = row.uplink_dwell_time;
    max_eirp = row.max_eirp;
    uplink_channels = row.uplink_channels;
    downlink_channels = row.downlink_channels;
    adr_ack_limit = row.adr_ack_limit;
    adr_ack_delay = row.adr_ack_delay;
    ping_slot_periodicity = row.ping_slot_periodicity;
    ping_slot_datarate = row.ping_slot_datarate;
    ping_slot_frequency = row.ping_slot_frequency;
    beacon_frequency = row.beacon_frequency;
    status_battery = row.status_battery;
    status_snr = row.status_snr;
    remote_join = row.remote_join;
    created_at = row.created_at;
    last_seen = row.last_seen;
    is_class_b = row.is_class_b;
    multicast = row.multicast;
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    beacon_datarate = plan != nullptr ? plan->BeaconDatarate() : 0;
}

// Replaces out with a new object, so earlier content is dropped. dev_addr becomes 8 hex digits and
// net_id 6; floats are widened to double, and the three counters are stored as Json::UInt.
void DeviceSession::ToJson(Json::Value& out) const {
    out = Json::Value(Json::objectValue);
    out["dev_addr"] = U64ToHex(dev_addr, 8);
    out["deveui"] = deveui.text;
    out["joineui"] = joineui.text;
    out["appeui"] = appeui.text;
    out["net_id"] = U64ToHex(net_id, 6);
    out["app_senc_key"] = app_senc_key.text;
    out["fnwk_sint_key"] = fnwk_sint_key.text;
    out["snwk_sint_key"] = snwk_sint_key.text;
    out["nwk_senc_key"] = nwk_senc_key.text;
    out["js_enc_key"] = js_enc_key.text;
    out["js_int_key"] = js_int_key.text;
    out["up_counter"] = Json::UInt(up_counter);
    out["nwk_down_counter"] = Json::UInt(nwk_down_counter);
    out["app_down_counter"] = Json::UInt(app_down_counter);
    out["tx_power"] = tx_power;
    out["tx_datarate"] = tx_datarate;
    out["rx1_delay"] = rx1_delay;
    out["rx1_datarate_offset"] = rx1_datarate_offset;
    out["rx2_datarate_index"] = rx2_datarate_index;
    out["rx2_frequency"] = static_cast<double>(rx2_frequency);
    out["channel_mask"] = channel_mask;
    out["redundancy"] = redundancy;
    out["max_duty_cycle"] = max_duty_cycle;
    out["downlink_dwell_time"] = downlink_dwell_time;
    out["uplink_dwell_time"] = uplink_dwell_time;
    out["max_eirp"] = max_eirp;
    out["uplink_channels"] = uplink_channels;
    out["downlink_channels"] = downlink_channels;
    out["adr_ack_limit"] = adr_ack_limit;
    out["adr_ack_delay"] = adr_ack_delay;
    out["ping_slot_periodicity"] = ping_slot_periodicity;
    out["ping_slot_datarate"] = ping_slot_datarate;
    out["ping_slot_frequency"] = static_cast<double>(ping_slot_frequency);
    out["beacon_frequency"] = static_cast<double>(beacon_frequency);
    out["beacon_datarate"] = beacon_datarate;
    out["status_battery"] = status_battery;
    out["status_snr"] = status_snr;
    out["remote_join"] = remote_join;
    out["created_at"] = created_at;
    out["last_seen"] = last_seen;
    out["is_class_b"] = is_class_b;
    out["multicast"] = multicast;
}
