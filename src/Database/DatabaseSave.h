#pragma once
// One save of the work copy: a snapshot of its file (WorkCopyFile::Snapshot)
// begun in one hold of the database's mutex, written to a file a block of
// BlockPages pages per write, every page once, while statements go on
// writing the work copy. So a save ends in about the time the database's
// size takes at the disk's pace, whatever the writes do meanwhile.
//
// The pages that statements change before the save has written them are
// kept in memory, as they were, until their block is written. Blocks go in
// ascending order while at most `budgetPages` are kept; above it, the block
// that holds the most kept pages goes first. Past `capPages` the snapshot
// gives up (the writes change pages faster than the disk takes them): the
// save fails, says so with its figures and the next save tries again. Its
// extra memory is at most capPages pages, a block's buffer and a bit per page.
//
// Used by one thread at a time (the save's); the snapshot's file must
// outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Database/WorkCopyFile.h"

class DatabaseSave {
public:
    struct Limits {
        size_t budgetPages;
        size_t capPages;
    };
    // Pages written by one write to the disk: 256 KiB of 4 KiB pages. A
    // worn card takes some 20 ms per write whatever its size.
    static constexpr uint32_t BlockPages = 64;
    // Written pages are taken to the disk and out of the page cache this
    // often, so that a save holds little of the group's memory.
    static constexpr uint32_t FlushEveryBytes = 4 * 1024 * 1024;
    // Kept pages above which the densest block goes first: 4 MiB of 4 KiB
    // pages. Saves of 100,000 devices beside 39 uplinks/s and of 30,000
    // beside 150/s on a worn card kept at most 623 and 1,017 (bench/README.md).
    static constexpr size_t BudgetPages = 1024;
    // Kept pages past which a save gives up: 16 MiB of 4 KiB pages, four
    // times the most those saves kept.
    static constexpr size_t CapPages = 4096;

    // Begins a save of `file`'s pages of `pageSize` bytes; the caller holds
    // the database's mutex, the queued records written and no transaction
    // open. Null with errno set when the file's size cannot be read.
    static std::unique_ptr<DatabaseSave> Begin(WorkCopyFile& file, uint32_t pageSize, const Limits& limits);

    using StopCheck = std::function<bool()>;
    using Progress = std::function<void(int64_t done, int64_t pages)>;
    // Writes the snapshot to `descriptor` (at the same offsets), then cuts it
    // to the snapshot's size: SQLITE_OK; SQLITE_INTERRUPT when `stopped`
    // (asked before each block; may be empty) said stop; SQLITE_BUSY when
    // the snapshot gave up or was abandoned (see Abandoned); or the code of
    // a failed read or write, with `error` set as SQLite says it ("database
    // or disk is full"). `progress`, when given, is told after each block.
    int32_t WriteTo(int32_t descriptor, const StopCheck& stopped, const Progress& progress, std::string& error);

    // The work copy was replaced whole while the save wrote (an install).
    bool Abandoned() const { return snapshot_->Now() == WorkCopyFile::Snapshot::State::Abandoned; }
    int64_t Pages() const { return snapshot_->Pages(); }
    // The most pages kept in memory at once.
    size_t PeakKeptPages() const { return snapshot_->PeakKeptPages(); }

private:
    DatabaseSave(std::unique_ptr<WorkCopyFile::Snapshot> snapshot, const Limits& limits)
        : snapshot_(std::move(snapshot)), limits_(limits) {}
    // The first page of the next block to write, 0 when all are written.
    uint32_t NextBlock(uint32_t& ascending) const;

    std::unique_ptr<WorkCopyFile::Snapshot> snapshot_;
    Limits limits_;
};

// The SQLite code of a system error met while writing the disk file.
int32_t SaveFailureCode(int32_t error);
