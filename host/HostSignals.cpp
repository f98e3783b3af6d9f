#include "host/HostSignals.h"

#include <atomic>
#include <csignal>
#include <pthread.h>

namespace Q3D {

namespace {

std::atomic<bool> gStopRequested{false};
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Signal handler: records the number and sets the flag, nothing else.
extern "C" void onSignal(int signal)
{
    gStopSignal.store(signal, std::memory_order_relaxed);
    gStopRequested.store(true, std::memory_order_release);
}

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void installStopHandlers()
{
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // Writes to a pipe without a reader then fail with EPIPE instead.
    ::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() noexcept
{
    return gStopRequested.load(std::memory_order_acquire);
}

int stopSignal() noexcept
{
    return gStopSignal.load(std::memory_order_relaxed);
}

std::thread startHostThread(std::function<void()> body)
{
    // The new thread inherits the mask in force while it is created.
    const sigset_t blocked = stopSignals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct Restore
    {
        sigset_t mask;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::thread(std::move(body));
}

} // namespace Q3D
