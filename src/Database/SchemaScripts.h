#pragma once
// The SQL texts that create the database and bring it to the latest schema
// version. Stored databases depend on every column position, type and default
// written here; change them only with a new upgrade script.

#include <array>
#include <cstdint>

namespace SchemaScripts {

// The version text the scripts end at, and the lowest stored version that is
// upgraded in place (older ones are created anew).
constexpr const char* kLatestVersion = "23";
constexpr int32_t kLowestUpgradableVersion = 17;

// Replaces the schema table with one row: followed by the version and ");".
extern const char* const kSchemaTable;
// Creates every table at the oldest upgradable layout.
extern const char* const kCreate;
// Drops the tables of the unversioned layout after their import.
extern const char* const kDropLegacy;
// Removes devices whose session holds the all-ones DevAddr.
extern const char* const kDeleteBadDevices;

struct Upgrade {
    int32_t version;       // the version the script brings the database to
    const char* script;    // begins with a blank, so it does not mark the copy dirty
};
extern const std::array<Upgrade, 6> kUpgrades;

}  // namespace SchemaScripts
