#pragma once
// One server's claim on its run directory: an exclusive lock on the file
// "<run directory>/lora/nimbra.db.lock" beside the database work copy. A
// second server started on the same folder finds it taken and refuses before
// it loads its database into the work copy that the first one runs on. The
// kernel drops the lock when the process ends, however it ends; programs the
// server starts do not inherit it.
//
// The holder also says in the file whether it is starting, serves or is
// stopping (its first byte), and its pid (the text after it). A server that finds the folder held by one that
// is stopping
// (its restart, a stop signal), or by one of an earlier version that says
// nothing, waits for it to end and then takes the folder; one that finds it
// held by a serving or starting server is refused at once. While it waits it says so to
// the holder: it holds a shared lock on "<run directory>/lora/
// nimbra.db.successor", which the holder's SuccessorWaits() sees, so that a
// holder handing over to the server its restart starts ends only once that
// one is ready to take over (and the kernel drops the sign with the waiting
// server, however it ends).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class RunDirectoryLock {
public:
    enum class Outcome {
        Taken,
        HeldByAnother,        // by a serving server (or one of an earlier version that did not end within the wait)
        HolderStillStopping,  // by a stopping server that had not ended when the wait ended
        Failed,
    };
    // Starting: it holds the folder, its start-up checks (the upstream port,
    // the database's load) not yet passed.
    enum class HolderState { Starting, Serving, Stopping };
    // Whom a server waits for: a holder that says it is stopping, or one of
    // an earlier version, whose file says nothing.
    enum class WaitedHolder { Stopping, EarlierVersion };

    RunDirectoryLock() = default;
    // Releases the lock when held.
    ~RunDirectoryLock();
    RunDirectoryLock(const RunDirectoryLock&) = delete;
    RunDirectoryLock& operator=(const RunDirectoryLock&) = delete;

    // Takes the lock without waiting, creating the "lora" folder (mode 0700)
    // and the lock file when missing, and says Serving in it. Failed: the
    // file could not be created or locked; ErrorCode() then holds the errno.
    Outcome Acquire(const std::string& runDirectory);
    // How long AcquireOnceFree waits for each kind of holder (monotonic
    // clock); NoBound waits until the holder ends.
    struct HolderWaits {
        uint32_t stoppingMs;
        uint32_t earlierVersionMs;
    };
    static constexpr uint32_t NoBound = UINT32_MAX;
    // As Acquire, but while the holder says it is stopping, or says nothing
    // (a server of an earlier version), tries again every 50 ms until it has
    // ended, for at most the wait of its kind or until `wakeDescriptor` (-1:
    // none) is readable, and meanwhile says to the holder that a successor
    // waits. `waiting` (may be empty) is called once, when the wait begins. A
    // holder that says Serving again (its restart failed) refuses at once.
    // Once taken, the folder says `taken`.
    Outcome AcquireOnceFree(const std::string& runDirectory, HolderWaits waits, int32_t wakeDescriptor,
                            const std::function<void(WaitedHolder)>& waiting,
                            HolderState taken = HolderState::Serving);
    // The same wait for both kinds.
    Outcome AcquireOnceFree(const std::string& runDirectory, uint32_t waitMs, int32_t wakeDescriptor,
                            const std::function<void(WaitedHolder)>& waiting,
                            HolderState taken = HolderState::Serving) {
        return AcquireOnceFree(runDirectory, HolderWaits{waitMs, waitMs}, wakeDescriptor, waiting, taken);
    }
    void Release();

    // Says `state` to servers that find the folder taken. One write of one
    // byte on the held file: async-signal-safe, any thread. Does nothing
    // while the lock is not held.
    void Announce(HolderState state);

    // Whether a server waits to take the folder over (AcquireOnceFree); false
    // while the lock is not held. Any thread.
    bool SuccessorWaits() const;

    // After a take-over, once this server's start-up checks passed: waits
    // until the server that held the folder before (it said it was stopping)
    // has ended, for at most `waitMs` (monotonic clock): having freed the
    // folder, it still answers its restart's senders from the command port,
    // which this server binds next. Returns at once when nobody held it.
    void AwaitPreviousHolderEnd(uint32_t waitMs) const;

    // What a server that freed the folder for the one that waited for it
    // (Release) sees of that one: it still waits, holds the folder (starting,
    // or stopping again without having served), serves, or neither holds nor
    // waits for the folder: it ended through its closing (Gone: its file
    // says it was stopping, or the folder was never taken), or without (Killed:
    // its file still says it was starting or serving, as a process the
    // kernel killed, for want of memory say, leaves it). Probes the lock for
    // an instant, as the restart's guard does: a server that tries it in that
    // instant finds it taken and tries again. Any thread.
    enum class Taker { Waiting, Starting, Serving, Gone, Killed };
    static Taker TakerOf(const std::string& runDirectory);

    // The files another server locks while it holds the folder (the lock
    // file) or waits to take it over (the successor file); empty while the
    // lock is not held. For a process that must learn, once this one has
    // ended, whether a server took the folder over.
    std::vector<std::string> ClaimFiles() const;

    int32_t ErrorCode() const { return errorCode_; }
    static std::string LockFilePath(const std::string& runDirectory);
    static std::string SuccessorFilePath(const std::string& runDirectory);

private:
    // Opens the lock file (into `fd`) and tries the lock once.
    Outcome TryLock(const std::string& runDirectory, int32_t& fd);

    std::atomic<int32_t> fd_{-1};
    // The folder held; written only by Acquire, before other threads look.
    std::string directory_;
    // The pid of the stopping holder this one waited for (0: none).
    int32_t previousHolder_ = 0;
    int32_t errorCode_ = 0;
};

// The running server's claim, process-wide. Never destroyed: the lock holds
// until the process is gone, after its final save and whatever its detached
// threads still do, and the signal handlers may announce through it.
RunDirectoryLock& ServerRunDirectory();
