// In-process parts of the host: the request answer and the fixed paths.

#include "host/GraphHost.h"
#include "host/HostPaths.h"
#include "lipc/tests/test_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace host_unit_test {

std::string uniqueSemaphoreName(const char* stem) { return lipctest::processUniqueName(stem); }

// However the handling of a request ends, the client gets its answer and the
// next client the lock: one post each, answer first.
TEST(RequestAnswer, PostsTheAnswerAndTheLockOnEveryExit)
{
    for (const bool throws : {false, true})
    {
        SCOPED_TRACE(throws ? "handling threw" : "handled");
        LIPC::Semaphore endedRecord(uniqueSemaphoreName("ended").c_str(), 0);
        LIPC::Semaphore lockRecord(uniqueSemaphoreName("lock").c_str(), 0);
        LIPC::SemaphoreHandle ended(endedRecord);
        LIPC::SemaphoreHandle lock(lockRecord);
        ASSERT_TRUE(ended.isOpen() && lock.isOpen());
        try
        {
            Q3D::RequestAnswer answer(ended, lock);
            if (throws)
                throw std::runtime_error("request failed");
        }
        catch (const std::runtime_error&)
        {
        }
        EXPECT_EQ(ended.tryTake(), LIPC::WaitResult::taken);
        EXPECT_EQ(ended.tryTake(), LIPC::WaitResult::timedOut);
        EXPECT_EQ(lock.tryTake(), LIPC::WaitResult::taken);
        EXPECT_EQ(lock.tryTake(), LIPC::WaitResult::timedOut);
    }
}

// The next client takes the lock only once the client answered has taken its
// answer (it clears the answer semaphore before it hands in): a waiting
// client never finds its answer gone. One that waits no longer holds the
// lock back for a moment only.
TEST(RequestAnswer, PostsTheLockOnceTheAnswerIsTaken)
{
    LIPC::Semaphore endedRecord(uniqueSemaphoreName("ended").c_str(), 0);
    LIPC::Semaphore lockRecord(uniqueSemaphoreName("lock").c_str(), 0);
    LIPC::SemaphoreHandle ended(endedRecord);
    LIPC::SemaphoreHandle lock(lockRecord);
    ASSERT_TRUE(ended.isOpen() && lock.isOpen());
    for (int round = 0; round < 20; ++round)
    {
        std::atomic<bool> waiting{false};
        LIPC::WaitResult answered = LIPC::WaitResult::failed;
        std::thread client([&] {
            waiting.store(true);
            answered = ended.timedTake(10000);
        });
        while (!waiting.load())
            std::this_thread::yield();
        {
            Q3D::RequestAnswer answer(ended, lock);
        }
        // Taken before the lock came: nothing is left for the next holder
        // to clear.
        EXPECT_EQ(ended.count(), 0) << "round " << round;
        EXPECT_EQ(lock.tryTake(), LIPC::WaitResult::taken);
        client.join();
        EXPECT_EQ(answered, LIPC::WaitResult::taken);
    }

    // Nobody waits: the lock comes all the same, the answer stays posted.
    const auto start = std::chrono::steady_clock::now();
    {
        Q3D::RequestAnswer answer(ended, lock);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(lock.tryTake(), LIPC::WaitResult::taken);
    EXPECT_EQ(ended.tryTake(), LIPC::WaitResult::taken);
}

// A requester woken late (a loaded machine) still finds its answer: while it
// is there to take it, the lock waits past kTakenWaitMS, so the next holder
// cannot clear the answer first. One that left holds the lock back for a
// moment only.
TEST(RequestAnswer, LockWaitsForALateRequesterThatIsStillThere)
{
    LIPC::Semaphore endedRecord(uniqueSemaphoreName("ended").c_str(), 0);
    LIPC::Semaphore lockRecord(uniqueSemaphoreName("lock").c_str(), 0);
    LIPC::SemaphoreHandle ended(endedRecord);
    LIPC::SemaphoreHandle lock(lockRecord);
    ASSERT_TRUE(ended.isOpen() && lock.isOpen());
    constexpr auto kLate = std::chrono::milliseconds(4 * Q3D::RequestAnswer::kTakenWaitMS);

    // The requester takes its answer only once the lock would have gone on:
    // the lock comes after the answer was taken.
    std::atomic<bool> lockPosted{false};
    std::atomic<bool> answerTaken{false};
    std::thread client([&] {
        std::this_thread::sleep_for(kLate);
        const bool lockCameFirst = lockPosted.load();
        answerTaken.store(ended.tryTake() == LIPC::WaitResult::taken && !lockCameFirst);
    });
    {
        Q3D::RequestAnswer answer(ended, lock, false, [] { return true; });
    }
    lockPosted.store(true);
    client.join();
    EXPECT_TRUE(answerTaken.load()) << "the lock went on before the answer was taken";
    EXPECT_EQ(lock.tryTake(), LIPC::WaitResult::taken);

    // The requester left: the lock goes on soon, the answer stays posted.
    const auto start = std::chrono::steady_clock::now();
    {
        Q3D::RequestAnswer answer(ended, lock, false, [] { return false; });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(Q3D::RequestAnswer::kRequesterWaitMS));
    EXPECT_EQ(lock.tryTake(), LIPC::WaitResult::taken);
    EXPECT_EQ(ended.tryTake(), LIPC::WaitResult::taken);
}

TEST(HostPaths, ProcessorFolderFollowsTheLibraryRoot)
{
    ::unsetenv("QP_LIBRARY_ROOT");
    EXPECT_EQ(Q3D::processorFolder(), "/Library/Application Support/Kivo Technologies/Processors");
    ::setenv("QP_LIBRARY_ROOT", "/opt/kivo", 1);
    EXPECT_EQ(Q3D::processorFolder(), "/opt/kivo/Application Support/Kivo Technologies/Processors");
    ::setenv("QP_LIBRARY_ROOT", "", 1);
    EXPECT_EQ(Q3D::libraryRoot(), "/Library");
    ::unsetenv("QP_LIBRARY_ROOT");
}

} // namespace host_unit_test
