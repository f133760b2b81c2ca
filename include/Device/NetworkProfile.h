#pragma once
// A network profile: how the network treats a device (receive-window
// settings, channel mask and lists, NbTrans, duty cycle, dwell times, EIRP,
// ADR acknowledgement limits, ping-slot settings, device class and the class
// B and C time-outs). Kept in the process-wide NetworkProfiles() list, keyed
// by its `network_profile_id` text. A member that is not set falls back to
// the configuration's `lora` section (Device, effective settings).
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

class NetworkProfile : public BinarySearchVector::ElementTemplate<std::string> {
public:
    using Row = NetworkProfileRow;
    static constexpr const char* IdKey = "network_profile_id";
    static const char* SelectAll();
    static Row ReadRow(ILoraDatabase& db, const std::string& id);

    // The key is the row's `network_profile_id`.
    explicit NetworkProfile(const NetworkProfileRow& row);

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // As DeviceProfile::UpdateMember and DeviceProfile::MemberFits.
    void UpdateMember(const std::string& name, const Json::Value& value);
    static bool MemberFits(const std::string& name, const Json::Value& value);

    int32_t id = -1;
    std::string network_profile_id;
    std::string network_profile_uuid;
    OptionalField<uint8_t> rx1_delay;  // seconds
    OptionalField<uint8_t> rx1_datarate_offset;
    OptionalField<uint8_t> rx2_datarate_index;
    OptionalField<float> rx2_frequency;  // MHz
    std::string channel_mask;            // hex digits
    OptionalField<uint8_t> redundancy;   // NbTrans
    OptionalField<uint8_t> max_duty_cycle;
    OptionalField<uint8_t> downlink_dwell_time;
    OptionalField<uint8_t> uplink_dwell_time;
    OptionalField<uint8_t> max_eirp;
    std::string uplink_channels;
    std::string downlink_channels;
    OptionalField<uint8_t> adr_ack_limit;
    OptionalField<uint8_t> adr_ack_delay;
    OptionalField<uint8_t> ping_slot_periodicity;
    OptionalField<uint8_t> ping_slot_datarate;
    OptionalField<float> ping_slot_frequency;  // MHz
    std::string device_class;                  // "A", "B" or "C"
    OptionalField<uint16_t> class_b_timeout;   // seconds
    OptionalField<uint16_t> class_c_timeout;   // seconds
    std::string created_at;
    std::string updated_at;

private:
    std::mutex mutex_;
};

class NetworkProfileMemoryList : public RecordMemoryList<NetworkProfile> {
public:
    using RecordMemoryList<NetworkProfile>::RecordMemoryList;
};

// The process-wide list; empty until start-up loads it.
NetworkProfileMemoryList& NetworkProfiles();
