#include "NetworkServer/ServerDatabase.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "Database/DatabaseFileCheck.h"
#include "Database/LoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "NetworkServer/StopFlag.h"
#include "Utilities/Exception.h"
#include "Vdr/Logger.h"

namespace {

std::unique_ptr<LoraDatabase> database;
// Why the last OpenServerDatabase could not load the disk file.
std::string loadProblem;
std::unique_ptr<StatsClient> statistics;
// Guards `statistics`: the redundancy thread reads them again after a transfer.
std::mutex statisticsMutex;

bool StopRequested() { return StopFlag.load(); }

// A damaged disk file ends start-up before anything is written to its work
// copy: creating or upgrading the schema on its readable rest and saving
// would replace it. The file stays as it is; a copy is kept beside it under a
// name that says why.
void RefuseDamagedFile(const std::string& diskPath, const std::string& problem) {
    LOG_ERROR("Database file [%s] is damaged: %s", diskPath.c_str(), problem.c_str());
    std::string error;
    const std::string copy = DatabaseFileCheck::KeepCopy(diskPath, error);
    std::string message = "Database file [" + diskPath + "] is damaged (" + problem + "); it is left as it is";
    if (copy.empty())
        message += ", and no copy could be kept (" + error + ")";
    else
        message += " and a copy is kept as [" + copy + "]";
    message += ". Move it away to start with an empty database.";
    throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer", message, Exception::NoCode);
}

}  // namespace

bool OpenServerDatabase(const std::string& diskPath, const std::string& runDirectory) {
    // The caller holds the run directory: a work copy there was left by a
    // server that has ended.
    database = std::make_unique<LoraDatabase>(diskPath, runDirectory, SqlDb::Start::ContinueLeftWorkCopy);
    loadProblem = database->GetSqlDb().LoadProblem();
    if (!database->IsOpen()) {
        const std::string damage = database->GetSqlDb().DamagedFileProblem();
        database.reset();
        if (!damage.empty()) RefuseDamagedFile(diskPath, damage);
        return false;
    }
    SetProcessDatabase(database.get());
    database->Initialize();
    std::lock_guard<std::mutex> guard(statisticsMutex);
    statistics = std::make_unique<StatsClient>(database->GetSqlDb());
    return true;
}

std::string ServerDatabaseLoadProblem() { return loadProblem; }

int32_t BackupServerDatabase(bool allAtOnce) {
    if (!database) return -1;
    return database->Backup(allAtOnce, allAtOnce ? SqlDb::StopCheck() : SqlDb::StopCheck(StopRequested));
}

int32_t BackupServerDatabaseForSuccessor(bool allAtOnce) {
    return database ? database->BackupForSuccessor(allAtOnce) : -1;
}

std::string ServerDatabaseSaveProblem() { return database ? database->GetSqlDb().SaveProblem() : std::string(); }

void ServerDatabaseSaves(std::string& savedAt, std::string& lastSave) {
    const SqlDb::Saves saves = database ? database->GetSqlDb().LastSaves() : SqlDb::Saves();
    savedAt = saves.savedAt;
    lastSave = saves.lastSave;
}

void TrimServerPackets(int32_t rows) {
    if (database) database->TrimPackets(rows, StopRequested);
}

void CapServerPackets(int32_t rows) {
    if (database) database->CapPackets(rows, StopRequested);
}

void SaveServerStatistics() {
    std::lock_guard<std::mutex> guard(statisticsMutex);
    if (statistics) statistics->Save();
    statistics.reset();
}

void CloseServerDatabase() {
    SetProcessDatabase(nullptr);
    database.reset();
}

bool SnapshotServerDatabase(const std::string& path) {
    return database && database->GetSqlDb().CopyTo(path) == SQLITE_OK;
}

bool InstallReceivedServerDatabase(const std::string& receivedFile, bool keepOwnRows) {
    std::string why = "no database";
    if (!database || !database->InstallReceived(receivedFile, keepOwnRows, why)) {
        LOG_ERROR("Received database not installed, this node's stays in use: %s", why.c_str());
        return false;
    }
    std::lock_guard<std::mutex> guard(statisticsMutex);
    statistics = std::make_unique<StatsClient>(database->GetSqlDb());
    return true;
}

void ResetNetworkStatistics() {
    networkStatistics.Reset();
    reportedStatistics.Reset();
}
