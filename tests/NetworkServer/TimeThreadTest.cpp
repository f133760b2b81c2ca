#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/DeviceTimers.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "NetworkServer/ServerDatabase.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/TimeThread.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Utilities/Time.h"
#include "Vdr/PlatformPaths.h"

namespace {

// Records every hand-over and claims the entry, as the device side does.
class TimeThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Subsystems().handOverDue = [this](const ScheduledTransmissionList::DueEntry& due) {
            {
                std::lock_guard<std::mutex> guard(handedMutex_);
                handedAtMs_.push_back(MonotonicMs());
                handed_.push_back(due.values.dueTimeMs);
            }
            handedChanged_.notify_all();
            if (list_) list_->Claim(due.handle);
            else ScheduledTransmissions().Claim(due.handle);
            return true;
        };
        Subsystems().serviceDevices = [this](uint32_t count) { serviced_ += count; };
        Subsystems().refreshDutyCycles = [this] {
            ++refreshes_;
            ticked_ = true;
        };
        Subsystems().reportNetworkStatistics = [this] { ++reports_; };
    }
    void TearDown() override { Subsystems() = SubsystemHooks(); }

    // Whether a running time thread handed `count` entries over within 10 s.
    bool HandedOver(size_t count) {
        std::unique_lock<std::mutex> lock(handedMutex_);
        return handedChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return handed_.size() >= count; });
    }
    // Whether a running time thread made its first tick within 10 s.
    bool Ticked() { return WaitUntil([this] { return ticked_.load(); }, std::chrono::seconds(10)); }

    ScheduledTransmissionList* list_ = nullptr;
    std::vector<uint64_t> handed_;
    std::vector<uint64_t> handedAtMs_;
    std::mutex handedMutex_;
    std::condition_variable handedChanged_;
    std::atomic<bool> ticked_{false};
    uint32_t serviced_ = 0;
    int refreshes_ = 0;
    int reports_ = 0;
};

TEST_F(TimeThreadTest, HandsOverOnlyEntriesAtMost999msLateAndRemovesTheSpentHead) {
    ScheduledTransmissionList list;
    list_ = &list;
    ScheduleTransmission(list, 0x01, 1, 10000, 0, 1, 50, 0, 0);   // due at 10000
    ScheduleTransmission(list, 0x02, 1, 12000, 0, 1, 50, 0, 0);   // will be 1000 ms late

    TimeThreadState state;
    TimeThreadTick(list, 9990, state);
    EXPECT_TRUE(handed_.empty());
    TimeThreadTick(list, 10500, state);                           // 500 ms late: handed over
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0], 10000u);
    TimeThreadTick(list, 13000, state);                           // 1000 ms late: never
    EXPECT_EQ(handed_.size(), 1u);
    EXPECT_EQ(list.Size(), 1u);                                   // spent head left after due + air + 1000
    TimeThreadTick(list, 14051, state);
    EXPECT_EQ(list.Size(), 0u);
}

TEST_F(TimeThreadTest, DevicesAreServicedAtAThousandASecondHoweverTheTicksFall) {
    ScheduledTransmissionList list;
    list_ = &list;
    TimeThreadState state;
    // Ticks of 1, 10 and 100 ms, then a stall of 5 s that is not made up.
    uint64_t nowMs = 5000;
    TimeThreadTick(list, nowMs, state);
    for (uint64_t step : {1u, 10u, 100u})
        for (uint64_t i = 0; i < 1000 / step; ++i) TimeThreadTick(list, nowMs += step, state);
    EXPECT_EQ(serviced_, 3000u);
    TimeThreadTick(list, nowMs += 5000, state);
    EXPECT_EQ(serviced_, 4000u);
}

TEST_F(TimeThreadTest, EveryDueEntryLeavesInOneTickAndEveryExpiredHeadGoes) {
    ScheduledTransmissionList list;
    list_ = &list;
    for (uint32_t i = 0; i < 300; ++i) ScheduleTransmission(list, 0x100 + i, 1, 10000 + i, 0, 1, 50, 0, 0);
    ScheduleTransmission(list, 0x01, 1, 10400, 0, 1, 50, 0, 0);  // not due yet

    TimeThreadState state;
    TimeThreadTick(list, 10399, state);
    ASSERT_EQ(handed_.size(), 300u);
    for (uint32_t i = 0; i < 300; ++i) EXPECT_EQ(handed_[i], 10000u + i);
    EXPECT_EQ(list.Size(), 301u);
    TimeThreadTick(list, 11200, state);  // heads due up to 10149 have expired
    EXPECT_EQ(handed_.size(), 301u);
    EXPECT_EQ(list.Size(), 151u);
}

TEST_F(TimeThreadTest, FirstTickRefreshesAndReportsThenOncePerSecondAndEvery300sWithoutMakingUpAStall) {
    ScheduledTransmissionList list;
    list_ = &list;
    TimeThreadState state;
    for (uint32_t tick = 0; tick <= 30000; ++tick) TimeThreadTick(list, 1000 + tick * 10ULL, state);
    EXPECT_EQ(refreshes_, 301);
    EXPECT_EQ(reports_, 2);
    // A stall of 2.5 s: one refresh at once, the next a second later.
    TimeThreadTick(list, 303500, state);
    TimeThreadTick(list, 303510, state);
    EXPECT_EQ(refreshes_, 302);
    TimeThreadTick(list, 304500, state);
    EXPECT_EQ(refreshes_, 303);
}

TEST_F(TimeThreadTest, DueDownlinkLeavesFromTheRunningThreadOnTime) {
    StopFlag = false;
    std::thread thread([] { TimeThread(nullptr); });
    uint64_t due = MonotonicMs() + 300;
    ScheduleTransmission(ScheduledTransmissions(), 0x26011234, 7, due, 0, 1, 50, 0, 0);
    const bool handed = HandedOver(1);
    StopFlag = true;
    thread.join();
    StopFlag = false;
    ASSERT_TRUE(handed);
    ASSERT_EQ(handedAtMs_.size(), 1u);
    EXPECT_GE(handedAtMs_[0], due);
    // At most a tick late, with room for a busy host's scheduling delays.
    EXPECT_LE(handedAtMs_[0], due + 100);
}

TEST_F(TimeThreadTest, ClockRunningAheadOfTheTicksStillGetsDueEntriesHandedOver) {
    // Sleeps that overrun on a busy host: here the clock jumps 600 ms at once.
    ManualClock clock;
    StopFlag = false;
    std::thread thread([] { TimeThread(nullptr); });
    EXPECT_TRUE(Ticked());
    // The thread plans its sleep after the tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t due = MonotonicMs() + 500;
    ScheduleTransmission(ScheduledTransmissions(), 0x26011234, 7, due, 0, 1, 50, 0, 0);
    clock.AdvanceMs(600);
    // The thread sleeps until the entry's due time on the system's timer, at
    // most 500 ms, and then finds the clock past it.
    EXPECT_TRUE(HandedOver(1));
    StopFlag = true;
    thread.join();
    StopFlag = false;
    EXPECT_EQ(handed_, std::vector<uint64_t>{due});
}

// The records queued during 100 ms go to the database together, however many
// ticks come meanwhile (one transaction and one pass of the work copy's
// journal for them all); a record is never held longer.
TEST_F(TimeThreadTest, QueuedRecordsAreWrittenTogetherOnceTheOldestHasWaited100ms) {
    TempDir temp;
    const std::string savedRoot = PlatformPaths::Root();
    PlatformPaths::SetRoot(temp.Path());
    ManualClock clock(50000);
    ASSERT_TRUE(OpenServerDatabase(temp.Path() + "/disk.db", temp.Path()));
    SqlDb& db = ProcessDatabase()->GetSqlDb();
    const auto count = [&db] {
        SqlDb::Client client(&db);
        return client.Execute("SELECT count(*) FROM uplink_packets;", true) && client.Next() ? client.GetItem(0) : "";
    };
    const auto queue = [&db] {
        db.Defer("INSERT INTO uplink_packets (message_type, dev_addr, created_at) VALUES (2, 1, 'now');", SqlParams());
    };
    ScheduledTransmissionList list;
    list_ = &list;
    TimeThreadState state;
    std::vector<uint64_t> writtenAtMs;
    for (uint64_t tick = 0; tick < 40; ++tick) {
        if (tick % 2 == 0) queue();
        const bool queued = db.DeferredSinceMs() != 0;
        TimeThreadTick(list, MonotonicMs(), state);
        if (queued && db.DeferredSinceMs() == 0) writtenAtMs.push_back(MonotonicMs());
        clock.AdvanceMs(10);
    }
    const std::string stored = count();
    CloseServerDatabase();
    PlatformPaths::SetRoot(savedRoot);
    // Ticks every 10 ms, a record every 20 ms: each batch 100 ms after its
    // first record, never at the ticks between; the last two records were
    // written by the count's statement, which writes the queue first.
    EXPECT_EQ(writtenAtMs, (std::vector<uint64_t>{50100, 50220, 50340}));
    EXPECT_EQ(stored, "20");
}

// Idle, the thread sleeps until its next second; a packet record queued
// meanwhile still reaches the database within its 100 ms, not at that second.
TEST_F(TimeThreadTest, RecordQueuedWhileTheThreadSleepsIsWrittenWithinItsDelay) {
    TempDir temp;
    const std::string savedRoot = PlatformPaths::Root();
    PlatformPaths::SetRoot(temp.Path());
    ASSERT_TRUE(OpenServerDatabase(temp.Path() + "/disk.db", temp.Path()));
    SqlDb& db = ProcessDatabase()->GetSqlDb();
    StopFlag = false;
    std::thread thread([] { TimeThread(nullptr); });
    EXPECT_TRUE(Ticked());
    // The thread plans its sleep after the tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t queuedMs = MonotonicMs();
    db.Defer("INSERT INTO uplink_packets (message_type, dev_addr, created_at) VALUES (2, 1, 'now');", SqlParams());
    uint64_t writtenMs = 0;
    WaitUntil(
        [&] {
            if (db.DeferredSinceMs() == 0) writtenMs = MonotonicMs();
            return writtenMs != 0;
        },
        std::chrono::seconds(2), std::chrono::milliseconds(1));
    StopFlag = true;
    thread.join();
    StopFlag = false;
    SqlDb::Client client(&db);
    const bool stored = client.Execute("SELECT count(*) FROM uplink_packets;", true) && client.Next() && client.GetItem(0) == "1";
    CloseServerDatabase();
    PlatformPaths::SetRoot(savedRoot);
    EXPECT_TRUE(stored);
    ASSERT_NE(writtenMs, 0u);
    // The record's delay, with room for a busy host, and well before the next second.
    EXPECT_LE(writtenMs - queuedMs, 400u);
}

// Idle, the thread sleeps until its next second; a device timer posted
// meanwhile brings it round at that timer, not before. A device the sweep
// leaves due (a retry inside its jitter) is looked at again a tick (10 ms)
// later, not in a busy loop and not only at the next second. The clock is the
// test's: it steps back an hour in the first tick, so that the thread plans to
// sleep an hour and only the post can wake it before that, and then stands
// but where the test moves it. The sweeps are waited for as events (a wait
// that ends without one, 10 s, is the fault); the only time measured is the
// least a tick of the thread's own sleep takes.
TEST_F(TimeThreadTest, DeviceTimerWakesTheSleepingThreadAndStaysDueOnlyAtTickPace) {
    constexpr uint64_t HourMs = 3600000;
    ManualClock clock(2 * HourMs);
    std::mutex mutex;
    std::condition_variable changed;
    bool ticked = false;
    std::vector<uint64_t> sweepsMs;
    std::vector<std::chrono::steady_clock::time_point> sweptAt;
    std::atomic<bool> leaveDue{false};
    // Only the first tick comes to a second: the next is an hour away.
    Subsystems().refreshDutyCycles = [&] {
        clock.StepBackMs(HourMs);
        std::lock_guard<std::mutex> guard(mutex);
        ticked = true;
        changed.notify_all();
    };
    Subsystems().serviceDueDevices = [&](uint64_t nowMs) {
        // As the device list's sweep: the timer is taken; a device still due is held.
        DeviceTimers().Take();
        std::lock_guard<std::mutex> guard(mutex);
        sweepsMs.push_back(nowMs);
        sweptAt.push_back(std::chrono::steady_clock::now());
        changed.notify_all();
        return leaveDue.load();
    };
    // The clock times of the sweeps once there are `count`, or after `wait`.
    const auto sweeps = [&](size_t count, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, wait, [&] { return sweepsMs.size() >= count; });
        return sweepsMs;
    };
    constexpr auto Event = std::chrono::seconds(10);
    // Room for a sweep that should not come to show.
    constexpr auto Quiet = std::chrono::milliseconds(100);
    DeviceTimers().Take();
    StopFlag = false;
    std::thread thread([] { TimeThread(nullptr); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, Event, [&] { return ticked; }));
    }
    // The thread plans its sleep after the tick; a timer posted before that
    // is planned on and needs no wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t dueMs = MonotonicMs() + 300;
    DeviceTimers().Post(dueMs);
    clock.AdvanceMs(299);
    EXPECT_TRUE(sweeps(1, Quiet).empty());
    clock.AdvanceMs(1);
    EXPECT_EQ(sweeps(1, Event), std::vector<uint64_t>{dueMs});
    EXPECT_EQ(sweeps(2, Quiet).size(), 1u);

    // Held due while the clock stands: a sweep per tick of the thread's
    // sleep (10 ms, which the system's timer never cuts short).
    leaveDue = true;
    const auto posted = std::chrono::steady_clock::now();
    DeviceTimers().Post(dueMs);
    constexpr size_t Ticks = 10;
    const size_t swept = sweeps(1 + Ticks, Event).size();
    leaveDue = false;
    StopFlag = true;
    thread.join();
    StopFlag = false;
    DeviceTimers().Take();
    ASSERT_GE(swept, 1 + Ticks);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(sweptAt[Ticks] - posted).count();
    EXPECT_GE(tookMs, static_cast<int64_t>(Ticks * 10));
}

}  // namespace
