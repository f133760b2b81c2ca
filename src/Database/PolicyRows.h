#pragma once
// Row records of the `adr_policies` and `application_networks` tables. Each
// constructor that takes a reader moves it to its next row and fills the
// members by column position in the order of `Select`; without a further row
// `id` stays -1. Plain values.

#include <json/json.h>

#include <cstdint>
#include <string>

#include "Database/OptionalField.h"
#include "Database/SqlDb.h"
#include "Lora/EUI.h"

struct AdrPolicyRow {
    static const char* const Select;  // column list with "FROM adr_policies", no ";"
    static constexpr const char* Table = "adr_policies";

    AdrPolicyRow() = default;
    explicit AdrPolicyRow(SqlDb::Client& reader);

    int32_t id = -1;
    std::string adr_policy_uuid;
    std::string adr_policy_id;
    std::string type;
    std::string limit_type;
    Json::Value limit_values;  // parsed from the stored JSON text
    std::string adr_ack_limit_type;
    int32_t adr_ack_limit_value = 0;  // 0 when the column is empty
    OptionalField<int16_t> adr_step;
    OptionalField<uint8_t> adr_min_dr;
    OptionalField<uint8_t> adr_max_dr;
    std::string created_at;
    std::string updated_at;
};

struct ApplicationNetworkRow {
    static const char* const Select;  // column list with "FROM application_networks", no ";"
    static constexpr const char* Table = "application_networks";

    ApplicationNetworkRow() = default;
    explicit ApplicationNetworkRow(SqlDb::Client& reader);

    int32_t id = -1;
    std::string app_net_id;
    std::string app_net_uuid;
    Lora::EUI eui;
    std::string url;
    Json::Value options;  // parsed from the stored JSON text
    std::string created_at;
    std::string updated_at;
};
