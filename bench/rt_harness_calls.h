#pragma once
// How long a call on a control thread waited, told apart from how long the
// machine kept the thread from running.
//
// A call's wall time holds three parts: the thread on a CPU (its CPU time),
// the thread runnable but waiting for a CPU (preempted, or woken and not yet
// run: the scheduler's runqueue wait, /proc/thread-self/schedstat's second
// field), and the thread asleep: on a lock, a condition, a sleep, a page
// read. Only the last is what the call waited for; on a loaded machine the
// second grows with the load whatever the call does. So
//     blocked = wall - CPU - runqueue wait,
// read so that a preemption between the readings only lowers it (the
// schedstat first on the way in, last on the way out), never raises it.
// The voluntary switches (getrusage RUSAGE_THREAD) say whether the thread
// slept at all.
//
// A call that spins on another thread (a try-lock loop, a yield) waits
// without sleeping: the measure counts that as running. The processor's
// control side waits by sleeping.

#include <cstdint>

namespace RtCalls {

struct SCallTime
{
    double wallMs = 0;
    double blockedMs = 0; // asleep: what the call waited for
    double queuedMs = 0;  // runnable, waiting for a CPU
    long sleeps = 0;      // voluntary switches: the thread went to sleep
};

// Times calls on the thread that made it (one per thread).
class CCallClock
{
public:
    CCallClock();
    ~CCallClock();
    CCallClock(const CCallClock&) = delete;
    CCallClock& operator=(const CCallClock&) = delete;

    // Without the runqueue wait (a kernel without schedstat), a preempted
    // call counts as blocked: the measure errs towards failing.
    bool TellsPreemption() const noexcept { return fd >= 0; }
    void Start() noexcept;
    SCallTime Stop() noexcept;

    template <typename Call>
    SCallTime Time(Call&& call)
    {
        Start();
        call();
        return Stop();
    }

private:
    struct SSample
    {
        double wallUs = 0, cpuUs = 0, queuedUs = 0;
        long voluntary = 0;
    };
    double QueuedUs() const noexcept;
    int fd = -1;
    SSample from;
};

// The self check (--check-calls): a call that sleeps on a mutex, or on a
// condition, held for two block periods is blocked beyond one; a call that
// spins for two block periods beside busy loops on its core, preempted, is
// over one in wall time but not blocked. 0 when the measure holds.
int CheckCalls(double blockMs);

} // namespace RtCalls
