#include "Device/NetworkProfile.h"

namespace {

using Member = JsonMember<NetworkProfile>;

const Member Members[] = {
    {"rx1_delay", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.rx1_delay, v); }},
    {"rx1_datarate_offset", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.rx1_datarate_offset, v); }},
    {"rx2_datarate_index", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.rx2_datarate_index, v); }},
    {"rx2_frequency", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.rx2_frequency, v); }},
    {"channel_mask", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.channel_mask, v); }},
    {"redundancy", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.redundancy, v); }},
    {"max_duty_cycle", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.max_duty_cycle, v); }},
    {"downlink_dwell_time", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.downlink_dwell_time, v); }},
    {"uplink_dwell_time", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.uplink_dwell_time, v); }},
    {"max_eirp", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.max_eirp, v); }},
    {"uplink_channels", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.uplink_channels, v); }},
    {"downlink_channels", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.downlink_channels, v); }},
    {"adr_ack_limit", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.adr_ack_limit, v); }},
    {"adr_ack_delay", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.adr_ack_delay, v); }},
    {"ping_slot_periodicity", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.ping_slot_periodicity, v); }},
    {"ping_slot_datarate", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.ping_slot_datarate, v); }},
    {"ping_slot_frequency", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.ping_slot_frequency, v); }},
    {"device_class", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.device_class, v); }},
    {"class_b_timeout", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.class_b_timeout, v); }},
    {"class_c_timeout", [](NetworkProfile& p, const Json::Value& v) { StoreJsonValue(p.class_c_timeout, v); }},
};

}  // namespace

const char* NetworkProfile::SelectAll() {
    static const std::string statement = std::string(NetworkProfileRow::Select) + ";";
    return statement.c_str();
}

NetworkProfileRow NetworkProfile::ReadRow(ILoraDatabase& db, const std::string& id) {
    return db.GetNetworkProfile(id);
}

NetworkProfile::NetworkProfile(const NetworkProfileRow& row)
    : ElementTemplate(row.network_profile_id),
      id(row.id),
      network_profile_id(row.network_profile_id),
      network_profile_uuid(row.network_profile_uuid),
      rx1_delay(row.rx1_delay),
      rx1_datarate_offset(row.rx1_datarate_offset),
      rx2_datarate_index(row.rx2_datarate_index),
      rx2_frequency(row.rx2_frequency),
      channel_mask(row.channel_mask),
      redundancy(row.redundancy),
      max_duty_cycle(row.max_duty_cycle),
      downlink_dwell_time(row.downlink_dwell_time),
      uplink_dwell_time(row.uplink_dwell_time),
      max_eirp(row.max_eirp),
      uplink_channels(row.uplink_channels),
      downlink_channels(row.downlink_channels),
      adr_ack_limit(row.adr_ack_limit),
      adr_ack_delay(row.adr_ack_delay),
      ping_slot_periodicity(row.ping_slot_periodicity),
      ping_slot_datarate(row.ping_slot_datarate),
      ping_slot_frequency(row.ping_slot_frequency),
      device_class(row.device_class),
      class_b_timeout(row.class_b_timeout),
      class_c_timeout(row.class_c_timeout),
      created_at(row.created_at),
      updated_at(row.updated_at) {}

void NetworkProfile::UpdateMember(const std::string& name, const Json::Value& value) {
    StoreNamedMember(Members, *this, name, value);
}

NetworkProfileMemoryList& NetworkProfiles() {
    static NetworkProfileMemoryList list;
    return list;
}
