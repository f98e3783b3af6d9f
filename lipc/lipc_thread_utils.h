#pragma once
// Thread naming and priority (Linux layer).
//
// Names: Linux keeps 15 characters of a thread name; longer names are cut.
//
// Priority: the host raises its two audio threads. Where the user may use
// real-time scheduling (root, or a non-zero RLIMIT_RTPRIO), the thread goes
// to SCHED_FIFO at the highest priority the limit allows. Otherwise it keeps
// its policy at that policy's highest priority, which every user may set, so
// the call succeeds for an ordinary user without privileges.

#include <thread>

namespace boost {
class thread;
}

namespace LIPC {

// Longest thread name the platform keeps.
inline constexpr int kMaxThreadNameLength = 15;

// Names the calling thread (cut to 15 characters). False when the platform
// refused.
bool setCurrentThreadName(const char* name) noexcept;

// Raises the thread as described above. A null thread is left alone (true).
// False, after an ERRO line from "setThreadHighPriority", when even the
// unprivileged step failed; ending the process over it is the caller's call.
bool setThreadHighPriority(std::thread* thread) noexcept;
bool setThreadHighPriority(boost::thread* thread) noexcept;

// Asks the scheduler for short time slices for the calling thread, keeping
// its policy and nice value: a thread that mostly sleeps and then has a
// moment's work runs soon after it is woken, also on a machine loaded
// beyond its CPUs (Linux 6.12 and later; older kernels ignore the request).
// A real-time thread is left alone. False when the kernel refused.
bool requestShortTimeSlices() noexcept;

// Moves the calling thread to SCHED_FIFO at the lowest real-time priority,
// below the audio threads and above every ordinary thread, where this user
// may have real-time scheduling. False (nothing logged, nothing changed)
// where it may not.
bool raiseToLowestRealtimePriority() noexcept;

// The calling thread at the lowest real-time priority for the guard's
// scope, where the user may have it, and back to what it was after
// (ordinary threads only; a real-time thread is left alone). For a moment's
// work under a lock that a crowd waits for: the holder is not preempted by
// every ordinary thread of a loaded machine while the others wait.
class RealtimeScope
{
public:
    RealtimeScope() noexcept;
    ~RealtimeScope();
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;

private:
    bool mRaised = false;
    int mPolicy = 0;
    int mNice = 0;
    bool mShortSlices = false;
};

} // namespace LIPC
