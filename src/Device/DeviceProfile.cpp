/*
 * Builds a device profile from its database row and lets named fields be written from JSON through
 * one table of member bindings. Members maps each JSON name to a profile field. UpdateMember
 * stores a value through that table, and MemberFits checks a value against it without storing. The
 * identity fields and timestamps have no entry, so they come only from the row.
 */
#include "Device/DeviceProfile.h"

namespace {

using Member = JsonMember<DeviceProfile>;

// These are the names StoreNamedMember and NamedMemberFits are given; id, device_profile_uuid,
// device_profile_id, created_at and updated_at have no entry.
const Member Members[] = {
    JsonMemberOf<&DeviceProfile::rx1_delay>("rx1_delay"),
    JsonMemberOf<&DeviceProfile::rx1_datarate_offset>("rx1_datarate_offset"),
    JsonMemberOf<&DeviceProfile::rx2_datarate_index>("rx2_datarate_index"),
    JsonMemberOf<&DeviceProfile::rx2_frequency>("rx2_frequency"),
    JsonMemberOf<&DeviceProfile::supports_join>("supports_join"),
    JsonMemberOf<&DeviceProfile::factory_preset_freqs>("factory_preset_freqs"),
    JsonMemberOf<&DeviceProfile::max_duty_cycle>("max_duty_cycle"),
    JsonMemberOf<&DeviceProfile::rf_region>("rf_region"),
    JsonMemberOf<&DeviceProfile::max_eirp>("max_eirp"),
    JsonMemberOf<&DeviceProfile::supports_32bit_f_cnt>("supports_32bit_f_cnt"),
    JsonMemberOf<&DeviceProfile::mac_version>("mac_version"),
    JsonMemberOf<&DeviceProfile::reg_params_revision>("reg_params_revision"),
    JsonMemberOf<&DeviceProfile::supports_class_b>("supports_class_b"),
    JsonMemberOf<&DeviceProfile::class_b_timeout>("class_b_timeout"),
    JsonMemberOf<&DeviceProfile::ping_slot_periodicity>("ping_slot_periodicity"),
    JsonMemberOf<&DeviceProfile::ping_slot_datarate>("ping_slot_datarate"),
    JsonMemberOf<&DeviceProfile::ping_slot_frequency>("ping_slot_frequency"),
    JsonMemberOf<&DeviceProfile::supports_class_c>("supports_class_c"),
    JsonMemberOf<&DeviceProfile::class_c_timeout>("class_c_timeout"),
};

}  // namespace

// The statement text is built once, on the first call, and kept in a static, so the returned
// pointer stays valid for the rest of the process.
const char* DeviceProfile::SelectAll() {
    static const std::string statement = std::string(DeviceProfileRow::Select) + ";";
    return statement.c_str();
}

// Reads one profile by its id through the database.
DeviceProfileRow DeviceProfile::ReadRow(ILoraDatabase& db, const std::string& id) { return db.GetDeviceProfile(id); }

// The element key is device_profile_id, so lists find a profile by that text, not by id.
DeviceProfile::DeviceProfile(const DeviceProfileRow& row)
    : ElementTemplate(row.device_profile_id),
      id(row.id),
      device_profile_uuid(row.device_profile_uuid),
      device_profile_id(row.device_profile_id),
      rx1_delay(row.rx1_delay),
      rx1_datarate_offset(row.rx1_datarate_offset),
      rx2_datarate_index(row.rx2_datarate_index),
      rx2_frequency(row.rx2_frequency),
      supports_join(row.supports_join),
      factory_preset_freqs(row.factory_preset_freqs),
      max_duty_cycle(row.max_duty_cycle),
      rf_region(row.rf_region),
      max_eirp(row.max_eirp),
      supports_32bit_f_cnt(row.supports_32bit_f_cnt),
      mac_version(row.mac_version),
      reg_params_revision(row.reg_params_revision),
      supports_class_b(row.supports_class_b),
      class_b_timeout(row.class_b_timeout),
      ping_slot_periodicity(row.ping_slot_periodicity),
      ping_slot_datarate(row.ping_slot_datarate),
      ping_slot_frequency(row.ping_slot_frequency),
      supports_class_c(row.supports_class_c),
      class_c_timeout(row.class_c_timeout),
      created_at(row.created_at),
      updated_at(row.updated_at) {}

void DeviceProfile::UpdateMember(const std::string& name, const Json::Value& value) {
    StoreNamedMember(Members, *this, name, value);
}

bool DeviceProfile::MemberFits(const std::string& name, const Json::Value& value) {
    return NamedMemberFits(Members, name, value);
}

// One profile list for the process, built on the first call.
DeviceProfileMemoryList& DeviceProfiles() {
    static DeviceProfileMemoryList list;
    return list;
}
