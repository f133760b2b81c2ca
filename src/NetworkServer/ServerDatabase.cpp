#include "NetworkServer/ServerDatabase.h"

#include <memory>

#include "Database/LoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"

namespace {

std::unique_ptr<LoraDatabase> database;
std::unique_ptr<StatsClient> statistics;

}  // namespace

bool OpenServerDatabase(const std::string& diskPath, const std::string& runDirectory) {
    database = std::make_unique<LoraDatabase>(diskPath, runDirectory);
    if (!database->IsOpen()) {
        database.reset();
        return false;
    }
    SetProcessDatabase(database.get());
    database->Initialize();
    statistics = std::make_unique<StatsClient>(database->GetSqlDb());
    return true;
}

int32_t BackupServerDatabase(bool allAtOnce) { return database ? database->Backup(allAtOnce) : -1; }

void TrimServerPackets(int32_t rows) {
    if (database) database->TrimPackets(rows);
}

void SaveServerStatistics() {
    if (statistics) statistics->Save();
    statistics.reset();
}

void CloseServerDatabase() {
    SetProcessDatabase(nullptr);
    database.reset();
}

void ResetNetworkStatistics() {
    networkStatistics.Reset();
    reportedStatistics.Reset();
}
