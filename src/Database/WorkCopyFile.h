#pragma once
// The file under the database work copy, as SQLite writes it: a VFS of ours
// passes every call on to the system's VFS and, for the main database file,
// keeps for each save under way the pages as they were when the save began
// (copy on write), and reads the file for that save through a descriptor of
// its own. The writes of the file's rollback journal are gathered
// (JournalGather) and reach the file before the database file changes.
//
// A save begins a Snapshot in one hold of the database's mutex, with no
// transaction open: the file is then the database as its writes so far left
// it. From then on the first write (or truncation) of a page the snapshot has
// not yet taken keeps that page's old bytes for it, read from the work copy
// (a RAM file system) in the writing thread, which never waits on the disk
// the save writes. A writer keeps a page in one hold of the file's mutex
// before it changes it; the snapshot's Take reads a block without that mutex
// and then, in one hold of it, puts in the kept pages and marks the block
// taken, so each page is taken once, as it was when the snapshot began, and
// a writer never waits for the save's read. Kept pages are held in memory up to
// the snapshot's cap; one more gives the snapshot up (GivenUp), a page that
// cannot be read to be kept fails it (Unreadable), and a load that replaces
// the whole file (an install) abandons every snapshot (Abandoned).
//
// The file object lives as long as the connection's main database file is
// open; a snapshot must not outlive it.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class WorkCopyFile {
public:
    // One save's view of the file as it was when it began.
    class Snapshot {
    public:
        enum class State {
            Active,
            // More pages than the cap would have been kept: nothing is kept any more.
            GivenUp,
            // A page to keep could not be read from the work copy (ReadFailure
            // says why): nothing is kept any more.
            Unreadable,
            // The file's content was replaced whole (an install).
            Abandoned,
        };

        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

        // The file's whole pages when the snapshot began.
        uint32_t Pages() const { return pages_; }
        uint32_t PageSize() const { return pageSize_; }
        // Reads pages [first, first + count) (numbered from 1, within Pages())
        // as they were when the snapshot began into `buffer` (count pages),
        // and marks them taken: later writes keep nothing of them. Active on
        // success; the state that stopped it; or Active with `failed` set to
        // errno when the work copy could not be read.
        State Take(uint32_t first, uint32_t count, uint8_t* buffer, int32_t& failed);
        // Whether page `page` was taken.
        bool Taken(uint32_t page) const;
        // The pages kept now, and the most kept at once so far.
        size_t KeptPages() const;
        size_t PeakKeptPages() const;
        // The first page of the block of `blockPages` pages (blocks begin at
        // page 1) that holds the most kept pages; 0 when none is kept.
        uint32_t DensestBlock(uint32_t blockPages) const;
        State Now() const;
        // The errno of the read that made the snapshot Unreadable (EIO for
        // a page cut short); 0 otherwise.
        int32_t ReadFailure() const;

    private:
        friend class WorkCopyFile;
        Snapshot(WorkCopyFile& file, uint32_t pageSize, uint32_t pages, size_t capPages);
        // Guarded by file_.mutex_: keeps the pages of [first, last] not yet
        // taken nor kept, read from the file as it is before it changes.
        void Keep(uint64_t first, uint64_t last);
        void Drop(State state, int32_t error = 0);

        WorkCopyFile& file_;
        const uint32_t pageSize_;
        const uint32_t pages_;
        const size_t capPages_;
        // Guarded by file_.mutex_.
        State state_ = State::Active;
        std::vector<bool> taken_;
        std::map<uint32_t, std::vector<uint8_t>> kept_;
        size_t peakKept_ = 0;
        int32_t readFailure_ = 0;
    };

    // The VFS's name, registered with SQLite at the first call.
    static const char* VfsName();
    // The main database file of `connection`, opened through VfsName();
    // null for a connection opened otherwise.
    static WorkCopyFile* Of(sqlite3* connection);

    WorkCopyFile(const WorkCopyFile&) = delete;
    WorkCopyFile& operator=(const WorkCopyFile&) = delete;

    // Begins a snapshot of the file's whole pages of `pageSize` bytes,
    // keeping at most `capPages` pages: null with errno set when the file's
    // size cannot be read. The caller holds the database's mutex, with no
    // transaction open.
    std::unique_ptr<Snapshot> Begin(uint32_t pageSize, size_t capPages);
    // The file's content is about to be replaced whole: every snapshot is
    // abandoned and its kept pages freed. The caller holds the database's mutex.
    void AbandonSnapshots();
    // Reads up to `bytes` at `offset` as the file holds them now: the number
    // read (short past the end), or -1 with errno set.
    ssize_t Read(void* buffer, size_t bytes, off_t offset) const;
    // The file's size in bytes, or -1 with errno set.
    int64_t Size() const;

private:
    friend struct WorkCopyFileCalls;
    explicit WorkCopyFile(int32_t readDescriptor) : readDescriptor_(readDescriptor) {}
    ~WorkCopyFile();
    // Called before each write of `bytes` at `offset`, and before the file is
    // cut to `size` (KeepBeyond), by the writing thread.
    void KeepBeforeWrite(int64_t offset, int64_t bytes);
    void KeepBeyond(int64_t size);

    int32_t readDescriptor_;
    mutable std::mutex mutex_;
    std::vector<Snapshot*> snapshots_;
};
