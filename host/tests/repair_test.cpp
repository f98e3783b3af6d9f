// The host's repairs of its session semaphores, driven in this process
// thousands of times through the real repair pass on the session thread:
// before each pass one semaphore is damaged (removed, shrunk under the
// host's mapping, written over with what nobody posts, or closed to
// everyone) and the pass makes it again. A repair must leave nothing that
// adds up: after 10,000 of them the host's semaphore mappings, the fault
// guard's slots and the resident memory stand where they stood after 10.

#include "in_process_host.h"

#include "host/GraphHost.h"
#include "lipc/lct_log.h"
#include "lipc/lipc_fault_guard.h"
#include "lipc/lipc_records_session.h"
#include "lipc/tests/semaphore_mappings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace repair_test {

// Thousands of repairs log thousands of lines: counted, not kept (a kept
// log would be memory this test measures).
std::atomic<int> gMadeAgain{0};
std::atomic<int> gRegistrations{0};
std::atomic<int> gFencedRequests{0};
void countLine(const char* line, std::size_t length)
{
    const std::string_view text(line, length);
    for (const auto& [what, count] :
         {std::pair{"made again", &gMadeAgain}, std::pair{"CLIENT REGISTRATION", &gRegistrations},
          std::pair{"broken since: ignored", &gFencedRequests}})
        if (text.find(what) != std::string_view::npos)
            count->fetch_add(1);
}
void dropSyslog(int, const char*) {}
const Lct::LogSinks kCounting{countLine, countLine, dropSyslog};

using lipctest::semaphoreMappings;

// Anonymous resident memory in KiB (the heap and the like: pages of the
// program's code that a path runs for the first time are not what a repair
// leaks), once the allocator gave back what it holds free.
long residentKiB()
{
    ::malloc_trim(0);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stol(line.substr(8));
    return -1;
}

struct Footprint
{
    int mappings = 0;
    int guardSlots = 0;
    long residentKiB = 0;
};

class HostRepairs : public hosttest::InProcessHostTest
{
protected:
    HostRepairs() : InProcessHostTest(kCounting) {}

    void SetUp() override
    {
        InProcessHostTest::SetUp();
        for (const std::string& name : sessionSemaphores())
            mFiles.push_back(hosttest::semaphoreFile(name));
    }

    // Damage number k: semaphore k % 4, in the way (k / 4) % 4.
    void damage(int k)
    {
        const std::string& file = mFiles[static_cast<std::size_t>(k) % mFiles.size()];
        int way = (k / 4) % 4;
        // The pass is asked for through the session thread's wake: a thread
        // asleep on a page that went sleeps on to its wait's end (a second),
        // so that one is removed rather than shrunk.
        if (way == 1 && file == hosttest::semaphoreFile(mNames.session() + LIPC::SessionBuffer::kRegistrationSuffix))
            way = 0;
        if (way == 0)
            ASSERT_EQ(::unlink(file.c_str()), 0) << file;
        else if (way == 1)
            ASSERT_EQ(::truncate(file.c_str(), 0), 0) << file;
        else if (way == 2)
        {
            // Flags no sem_open made. (Not a count or waiters: the session
            // thread drops stray counts of its wake as it wakes, and a
            // waiter's step can carry the waiters back into range.)
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_NE(fd, -1) << file;
            const unsigned char bytes[4] = {0xff, 0xff, 0xff, 0xff};
            EXPECT_EQ(::pwrite(fd, bytes, sizeof bytes, 8), 4);
            ::close(fd);
        }
        else
            ASSERT_EQ(::chmod(file.c_str(), 0), 0) << file;
    }

    // Repairs `n` damages, one a pass; at most two a millisecond, so that
    // the semaphores replaced while the engine's data thread waits (a tenth
    // of a second) stay far below the guard's slots.
    void repair(int n)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i, ++mDamages)
        {
            std::this_thread::sleep_until(start + std::chrono::microseconds(500 * i));
            const int before = gMadeAgain.load();
            damage(mDamages);
            if (HasFatalFailure())
                return;
            ASSERT_TRUE(mHost->repairNowForTest()) << "damage " << mDamages;
            ASSERT_EQ(gMadeAgain.load(), before + 1) << "damage " << mDamages << " not repaired";
        }
    }

    // Once the engine's data thread left the replaced semaphores (its wait
    // ends within a period) and a pass closed them: what is left.
    Footprint settled()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20 * hosttest::kSlow);
        while (semaphoreMappings() > mAtStart.mappings && std::chrono::steady_clock::now() < until)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(mHost->repairNowForTest());
        }
        return {semaphoreMappings(), LIPC::FaultGuard::slotsInUse(), residentKiB()};
    }

    std::vector<std::string> mFiles;
    int mDamages = 0;
    Footprint mAtStart;
};

TEST_F(HostRepairs, TenThousandLeaveMappingsGuardSlotsAndMemoryWhereTenLeftThem)
{
    ASSERT_EQ(mFiles.size(), 4u);
    mAtStart = {semaphoreMappings(), LIPC::FaultGuard::slotsInUse(), residentKiB()};
    ASSERT_GE(mAtStart.mappings, 4);
    repair(10);
    const Footprint ten = settled();
    const auto start = std::chrono::steady_clock::now();
    repair(10000 - 10);
    const long long repairMS = hosttest::msSince(start);
    const Footprint many = settled();
    std::printf("[ figures ] 10,000 repairs in %lld ms; after 10 / 10,000: %d / %d semaphore mappings, %d / %d "
                "guard slots, %ld / %ld KiB resident (%d mappings, %d slots at the start)\n",
                repairMS, ten.mappings, many.mappings, ten.guardSlots, many.guardSlots, ten.residentKiB,
                many.residentKiB, mAtStart.mappings, mAtStart.guardSlots);
    EXPECT_EQ(many.mappings, ten.mappings);
    EXPECT_EQ(many.mappings, mAtStart.mappings);
    EXPECT_EQ(many.guardSlots, ten.guardSlots);
    // Handles kept until the host stops grew it by about 4 KiB a repair (40
    // MB here); what the allocator keeps of the handles replaced while the
    // engine's data thread waited and of the tests before this one in the same program
    // (684 KiB seen in a shard) stays below 2 MiB.
    // A sanitizer's allocator holds freed blocks back (ASan's quarantine
    // alone grew 17 MB here): the memory figure is the release tree's.
    ASSERT_GT(ten.residentKiB, 0);
#if !defined(QP_ASAN) && !defined(QP_TSAN)
    EXPECT_LT(many.residentKiB - ten.residentKiB, 2048) << "KiB more resident after 10,000 repairs";
#endif
    // The host serves after all that: its heartbeat moves.
    LIPC::SessionBuffer* session = mHost->sessionRecord();
    ASSERT_NE(session, nullptr);
    const std::uint64_t beat = session->heartbeat();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * hosttest::kSlow);
    while (session->heartbeat() == beat && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(session->heartbeat(), beat);
}

// The registration lock made again while a client holds the lost one (a
// write into it, then its repair): the host fences that holder off, so its
// request no longer counts, and the new lock lets one holder in, not a
// second beside it. (Before, the new lock let a second client in while the
// first still wrote under the lost one, and either took the other's answer.)
TEST_F(HostRepairs, RegistrationLockMadeAgainFencesOffTheLostOnesHolder)
{
    LIPC::SessionBuffer* session = mHost->sessionRecord();
    ASSERT_NE(session, nullptr);
    const std::string lockName = mNames.session() + LIPC::SessionBuffer::kClientsCanRegisterSuffix;
    const auto opened = [&] {
        return std::make_unique<LIPC::SemaphoreHandle>(lockName, 1, LIPC::SemaphoreHandle::Opening::existingOnly);
    };
    const auto lost = opened();
    ASSERT_EQ(lost->timedTake(5000 * hosttest::kSlow), LIPC::WaitResult::taken);
    const std::uint32_t generation = session->lockGeneration();

    const int made = gMadeAgain.load();
    ASSERT_EQ(::unlink(hosttest::semaphoreFile(lockName).c_str()), 0);
    ASSERT_TRUE(mHost->repairNowForTest());
    ASSERT_EQ(gMadeAgain.load(), made + 1) << "the lock is made again";
    EXPECT_NE(session->lockGeneration(), generation) << "the lost lock's holder is fenced off";

    // The holder resumes and hands in its request under the lost lock.
    const int registrations = gRegistrations.load(), fenced = gFencedRequests.load();
    session->setRequest(LIPC::ClientID(lipctest::processUniqueName("fenced")), true, generation);
    LIPC::SemaphoreHandle wake(mNames.session() + LIPC::SessionBuffer::kRegistrationSuffix, 0,
                               LIPC::SemaphoreHandle::Opening::existingOnly);
    ASSERT_TRUE(wake.isOpen());
    ASSERT_TRUE(wake.release());
    ASSERT_TRUE(mHost->repairNowForTest()); // a pass after the wake was served
    EXPECT_EQ(gRegistrations.load(), registrations) << "a request under the lost lock is not served";
    EXPECT_EQ(gFencedRequests.load(), fenced + 1) << "seen and refused, said once";

    // The new lock: free, and to one holder at a time.
    const auto fresh = opened();
    ASSERT_TRUE(fresh->isOpen());
    ASSERT_EQ(fresh->timedTake(5000 * hosttest::kSlow), LIPC::WaitResult::taken);
    EXPECT_EQ(fresh->tryTake(), LIPC::WaitResult::timedOut) << "a second holder beside the first";
    fresh->release();
}

} // namespace repair_test
