/*
 * Checks the thread helpers: how a requested stack size becomes the size used, and that started
 * threads run detached with the routine, stack and argument they were given. Each started thread
 * runs Observe, which reads its own attributes and publishes them in the shared report. The test
 * then waits in AwaitReport and inspects the report under its mutex. Cases run one after another,
 * because a single report serves them all.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Utilities/Thread.h"

namespace {

// What a started thread saw of itself. Static: the threads are detached.
struct Report {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    void* argument = nullptr;
    pthread_t self{};
    size_t stackSize = 0;
    int detachState = -1;
};

Report report;

void* Observe(void* argument) {
    pthread_attr_t attributes;
    size_t stackSize = 0;
    int detachState = -1;
    // pthread_getattr_np is a GNU extension; if it fails, the report keeps stack size 0 and detach
    // state -1, which the test's checks reject.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stackSize);
        pthread_attr_getdetachstate(&attributes, &detachState);
        pthread_attr_destroy(&attributes);
    }
    std::lock_guard<std::mutex> guard(report.mutex);
    report.argument = argument;
    report.self = pthread_self();
    report.stackSize = stackSize;
    report.detachState = detachState;
    report.done = true;
    report.changed.notify_all();
    return nullptr;
}

bool AwaitReport() {
    std::unique_lock<std::mutex> lock(report.mutex);
    bool done = report.changed.wait_for(lock, std::chrono::seconds(10), [] { return report.done; });
    // Resetting done makes the next case wait for a fresh report instead of seeing this one.
    report.done = false;
    return done;
}

}  // namespace

TEST(ThreadTest, EffectiveStackSizeDependsOnPointerWidth) {
    const uint32_t requests[] = {0, 1, ServerThreadStackSize, WorkerThreadStackSize, 4u * 1024 * 1024};
    for (uint32_t requested : requests) {
        SCOPED_TRACE(requested);
        size_t effective = EffectiveStackSize(requested);
        EXPECT_GE(effective, static_cast<size_t>(PTHREAD_STACK_MIN));
        EXPECT_GE(effective, static_cast<size_t>(requested));
        // On 64-bit builds small requests are raised to a floor. On 32-bit builds a request at or
        // above PTHREAD_STACK_MIN is only rounded up to a page, so 100000 with 4096-byte pages
        // becomes 102400.
        if (sizeof(void*) > 4) {
            EXPECT_GE(effective, MinimumStackSize64);
            EXPECT_GE(effective, 256u * 1024);
        } else if (requested >= static_cast<size_t>(PTHREAD_STACK_MIN)) {
            EXPECT_LT(effective - requested, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
        }
        EXPECT_EQ(effective % static_cast<size_t>(sysconf(_SC_PAGESIZE)), 0u);
    }
}

TEST(ThreadTest, StartsDetachedThreadsWithTheirStackAndArgument) {
    struct Case {
        uint32_t stackSize;
        bool withArgument;
    };
    int token = 0;
    for (Case c : {Case{ServerThreadStackSize, false}, Case{WorkerThreadStackSize, true}}) {
        SCOPED_TRACE(c.stackSize);
        ThreadDescriptor descriptor{c.stackSize, {}, 0, Observe};
        int32_t result = c.withArgument ? StartThreadWithArgument(descriptor, &token) : StartThread(descriptor);
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(AwaitReport());
        std::lock_guard<std::mutex> guard(report.mutex);
        // The handle the start call wrote into the descriptor must name the very thread that ran.
        EXPECT_TRUE(pthread_equal(report.self, descriptor.handle));
        EXPECT_EQ(report.argument, c.withArgument ? &token : nullptr);
        EXPECT_EQ(report.detachState, PTHREAD_CREATE_DETACHED);
        EXPECT_GE(report.stackSize, EffectiveStackSize(c.stackSize));
    }
}

TEST(ThreadTest, MissingStartRoutineIsReportedNotStarted) {
    ThreadDescriptor descriptor{ServerThreadStackSize, {}, 0, nullptr};
    EXPECT_EQ(StartThread(descriptor), EINVAL);
    EXPECT_EQ(StartThreadWithArgument(descriptor, &descriptor), EINVAL);
}
