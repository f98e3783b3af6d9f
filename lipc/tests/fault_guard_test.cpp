// The SIGBUS guard: a guarded mapping whose file shrinks reads zeros and is
// marked damaged; a fault outside every guarded range reaches the handler
// that was there before, or ends the process as it would have.

#include "lipc/lipc_fault_guard.h"
#include "lipc/lipc_sanitizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fault_guard_test {
namespace {

// A file of `pages` pages filled with 0x5a, mapped shared; the file has no
// name (unlinked at once), so nothing is left behind.
struct MappedFile
{
    explicit MappedFile(std::size_t pages)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qp-fault-guard-XXXXXX";
        fd = ::mkstemp(path.data());
        if (fd == -1)
            return;
        ::unlink(path.c_str());
        size = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::string fill(size, '\x5a');
        if (::write(fd, fill.data(), fill.size()) != static_cast<ssize_t>(fill.size()))
            return;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<volatile char*>(p);
    }
    ~MappedFile()
    {
        if (base != nullptr)
            ::munmap(const_cast<char*>(base), size);
        if (fd != -1)
            ::close(fd);
    }
    bool shrink() const { return ::ftruncate(fd, 0) == 0; }

    int fd = -1;
    std::size_t size = 0;
    volatile char* base = nullptr;
};

TEST(FaultGuard, ShrunkFileReadsZerosAndIsMarkedDamaged)
{
    MappedFile file(3);
    ASSERT_NE(file.base, nullptr);
    LIPC::FaultGuard guard(const_cast<char*>(file.base), file.size);
    ASSERT_TRUE(guard.isGuarding());
    EXPECT_EQ(file.base[4096 + 7], '\x5a');
    EXPECT_FALSE(guard.damaged());

    const std::uint64_t before = LIPC::FaultGuard::faultCount();
    ASSERT_TRUE(file.shrink());
    EXPECT_EQ(file.base[4096 + 7], 0); // would be SIGBUS unguarded
    file.base[2 * 4096] = 1;           // writes land in the private zero pages
    EXPECT_EQ(file.base[2 * 4096], 1);
    EXPECT_TRUE(guard.damaged());
    EXPECT_EQ(LIPC::FaultGuard::faultCount(), before + 1); // the whole range was replaced at once
}

TEST(FaultGuard, RegistrationsAreIndependentAndReleased)
{
    MappedFile a(1), b(1);
    ASSERT_NE(a.base, nullptr);
    ASSERT_NE(b.base, nullptr);
    LIPC::FaultGuard guardA(const_cast<char*>(a.base), a.size);
    LIPC::FaultGuard twiceA(const_cast<char*>(a.base), 1); // one page, two owners
    LIPC::FaultGuard guardB(const_cast<char*>(b.base), b.size);
    ASSERT_TRUE(a.shrink());
    EXPECT_EQ(a.base[0], 0);
    EXPECT_TRUE(guardA.damaged());
    EXPECT_TRUE(twiceA.damaged());
    EXPECT_FALSE(guardB.damaged());

    // A moved guard keeps its registration; a released slot is reused clean.
    LIPC::FaultGuard moved(std::move(guardA));
    EXPECT_FALSE(guardA.isGuarding());
    EXPECT_TRUE(moved.damaged());
    moved = LIPC::FaultGuard();
    LIPC::FaultGuard fresh(const_cast<char*>(b.base), b.size);
    EXPECT_FALSE(fresh.damaged());
}

// Run in a fresh process (death-test style "threadsafe" re-executes the
// program): the handler installed before the guard must see the fault.
// A fault on a mapping that no guard holds while a guard holds another.
void faultOutsideRangesKeepsDefaultAction()
{
    MappedFile guarded(1), unguarded(1);
    LIPC::FaultGuard guard(const_cast<char*>(guarded.base), guarded.size);
    if (!unguarded.shrink())
        ::_exit(1);
    (void)unguarded.base[0];
    ::_exit(2);
}

void faultOutsideRangesReachesPreviousHandler()
{
    struct sigaction previous
    {
    };
    previous.sa_handler = [](int) { ::_exit(42); };
    sigemptyset(&previous.sa_mask);
    ::sigaction(SIGBUS, &previous, nullptr);
    faultOutsideRangesKeepsDefaultAction();
}

TEST(FaultGuardDeathTest, FaultsOutsideTheRangesAreNotOurs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(faultOutsideRangesReachesPreviousHandler(), ::testing::ExitedWithCode(42), "");
#if defined(QP_ASAN) || defined(QP_TSAN)
    // The sanitizer's own handler was there before: it reports and ends the
    // process; the read never returns.
    EXPECT_EXIT(
        faultOutsideRangesKeepsDefaultAction(),
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 2); }, "");
#else
    EXPECT_EXIT(faultOutsideRangesKeepsDefaultAction(), ::testing::KilledBySignal(SIGBUS), "");
#endif
}

// Fault injection: at every step of a registration's life, a real fault
// inside the guarded range and one in an unguarded mapping below it (where
// a torn [0, end) would reach) are raised from the registering thread. Only
// a published range may be papered over; everything else reaches the
// handler that was there before. Run in a fresh process, whose first guard
// installs ours over the test's handler.
namespace injection {

sigjmp_buf gJump;
volatile sig_atomic_t gArmed = 0;
volatile std::uintptr_t gForwardedAt = 0;

void previousHandler(int, siginfo_t* info, void*)
{
    if (gArmed == 0)
        ::_exit(90);
    gArmed = 0;
    gForwardedAt = reinterpret_cast<std::uintptr_t>(info->si_addr);
    ::siglongjmp(gJump, 1);
}

// Reads `at`: true when the guard answered (the read returned), false when
// the fault was forwarded to the previous handler.
bool readIsGuarded(volatile char* at)
{
    gForwardedAt = 0;
    if (sigsetjmp(gJump, 1) != 0)
        return false;
    gArmed = 1;
    const char value = *at;
    gArmed = 0;
    return value == 0;
}

struct Run
{
    LIPC::FaultGuard::Step at;
    bool insideGuarded; // a fault inside the range is the guard's at this step
};

Run gRun{};
MappedFile* gGuarded = nullptr;
MappedFile* gBelow = nullptr;
int gFailure = 0; // 0 while every check held; otherwise a code for the exit status
bool gReached = false;

void onStep(LIPC::FaultGuard::Step s)
{
    if (s != gRun.at || gReached)
        return;
    gReached = true;
    if (readIsGuarded(gBelow->base))
        gFailure = 1; // a range nobody registered was papered over
    else if (gForwardedAt != reinterpret_cast<std::uintptr_t>(gBelow->base))
        gFailure = 2;
    else if (readIsGuarded(gGuarded->base + 4096) != gRun.insideGuarded)
        gFailure = gRun.insideGuarded ? 3 : 4; // 4: zero pages over a range not (or no longer) registered
}

void runEveryStep()
{
    struct sigaction test
    {
    };
    test.sa_sigaction = &previousHandler;
    test.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&test.sa_mask);
    ::sigaction(SIGBUS, &test, nullptr);

    using Step = LIPC::FaultGuard::Step;
    const Run runs[] = {{Step::writing, false},     {Step::halfWritten, false},   {Step::published, true},
                        {Step::withdrawing, false}, {Step::halfWithdrawn, false}, {Step::withdrawn, false},
                        {Step::unmapping, false}};
    LIPC::FaultGuard::setStepHook(&onStep);
    for (int i = 0; i < static_cast<int>(std::size(runs)); ++i)
    {
        // Two files; the guarded one is the higher mapping, so the other
        // lies in [0, end) of the guarded range.
        auto a = std::make_unique<MappedFile>(2);
        auto b = std::make_unique<MappedFile>(1);
        if (a->base == nullptr || b->base == nullptr)
            ::_exit(80);
        if (a->base < b->base)
            std::swap(a, b);
        auto* guarded = new LIPC::GuardedMapping;
        guarded->base = const_cast<char*>(a->base);
        guarded->size = a->size;
        a->base = nullptr; // the GuardedMapping unmaps it
        gGuarded = a.get();
        gGuarded->base = guarded->base;
        gBelow = b.get();
        if (!a->shrink() || !b->shrink())
            ::_exit(81);
        gRun = runs[i];
        gReached = false;
        guarded->guard = LIPC::FaultGuard(guarded->base, guarded->size);
        delete guarded;
        gGuarded->base = nullptr;
        if (!gReached)
            ::_exit(82);
        if (gFailure != 0)
            ::_exit(10 * (i + 1) + gFailure);
    }
    LIPC::FaultGuard::setStepHook(nullptr);
    ::_exit(0);
}

} // namespace injection

TEST(FaultGuardDeathTest, OnlyAPublishedRangeIsPaperedOverAtEveryStep)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit status 10 * (step + 1) + check names a failure (see onStep).
    EXPECT_EXIT(injection::runEveryStep(), ::testing::ExitedWithCode(0), "");
}

// A SIGBUS ignored before the guard came stays ignored when it is sent
// rather than raised by a fault.
void sentSignalStaysIgnored()
{
    ::signal(SIGBUS, SIG_IGN);
    MappedFile guarded(1);
    LIPC::FaultGuard guard(const_cast<char*>(guarded.base), guarded.size);
    ::raise(SIGBUS);
    ::kill(::getpid(), SIGBUS);
    ::_exit(7);
}

TEST(FaultGuardDeathTest, AnIgnoredSignalStaysIgnored)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sentSignalStaysIgnored(), ::testing::ExitedWithCode(7), "");
}

// The handler and a thread that registers and withdraws ranges without
// pause: faults in a guarded range are always answered, faults in a range
// below never are, whatever the other slots are doing.
TEST(FaultGuard, ChurnOfOtherSlotsNeverMisleadsTheHandler)
{
    MappedFile guarded(2);
    ASSERT_NE(guarded.base, nullptr);
    LIPC::FaultGuard guard(const_cast<char*>(guarded.base), guarded.size);
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::thread churn([&] {
        alignas(4096) static char scratch[4 * 4096];
        while (!stop.load())
        {
            LIPC::FaultGuard a(scratch, sizeof scratch);
            LIPC::FaultGuard b(scratch + 4096, 4096);
            cycles.fetch_add(1);
        }
    });
    while (cycles.load() < 1000)
        std::this_thread::yield();
    ASSERT_TRUE(guarded.shrink());
    EXPECT_EQ(guarded.base[4096], 0);
    EXPECT_TRUE(guard.damaged());
    stop.store(true);
    churn.join();
    EXPECT_TRUE(LIPC::FaultGuard::isRegistered(const_cast<char*>(guarded.base)));
    EXPECT_FALSE(LIPC::FaultGuard::isRegistered(&cycles));
}

} // namespace
} // namespace fault_guard_test
