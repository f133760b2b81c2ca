// Operations on the `end_devices` table, the sessions' frame counters and the
// DevAddr ranges.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "Database/LoraDatabase.h"
#include "Database/ProfileDirectory.h"
#include "Database/StatementValues.h"
#include "Utilities/HexCodec.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

using namespace StatementValues;

namespace {

// Looks up a session's device id by DevAddr. Each place it appears uses one bound parameter, so
// callers pass devAddr once per occurrence.
const char* const kDeviceOfSession = "(SELECT device_id FROM sessions WHERE dev_addr = ?)";

// The columns of `end_devices`; a field name from outside must be one of them.
constexpr std::array<const char*, 14> kDeviceColumns = {
    "id", "device_eui", "serial_number", "product_id", "hardware_version", "firmware_version", "name",
    "tags", "device_profile_id", "device_profile_updated_at", "network_profile_id", "network_profile_updated_at",
    "rejoin_count", "created_at"};

// The JSON members an added device takes its columns from.
constexpr std::array<const char*, 13> kDeviceKeys = {
    "deveui", "device_eui", "serial_number", "product_id", "hardware_version", "firmware_version", "name",
    "tags", "device_profile_id", "network_profile_id", "rejoin_count", "last_seen", "last_nonce"};

// Members with these names are stored as text with double quotes removed. All other members are
// stored as numbers or as resolved ids.
constexpr std::array<const char*, 6> kTextKeys = {"serial_number", "product_id", "hardware_version",
                                                  "firmware_version", "name", "tags"};

template <size_t N>
bool Contains(const std::array<const char*, N>& names, const std::string& name) {
    // An exact, case-sensitive match against the listed names.
    return std::any_of(names.begin(), names.end(), [&name](const char* entry) { return name == entry; });
}

// Ranges store their start and size as this 8-digit hex text, so lookups must build the same text
// to match.
std::string Hex8(uint32_t value) { return U64ToHex(value, 8); }

// Parses a base-10 number with strtol and no error check: "12x" gives 12, "abc" gives 0, and the
// long result is cast to 32 bits.
int32_t SignedNumber(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

// The row id of the listed profile named by a text member; false when the
// member is a text that names no listed profile.
bool ResolveProfile(const Json::Value& device, const char* member, bool network, int32_t& rowId) {
    const Json::Value& value = device[member];
    // A missing or non-text member leaves rowId at the caller's 0 and counts as resolved. A
    // numeric member is then bound as it stands by AddDevice.
    if (!value.isString()) return true;
    if (network ? ProfileDirectory::FindNetworkProfileRowId(value.asString(), rowId)
                : ProfileDirectory::FindDeviceProfileRowId(value.asString(), rowId))
        return true;
    LOG_ERROR("Failed to add device record, %s profile not found", network ? "network" : "device");
    return false;
}

}  // namespace

void LoraDatabase::SetDeviceJoinTime(uint32_t devAddr) {
    // Binds Now() for jointime and devAddr for the subquery. With no session for the address, no
    // row changes and nothing is logged.
    if (!Run(std::string("UPDATE end_devices SET jointime = ? WHERE id = ") + kDeviceOfSession + ";",
             {Now(), devAddr}))
        LOG_ERROR("SQL Query failed to update join time no for device %08x", devAddr);
}

bool LoraDatabase::GetDeviceAddress(const Lora::EUI& devEui, uint32_t& devAddr) {
    SqlDb::Client client(&db_);
    if (!client.Execute("SELECT dev_addr FROM sessions WHERE device_id = (SELECT id FROM end_devices WHERE "
                        "device_eui = ?);",
                        true, {Eui16(devEui)})) {
        LOG_ERROR("SQL Query failed to get address from device_eui");
        return false;
    }
    // No session for the EUI gives false with devAddr untouched. If several rows match, only the
    // first is used.
    if (!client.Next()) return false;
    // The stored dev_addr is read back as decimal text.
    devAddr = static_cast<uint32_t>(std::strtoull(client.GetItem(0).c_str(), nullptr, 10));
    return true;
}

const StoredDevAddrs* LoraDatabase::GetStoredDevAddrs() {
    // The watch on sessions.dev_addr is set up only while the cache is not current. Once set, each
    // call returns the same member pointer, valid for this object's lifetime.
    if (!storedDevAddrs_.IsCurrent() && !db_.WatchColumn("sessions", "dev_addr", storedDevAddrs_)) {
        LOG_ERROR("SQL Query failed to get stored addresses");
        return nullptr;
    }
    return &storedDevAddrs_;
}

void LoraDatabase::SetDeviceClass(uint32_t devAddr, const std::string& classText) {
    if (!Run(std::string("UPDATE end_devices SET class = ? WHERE id = ") + kDeviceOfSession + ";",
             {WithoutQuotes(classText), devAddr}))
        LOG_ERROR("SQL Query failed to update device class for device %08x", devAddr);
}

LoraDatabase::DeviceRow LoraDatabase::GetDeviceByAddress(uint32_t devAddr) {
    DeviceClient reader(db_, std::string(DeviceRow::ListSelect) + " WHERE end_devices.id = " + kDeviceOfSession + ";",
                        {devAddr});
    // Anything but exactly one row, including none, gives an empty DeviceRow.
    if (reader.GetRowCount() != 1) return DeviceRow();
    return DeviceRow(reader);
}

bool LoraDatabase::AddDevice(const Json::Value& device) {
    // deveui is required because it becomes the device_eui column.
    if (!device.isMember("deveui")) return false;
    int32_t networkProfile = 0;
    int32_t deviceProfile = 0;
    // Both profile names are resolved before any SQL is built, so an unknown profile adds nothing.
    if (!ResolveProfile(device, "network_profile_id", true, networkProfile) ||
        !ResolveProfile(device, "device_profile_id", false, deviceProfile))
        return false;
    std::string columns, values;
    SqlParams params;
    for (const std::string& name : device.getMemberNames()) {
        // Column names come only from kDeviceKeys, so no name from outside reaches the SQL text.
        // Members arrive in the JSON library's sorted order.
        if (!Contains(kDeviceKeys, name)) continue;
        const Json::Value& member = device[name];
        // A member of a kind its column does not take leaves its value out,
        // so the statement fails.
        std::string slot = "?";
        // For example, {"deveui":"…","name":"\"A\"","rejoin_count":3} gives the columns
        // device_eui, name, rejoin_count and created_at. The bound values are the EUI's 16 hex
        // digits, A, 3 and Now().
        if (name == "deveui")
            params.push_back(Eui16(Lora::EUI(member.asString())));
        else if (Contains(kTextKeys, name))
            params.push_back(WithoutQuotes(member.asString()));
        else if (member.isString() && name == "network_profile_id")
            params.push_back(networkProfile);
        else if (member.isString() && name == "device_profile_id")
            params.push_back(deviceProfile);
        else if (member.isInt())
            params.push_back(member.asInt());
        else
            slot.clear();
        columns += " " + std::string(name == "deveui" ? "device_eui" : name) + ", ";
        values += " " + slot + ", ";
    }
    // created_at is always the insert time and is bound last, matching the final placeholder.
    params.push_back(Now());
    SqlDb::Client client(&db_);
    if (!client.Execute("INSERT INTO end_devices (" + columns + " created_at) VALUES (" + values + " ?);", true,
                        params)) {
        LOG_ERROR("SQL Query failed to add device record");
        return false;
    }
    return true;
}

void LoraDatabase::DeleteDeviceByAddress(uint32_t devAddr) {
    // The device row is deleted first and the session last, because every earlier statement finds
    // its rows through the session row. Deleting the session sooner would make the later
    // subqueries match nothing.
    std::string sql = std::string("DELETE FROM end_devices WHERE id = ") + kDeviceOfSession + ";" +
                      "DELETE FROM downlink_queue WHERE device_id = " + kDeviceOfSession + ";" +
                      "DELETE FROM downlink_packets WHERE session_id = (SELECT id FROM sessions WHERE dev_addr = ?);"
                      "DELETE FROM uplink_packets WHERE session_id = (SELECT id FROM sessions WHERE dev_addr = ?);"
                      "DELETE FROM sessions WHERE dev_addr = ?;";
    // Five placeholders, so devAddr is bound five times.
    if (!Run(sql, {devAddr, devAddr, devAddr, devAddr, devAddr}))
        LOG_ERROR("SQL Query failed to delete device %08x", devAddr);
}

void LoraDatabase::DeleteDevice(const Lora::EUI& devEui) {
    const std::string device = "(SELECT id FROM end_devices WHERE device_eui = ?)";
    // Here every statement finds its rows through the end_devices row or the EUI itself, so
    // end_devices is deleted last.
    std::string sql = "DELETE FROM sessions WHERE device_id = " + device + ";" +
                      "DELETE FROM downlink_queue WHERE device_eui = ?;" +
                      "DELETE FROM downlink_packets WHERE device_id = " + device + ";" +
                      "DELETE FROM uplink_packets WHERE device_id = " + device + ";" +
                      "DELETE FROM end_devices WHERE device_eui = ?;";
    std::string eui = Eui16(devEui);
    if (!Run(sql, {eui, eui, eui, eui, eui})) LOG_ERROR("SQL Query failed to delete device %s", eui.c_str());
}

void LoraDatabase::DeleteAllDevices() {
    // Profiles, ranges and gateways are kept; only device, session, queue and packet rows go.
    if (!Run("DELETE FROM end_devices;DELETE FROM sessions;DELETE FROM downlink_queue;DELETE FROM "
             "downlink_packets;DELETE FROM uplink_packets;"))
        LOG_ERROR("SQL Query failed to delete devices");
}

bool LoraDatabase::DeviceExists(const Lora::EUI& devEui) {
    SqlDb::Client client(&db_);
    if (!client.Execute("SELECT id FROM end_devices WHERE device_eui = ?;", true, {Eui16(devEui)})) {
        LOG_ERROR("SQL Query failed to get device id from devices");
        return false;
    }
    // An unknown EUI and a failed query both give false; only the failure is logged.
    return client.GetRowCount() > 0;
}

void LoraDatabase::SetDownlinkCounter(uint32_t devAddr, uint32_t counter) {
    if (!Run("UPDATE sessions SET nwk_down_counter = ? WHERE dev_addr = ?;", {counter, devAddr}))
        LOG_ERROR("SQL Query failed to update last seq no for device %s", Hex8(devAddr).c_str());
}

namespace {

// A session's uplink counter, queued like the packet records.
class UplinkCounterRecord : public SqlDb::QueuedRecord {
public:
    UplinkCounterRecord(uint32_t devAddr, uint32_t counter) : devAddr_(devAddr), counter_(counter) {}

    const std::string& Text() const override {
        static const std::string sql = "UPDATE sessions SET up_counter = ? WHERE dev_addr = ?;";
        return sql;
    }
    // Bound in placeholder order: the counter first, then the DevAddr.
    void Bind(SqlBinder& values) const override { values.Integer(counter_).Integer(devAddr_); }

private:
    uint32_t devAddr_;
    uint32_t counter_;
};

}  // namespace

void LoraDatabase::SetUplinkCounter(uint32_t devAddr, uint32_t counter) {
    // Queued behind the uplink's packet record, written in the same batch.
    db_.Defer(std::make_unique<UplinkCounterRecord>(devAddr, counter));
}

bool LoraDatabase::UpdateDeviceField(uint32_t devAddr, const std::string& field, const std::string& value) {
    std::string where = std::string(" WHERE end_devices.id = ") + kDeviceOfSession + ";";
    bool ok = false;
    // Profile fields are tested before the general column list, which also holds them, so that
    // they also stamp their *_updated_at column.
    if (field == "network_profile_id" || field == "device_profile_id") {
        std::string stamp = field == "network_profile_id" ? "network_profile_updated_at" : "device_profile_updated_at";
        ok = ChangesOneRow("UPDATE end_devices SET " + stamp + " = ?, " + field + " = ?" + where,
                           {Now(), SignedNumber(value), devAddr});
    } else if (Contains(kTextKeys, field)) {
        ok = ChangesOneRow("UPDATE end_devices SET " + field + " = ?" + where, {WithoutQuotes(value), devAddr});
    } else if (Contains(kDeviceColumns, field)) {
        // Other known columns are written as numbers, so the field "rejoin_count" with "7" sets
        // rejoin_count = 7. A field named in no list leaves ok false.
        ok = ChangesOneRow("UPDATE end_devices SET " + field + " = ?" + where, {SignedNumber(value), devAddr});
    }
    if (!ok)
        LOG_ERROR("SQL Query failed to update device field '%s' using '%s'", LogSafeText(field, PeerMessageLogLimit).c_str(),
                  LogSafeText(value, PeerMessageLogLimit).c_str());
    return ok;
}

bool LoraDatabase::UpdateDevice(Json::Value& device) {
    if (!device.isMember("deveui")) return false;
    Lora::EUI devEui(device["deveui"].asString());
    // Removed from the caller's object so that the loop never writes it as a column; the caller
    // sees the removal.
    device.removeMember("deveui");
    std::string assignments;
    SqlParams params;
    for (const std::string& name : device.getMemberNames()) {
        const Json::Value& member = device[name];
        if (Contains(kTextKeys, name) || name == "device_profile_updated_at" || name == "network_profile_updated_at") {
            params.push_back(WithoutQuotes(member.asString()));
        } else if (name == "device_profile_id" || name == "network_profile_id") {
            params.push_back(member.asInt());
        } else {
            // Members not listed are skipped. With no listed member, the SET clause is empty and
            // the statement fails.
            continue;
        }
        assignments += (assignments.empty() ? " " : ", ") + name + " = ?";
    }
    // The EUI is bound last, matching the WHERE placeholder that follows the assignments.
    params.push_back(Eui16(devEui));
    if (!ChangesOneRow("UPDATE end_devices SET" + assignments + " WHERE device_eui = ?;", params)) {
        LOG_ERROR("SQL Query failed to save device record");
        return false;
    }
    return true;
}

// Runs one UPDATE and reports whether it changed a row: an update of a device
// that is not stored is a failure, not a success.
bool LoraDatabase::ChangesOneRow(const std::string& update, const SqlParams& params) {
    SqlDb::Client client(&db_);
    // An update that ran but matched no row counts as a failure.
    return client.Execute(update, false, params) && client.Changes() > 0;
}

bool LoraDatabase::AddAddressRange(uint32_t start, uint32_t size) {
    SqlDb::Client client(&db_);
    client.Execute("SELECT start FROM ranges where start = ?", true, {Hex8(start)});
    // A start that is already stored is refused. Only the start is compared, so overlapping ranges
    // are not detected.
    if (client.GetRowCount() > 0) return false;
    client.Execute("INSERT INTO ranges (start, size) VALUES (?, ?);", true, {Hex8(start), Hex8(size)});
    return true;
}

void LoraDatabase::DeleteAddressRange(uint32_t start) {
    // Deleting a start that is not stored changes nothing and is not logged.
    if (!Run("DELETE FROM ranges WHERE start = ?;", {Hex8(start)})) LOG_ERROR("SQL Query failed to delete range");
}
