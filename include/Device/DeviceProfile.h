#pragma once
// A device profile: what an end device can do (MAC version, regional
// parameters revision, class B and C support, factory-preset channels, fixed
// receive settings for devices that do not join). Kept in the process-wide
// DeviceProfiles() list, keyed by its `device_profile_id` text; a device
// holds only that text and looks the profile up when it needs a setting.
//
// Members are guarded by the profile's own mutex (lock()/unlock()); read them
// under it. `id` is the table row id; -1 before a row was read.

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "Database/OptionalField.h"
#include "Database/ProfileRows.h"
#include "Device/RecordMemoryList.h"
#include "Utilities/BinarySearchVector.h"

class DeviceProfile : public BinarySearchVector::ElementTemplate<std::string> {
public:
    using Row = DeviceProfileRow;
    static constexpr const char* IdKey = "device_profile_id";
    static const char* SelectAll();
    static Row ReadRow(ILoraDatabase& db, const std::string& id);

    // The key is the row's `device_profile_id`.
    explicit DeviceProfile(const DeviceProfileRow& row);

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // Stores the JSON member `name` when it is one of the updatable members
    // below (their JSON keys are their names); other names are ignored. The
    // caller holds the profile's mutex.
    void UpdateMember(const std::string& name, const Json::Value& value);
    // Whether UpdateMember takes `value` for `name` whole (no conversion
    // error, nothing cut); names it ignores fit.
    static bool MemberFits(const std::string& name, const Json::Value& value);

    int32_t id = -1;
    std::string device_profile_uuid;
    std::string device_profile_id;
    OptionalField<uint8_t> rx1_delay;  // seconds
    OptionalField<uint8_t> rx1_datarate_offset;
    OptionalField<uint8_t> rx2_datarate_index;
    OptionalField<float> rx2_frequency;  // MHz
    bool supports_join = true;
    std::string factory_preset_freqs;  // MHz values separated by ","
    OptionalField<uint8_t> max_duty_cycle;
    std::string rf_region;
    OptionalField<uint8_t> max_eirp;
    bool supports_32bit_f_cnt = true;
    std::string mac_version = "1.0";
    std::string reg_params_revision = "1.0.2";
    bool supports_class_b = false;
    OptionalField<int32_t> class_b_timeout;  // seconds
    OptionalField<uint8_t> ping_slot_periodicity;
    OptionalField<uint8_t> ping_slot_datarate;
    OptionalField<float> ping_slot_frequency;  // MHz
    bool supports_class_c = false;
    OptionalField<int32_t> class_c_timeout;  // seconds
    std::string created_at;  // YYYY-MM-DDTHH:MM:SSZ
    std::string updated_at;

private:
    std::mutex mutex_;
};

class DeviceProfileMemoryList : public RecordMemoryList<DeviceProfile> {
public:
    using RecordMemoryList<DeviceProfile>::RecordMemoryList;
};

// The process-wide list; empty until start-up loads it.
DeviceProfileMemoryList& DeviceProfiles();
