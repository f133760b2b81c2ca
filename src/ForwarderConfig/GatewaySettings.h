#pragma once
// The forwarder's `gateway_conf`: who the gateway is, where the server listens
// and how it forwards (the core keys every writer fills), and the duty-cycle,
// beacon and GPS keys of the V1 card and of the array card, which differ
// between the two.

#include <json/json.h>

#include <cstdint>
#include <string>

#include "ForwarderConfig/ForwarderSources.h"

// True when the `network` section's `public` is the boolean true or the
// number 1.
bool PublicNetwork(const Json::Value& configuration);

// The core keys: `gateway_ID` from `euiText`, the CRC forwarding flags, the
// intervals and time-outs, the server address and both ports.
// `autoquitDefault` is the `autoquit_threshold` used when the configuration
// gives none.
void SetCoreGatewayKeys(Json::Value& gatewayConf, const Json::Value& configuration, const std::string& euiText,
                        uint32_t autoquitDefault);

// Array card: the core keys, its duty-cycle keys and `beacon_conf` (removed
// when no beacon is configured) in `gateway_conf`, and `gps_conf` at the top
// of `document`.
void SetGatewayConf(Json::Value& document, const std::string& euiText, const ForwarderSources& sources);

// V1 card: `max_tx_power`, the core keys, the synchronisation word (and
// `lorawan_public` of `SX1301_conf`), the duty-cycle, GPS and beacon keys.
// A `syncWord` of 52 sets the `network` section's `public` to 1.
void SetV1GatewayConf(Json::Value& document, const std::string& euiText, const ForwarderSources& sources);
