/*
 * Reads the stored schema version and picks a path. A missing, unreadable or too-old version leads
 * to Create, which writes the schema table, the tables, the legacy import and the legacy drop, in
 * that order. Any stored text other than kLatestVersion then goes through Upgrade, which runs each
 * script above the stored number.
 */
#include "Database/Schema.h"

#include <cstdlib>
#include <string>

#include "Database/SchemaScripts.h"
#include "Database/SqlDb.h"
#include "Vdr/Logger.h"

namespace Schema {
namespace {

// The stored version text read as a decimal number ("23 " reads as 23).
int32_t VersionNumber(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

void Create(SqlDb& db, const std::function<void()>& importLegacy) {
    SqlDb::Client client(&db);
    LOG_WARNING("Creating database");
    std::string schema = std::string(SchemaScripts::kSchemaTable) + SchemaScripts::kLatestVersion + ");";
    if (!db.Query(&client, schema, false)) LOG_ERROR("SQL Query failed to create schema table");
    // A failed create returns before the import, so the legacy tables are never dropped without
    // having been imported.
    if (!db.Query(&client, SchemaScripts::kCreate, false)) {
        LOG_ERROR("SQL Query failed to update create database");
        return;
    }
    importLegacy();
    db.Query(&client, SchemaScripts::kDropLegacy, false);
}

void Upgrade(SqlDb& db, int32_t stored) {
    SqlDb::Client client(&db);
    if (!db.Query(&client, SchemaScripts::kDeleteBadDevices, false))
        LOG_ERROR("SQL Query failed to delete bad devices");
    for (const SchemaScripts::Upgrade& upgrade : SchemaScripts::kUpgrades) {
        // Skips scripts at or below the stored version: a stored 20 runs only the scripts for
        // version 21 or higher.
        if (stored > upgrade.version - 1) continue;
        if (db.RunScript(&client, upgrade.script))
            LOG_INFO("Updated database to v%d", upgrade.version);
        else
            LOG_ERROR("Failed to update database to v%d", upgrade.version);
    }
}

}  // namespace

void Initialize(SqlDb& db, const std::function<void()>& importLegacy) {
    SqlDb::Client client(&db);
    std::string stored = "0";
    bool readable = db.Query(&client, "SELECT version FROM schema LIMIT 1;", true);
    // A readable table with no row gives an empty text, which reads as 0 and so also leads to
    // Create.
    if (readable) stored = client.Next() ? client.GetItem(0) : "";
    LOG_INFO("Database version: v%s", stored.c_str());
    LOG_INFO("Latest version:   v%s", SchemaScripts::kLatestVersion);
    int32_t number = VersionNumber(stored);
    if (!readable || number < SchemaScripts::kLowestUpgradableVersion) Create(db, importLegacy);
    if (stored == SchemaScripts::kLatestVersion) return;
    // A created database keeps the version it was read with, so every upgrade runs.
    Upgrade(db, number);
}

}  // namespace Schema
