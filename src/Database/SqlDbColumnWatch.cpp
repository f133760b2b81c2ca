// The column watch of SqlDb: temporary triggers of the connection report each
// change of the column to a function of ours, and the commit and rollback
// hooks decide which of those changes the watch is told.

#include <string>
#include <utility>

#include "Database/SqlDb.h"
#include "Vdr/Logger.h"

namespace {

constexpr const char* ChangeFunction = "watched_column_changed";

// Only integers are told: a watched column holds integers, and a value of
// another kind (a text written by hand, say) stands for none.
void KeepInteger(sqlite3_value* value, std::vector<int64_t>& into) {
    if (sqlite3_value_type(value) == SQLITE_INTEGER) into.push_back(sqlite3_value_int64(value));
}

// A trigger that hands the function a row's value before and after `event`.
std::string TriggerText(const std::string& name, const std::string& event, const std::string& table,
                        const std::string& when, const std::string& given, const std::string& taken) {
    return "CREATE TEMP TRIGGER IF NOT EXISTS " + name + " AFTER " + event + " ON main." + table + when +
           " BEGIN SELECT " + ChangeFunction + "(" + given + ", " + taken + "); END;";
}

}  // namespace

void SqlDb::OnWatchedChange(sqlite3_context* context, int count, sqlite3_value** values) {
    SqlDb* self = static_cast<SqlDb*>(sqlite3_user_data(context));
    if (count == 2) {
        KeepInteger(values[0], self->watchGiven_);
        KeepInteger(values[1], self->watchTaken_);
    }
    sqlite3_result_null(context);
}

int SqlDb::OnCommit(void* self) {
    SqlDb* db = static_cast<SqlDb*>(self);
    db->watchToldAtCommit_ = !db->watchTaken_.empty() || !db->watchGiven_.empty();
    if (db->watchToldAtCommit_ && db->watch_ != nullptr) db->watch_->Apply(db->watchTaken_, db->watchGiven_);
    db->watchTaken_.clear();
    db->watchGiven_.clear();
    return 0;  // the commit goes on
}

void SqlDb::OnRollback(void* self) {
    SqlDb* db = static_cast<SqlDb*>(self);
    const bool pending = !db->watchTaken_.empty() || !db->watchGiven_.empty();
    // Without changes of its own, the transaction rolled back is the one
    // whose commit was told: it failed after its hook ran.
    if (!pending && db->watchToldAtCommit_ && db->watch_ != nullptr) db->watch_->Unsure();
    db->watchToldAtCommit_ = false;
    db->watchTaken_.clear();
    db->watchGiven_.clear();
}

void SqlDb::LoseWatch() {
    watchTaken_.clear();
    watchGiven_.clear();
    watchToldAtCommit_ = false;
    if (watch_ != nullptr) watch_->Unsure();
}

bool SqlDb::InstallWatch(const std::string& table, const std::string& column, std::string& error) {
    // Direct only: no trigger or view stored in a database file may call it.
    if (sqlite3_create_function_v2(handle_, ChangeFunction, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, this,
                                   &SqlDb::OnWatchedChange, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(handle_);
        return false;
    }
    sqlite3_commit_hook(handle_, &SqlDb::OnCommit, this);
    sqlite3_rollback_hook(handle_, &SqlDb::OnRollback, this);
    // Temporary: the triggers belong to this connection and never reach the disk file.
    const std::string name = "watch_" + table + "_" + column;
    const std::string oldValue = "OLD." + column;
    const std::string newValue = "NEW." + column;
    const std::string triggers =
        TriggerText(name + "_insert", "INSERT", table, "", "NULL", newValue) +
        TriggerText(name + "_delete", "DELETE", table, "", oldValue, "NULL") +
        TriggerText(name + "_update", "UPDATE OF " + column, table, " WHEN " + oldValue + " IS NOT " + newValue,
                    oldValue, newValue);
    char* message = nullptr;
    if (sqlite3_exec(handle_, triggers.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message != nullptr ? message : sqlite3_errmsg(handle_);
    sqlite3_free(message);
    return false;
}

bool SqlDb::ReadColumn(const std::string& table, const std::string& column, std::vector<int64_t>& values,
                       std::string& error) {
    const std::string text = "SELECT " + column + " FROM main." + table + ";";
    sqlite3_stmt* statement = nullptr;
    int32_t rc = sqlite3_prepare_v2(handle_, text.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            if (sqlite3_column_type(statement, 0) == SQLITE_INTEGER)
                values.push_back(sqlite3_column_int64(statement, 0));
    }
    sqlite3_finalize(statement);
    if (rc == SQLITE_DONE) return true;
    error = sqlite3_errmsg(handle_);
    return false;
}

bool SqlDb::WatchColumn(const std::string& table, const std::string& column, ColumnWatch& watch) {
    std::lock_guard<std::mutex> guard(mutex_);
    WriteDeferredLocked();
    watch_ = &watch;
    LoseWatch();
    std::string error = "no database connection";
    std::vector<int64_t> values;
    if (handle_ != nullptr && InstallWatch(table, column, error) && ReadColumn(table, column, values, error)) {
        watch.Reset(std::move(values));
        return true;
    }
    LOG_ERROR("SQL error: [%s] watching %s.%s", error.c_str(), table.c_str(), column.c_str());
    return false;
}
