/*
 * Runs the given statement through db.Query at construction, keeping the SQL text.
 */
#include "Database/DatabaseClient.h"

DatabaseClient::DatabaseClient(SqlDb& db, const std::string& sql, const SqlParams& params)
    : SqlDb::Client(&db), sql_(sql) {
    db.Query(this, sql_, true, params);
}
