#pragma once
// Stand-in for the support library's lock: a re-entrant mutex. The thread that
// holds it may take it again (the join road and the console lock a device twice);
// each lock() needs its own unlock(). Satisfies BasicLockable, so
// std::lock_guard<VDR::Lock> and std::unique_lock<VDR::Lock> work.

#include <mutex>

namespace VDR {

class Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace VDR
