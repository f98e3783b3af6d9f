#pragma once
// Replaces the global operator new and delete to count what the calling
// thread allocates and frees inside an AllocationScope. Include it in exactly
// one source file of a test program of its own (see qp_test_program): the
// replacement is process-wide.

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false; // this thread's calls are counted
std::atomic<long> g_news{0};
std::atomic<long> g_deletes{0};

void* CountedAlloc(std::size_t size)
{
    if (t_counting)
        ++g_news;
    return std::malloc(size ? size : 1);
}

void CountedFree(void* p)
{
    if (t_counting && p != nullptr)
        ++g_deletes;
    std::free(p);
}

// Counts the calling thread's allocations and frees inside its scope.
class AllocationScope
{
public:
    AllocationScope() : mNews(g_news.load()), mDeletes(g_deletes.load()) { t_counting = true; }
    ~AllocationScope() { t_counting = false; }
    long News() const { return g_news.load() - mNews; }
    long Count() const { return News(); }
    long Deletes() const { return g_deletes.load() - mDeletes; }

private:
    long mNews, mDeletes;
};
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    if (void* p = CountedAlloc(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return CountedAlloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return CountedAlloc(size);
}
void operator delete(void* p) noexcept
{
    CountedFree(p);
}
void operator delete[](void* p) noexcept
{
    CountedFree(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    CountedFree(p);
}
#pragma GCC diagnostic pop
