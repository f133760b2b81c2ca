// Operations on the profile, ADR-policy and application-network tables.

#include "Database/JsonTable.h"
#include "Database/LoraDatabase.h"
#include "Database/StatementValues.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

using namespace StatementValues;

namespace {

// 1 when the row was added; 0 when it failed (logged) or a row with its
// identity is already stored (not logged).
int32_t AddRow(SqlDb& db, const JsonTable& table, Json::Value& object, const char* entity) {
    // JsonTable builds the SQL text and parameters from the object and the current time.
    auto statement = table.Insert(object, Now());
    SqlDb::Client client(&db);
    if (!client.Execute(statement.first, false, statement.second)) {
        LOG_ERROR("SQL Query failed to add %s record", entity);
        return 0;
    }
    // Zero changes after a successful run means the row was ignored as already stored.
    return client.Changes() > 0 ? 1 : 0;
}

// 1 when the update changed a row; 0 when it failed or matched no row.
int32_t UpdateRow(SqlDb& db, const JsonTable& table, Json::Value& object, const std::string& where,
                  const SqlValue& key, const char* entity) {
    // The where clause and its single key are appended to the built update. A match of no rows is
    // logged the same as a failure.
    auto statement = table.Update(object, Now(), where, {key});
    SqlDb::Client client(&db);
    if (client.Execute(statement.first, false, statement.second) && client.Changes() > 0) return 1;
    LOG_ERROR("SQL Query failed to update %s record", entity);
    return 0;
}

// The row id of an update by row id: the JSON's `id` as an unsigned integer.
SqlValue RowId(const Json::Value& object) { return object["id"].asUInt(); }

// Strips quotes the same way the Exists, Delete and Get keys do, so the same identifier text
// matches.
SqlValue KeyText(const Json::Value& object, const char* member) { return WithoutQuotes(object[member].asString()); }

// A delete that matches no row is not treated as an error. The key is logged through LogSafeText,
// capped at PeerMessageLogLimit.
void DeleteRow(SqlDb& db, const std::string& sql, const std::string& key, const char* entity) {
    SqlDb::Client client(&db);
    if (!client.Execute(sql, false, {WithoutQuotes(key)}))
        LOG_ERROR("SQL Query failed to delete %s %s", entity, LogSafeText(key, PeerMessageLogLimit).c_str());
}

// Appends "WHERE column = ?" to the row type's select and builds the row from the reader, whatever
// number of rows it holds.
template <typename Row>
Row ReadFirst(SqlDb& db, const char* select, const char* column, const std::string& key) {
    DatabaseClient reader(db, std::string(select) + " WHERE " + column + " = ?;", {WithoutQuotes(key)});
    return Row(reader);
}

}  // namespace

// ---- network profiles ----

LoraDatabase::NetworkProfileRow LoraDatabase::GetNetworkProfile(const std::string& id) {
    // Reads through ListConnection instead of db_.
    return ReadFirst<NetworkProfileRow>(ListConnection(), NetworkProfileRow::Select, "network_profile_id", id);
}

// Keys by profile id are quote-stripped; the uuid lookups for network and device profiles bind the
// text as given.
int32_t LoraDatabase::NetworkProfileExists(const std::string& id) {
    return Exists("SELECT id FROM network_profiles where network_profile_id = ?;", {WithoutQuotes(id)});
}

int32_t LoraDatabase::NetworkProfileUuidExists(const std::string& uuid) {
    return Exists("SELECT id FROM network_profiles where network_profile_uuid = ?;", {uuid});
}

// Copied because AddRow takes the object by non-const reference.
int32_t LoraDatabase::AddNetworkProfile(const Json::Value& profile) {
    Json::Value object = profile;
    return AddRow(db_, JsonTable::NetworkProfiles, object, "network profile");
}

// The row is chosen by the JSON's id member; the unnamed argument is not used.
int32_t LoraDatabase::UpdateNetworkProfileByRowId(int32_t, const Json::Value& profile) {
    Json::Value object = profile;
    return UpdateRow(db_, JsonTable::NetworkProfiles, object, "WHERE id = ?;", RowId(profile), "network profile");
}

int32_t LoraDatabase::UpdateNetworkProfile(const Json::Value& profile) {
    Json::Value object = profile;
    return UpdateRow(db_, JsonTable::NetworkProfiles, object, "WHERE network_profile_id = ?;",
                     KeyText(profile, "network_profile_id"), "network profile");
}

void LoraDatabase::DeleteNetworkProfile(const std::string& id) {
    DeleteRow(db_, "DELETE FROM network_profiles WHERE network_profile_id = ?;", id, "network profile");
}

// ---- device profiles ----

LoraDatabase::DeviceProfileRow LoraDatabase::GetDeviceProfile(const std::string& id) {
    return ReadFirst<DeviceProfileRow>(ListConnection(), DeviceProfileRow::Select, "device_profile_id", id);
}

int32_t LoraDatabase::DeviceProfileExists(const std::string& id) {
    return Exists("SELECT id FROM device_profiles where device_profile_id = ?;", {WithoutQuotes(id)});
}

int32_t LoraDatabase::DeviceProfileUuidExists(const std::string& uuid) {
    return Exists("SELECT id FROM device_profiles where device_profile_uuid = ?;", {uuid});
}

int32_t LoraDatabase::AddDeviceProfile(const Json::Value& profile) {
    Json::Value object = profile;
    return AddRow(db_, JsonTable::DeviceProfiles, object, "device profile");
}

int32_t LoraDatabase::UpdateDeviceProfileByRowId(int32_t, const Json::Value& profile) {
    Json::Value object = profile;
    return UpdateRow(db_, JsonTable::DeviceProfiles, object, "WHERE id = ?;", RowId(profile), "device profile");
}

int32_t LoraDatabase::UpdateDeviceProfile(const Json::Value& profile) {
    Json::Value object = profile;
    return UpdateRow(db_, JsonTable::DeviceProfiles, object, "WHERE device_profile_id = ?;",
                     KeyText(profile, "device_profile_id"), "device profile");
}

void LoraDatabase::DeleteDeviceProfile(const std::string& id) {
    DeleteRow(db_, "DELETE FROM device_profiles WHERE device_profile_id = ?;", id, "device profile");
}

// ---- ADR policies ----

LoraDatabase::AdrPolicyRow LoraDatabase::GetAdrPolicy(const std::string& uuid) {
    return ReadFirst<AdrPolicyRow>(ListConnection(), AdrPolicyRow::Select, "adr_policy_uuid", uuid);
}

int32_t LoraDatabase::AdrPolicyExists(const std::string& id) {
    return Exists("SELECT id FROM adr_policies where adr_policy_id = ?;", {WithoutQuotes(id)});
}

// Unlike the profile uuid lookups, ADR policy uuids are quote-stripped.
int32_t LoraDatabase::AdrPolicyUuidExists(const std::string& uuid) {
    return Exists("SELECT id FROM adr_policies where adr_policy_uuid = ?;", {WithoutQuotes(uuid)});
}

int32_t LoraDatabase::AddAdrPolicy(const Json::Value& policy) {
    // Policies are identified by their uuid everywhere else, so the insert
    // skips a stored uuid.
    Json::Value object = policy;
    return AddRow(db_, JsonTable::AdrPolicies, object, "adr policy");
}

int32_t LoraDatabase::UpdateAdrPolicyByRowId(int32_t, const Json::Value& policy) {
    Json::Value object = policy;
    return UpdateRow(db_, JsonTable::AdrPolicies, object, "WHERE id = ?;", RowId(policy), "adr policy");
}

int32_t LoraDatabase::UpdateAdrPolicy(const Json::Value& policy) {
    Json::Value object = policy;
    // Policies are found by their uuid; the update changes that row.
    return UpdateRow(db_, JsonTable::AdrPolicies, object, "WHERE adr_policy_uuid = ?;",
                     KeyText(policy, "adr_policy_uuid"), "adr policy");
}

void LoraDatabase::DeleteAdrPolicy(const std::string& uuid) {
    DeleteRow(db_, "DELETE FROM adr_policies WHERE adr_policy_uuid = ?;", uuid, "adr policy");
}

// ---- application networks ----

LoraDatabase::ApplicationNetworkRow LoraDatabase::GetApplicationNetwork(const std::string& uuid) {
    return ReadFirst<ApplicationNetworkRow>(ListConnection(), ApplicationNetworkRow::Select, "app_net_uuid", uuid);
}

int32_t LoraDatabase::ApplicationNetworkEuiExists(const Lora::EUI& eui) {
    return Exists("SELECT id FROM application_networks where eui = ?;", {Eui16(eui)});
}

int32_t LoraDatabase::ApplicationNetworkExists(const std::string& uuid) {
    return Exists("SELECT id FROM application_networks where app_net_uuid = ?;", {WithoutQuotes(uuid)});
}

// The caller's object is passed on directly, so anything JsonTable does to it is visible to the
// caller.
int32_t LoraDatabase::AddApplicationNetwork(Json::Value& network) {
    return AddRow(db_, JsonTable::ApplicationNetworks, network, "application network");
}

int32_t LoraDatabase::UpdateApplicationNetworkByRowId(int32_t, Json::Value& network) {
    return UpdateRow(db_, JsonTable::ApplicationNetworks, network, "WHERE id = ?;", RowId(network),
                     "application network");
}

int32_t LoraDatabase::UpdateApplicationNetwork(Json::Value& network) {
    return UpdateRow(db_, JsonTable::ApplicationNetworks, network, "WHERE app_net_uuid = ?;",
                     KeyText(network, "app_net_uuid"), "application network");
}

void LoraDatabase::DeleteApplicationNetwork(const std::string& uuid) {
    DeleteRow(db_, "DELETE FROM application_networks WHERE app_net_uuid = ?;", uuid, "application network");
}
