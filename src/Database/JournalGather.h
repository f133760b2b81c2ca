#pragma once
// The writes of a rollback journal, gathered. SQLite writes each page it
// journals in three pieces one after another (the page's number, its bytes,
// a checksum), a system call each. A write that continues the journal's last
// one is held here instead, and what is held reaches the file in one write
// before anything else happens to the journal or to its database file (above
// all before a page of the database is written, which the journal must hold
// first), or once the room is full. The file sees the same bytes in the same
// order relative to every other file operation, in fewer calls: a process
// killed at any moment leaves a journal that rolls its database back whole,
// as without the gathering.
//
// Used under the connection's own serialisation (one call at a time); the
// journal's file object must outlive it.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class JournalGather {
public:
    // What is held at most, in bytes: a dozen or so journaled pages.
    static constexpr size_t Room = 64 * 1024;

    JournalGather(sqlite3_file* journal, const sqlite3_io_methods& methods);
    JournalGather(const JournalGather&) = delete;
    JournalGather& operator=(const JournalGather&) = delete;

    // Writes `bytes` at `offset`, or holds them when they continue the last
    // write and fit; an SQLite result code (a failed write of what was held
    // before is reported here).
    int Write(const void* data, int bytes, sqlite3_int64 offset);
    // Writes what is held; SQLITE_OK when nothing was or all of it went. What
    // could not be written is dropped: the caller's operation fails with it.
    int Flush();

private:
    sqlite3_file* journal_;
    const sqlite3_io_methods& methods_;
    std::vector<uint8_t> held_;
    sqlite3_int64 heldAt_ = 0;
    // Where the last write ended; -1 before the first.
    sqlite3_int64 end_ = -1;
};
