#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Vdr/Lock.h"

TEST(LockTest, SameThreadMayTakeItTwice) {
    VDR::Lock lock;
    lock.lock();
    lock.lock();
    lock.unlock();
    lock.unlock();
    SUCCEED();
}

TEST(LockTest, OtherThreadWaitsUntilEveryHoldIsReleased) {
    VDR::Lock lock;
    std::atomic<bool> taken{false};
    lock.lock();
    lock.lock();
    std::thread other([&] {
        std::lock_guard<VDR::Lock> guard(lock);
        taken = true;
    });
    lock.unlock();
    // Measures an absence: a lock freed by the first release would be taken within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken);
    lock.unlock();
    other.join();
    EXPECT_TRUE(taken);
}
