/*
 * Counts a disk file's sessions rows over a read-only SQLite connection once a regular file is
 * seen there; -1 on any failure.
 */
#include "Database/StoredDeviceCount.h"

#include <sqlite3.h>
#include <sys/stat.h>

int64_t StoredDeviceCount(const std::string& diskPath) {
    // SQLite would create a missing file even for a read, on some builds.
    struct stat info;
    if (stat(diskPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(diskPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sessions;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    // Closed on every path: a failed open can still leave a handle to free.
    sqlite3_close(db);
    return count;
}
