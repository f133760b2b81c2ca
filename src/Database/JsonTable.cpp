/*
 * Describes four tables (name, identity column, typed columns, key columns, a flag) and builds
 * parameterised INSERT and UPDATE statements from a JSON object's members. Value decides per
 * column kind whether a member can be bound and how. Insert stores a row only when no row holds
 * its identity value. Update never sets key columns and appends the caller's WHERE.
 */
#include "Database/JsonTable.h"

#include <algorithm>
#include <climits>

#include "Database/StatementValues.h"
#include "Lora/EUI.h"

using namespace StatementValues;
using Kind = JsonTable::Kind;

// Device profiles alone set booleansOnlyInBooleanColumnsOnInsert, so a bool inserted here binds
// only into a Boolean column.
const JsonTable JsonTable::DeviceProfiles = {
    "device_profiles",
    "device_profile_id",
    {{"device_profile_uuid", Kind::Text},  {"device_profile_id", Kind::Text},
     {"rx1_delay", Kind::Integer},         {"rx1_datarate_offset", Kind::Integer},
     {"rx2_datarate_index", Kind::Integer}, {"rx2_frequency", Kind::Frequency},
     {"supports_join", Kind::Boolean},     {"factory_preset_freqs", Kind::Text},
     {"max_duty_cycle", Kind::Integer},    {"rf_region", Kind::Text},
     {"max_eirp", Kind::Integer},          {"supports_32bit_f_cnt", Kind::Boolean},
     {"mac_version", Kind::Text},          {"reg_params_revision", Kind::Text},
     {"supports_class_b", Kind::Boolean},  {"class_b_timeout", Kind::Integer},
     {"ping_slot_periodicity", Kind::Integer}, {"ping_slot_datarate", Kind::Integer},
     {"ping_slot_frequency", Kind::Frequency}, {"supports_class_c", Kind::Boolean},
     {"class_c_timeout", Kind::Integer}},
    {"device_profile_id"},
    true,
};

const JsonTable JsonTable::NetworkProfiles = {
    "network_profiles",
    "network_profile_id",
    {{"network_profile_uuid", Kind::Text}, {"network_profile_id", Kind::Text},
     {"rx1_delay", Kind::Integer},         {"rx1_datarate_offset", Kind::Integer},
     {"rx2_datarate_index", Kind::Integer}, {"rx2_frequency", Kind::Frequency},
     {"channel_mask", Kind::Text},         {"redundancy", Kind::Integer},
     {"max_duty_cycle", Kind::Integer},    {"downlink_dwell_time", Kind::Integer},
     {"uplink_dwell_time", Kind::Integer}, {"max_eirp", Kind::Integer},
     {"uplink_channels", Kind::Text},      {"downlink_channels", Kind::Text},
     {"adr_ack_limit", Kind::Integer},     {"adr_ack_delay", Kind::Integer},
     {"ping_slot_periodicity", Kind::Integer}, {"ping_slot_datarate", Kind::Integer},
     {"ping_slot_frequency", Kind::Frequency}, {"device_class", Kind::Text},
     {"class_b_timeout", Kind::Integer},   {"class_c_timeout", Kind::Integer}},
    {"network_profile_id"},
    false,
};

// Both the id and the uuid are keys, so Update never changes either of them.
const JsonTable JsonTable::AdrPolicies = {
    "adr_policies",
    "adr_policy_uuid",
    {{"adr_policy_id", Kind::Text}, {"adr_policy_uuid", Kind::Text}, {"type", Kind::Text},
     {"limit_type", Kind::Text}, {"limit_values", Kind::JsonArray}, {"adr_ack_limit_type", Kind::Text},
     {"adr_ack_limit_value", Kind::Integer}, {"adr_step", Kind::Integer}, {"adr_min_dr", Kind::Integer},
     {"adr_max_dr", Kind::Integer}},
    {"adr_policy_id", "adr_policy_uuid"},
    false,
};

const JsonTable JsonTable::ApplicationNetworks = {
    "application_networks",
    "app_net_uuid",
    {{"app_net_id", Kind::Text}, {"app_net_uuid", Kind::Text}, {"eui", Kind::Eui}, {"url", Kind::Text},
     {"options", Kind::JsonObject}},
    {"app_net_id", "app_net_uuid"},
    false,
};

namespace {

// Whole 32-bit values as JsonCpp counts them, with bools excluded.
bool IsWholeInt32(const Json::Value& value) { return value.isInt() && !value.isBool(); }

// Changes the caller's object in place. Only direct string members are changed; nested values stay
// as they are.
void RemoveQuotesOfTextMembers(Json::Value& object) {
    for (const std::string& name : object.getMemberNames())
        if (object[name].isString()) object[name] = WithoutQuotes(object[name].asString());
}

}  // namespace

// A linear search by exact name. Members that are not columns get nullptr, so callers skip them.
const JsonTable::Column* JsonTable::Find(const std::string& name) const {
    auto found = std::find_if(columns.begin(), columns.end(),
                              [&name](const Column& column) { return name == column.name; });
    return found == columns.end() ? nullptr : &*found;
}

// True with `value` set when the member can be bound. When it returns false, no parameter is
// pushed for it.
bool JsonTable::Value(const Column& column, Json::Value& member, bool insert, SqlValue& value) const {
    // A JSON null binds SQL NULL whatever the column's kind.
    if (member.isNull()) {
        value = SqlValue::Null();
        return true;
    }
    switch (column.kind) {
        case Kind::Text:
            value = WithoutQuotes(member.asString());
            return true;
        case Kind::Eui:
            value = Eui16(Lora::EUI(member.asString()));
            return true;
        // A number of any kind binds as a decimal. A non-number falls through to the whole-int and
        // bool checks below.
        case Kind::Frequency:
            if (member.isNumeric()) {
                value = SqlValue::Decimal(member.asDouble());
                return true;
            }
            break;
        case Kind::JsonArray:
            if (member.isArray()) {
                value = CompactJson(member);
                return true;
            }
            break;
        // The quotes are stripped from the caller's object before it is serialised.
        case Kind::JsonObject:
            if (member.isObject()) {
                RemoveQuotesOfTextMembers(member);
                value = CompactJson(member);
                return true;
            }
            break;
        case Kind::Boolean:
            // Only on insert into a flagged table: a number such as 3000000000, beyond int32 and
            // not a bool, binds as its unsigned value.
            if (insert && booleansOnlyInBooleanColumnsOnInsert && !member.isBool() && !IsWholeInt32(member)) {
                value = static_cast<int64_t>(member.asUInt());
                return true;
            }
            break;
        case Kind::Integer:
            break;
    }
    // Reached by every kind that did not return above: a whole int32 binds as an integer.
    if (IsWholeInt32(member)) {
        value = member.asInt();
        return true;
    }
    // A bool binds as 1 or 0 unless this is an insert into a flagged table and the column is not
    // Boolean. So "rx1_delay": true is refused on a device-profile insert but binds 1 on an
    // update.
    bool boolsAllowed = !(insert && booleansOnlyInBooleanColumnsOnInsert) || column.kind == Kind::Boolean;
    if (member.isBool() && boolsAllowed) {
        value = member.asBool() ? 1 : 0;
        return true;
    }
    return false;
}

// Parameters are the bound values in getMemberNames order, then the time twice for created_at and
// updated_at, then the identity for NOT EXISTS. For {"device_profile_id":"a","rx1_delay":1} the
// result is INSERT INTO device_profiles ( device_profile_id,  rx1_delay,  created_at, updated_at)
// SELECT ?, ?, ?, ? WHERE NOT EXISTS (...device_profile_id = ?) with "a", 1, now, now, "a".
std::pair<std::string, SqlParams> JsonTable::Insert(Json::Value& object, const std::string& now) const {
    std::string names, slots;
    SqlParams params;
    for (const std::string& name : object.getMemberNames()) {
        const Column* column = Find(name);
        // Only names found in the column list reach the statement text; other members are ignored.
        if (!column) continue;
        SqlValue value;
        bool written = Value(*column, object[name], true, value);
        if (written) params.push_back(value);
        names += " " + name + ", ";
        slots += std::string(written ? "?" : "") + ", ";
    }
    params.push_back(now);
    params.push_back(now);
    // Reading through a const reference adds no member to the caller's object when the identity is
    // absent.
    const Json::Value& members = object;
    params.push_back(WithoutQuotes(members[identity].asString()));
    return {"INSERT INTO " + std::string(table) + " (" + names + " created_at, updated_at) SELECT " + slots +
                "?, ? WHERE NOT EXISTS (SELECT 1 FROM " + table + " WHERE " + identity + " = ?);",
            params};
}

// Parameters are the bound values, then the time for updated_at, then `whereParams`, in the order
// of the placeholders. For AdrPolicies and {"adr_policy_uuid":"u","adr_step":2} this gives UPDATE
// adr_policies SET  adr_step = ?,  updated_at = ? plus `where`, with 2, now and then the where
// values.
std::pair<std::string, SqlParams> JsonTable::Update(Json::Value& object, const std::string& now,
                                                    const std::string& where, const SqlParams& whereParams) const {
    std::string assignments;
    SqlParams params;
    for (const std::string& name : object.getMemberNames()) {
        const Column* column = Find(name);
        // Key columns are skipped, so an update cannot change the identity the row is found by.
        if (!column || std::any_of(keys.begin(), keys.end(), [&name](const char* key) { return name == key; }))
            continue;
        SqlValue value;
        bool written = Value(*column, object[name], false, value);
        if (written) params.push_back(value);
        assignments += " " + name + " = " + (written ? "?" : "") + ", ";
    }
    params.push_back(now);
    params.insert(params.end(), whereParams.begin(), whereParams.end());
    return {"UPDATE " + std::string(table) + " SET " + assignments + " updated_at = ? " + where, params};
}
