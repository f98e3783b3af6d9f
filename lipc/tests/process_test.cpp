// Process liveness for the reapers: an ended process counts as gone while
// its parent has not reaped it yet.

#include "lipc/lipc_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

} // namespace process_test
