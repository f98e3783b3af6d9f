// Thread naming and scheduling on Linux (pthread in place of Mach policies).

#include "lipc/lipc_thread_utils.h"

#include "lipc/lct_log.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace LIPC {

namespace {

bool raise(pthread_t thread) noexcept
{
    int policy = 0;
    sched_param param{};
    int rc = pthread_getschedparam(thread, &policy, &param);
    if (rc != 0)
    {
        Lct::Log(Lct::ERRO, "setThreadHighPriority", "(pthread_getschedparam): %s", std::strerror(rc));
        return false;
    }

    // Real-time first, when this user may have it.
    int rtLimit = 0;
    if (geteuid() == 0)
    {
        rtLimit = sched_get_priority_max(SCHED_FIFO);
    }
    else
    {
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0)
            rtLimit = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(sched_get_priority_max(SCHED_FIFO))));
    }
    if (rtLimit > 0 && (policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_OTHER || policy == SCHED_BATCH))
    {
        const int rtPolicy = policy == SCHED_RR ? SCHED_RR : SCHED_FIFO;
        sched_param rt{};
        rt.sched_priority = std::max(rtLimit, param.sched_priority);
        if (pthread_setschedparam(thread, rtPolicy, &rt) == 0)
            return true;
        // Refused (a container without a real-time budget, say): fall back.
    }

    // The unprivileged step: the highest priority of the current policy.
    param.sched_priority = sched_get_priority_max(policy);
    rc = pthread_setschedparam(thread, policy, &param);
    if (rc != 0)
    {
        Lct::Log(Lct::ERRO, "setThreadHighPriority", "(pthread_setschedparam): %s", std::strerror(rc));
        return false;
    }
    return true;
}

// The kernel's sched_attr as the sched_setattr call takes it (glibc 2.36
// declares neither).
struct SchedAttr
{
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime; // for SCHED_OTHER and SCHED_BATCH: the time slice
    std::uint64_t deadline;
    std::uint64_t period;
};

// The shortest slice the kernel grants; a registration's work spans several.
constexpr std::uint64_t kShortSliceNS = 100000;

// Set by requestShortTimeSlices: a RealtimeScope gives them back.
thread_local bool tShortSlices = false;

bool setOrdinary(int policy, int nice, bool shortSlices) noexcept
{
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = static_cast<std::uint32_t>(policy);
    attr.nice = nice;
    attr.runtime = shortSlices ? kShortSliceNS : 0;
    return ::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0;
}

} // namespace

bool requestShortTimeSlices() noexcept
{
    const int policy = ::sched_getscheduler(0);
    if (policy != SCHED_OTHER && policy != SCHED_BATCH)
        return true; // real-time, or unknown: nothing to shorten
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (nice == -1 && errno != 0)
        return false;
    tShortSlices = setOrdinary(policy, nice, true);
    return tShortSlices;
}

bool raiseToLowestRealtimePriority() noexcept
{
    const int lowest = ::sched_get_priority_min(SCHED_FIFO);
    if (lowest < 0)
        return false;
    if (::geteuid() != 0)
    {
        rlimit limit{};
        if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur < static_cast<rlim_t>(lowest))
            return false;
    }
    sched_param param{};
    param.sched_priority = lowest;
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
}

RealtimeScope::RealtimeScope() noexcept
{
    mPolicy = ::sched_getscheduler(0);
    if (mPolicy != SCHED_OTHER && mPolicy != SCHED_BATCH)
        return;
    errno = 0;
    mNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (mNice == -1 && errno != 0)
        return;
    mShortSlices = tShortSlices;
    mRaised = raiseToLowestRealtimePriority();
}

RealtimeScope::~RealtimeScope()
{
    if (!mRaised || setOrdinary(mPolicy, mNice, mShortSlices))
        return;
    // Never left real-time: the plain ordinary policy is every user's.
    sched_param ordinary{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &ordinary);
}

bool setCurrentThreadName(const char* name) noexcept
{
    if (name == nullptr)
        return false;
    char cut[kMaxThreadNameLength + 1] = {};
    std::memcpy(cut, name, ::strnlen(name, kMaxThreadNameLength));
    return pthread_setname_np(pthread_self(), cut) == 0;
}

bool setThreadHighPriority(std::thread* thread) noexcept
{
    if (thread == nullptr || !thread->joinable())
        return true;
    return raise(thread->native_handle());
}

bool setThreadHighPriority(boost::thread* thread) noexcept
{
    if (thread == nullptr || !thread->joinable())
        return true;
    return raise(thread->native_handle());
}

} // namespace LIPC
