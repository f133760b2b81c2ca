#pragma once
// The one interface through which the server stores and reads its state.
//
// Operations report failure by their result (false, 0, -1, or a row record
// whose id is -1) and by an ERROR log line; none raises, except that a JSON
// member the JSON library cannot convert where a statement needs it raises
// the library's error before any statement runs, and the readers of a device
// with its session raise Exception for a malformed row. Every value from
// outside is bound to the statement, never spliced into its text.
//
// Shared by all threads without a lock of its own: each operation runs its
// statements under the SqlDb mutex.

#include <json/json.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Database/DeviceRows.h"
#include "Database/GatewayRecords.h"
#include "Database/PolicyRows.h"
#include "Database/ProfileRows.h"
#include "Database/SessionRows.h"
#include "Lora/CypherKey.h"
#include "Lora/EUI.h"
#include "Lora/Frame.h"
#include "Lora/ReceivedFrame.h"

class SqlDb;
class StoredDevAddrs;

class ILoraDatabase {
public:
    // Saves the work copy to the disk file (SqlDb::Save): copied in one step,
    // or 50 pages per step, then written without the statements' lock. 0 when
    // saved or nothing changed, else the SQLite result code.
    virtual int32_t Backup(bool allAtOnce) = 0;
    virtual ~ILoraDatabase() = default;
    // Creates or upgrades the schema; once, right after construction.
    virtual void Initialize() = 0;
    virtual bool IsOpen() = 0;
    // Reloads the work copy from the disk file, losing unsaved changes. Not
    // while other threads use the database.
    virtual bool Reopen() = 0;
    virtual std::string GetLastError() = 0;

    virtual void SetDeviceJoinTime(uint32_t devAddr) = 0;
    // The DevAddr of the device's session; false (out value untouched) when
    // there is none or the query fails.
    virtual bool GetDeviceAddress(const Lora::EUI& devEui, uint32_t& devAddr) = 0;
    // The DevAddrs that stored sessions hold (also sessions whose rows the
    // device list could not read), kept in memory and current with every
    // commit; read from the table again only when they could not be kept
    // current. Null, logged, when that read fails. Lives as long as the
    // database.
    virtual const StoredDevAddrs* GetStoredDevAddrs() = 0;
    virtual void SaveSessionKeys(uint32_t devAddr, const Lora::CypherKey& networkKey,
                                 const Lora::CypherKey& applicationKey) = 0;
    virtual void SetDeviceClass(uint32_t devAddr, const std::string& classText) = 0;
    // Stores one uplink or join request; returns `counter`.
    virtual uint32_t AddUplinkPacket(const Lora::ReceivedFrame& frame, uint32_t devAddr, uint32_t counter) = 0;
    // Stores one transmitted frame with its `txpk` object; the device is given
    // by its DevAddr and network downlink counter, which is returned.
    virtual uint32_t AddDownlinkPacket(const Lora::Frame& frame, const Json::Value& txpk, uint64_t gatewayEui,
                                       uint32_t devAddr, uint32_t networkDownlinkCounter) = 0;
    // Queues an application downlink; the new row id, or -1.
    virtual int64_t QueueDownlink(const Json::Value& downlink) = 0;
    // False when the nonces could not be written.
    virtual bool SaveNonces(const Lora::EUI& devEui, uint32_t devNonce, uint32_t appNonce) = 0;
    virtual DeviceRow GetDeviceByAddress(uint32_t devAddr) = 0;
    // Records a joined device and its session; false when the device already
    // has a session or the DevAddr is all ones. A non-empty class text writes
    // the device row of the unversioned import.
    virtual bool AddDeviceSession(uint32_t devAddr, const Lora::EUI& devEui, const Lora::EUI& joinEui,
                                  const Lora::EUI& appEui, uint32_t netId, const Lora::CypherKey& networkKey,
                                  const Lora::CypherKey& applicationKey, uint32_t uplinkCounter,
                                  uint32_t downlinkCounter, const std::string& classText,
                                  const std::string& deviceProfileId, const std::string& networkProfileId) = 0;
    virtual bool AddDevice(const Json::Value& device) = 0;
    virtual Lora::EUI GetDefaultEui() = 0;
    virtual DeviceSessionRow GetDeviceSessionByAddress(uint32_t devAddr) = 0;
    virtual DeviceSessionRow GetDeviceSessionByEui(const Lora::EUI& devEui) = 0;
    // Writes a join's EUIs and remote flag to the device's session, and the
    // join's time as the session's `created_at`.
    virtual bool SetSessionJoinInfo(const Lora::EUI& devEui, const Lora::EUI& appEui, const Lora::EUI& joinEui,
                                    uint8_t remoteJoin) = 0;
    // Removes "deveui" and "beacon_datarate" from `session`. False when the
    // write failed or the device has no stored session.
    virtual bool UpdateSession(Json::Value& session) = 0;
    virtual void DeleteDeviceByAddress(uint32_t devAddr) = 0;
    virtual void DeleteDevice(const Lora::EUI& devEui) = 0;
    virtual void DeleteAllDevices() = 0;

    // The four adds of profiles and policies store a row only when no row
    // holds its id (device or network profile id, ADR-policy or
    // application-network uuid), in one statement: 1 when stored, 0 when the
    // id is taken or the statement failed.
    virtual NetworkProfileRow GetNetworkProfile(const std::string& id) = 0;
    virtual int32_t NetworkProfileExists(const std::string& id) = 0;
    virtual int32_t AddNetworkProfile(const Json::Value& profile) = 0;
    virtual int32_t UpdateNetworkProfileByRowId(int32_t unused, const Json::Value& profile) = 0;
    virtual int32_t UpdateNetworkProfile(const Json::Value& profile) = 0;
    virtual void DeleteNetworkProfile(const std::string& id) = 0;
    virtual AdrPolicyRow GetAdrPolicy(const std::string& uuid) = 0;
    virtual int32_t AdrPolicyExists(const std::string& id) = 0;
    virtual int32_t AdrPolicyUuidExists(const std::string& uuid) = 0;
    virtual int32_t AddAdrPolicy(const Json::Value& policy) = 0;
    virtual int32_t UpdateAdrPolicyByRowId(int32_t unused, const Json::Value& policy) = 0;
    virtual int32_t UpdateAdrPolicy(const Json::Value& policy) = 0;
    virtual void DeleteAdrPolicy(const std::string& uuid) = 0;
    virtual ApplicationNetworkRow GetApplicationNetwork(const std::string& uuid) = 0;
    virtual int32_t ApplicationNetworkEuiExists(const Lora::EUI& eui) = 0;
    virtual int32_t ApplicationNetworkExists(const std::string& uuid) = 0;
    // The three writers of application networks remove the double quotes of
    // the text members of the `options` object in the caller's JSON.
    virtual int32_t AddApplicationNetwork(Json::Value& network) = 0;
    virtual int32_t UpdateApplicationNetworkByRowId(int32_t unused, Json::Value& network) = 0;
    virtual int32_t UpdateApplicationNetwork(Json::Value& network) = 0;
    virtual void DeleteApplicationNetwork(const std::string& uuid) = 0;
    virtual DeviceProfileRow GetDeviceProfile(const std::string& id) = 0;
    virtual int32_t DeviceProfileExists(const std::string& id) = 0;
    virtual int32_t AddDeviceProfile(const Json::Value& profile) = 0;
    virtual int32_t UpdateDeviceProfileByRowId(int32_t unused, const Json::Value& profile) = 0;
    virtual int32_t UpdateDeviceProfile(const Json::Value& profile) = 0;
    virtual void DeleteDeviceProfile(const std::string& id) = 0;

    virtual bool AddSession(const Json::Value& session) = 0;
    virtual SessionRow GetSession(uint32_t devAddr) = 0;
    virtual void DeleteSession(uint32_t devAddr) = 0;
    virtual void DeleteAllSessions() = 0;
    virtual void SetSessionClassB(uint32_t devAddr, int32_t classB) = 0;
    // Keeps the newest `rows` uplinks and downlinks (100 when `rows` <= 0).
    virtual void TrimPackets(int32_t rows) = 0;
    virtual void ClearPackets() = 0;
    virtual void ClearJoinRequests() = 0;
    virtual void ClearUplinkPackets() = 0;
    virtual void ClearDownlinkPackets() = 0;
    // Removes the queued downlink `id` of the device, or all of them for -1.
    virtual void DeleteQueuedDownlink(int32_t id, const Lora::EUI& devEui) = 0;
    // Stores when no answer could carry the queued downlink `id` of the
    // device since (a database timestamp), or that one could (empty).
    virtual void SetQueuedDownlinkUncarriedSince(int32_t id, const Lora::EUI& devEui, const std::string& since) = 0;
    virtual bool DeviceExists(const Lora::EUI& devEui) = 0;
    virtual void SetDownlinkCounter(uint32_t devAddr, uint32_t counter) = 0;
    virtual void SetUplinkCounter(uint32_t devAddr, uint32_t counter) = 0;
    // Writes one `end_devices` column (a name of the table's own columns) of
    // the device with the DevAddr: a text column as text, any other as a
    // signed decimal read from `value`. False when the name is no column or
    // no row was changed.
    virtual bool UpdateDeviceField(uint32_t devAddr, const std::string& field, const std::string& value) = 0;
    // Removes "deveui" from `device`. False when nothing was written (no
    // member names a column, or no device has the EUI).
    virtual bool UpdateDevice(Json::Value& device) = 0;
    virtual bool AddAddressRange(uint32_t start, uint32_t size) = 0;
    virtual void DeleteAddressRange(uint32_t start) = 0;
    virtual void AddGateway(uint64_t gatewayEui, int32_t protocolVersion, const sockaddr_in& address) = 0;
    virtual void UpdateGatewayStatus(uint64_t gatewayEui, int32_t protocolVersion,
                                     const GatewayStatusRecord& status) = 0;
    virtual void UpdateGatewayPosition(uint64_t gatewayEui, const GatewayPositionRecord& position) = 0;
    virtual void DeleteGateway(uint64_t gatewayEui) = 0;
    // The connection, for row readers and ad-hoc queries.
    virtual SqlDb& GetSqlDb() = 0;
};
