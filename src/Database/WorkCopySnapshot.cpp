#include "Database/WorkCopySnapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Pages the written file's connection keeps before it writes them out: a
// page is written a few pages after it was copied, so a stop asked between
// two pages waits for about one write.
constexpr int32_t kWrittenCachePages = 16;
// The view's own page cache, in KiB (SQLite's negative cache_size).
constexpr int32_t kViewCacheKib = 256;
// Bytes 18 and 19 of a database file: its write and read format, 1 for a
// rollback journal and 2 for a write-ahead log. The view's pages carry the
// work copy's 2; the file written from them is kept with a rollback
// journal, so that opening it never makes a log and an index beside it.
constexpr off_t kFormatBytesOffset = 18;
constexpr unsigned char kRollbackFormat = 1;
constexpr unsigned char kLogFormat = 2;

int32_t Run(sqlite3* connection, const char* statements, std::string& error) {
    const int32_t rc = sqlite3_exec(connection, statements, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) error = sqlite3_errmsg(connection);
    return rc;
}

// The first column of the first row of `statement` as text, "" without one.
std::string FirstValue(sqlite3* connection, const char* statement) {
    sqlite3_stmt* prepared = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(connection, statement, -1, &prepared, nullptr) == SQLITE_OK &&
        sqlite3_step(prepared) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(prepared, 0);
        if (text != nullptr) value = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(prepared);
    return value;
}

// Marks the file at `path` as kept with a rollback journal: SQLITE_OK, or
// SQLITE_IOERR with `error` set.
int32_t KeepWithRollbackJournal(const std::string& path, std::string& error) {
    const int32_t descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return SQLITE_IOERR;
    }
    unsigned char format[2] = {0, 0};
    int32_t rc = SQLITE_OK;
    if (::pread(descriptor, format, sizeof format, kFormatBytesOffset) != static_cast<ssize_t>(sizeof format)) {
        error = "cannot read the written file's header";
        rc = SQLITE_IOERR;
    } else if (format[0] == kLogFormat || format[1] == kLogFormat) {
        const unsigned char rollback[2] = {kRollbackFormat, kRollbackFormat};
        if (::pwrite(descriptor, rollback, sizeof rollback, kFormatBytesOffset) !=
            static_cast<ssize_t>(sizeof rollback)) {
            error = std::strerror(errno);
            rc = SQLITE_IOERR;
        }
    }
    ::close(descriptor);
    return rc;
}

}  // namespace

std::unique_ptr<WorkCopySnapshot> WorkCopySnapshot::Take(const std::string& workPath, std::string& error) {
    sqlite3* reader = nullptr;
    // A cache of its own: a connection sharing the work copy's cache would
    // read what that connection writes, not a fixed view.
    int32_t rc = sqlite3_open_v2(workPath.c_str(), &reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr);
    if (rc != SQLITE_OK) {
        error = reader != nullptr ? sqlite3_errmsg(reader) : sqlite3_errstr(rc);
        sqlite3_close(reader);
        return nullptr;
    }
    std::unique_ptr<WorkCopySnapshot> snapshot(new WorkCopySnapshot(reader));
    const std::string settings =
        "PRAGMA query_only=1; PRAGMA cache_size=-" + std::to_string(kViewCacheKib) + ";";
    if (Run(reader, settings.c_str(), error) != SQLITE_OK) return nullptr;
    // Without a log, the view's read lock would stop every commit of the
    // work copy until the view is written.
    if (FirstValue(reader, "PRAGMA journal_mode;") != "wal") {
        error = "the work copy keeps no write-ahead log";
        return nullptr;
    }
    // The view is fixed by its first read.
    if (Run(reader, "BEGIN; SELECT count(*) FROM sqlite_master;", error) != SQLITE_OK) return nullptr;
    return snapshot;
}

WorkCopySnapshot::~WorkCopySnapshot() { sqlite3_close(reader_); }

int32_t WorkCopySnapshot::WriteTo(const std::string& path, const StopCheck& stopped, const Progress& progress,
                                  std::string& error) {
    sqlite3* file = nullptr;
    int32_t rc = sqlite3_open_v2(path.c_str(), &file,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE, nullptr);
    if (rc == SQLITE_OK) {
        // The file is new and removed when the write fails: it needs no
        // journal, and the caller syncs it once it is whole.
        const std::string settings = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=" +
                                     std::to_string(kWrittenCachePages) + ";";
        rc = Run(file, settings.c_str(), error);
    } else {
        error = file != nullptr ? sqlite3_errmsg(file) : sqlite3_errstr(rc);
    }
    sqlite3_backup* backup = rc == SQLITE_OK ? sqlite3_backup_init(file, "main", reader_, "main") : nullptr;
    if (rc == SQLITE_OK && backup == nullptr) {
        rc = sqlite3_errcode(file);
        if (rc == SQLITE_OK) rc = SQLITE_ERROR;
        error = sqlite3_errmsg(file);
    }
    if (backup != nullptr) {
        int32_t step = SQLITE_OK;
        while (step == SQLITE_OK) {
            if (stopped && stopped()) {
                step = SQLITE_INTERRUPT;
                break;
            }
            step = sqlite3_backup_step(backup, 1);
            const int32_t pages = sqlite3_backup_pagecount(backup);
            const int32_t written = pages - sqlite3_backup_remaining(backup);
            if (step == SQLITE_OK && progress && written % ProgressEveryPages == 0) progress(written, pages);
        }
        const int32_t finished = sqlite3_backup_finish(backup);
        rc = (step == SQLITE_DONE) ? finished : step;
        if (rc != SQLITE_OK && rc != SQLITE_INTERRUPT) {
            // A failed step leaves "not an error" where its code says it all.
            const std::string reason = sqlite3_errmsg(file);
            error = reason == sqlite3_errstr(SQLITE_OK) ? sqlite3_errstr(rc) : reason;
        }
    }
    sqlite3_close(file);
    if (rc == SQLITE_OK) rc = KeepWithRollbackJournal(path, error);
    return rc;
}
