#pragma once
// What the gateway storage needs of a packet forwarder's status and position
// reports; the gateway side fills these from its own records.

#include <cstdint>

#include "Database/OptionalField.h"
#include "Utilities/DateTime.h"

struct GatewayStatusRecord {
    DateTime time;  // `valid` clear when the status carried no readable time
    OptionalField<uint32_t> downlink_count;
    OptionalField<uint32_t> rx_ok;
    OptionalField<uint32_t> tx_count;
    OptionalField<float> ack_rate;  // a fraction
    OptionalField<uint32_t> rx_forwarded;
    OptionalField<uint32_t> rx_count;
};

struct GatewayPositionRecord {
    OptionalField<double> latitude;
    OptionalField<double> longitude;
    OptionalField<double> altitude;
};
