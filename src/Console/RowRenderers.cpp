/*
 * Turns database rows of each kind into JSON objects for the console listings and lookups. Each
 * RowToJson replaces its out value with an empty object, fills a fixed set of members and returns
 * out, so a call can be passed straight to a writer, as QueueList does. Shared helpers widen
 * numbers, turn unset optional members into JSON null and write addresses and counters as hex
 * text. PacketMembers fills the members common to the three packet kinds, and each packet renderer
 * adds its own members after it.
 */
#include "Console/RowRenderers.h"

#include "Utilities/HexCodec.h"

namespace Console {

namespace {

// Widens a row member to the JSON number of its kind: 8- and 16-bit members
// and signed ones to int, unsigned 32-bit ones to uint, floats to double.
Json::Value Number(uint8_t value) { return Json::Value(static_cast<int32_t>(value)); }
// The overload is picked by the member's exact type, and signed values keep their sign, so an
// int16_t of -5 gives -5.
Json::Value Number(int16_t value) { return Json::Value(static_cast<int32_t>(value)); }
Json::Value Number(uint16_t value) { return Json::Value(static_cast<int32_t>(value)); }
Json::Value Number(int32_t value) { return Json::Value(value); }
Json::Value Number(uint32_t value) { return Json::Value(value); }
// Floats such as an SNR are widened to double, so the JSON number carries the float's exact value.
Json::Value Number(float value) { return Json::Value(static_cast<double>(value)); }

// An unset member gives JSON null, and a set one goes through the Number overload for T.
template <typename T>
Json::Value Nullable(const OptionalField<T>& field) {
    return field.IsSet() ? Number(field.value) : Json::Value();
}

// A 32-bit member shown as unsigned (4294967295, never -1).
Json::Value NullableUnsigned(const OptionalField<int32_t>& field) {
    // A stored -1 is written as 4294967295.
    return field.IsSet() ? Json::Value(static_cast<uint32_t>(field.value)) : Json::Value();
}

// digits is the width passed to U64ToHex: 8 for a device address, 2 for the control byte and 6 for
// a net id.
Json::Value Hex(uint64_t value, uint32_t digits) { return Json::Value(U64ToHex(value, digits)); }

// The timestamp is kept at its full 64 bits as a JSON unsigned integer.
Json::Value Tmst(uint64_t value) { return Json::Value(static_cast<Json::UInt64>(value)); }

// Message types of uplinks: join request, unconfirmed and confirmed data up.
bool IsUplinkType(uint8_t messageType) { return messageType == 0 || messageType == 2 || messageType == 4; }

// The members every packet listing shares.
void PacketMembers(Json::Value& out, const PacketFields& row) {
    out["gweui"] = row.gateway_eui.text;
    out["appeui"] = row.app_eui.text;
    out["deveui"] = row.device_eui.text;
    out["frequency"] = Number(row.frequency);
    out["datarate"] = row.datarate;
    out["coderate"] = row.coderate;
    // Address, control and counter are written as hex text; the rest are numbers or stored text.
    out["dev_addr"] = Hex(row.dev_addr, 8);
    out["control"] = Hex(row.control, 2);
    out["counter"] = Hex(row.counter, 8);
    out["data_size"] = Number(row.data_size);
    out["tmst"] = Tmst(row.tmst);
    out["major_version"] = Number(row.major_version);
    out["message_type"] = Number(row.message_type);
    out["port"] = Number(row.port);
    out["mic"] = row.mic;
    out["commands"] = row.commands;
    out["data"] = row.data;
    out["created_at"] = row.created_at;
}

}  // namespace

// Any earlier content of out is dropped. adr_min_dr and adr_max_dr are written under the keys
// adr_min and adr_max.
Json::Value& NetworkProfileRowToJson(Json::Value& out, const NetworkProfileRow& row) {
    out = Json::Value(Json::objectValue);
    out["id"] = static_cast<uint32_t>(row.id);
    out["network_profile_uuid"] = row.network_profile_uuid;
    out["network_profile_id"] = row.network_profile_id;
    out["rx1_delay"] = Nullable(row.rx1_delay);
    out["rx1_datarate_offset"] = Nullable(row.rx1_datarate_offset);
    out["rx2_datarate_index"] = Nullable(row.rx2_datarate_index);
    out["rx2_frequency"] = Nullable(row.rx2_frequency);
    out["channel_mask"] = row.channel_mask;
    out["redundancy"] = Nullable(row.redundancy);
    out["max_duty_cycle"] = Nullable(row.max_duty_cycle);
    out["downlink_dwell_time"] = Nullable(row.downlink_dwell_time);
    out["uplink_dwell_time"] = Nullable(row.uplink_dwell_time);
    out["max_eirp"] = Nullable(row.max_eirp);
    out["uplink_channels"] = row.uplink_channels;
    out["downlink_channels"] = row.downlink_channels;
    out["adr_ack_limit"] = Nullable(row.adr_ack_limit);
    out["adr_ack_delay"] = Nullable(row.adr_ack_delay);
    out["ping_slot_periodicity"] = Nullable(row.ping_slot_periodicity);
    out["ping_slot_datarate"] = Nullable(row.ping_slot_datarate);
    out["ping_slot_frequency"] = Nullable(row.ping_slot_frequency);
    out["device_class"] = row.device_class;
    out["class_b_timeout"] = Nullable(row.class_b_timeout);
    out["class_c_timeout"] = Nullable(row.class_c_timeout);
    out["adr_step"] = Nullable(row.adr_step);
    // Key names differ from member names here and in AdrPolicyRowToJson, and the listings read
    // these keys.
    out["adr_min"] = Nullable(row.adr_min_dr);
    out["adr_max"] = Nullable(row.adr_max_dr);
    out["created_at"] = row.created_at;
    out["updated_at"] = row.updated_at;
    return out;
}

Json::Value& ApplicationNetworkRowToJson(Json::Value& out, const ApplicationNetworkRow& row) {
    out = Json::Value(Json::objectValue);
    out["id"] = static_cast<uint32_t>(row.id);
    out["app_net_id"] = row.app_net_id;
    out["app_net_uuid"] = row.app_net_uuid;
    out["eui"] = row.eui.text;
    out["url"] = row.url;
    out["options"] = row.options;
    out["created_at"] = row.created_at;
    out["updated_at"] = row.updated_at;
    return out;
}

Json::Value& AdrPolicyRowToJson(Json::Value& out, const AdrPolicyRow& row) {
    out = Json::Value(Json::objectValue);
    out["id"] = static_cast<uint32_t>(row.id);
    out["adr_policy_uuid"] = row.adr_policy_uuid;
    out["adr_policy_id"] = row.adr_policy_id;
    out["type"] = row.type;
    out["limit_type"] = row.limit_type;
    out["limit_values"] = row.limit_values;
    out["adr_ack_limit_type"] = row.adr_ack_limit_type;
    out["adr_ack_limit_value"] = row.adr_ack_limit_value;
    // The step is cut to its low 16 bits before widening, so a stored -1 is written as 65535,
    // while the table listing's NullableCell shows it as -1.
    out["adr_step"] = row.adr_step.IsSet() ? Json::Value(static_cast<int32_t>(static_cast<uint16_t>(row.adr_step.value)))
                                           : Json::Value();
    out["adr_min"] = Nullable(row.adr_min_dr);
    out["adr_max"] = Nullable(row.adr_max_dr);
    out["created_at"] = row.created_at;
    out["updated_at"] = row.updated_at;
    return out;
}

Json::Value& DeviceProfileRowToJson(Json::Value& out, const DeviceProfileRow& row) {
    out = Json::Value(Json::objectValue);
    out["id"] = static_cast<uint32_t>(row.id);
    out["device_profile_uuid"] = row.device_profile_uuid;
    out["device_profile_id"] = row.device_profile_id;
    out["rx1_delay"] = Nullable(row.rx1_delay);
    out["rx1_datarate_offset"] = Nullable(row.rx1_datarate_offset);
    out["rx2_datarate_index"] = Nullable(row.rx2_datarate_index);
    out["rx2_frequency"] = Nullable(row.rx2_frequency);
    out["supports_join"] = row.supports_join;
    out["factory_preset_freqs"] = row.factory_preset_freqs;
    out["max_duty_cycle"] = Nullable(row.max_duty_cycle);
    out["rf_region"] = row.rf_region;
    out["max_eirp"] = Nullable(row.max_eirp);
    out["supports_32bit_f_cnt"] = row.supports_32bit_f_cnt;
    out["mac_version"] = row.mac_version;
    out["reg_params_revision"] = row.reg_params_revision;
    out["supports_class_b"] = row.supports_class_b;
    // Both timeouts go through NullableUnsigned, so they are never negative in the JSON.
    out["class_b_timeout"] = NullableUnsigned(row.class_b_timeout);
    out["ping_slot_periodicity"] = Nullable(row.ping_slot_periodicity);
    out["ping_slot_datarate"] = Nullable(row.ping_slot_datarate);
    out["ping_slot_frequency"] = Nullable(row.ping_slot_frequency);
    out["supports_class_c"] = row.supports_class_c;
    out["class_c_timeout"] = NullableUnsigned(row.class_c_timeout);
    out["created_at"] = row.created_at;
    out["updated_at"] = row.updated_at;
    return out;
}

// Optional profile ids become null when unset.
Json::Value& DeviceRowToJson(Json::Value& out, const DeviceRow& row) {
    out = Json::Value(Json::objectValue);
    out["deveui"] = row.device_eui.text;
    out["serial_number"] = row.serial_number;
    out["product_id"] = row.product_id;
    out["hardware_version"] = row.hardware_version;
    out["firmware_version"] = row.firmware_version;
    out["name"] = row.name;
    out["tags"] = row.tags;
    out["device_profile_id"] = Nullable(row.device_profile_id);
    out["device_profile_updated_at"] = row.device_profile_updated_at;
    out["network_profile_id"] = Nullable(row.network_profile_id);
    out["network_profile_updated_at"] = row.network_profile_updated_at;
    out["class"] = row.class_;
    // The rejoin count and both nonces are cast to int32_t, so they come out as signed JSON
    // integers.
    out["rejoin_count"] = static_cast<int32_t>(row.rejoin_count);
    out["created_at"] = row.created_at;
    out["last_seen"] = row.last_seen;
    out["last_nonce"] = static_cast<int32_t>(row.last_nonce);
    out["last_app_nonce"] = static_cast<int32_t>(row.last_app_nonce);
    return out;
}

// Every member is always present, since none of these session members is optional. The net id is
// written as 6 hex digits and the address as 8.
Json::Value& SessionRowToJson(Json::Value& out, const SessionRow& row) {
    out = Json::Value(Json::objectValue);
    out["dev_addr"] = Hex(row.dev_addr, 8);
    out["deveui"] = row.device_eui.text;
    out["joineui"] = row.join_eui.text;
    out["appeui"] = row.app_eui.text;
    out["net_id"] = Hex(row.net_id, 6);
    out["app_senc_key"] = row.app_senc_key.text;
    out["fnwk_sint_key"] = row.fnwk_sint_key.text;
    out["snwk_sint_key"] = row.snwk_sint_key.text;
    out["nwk_senc_key"] = row.nwk_senc_key.text;
    out["js_enc_key"] = row.js_enc_key.text;
    out["js_int_key"] = row.js_int_key.text;
    out["up_counter"] = row.up_counter;
    out["nwk_down_counter"] = row.nwk_down_counter;
    out["app_down_counter"] = row.app_down_counter;
    out["tx_power"] = Number(row.tx_power);
    out["tx_datarate"] = Number(row.tx_datarate);
    out["rx1_delay"] = Number(row.rx1_delay);
    out["rx1_datarate_offset"] = Number(row.rx1_datarate_offset);
    out["rx2_datarate_index"] = Number(row.rx2_datarate_index);
    out["rx2_frequency"] = Number(row.rx2_frequency);
    out["channel_mask"] = row.channel_mask;
    out["redundancy"] = Number(row.redundancy);
    out["max_duty_cycle"] = Number(row.max_duty_cycle);
    out["downlink_dwell_time"] = Number(row.downlink_dwell_time);
    out["uplink_dwell_time"] = Number(row.uplink_dwell_time);
    out["max_eirp"] = Number(row.max_eirp);
    out["uplink_channels"] = row.uplink_channels;
    out["downlink_channels"] = row.downlink_channels;
    out["adr_ack_limit"] = Number(row.adr_ack_limit);
    out["adr_ack_delay"] = Number(row.adr_ack_delay);
    out["ping_slot_periodicity"] = Number(row.ping_slot_periodicity);
    out["ping_slot_datarate"] = Number(row.ping_slot_datarate);
    out["ping_slot_frequency"] = Number(row.ping_slot_frequency);
    out["beacon_frequency"] = Number(row.beacon_frequency);
    out["status_battery"] = Number(row.status_battery);
    out["status_snr"] = Number(row.status_snr);
    out["remote_join"] = row.remote_join;
    out["created_at"] = row.created_at;
    out["last_seen"] = row.last_seen;
    out["is_class_b"] = Number(row.is_class_b);
    out["multicast"] = Number(row.multicast);
    return out;
}

Json::Value& JoinRequestRowToJson(Json::Value& out, const JoinRequestRow& row) {
    out = Json::Value(Json::objectValue);
    out["gweui"] = row.gateway_eui.text;
    // The join EUI, nonce, MIC, RSSI and SNR are written only when direction is exactly "up";
    // otherwise the members are absent rather than null.
    if (row.direction == "up") {
        out["joineui"] = row.join_eui.text;
        out["nonce"] = Number(row.dev_nonce);
        out["mic"] = row.mic;
        out["rssi"] = row.rssi;
        out["snr"] = Number(row.snr);
    }
    out["deveui"] = row.device_eui.text;
    out["tmst"] = Tmst(row.tmst);
    out["frequency"] = Number(row.frequency);
    out["datarate"] = row.datarate;
    out["trx_time"] = row.trx_time;
    out["direction"] = row.direction;
    out["data"] = row.data;
    return out;
}

// Adds to the shared packet members the RSSI, SNR, transmit time and direction.
Json::Value& PacketRowToJson(Json::Value& out, const PacketRow& row) {
    out = Json::Value(Json::objectValue);
    PacketMembers(out, row);
    // RSSI and SNR are null for non-uplink message types; for example, message_type 3 gives null
    // for both.
    const bool uplink = IsUplinkType(row.message_type);
    out["rssi"] = uplink ? Json::Value(row.rssi) : Json::Value();
    out["snr"] = uplink ? Number(row.snr) : Json::Value();
    // The row's time is written under the key trx_time.
    out["trx_time"] = row.time;
    out["direction"] = row.direction;
    return out;
}

Json::Value& UplinkPacketRowToJson(Json::Value& out, const UplinkPacketRow& row) {
    out = Json::Value(Json::objectValue);
    PacketMembers(out, row);
    out["channel"] = Number(row.channel);
    out["rf_chain"] = Number(row.rf_chain);
    out["modulation"] = row.modulation;
    out["rssi"] = row.rssi;
    out["snr"] = Number(row.snr);
    // size repeats data_size under a second key.
    out["size"] = Number(row.data_size);
    out["rx_time"] = row.rx_time;
    return out;
}

// Adds the radio chain, modulation, size, transmit time, receive window and both acknowledgement
// flags.
Json::Value& DownlinkPacketRowToJson(Json::Value& out, const DownlinkPacketRow& row) {
    out = Json::Value(Json::objectValue);
    PacketMembers(out, row);
    out["rf_chain"] = Number(row.rf_chain);
    out["modulation"] = row.modulation;
    out["size"] = Number(row.data_size);
    out["tx_time"] = row.tx_time;
    out["rx_window"] = Number(row.rx_window);
    out["rx_ack_received"] = row.rx_ack_received;
    out["tx_ack_received"] = row.tx_ack_received;
    return out;
}

// The id is written as uint32_t, and the payload as the stored base64 text that QueueAdd
// re-encoded.
Json::Value& DownlinkQueueRowToJson(Json::Value& out, const DownlinkQueueRow& row) {
    out = Json::Value(Json::objectValue);
    out["id"] = static_cast<uint32_t>(row.id);
    out["deveui"] = row.device_eui.text;
    out["data_size"] = Number(row.data_size);
    out["port"] = Number(row.port);
    out["data"] = row.data;
    out["priority"] = Number(row.priority);
    out["ack"] = row.ack;
    out["rx_window"] = Number(row.rx_window);
    out["retry_max"] = Number(row.retry_max);
    out["retry_count"] = Number(row.retry_count);
    out["created_at"] = row.created_at;
    return out;
}

}  // namespace Console
