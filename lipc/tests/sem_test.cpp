// Named semaphores: derived names, cross-process signalling, timed waits and
// refusal of semaphores that are not ours.

#include "lipc/lipc_sanitizers.h"
#include "lipc/lipc_semaphore.h"
#include "lipc/tests/semaphore_mappings.h"
#include "shm_test_support.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace lipctest;
using LIPC::Semaphore;
using LIPC::SemaphoreHandle;
using LIPC::WaitResult;

namespace sem_test {

std::string derived(const std::string& fullName)
{
    char out[Semaphore::kMaxSystemNameLength + 1];
    Semaphore::deriveSystemName(fullName.c_str(), out);
    return out;
}

TEST(SemName, PlainNamesAreTheirOwnPlatformNames)
{
    EXPECT_EQ(derived("abc"), "abc");
    const std::string full = "0f8fad5b-d9cb-469f-a165-70867728950eClientMustDisconnect";
    EXPECT_EQ(derived(full), full);
    // The longest the session makes: a 72-character prefix's lock.
    const std::string prefix(72, 'p');
    EXPECT_EQ(derived(prefix + "_SESSIONClientsCanRegisterMutex"), prefix + "_SESSIONClientsCanRegisterMutex");
    // A record keeps 127 characters, and so does its platform name.
    EXPECT_EQ(derived(std::string(300, 'q')), std::string(127, 'q'));
}

TEST(SemName, OtherNamesAreHashedWhole)
{
    // Empty, or characters a plain name may not hold: '~', 16 hex digits
    // of the name's 64-bit FNV-1a, '~', a readable part.
    EXPECT_EQ(derived(""), "~cbf29ce484222325~");
    EXPECT_EQ(derived("a"), "a");
    EXPECT_EQ(derived("a/b c"), derived("a/b c"));
    const std::string slash = derived("a/b c");
    ASSERT_EQ(slash.size(), 23u) << slash;
    EXPECT_EQ(slash.front(), '~');
    EXPECT_EQ(slash.substr(17), "~a_b_c");
    EXPECT_NE(derived("a/b c"), derived("a b/c")); // one readable part, two hashes
    const std::string longOdd = std::string(100, 'x') + "/";
    EXPECT_EQ(derived(longOdd).size(), 18u + 40u);
}

// Pairs the old derivation (a 32-bit word sum and bytes 8 to 28) merged:
// each pair now names two semaphores, and equal names stay equal.
TEST(SemName, NamesShareAPlatformNameOnlyWhenEqual)
{
    const std::pair<std::string, std::string> pairs[] = {
        // Session prefixes that are anagrams in their first eight bytes.
        {"H6867x13_SESSIONRegistrationSemaphore", "H6857x14_SESSIONRegistrationSemaphore"},
        {"abcdefgh-1_SESSIONClientsCanRegisterMutex", "hgfedcba-1_SESSIONClientsCanRegisterMutex"},
        // Prefixes that differ only past byte 28.
        {"session-prefix-long-enough-to-A_SESSIONNewAudioDataAvailable",
         "session-prefix-long-enough-to-B_SESSIONNewAudioDataAvailable"},
        // Client ids with their first two words swapped.
        {"Mix1Mix2-0f8fad5b-d9cb-469fClientMustDisconnect", "Mix2Mix1-0f8fad5b-d9cb-469fClientMustDisconnect"},
        {"Mix1Mix2-0f8fad5b-d9cb-469fSHMSliceBufferAccessMutex",
         "Mix2Mix1-0f8fad5b-d9cb-469fSHMSliceBufferAccessMutex"},
        // Names beyond the old 128-byte window, hashed and plain.
        {std::string(120, 'q') + "AB", std::string(120, 'q') + "BA"},
        {"x/" + std::string(60, 'q') + "1", "x/" + std::string(60, 'q') + "2"},
    };
    for (const auto& [a, b] : pairs)
    {
        EXPECT_NE(derived(a), derived(b)) << a << " / " << b;
        EXPECT_EQ(derived(a), derived(std::string(a))) << a;
    }
}

TEST(SemName, RecordLayoutAndBoundedFullName)
{
    const std::string huge(300, 'n');
    Semaphore record((uniqueName("rec") + huge).c_str(), 1);
    EXPECT_EQ(record.mName[127], '\0');
    EXPECT_EQ(record.name().size(), 127u);
    EXPECT_EQ(record.systemName(), record.name());
    EXPECT_EQ(record.mSystemName[127], '\0');
    EXPECT_EQ(record.mInitialValue, 1u);
    // The handle by name and the record agree on the platform semaphore.
    char system[Semaphore::kMaxSystemNameLength + 1];
    Semaphore::deriveSystemName((uniqueName("rec") + huge).c_str(), system);
    EXPECT_EQ(std::string(system).substr(0, 3), "rec");
}

class SemTest : public ShmTest
{
};

TEST_F(SemTest, PostInOneProcessWakesATimedWaitInAnother)
{
    Semaphore record(uniqueName("wake").c_str(), 0);
    SemaphoreHandle handle(record);
    ASSERT_TRUE(handle.isOpen());

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = startChild([&] {
        SemaphoreHandle other(record); // opens by the name the record holds
        if (!other.isOpen())
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        other.post();
        return 0;
    });
    EXPECT_EQ(handle.timedTake(5000), WaitResult::taken);
    const long long waited = millisecondsSince(start);
    EXPECT_GE(waited, 90);
    EXPECT_LT(waited, 4000);
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(handle.tryTake(), WaitResult::timedOut); // exactly one count arrived
}

TEST_F(SemTest, TimedWaitReturnsOnTimeAndLeavesTheCount)
{
    Semaphore record(uniqueName("idle").c_str(), 0);
    SemaphoreHandle handle(record);
    ASSERT_TRUE(handle.isOpen());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(handle.timed_wait(200));
    const long long waited = millisecondsSince(start);
    EXPECT_GE(waited, 199);
    EXPECT_LT(waited, 1000);

    // No stray count appears after a time-out; a zero wait takes what is there.
    EXPECT_EQ(handle.tryTake(), WaitResult::timedOut);
    handle.post();
    EXPECT_EQ(handle.timedTake(0), WaitResult::taken);
    EXPECT_EQ(handle.timedTake(0), WaitResult::timedOut);
}

void ignoreSignal(int) {}

// A signal interrupting a wait is neither a post nor a time-out.
TEST_F(SemTest, InterruptedWaitsKeepWaiting)
{
    struct sigaction action{};
    action.sa_handler = ignoreSignal; // no SA_RESTART: the wait sees EINTR
    struct sigaction previous{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Semaphore record(uniqueName("intr").c_str(), 0);
    SemaphoreHandle handle(record);
    ASSERT_TRUE(handle.isOpen());

    WaitResult timed = WaitResult::failed;
    long long waited = 0;
    std::thread waiter([&] {
        const auto start = std::chrono::steady_clock::now();
        timed = handle.timedTake(400);
        waited = millisecondsSince(start);
    });
    for (int i = 0; i < 3; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
    }
    waiter.join();
    EXPECT_EQ(timed, WaitResult::timedOut);
    EXPECT_GE(waited, 399);

    WaitResult blocking = WaitResult::failed;
    std::thread taker([&] { blocking = handle.take(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(taker.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handle.post();
    taker.join();
    EXPECT_EQ(blocking, WaitResult::taken);

    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(SemTest, RecordResetsASemaphoreLeftByACrashedProcess)
{
    const std::string full = uniqueName("left");
    const std::string system = derived(full);
    sem_t* leftover = ::sem_open(("/" + system).c_str(), O_CREAT | O_EXCL, 0600, 5);
    ASSERT_NE(leftover, SEM_FAILED);
    ::sem_close(leftover);

    Semaphore record(full.c_str(), 1);
    SemaphoreHandle handle(record);
    ASSERT_TRUE(handle.isOpen());
    EXPECT_EQ(handle.tryTake(), WaitResult::taken);
    EXPECT_EQ(handle.tryTake(), WaitResult::timedOut);
}

TEST_F(SemTest, ClearDrainsAndCountsWhatItTook)
{
    Semaphore record(uniqueName("drain").c_str(), 1);
    SemaphoreHandle handle(record);
    handle.post();
    handle.post();
    EXPECT_EQ(handle.clear(), 3);
    EXPECT_EQ(handle.clear(), 0);
    EXPECT_FALSE(handle.try_wait());
}

// Semaphore files that are not ours alone are never opened; a handle that
// could not open reports every take as failed, never as taken.
TEST_F(SemTest, ForeignOrUnsafeSemaphoresAreRefused)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string& file)> plant;
    };
    const Case cases[] = {
        {"group readable", [](const std::string& file) {
             const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0640);
             ASSERT_NE(fd, -1);
             ::fchmod(fd, 0640);
             ASSERT_EQ(::ftruncate(fd, sizeof(sem_t)), 0);
             ::close(fd);
         }},
        {"wrong size", [](const std::string& file) {
             const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
             ASSERT_NE(fd, -1);
             ASSERT_EQ(::ftruncate(fd, 4096), 0);
             ::close(fd);
         }},
        {"symlink", [](const std::string& file) {
             ASSERT_EQ(::symlink("/dev/null", file.c_str()), 0);
         }},
        {"owned by another user", [](const std::string& file) {
             const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
             ASSERT_NE(fd, -1);
             ASSERT_EQ(::ftruncate(fd, sizeof(sem_t)), 0);
             ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
             ::close(fd);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "owned by another user" && ::geteuid() != 0)
            continue;
        const std::string full = uniqueName("planted");
        Semaphore record(full.c_str(), 1); // before the plant: its unlink has nothing to remove
        const std::string file = "/dev/shm/sem." + record.systemName();
        c.plant(file);
        {
            SemaphoreHandle handle(record);
            EXPECT_FALSE(handle.isOpen());
            EXPECT_EQ(handle.tryTake(), WaitResult::failed);
            EXPECT_FALSE(handle.try_wait());
            EXPECT_FALSE(handle.timed_wait(10));
            EXPECT_FALSE(handle.wait());
            handle.post();
            EXPECT_EQ(handle.clear(), 0);
        }
        EXPECT_TRUE(fileExists(file)); // another party's file stays
        ::unlink(file.c_str());
    }
}

TEST_F(SemTest, RecordsWithBadNamesOrCountsAreRefused)
{
    Semaphore slash(uniqueName("bad").c_str(), 0);
    slash.mSystemName[3] = '/';
    EXPECT_FALSE(SemaphoreHandle(slash).isOpen());

    Semaphore unterminated(uniqueName("bad").c_str(), 0);
    std::memset(unterminated.mSystemName, 'x', sizeof unterminated.mSystemName);
    EXPECT_EQ(unterminated.systemName(), "");
    EXPECT_FALSE(SemaphoreHandle(unterminated).isOpen());

    Semaphore count(uniqueName("bad").c_str(), 0);
    count.mInitialValue = 1000;
    EXPECT_FALSE(SemaphoreHandle(count).isOpen());
}

TEST_F(SemTest, SemaphoreIsCreatedPrivateAndGoneWithItsRecord)
{
    std::string system;
    {
        Semaphore record(uniqueName("life").c_str(), 0);
        system = record.systemName();
        SemaphoreHandle handle(record);
        ASSERT_TRUE(handle.isOpen());
        struct stat st{};
        ASSERT_EQ(::lstat(("/dev/shm/sem." + system).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_FALSE(semaphoreFileExists(system));
}

TEST_F(SemTest, WaiterReportsPostsAndTimeOutsAndServesOneWaitAtATime)
{
    Semaphore record(uniqueName("waiter").c_str(), 0);
    SemaphoreHandle handle(record);
    LIPC::timed_posix_sema_waiter waiter;

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter.timed_wait(handle, 150, "idle"), 0);
    EXPECT_GE(millisecondsSince(start), 149);

    const pid_t child = startChild([&] {
        SemaphoreHandle other(record);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        other.post();
        return other.isOpen() ? 0 : 1;
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter.timed_wait(handle, 5000, "posted"), 1);
    EXPECT_LT(millisecondsSince(start), 4000);
    EXPECT_EQ(waitChild(child), 0);

    // A second wait while one is in progress is refused. The first one is
    // known to wait before the second starts, however late its thread runs.
    std::thread first([&] { EXPECT_EQ(waiter.timed_wait(handle, 5000, "first"), 1); });
    start = std::chrono::steady_clock::now();
    while (!waiter.busy() && millisecondsSince(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waiter.busy());
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter.timed_wait(handle, 50, "second"), 0);
    EXPECT_GE(millisecondsSince(start), 49);
    handle.post();
    first.join();
}

TEST_F(SemTest, WaiterTakesItsTimeWhenTheWaitCannotBeMade)
{
    // A loop paced by the waiter must not spin on a broken semaphore.
    Semaphore broken(uniqueName("broken").c_str(), 0);
    broken.mSystemName[3] = '/';
    SemaphoreHandle empty(broken);
    ASSERT_FALSE(empty.isOpen());
    LIPC::timed_posix_sema_waiter waiter;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(waiter.timed_wait(empty, 40, "broken"), 0);
    EXPECT_GE(millisecondsSince(start), 119);
}

namespace {

// An owner that opens by the name it knows, not by what the record says by
// now: a renamed or recounted record neither turns its handle elsewhere nor
// makes it remove a name of the writer's choosing.
TEST_F(SemTest, HandleByNameIgnoresWhatTheRecordSaysByNow)
{
    const std::string name = uniqueName("own");
    const std::string bystander = uniqueName("by");
    Semaphore record(name.c_str(), 0);
    SemaphoreHandle byRecord(record);
    ASSERT_TRUE(byRecord.isOpen());
    Semaphore other(bystander.c_str(), 0);
    SemaphoreHandle bystanderHandle(other);
    ASSERT_TRUE(bystanderHandle.isOpen());

    // A writer renames the record to the bystander and asks for 7.
    std::memcpy(record.mSystemName, other.mSystemName, sizeof record.mSystemName);
    record.mInitialValue = 7;

    SemaphoreHandle byName(name, 0);
    ASSERT_TRUE(byName.isOpen());
    byName.post();
    EXPECT_EQ(byRecord.tryTake(), WaitResult::taken) << "the handle by name reaches the semaphore the owner made";
    EXPECT_EQ(bystanderHandle.tryTake(), WaitResult::timedOut);

    EXPECT_TRUE(Semaphore::unlinkDerived(name));
    EXPECT_FALSE(fileExists("/dev/shm/sem." + derived(name)));
    EXPECT_TRUE(fileExists("/dev/shm/sem." + derived(bystander))) << "only the owner's own name is removed";
    EXPECT_FALSE(Semaphore::unlinkDerived(name)); // nothing left to remove
    // The record still names the bystander; its destructor removes that one
    // (the host never runs it on a shared record).
    std::memcpy(record.mSystemName, "x", 2);
}

} // namespace

} // namespace sem_test

namespace sem_test {

// Writes `bytes` into the semaphore's file at `offset`, as another process
// of the user can.
void scribble(const std::string& file, std::size_t offset, const std::vector<unsigned char>& bytes)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(fd, -1) << file;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Whatever lands in the file, each operation returns within its bound and
// a waiter blocked meanwhile wakes by its deadline: at most a wrong count,
// never a crash. What no party can have posted reads as damage.
TEST_F(SemTest, GarbageOfEachSizeAtEachOffsetGivesAtMostAWrongCount)
{
    const std::string full = uniqueName("garbage");
    Semaphore record(full.c_str(), 0);
    const std::string file = "/dev/shm/sem." + record.systemName();
    unsigned seed = 7;
    for (const std::size_t size : {1, 2, 4, 8, 16, 32})
        for (std::size_t offset = 0; offset + size <= SemaphoreHandle::kFileBytes; ++offset)
            for (const int fill : {0xff, -1})
            {
                SCOPED_TRACE(::testing::Message()
                             << size << " bytes at " << offset << (fill < 0 ? " random" : " 0xff"));
                Semaphore::unlinkDerived(full);
                SemaphoreHandle handle(full, 0);
                ASSERT_TRUE(handle.isOpen());
                EXPECT_TRUE(handle.plausible());
                std::vector<unsigned char> bytes(size);
                for (unsigned char& b : bytes)
                    b = static_cast<unsigned char>(fill >= 0 ? fill : (seed = seed * 1103515245u + 12345u) >> 16);
                std::atomic<bool> waited{false};
                std::thread waiter([&] {
                    (void)handle.timedTake(5);
                    waited = true;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                scribble(file, offset, bytes);
                const auto start = std::chrono::steady_clock::now();
                (void)handle.release();
                (void)handle.tryTake();
                (void)handle.timedTake(5);
                (void)handle.count();
                waiter.join();
                EXPECT_TRUE(waited.load());
                EXPECT_LT(millisecondsSince(start), 2000);
                // A count or waiters beyond every bound, or flags a sem_open
                // peer would choke on, read as damage.
                const auto covers = [&](std::size_t b) { return offset <= b && b < offset + size; };
                if (fill == 0xff && (covers(3) || covers(6) || covers(7) || (offset < 12 && offset + size > 8)))
                {
                    EXPECT_FALSE(handle.plausible());
                }
                handle.drain();
                EXPECT_EQ(handle.count(), 0);
                EXPECT_TRUE(handle.stillNamed());
            }
}

// The file keeps the platform's layout: a sem_open peer (a plug-in or host
// of another build) and a handle wake each other and agree on the count.
TEST_F(SemTest, SemOpenPeerAndHandleWakeEachOther)
{
    Semaphore record(uniqueName("peer").c_str(), 0);
    SemaphoreHandle handle(record);
    ASSERT_TRUE(handle.isOpen());
    sem_t* peer = ::sem_open(("/" + record.systemName()).c_str(), 0);
    ASSERT_NE(peer, SEM_FAILED);
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::sem_post(peer);
    });
    EXPECT_EQ(handle.timedTake(5000), WaitResult::taken);
    poster.join();
    std::thread waiter([&] {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        t.tv_sec += 5;
        EXPECT_EQ(::sem_timedwait(peer, &t), 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(handle.release());
    waiter.join();
    handle.post();
    handle.post();
    int value = -1;
    EXPECT_EQ(::sem_getvalue(peer, &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(::sem_trywait(peer), 0);
    EXPECT_EQ(handle.count(), 1);
    EXPECT_TRUE(handle.plausible());
    ::sem_close(peer);
}

// A count at its maximum: a post is refused (no wrap into the waiters),
// the count reads as damage, and a drain sets it back to 0 at once.
TEST_F(SemTest, CountAtItsMaximumIsRefusedAndDrained)
{
    Semaphore record(uniqueName("max").c_str(), 0);
    SemaphoreHandle handle(record);
    ASSERT_TRUE(handle.isOpen());
    const std::uint32_t max = SemaphoreHandle::kMaxCount;
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &max, 4);
    scribble("/dev/shm/sem." + record.systemName(), 0, bytes);
    EXPECT_FALSE(handle.release());
    EXPECT_FALSE(handle.plausible());
    EXPECT_EQ(handle.drain(), static_cast<int>(max));
    EXPECT_TRUE(handle.plausible());
    EXPECT_EQ(handle.tryTake(), WaitResult::timedOut);
}

// A file whose mode, owner or type changed under the handle no longer
// counts as the one it opened: the owner makes it again.
TEST_F(SemTest, ChangedModeOrTypeIsNoLongerTheNamedFile)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string& file)> change;
    };
    const Case cases[] = {
        {"chmod 0", [](const std::string& file) { ASSERT_EQ(::chmod(file.c_str(), 0), 0); }},
        {"chmod 0644", [](const std::string& file) { ASSERT_EQ(::chmod(file.c_str(), 0644), 0); }},
        {"directory",
         [](const std::string& file) {
             ASSERT_EQ(::unlink(file.c_str()), 0);
             ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string full = uniqueName("moded");
        Semaphore record(full.c_str(), 0);
        const std::string file = "/dev/shm/sem." + record.systemName();
        SemaphoreHandle handle(full, 0);
        ASSERT_TRUE(handle.isOpen());
        EXPECT_TRUE(handle.stillNamed());
        c.change(file);
        EXPECT_FALSE(handle.stillNamed());
        // Made again by the owner; a directory under the name stays, and
        // the opening says why.
        Semaphore::unlinkDerived(full);
        SemaphoreHandle fresh(full, 0);
        if (std::string(c.what) == "directory")
        {
            EXPECT_FALSE(fresh.isOpen());
            EXPECT_NE(fresh.openError(), 0);
            ::rmdir(file.c_str());
        }
        else
        {
            EXPECT_TRUE(fresh.isOpen());
            EXPECT_TRUE(fresh.stillNamed());
        }
    }
}

} // namespace sem_test

namespace sem_test {

#if defined(QP_ASAN)
constexpr bool kSanitizerKeepsFreedMemory = true;
#else
constexpr bool kSanitizerKeepsFreedMemory = false;
#endif

long residentKB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// An owner that makes a semaphore again 10,000 times, keeping each replaced
// handle for a grace of a few remakes as the host does, holds no more
// mappings, guard slots or memory at the end than once its grace filled.
TEST_F(SemTest, TenThousandRemakesGiveBackTheirMappingsAndGuardSlots)
{
    const std::string full = uniqueName("remade");
    Semaphore record(full.c_str(), 0);
    std::deque<std::unique_ptr<SemaphoreHandle>> held;
    constexpr std::size_t kGrace = 12;
    int mappingsAfterGrace = 0;
    long residentAfterGrace = 0;
    for (int i = 0; i < 10000; ++i)
    {
        Semaphore::unlinkDerived(full);
        held.push_back(std::make_unique<SemaphoreHandle>(full, 0));
        ASSERT_TRUE(held.back()->isOpen()) << i;
        ASSERT_TRUE(held.back()->release());
        if (held.size() > kGrace)
            held.pop_front();
        if (i == static_cast<int>(kGrace))
        {
            mappingsAfterGrace = semaphoreMappings();
            residentAfterGrace = residentKB();
        }
    }
    EXPECT_EQ(semaphoreMappings(), mappingsAfterGrace);
    // (The address sanitizer keeps freed memory in quarantine.)
    if (!kSanitizerKeepsFreedMemory)
    {
        EXPECT_LT(residentKB(), residentAfterGrace + 1024);
    }
    // The guard's table has room for as many ranges as it ever had.
    std::vector<LIPC::FaultGuard> guards;
    char page[1] = {};
    for (int i = 0; i < LIPC::FaultGuard::kSlots - 64; ++i)
    {
        guards.emplace_back(page, 1);
        ASSERT_TRUE(guards.back().isGuarding()) << i;
    }
}

} // namespace sem_test
