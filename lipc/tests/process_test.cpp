// Process liveness for the reapers: an ended process counts as gone while
// its parent has not reaped it yet, and so does a recorded process whose pid
// now names a process of another start.

#include "lipc/lipc_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace process_test {

TEST(ProcessLiveness, ZombieCountsAsGoneAndLiveProcessesDoNot)
{
    EXPECT_FALSE(LIPC::processIsGone(::getpid()));
    EXPECT_FALSE(LIPC::processIsGone(0));
    EXPECT_FALSE(LIPC::processIsGone(-1));

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        ::pause();
        ::_exit(0);
    }
    EXPECT_FALSE(LIPC::processIsGone(child)) << "a paused child is alive";
    ::kill(child, SIGKILL);
    // Not reaped: a zombie, which kill(pid, 0) still finds.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i)
    {
        gone = LIPC::processIsGone(child);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(::kill(child, 0), 0) << "the zombie keeps its pid";
    EXPECT_TRUE(gone) << "a zombie counts as gone";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(LIPC::processIsGone(child)) << "reaped: no such process";
}

TEST(ProcessLiveness, APidOfAnotherStartIsNotTheRecordedProcess)
{
    const LIPC::ProcessIdentity self = LIPC::processIdentity(::getpid());
    ASSERT_EQ(self.pid, ::getpid());
    ASSERT_NE(self.start, 0u) << "no /proc";
    EXPECT_FALSE(LIPC::processIsGone(self));
    // The pid handed on: the process under it started at another time.
    EXPECT_TRUE(LIPC::processIsGone(LIPC::ProcessIdentity{self.pid, self.start + 1}));
    EXPECT_TRUE(LIPC::processIsGone(LIPC::ProcessIdentity{self.pid, self.start - 1}));
    // Unknown start: judged by the pid alone.
    EXPECT_FALSE(LIPC::processIsGone(LIPC::ProcessIdentity{self.pid, 0}));

    // An object made now was made by us; one made a day before we started
    // was not (its creator's pid came to us), unless nothing can be told.
    EXPECT_FALSE(LIPC::processIsGoneSince(::getpid(), std::time(nullptr)));
    EXPECT_FALSE(LIPC::processIsGoneSince(::getpid(), std::time(nullptr) + 3600));
    const long ticks = ::sysconf(_SC_CLK_TCK);
    std::FILE* uptime = std::fopen("/proc/uptime", "re");
    ASSERT_NE(uptime, nullptr);
    double up = 0;
    ASSERT_EQ(std::fscanf(uptime, "%lf", &up), 1);
    std::fclose(uptime);
    const double age = up - static_cast<double>(self.start) / static_cast<double>(ticks);
    const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(age) - 5;
    EXPECT_TRUE(LIPC::processIsGoneSince(::getpid(), before));
}

TEST(ProcessLiveness, AnEndedChildIsGoneByItsIdentity)
{
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        ::pause();
        ::_exit(0);
    }
    const LIPC::ProcessIdentity recorded = LIPC::processIdentity(child);
    EXPECT_NE(recorded.start, 0u);
    EXPECT_FALSE(LIPC::processIsGone(recorded));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(LIPC::processIsGone(recorded));
    EXPECT_EQ(LIPC::processIdentity(child).start, 0u);
}

} // namespace process_test
