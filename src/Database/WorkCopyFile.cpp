/*
 * Wraps SQLite's default VFS: each file it opens is an Opened header, padded to 8 bytes, followed
 * by the default VFS's own file object, to which the calls are passed on. Open gives a main
 * database a WorkCopyFile with a read-only descriptor of its own and lists it in a process-wide
 * registry; a main journal opened later finds its database there by name and gets a JournalGather.
 * Before a database write or truncation the journal is flushed and each listed Snapshot keeps the
 * pages about to change, under the WorkCopyFile's mutex that Take, Keep and the accessors share.
 */
#include "Database/WorkCopyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "Database/JournalGather.h"

namespace {

constexpr const char* kVfsName = "nimbra-work-copy";

// The system's VFS, which does the work; set once at registration.
sqlite3_vfs* systemVfs = nullptr;

// What SQLite allocates for each file opened through the VFS: this, then the
// system VFS's own file object.
struct Opened {
    // Must stay first: SQLite passes a pointer to base, and every call casts it back to Opened.
    sqlite3_file base;
    // The main database file's record; null for journals and the rest.
    WorkCopyFile* file;
    // A main database file: the name it was opened by, and its rollback
    // journal while that is open (or null).
    const char* name;
    Opened* journal;
    // A rollback journal: its gathered writes (owned) and its database.
    JournalGather* gather;
    Opened* database;
};
// Rounded up to a multiple of 8 so the system file after it is 8-byte aligned: a size of 44 would
// give (44 + 7) & ~7 = 48.
constexpr size_t kOpenedBytes = (sizeof(Opened) + 7) & ~static_cast<size_t>(7);

sqlite3_file* SystemFile(sqlite3_file* file) {
    // The system file sits right after the padded header, in the block of szOsFile bytes SQLite
    // allocates for each file.
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kOpenedBytes);
}

const sqlite3_io_methods& SystemMethods(sqlite3_file* file) { return *SystemFile(file)->pMethods; }

// The main database files open through the VFS, for their journals to find.
struct OpenedDatabases {
    std::mutex mutex;
    std::vector<Opened*> files;
};

// Never destroyed: a database that an object with static lifetime closes at
// exit still finds it.
OpenedDatabases& Registry() {
    static OpenedDatabases* registry = new OpenedDatabases();
    return *registry;
}

// Writes what the journal of `file` (a database or the journal itself) holds.
int FlushJournal(sqlite3_file* file) {
    const Opened* opened = reinterpret_cast<Opened*>(file);
    // A journal flushes its own gather, a database its linked journal's; with neither there is
    // nothing to write.
    const Opened* journal = opened->gather != nullptr ? opened : opened->journal;
    return journal != nullptr ? journal->gather->Flush() : SQLITE_OK;
}

// Links a rollback journal being opened to its database's file.
void LinkJournal(Opened& journal, const char* name) {
    // The match below is by pointer: the main database's name as SQLite passed it to Open, which
    // Open stored in the registry.
    const char* database = sqlite3_filename_database(name);
    OpenedDatabases& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    for (Opened* opened : registry.files) {
        // A database with a journal already linked is passed over; a journal that finds no
        // database stays ungathered and is written straight through.
        if (opened->name != database || opened->journal != nullptr) continue;
        // The gather writes through the journal's own system file; this Opened owns it and Close
        // deletes it.
        journal.gather = new JournalGather(SystemFile(&journal.base), *SystemFile(&journal.base)->pMethods);
        journal.database = opened;
        opened->journal = &journal;
        return;
    }
}

// Ends the links of a file that closes.
void Unlink(Opened& opened) {
    OpenedDatabases& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    // Both sides of a pair are cut, whichever closes first, so the other is left with no pointer
    // to it.
    if (opened.database != nullptr) opened.database->journal = nullptr;
    if (opened.journal != nullptr) opened.journal->database = nullptr;
    registry.files.erase(std::remove(registry.files.begin(), registry.files.end(), &opened), registry.files.end());
}

}  // namespace

// The calls SQLite makes on files and on the VFS, each passed on to the
// system's; a friend of WorkCopyFile for the main database file's writes.
struct WorkCopyFileCalls {
    // A rollback journal's writes are gathered (JournalGather): what it holds
    // is written first by every other call on the journal, and by every call
    // that changes its database's file.
    static int Close(sqlite3_file* file) {
        Opened* opened = reinterpret_cast<Opened*>(file);
        // Pending journal writes reach the file before it or its database closes; a flush error is
        // returned in preference to the close's.
        const int flushed = FlushJournal(file);
        Unlink(*opened);
        const int rc = SystemMethods(file).xClose(SystemFile(file));
        // Closed after the system's file: closing a descriptor gives up the
        // process's locks on the file, which the system's file held.
        delete opened->file;
        delete opened->gather;
        return flushed != SQLITE_OK ? flushed : rc;
    }
    static int Read(sqlite3_file* file, void* buffer, int bytes, sqlite3_int64 offset) {
        // Only a journal flushes before a read, so it reads back what it gathered.
        const int rc = reinterpret_cast<Opened*>(file)->gather != nullptr ? FlushJournal(file) : SQLITE_OK;
        return rc != SQLITE_OK ? rc : SystemMethods(file).xRead(SystemFile(file), buffer, bytes, offset);
    }
    static int Write(sqlite3_file* file, const void* buffer, int bytes, sqlite3_int64 offset) {
        Opened* opened = reinterpret_cast<Opened*>(file);
        // Gathered only; the bytes reach the journal file at the next flush.
        if (opened->gather != nullptr) return opened->gather->Write(buffer, bytes, offset);
        // The journal reaches its file before the database changes, so a rollback finds the old
        // pages.
        const int rc = FlushJournal(file);
        if (rc != SQLITE_OK) return rc;
        // Every active snapshot keeps the pages this write covers while they still hold their old
        // bytes.
        if (opened->file != nullptr) opened->file->KeepBeforeWrite(offset, bytes);
        return SystemMethods(file).xWrite(SystemFile(file), buffer, bytes, offset);
    }
    static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
        const int rc = FlushJournal(file);
        if (rc != SQLITE_OK) return rc;
        // Snapshots keep what the cut removes or shortens before it happens.
        if (WorkCopyFile* cut = reinterpret_cast<Opened*>(file)->file) cut->KeepBeyond(size);
        return SystemMethods(file).xTruncate(SystemFile(file), size);
    }
    static int Sync(sqlite3_file* file, int flags) {
        const int rc = FlushJournal(file);
        return rc != SQLITE_OK ? rc : SystemMethods(file).xSync(SystemFile(file), flags);
    }
    static int FileSize(sqlite3_file* file, sqlite3_int64* size) {
        // A journal's size has to count its gathered writes.
        const int rc = reinterpret_cast<Opened*>(file)->gather != nullptr ? FlushJournal(file) : SQLITE_OK;
        return rc != SQLITE_OK ? rc : SystemMethods(file).xFileSize(SystemFile(file), size);
    }
    // These calls and the rest below pass straight to the system file, with no flush and nothing
    // kept.
    static int Lock(sqlite3_file* file, int level) { return SystemMethods(file).xLock(SystemFile(file), level); }
    static int Unlock(sqlite3_file* file, int level) { return SystemMethods(file).xUnlock(SystemFile(file), level); }
    static int CheckReservedLock(sqlite3_file* file, int* reserved) {
        return SystemMethods(file).xCheckReservedLock(SystemFile(file), reserved);
    }
    static int FileControl(sqlite3_file* file, int operation, void* argument) {
        return SystemMethods(file).xFileControl(SystemFile(file), operation, argument);
    }
    static int SectorSize(sqlite3_file* file) { return SystemMethods(file).xSectorSize(SystemFile(file)); }
    static int DeviceCharacteristics(sqlite3_file* file) {
        return SystemMethods(file).xDeviceCharacteristics(SystemFile(file));
    }
    static int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** map) {
        return SystemMethods(file).xShmMap(SystemFile(file), region, size, extend, map);
    }
    static int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
        return SystemMethods(file).xShmLock(SystemFile(file), offset, count, flags);
    }
    static void ShmBarrier(sqlite3_file* file) { SystemMethods(file).xShmBarrier(SystemFile(file)); }
    static int ShmUnmap(sqlite3_file* file, int remove) {
        return SystemMethods(file).xShmUnmap(SystemFile(file), remove);
    }
    static int Fetch(sqlite3_file* file, sqlite3_int64 offset, int bytes, void** pointer) {
        return SystemMethods(file).xFetch(SystemFile(file), offset, bytes, pointer);
    }
    static int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
        return SystemMethods(file).xUnfetch(SystemFile(file), offset, pointer);
    }

    // Its address marks a file as opened through this VFS; Of checks it.
    static const sqlite3_io_methods methods;

    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        Opened* opened = reinterpret_cast<Opened*>(file);
        *opened = Opened{};
        sqlite3_file* own = SystemFile(file);
        int rc = systemVfs->xOpen(systemVfs, name, own, flags, outFlags);
        if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
            // A read-only descriptor of its own for snapshot reads; without it the open fails.
            const int32_t descriptor = ::open(name, O_RDONLY | O_CLOEXEC);
            if (descriptor >= 0)
                opened->file = new WorkCopyFile(descriptor);
            else
                rc = SQLITE_CANTOPEN;
        }
        if (rc != SQLITE_OK) {
            // Closed only if the system open got as far as setting pMethods.
            if (own->pMethods != nullptr) own->pMethods->xClose(own);
            return rc;
        }
        // The system's files of this build take every call of version 3.
        if (own->pMethods->iVersion < methods.iVersion) {
            // Frees the WorkCopyFile and closes the system file; base.pMethods is still null, so
            // the file is not closed again through it.
            Close(file);
            return SQLITE_CANTOPEN;
        }
        opened->base.pMethods = &methods;
        if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
            // The pointer itself is kept; SQLite keeps the name valid until the file closes.
            opened->name = name;
            OpenedDatabases& registry = Registry();
            std::lock_guard<std::mutex> guard(registry.mutex);
            registry.files.push_back(opened);
        } else if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 && name != nullptr) {
            LinkJournal(*opened, name);
        }
        return SQLITE_OK;
    }
    static int Delete(sqlite3_vfs*, const char* name, int syncFolder) {
        return systemVfs->xDelete(systemVfs, name, syncFolder);
    }
    static int Access(sqlite3_vfs*, const char* name, int flags, int* result) {
        return systemVfs->xAccess(systemVfs, name, flags, result);
    }
    static int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
        return systemVfs->xFullPathname(systemVfs, name, size, out);
    }
    static void* DlOpen(sqlite3_vfs*, const char* name) { return systemVfs->xDlOpen(systemVfs, name); }
    static void DlError(sqlite3_vfs*, int size, char* message) { systemVfs->xDlError(systemVfs, size, message); }
    static void (*DlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
        return systemVfs->xDlSym(systemVfs, library, symbol);
    }
    static void DlClose(sqlite3_vfs*, void* library) { systemVfs->xDlClose(systemVfs, library); }
    static int Randomness(sqlite3_vfs*, int size, char* out) { return systemVfs->xRandomness(systemVfs, size, out); }
    static int Sleep(sqlite3_vfs*, int microseconds) { return systemVfs->xSleep(systemVfs, microseconds); }
    static int CurrentTime(sqlite3_vfs*, double* now) { return systemVfs->xCurrentTime(systemVfs, now); }
    static int GetLastError(sqlite3_vfs*, int size, char* message) {
        return systemVfs->xGetLastError(systemVfs, size, message);
    }
    static int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
        return systemVfs->xCurrentTimeInt64(systemVfs, now);
    }
};

// Version 3 includes the shared-memory and fetch calls; Open refuses a system file of a lower
// version.
const sqlite3_io_methods WorkCopyFileCalls::methods = {
    3,
    &WorkCopyFileCalls::Close,
    &WorkCopyFileCalls::Read,
    &WorkCopyFileCalls::Write,
    &WorkCopyFileCalls::Truncate,
    &WorkCopyFileCalls::Sync,
    &WorkCopyFileCalls::FileSize,
    &WorkCopyFileCalls::Lock,
    &WorkCopyFileCalls::Unlock,
    &WorkCopyFileCalls::CheckReservedLock,
    &WorkCopyFileCalls::FileControl,
    &WorkCopyFileCalls::SectorSize,
    &WorkCopyFileCalls::DeviceCharacteristics,
    &WorkCopyFileCalls::ShmMap,
    &WorkCopyFileCalls::ShmLock,
    &WorkCopyFileCalls::ShmBarrier,
    &WorkCopyFileCalls::ShmUnmap,
    &WorkCopyFileCalls::Fetch,
    &WorkCopyFileCalls::Unfetch,
};

const char* WorkCopyFile::VfsName() {
    static std::once_flag registered;
    static sqlite3_vfs vfs;
    // Filled and registered once, on the first call from any thread.
    std::call_once(registered, [] {
        systemVfs = sqlite3_vfs_find(nullptr);
        // Version 2 reaches xCurrentTimeInt64, the last call set here.
        vfs.iVersion = 2;
        // Bytes SQLite allocates per file: the padded header plus the system file object.
        vfs.szOsFile = static_cast<int>(kOpenedBytes) + systemVfs->szOsFile;
        vfs.mxPathname = systemVfs->mxPathname;
        vfs.zName = kVfsName;
        vfs.xOpen = &WorkCopyFileCalls::Open;
        vfs.xDelete = &WorkCopyFileCalls::Delete;
        vfs.xAccess = &WorkCopyFileCalls::Access;
        vfs.xFullPathname = &WorkCopyFileCalls::FullPathname;
        vfs.xDlOpen = &WorkCopyFileCalls::DlOpen;
        vfs.xDlError = &WorkCopyFileCalls::DlError;
        vfs.xDlSym = &WorkCopyFileCalls::DlSym;
        vfs.xDlClose = &WorkCopyFileCalls::DlClose;
        vfs.xRandomness = &WorkCopyFileCalls::Randomness;
        vfs.xSleep = &WorkCopyFileCalls::Sleep;
        vfs.xCurrentTime = &WorkCopyFileCalls::CurrentTime;
        vfs.xGetLastError = &WorkCopyFileCalls::GetLastError;
        vfs.xCurrentTimeInt64 = &WorkCopyFileCalls::CurrentTimeInt64;
        // The 0 leaves the default VFS as it is; a connection picks this one by name.
        sqlite3_vfs_register(&vfs, 0);
    });
    return kVfsName;
}

WorkCopyFile* WorkCopyFile::Of(sqlite3* connection) {
    sqlite3_file* file = nullptr;
    // Null also for a file opened by another VFS, told by its methods table, before any cast to
    // Opened.
    if (connection == nullptr ||
        sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods != &WorkCopyFileCalls::methods)
        return nullptr;
    // Null too for a main database opened without a name, which gets no WorkCopyFile.
    return reinterpret_cast<Opened*>(file)->file;
}

WorkCopyFile::~WorkCopyFile() { ::close(readDescriptor_); }

std::unique_ptr<WorkCopyFile::Snapshot> WorkCopyFile::Begin(uint32_t pageSize, size_t capPages) {
    const int64_t size = Size();
    // An unreadable size (errno from fstat) or a zero page size gives no snapshot.
    if (size < 0 || pageSize == 0) return nullptr;
    std::unique_ptr<Snapshot> snapshot(
        new Snapshot(*this, pageSize, static_cast<uint32_t>(size / pageSize), capPages));
    std::lock_guard<std::mutex> guard(mutex_);
    // Listed under the mutex, so every write from then on keeps pages for it.
    snapshots_.push_back(snapshot.get());
    return snapshot;
}

void WorkCopyFile::AbandonSnapshots() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Drop leaves an already stopped snapshot as it is, so its first reason stands.
    for (Snapshot* snapshot : snapshots_) snapshot->Drop(Snapshot::State::Abandoned);
}

ssize_t WorkCopyFile::Read(void* buffer, size_t bytes, off_t offset) const {
    size_t done = 0;
    while (done < bytes) {
        // pread may return less than asked; EINTR retries, and end of file ends the loop with a
        // short count.
        const ssize_t count = ::pread(readDescriptor_, static_cast<char*>(buffer) + done, bytes - done,
                                      offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return -1;
        if (count == 0) break;
        done += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

int64_t WorkCopyFile::Size() const {
    struct stat info;
    return ::fstat(readDescriptor_, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

void WorkCopyFile::KeepBeforeWrite(int64_t offset, int64_t bytes) {
    // A write of no bytes, or at a negative offset, changes no page.
    if (bytes <= 0 || offset < 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    for (Snapshot* snapshot : snapshots_) {
        const uint64_t first = static_cast<uint64_t>(offset) / snapshot->pageSize_ + 1;
        // Pages are numbered from 1: 100 bytes at offset 4000 in 4096-byte pages cover 4000/4096+1
        // = 1 to 4099/4096+1 = 2.
        const uint64_t last = (static_cast<uint64_t>(offset) + static_cast<uint64_t>(bytes) - 1) / snapshot->pageSize_ + 1;
        snapshot->Keep(first, last);
    }
}

void WorkCopyFile::KeepBeyond(int64_t size) {
    if (size < 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    // Whole pages past the new end go; a page cut in part changes too.
    for (Snapshot* snapshot : snapshots_)
        snapshot->Keep(static_cast<uint64_t>(size) / snapshot->pageSize_ + 1, snapshot->pages_);
}

// ---- Snapshot ----

WorkCopyFile::Snapshot::Snapshot(WorkCopyFile& file, uint32_t pageSize, uint32_t pages, size_t capPages)
    : file_(file), pageSize_(pageSize), pages_(pages), capPages_(capPages), taken_(pages, false) {}

// Leaves the list under the mutex, so no writer reaches it once freed; it must still be listed.
WorkCopyFile::Snapshot::~Snapshot() {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    file_.snapshots_.erase(std::find(file_.snapshots_.begin(), file_.snapshots_.end(), this));
}

void WorkCopyFile::Snapshot::Keep(uint64_t first, uint64_t last) {
    if (state_ != State::Active) return;
    last = std::min<uint64_t>(last, pages_);
    for (uint64_t page = first; page <= last; ++page) {
        // Taken pages are out already, and a kept page holds the older bytes, which a later write
        // must not replace.
        if (taken_[page - 1] || kept_.count(static_cast<uint32_t>(page)) != 0) continue;
        // One page past the cap gives the snapshot up and frees all it kept: with a cap of 2 and
        // two pages kept, the next new page stops it.
        if (kept_.size() >= capPages_) {
            Drop(State::GivenUp);
            return;
        }
        std::vector<uint8_t> bytes(pageSize_);
        // Read before the caller's write; a page neither taken nor kept has not changed since the
        // snapshot began.
        const ssize_t read = file_.Read(bytes.data(), pageSize_, static_cast<off_t>(page - 1) * pageSize_);
        if (read != static_cast<ssize_t>(pageSize_)) {
            // A short read is reported as EIO, a failed one with its errno.
            Drop(State::Unreadable, read < 0 ? errno : EIO);
            return;
        }
        kept_.emplace(static_cast<uint32_t>(page), std::move(bytes));
        peakKept_ = std::max(peakKept_, kept_.size());
    }
}

void WorkCopyFile::Snapshot::Drop(State state, int32_t error) {
    if (state_ != State::Active) return;
    state_ = state;
    readFailure_ = error;
    // Kept pages are freed at once; from now on Take returns the stopped state.
    kept_.clear();
}

WorkCopyFile::Snapshot::State WorkCopyFile::Snapshot::Take(uint32_t first, uint32_t count, uint8_t* buffer,
                                                           int32_t& failed) {
    failed = 0;
    // Read without the file's mutex, which the writers' keeping takes: a
    // page that a writer changes or cuts off meanwhile was kept, in one hold
    // of the mutex, before it changed, and its kept bytes go in below.
    const ssize_t read = file_.Read(buffer, static_cast<size_t>(count) * pageSize_,
                                    static_cast<off_t>(first - 1) * pageSize_);
    const int32_t readError = read < 0 ? errno : 0;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> keptInBlock;
    {
        std::lock_guard<std::mutex> guard(file_.mutex_);
        // Stopped meanwhile: nothing is marked taken and the stop is returned.
        if (state_ != State::Active) return state_;
        if (read < 0) {
            failed = readError;
            return state_;
        }
        // With 4096-byte pages and a read of 6000 bytes, index 0 is whole but index 1 needs 8192,
        // so that page must come from kept_ or the take fails.
        for (uint32_t index = 0; index < count; ++index) {
            auto kept = kept_.find(first + index);
            if (kept != kept_.end()) {
                // Moved out of kept_, so the map shrinks as the save goes; copied into the buffer
                // after the mutex is released.
                keptInBlock.emplace_back(index, std::move(kept->second));
                kept_.erase(kept);
            } else if (static_cast<size_t>(read) < static_cast<size_t>(index + 1) * pageSize_) {
                // Cut off the file without being kept: the work copy is not as it was.
                failed = EIO;
                return state_;
            }
        }
        // Marked in the same hold that took the kept pages out: a later write keeps nothing of
        // them, and an earlier one was put in above.
        for (uint32_t index = 0; index < count; ++index) taken_[first - 1 + index] = true;
    }
    for (const auto& kept : keptInBlock)
        std::copy(kept.second.begin(), kept.second.end(), buffer + static_cast<size_t>(kept.first) * pageSize_);
    return State::Active;
}

bool WorkCopyFile::Snapshot::Taken(uint32_t page) const {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    return page >= 1 && page <= pages_ && taken_[page - 1];
}

size_t WorkCopyFile::Snapshot::KeptPages() const {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    return kept_.size();
}

size_t WorkCopyFile::Snapshot::PeakKeptPages() const {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    return peakKept_;
}

WorkCopyFile::Snapshot::State WorkCopyFile::Snapshot::Now() const {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    return state_;
}

int32_t WorkCopyFile::Snapshot::ReadFailure() const {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    return readFailure_;
}

uint32_t WorkCopyFile::Snapshot::DensestBlock(uint32_t blockPages) const {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    uint32_t best = 0;
    size_t bestCount = 0;
    uint32_t block = 0;
    size_t count = 0;
    // kept_ is ordered by page, so each block's pages come together and one pass counts runs: with
    // blockPages 4 and kept pages 2, 5, 6, 7, page 2 is block 0 (count 1) and pages 5 to 7 are
    // block 1 (count 3), giving 1 * 4 + 1 = 5.
    for (const auto& kept : kept_) {
        const uint32_t index = (kept.first - 1) / blockPages;
        if (count == 0 || index != block) {
            block = index;
            count = 0;
        }
        if (++count > bestCount) {
            bestCount = count;
            best = block * blockPages + 1;
        }
    }
    return best;
}
