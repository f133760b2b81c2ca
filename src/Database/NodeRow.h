#pragma once
// One node of the unversioned layout (tables `nodes`, `packets`, `appkeys`),
// read once by the import when a database is created. The constructor that
// takes a reader moves it to its next row; without a further row `address` is
// -1. Raises Exception when the address, the last downlink counter or the last
// message time cannot be read.

#include <cstdint>
#include <string>

#include "Database/SqlDb.h"
#include "Lora/CypherKey.h"
#include "Lora/EUI.h"
#include "Utilities/DateTime.h"

struct NodeRow {
    // address, appeui, deveui, authenticationkey, encryptionkey,
    // lastdownmsgseqno, lastmessagems, lastupseqno, jointime, class, appkey.
    static const char* const Select;

    NodeRow() = default;
    explicit NodeRow(SqlDb::Client& reader);

    int64_t address = -1;  // the DevAddr, or -1 without a row
    Lora::EUI app_eui;
    Lora::EUI dev_eui;
    Lora::CypherKey authentication_key;
    Lora::CypherKey encryption_key;
    uint32_t last_downlink_counter = 0;
    uint64_t last_message_ms = 0;
    uint32_t last_uplink_counter = 0;
    DateTime join_time;
    std::string class_;
    Lora::CypherKey app_key;
};
