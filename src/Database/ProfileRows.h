#pragma once
// Row records of the `device_profiles` and `network_profiles` tables, with the
// members of the device layer's profiles of the same names. Each constructor
// that takes a reader moves it to its next row and fills the members by
// column position in the order of `Select`; an empty column leaves an
// optional member not set. Without a further row `id` stays -1. Plain values.

#include <cstdint>
#include <string>

#include "Database/OptionalField.h"
#include "Database/SqlDb.h"

struct DeviceProfileRow {
    // The column list with "FROM device_profiles" (no ";"); the list load adds
    // ";", a read by id adds its WHERE clause.
    static const char* const Select;
    // The table the rows come from.
    static constexpr const char* Table = "device_profiles";

    DeviceProfileRow() = default;
    explicit DeviceProfileRow(SqlDb::Client& reader);

    int32_t id = -1;
    std::string device_profile_uuid;
    std::string device_profile_id;
    OptionalField<uint8_t> rx1_delay;  // seconds
    OptionalField<uint8_t> rx1_datarate_offset;
    OptionalField<uint8_t> rx2_datarate_index;
    OptionalField<float> rx2_frequency;  // MHz
    bool supports_join = true;
    std::string factory_preset_freqs;
    OptionalField<uint8_t> max_duty_cycle;
    std::string rf_region;
    OptionalField<uint8_t> max_eirp;
    bool supports_32bit_f_cnt = true;
    std::string mac_version = "1.0";
    std::string reg_params_revision = "1.0.2";
    bool supports_class_b = false;
    OptionalField<int32_t> class_b_timeout;  // seconds
    OptionalField<uint8_t> ping_slot_periodicity;
    OptionalField<uint8_t> ping_slot_datarate;
    OptionalField<float> ping_slot_frequency;  // MHz
    bool supports_class_c = false;
    OptionalField<int32_t> class_c_timeout;  // seconds
    std::string created_at;
    std::string updated_at;
};

struct NetworkProfileRow {
    static const char* const Select;  // as DeviceProfileRow::Select
    static constexpr const char* Table = "network_profiles";

    NetworkProfileRow() = default;
    explicit NetworkProfileRow(SqlDb::Client& reader);

    int32_t id = -1;
    std::string network_profile_uuid;
    std::string network_profile_id;
    OptionalField<uint8_t> rx1_delay;
    OptionalField<uint8_t> rx1_datarate_offset;
    OptionalField<uint8_t> rx2_datarate_index;
    OptionalField<float> rx2_frequency;  // MHz
    std::string channel_mask;
    OptionalField<uint8_t> redundancy;
    OptionalField<uint8_t> max_duty_cycle;
    OptionalField<uint8_t> downlink_dwell_time;
    OptionalField<uint8_t> uplink_dwell_time;
    OptionalField<uint8_t> max_eirp;
    std::string uplink_channels;
    std::string downlink_channels;
    OptionalField<uint8_t> adr_ack_limit;
    OptionalField<uint8_t> adr_ack_delay;
    OptionalField<uint8_t> ping_slot_periodicity;
    OptionalField<uint8_t> ping_slot_datarate;
    OptionalField<float> ping_slot_frequency;  // MHz
    std::string device_class;
    OptionalField<uint16_t> class_b_timeout;  // seconds
    OptionalField<uint16_t> class_c_timeout;  // seconds
    OptionalField<uint16_t> adr_step;         // not read by these statements
    OptionalField<uint8_t> adr_min_dr;
    OptionalField<uint8_t> adr_max_dr;
    std::string created_at;
    std::string updated_at;
};
