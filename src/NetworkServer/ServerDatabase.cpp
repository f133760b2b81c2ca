#include "NetworkServer/ServerDatabase.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "Database/LoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "NetworkServer/StopFlag.h"
#include "Vdr/Logger.h"

namespace {

std::unique_ptr<LoraDatabase> database;
std::unique_ptr<StatsClient> statistics;
// Guards `statistics`: the redundancy thread reads them again after a transfer.
std::mutex statisticsMutex;

bool StopRequested() { return StopFlag.load(); }

}  // namespace

bool OpenServerDatabase(const std::string& diskPath, const std::string& runDirectory) {
    database = std::make_unique<LoraDatabase>(diskPath, runDirectory);
    if (!database->IsOpen()) {
        database.reset();
        return false;
    }
    SetProcessDatabase(database.get());
    database->Initialize();
    std::lock_guard<std::mutex> guard(statisticsMutex);
    statistics = std::make_unique<StatsClient>(database->GetSqlDb());
    return true;
}

int32_t BackupServerDatabase(bool allAtOnce) { return database ? database->Backup(allAtOnce) : -1; }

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

bool InstallReceivedServerDatabase(const std::string& receivedFile, const std::string& diskPath) {
    if (!database || std::rename(receivedFile.c_str(), diskPath.c_str()) != 0) return false;
    if (database->GetSqlDb().Reload() != SQLITE_OK) {
        LOG_ERROR("failed to open db [%s]", diskPath.c_str());
        return false;
    }
    database->Initialize();
    std::lock_guard<std::mutex> guard(statisticsMutex);
    statistics = std::make_unique<StatsClient>(database->GetSqlDb());
    return true;
}

void ResetNetworkStatistics() {
    networkStatistics.Reset();
    reportedStatistics.Reset();
}
