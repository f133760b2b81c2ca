// Operations on the `sessions` and `nonces` tables.

#include <algorithm>
#include <array>
#include <cstdlib>

#include "Database/LoraDatabase.h"
#include "Database/ProfileDirectory.h"
#include "Database/StatementValues.h"
#include "Utilities/HexCodec.h"
#include "Vdr/Logger.h"

using namespace StatementValues;

namespace {

// Subquery giving the end_devices row id of a device EUI; it binds one EUI parameter.
const char* const kDeviceOfEui = "(SELECT id FROM end_devices WHERE device_eui = ?)";

// The columns of `sessions`; a JSON member name must be one of them.
constexpr std::array<const char*, 41> kSessionColumns = {
    "id", "device_id", "join_eui", "app_eui", "dev_addr", "net_id", "app_senc_key", "fnwk_sint_key",
    "snwk_sint_key", "nwk_senc_key", "js_enc_key", "js_int_key", "up_counter", "nwk_down_counter",
    "app_down_counter", "tx_power", "tx_datarate", "rx1_delay", "rx1_datarate_offset", "rx2_datarate_index",
    "rx2_frequency", "channel_mask", "redundancy", "max_duty_cycle", "downlink_dwell_time", "uplink_dwell_time",
    "max_eirp", "uplink_channels", "downlink_channels", "adr_ack_limit", "adr_ack_delay", "ping_slot_periodicity",
    "ping_slot_datarate", "ping_slot_frequency", "status_battery", "status_snr", "remote_join", "created_at",
    "is_class_b", "beacon_frequency", "multicast"};

// Key and channel columns; their values are stored as text with quotes stripped.
constexpr std::array<const char*, 9> kTextColumns = {"app_senc_key",    "fnwk_sint_key",   "snwk_sint_key",
                                                     "nwk_senc_key",    "js_enc_key",      "js_int_key",
                                                     "channel_mask",    "uplink_channels", "downlink_channels"};

// Frequency columns; numeric values are stored as decimals.
constexpr std::array<const char*, 3> kFrequencyColumns = {"ping_slot_frequency", "rx2_frequency",
                                                          "beacon_frequency"};

template <size_t N>
bool Contains(const std::array<const char*, N>& names, const std::string& name) {
    // Linear search comparing each entry to the name as a string.
    return std::any_of(names.begin(), names.end(), [&name](const char* entry) { return name == entry; });
}

// The column and value one member of a session update writes; false when it
// writes nothing.
bool SessionAssignment(const std::string& name, const Json::Value& member, std::string& column, SqlValue& value) {
    // The JSON names joineui and appeui map to join_eui and app_eui, and their text is parsed as
    // an EUI before being written as hex.
    if (name == "joineui" || name == "appeui") {
        column = name == "joineui" ? "join_eui" : "app_eui";
        value = U64ToHex(Lora::EUI(member.asString()).value, 0);
        return true;
    }
    // Members that name no session column write nothing.
    if (!Contains(kSessionColumns, name)) return false;
    column = name;
    if (name == "dev_addr" || name == "net_id") {
        // Parsed as hex text, for example "26011bda" gives 0x26011BDA; parsing stops at the first
        // non-hex character.
        value = static_cast<uint32_t>(std::strtoul(member.asString().c_str(), nullptr, 16));
    } else if (Contains(kTextColumns, name)) {
        value = WithoutQuotes(member.asString());
    } else if (Contains(kFrequencyColumns, name) && member.isNumeric()) {
        value = SqlValue::Decimal(member.asDouble());
    } else if (member.isInt()) {
        value = member.asInt();
    } else if (member.isUInt()) {
        value = member.asUInt();
    } else {
        return false;
    }
    return true;
}

DeviceSessionRow OneDeviceSession(SqlDb& db, const std::string& where, const SqlValue& key) {
    DatabaseClient reader(db, std::string(DeviceSessionRow::ListSelect) + where, {key});
    // Zero or several matches return a default-constructed row.
    if (reader.GetRowCount() != 1) return DeviceSessionRow();
    return DeviceSessionRow(reader);
}

}  // namespace

void LoraDatabase::SaveSessionKeys(uint32_t devAddr, const Lora::CypherKey& networkKey,
                                   const Lora::CypherKey& applicationKey) {
    // Updating the keys also refreshes created_at.
    if (!Run("UPDATE sessions SET fnwk_sint_key = ?, app_senc_key = ?, created_at = ? WHERE dev_addr = ?;",
             {networkKey.text, applicationKey.text, Now(), devAddr}))
        LOG_ERROR("SQL Query failed to save session keys for device %08x", devAddr);
}

bool LoraDatabase::SaveNonces(const Lora::EUI& devEui, uint32_t devNonce, uint32_t appNonce) {
    std::string eui = Eui16(devEui);
    // The update covers a stored nonce row and the insert a missing one, in one Run. The
    // parameters bind in the order update values, update EUI, insert EUI, insert values.
    std::string sql = std::string("UPDATE OR IGNORE nonces SET nonce = ?, app_nonce = ? WHERE device_id = ") +
                      kDeviceOfEui + ";INSERT OR IGNORE INTO nonces (device_id, nonce, app_nonce) VALUES (" +
                      kDeviceOfEui + ", ?, ?);";
    if (Run(sql, {devNonce, appNonce, eui, eui, devNonce, appNonce})) return true;
    LOG_ERROR("SQL Query failed to add nonce for %s", devEui.text.c_str());
    return false;
}

bool LoraDatabase::AddDeviceSession(uint32_t devAddr, const Lora::EUI& devEui, const Lora::EUI& joinEui,
                                    const Lora::EUI& appEui, uint32_t netId, const Lora::CypherKey& networkKey,
                                    const Lora::CypherKey& applicationKey, uint32_t uplinkCounter,
                                    uint32_t downlinkCounter, const std::string& classText,
                                    const std::string& deviceProfileId, const std::string& networkProfileId) {
    // The all-ones address is rejected before anything is written.
    if (devAddr == 0xFFFFFFFF) {
        LOG_ERROR("Add device called with invalid address");
        return false;
    }
    std::string eui = Eui16(devEui);
    SqlDb::Client client(&db_);
    client.Execute(std::string("SELECT dev_addr FROM sessions where device_id = ") + kDeviceOfEui + ";", true, {eui});
    // A device that already has a session is left unchanged and the call returns false.
    if (client.GetRowCount() > 0) return false;

    bool deviceStored;
    std::string now = Now();
    // With a class text, the device row is inserted with that class. Otherwise the profile ids are
    // resolved, 0 when not found, and set by update-or-insert.
    if (!classText.empty()) {
        deviceStored = Run("INSERT INTO end_devices (device_eui, class, created_at) VALUES (?, ?, ?);",
                           {eui, classText, now});
    } else {
        int32_t deviceProfile = 0;
        int32_t networkProfile = 0;
        if (!ProfileDirectory::FindDeviceProfileRowId(deviceProfileId, deviceProfile)) deviceProfile = 0;
        if (!ProfileDirectory::FindNetworkProfileRowId(networkProfileId, networkProfile)) networkProfile = 0;
        deviceStored = Run(
            "UPDATE OR IGNORE end_devices SET device_profile_id = ?, device_profile_updated_at = ?, "
            "network_profile_id = ?, network_profile_updated_at = ? WHERE device_eui = ?;"
            "INSERT OR IGNORE INTO end_devices (device_eui, device_profile_id, device_profile_updated_at, "
            "network_profile_id, network_profile_updated_at, created_at) VALUES (?, ?, ?, ?, ?, ?);",
            {deviceProfile, now, networkProfile, now, eui, eui, deviceProfile, now, networkProfile, now, now});
    }
    if (!deviceStored) LOG_ERROR("SQL Query failed to add device %s", devEui.text.c_str());

    if (!Run(std::string("INSERT INTO sessions (device_id, join_eui, app_eui, dev_addr, net_id, app_senc_key, "
                         "fnwk_sint_key, up_counter, nwk_down_counter, created_at) VALUES (") +
                 kDeviceOfEui + ", ?, ?, ?, ?, ?, ?, ?, ?, ?);",
             {eui, Eui16(joinEui), Eui16(appEui), devAddr, netId, applicationKey.text, networkKey.text, uplinkCounter,
              downlinkCounter, now}))
        LOG_ERROR("SQL Query failed to add session for device %s", devEui.text.c_str());
    return true;
}

LoraDatabase::DeviceSessionRow LoraDatabase::GetDeviceSessionByAddress(uint32_t devAddr) {
    return OneDeviceSession(db_, "  WHERE dev_addr = ?;", devAddr);
}

LoraDatabase::DeviceSessionRow LoraDatabase::GetDeviceSessionByEui(const Lora::EUI& devEui) {
    // Selected by device EUI through end_devices in ListSelect, not by address.
    return OneDeviceSession(db_, " WHERE end_devices.device_eui = ?;", Eui16(devEui));
}

bool LoraDatabase::SetSessionJoinInfo(const Lora::EUI& devEui, const Lora::EUI& appEui, const Lora::EUI& joinEui,
                                      uint8_t remoteJoin) {
    // The session's time is that of its join: a merge of the pair's two
    // databases keeps the later one.
    if (Run(std::string("UPDATE sessions SET join_eui = ?, app_eui = ?, remote_join = ?, created_at = ? WHERE "
                        "device_id = ") +
                kDeviceOfEui + ";",
            {Eui16(joinEui), Eui16(appEui), remoteJoin != 0 ? 1 : 0, Now(), Eui16(devEui)}))
        return true;
    LOG_ERROR("SQL Query failed to update device eui's");
    return false;
}

bool LoraDatabase::UpdateSession(Json::Value& session) {
    // deveui and beacon_datarate are removed from the caller's object before the remaining members
    // become SET assignments.
    if (!session.isMember("deveui")) return false;
    Lora::EUI devEui(session["deveui"].asString());
    session.removeMember("deveui");
    session.removeMember("beacon_datarate");
    std::string assignments;
    SqlParams params;
    for (const std::string& name : session.getMemberNames()) {
        std::string column;
        SqlValue value;
        if (!SessionAssignment(name, session[name], column, value)) continue;
        assignments += (assignments.empty() ? "" : ", ") + column + " = ?";
        params.push_back(value);
    }
    params.push_back(Eui16(devEui));
    // Success depends on ChangesOneRow; the device EUI is the last parameter, bound into
    // kDeviceOfEui.
    if (ChangesOneRow("UPDATE sessions SET " + assignments + " WHERE device_id = " + kDeviceOfEui + ";", params))
        return true;
    LOG_ERROR("SQL Query failed to update session record");
    return false;
}

bool LoraDatabase::AddSession(const Json::Value& session) {
    if (!session.isMember("deveui")) return false;
    // Each of the seven members must be present; the first one missing is logged as a warning.
    for (const char* required :
         {"deveui", "joineui", "appeui", "app_senc_key", "fnwk_sint_key", "dev_addr", "net_id"}) {
        if (!session.isMember(required)) {
            LOG_WARNING("missing field %s", required);
            return false;
        }
    }
    Lora::EUI devEui(session["deveui"].asString());
    Lora::EUI joinEui(session["joineui"].asString());
    Lora::EUI appEui(session["appeui"].asString());
    // A zero device EUI, a zero address or the all-ones address is rejected before insertion.
    if (devEui.value == 0) return false;
    Lora::CypherKey applicationKey(session["app_senc_key"].asString());
    Lora::CypherKey networkKey(session["fnwk_sint_key"].asString());
    uint32_t devAddr = static_cast<uint32_t>(HexToInteger(session["dev_addr"].asString(), 4));
    if (devAddr == 0 || devAddr == 0xFFFFFFFF) return false;
    uint32_t netId = static_cast<uint32_t>(HexToInteger(session["net_id"].asString(), 4));
    SqlDb::Client client(&db_);
    // device_id comes from the subquery, so a device with no end_devices row gets NULL.
    if (!client.Execute(std::string("INSERT INTO sessions (device_id, join_eui, app_eui, dev_addr, net_id, "
                                    "app_senc_key, fnwk_sint_key, created_at) VALUES (") +
                            kDeviceOfEui + ", ?, ?, ?, ?, ?, ?, ?);",
                        true,
                        {Eui16(devEui), Eui16(joinEui), Eui16(appEui), devAddr, netId, applicationKey.text,
                         networkKey.text, Now()})) {
        LOG_ERROR("SQL Query failed to add session record");
        return false;
    }
    return true;
}

LoraDatabase::SessionRow LoraDatabase::GetSession(uint32_t devAddr) {
    SessionClient reader(db_, std::string(SessionRow::Columns) + " FROM sessions  WHERE dev_addr = ?;", {devAddr});
    // Zero or several sessions for the address return a default-constructed row.
    if (reader.GetRowCount() != 1) return SessionRow();
    return SessionRow(reader);
}

void LoraDatabase::DeleteSession(uint32_t devAddr) {
    if (!Run("DELETE FROM sessions WHERE dev_addr = ?;", {devAddr})) LOG_ERROR("SQL Query failed to delete session");
}

void LoraDatabase::DeleteAllSessions() {
    if (!Run("DELETE FROM sessions;")) LOG_ERROR("SQL Query failed to delete devices");
}

void LoraDatabase::SetSessionClassB(uint32_t devAddr, int32_t classB) {
    // The result of this update is neither checked nor logged.
    Run("UPDATE sessions SET is_class_b = ? WHERE dev_addr = ?;", {classB, devAddr});
}
