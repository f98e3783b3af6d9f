// Thread naming and scheduling on Linux (pthread in place of Mach policies).

#include "lipc/lipc_thread_utils.h"

#include "lipc/lct_log.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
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

} // namespace

bool setCurrentThreadName(const char* name) noexcept
{
    if (name == nullptr)
        return false;
    char cut[kMaxThreadNameLength + 1] = {};
    std::strncpy(cut, name, kMaxThreadNameLength);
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
