/*
 * Turns a stored ADR policy row into the element's fields and lets callers change or vet single
 * members by their JSON names. The constructor folds the row's limit columns into two JSON
 * objects. UpdateMember writes one named member, and MemberFits answers beforehand whether a value
 * would fit that member's type.
 */
#include "Device/AdrPolicy.h"

#include <limits>

namespace {

// Null unsets; a whole number in the signed 32-bit range is stored in the
// member's width; any other value leaves the member as it was.
template <typename T>
void StoreWholeNumber(OptionalField<T>& member, const Json::Value& value) {
    if (value.isNull()) {
        member.Clear();
    } else if (value.isInt()) {
        // Example: for a uint8_t member, 300 is an int and would be stored cast to 44; MemberFits
        // refuses it.
        member.Set(static_cast<T>(value.asInt()));
    }
}

// Null, or a whole number that the member's type holds.
template <typename T>
bool WholeNumberFits(const Json::Value& value) {
    if (value.isNull()) return true;
    if (!value.isInt()) return false;
    const int32_t number = value.asInt();
    // For uint8_t the range is 0 to 255, so -1 and 256 fail; int16_t takes -32768 to 32767.
    return number >= std::numeric_limits<T>::min() && number <= std::numeric_limits<T>::max();
}

}  // namespace

const char* AdrPolicy::SelectAll() {
    // Built once on the first call; the static string keeps the returned pointer valid for the
    // rest of the program.
    static const std::string statement = std::string(AdrPolicyRow::Select) + ";";
    return statement.c_str();
}

AdrPolicyRow AdrPolicy::ReadRow(ILoraDatabase& db, const std::string& uuid) { return db.GetAdrPolicy(uuid); }

AdrPolicy::AdrPolicy(const AdrPolicyRow& row)
    : ElementTemplate(row.adr_policy_uuid),
      id(row.id),
      adr_policy_id(row.adr_policy_id),
      adr_policy_uuid(row.adr_policy_uuid),
      type(row.type),
      datarate_limits(Json::objectValue),
      link_adr_req_limit(Json::objectValue),
      adr_step(row.adr_step),
      adr_min_dr(row.adr_min_dr),
      adr_max_dr(row.adr_max_dr),
      created_at(row.created_at),
      updated_at(row.updated_at) {
    // The limit columns become {"type", "values"} and {"type", "value"} objects, which
    // UpdateMember replaces whole.
    datarate_limits["type"] = row.limit_type;
    datarate_limits["values"] = row.limit_values;
    link_adr_req_limit["type"] = row.adr_ack_limit_type;
    link_adr_req_limit["value"] = row.adr_ack_limit_value;
}

void AdrPolicy::UpdateMember(const std::string& name, const Json::Value& value) {
    // Names not matched here are ignored; a whole-number member given a non-integer keeps its
    // value.
    if (name == "type") {
        type = value.asString();
    } else if (name == "datarate_limits") {
        datarate_limits = value;
    } else if (name == "link_adr_req_limit") {
        link_adr_req_limit = value;
    } else if (name == "adr_step") {
        StoreWholeNumber(adr_step, value);
    } else if (name == "adr_min") {
        StoreWholeNumber(adr_min_dr, value);
    } else if (name == "adr_max") {
        StoreWholeNumber(adr_max_dr, value);
    }
}

bool AdrPolicy::MemberFits(const std::string& name, const Json::Value& value) {
    if (name == "type") return JsonValueFits<std::string>(value);
    if (name == "adr_step") return WholeNumberFits<int16_t>(value);
    if (name == "adr_min" || name == "adr_max" || name == "adr_min_dr" || name == "adr_max_dr")
        return WholeNumberFits<uint8_t>(value);
    // Any other name, including the two JSON object members, passes unchecked.
    return true;
}

AdrPolicyMemoryList& AdrPolicies() {
    // One list for the process, built on first use.
    static AdrPolicyMemoryList list;
    return list;
}
