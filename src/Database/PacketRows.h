#pragma once
// Row records of the packet, queue and gateway tables, read back for the
// console, the gateway list and the device list. Each constructor that takes
// a reader moves it to its next row and fills the fields by the column
// positions given with each record; without a further row `id` stays -1 (the
// gateway record's `gateway_eui` all ones). Plain values.

#include <cstdint>
#include <string>

#include "Database/SqlDb.h"
#include "Lora/EUI.h"

// gateway_eui, protocol_version, ip_address, ip_port.
struct GatewayRow {
    static const char* const ListSelect;  // the gateway list's statement, with ";"

    GatewayRow() = default;
    explicit GatewayRow(SqlDb::Client& reader);

    uint64_t gateway_eui = 0xFFFFFFFFFFFFFFFFULL;
    int32_t protocol_version = 0;
    std::string ip_address;
    int32_t ip_port = 0;
};

// id, device EUI, gateway EUI, time, tmst, frequency, datarate, rssi, snr,
// data, mic, direction. `data` is the stored base64 payload as hex text;
// `join_eui` and `dev_nonce` are taken from it.
struct JoinRequestRow {
    JoinRequestRow() = default;
    explicit JoinRequestRow(SqlDb::Client& reader);

    int32_t id = -1;
    Lora::EUI device_eui;
    Lora::EUI gateway_eui;
    std::string trx_time;
    uint64_t tmst = 0;
    float frequency = 0;
    std::string datarate;
    int32_t rssi = 0;
    float snr = 0;
    std::string data;
    std::string mic;
    std::string direction;
    Lora::EUI join_eui;
    uint16_t dev_nonce = 0;
};

// Fields shared by the packet listings.
struct PacketFields {
    int32_t id = -1;
    int32_t device_id = 0;
    int32_t gateway_id = 0;
    int32_t session_id = 0;
    Lora::EUI device_eui;
    Lora::EUI gateway_eui;
    Lora::EUI app_eui;
    uint8_t protocol_version = 0;
    uint64_t tmst = 0;
    float frequency = 0;  // MHz
    std::string modulation;
    std::string datarate;
    std::string coderate;
    uint8_t data_size = 0;
    uint8_t major_version = 0;
    uint8_t message_type = 0;
    uint32_t dev_addr = 0;
    uint8_t control = 0;
    uint32_t counter = 0;
    std::string commands;
    uint8_t port = 0;
    std::string data;
    std::string mic;
    std::string created_at;
};

// Uplinks and downlinks together: id, device id, gateway id, session id,
// device EUI, gateway EUI, AppEUI, protocol version, time, tmst, frequency,
// modulation, datarate, coderate, data size, major version, message type,
// DevAddr, control, counter, snr, rssi, commands, port, data, mic, created_at,
// created date (not read), direction.
struct PacketRow : PacketFields {
    PacketRow() = default;
    explicit PacketRow(SqlDb::Client& reader);

    std::string time;
    float snr = 0;
    int32_t rssi = 0;
    std::string direction;
};

// The 29 columns id, device id, gateway id, session id, device EUI, gateway
// EUI, AppEUI, protocol version, rx_time, tmst, frequency, channel, rf chain,
// modulation, datarate, coderate, rssi, snr, data size, major version,
// message type, DevAddr, control, counter, commands, port, data, mic, created_at.
struct UplinkPacketRow : PacketFields {
    UplinkPacketRow() = default;
    explicit UplinkPacketRow(SqlDb::Client& reader);

    std::string rx_time;
    uint8_t channel = 0;
    uint8_t rf_chain = 0;
    int32_t rssi = 0;
    float snr = 0;
};

// The 30 columns id, device id, gateway id, session id, device EUI, gateway
// EUI, AppEUI, protocol version, tx_time, tmst, frequency, tx power, rf chain,
// modulation, datarate, coderate, data size, major version, message type,
// DevAddr, control, counter, commands, port, data, mic, rx window, rx ack
// received, tx ack received, created_at.
struct DownlinkPacketRow : PacketFields {
    DownlinkPacketRow() = default;
    explicit DownlinkPacketRow(SqlDb::Client& reader);

    std::string tx_time;
    uint8_t tx_power = 0;
    uint8_t rf_chain = 0;
    uint8_t rx_window = 0;
    bool rx_ack_received = false;
    bool tx_ack_received = false;
};

// The columns of `Select`: id, device_id, device_eui, data_size, port, data,
// priority, ack, rx_window, retry_max, retry_count, created_at, and the
// record's mark in `downlink_uncarried`. That table keeps, beside the queue
// and outside the schema's versions (a node of the last version pairs with
// this one on the same file and leaves it alone), when no answer could carry
// a queued downlink since.
struct DownlinkQueueRow {
    // The column list with "FROM downlink_queue" (no WHERE, no ";").
    static const char* const Select;
    // Creates `downlink_uncarried` where it is missing and removes the marks
    // of records no longer queued.
    static const char* const KeepUncarriedMarks;

    DownlinkQueueRow() = default;
    explicit DownlinkQueueRow(SqlDb::Client& reader);

    int32_t id = -1;
    int32_t device_id = 0;
    Lora::EUI device_eui;
    uint8_t data_size = 0;
    uint8_t port = 0;
    std::string data;  // base64
    uint8_t priority = 0;
    bool ack = false;
    uint8_t rx_window = 0;
    uint8_t retry_max = 0;
    int32_t retry_count = 0;
    std::string created_at;
    std::string uncarried_since;  // empty: the last answer could carry it
};
