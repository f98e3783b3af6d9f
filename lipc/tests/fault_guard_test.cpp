// The SIGBUS guard: a guarded mapping whose file shrinks reads zeros and is
// marked damaged; a fault outside every guarded range reaches the handler
// that was there before, or ends the process as it would have.

#include "lipc/lipc_fault_guard.h"
#include "lipc/lipc_sanitizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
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
void faultOutsideRangesReachesPreviousHandler()
{
    struct sigaction previous
    {
    };
    previous.sa_handler = [](int) { ::_exit(42); };
    sigemptyset(&previous.sa_mask);
    ::sigaction(SIGBUS, &previous, nullptr);
    MappedFile guarded(1), unguarded(1);
    LIPC::FaultGuard guard(const_cast<char*>(guarded.base), guarded.size);
    if (!unguarded.shrink())
        ::_exit(1);
    (void)unguarded.base[0];
    ::_exit(2);
}

void faultOutsideRangesKeepsDefaultAction()
{
    MappedFile guarded(1), unguarded(1);
    LIPC::FaultGuard guard(const_cast<char*>(guarded.base), guarded.size);
    if (!unguarded.shrink())
        ::_exit(1);
    (void)unguarded.base[0];
    ::_exit(2);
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

} // namespace
} // namespace fault_guard_test
