#pragma once
// One server's claim on its run directory: an exclusive lock on the file
// "<run directory>/lora/nimbra.db.lock" beside the database work copy. A
// second server started on the same folder finds it taken and refuses before
// it loads its database into the work copy that the first one runs on. The
// kernel drops the lock when the process ends, however it ends; programs the
// server starts do not inherit it.

#include <cstdint>
#include <string>

class RunDirectoryLock {
public:
    enum class Outcome { Taken, HeldByAnother, Failed };

    RunDirectoryLock() = default;
    // Releases the lock when held.
    ~RunDirectoryLock();
    RunDirectoryLock(const RunDirectoryLock&) = delete;
    RunDirectoryLock& operator=(const RunDirectoryLock&) = delete;

    // Takes the lock without waiting, creating the "lora" folder (mode 0700)
    // and the lock file when missing. Failed: the file could not be created
    // or locked; ErrorCode() then holds the errno.
    Outcome Acquire(const std::string& runDirectory);
    void Release();

    int32_t ErrorCode() const { return errorCode_; }
    static std::string LockFilePath(const std::string& runDirectory);

private:
    int32_t fd_ = -1;
    int32_t errorCode_ = 0;
};
