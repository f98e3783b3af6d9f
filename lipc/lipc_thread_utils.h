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

} // namespace LIPC
