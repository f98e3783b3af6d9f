#pragma once
// Stands in front of the C library's mutex calls to count the ones a watched
// thread makes (a LockWatch on its stack), forwarding each to the next
// definition. Include it in exactly one source file of a test program of its
// own: the definitions bind every caller in the process. With
// QP_LOCK_HOOKS_OFF (sanitizer builds, whose interceptors these would
// replace) nothing is defined and nothing counted.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace lock_hooks {

#if defined(QP_LOCK_HOOKS_OFF)
inline constexpr bool kCounting = false;
#else
inline constexpr bool kCounting = true;
#endif

inline thread_local bool t_watched = false;
inline std::atomic<long> g_calls{0};

inline void* Next(std::atomic<void*>& cache, const char* name) noexcept
{
    void* f = cache.load(std::memory_order_acquire);
    if (f == nullptr)
    {
        f = dlsym(RTLD_NEXT, name);
        if (f == nullptr)
            std::abort();
        cache.store(f, std::memory_order_release);
    }
    return f;
}

inline void Note() noexcept
{
    if (t_watched)
        g_calls.fetch_add(1, std::memory_order_relaxed);
}

// Counts the calling thread's mutex calls while it lives.
class LockWatch
{
public:
    LockWatch() noexcept : mStart(g_calls.load()) { t_watched = true; }
    ~LockWatch() { t_watched = false; }
    long Calls() const noexcept { return g_calls.load() - mStart; }
    LockWatch(const LockWatch&) = delete;
    LockWatch& operator=(const LockWatch&) = delete;

private:
    long mStart;
};

} // namespace lock_hooks

#if !defined(QP_LOCK_HOOKS_OFF)
#define LOCK_HOOK_EXPORT extern "C" __attribute__((visibility("default")))

LOCK_HOOK_EXPORT int pthread_mutex_lock(pthread_mutex_t* m) noexcept
{
    static std::atomic<void*> next{nullptr};
    lock_hooks::Note();
    return reinterpret_cast<int (*)(pthread_mutex_t*)>(lock_hooks::Next(next, "pthread_mutex_lock"))(m);
}

LOCK_HOOK_EXPORT int pthread_mutex_trylock(pthread_mutex_t* m) noexcept
{
    static std::atomic<void*> next{nullptr};
    lock_hooks::Note();
    return reinterpret_cast<int (*)(pthread_mutex_t*)>(lock_hooks::Next(next, "pthread_mutex_trylock"))(m);
}

LOCK_HOOK_EXPORT int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* t) noexcept
{
    static std::atomic<void*> next{nullptr};
    lock_hooks::Note();
    return reinterpret_cast<int (*)(pthread_mutex_t*, const timespec*)>(
        lock_hooks::Next(next, "pthread_mutex_timedlock"))(m, t);
}

namespace lock_hooks {

// Looks the C library's definitions up before any watched thread runs.
inline const bool g_resolved = [] {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_trylock(&m);
    pthread_mutex_unlock(&m);
    timespec t{};
    pthread_mutex_timedlock(&m, &t);
    pthread_mutex_unlock(&m);
    return true;
}();

} // namespace lock_hooks
#endif
