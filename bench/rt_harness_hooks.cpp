// The harness's stand-ins for the C library's allocation and blocking calls
// (rt_harness_hooks.h). They are defined in the executable with default
// visibility, so the dynamic linker binds every library's calls to them
// (libstdc++'s operator new and condition variables included); each counts
// on an audio thread and forwards to the C library: the malloc family to
// glibc's own entry points (__libc_malloc ...), the rest to the next
// definition found by dlsym.
#include "rt_harness_hooks.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdarg>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
}

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> locks{0};
std::atomic<std::uint64_t> tries{0};
std::atomic<std::uint64_t> listenerLocks{0};

// Initial-exec TLS: the executable's own, read without a call into the
// dynamic linker (which may allocate) from inside malloc.
__attribute__((tls_model("initial-exec"))) thread_local int inAudio = 0;
__attribute__((tls_model("initial-exec"))) thread_local int inListener = 0;
__attribute__((tls_model("initial-exec"))) thread_local int inHook = 0;
__attribute__((tls_model("initial-exec"))) thread_local int inCall = 0;

// The longest blocking call inside a CallScope (one thread writes it).
RtHooks::Wait longestWait;

// Lock sites. The audio threads of one case never run at the same time (the
// second-thread case hands the processor over through semaphores), so one
// writer at a time fills the table; it is read once they have stopped.
constexpr int kMaxSites = 128;
RtHooks::Site sites[kMaxSites];
std::atomic<int> siteCount{0};

void RecordSite() noexcept
{
    void* frames[RtHooks::kFrames + 2];
    const int depth = backtrace(frames, RtHooks::kFrames + 2) - 2; // without RecordSite and the hook
    if (depth <= 0)
        return;
    const int used = siteCount.load(std::memory_order_relaxed);
    for (int s = 0; s < used; ++s)
    {
        RtHooks::Site& site = sites[s];
        bool same = site.depth == depth;
        for (int f = 0; same && f < depth; ++f)
            same = site.frames[static_cast<size_t>(f)] == frames[f + 2];
        if (same)
        {
            ++site.count;
            return;
        }
    }
    if (used == kMaxSites)
        return;
    RtHooks::Site& site = sites[used];
    site.depth = depth;
    for (int f = 0; f < depth; ++f)
        site.frames[static_cast<size_t>(f)] = frames[f + 2];
    site.count = 1;
    siteCount.store(used + 1, std::memory_order_relaxed);
}

void NoteAllocation() noexcept
{
    if (inAudio != 0 && inHook == 0)
        allocations.fetch_add(1, std::memory_order_relaxed);
}

// `attempt`: a call that returns at once when the lock is taken.
void NoteLock(bool attempt = false) noexcept
{
    if (inAudio == 0 || inHook != 0)
        return;
    if (inListener != 0)
    {
        listenerLocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    locks.fetch_add(1, std::memory_order_relaxed);
    if (attempt)
        tries.fetch_add(1, std::memory_order_relaxed);
    ++inHook; // the stack walk may lock and allocate itself
    RecordSite();
    --inHook;
}

// Times a blocking call made inside a CallScope; the longest keeps its stack.
class WaitTimer
{
public:
    WaitTimer() noexcept : on(inCall != 0 && inHook == 0)
    {
        if (on)
            clock_gettime(CLOCK_MONOTONIC, &from);
    }
    ~WaitTimer()
    {
        if (!on)
            return;
        timespec to{};
        clock_gettime(CLOCK_MONOTONIC, &to);
        const double ms =
            1e3 * static_cast<double>(to.tv_sec - from.tv_sec) + 1e-6 * static_cast<double>(to.tv_nsec - from.tv_nsec);
        if (ms <= longestWait.ms)
            return;
        ++inHook;
        void* frames[RtHooks::kFrames + 1];
        const int depth = backtrace(frames, RtHooks::kFrames + 1) - 1; // without this destructor
        longestWait.ms = ms;
        longestWait.site = {};
        longestWait.site.depth = depth > 0 ? depth : 0;
        for (int f = 0; f < longestWait.site.depth; ++f)
            longestWait.site.frames[static_cast<size_t>(f)] = frames[f + 1];
        longestWait.site.count = 1;
        --inHook;
    }
    WaitTimer(const WaitTimer&) = delete;
    WaitTimer& operator=(const WaitTimer&) = delete;

private:
    bool on;
    timespec from{};
};

// The next definition of a function, looked up once.
void* Next(std::atomic<void*>& cache, const char* name, const char* version = nullptr) noexcept
{
    void* f = cache.load(std::memory_order_acquire);
    if (f == nullptr)
    {
        ++inHook;
        if (version != nullptr)
            f = dlvsym(RTLD_NEXT, name, version);
        if (f == nullptr)
            f = dlsym(RTLD_NEXT, name);
        --inHook;
        if (f == nullptr)
            std::abort();
        cache.store(f, std::memory_order_release);
    }
    return f;
}

#define RT_NEXT(name, ...)                                                                                             \
    static std::atomic<void*> next_##name{nullptr};                                                                    \
    const auto real = reinterpret_cast<decltype(&::name)>(Next(next_##name, #name __VA_OPT__(, ) __VA_ARGS__))

// The futex operations that wait.
bool IsFutexWait(long op) noexcept
{
    switch (op & FUTEX_CMD_MASK)
    {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_LOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
#ifdef FUTEX_LOCK_PI2
    case FUTEX_LOCK_PI2:
#endif
        return true;
    default: return false;
    }
}

} // namespace

namespace RtHooks {

Counts Read() noexcept { return {allocations.load(), locks.load(), tries.load(), listenerLocks.load()}; }

void Clear() noexcept
{
    allocations.store(0);
    locks.store(0);
    tries.store(0);
    listenerLocks.store(0);
    const int used = siteCount.load();
    for (int s = 0; s < used; ++s)
        sites[s] = {};
    siteCount.store(0);
}

int Sites(Site* out, int max) noexcept
{
    const int used = siteCount.load();
    int n = 0;
    for (int s = 0; s < used; ++s)
    {
        // Insertion into the sorted output (a handful of sites).
        int at = n < max ? n : max - 1;
        if (n == max && sites[s].count <= out[at].count)
            continue;
        while (at > 0 && out[at - 1].count < sites[s].count)
        {
            out[at] = out[at - 1];
            --at;
        }
        out[at] = sites[s];
        if (n < max)
            ++n;
    }
    return n;
}

void Init() noexcept
{
    void* frames[4];
    backtrace(frames, 4); // loads the unwinder before any audio thread runs
}

AudioScope::AudioScope() noexcept { ++inAudio; }
AudioScope::~AudioScope() { --inAudio; }
CallScope::CallScope() noexcept { ++inCall; }
CallScope::~CallScope() { --inCall; }
Wait LongestWait() noexcept { return longestWait; }
void ClearWait() noexcept { longestWait = {}; }
ListenerScope::ListenerScope() noexcept { ++inListener; }
ListenerScope::~ListenerScope() { --inListener; }

} // namespace RtHooks

#define RT_EXPORT extern "C" __attribute__((visibility("default")))

// --- allocation ----------------------------------------------------------------------------------

RT_EXPORT void* malloc(size_t size) noexcept
{
    NoteAllocation();
    return __libc_malloc(size);
}

RT_EXPORT void* calloc(size_t count, size_t size) noexcept
{
    NoteAllocation();
    return __libc_calloc(count, size);
}

RT_EXPORT void* realloc(void* p, size_t size) noexcept
{
    NoteAllocation();
    return __libc_realloc(p, size);
}

RT_EXPORT void free(void* p) noexcept { __libc_free(p); }

RT_EXPORT void* memalign(size_t alignment, size_t size) noexcept
{
    NoteAllocation();
    return __libc_memalign(alignment, size);
}

RT_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept
{
    NoteAllocation();
    return __libc_memalign(alignment, size);
}

RT_EXPORT void* valloc(size_t size) noexcept
{
    NoteAllocation();
    return __libc_valloc(size);
}

RT_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) noexcept
{
    NoteAllocation();
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

// --- blocking calls --------------------------------------------------------------------------

RT_EXPORT int pthread_mutex_lock(pthread_mutex_t* m) noexcept
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(pthread_mutex_lock);
    return real(m);
}

RT_EXPORT int pthread_mutex_trylock(pthread_mutex_t* m) noexcept
{
    NoteLock(true);
    RT_NEXT(pthread_mutex_trylock);
    return real(m);
}

RT_EXPORT int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* t) noexcept
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(pthread_mutex_timedlock);
    return real(m, t);
}

RT_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(pthread_rwlock_rdlock);
    return real(l);
}

RT_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(pthread_rwlock_wrlock);
    return real(l);
}

RT_EXPORT int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) noexcept
{
    NoteLock(true);
    RT_NEXT(pthread_rwlock_tryrdlock);
    return real(l);
}

RT_EXPORT int pthread_rwlock_trywrlock(pthread_rwlock_t* l) noexcept
{
    NoteLock(true);
    RT_NEXT(pthread_rwlock_trywrlock);
    return real(l);
}

RT_EXPORT int sem_wait(sem_t* s)
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(sem_wait);
    return real(s);
}

RT_EXPORT int sem_timedwait(sem_t* s, const timespec* t)
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(sem_timedwait);
    return real(s, t);
}

RT_EXPORT int sem_trywait(sem_t* s) noexcept
{
    NoteLock(true);
    RT_NEXT(sem_trywait);
    return real(s);
}

// The condition functions have an older version beside the current one;
// dlsym alone may find the older.
RT_EXPORT int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(pthread_cond_wait, "GLIBC_2.3.2");
    return real(c, m);
}

RT_EXPORT int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t)
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(pthread_cond_timedwait, "GLIBC_2.3.2");
    return real(c, m, t);
}

RT_EXPORT int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const timespec* t)
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(pthread_cond_clockwait);
    return real(c, m, clock, t);
}

RT_EXPORT int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const timespec* t) noexcept
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(pthread_mutex_clocklock);
    return real(m, clock, t);
}

RT_EXPORT int sem_clockwait(sem_t* s, clockid_t clock, const timespec* t)
{
    NoteLock();
    const WaitTimer timer;
    RT_NEXT(sem_clockwait);
    return real(s, clock, t);
}

// Futex waits made directly (libstdc++'s atomic waits and semaphores).
RT_EXPORT long syscall(long number, ...) noexcept
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a)
        x = va_arg(ap, long);
    va_end(ap);
    const bool waits = number == SYS_futex && IsFutexWait(a[1]);
    if (waits)
        NoteLock();
    const WaitTimer timer;
    RT_NEXT(syscall);
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Sleeps (std::this_thread::sleep_for): timed inside a CallScope only.
RT_EXPORT int nanosleep(const timespec* t, timespec* left)
{
    const WaitTimer timer;
    RT_NEXT(nanosleep);
    return real(t, left);
}

RT_EXPORT int clock_nanosleep(clockid_t clock, int flags, const timespec* t, timespec* left)
{
    const WaitTimer timer;
    RT_NEXT(clock_nanosleep);
    return real(clock, flags, t, left);
}
