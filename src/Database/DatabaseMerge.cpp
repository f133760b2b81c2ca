// The merge of this node's rows into a database received from the peer: the
// received file is attached to this node's connection as "received", and
// each step below is SQL over both, inside one transaction on the file.
// Both databases are at the same schema version, so a row copied with
// SELECT * lines its columns up; the temporary tables hold the rows on
// their way and the decisions taken.

#include "Database/DatabaseMerge.h"

#include <cstdint>
#include <utility>

#include "Database/SchemaScripts.h"
#include "Database/SqlDb.h"
#include "Database/StatementValues.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

namespace {

struct Step {
    const char* name;
    const char* sql;
};

// Sessions of one device, the later join whose accept went out first:
// whether it went out, whether an accept of the other side answered the same
// request in an earlier window, the session time, the join nonce, the
// counters; a full tie keeps the received side (0).
#define LATER_FIRST \
    "sent DESC, beaten ASC, joined DESC, join_nonce DESC, up DESC, down DESC, side ASC, session_id DESC"

// The marks of sessions whose join accept never went out (DatabaseMerge.h):
// the table's name and the columns it is made with.
#define UNSENT_TABLE "unsent_join_accepts"
#define UNSENT_COLUMNS " (device_eui TEXT PRIMARY KEY NOT NULL, fnwk_sint_key TEXT NOT NULL);"
// The windows of sent join accepts (DatabaseMerge.h), likewise.
#define WINDOWS_TABLE "join_accept_windows"
#define WINDOWS_COLUMNS                                                                                   \
    " (device_eui TEXT PRIMARY KEY NOT NULL, fnwk_sint_key TEXT NOT NULL, dev_nonce INTEGER NOT NULL, " \
    "heard_at INTEGER NOT NULL, rx_window INTEGER NOT NULL);"
// Two accepts answer one request when they answer one DevNonce of the device
// heard within this (ms) on the two nodes' clocks: room for clocks and links
// apart, and far below the 6 s a device waits for its windows before it asks
// again.
#define SAME_REQUEST_MS "2000"

// Applied in this order; every text is fixed (no value from outside).
constexpr Step Steps[] = {
    {"sessions of both sides",
     "CREATE TEMP TABLE merge_candidate (side INTEGER, eui TEXT, session_id INTEGER, dev_addr INTEGER, "
     "app_key TEXT, nwk_key TEXT, joined TEXT, join_nonce INTEGER, up INTEGER, down INTEGER, app_down INTEGER, "
     "sent INTEGER, beaten INTEGER);"
     "INSERT INTO merge_candidate SELECT 1, d.device_eui, s.id, s.dev_addr, upper(s.app_senc_key), "
     "upper(s.fnwk_sint_key), s.created_at, "
     "IFNULL((SELECT n.app_nonce FROM main.nonces n WHERE n.device_id = d.id), 0), "
     "s.up_counter, s.nwk_down_counter, s.app_down_counter, 1, 0 "
     "FROM main.end_devices d JOIN main.sessions s ON s.device_id = d.id;"
     "INSERT INTO merge_candidate SELECT 0, d.device_eui, s.id, s.dev_addr, upper(s.app_senc_key), "
     "upper(s.fnwk_sint_key), s.created_at, "
     "IFNULL((SELECT n.app_nonce FROM received.nonces n WHERE n.device_id = d.id), 0), "
     "s.up_counter, s.nwk_down_counter, s.app_down_counter, 1, 0 "
     "FROM received.end_devices d JOIN received.sessions s ON s.device_id = d.id "
     "WHERE d.device_eui IN (SELECT device_eui FROM main.end_devices);"
     "CREATE INDEX temp.merge_candidate_eui ON merge_candidate (eui);"
     "UPDATE merge_candidate SET sent = 0 WHERE EXISTS (SELECT 1 FROM merge_unsent u WHERE u.side = "
     "merge_candidate.side AND u.eui = merge_candidate.eui AND u.nwk_key = merge_candidate.nwk_key);"},
    // Both sides answered one request in time: the device took the accept of
    // the earlier window, and the session of the later one is beaten.
    {"requests answered on both sides",
     "UPDATE merge_candidate SET beaten = 1 WHERE EXISTS (SELECT 1 FROM merge_window mine, merge_window theirs, "
     "merge_candidate other WHERE mine.side = merge_candidate.side AND mine.eui = merge_candidate.eui "
     "AND mine.nwk_key = merge_candidate.nwk_key AND other.eui = merge_candidate.eui "
     "AND other.side != merge_candidate.side AND other.sent = 1 AND theirs.side = other.side "
     "AND theirs.eui = other.eui AND theirs.nwk_key = other.nwk_key AND theirs.dev_nonce = mine.dev_nonce "
     "AND abs(theirs.heard_at - mine.heard_at) <= " SAME_REQUEST_MS " AND theirs.rx_window < mine.rx_window);"},
    // One session per device; within that session each counter is the
    // higher of both sides.
    {"the later join of each device",
     "CREATE TEMP TABLE merge_best AS SELECT c.* FROM merge_candidate c WHERE c.rowid = "
     "(SELECT rowid FROM merge_candidate WHERE eui = c.eui ORDER BY " LATER_FIRST " LIMIT 1);"
     "CREATE INDEX temp.merge_best_session ON merge_best (session_id);"
     "UPDATE merge_best SET "
     "up = (SELECT MAX(c.up) FROM merge_candidate c WHERE c.eui = merge_best.eui AND c.dev_addr IS merge_best.dev_addr "
     "AND c.app_key IS merge_best.app_key AND c.nwk_key IS merge_best.nwk_key), "
     "down = (SELECT MAX(c.down) FROM merge_candidate c WHERE c.eui = merge_best.eui "
     "AND c.dev_addr IS merge_best.dev_addr AND c.app_key IS merge_best.app_key AND c.nwk_key IS merge_best.nwk_key), "
     "app_down = (SELECT MAX(c.app_down) FROM merge_candidate c WHERE c.eui = merge_best.eui "
     "AND c.dev_addr IS merge_best.dev_addr AND c.app_key IS merge_best.app_key AND c.nwk_key IS merge_best.nwk_key);"},
    // The sessions that ask for one DevAddr: this node's winners and the
    // received sessions they would share it with. The later join keeps it.
    {"DevAddrs given on both sides",
     "CREATE TEMP TABLE merge_claim AS SELECT side, eui, session_id, dev_addr, joined, join_nonce, up, down, sent, "
     "0 AS beaten FROM merge_best WHERE side = 1;"
     "INSERT INTO merge_claim SELECT 0, d.device_eui, s.id, s.dev_addr, s.created_at, "
     "IFNULL((SELECT n.app_nonce FROM received.nonces n WHERE n.device_id = s.device_id), 0), "
     "s.up_counter, s.nwk_down_counter, NOT EXISTS (SELECT 1 FROM merge_unsent u WHERE u.side = 0 "
     "AND u.eui = d.device_eui AND u.nwk_key = upper(s.fnwk_sint_key)), 0 "
     "FROM received.sessions s LEFT JOIN received.end_devices d ON d.id = s.device_id "
     "WHERE s.dev_addr IN (SELECT dev_addr FROM merge_best WHERE side = 1) "
     "AND (d.device_eui IS NULL OR d.device_eui NOT IN (SELECT eui FROM merge_best WHERE side = 1));"
     "CREATE INDEX temp.merge_claim_address ON merge_claim (dev_addr);"
     "CREATE TEMP TABLE merge_loser AS SELECT c.side, c.eui, c.session_id, c.dev_addr, "
     "(SELECT eui FROM merge_claim WHERE dev_addr IS c.dev_addr ORDER BY " LATER_FIRST " LIMIT 1) AS keeper "
     "FROM merge_claim c WHERE c.rowid != "
     "(SELECT rowid FROM merge_claim WHERE dev_addr IS c.dev_addr ORDER BY " LATER_FIRST " LIMIT 1);"},
    // The devices whose rows come from this node: those the received
    // database lacks and those whose later join was here.
    {"this node's devices",
     "CREATE TEMP TABLE merge_own_device AS SELECT d.* FROM main.end_devices d "
     "WHERE d.device_eui NOT IN (SELECT device_eui FROM received.end_devices) "
     "OR d.device_eui IN (SELECT eui FROM merge_best WHERE side = 1);"},
    {"profiles of this node's devices",
     "CREATE TEMP TABLE merge_device_profile AS SELECT p.* FROM main.device_profiles p "
     "WHERE p.id IN (SELECT device_profile_id FROM merge_own_device) AND p.device_profile_id NOT IN "
     "(SELECT device_profile_id FROM received.device_profiles WHERE device_profile_id IS NOT NULL);"
     "UPDATE merge_device_profile SET id = NULL;"
     "INSERT INTO received.device_profiles SELECT * FROM merge_device_profile;"
     "CREATE TEMP TABLE merge_network_profile AS SELECT p.* FROM main.network_profiles p "
     "WHERE p.id IN (SELECT network_profile_id FROM merge_own_device) AND p.network_profile_id NOT IN "
     "(SELECT network_profile_id FROM received.network_profiles WHERE network_profile_id IS NOT NULL);"
     "UPDATE merge_network_profile SET id = NULL;"
     "INSERT INTO received.network_profiles SELECT * FROM merge_network_profile;"},
    // A device the received database holds keeps its row id, which its
    // packets and queued downlinks there refer to; profiles are found by
    // their id texts (0: none).
    {"device rows",
     "UPDATE merge_own_device SET "
     "id = (SELECT r.id FROM received.end_devices r WHERE r.device_eui = merge_own_device.device_eui), "
     "device_profile_id = CASE WHEN device_profile_id IS NULL THEN NULL ELSE IFNULL("
     "(SELECT MIN(r.id) FROM received.device_profiles r WHERE r.device_profile_id = "
     "(SELECT p.device_profile_id FROM main.device_profiles p WHERE p.id = merge_own_device.device_profile_id)), 0) "
     "END, "
     "network_profile_id = CASE WHEN network_profile_id IS NULL THEN NULL ELSE IFNULL("
     "(SELECT MIN(r.id) FROM received.network_profiles r WHERE r.network_profile_id = "
     "(SELECT p.network_profile_id FROM main.network_profiles p WHERE p.id = merge_own_device.network_profile_id)), 0) "
     "END;"
     "INSERT OR REPLACE INTO received.end_devices SELECT * FROM merge_own_device;"},
    // This node's devices lose their received sessions; a device that lost
    // its DevAddr to a later join gets none.
    {"sessions",
     "DELETE FROM received.sessions WHERE device_id IN (SELECT r.id FROM received.end_devices r "
     "WHERE r.device_eui IN (SELECT device_eui FROM merge_own_device)) "
     "OR id IN (SELECT session_id FROM merge_loser WHERE side = 0);"
     "CREATE TEMP TABLE merge_session AS SELECT s.* FROM main.sessions s JOIN merge_best b ON b.session_id = s.id "
     "WHERE b.side = 1 AND s.id NOT IN (SELECT session_id FROM merge_loser WHERE side = 1);"
     "UPDATE merge_session SET id = NULL, "
     "device_id = (SELECT r.id FROM received.end_devices r WHERE r.device_eui = "
     "(SELECT b.eui FROM merge_best b WHERE b.side = 1 AND b.session_id = merge_session.id)), "
     "up_counter = (SELECT b.up FROM merge_best b WHERE b.side = 1 AND b.session_id = merge_session.id), "
     "nwk_down_counter = (SELECT b.down FROM merge_best b WHERE b.side = 1 AND b.session_id = merge_session.id), "
     "app_down_counter = (SELECT b.app_down FROM merge_best b WHERE b.side = 1 AND b.session_id = merge_session.id);"
     "INSERT INTO received.sessions SELECT * FROM merge_session;"
     "UPDATE received.sessions SET "
     "up_counter = (SELECT b.up FROM merge_best b WHERE b.side = 0 AND b.session_id = sessions.id), "
     "nwk_down_counter = (SELECT b.down FROM merge_best b WHERE b.side = 0 AND b.session_id = sessions.id), "
     "app_down_counter = (SELECT b.app_down FROM merge_best b WHERE b.side = 0 AND b.session_id = sessions.id) "
     "WHERE id IN (SELECT session_id FROM merge_best WHERE side = 0);"},
    // The DevNonce of the winning side; the join nonce above every one
    // either side gave.
    {"nonces",
     "INSERT OR REPLACE INTO received.nonces (id, device_id, nonce, app_nonce) "
     "SELECT pn.id, r.id, CASE WHEN pn.id IS NULL OR d.device_eui IN (SELECT device_eui FROM merge_own_device) "
     "THEN o.nonce ELSE pn.nonce END, MAX(IFNULL(o.app_nonce, 0), IFNULL(pn.app_nonce, 0)) "
     "FROM main.end_devices d JOIN main.nonces o ON o.device_id = d.id "
     "JOIN received.end_devices r ON r.device_eui = d.device_eui "
     "LEFT JOIN received.nonces pn ON pn.device_id = r.id;"},
    {"queued downlinks",
     "CREATE TEMP TABLE merge_queue AS SELECT q.* FROM main.downlink_queue q WHERE NOT EXISTS "
     "(SELECT 1 FROM received.downlink_queue p WHERE p.id = q.id AND p.device_eui IS q.device_eui "
     "AND p.port IS q.port AND p.data IS q.data AND p.created_at IS q.created_at) ORDER BY q.id;"
     "UPDATE merge_queue SET id = NULL, "
     "device_id = (SELECT r.id FROM received.end_devices r WHERE r.device_eui = merge_queue.device_eui);"
     "INSERT INTO received.downlink_queue SELECT * FROM merge_queue ORDER BY rowid;"},
    {"marks of this node's sessions",
     "CREATE TABLE IF NOT EXISTS received." UNSENT_TABLE UNSENT_COLUMNS
     "INSERT OR REPLACE INTO received." UNSENT_TABLE " (device_eui, fnwk_sint_key) "
     "SELECT eui, nwk_key FROM merge_best WHERE side = 1 AND sent = 0;"
     "CREATE TABLE IF NOT EXISTS received." WINDOWS_TABLE WINDOWS_COLUMNS
     "INSERT OR REPLACE INTO received." WINDOWS_TABLE " (device_eui, fnwk_sint_key, dev_nonce, heard_at, rx_window) "
     "SELECT w.eui, w.nwk_key, w.dev_nonce, w.heard_at, w.rx_window FROM merge_window w JOIN merge_best b "
     "ON b.side = 1 AND w.side = 1 AND b.eui = w.eui AND b.nwk_key = w.nwk_key;"},
};

#undef LATER_FIRST

constexpr const char* DropTemporaryTables =
    "DROP TABLE temp.merge_candidate; DROP TABLE temp.merge_best; DROP TABLE temp.merge_claim; "
    "DROP TABLE temp.merge_loser; DROP TABLE temp.merge_own_device; DROP TABLE temp.merge_device_profile; "
    "DROP TABLE temp.merge_network_profile; DROP TABLE temp.merge_session; DROP TABLE temp.merge_queue; "
    "DROP TABLE temp.merge_unsent; DROP TABLE temp.merge_window;";

bool Run(sqlite3* own, const char* name, const char* sql, std::string& why) {
    if (sqlite3_exec(own, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    why = std::string(name) + ": " + sqlite3_errmsg(own);
    return false;
}

// Runs one statement, with `bound` bound to its parameter when it has one;
// its first row's first column goes to `value`.
bool RunForText(sqlite3* own, const char* name, const char* sql, const std::string* bound, std::string& value,
                std::string& why) {
    sqlite3_stmt* statement = nullptr;
    int32_t rc = sqlite3_prepare_v2(own, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK && bound != nullptr)
        rc = sqlite3_bind_text(statement, 1, bound->data(), static_cast<int>(bound->size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        const unsigned char* column = sqlite3_column_text(statement, 0);
        value = column != nullptr ? reinterpret_cast<const char*>(column) : "";
        rc = SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    if (rc == SQLITE_DONE) return true;
    why = std::string(name) + ": " + sqlite3_errmsg(own);
    return false;
}

// A device EUI column of the merged rows for a log line; "(none)" for NULL.
std::string StoredTextForLog(const unsigned char* text) {
    return text != nullptr ? LogSafeText(reinterpret_cast<const char*>(text), PeerMessageLogLimit) : "(none)";
}

// One line per DevAddr that both sides gave to different devices.
int32_t ReportAddressesGivenTwice(sqlite3* own) {
    sqlite3_stmt* statement = nullptr;
    int32_t count = 0;
    if (sqlite3_prepare_v2(own, "SELECT dev_addr, eui, keeper FROM merge_loser;", -1, &statement, nullptr) != SQLITE_OK)
        return 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++count;
        const unsigned char* loser = sqlite3_column_text(statement, 1);
        const unsigned char* keeper = sqlite3_column_text(statement, 2);
        LOG_WARNING("Database merge: DevAddr %08x was given on both nodes; device %s keeps it (later join), device "
                    "%s has no session until it joins again",
                    static_cast<uint32_t>(sqlite3_column_int64(statement, 0)),
                    StoredTextForLog(keeper).c_str(), StoredTextForLog(loser).c_str());
    }
    sqlite3_finalize(statement);
    return count;
}

void ReportKeptRows(sqlite3* own, int32_t addressesGivenTwice) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(own,
                           "SELECT (SELECT COUNT(*) FROM merge_own_device), (SELECT COUNT(*) FROM merge_session), "
                           "(SELECT COUNT(*) FROM merge_queue);",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        LOG_INFO("Database merge: this node's rows kept: %lld devices, %lld sessions, %lld queued downlinks; %d "
                 "DevAddrs given on both nodes",
                 static_cast<long long>(sqlite3_column_int64(statement, 0)),
                 static_cast<long long>(sqlite3_column_int64(statement, 1)),
                 static_cast<long long>(sqlite3_column_int64(statement, 2)), addressesGivenTwice);
    }
    sqlite3_finalize(statement);
}

// Whether `schema` holds `table`.
bool HoldsTable(sqlite3* own, const char* schema, const char* table, bool& holds, std::string& why) {
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + schema +
                            ".sqlite_master WHERE type = 'table' AND name = '" + table + "';";
    std::string count;
    if (!RunForText(own, table, sql.c_str(), nullptr, count, why)) return false;
    holds = count != "0";
    return true;
}

// The rows a join road keeps beside the sessions (the unsent marks, the
// windows of sent accepts), of both sides in one temporary table (side 1:
// this node's); a side without the table has none.
struct JoinRecords {
    const char* table;
    const char* temporary;
    const char* columns;  // as the temporary table has them, after the side
    const char* read;     // the same, read from the table
};

constexpr JoinRecords UnsentMarks = {UNSENT_TABLE, "merge_unsent", "eui TEXT, nwk_key TEXT",
                                     "device_eui, upper(fnwk_sint_key)"};
constexpr JoinRecords AcceptWindows = {
    WINDOWS_TABLE, "merge_window", "eui TEXT, nwk_key TEXT, dev_nonce INTEGER, heard_at INTEGER, rx_window INTEGER",
    "device_eui, upper(fnwk_sint_key), dev_nonce, heard_at, rx_window"};

bool GatherJoinRecords(sqlite3* own, const JoinRecords& records, std::string& why) {
    const std::string create =
        std::string("CREATE TEMP TABLE ") + records.temporary + " (side INTEGER, " + records.columns + ");";
    if (!Run(own, records.table, create.c_str(), why)) return false;
    for (const auto& [schema, side] : {std::pair{"main", "1"}, std::pair{"received", "0"}}) {
        bool holds = false;
        if (!HoldsTable(own, schema, records.table, holds, why)) return false;
        if (!holds) continue;
        const std::string sql = std::string("INSERT INTO ") + records.temporary + " SELECT " + side + ", " +
                                records.read + " FROM " + schema + "." + records.table + ";";
        if (!Run(own, records.table, sql.c_str(), why)) return false;
    }
    return true;
}

bool MergeInTransaction(sqlite3* own, std::string& why) {
    if (!GatherJoinRecords(own, UnsentMarks, why) || !GatherJoinRecords(own, AcceptWindows, why)) return false;
    for (const Step& step : Steps)
        if (!Run(own, step.name, step.sql, why)) return false;
    ReportKeptRows(own, ReportAddressesGivenTwice(own));
    return Run(own, "clean-up", DropTemporaryTables, why);
}

}  // namespace

namespace DatabaseMerge {

bool MarkJoinAcceptUnsent(SqlDb& db, const Lora::EUI& devEui, const std::string& networkKeyText) {
    SqlDb::Client client(&db);
    if (client.Execute("CREATE TABLE IF NOT EXISTS " UNSENT_TABLE UNSENT_COLUMNS
                       "INSERT OR REPLACE INTO " UNSENT_TABLE " (device_eui, fnwk_sint_key) VALUES (?, ?);",
                       false, {StatementValues::Eui16(devEui), networkKeyText}))
        return true;
    LOG_ERROR("SQL Query failed to mark the join accept of %s as not sent", devEui.text.c_str());
    return false;
}

bool RecordJoinAcceptWindow(SqlDb& db, const Lora::EUI& devEui, const std::string& networkKeyText,
                            const JoinAcceptWindow& window) {
    SqlDb::Client client(&db);
    if (client.Execute("CREATE TABLE IF NOT EXISTS " WINDOWS_TABLE WINDOWS_COLUMNS
                       "INSERT OR REPLACE INTO " WINDOWS_TABLE
                       " (device_eui, fnwk_sint_key, dev_nonce, heard_at, rx_window) VALUES (?, ?, ?, ?, ?);",
                       false,
                       {StatementValues::Eui16(devEui), networkKeyText, std::to_string(window.devNonce),
                        std::to_string(window.heardUnixMs), std::to_string(window.rxWindow)}))
        return true;
    LOG_ERROR("SQL Query failed to record the window of the join accept of %s", devEui.text.c_str());
    return false;
}

bool MoveJoinAcceptWindow(SqlDb& db, const Lora::EUI& devEui, const std::string& networkKeyText, uint8_t rxWindow) {
    SqlDb::Client client(&db);
    if (client.Execute("CREATE TABLE IF NOT EXISTS " WINDOWS_TABLE WINDOWS_COLUMNS
                       "UPDATE " WINDOWS_TABLE " SET rx_window = ? WHERE device_eui = ? AND fnwk_sint_key = ?;",
                       false, {std::to_string(rxWindow), StatementValues::Eui16(devEui), networkKeyText}))
        return true;
    LOG_ERROR("SQL Query failed to record the window of the join accept of %s", devEui.text.c_str());
    return false;
}

bool KeepOwnRows(sqlite3* own, const std::string& receivedFile, std::string& why) {
    if (own == nullptr) {
        why = "no database connection";
        return false;
    }
    std::string unused;
    if (!RunForText(own, "attach", "ATTACH DATABASE ? AS received;", &receivedFile, unused, why)) return false;
    std::string version;
    bool merged =
        RunForText(own, "schema version", "SELECT version FROM received.schema LIMIT 1;", nullptr, version, why);
    if (merged && version != SchemaScripts::kLatestVersion) {
        why = "the received database is at schema version [" + version + "], not " + SchemaScripts::kLatestVersion;
        merged = false;
    }
    merged = merged && Run(own, "begin", "BEGIN IMMEDIATE;", why);
    if (merged) {
        merged = MergeInTransaction(own, why) && Run(own, "commit", "COMMIT;", why);
        if (!merged && sqlite3_get_autocommit(own) == 0) sqlite3_exec(own, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    std::string detached;
    if (!Run(own, "detach", "DETACH DATABASE received;", detached))
        LOG_ERROR("Database merge: %s", detached.c_str());
    return merged;
}

}  // namespace DatabaseMerge

#undef UNSENT_TABLE
#undef UNSENT_COLUMNS
#undef WINDOWS_TABLE
#undef WINDOWS_COLUMNS
#undef SAME_REQUEST_MS
