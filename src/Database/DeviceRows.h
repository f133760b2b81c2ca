#pragma once
// Row records of the `end_devices` table and of the DevAddr ranges. Each
// constructor that takes a reader moves it to its next row and fills the
// fields by column position; without a further row the fields keep their
// defaults (`id` -1, `start` 0xFFFFFFFF). Plain values.

#include <cstdint>
#include <string>

#include "Database/OptionalField.h"
#include "Database/SqlDb.h"
#include "Lora/EUI.h"

// One device as the console lists it.
struct DeviceRow {
    // The device-list statement whose 18 columns the reader expects, without
    // a WHERE clause or the final ";".
    static const char* const ListSelect;

    DeviceRow() = default;
    explicit DeviceRow(SqlDb::Client& reader);

    int32_t id = -1;
    Lora::EUI device_eui;
    std::string serial_number;
    std::string product_id;
    std::string hardware_version;
    std::string firmware_version;
    std::string tags;
    std::string name;
    OptionalField<uint32_t> device_profile_id;  // row id of the profile
    std::string device_profile_updated_at;
    OptionalField<uint32_t> network_profile_id;
    std::string network_profile_updated_at;
    std::string class_;  // the network profile's device class, "A" when empty
    uint32_t rejoin_count = 0;
    std::string created_at;
    std::string last_seen;
    uint32_t last_nonce = 0;
    uint32_t last_app_nonce = 0;
};

// One DevAddr range (columns `start` and `size`, 8-digit hex texts). Raises
// Exception for a column without a hex digit.
struct RangeRow {
    RangeRow() = default;
    explicit RangeRow(SqlDb::Client& reader);

    uint32_t start = 0xFFFFFFFF;
    uint32_t size = 0;
};
