#include "Database/DatabaseSave.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Utilities/Time.h"

namespace {

// The code of a write that failed with `failure`, and `error` said as SQLite
// says a full disk ("database or disk is full", as a save always said it),
// else as the system says it (a disk turned read-only is no file unopened).
int32_t WriteFailure(int32_t failure, std::string& error) {
    const int32_t code = SaveFailureCode(failure);
    error = code == SQLITE_FULL ? sqlite3_errstr(code) : std::string("cannot write the disk file: ") +
                                                             std::strerror(failure);
    return code;
}

// Writes all `size` bytes at `offset`: SQLITE_OK, or the failure's code
// with `error` (WriteFailure).
int32_t WriteAt(int32_t descriptor, const uint8_t* bytes, size_t size, off_t offset, std::string& error) {
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ::pwrite(descriptor, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return WriteFailure(count == 0 ? ENOSPC : errno, error);
        done += static_cast<size_t>(count);
    }
    return SQLITE_OK;
}

// The written range [`from`, `to`) taken to the disk and out of the page
// cache: a save of a database nearly as large as its memory group (its work
// copy on a RAM folder in the group) would otherwise leave the whole file
// dirty in the cache, charged to the group, where the kernel cannot reclaim
// it faster than the disk takes it, and kills the server for want of memory.
// A file system that cannot do it (EINVAL, ESPIPE, ENOSYS) is left as it is.
int32_t FlushWritten(int32_t descriptor, off_t from, off_t to, std::string& error) {
    if (to <= from) return SQLITE_OK;
    const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    int result = 0;
    do {
        result = ::sync_file_range(descriptor, from, to - from, flags);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EINVAL && errno != ESPIPE && errno != ENOSYS) return WriteFailure(errno, error);
    ::posix_fadvise(descriptor, from, to - from, POSIX_FADV_DONTNEED);
    return SQLITE_OK;
}

}  // namespace

int32_t SaveFailureCode(int32_t error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return SQLITE_FULL;
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return SQLITE_CANTOPEN;
        default:
            return SQLITE_IOERR;
    }
}

std::unique_ptr<DatabaseSave> DatabaseSave::Begin(WorkCopyFile& file, uint32_t pageSize, const Limits& limits) {
    std::unique_ptr<WorkCopyFile::Snapshot> snapshot = file.Begin(pageSize, limits.capPages);
    if (!snapshot) return nullptr;
    return std::unique_ptr<DatabaseSave>(new DatabaseSave(std::move(snapshot), limits));
}

uint32_t DatabaseSave::NextBlock(uint32_t& ascending) const {
    // Blocks are written whole, so a block is taken when its first page is,
    // and every kept page lies in a block not yet written.
    if (snapshot_->KeptPages() > limits_.budgetPages) {
        // None when the snapshot dropped its pages meanwhile: Take then says why.
        const uint32_t densest = snapshot_->DensestBlock(BlockPages);
        if (densest != 0) return densest;
    }
    while (ascending <= snapshot_->Pages() && snapshot_->Taken(ascending)) ascending += BlockPages;
    return ascending <= snapshot_->Pages() ? ascending : 0;
}

int32_t DatabaseSave::WriteTo(int32_t descriptor, const StopCheck& stopped, const Progress& progress,
                              std::string& error) {
    const uint32_t pageSize = snapshot_->PageSize();
    const uint32_t pages = snapshot_->Pages();
    const uint64_t beganMs = MonotonicMs();
    std::vector<uint8_t> buffer(static_cast<size_t>(BlockPages) * pageSize);
    uint32_t ascending = 1;
    int64_t done = 0;
    // The span written since the last flush.
    off_t unflushedFrom = 0;
    off_t unflushedTo = 0;
    for (uint32_t first = NextBlock(ascending); first != 0; first = NextBlock(ascending)) {
        if (stopped && stopped()) return SQLITE_INTERRUPT;
        const uint32_t count = std::min(BlockPages, pages - first + 1);
        const size_t kept = snapshot_->KeptPages();
        int32_t failed = 0;
        const WorkCopyFile::Snapshot::State state = snapshot_->Take(first, count, buffer.data(), failed);
        if (state == WorkCopyFile::Snapshot::State::Abandoned) {
            error = "the database was replaced while it was written";
            return SQLITE_BUSY;
        }
        if (state == WorkCopyFile::Snapshot::State::GivenUp) {
            error = "the work copy's pages changed faster than the disk took them: more than " +
                    std::to_string(limits_.capPages) + " pages (" +
                    std::to_string(limits_.capPages * pageSize / (1024 * 1024)) +
                    " MiB) were kept in memory for it, " + std::to_string(kept) + " when last written, after " +
                    std::to_string(done) + " of " + std::to_string(pages) + " pages in " +
                    std::to_string((MonotonicMs() - beganMs) / 1000) + " s";
            return SQLITE_BUSY;
        }
        if (state == WorkCopyFile::Snapshot::State::Unreadable) failed = snapshot_->ReadFailure();
        if (failed != 0) {
            error = std::string("cannot read the work copy: ") + std::strerror(failed);
            return SQLITE_IOERR;
        }
        const off_t offset = static_cast<off_t>(first - 1) * pageSize;
        const size_t size = static_cast<size_t>(count) * pageSize;
        const int32_t written = WriteAt(descriptor, buffer.data(), size, offset, error);
        if (written != SQLITE_OK) return written;
        if (unflushedTo <= unflushedFrom) unflushedFrom = unflushedTo = offset;
        unflushedFrom = std::min(unflushedFrom, offset);
        unflushedTo = std::max(unflushedTo, offset + static_cast<off_t>(size));
        if (unflushedTo - unflushedFrom >= static_cast<off_t>(FlushEveryBytes)) {
            const int32_t flushed = FlushWritten(descriptor, unflushedFrom, unflushedTo, error);
            if (flushed != SQLITE_OK) return flushed;
            unflushedFrom = unflushedTo = 0;
        }
        done += count;
        if (progress && done < pages) progress(done, pages);
    }
    const int32_t flushed = FlushWritten(descriptor, unflushedFrom, unflushedTo, error);
    if (flushed != SQLITE_OK) return flushed;
    if (::ftruncate(descriptor, static_cast<off_t>(pages) * pageSize) == 0) return SQLITE_OK;
    return WriteFailure(errno, error);
}
