#pragma once
// The file under the database work copy, as SQLite writes it: a VFS of ours
// passes every call on to the system's VFS and, for the main database file,
// records the pages written while a watcher asks for them (a save that
// copies the file page by page while statements go on writing it), and
// reads the file for that copy through a descriptor of its own. The writes of
// the file's rollback journal are gathered (JournalGather).
//
// A watcher's set is filled by the statements' writes (after each write has
// reached the file) and taken by the copy between its passes; the file object
// lives as long as the connection's main database file is open.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class WorkCopyFile {
public:
    // The pages of the file written since the last Take, for one watcher.
    class WrittenPages {
    public:
        ~WrittenPages();
        WrittenPages(const WrittenPages&) = delete;
        WrittenPages& operator=(const WrittenPages&) = delete;

        // The pages written since the last call (numbered from 1, in order),
        // forgotten here.
        std::vector<uint32_t> Take();
        // How many pages Take would give now.
        size_t Count() const;

    private:
        friend class WorkCopyFile;
        WrittenPages(WorkCopyFile& file, uint32_t pageSize) : file_(file), pageSize_(pageSize) {}
        // Guarded by file_.mutex_.
        void Note(int64_t offset, int64_t bytes);

        WorkCopyFile& file_;
        uint32_t pageSize_;
        std::vector<bool> written_;
        size_t count_ = 0;
    };

    // The VFS's name, registered with SQLite at the first call.
    static const char* VfsName();
    // The main database file of `connection`, opened through VfsName();
    // null for a connection opened otherwise.
    static WorkCopyFile* Of(sqlite3* connection);

    WorkCopyFile(const WorkCopyFile&) = delete;
    WorkCopyFile& operator=(const WorkCopyFile&) = delete;

    // Starts recording the pages of `pageSize` bytes written from now on, for
    // as long as the result lives (it must not outlive this file).
    std::unique_ptr<WrittenPages> Watch(uint32_t pageSize);
    // Reads up to `bytes` at `offset` as the file holds them now: the number
    // read (short past the end), or -1 with errno set.
    ssize_t Read(void* buffer, size_t bytes, off_t offset) const;
    // The file's size in bytes, or -1 with errno set.
    int64_t Size() const;

private:
    friend struct WorkCopyFileCalls;
    explicit WorkCopyFile(int32_t readDescriptor) : readDescriptor_(readDescriptor) {}
    ~WorkCopyFile();
    // Called after each write that reached the file.
    void NoteWrite(int64_t offset, int64_t bytes);

    int32_t readDescriptor_;
    mutable std::mutex mutex_;
    std::vector<WrittenPages*> watchers_;
};
