#pragma once
// The processing clearance: a timed mutex that lends its holder the priority
// of the threads waiting for it.
//
// "LIPC Process" runs at the highest priority and takes the clearance for
// every frame; the session and offline-parameter threads run at normal
// priority and take it for registrations and flag updates. With a plain
// mutex, a holder preempted by ordinary busy processes keeps the process
// thread waiting (priority inversion) and the receivers of that frame go
// silent. A priority-inheriting mutex runs the holder at the waiter's
// priority until it lets go.
//
// Meets the standard's TimedLockable requirements, so std::lock_guard and
// std::unique_lock take it as they take std::timed_mutex. Timed waits use a
// CLOCK_REALTIME deadline (pthread_mutex_timedlock, the one timed wait that
// priority-inheriting mutexes and the thread sanitizer both support); a
// deadline given on another clock is converted at the call, so a clock step
// during a wait of at most a few hundred milliseconds changes only that wait.

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

namespace Q3D {

class Clearance
{
public:
    Clearance()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Where the system refuses the protocol, a plain mutex still serves.
        if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0 || pthread_mutex_init(&mMutex, &attr) != 0)
            pthread_mutex_init(&mMutex, nullptr);
        pthread_mutexattr_destroy(&attr);
    }
    ~Clearance() { pthread_mutex_destroy(&mMutex); }
    Clearance(const Clearance&) = delete;
    Clearance& operator=(const Clearance&) = delete;

    void lock()
    {
        const int rc = pthread_mutex_lock(&mMutex);
        if (rc != 0)
            throw std::system_error(rc, std::generic_category(), "clearance");
    }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mMutex) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mMutex); }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return try_lock_for(deadline - Clock::now());
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait)
    {
        if (wait <= wait.zero())
            return try_lock();
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        until.tv_sec += static_cast<time_t>(ns / 1000000000);
        until.tv_nsec += static_cast<long>(ns % 1000000000);
        if (until.tv_nsec >= 1000000000)
        {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        int rc;
        do
            rc = pthread_mutex_timedlock(&mMutex, &until);
        while (rc == EINTR);
        return rc == 0;
    }

private:
    pthread_mutex_t mMutex;
};

} // namespace Q3D
