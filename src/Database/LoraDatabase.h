#pragma once
// The SQLite implementation of ILoraDatabase: the server's one database
// object, which holds all of its SQL. Construction loads the disk file into
// the work copy (see SqlDb); start-up then calls Initialize(). Destruction
// closes the work copy without saving: call Backup(true) first.

#include <functional>
#include <string>

#include "Database/DatabaseClient.h"
#include "Database/ILoraDatabase.h"
#include "Database/NodeRow.h"
#include "Database/PacketRows.h"
#include "Database/SqlDb.h"
#include "Database/StoredDevAddrs.h"

class StatsClient;

class LoraDatabase : public ILoraDatabase {
public:
    // Row readers and their records (see DatabaseClient and the row headers).
    using Client = DatabaseClient;
    using DeviceClient = DatabaseClient;
    using DeviceSessionClient = DatabaseClient;
    using SessionClient = DatabaseClient;
    using RangeClient = DatabaseClient;
    using NetworkProfileClient = DatabaseClient;
    using DeviceProfileClient = DatabaseClient;
    using AdrPolicyClient = DatabaseClient;
    using ApplicationNetworkClient = DatabaseClient;
    using PacketClient = DatabaseClient;
    using JoinRequestClient = DatabaseClient;
    using UplinkPacketClient = DatabaseClient;
    using DownlinkPacketClient = DatabaseClient;
    using DownlinkQueueClient = DatabaseClient;
    using GatewayClient = DatabaseClient;
    using NodeClient = DatabaseClient;
    using StatsClient = ::StatsClient;
    using DeviceRow = ::DeviceRow;
    using DeviceSessionRow = ::DeviceSessionRow;
    using SessionRow = ::SessionRow;
    using RangeRow = ::RangeRow;
    using NetworkProfileRow = ::NetworkProfileRow;
    using DeviceProfileRow = ::DeviceProfileRow;
    using AdrPolicyRow = ::AdrPolicyRow;
    using ApplicationNetworkRow = ::ApplicationNetworkRow;
    using PacketRow = ::PacketRow;
    using JoinRequestRow = ::JoinRequestRow;
    using UplinkPacketRow = ::UplinkPacketRow;
    using DownlinkPacketRow = ::DownlinkPacketRow;
    using DownlinkQueueRow = ::DownlinkQueueRow;
    using GatewayRow = ::GatewayRow;
    using NodeRow = ::NodeRow;

    // `runDirectory` holds the work copy ("<run directory>/lora/nimbra.db");
    // `start` says where it comes from (SqlDb::Start).
    explicit LoraDatabase(const std::string& diskPath,
                          const std::string& runDirectory = SqlDb::DefaultRunDirectory(),
                          SqlDb::Start start = SqlDb::Start::LoadDiskFile);
    LoraDatabase(const LoraDatabase&) = delete;
    LoraDatabase& operator=(const LoraDatabase&) = delete;

    int32_t Backup(bool allAtOnce) override;
    // As Backup; a save that `stopped` ends early keeps the disk file as it
    // was (SqlDb::Save).
    int32_t Backup(bool allAtOnce, const SqlDb::StopCheck& stopped);
    // As Backup, for a server that takes over (SqlDb::SaveForSuccessor).
    int32_t BackupForSuccessor(bool allAtOnce);
    void Initialize() override;
    bool IsOpen() override;
    bool Reopen() override;
    std::string GetLastError() override;
    void SetDeviceJoinTime(uint32_t devAddr) override;
    bool GetDeviceAddress(const Lora::EUI& devEui, uint32_t& devAddr) override;
    const StoredDevAddrs* GetStoredDevAddrs() override;
    void SaveSessionKeys(uint32_t devAddr, const Lora::CypherKey& networkKey,
                         const Lora::CypherKey& applicationKey) override;
    void SetDeviceClass(uint32_t devAddr, const std::string& classText) override;
    uint32_t AddUplinkPacket(const Lora::ReceivedFrame& frame, uint32_t devAddr, uint32_t counter) override;
    uint32_t AddDownlinkPacket(const Lora::Frame& frame, const Json::Value& txpk, uint64_t gatewayEui,
                               uint32_t devAddr, uint32_t networkDownlinkCounter) override;
    int64_t QueueDownlink(const Json::Value& downlink) override;
    bool SaveNonces(const Lora::EUI& devEui, uint32_t devNonce, uint32_t appNonce) override;
    DeviceRow GetDeviceByAddress(uint32_t devAddr) override;
    bool AddDeviceSession(uint32_t devAddr, const Lora::EUI& devEui, const Lora::EUI& joinEui,
                          const Lora::EUI& appEui, uint32_t netId, const Lora::CypherKey& networkKey,
                          const Lora::CypherKey& applicationKey, uint32_t uplinkCounter, uint32_t downlinkCounter,
                          const std::string& classText, const std::string& deviceProfileId,
                          const std::string& networkProfileId) override;
    bool AddDevice(const Json::Value& device) override;
    Lora::EUI GetDefaultEui() override;
    DeviceSessionRow GetDeviceSessionByAddress(uint32_t devAddr) override;
    DeviceSessionRow GetDeviceSessionByEui(const Lora::EUI& devEui) override;
    bool SetSessionJoinInfo(const Lora::EUI& devEui, const Lora::EUI& appEui, const Lora::EUI& joinEui,
                            uint8_t remoteJoin) override;
    bool UpdateSession(Json::Value& session) override;
    void DeleteDeviceByAddress(uint32_t devAddr) override;
    void DeleteDevice(const Lora::EUI& devEui) override;
    void DeleteAllDevices() override;
    NetworkProfileRow GetNetworkProfile(const std::string& id) override;
    int32_t NetworkProfileExists(const std::string& id) override;
    int32_t AddNetworkProfile(const Json::Value& profile) override;
    int32_t UpdateNetworkProfileByRowId(int32_t unused, const Json::Value& profile) override;
    int32_t UpdateNetworkProfile(const Json::Value& profile) override;
    void DeleteNetworkProfile(const std::string& id) override;
    AdrPolicyRow GetAdrPolicy(const std::string& uuid) override;
    int32_t AdrPolicyExists(const std::string& id) override;
    int32_t AdrPolicyUuidExists(const std::string& uuid) override;
    int32_t AddAdrPolicy(const Json::Value& policy) override;
    int32_t UpdateAdrPolicyByRowId(int32_t unused, const Json::Value& policy) override;
    int32_t UpdateAdrPolicy(const Json::Value& policy) override;
    void DeleteAdrPolicy(const std::string& uuid) override;
    ApplicationNetworkRow GetApplicationNetwork(const std::string& uuid) override;
    int32_t ApplicationNetworkEuiExists(const Lora::EUI& eui) override;
    int32_t ApplicationNetworkExists(const std::string& uuid) override;
    int32_t AddApplicationNetwork(Json::Value& network) override;
    int32_t UpdateApplicationNetworkByRowId(int32_t unused, Json::Value& network) override;
    int32_t UpdateApplicationNetwork(Json::Value& network) override;
    void DeleteApplicationNetwork(const std::string& uuid) override;
    DeviceProfileRow GetDeviceProfile(const std::string& id) override;
    int32_t DeviceProfileExists(const std::string& id) override;
    int32_t AddDeviceProfile(const Json::Value& profile) override;
    int32_t UpdateDeviceProfileByRowId(int32_t unused, const Json::Value& profile) override;
    int32_t UpdateDeviceProfile(const Json::Value& profile) override;
    void DeleteDeviceProfile(const std::string& id) override;
    bool AddSession(const Json::Value& session) override;
    SessionRow GetSession(uint32_t devAddr) override;
    void DeleteSession(uint32_t devAddr) override;
    void DeleteAllSessions() override;
    void SetSessionClassB(uint32_t devAddr, int32_t classB) override;
    void TrimPackets(int32_t rows) override;
    void ClearPackets() override;
    void ClearJoinRequests() override;
    void ClearUplinkPackets() override;
    void ClearDownlinkPackets() override;
    void DeleteQueuedDownlink(int32_t id, const Lora::EUI& devEui) override;
    void SetQueuedDownlinkUncarriedSince(int32_t id, const Lora::EUI& devEui, const std::string& since) override;
    bool DeviceExists(const Lora::EUI& devEui) override;
    void SetDownlinkCounter(uint32_t devAddr, uint32_t counter) override;
    void SetUplinkCounter(uint32_t devAddr, uint32_t counter) override;
    bool UpdateDeviceField(uint32_t devAddr, const std::string& field, const std::string& value) override;
    bool UpdateDevice(Json::Value& device) override;
    bool AddAddressRange(uint32_t start, uint32_t size) override;
    void DeleteAddressRange(uint32_t start) override;
    void AddGateway(uint64_t gatewayEui, int32_t protocolVersion, const sockaddr_in& address) override;
    void UpdateGatewayStatus(uint64_t gatewayEui, int32_t protocolVersion,
                             const GatewayStatusRecord& status) override;
    void UpdateGatewayPosition(uint64_t gatewayEui, const GatewayPositionRecord& position) override;
    void DeleteGateway(uint64_t gatewayEui) override;
    SqlDb& GetSqlDb() override;

    // Puts the database file `receivedFile` (the redundant peer's) in place
    // of the disk file and loads it into the work copy; with `keepOwnRows`
    // this node's rows are merged into it first (see DatabaseMerge). Then the
    // schema is brought up to date and the taken DevAddrs are read again.
    // False, with `why`, when it was not installed: the work copy and the
    // disk file stay as they were, and `receivedFile` is left for the caller
    // to remove.
    bool InstallReceived(const std::string& receivedFile, bool keepOwnRows, std::string& why);

    // TrimPackets in batches, each holding the database for a short
    // statement: keeps the newest `rows` rows (0 or less: 100) of each packet
    // table, then gives the free pages and SQLite's page cache back. Ends early, keeping more
    // rows, when `stopped` says so between two batches.
    void TrimPackets(int32_t rows, const SqlDb::StopCheck& stopped);
    // The deletion of TrimPackets alone, for running often: it has little to
    // do while the tables hold little more than `rows`.
    void CapPackets(int32_t rows, const SqlDb::StopCheck& stopped);
    // Rows deleted per statement of a trim, and rows stepped over per
    // statement while finding the oldest row to keep.
    static constexpr int32_t TrimBatchRows = 250;
    static constexpr int32_t TrimWalkRows = 4096;

    // Existence tests by uuid of the profile tables (the uuid as given).
    int32_t DeviceProfileUuidExists(const std::string& uuid);
    int32_t NetworkProfileUuidExists(const std::string& uuid);

private:
    // Gives the free pages back (until `stopped` says so), runs `save` and
    // returns the page cache.
    int32_t SaveWith(const std::function<int32_t()>& save, const SqlDb::StopCheck& stopped);
    // Runs `sql` on a fresh client; false (logged by SqlDb) on failure.
    bool Run(const std::string& sql, const SqlParams& params = SqlParams());
    bool ChangesOneRow(const std::string& update, const SqlParams& params);
    // 1 when `sql` yields a row, else 0 (also on failure).
    int32_t Exists(const std::string& sql, const SqlParams& params);
    // The connection that the reads by id and the list loads use: the
    // process-wide database's when one is published, else this one's.
    SqlDb& ListConnection();
    void ImportLegacyNodes();
    // Deletes the rows of `table` older than its newest `keep`; false on an
    // SQL failure.
    bool DeleteOldestRows(const char* table, int32_t keep, const SqlDb::StopCheck& stopped);
    // The id of the `keep`-th newest row of `table`: 0 when the table has no
    // more rows than that, -1 on failure.
    int64_t OldestKeptId(const char* table, int32_t keep);

    // Before db_, which tells it of changes while it lives.
    StoredDevAddrs storedDevAddrs_;
    SqlDb db_;
};
