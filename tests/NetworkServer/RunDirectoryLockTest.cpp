#include "NetworkServer/RunDirectoryLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "Support/TempDir.h"

namespace {

using Outcome = RunDirectoryLock::Outcome;

TEST(RunDirectoryLockTest, OneHolderPerRunDirectoryUntilItReleases) {
    TempDir run;
    RunDirectoryLock first;
    ASSERT_EQ(first.Acquire(run.Path()), Outcome::Taken);
    struct stat info {};
    ASSERT_EQ(stat((run.Path() + "/lora").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    RunDirectoryLock second;
    EXPECT_EQ(second.Acquire(run.Path()), Outcome::HeldByAnother);
    TempDir other;
    RunDirectoryLock elsewhere;
    EXPECT_EQ(elsewhere.Acquire(other.Path()), Outcome::Taken);

    first.Release();
    EXPECT_EQ(second.Acquire(run.Path()), Outcome::Taken);
    {
        RunDirectoryLock scoped;
        EXPECT_EQ(scoped.Acquire(other.Path()), Outcome::HeldByAnother);
    }
    elsewhere.Release();
    RunDirectoryLock after;
    EXPECT_EQ(after.Acquire(other.Path()), Outcome::Taken);
}

TEST(RunDirectoryLockTest, MissingRunDirectoryFailsWithItsErrno) {
    TempDir root;
    RunDirectoryLock lock;
    EXPECT_EQ(lock.Acquire(root.Path() + "/absent"), Outcome::Failed);
    EXPECT_EQ(lock.ErrorCode(), ENOENT);
}

}  // namespace
