#include "Database/WorkCopyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "Database/JournalGather.h"

namespace {

constexpr const char* kVfsName = "nimbra-work-copy";

// The system's VFS, which does the work; set once at registration.
sqlite3_vfs* systemVfs = nullptr;

// What SQLite allocates for each file opened through the VFS: this, then the
// system VFS's own file object.
struct Opened {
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
constexpr size_t kOpenedBytes = (sizeof(Opened) + 7) & ~static_cast<size_t>(7);

sqlite3_file* SystemFile(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kOpenedBytes);
}

const sqlite3_io_methods& SystemMethods(sqlite3_file* file) { return *SystemFile(file)->pMethods; }

// The main database files open through the VFS, for their journals to find.
std::mutex openedMutex;
std::vector<Opened*> openedDatabases;

// Writes what the journal of `file` (a database or the journal itself) holds.
int FlushJournal(sqlite3_file* file) {
    const Opened* opened = reinterpret_cast<Opened*>(file);
    const Opened* journal = opened->gather != nullptr ? opened : opened->journal;
    return journal != nullptr ? journal->gather->Flush() : SQLITE_OK;
}

// Links a rollback journal being opened to its database's file.
void LinkJournal(Opened& journal, const char* name) {
    const char* database = sqlite3_filename_database(name);
    std::lock_guard<std::mutex> guard(openedMutex);
    for (Opened* opened : openedDatabases) {
        if (opened->name != database || opened->journal != nullptr) continue;
        journal.gather = new JournalGather(SystemFile(&journal.base), *SystemFile(&journal.base)->pMethods);
        journal.database = opened;
        opened->journal = &journal;
        return;
    }
}

// Ends the links of a file that closes.
void Unlink(Opened& opened) {
    std::lock_guard<std::mutex> guard(openedMutex);
    if (opened.database != nullptr) opened.database->journal = nullptr;
    if (opened.journal != nullptr) opened.journal->database = nullptr;
    openedDatabases.erase(std::remove(openedDatabases.begin(), openedDatabases.end(), &opened),
                          openedDatabases.end());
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
        const int rc = reinterpret_cast<Opened*>(file)->gather != nullptr ? FlushJournal(file) : SQLITE_OK;
        return rc != SQLITE_OK ? rc : SystemMethods(file).xRead(SystemFile(file), buffer, bytes, offset);
    }
    static int Write(sqlite3_file* file, const void* buffer, int bytes, sqlite3_int64 offset) {
        Opened* opened = reinterpret_cast<Opened*>(file);
        if (opened->gather != nullptr) return opened->gather->Write(buffer, bytes, offset);
        int rc = FlushJournal(file);
        if (rc == SQLITE_OK) rc = SystemMethods(file).xWrite(SystemFile(file), buffer, bytes, offset);
        if (rc == SQLITE_OK && opened->file != nullptr) opened->file->NoteWrite(offset, bytes);
        return rc;
    }
    static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
        const int rc = FlushJournal(file);
        return rc != SQLITE_OK ? rc : SystemMethods(file).xTruncate(SystemFile(file), size);
    }
    static int Sync(sqlite3_file* file, int flags) {
        const int rc = FlushJournal(file);
        return rc != SQLITE_OK ? rc : SystemMethods(file).xSync(SystemFile(file), flags);
    }
    static int FileSize(sqlite3_file* file, sqlite3_int64* size) {
        const int rc = reinterpret_cast<Opened*>(file)->gather != nullptr ? FlushJournal(file) : SQLITE_OK;
        return rc != SQLITE_OK ? rc : SystemMethods(file).xFileSize(SystemFile(file), size);
    }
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

    static const sqlite3_io_methods methods;

    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        Opened* opened = reinterpret_cast<Opened*>(file);
        *opened = Opened{};
        sqlite3_file* own = SystemFile(file);
        int rc = systemVfs->xOpen(systemVfs, name, own, flags, outFlags);
        if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
            const int32_t descriptor = ::open(name, O_RDONLY | O_CLOEXEC);
            if (descriptor >= 0)
                opened->file = new WorkCopyFile(descriptor);
            else
                rc = SQLITE_CANTOPEN;
        }
        if (rc != SQLITE_OK) {
            if (own->pMethods != nullptr) own->pMethods->xClose(own);
            return rc;
        }
        // The system's files of this build take every call of version 3.
        if (own->pMethods->iVersion < methods.iVersion) {
            Close(file);
            return SQLITE_CANTOPEN;
        }
        opened->base.pMethods = &methods;
        if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
            opened->name = name;
            std::lock_guard<std::mutex> guard(openedMutex);
            openedDatabases.push_back(opened);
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
    std::call_once(registered, [] {
        systemVfs = sqlite3_vfs_find(nullptr);
        vfs.iVersion = 2;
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
        sqlite3_vfs_register(&vfs, 0);
    });
    return kVfsName;
}

WorkCopyFile* WorkCopyFile::Of(sqlite3* connection) {
    sqlite3_file* file = nullptr;
    if (connection == nullptr ||
        sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods != &WorkCopyFileCalls::methods)
        return nullptr;
    return reinterpret_cast<Opened*>(file)->file;
}

WorkCopyFile::~WorkCopyFile() { ::close(readDescriptor_); }

std::unique_ptr<WorkCopyFile::WrittenPages> WorkCopyFile::Watch(uint32_t pageSize) {
    std::unique_ptr<WrittenPages> watcher(new WrittenPages(*this, pageSize));
    std::lock_guard<std::mutex> guard(mutex_);
    watchers_.push_back(watcher.get());
    return watcher;
}

ssize_t WorkCopyFile::Read(void* buffer, size_t bytes, off_t offset) const {
    size_t done = 0;
    while (done < bytes) {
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

void WorkCopyFile::NoteWrite(int64_t offset, int64_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (WrittenPages* watcher : watchers_) watcher->Note(offset, bytes);
}

WorkCopyFile::WrittenPages::~WrittenPages() {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    file_.watchers_.erase(std::find(file_.watchers_.begin(), file_.watchers_.end(), this));
}

void WorkCopyFile::WrittenPages::Note(int64_t offset, int64_t bytes) {
    if (bytes <= 0 || offset < 0) return;
    const uint64_t first = static_cast<uint64_t>(offset) / pageSize_;
    const uint64_t last = (static_cast<uint64_t>(offset) + static_cast<uint64_t>(bytes) - 1) / pageSize_;
    if (last >= written_.size()) written_.resize(last + 1, false);
    for (uint64_t page = first; page <= last; ++page) {
        if (written_[page]) continue;
        written_[page] = true;
        ++count_;
    }
}

std::vector<uint32_t> WorkCopyFile::WrittenPages::Take() {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    std::vector<uint32_t> pages;
    pages.reserve(count_);
    for (size_t index = 0; index < written_.size(); ++index)
        if (written_[index]) pages.push_back(static_cast<uint32_t>(index + 1));
    std::fill(written_.begin(), written_.end(), false);
    count_ = 0;
    return pages;
}

size_t WorkCopyFile::WrittenPages::Count() const {
    std::lock_guard<std::mutex> guard(file_.mutex_);
    return count_;
}
