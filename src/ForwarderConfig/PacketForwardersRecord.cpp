/*
 * Rebuilds the in-memory packetForwarders record and hands back one card's empty channel list for
 * the caller to fill; Reset drops every card, Replace only the indexed one.
 */
#include "ForwarderConfig/PacketForwardersRecord.h"

namespace {

Json::Value EmptyForwarder() {
    Json::Value forwarder(Json::objectValue);
    forwarder["channels"] = Json::Value(Json::arrayValue);
    return forwarder;
}

}  // namespace

Json::Value& ResetPacketForwarders(Json::Value& configuration) {
    Json::Value& record = configuration["packetForwarders"];
    record = Json::Value(Json::arrayValue);
    record.append(EmptyForwarder());
    return record[0]["channels"];
}

Json::Value& ReplacePacketForwarder(Json::Value& configuration, uint32_t index) {
    Json::Value& record = configuration["packetForwarders"];
    if (!record.isArray()) record = Json::Value(Json::arrayValue);
    // Indexing past the end grows the array, padding it with nulls up to `index`.
    record[index] = EmptyForwarder();
    return record[index]["channels"];
}
