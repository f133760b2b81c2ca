#pragma once
// Database rows as the JSON objects of the console's listings, one renderer
// per row record. A renderer resets `out`, sets the row's members (an
// optional member that is not set becomes null) and returns `out`; it only
// converts and never fails.

#include <json/json.h>

#include "Database/DeviceRows.h"
#include "Database/PacketRows.h"
#include "Database/PolicyRows.h"
#include "Database/ProfileRows.h"
#include "Database/SessionRows.h"

namespace Console {

Json::Value& NetworkProfileRowToJson(Json::Value& out, const NetworkProfileRow& row);
Json::Value& ApplicationNetworkRowToJson(Json::Value& out, const ApplicationNetworkRow& row);
Json::Value& AdrPolicyRowToJson(Json::Value& out, const AdrPolicyRow& row);
Json::Value& DeviceProfileRowToJson(Json::Value& out, const DeviceProfileRow& row);
Json::Value& DeviceRowToJson(Json::Value& out, const DeviceRow& row);
Json::Value& SessionRowToJson(Json::Value& out, const SessionRow& row);
Json::Value& JoinRequestRowToJson(Json::Value& out, const JoinRequestRow& row);
Json::Value& PacketRowToJson(Json::Value& out, const PacketRow& row);
Json::Value& UplinkPacketRowToJson(Json::Value& out, const UplinkPacketRow& row);
Json::Value& DownlinkPacketRowToJson(Json::Value& out, const DownlinkPacketRow& row);
Json::Value& DownlinkQueueRowToJson(Json::Value& out, const DownlinkQueueRow& row);

}  // namespace Console
