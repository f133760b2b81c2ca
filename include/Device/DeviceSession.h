#pragma once
// The session of one device: its identifiers and keys, frame counters, the
// radio settings it was last told, class B and multicast state. The member
// names are the session's JSON keys and `sessions` columns. A plain record,
// guarded by its device's lock.
//
// Frequencies are kept in MHz as single-precision floats. A session is valid
// while neither `up_counter` nor `nwk_down_counter` is all ones. The keys are
// secrets: never log them.

#include <json/json.h>

#include <cstdint>
#include <string>

#include "Database/SessionRows.h"
#include "Lora/CypherKey.h"
#include "Lora/EUI.h"

struct DeviceSession {
    static constexpr uint32_t NoCounter = 0xFFFFFFFF;

    DeviceSession();

    // The radio defaults: the configuration's `lora` rx1Delay,
    // rx1DatarateOffset, rx2Datarate and rx2Frequency (Hz), the channel
    // plan's EIRP, beacon and ping-slot values (36 and zeros without a plan),
    // NbTrans 1, ADR_ACK_LIMIT 64 and ADR_ACK_DELAY 32, every other setting 0
    // or empty. Identifiers, keys, counters, transmit settings, status and
    // timestamps are left as they are.
    void ApplyDefaults();

    // Every column of a `sessions` row, and the plan's beacon datarate.
    void AssignFromRow(const SessionRow& row);

    // The session as one JSON object (the database's session update form):
    // `dev_addr` and `net_id` as hex text, EUIs and keys as their texts,
    // counters unsigned, frequencies as reals in MHz.
    void ToJson(Json::Value& out) const;

    bool IsValid() const { return up_counter != NoCounter && nwk_down_counter != NoCounter; }

    Lora::EUI deveui;
    Lora::EUI joineui;
    Lora::EUI appeui;
    uint32_t dev_addr = 0;
    uint32_t net_id = 0;
    Lora::CypherKey app_senc_key;   // AppSKey
    Lora::CypherKey fnwk_sint_key;  // NwkSKey
    Lora::CypherKey snwk_sint_key;
    Lora::CypherKey nwk_senc_key;
    Lora::CypherKey js_enc_key;
    Lora::CypherKey js_int_key;
    uint32_t up_counter = 0;
    uint32_t nwk_down_counter = 0;
    uint32_t app_down_counter = 0;
    int16_t tx_power = 0;
    uint8_t tx_datarate = 0;
    uint8_t rx1_delay = 0;  // seconds
    uint8_t rx1_datarate_offset = 0;
    uint8_t rx2_datarate_index = 0;
    float rx2_frequency = 0.0f;  // MHz
    std::string channel_mask;
    uint8_t redundancy = 1;  // NbTrans
    uint8_t max_duty_cycle = 0;
    uint8_t downlink_dwell_time = 0;
    uint8_t uplink_dwell_time = 0;
    uint8_t max_eirp = 0;
    std::string uplink_channels;
    std::string downlink_channels;
    uint8_t adr_ack_limit = 64;
    uint8_t adr_ack_delay = 32;
    uint8_t ping_slot_periodicity = 0;
    uint8_t ping_slot_datarate = 0;
    float ping_slot_frequency = 0.0f;  // MHz
    float beacon_frequency = 0.0f;     // MHz
    uint8_t beacon_datarate = 0;
    uint8_t status_battery = 0;
    int16_t status_snr = 0;  // tenths of dB
    bool remote_join = false;
    std::string created_at;
    std::string last_seen;
    uint8_t is_class_b = 0;
    uint8_t multicast = 0;  // 0 unicast, 1 class B group, 2 class C group
};
