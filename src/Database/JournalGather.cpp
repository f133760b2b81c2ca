/*
 * Gathers journal writes that follow one another into one buffer and sends them as a single
 * xWrite, flushing first before any write that does not continue the last one.
 */
#include "Database/JournalGather.h"

JournalGather::JournalGather(sqlite3_file* journal, const sqlite3_io_methods& methods)
    : journal_(journal), methods_(methods) {
    held_.reserve(Room);
}

int JournalGather::Write(const void* data, int bytes, sqlite3_int64 offset) {
    int rc = SQLITE_OK;
    // A write that leaves a gap, is empty or is too large goes straight through after what is
    // held, so order is kept. Setting end_ to -1 after a failure stops the next write from being
    // held.
    if (offset != end_ || bytes <= 0 || static_cast<size_t>(bytes) > Room) {
        rc = Flush();
        if (rc == SQLITE_OK) rc = methods_.xWrite(journal_, data, bytes, offset);
        end_ = rc == SQLITE_OK ? offset + bytes : -1;
        return rc;
    }
    if (held_.size() + static_cast<size_t>(bytes) > Room && (rc = Flush()) != SQLITE_OK) return rc;
    if (held_.empty()) heldAt_ = offset;
    const auto* piece = static_cast<const uint8_t*>(data);
    held_.insert(held_.end(), piece, piece + bytes);
    end_ = offset + bytes;
    return SQLITE_OK;
}

int JournalGather::Flush() {
    if (held_.empty()) return SQLITE_OK;
    const int rc = methods_.xWrite(journal_, held_.data(), static_cast<int>(held_.size()), heldAt_);
    held_.clear();
    if (rc != SQLITE_OK) end_ = -1;
    return rc;
}
