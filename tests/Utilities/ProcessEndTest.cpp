#include "Utilities/ProcessEnd.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "Support/WaitUntil.h"

namespace {

// The state letter of `pid`'s first thread, as /proc/<pid>/stat shows it.
char LeaderState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

void* ReadUntilClosed(void* descriptor) {
    char byte;
    while (read(*static_cast<int*>(descriptor), &byte, 1) > 0) {
    }
    return nullptr;
}

// A child whose first thread ends while a second one waits for `release`
// to be closed: the leader is a zombie, the process still runs.
pid_t StartChildWhoseLeaderEndsFirst(int release[2]) {
    const pid_t child = fork();
    if (child == 0) {
        close(release[1]);
        static int readEnd = release[0];
        pthread_t waiter;
        if (pthread_create(&waiter, nullptr, ReadUntilClosed, &readEnd) != 0) _exit(2);
        syscall(SYS_exit, 0);
    }
    close(release[0]);
    return child;
}

bool WaitFor(pid_t pid, bool ended) {
    return WaitUntil([=] { return ProcessHasEnded(pid) == ended; }, std::chrono::seconds(30));
}

// A zombie leader whose group still runs has not ended; once its last
// thread is gone it has, and its parent can reap it at once.
TEST(ProcessEndTest, EndedOnlyOnceTheWholeThreadGroupIsGone) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer's runtime runs a thread of its own: the child of a fork
    // cannot start threads there.
    GTEST_SKIP() << "a thread started in a forked child";
#endif
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = StartChildWhoseLeaderEndsFirst(release);
    ASSERT_GT(child, 0);
    WaitUntil([=] { return LeaderState(child) == 'Z'; }, std::chrono::seconds(30));
    ASSERT_EQ(LeaderState(child), 'Z');
    EXPECT_FALSE(ProcessHasEnded(child)) << "its second thread still runs";
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);

    close(release[1]);
    ASSERT_TRUE(WaitFor(child, true));
    EXPECT_EQ(waitpid(child, &status, WNOHANG), child) << "told ended while its parent could not reap it";
    EXPECT_TRUE(ProcessHasEnded(child)) << "reaped";
}

TEST(ProcessEndTest, RunningProcessHasNotEndedAndAnUnreapedOneHas) {
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        char byte;
        (void)!read(hold[0], &byte, 1);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(hold[0]);
    EXPECT_FALSE(ProcessHasEnded(child));
    EXPECT_FALSE(ProcessHasEnded(getpid()));
    close(hold[1]);
    EXPECT_TRUE(WaitFor(child, true)) << "an unreaped zombie has ended";
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

}  // namespace
