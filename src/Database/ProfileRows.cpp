/*
 * Fills the device and network profile row records from a reader, reading column i into the member
 * named at position i of the record's Select text. Strings are copied as stored, booleans go
 * through Flag and numeric options go through Optional. The Select text and the indices here must
 * therefore change together.
 */
#include "Database/ProfileRows.h"

#include "Database/RowReading.h"

using namespace RowReading;

const char* const DeviceProfileRow::Select =
    "SELECT  id, device_profile_id, device_profile_uuid, supports_class_b, class_b_timeout, ping_slot_periodicity,  "
    "ping_slot_datarate, ping_slot_frequency, supports_class_c, class_c_timeout,  mac_version, reg_params_revision, "
    "rx1_delay, rx1_datarate_offset, rx2_datarate_index,  rx2_frequency, factory_preset_freqs, max_eirp, "
    "max_duty_cycle, supports_join, rf_region,  supports_32bit_f_cnt, created_at, updated_at  FROM device_profiles";

const char* const NetworkProfileRow::Select =
    "SELECT  id, network_profile_id, network_profile_uuid, rx1_delay, rx1_datarate_offset, rx2_datarate_index,  "
    "rx2_frequency, channel_mask, redundancy, max_duty_cycle, downlink_dwell_time, uplink_dwell_time,  max_eirp, "
    "uplink_channels, downlink_channels, adr_ack_limit, adr_ack_delay,  ping_slot_periodicity, ping_slot_datarate, "
    "ping_slot_frequency, device_class,  class_b_timeout, class_c_timeout, created_at, updated_at  FROM "
    "network_profiles";

DeviceProfileRow::DeviceProfileRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    auto item = [&reader](int32_t column) { return reader.GetItem(column); };
    id = static_cast<int32_t>(Unsigned(item(0)));
    device_profile_id = item(1);
    device_profile_uuid = item(2);
    supports_class_b = Flag(item(3));
    Optional(item(4), class_b_timeout);
    Optional(item(5), ping_slot_periodicity);
    // Optional reads through Signed and then casts to the field type, so "300" stored in a uint8_t
    // column sets 44.
    Optional(item(6), ping_slot_datarate);
    Optional(item(7), ping_slot_frequency);
    supports_class_c = Flag(item(8));
    Optional(item(9), class_c_timeout);
    mac_version = item(10);
    reg_params_revision = item(11);
    Optional(item(12), rx1_delay);
    Optional(item(13), rx1_datarate_offset);
    Optional(item(14), rx2_datarate_index);
    // rx2_frequency is a float, so the Optional overload that parses with strtod applies and
    // "869.525" keeps its fraction. The integer template would cut it to 869.
    Optional(item(15), rx2_frequency);
    factory_preset_freqs = item(16);
    Optional(item(17), max_eirp);
    Optional(item(18), max_duty_cycle);
    // Flag turns an empty column into false, so an empty supports_join reads false rather than the
    // member's default of true.
    supports_join = Flag(item(19));
    rf_region = item(20);
    supports_32bit_f_cnt = Flag(item(21));
    created_at = item(22);
    updated_at = item(23);
}

NetworkProfileRow::NetworkProfileRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    auto item = [&reader](int32_t column) { return reader.GetItem(column); };
    id = static_cast<int32_t>(Unsigned(item(0)));
    network_profile_id = item(1);
    network_profile_uuid = item(2);
    Optional(item(3), rx1_delay);
    Optional(item(4), rx1_datarate_offset);
    Optional(item(5), rx2_datarate_index);
    Optional(item(6), rx2_frequency);
    channel_mask = item(7);
    Optional(item(8), redundancy);
    Optional(item(9), max_duty_cycle);
    Optional(item(10), downlink_dwell_time);
    Optional(item(11), uplink_dwell_time);
    Optional(item(12), max_eirp);
    uplink_channels = item(13);
    downlink_channels = item(14);
    Optional(item(15), adr_ack_limit);
    Optional(item(16), adr_ack_delay);
    Optional(item(17), ping_slot_periodicity);
    Optional(item(18), ping_slot_datarate);
    Optional(item(19), ping_slot_frequency);
    device_class = item(20);
    // class_b_timeout is 16-bit here but 32-bit in DeviceProfileRow, so a stored 70000 reads as
    // 4464 for a network profile.
    Optional(item(21), class_b_timeout);
    Optional(item(22), class_c_timeout);
    created_at = item(23);
    // adr_min_dr and adr_max_dr, like adr_step, have no column here and stay unset.
    updated_at = item(24);
}
