#pragma once
// A read view of the database work copy, fixed when it is taken, that is
// written to a file while statements go on beside it.
//
// The work copy keeps a write-ahead log, so a second connection that holds a
// read transaction sees the pages as they were when it began, however many
// commits follow; those commits wait for nothing. Writing the view costs a
// few pages of cache on each side, whatever the database's size; what it
// keeps from growing is the write-ahead log, which holds every page written
// while a view is open and goes back to the work copy once it is closed.
//
// Used by one thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class WorkCopySnapshot {
public:
    // True when a long write should end early (asked between its pages).
    using StopCheck = std::function<bool()>;
    // Told the pages written so far and the page count, every
    // ProgressEveryPages pages before the last.
    using Progress = std::function<void(int32_t written, int32_t pages)>;

    // Fixes the view of the work copy at `workPath` as it is now: the caller
    // keeps every statement of the work copy's own connection from running
    // meanwhile, so that the view holds all and only what they committed.
    // Null with `error` set when the view could not be taken.
    static std::unique_ptr<WorkCopySnapshot> Take(const std::string& workPath, std::string& error);
    ~WorkCopySnapshot();
    WorkCopySnapshot(const WorkCopySnapshot&) = delete;
    WorkCopySnapshot& operator=(const WorkCopySnapshot&) = delete;

    // Writes the view to `path` (made when missing, replaced when there), as a
    // database with a rollback journal (as the disk file is kept), page by
    // page, asking `stopped` (may be empty) before each page. SQLITE_OK;
    // SQLITE_INTERRUPT when `stopped` said stop; else SQLite's code of the
    // failure, with `error` set. `path` is then incomplete: the caller
    // removes it. `progress` may be empty.
    int32_t WriteTo(const std::string& path, const StopCheck& stopped, const Progress& progress, std::string& error);

    // Pages written between two progress reports.
    static constexpr int32_t ProgressEveryPages = 50;

private:
    explicit WorkCopySnapshot(sqlite3* reader) : reader_(reader) {}

    sqlite3* reader_;
};
