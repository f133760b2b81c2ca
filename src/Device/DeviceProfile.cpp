#include "Device/DeviceProfile.h"

namespace {

using Member = JsonMember<DeviceProfile>;

const Member Members[] = {
    {"rx1_delay", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.rx1_delay, v); }},
    {"rx1_datarate_offset", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.rx1_datarate_offset, v); }},
    {"rx2_datarate_index", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.rx2_datarate_index, v); }},
    {"rx2_frequency", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.rx2_frequency, v); }},
    {"supports_join", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.supports_join, v); }},
    {"factory_preset_freqs", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.factory_preset_freqs, v); }},
    {"max_duty_cycle", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.max_duty_cycle, v); }},
    {"rf_region", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.rf_region, v); }},
    {"max_eirp", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.max_eirp, v); }},
    {"supports_32bit_f_cnt", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.supports_32bit_f_cnt, v); }},
    {"mac_version", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.mac_version, v); }},
    {"reg_params_revision", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.reg_params_revision, v); }},
    {"supports_class_b", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.supports_class_b, v); }},
    {"class_b_timeout", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.class_b_timeout, v); }},
    {"ping_slot_periodicity", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.ping_slot_periodicity, v); }},
    {"ping_slot_datarate", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.ping_slot_datarate, v); }},
    {"ping_slot_frequency", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.ping_slot_frequency, v); }},
    {"supports_class_c", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.supports_class_c, v); }},
    {"class_c_timeout", [](DeviceProfile& p, const Json::Value& v) { StoreJsonValue(p.class_c_timeout, v); }},
};

}  // namespace

const char* DeviceProfile::SelectAll() {
    static const std::string statement = std::string(DeviceProfileRow::Select) + ";";
    return statement.c_str();
}

DeviceProfileRow DeviceProfile::ReadRow(ILoraDatabase& db, const std::string& id) { return db.GetDeviceProfile(id); }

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

DeviceProfileMemoryList& DeviceProfiles() {
    static DeviceProfileMemoryList list;
    return list;
}
