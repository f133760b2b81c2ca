/*
 * Manages the life of the LoraDatabase around its SqlDb work copy: saving it to disk, start-up,
 * installing a peer's database file, reopening, and small helpers that run single statements.
 * Every save goes through SaveWith, which gives free pages back before the save and releases
 * SQLite memory after it. Initialize must run after construction and again after each successful
 * install, because it brings the schema up to date and reads the stored DevAddrs.
 * ImportLegacyNodes runs only as the callback handed to Schema::Initialize, which decides whether
 * it is called.
 */
#include "Database/LoraDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "Database/DatabaseMerge.h"
#include "Database/PacketRows.h"
#include "Database/ProcessDatabase.h"
#include "Database/Schema.h"
#include "Database/StatementValues.h"
#include "Lora/HeaderConstants.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"

namespace {

// The export of imported root keys: readable by its owner only.
class WhitelistExport {
public:
    WhitelistExport() {
        std::string path = PlatformPaths::Resolve("/home/root/whitelist.jsonlines");
        // Truncates any earlier export, so each import leaves only the keys of that run.
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // open applies its mode only when it creates the file, and the umask can reduce it, so the
        // mode is set again to cover an existing file.
        if (fd_ >= 0) fchmod(fd_, 0600);
    }
    ~WhitelistExport() {
        if (fd_ >= 0) close(fd_);
    }
    WhitelistExport(const WhitelistExport&) = delete;
    WhitelistExport& operator=(const WhitelistExport&) = delete;

    void Write(const NodeRow& node) {
        // When the export could not be opened, nodes are still imported but none are exported.
        if (fd_ < 0) return;
        Json::Value line(Json::objectValue);
        line["appeui"] = StatementValues::Eui16(node.app_eui);
        line["appkey"] = node.app_key.text;
        line["class"] = node.class_;
        line["deveui"] = StatementValues::Eui16(node.dev_eui);
        std::string text = StatementValues::CompactJson(line) + "\n";
        if (write(fd_, text.data(), text.size()) < 0) return;
    }

private:
    int fd_ = -1;
};

// Takes the configuration lock for the read. A missing section or key, or a value that is not a
// string, gives an empty string.
std::string ConfigText(const char* section, const char* key) {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& value = ConfigurationDocument()[section][key];
    return value.isString() ? value.asString() : std::string();
}

}  // namespace

LoraDatabase::LoraDatabase(const std::string& diskPath, const std::string& runDirectory, SqlDb::Start start)
    : db_(diskPath, runDirectory, start) {}

int32_t LoraDatabase::Backup(bool allAtOnce) { return Backup(allAtOnce, SqlDb::StopCheck()); }

int32_t LoraDatabase::Backup(bool allAtOnce, const SqlDb::StopCheck& stopped) {
    return SaveWith([&] { return db_.Save(allAtOnce, stopped); }, stopped);
}

int32_t LoraDatabase::BackupForSuccessor(bool allAtOnce) {
    return SaveWith([&] { return db_.SaveForSuccessor(allAtOnce); }, SqlDb::StopCheck());
}

int32_t LoraDatabase::SaveWith(const std::function<int32_t()>& save, const SqlDb::StopCheck& stopped) {
    // Free pages go back in short steps before the save, so the disk file
    // stays small without a VACUUM of the whole work copy under the lock.
    db_.ReclaimFreePages(stopped);
    int32_t result = save();
    // The memory is released after the save whether or not the save succeeded, and the save's
    // result is passed on unchanged.
    db_.ReleaseMemory();
    return result;
}

void LoraDatabase::Initialize() {
    Schema::Initialize(db_, [this] { ImportLegacyNodes(); });
    // A failure here is only logged, and start-up carries on.
    if (!Run(DownlinkQueueRow::KeepUncarriedMarks)) LOG_ERROR("SQL Query failed to keep the marks of queued downlinks");
    // Read once here, at start-up, and kept current from then on.
    GetStoredDevAddrs();
}

// Turns each legacy node row into a device session, using the configured net ID. The node's app
// EUI serves as both join EUI and app EUI, and no profiles are attached.
void LoraDatabase::ImportLegacyNodes() {
    NodeClient reader(db_, NodeRow::Select);
    uint8_t netIdBytes[3];
    uint32_t netId = ParseNetId(ConfigText("lora", "netID"), netIdBytes);
    std::string networkKey = ConfigText("network", "key");
    WhitelistExport whitelist;
    // The reader signals the end of the rows with a row whose address is -1.
    for (NodeRow node(reader); node.address != -1; node = NodeRow(reader)) {
        AddDeviceSession(static_cast<uint32_t>(node.address), node.dev_eui, node.app_eui, node.app_eui, netId,
                         node.authentication_key, node.encryption_key, node.last_uplink_counter,
                         node.last_downlink_counter + 1, node.class_, "", "");
        // Only app keys that differ from the configured network key are exported.
        if (node.app_key.text != networkKey) whitelist.Write(node);
    }
}

bool LoraDatabase::InstallReceived(const std::string& receivedFile, bool keepOwnRows, std::string& why) {
    SqlDb::Preparation merge;
    // Without keepOwnRows, merge stays empty and the received file replaces this node's rows as it
    // stands.
    if (keepOwnRows)
        merge = [&receivedFile](sqlite3* own, std::string& reason) {
            return DatabaseMerge::KeepOwnRows(own, receivedFile, reason);
        };
    if (!db_.Replace(receivedFile, merge, why)) return false;
    // Runs only after a successful Replace, so a refused file leaves the schema and the DevAddr
    // cache untouched.
    Initialize();
    return true;
}

bool LoraDatabase::IsOpen() { return db_.IsOpen(); }

bool LoraDatabase::Reopen() {
    db_.Close();
    // Returns only the result of Open; Close reports nothing.
    return db_.Open();
}

std::string LoraDatabase::GetLastError() { return db_.GetErrorMessage(); }

Lora::EUI LoraDatabase::GetDefaultEui() { return DefaultEui; }

SqlDb& LoraDatabase::GetSqlDb() { return db_; }

bool LoraDatabase::Run(const std::string& sql, const SqlParams& params) {
    SqlDb::Client client(&db_);
    return client.Execute(sql, false, params);
}

int32_t LoraDatabase::Exists(const std::string& sql, const SqlParams& params) {
    SqlDb::Client client(&db_);
    // A failed query and an empty result both give 0.
    return client.Execute(sql, true, params) && client.GetRowCount() > 0 ? 1 : 0;
}

SqlDb& LoraDatabase::ListConnection() {
    ILoraDatabase* published = ProcessDatabase();
    // Falls back to this object's own connection when no process-wide database is published.
    return published ? published->GetSqlDb() : db_;
}
