// Its own executable: it replaces the global operator new to count every
// allocation of the process, which must not clash with other test files.
#include "local_slices_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

static std::atomic<long> g_newCount{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    ++g_newCount;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ++g_newCount;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Every path of a block: sent and answered, not answered with the offline
// poll, refused for its size, and with the slices busy.
TEST(ClientSlicesAlloc, BlocksAllocateNothing)
{
    lipctest::LocalSlicesClient c(3, 12, 12);
    ASSERT_TRUE(c.attach(12, 12));
    lipctest::Channels ch(12, 1100, 0.25f);
    float params[11] = {};
    float returned[16] = {};
    const long before = g_newCount.load();
    for (long long b = 0; b < 400; ++b)
    {
        const long long t = 512 * b;
        c.processLIPC(ch.get(), 512, 12, 0, t, params, 11, returned, 16, false);
        if (b % 3 == 0)
            c.answer(t, 1.0f);
    }
    c.processLIPC(ch.get(), 512, 12, 0, 512 * 400, params, 11, returned, 16, true); // polled, unanswered
    c.processLIPC(ch.get(), 1100, 12, 0, 512 * 401, params, 11, returned, 16, false); // refused
    ASSERT_TRUE(c.holdSlices());
    c.processLIPC(ch.get(), 512, 12, 0, 512 * 402, params, 11, returned, 16, false); // busy
    c.releaseSlices();
    EXPECT_EQ(g_newCount.load() - before, 0);
    EXPECT_EQ(c.getRefusedBlockCount(), 1);
}

} // namespace
