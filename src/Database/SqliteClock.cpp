/*
 * Installs, once per process, a copy of SQLite's default file system whose current-time methods
 * read Clock::Realtime(), and registers it as the new default. The copy lives in static storage
 * because SQLite keeps using it after registration.
 */
#include "Database/SqliteClock.h"

#include <sqlite3.h>

#include <cstdint>
#include <mutex>

#include "Utilities/Clock.h"
#include "Vdr/Logger.h"

namespace {

// SQLite counts its current time in milliseconds since the Julian day epoch.
constexpr sqlite3_int64 UnixEpochJulianMs = 210866760000000LL;
constexpr double MsPerDay = 86400000.0;

sqlite3_vfs clockVfs;

int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
    const timespec realtime = Clock::Realtime();
    *now = UnixEpochJulianMs + static_cast<sqlite3_int64>(realtime.tv_sec) * 1000 +
           static_cast<sqlite3_int64>(realtime.tv_nsec / 1000000);
    return SQLITE_OK;
}

int CurrentTime(sqlite3_vfs* vfs, double* now) {
    sqlite3_int64 ms = 0;
    CurrentTimeInt64(vfs, &ms);
    *now = static_cast<double>(ms) / MsPerDay;
    return SQLITE_OK;
}

void RegisterClockVfs() {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (system == nullptr) {
        LOG_ERROR("SQLite has no default file system; its dates use the system's clock calls");
        return;
    }
    clockVfs = *system;
    clockVfs.zName = "nimbra-clock";
    clockVfs.pNext = nullptr;
    clockVfs.xCurrentTime = CurrentTime;
    // Only a structure of version 2 or later has the 64-bit method; an older copy keeps just the
    // double one.
    if (clockVfs.iVersion >= 2) clockVfs.xCurrentTimeInt64 = CurrentTimeInt64;
    const int rc = sqlite3_vfs_register(&clockVfs, 1);
    if (rc != SQLITE_OK) LOG_ERROR("SQLite clock not installed: %s", sqlite3_errstr(rc));
}

}  // namespace

void SqliteClock::Install() {
    static std::once_flag once;
    std::call_once(once, RegisterClockVfs);
}
