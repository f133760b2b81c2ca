#pragma once
// An ADR policy: a named set of adaptive-data-rate limits. Kept in the
// process-wide AdrPolicies() list, keyed by its `adr_policy_uuid` text; the
// console and the cloud check-in read it, nothing on the uplink road does.
//
// Members are guarded by the policy's own mutex (lock()/unlock()).

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "Database/OptionalField.h"
#include "Database/PolicyRows.h"
#include "Device/RecordMemoryList.h"
#include "Utilities/BinarySearchVector.h"

class AdrPolicy : public BinarySearchVector::ElementTemplate<std::string> {
public:
    using Row = AdrPolicyRow;
    static constexpr const char* IdKey = "adr_policy_uuid";
    static const char* SelectAll();
    static Row ReadRow(ILoraDatabase& db, const std::string& uuid);

    // The key is the row's `adr_policy_uuid`. The limits are built as
    // {"type": limit_type, "values": limit_values} and
    // {"type": adr_ack_limit_type, "value": adr_ack_limit_value}.
    explicit AdrPolicy(const AdrPolicyRow& row);

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // JSON keys: "type" (text), "datarate_limits" and "link_adr_req_limit"
    // (any value replaces the member whole), "adr_step", "adr_min", "adr_max"
    // (null unsets; a whole number in the signed 32-bit range is stored in
    // the member's width; anything else is ignored). Other names are ignored.
    // The caller holds the policy's mutex.
    void UpdateMember(const std::string& name, const Json::Value& value);
    // Whether a JSON member fits the policy whole: "type" a text, number or
    // boolean; "adr_step" and the data-rate bounds (as "adr_min"/"adr_max"
    // here and as the stored "adr_min_dr"/"adr_max_dr" read back on an add)
    // null or a whole number in the member's range. Other names fit.
    static bool MemberFits(const std::string& name, const Json::Value& value);

    int32_t id = -1;
    std::string adr_policy_id;
    std::string adr_policy_uuid;
    std::string type;
    Json::Value datarate_limits;
    Json::Value link_adr_req_limit;
    OptionalField<int16_t> adr_step;
    OptionalField<uint8_t> adr_min_dr;
    OptionalField<uint8_t> adr_max_dr;
    std::string created_at;
    std::string updated_at;

private:
    std::mutex mutex_;
};

class AdrPolicyMemoryList : public RecordMemoryList<AdrPolicy> {
public:
    using RecordMemoryList<AdrPolicy>::RecordMemoryList;
};

// The process-wide list; empty until start-up loads it.
AdrPolicyMemoryList& AdrPolicies();
