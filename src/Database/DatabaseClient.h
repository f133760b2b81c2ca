#pragma once
// A row reader: runs its statement at construction, keeping every row, and
// hands the rows to row records (DeviceRow, SessionRow, ...) one at a time.
// A statement that fails yields no rows, so the first record has id -1.
// Belongs to the thread that created it; `db` must outlive it.

#include <string>

#include "Database/SqlDb.h"

class DatabaseClient : public SqlDb::Client {
public:
    DatabaseClient(SqlDb& db, const std::string& sql, const SqlParams& params = SqlParams());
    const std::string& Sql() const { return sql_; }

private:
    std::string sql_;
};
