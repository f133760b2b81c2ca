#pragma once
// The requests the gateway side sends to the cloud connector about a gateway
// (one compact JSON datagram each, through GatewayLinks::SendCloudRequest):
// its address and installed software, its statistics since the last report,
// and its averaged position.

#include <json/json.h>

#include <cstdint>
#include <string>

namespace GatewayCloudReports {

// Compact JSON text without a closing line feed.
std::string CompactText(const Json::Value& value);

// {"path": "m1/gateways/<eui>", "method": "PUT", "request": {"id": <eui>,
//  "data": {"type": "gateways", "attributes": attributes}}}
Json::Value GatewayRequest(const std::string& euiText, const Json::Value& attributes);

// {"path": "m1/gateways/<eui>/gateway_statistics", "request": {"id": <eui>,
//  "data": {"type": "gateway_statistics", "attributes": attributes}}}
Json::Value StatisticsRequest(const std::string& euiText, const Json::Value& attributes);

// Sends `request`; a failed send is logged at DEBUG ("ORRIN request failed").
void Send(const Json::Value& request);

}  // namespace GatewayCloudReports
