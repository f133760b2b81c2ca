#pragma once
// Row records of a device joined with its session and of a whole session.
// Each constructor that takes a reader moves it to its next row and fills the
// fields by column position; without a further row the fields keep their
// defaults (`dev_addr` 0xFFFFFFFF, `id` -1). Plain values.

#include <cstdint>
#include <string>

#include "Database/SqlDb.h"
#include "Lora/CypherKey.h"
#include "Lora/EUI.h"
#include "Utilities/DateTime.h"

// A device with its session, as the device list loads it. Raises Exception
// for a row whose network downlink counter holds no number.
struct DeviceSessionRow {
    // The statement without a WHERE clause, as the device list's load runs it.
    static const char* const ListSelect;

    DeviceSessionRow() = default;
    explicit DeviceSessionRow(SqlDb::Client& reader);

    uint32_t dev_addr = 0xFFFFFFFF;
    Lora::CypherKey fnwk_sint_key;  // network session key
    Lora::CypherKey app_senc_key;   // application session key
    Lora::EUI device_eui;
    Lora::EUI app_eui;
    Lora::EUI join_eui;
    uint32_t net_id = 0;
    uint32_t nwk_down_counter = 0;
    uint32_t up_counter = 0;
    uint32_t app_down_counter = 0;  // not stored; always 0
    DateTime created_at;
    DateTime last_seen;  // invalid when the device has no uplink
    Lora::EUI last_gweui;
    std::string device_profile_id;   // id text, "" when none
    std::string network_profile_id;  // id text, "" when none
    uint16_t last_nonce = 0;
    int32_t last_app_nonce = 0;
    uint8_t multicast = 0;  // not read; always 0
};

// The whole session of one DevAddr, as a device loads its radio settings.
// The numbers are filled only from a row: read them only when `id` is not -1.
struct SessionRow {
    // The 42 columns of the statement, without its FROM and WHERE parts.
    static const char* const Columns;

    SessionRow() = default;
    explicit SessionRow(SqlDb::Client& reader);

    int32_t id = -1;
    Lora::EUI device_eui;
    Lora::EUI join_eui;
    Lora::EUI app_eui;
    uint32_t dev_addr = 0;
    uint32_t net_id = 0;
    Lora::CypherKey app_senc_key;
    Lora::CypherKey fnwk_sint_key;
    Lora::CypherKey snwk_sint_key;
    Lora::CypherKey nwk_senc_key;
    Lora::CypherKey js_enc_key;
    Lora::CypherKey js_int_key;
    uint32_t up_counter = 0;
    uint32_t nwk_down_counter = 0;
    uint32_t app_down_counter = 0;
    int16_t tx_power = 0;
    uint8_t tx_datarate = 0;
    uint8_t rx1_delay = 0;
    uint8_t rx1_datarate_offset = 0;
    uint8_t rx2_datarate_index = 0;
    float rx2_frequency = 0;  // MHz
    std::string channel_mask;
    uint8_t redundancy = 0;
    uint8_t max_duty_cycle = 0;
    uint8_t downlink_dwell_time = 0;
    uint8_t uplink_dwell_time = 0;
    uint8_t max_eirp = 0;
    std::string uplink_channels;
    std::string downlink_channels;
    uint8_t adr_ack_limit = 0;
    uint8_t adr_ack_delay = 0;
    uint8_t ping_slot_periodicity = 0;
    uint8_t ping_slot_datarate = 0;
    float ping_slot_frequency = 0;  // MHz
    float beacon_frequency = 0;     // MHz
    uint8_t status_battery = 0;
    int16_t status_snr = 0;
    bool remote_join = false;
    std::string created_at;
    std::string last_seen;  // newest uplink time, "" when none
    uint8_t is_class_b = 0;
    uint8_t multicast = 0;
};
