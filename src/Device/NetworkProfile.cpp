/*
 * Holds one network profile's settings loaded from a database row, and lets named settings be
 * checked and changed from JSON. A table maps each JSON name to a member pointer, and UpdateMember
 * and MemberFits both look a name up in that table. The identifiers and the created and updated
 * timestamps are copied from the row but are not among the table's entries. SelectAll supplies the
 * query for loading every profile, and ReadRow fetches one profile by id. NetworkProfiles exposes
 * the single shared in-memory list of profiles.
 */
#include "Device/NetworkProfile.h"

namespace {

using Member = JsonMember<NetworkProfile>;

// Names outside this table, such as id, network_profile_uuid or created_at, have no entry to match
// against.
const Member Members[] = {
    JsonMemberOf<&NetworkProfile::rx1_delay>("rx1_delay"),
    JsonMemberOf<&NetworkProfile::rx1_datarate_offset>("rx1_datarate_offset"),
    JsonMemberOf<&NetworkProfile::rx2_datarate_index>("rx2_datarate_index"),
    JsonMemberOf<&NetworkProfile::rx2_frequency>("rx2_frequency"),
    JsonMemberOf<&NetworkProfile::channel_mask>("channel_mask"),
    JsonMemberOf<&NetworkProfile::redundancy>("redundancy"),
    JsonMemberOf<&NetworkProfile::max_duty_cycle>("max_duty_cycle"),
    JsonMemberOf<&NetworkProfile::downlink_dwell_time>("downlink_dwell_time"),
    JsonMemberOf<&NetworkProfile::uplink_dwell_time>("uplink_dwell_time"),
    JsonMemberOf<&NetworkProfile::max_eirp>("max_eirp"),
    JsonMemberOf<&NetworkProfile::uplink_channels>("uplink_channels"),
    JsonMemberOf<&NetworkProfile::downlink_channels>("downlink_channels"),
    JsonMemberOf<&NetworkProfile::adr_ack_limit>("adr_ack_limit"),
    JsonMemberOf<&NetworkProfile::adr_ack_delay>("adr_ack_delay"),
    JsonMemberOf<&NetworkProfile::ping_slot_periodicity>("ping_slot_periodicity"),
    JsonMemberOf<&NetworkProfile::ping_slot_datarate>("ping_slot_datarate"),
    JsonMemberOf<&NetworkProfile::ping_slot_frequency>("ping_slot_frequency"),
    JsonMemberOf<&NetworkProfile::device_class>("device_class"),
    JsonMemberOf<&NetworkProfile::class_b_timeout>("class_b_timeout"),
    JsonMemberOf<&NetworkProfile::class_c_timeout>("class_c_timeout"),
};

}  // namespace

const char* NetworkProfile::SelectAll() {
    // Built once on first call, so the returned pointer stays valid for the rest of the program.
    static const std::string statement = std::string(NetworkProfileRow::Select) + ";";
    return statement.c_str();
}

// Delegates the lookup entirely to the database interface and returns its row as given.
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
    // Writes the JSON value into whichever member the table pairs with name.
    StoreNamedMember(Members, *this, name, value);
}

bool NetworkProfile::MemberFits(const std::string& name, const Json::Value& value) {
    // Checks a value against the member named, using the same table as UpdateMember, without
    // changing the profile.
    return NamedMemberFits(Members, name, value);
}

NetworkProfileMemoryList& NetworkProfiles() {
    // Function-local static, created on first use and shared by every caller.
    static NetworkProfileMemoryList list;
    return list;
}
