#pragma once
// Brings the database to the latest schema version at start-up.

#include <functional>

class SqlDb;

namespace Schema {

// Reads the stored version; a database without one, or older than the lowest
// upgradable version, is created anew (then `importLegacy` runs once, before
// the tables of the unversioned layout are dropped). Then every upgrade script
// above the stored version runs in order; a failing script is logged, rolled
// back, and the later ones still run. Runs before the database is shared.
void Initialize(SqlDb& db, const std::function<void()>& importLegacy);

}  // namespace Schema
