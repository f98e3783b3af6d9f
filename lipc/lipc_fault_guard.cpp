// The process-wide SIGBUS handler for the session's mappings (Linux).

#include "lipc/lipc_fault_guard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace LIPC {

namespace {

// One registered range. `state` is odd while the slot is live; every claim
// and every release adds one, so an owner's value names its registration
// alone. The handler reads begin/end only of a live slot.
struct Slot
{
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> damaged{false};
};

Slot gSlots[FaultGuard::kSlots];
std::atomic<int> gHighWater{0}; // slots at or above it were never used
std::atomic<std::uint64_t> gFaults{0};
struct sigaction gPrevious
{
};
std::once_flag gInstallOnce;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free
                  && std::atomic<bool>::is_always_lock_free,
              "the handler reads the table without locks");

std::uintptr_t pageSize() noexcept
{
    static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Hands the signal to whoever had it before us, or to the default action.
void forward(int sig, siginfo_t* info, void* context) noexcept
{
    if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr)
    {
        gPrevious.sa_sigaction(sig, info, context);
        return;
    }
    if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN && gPrevious.sa_handler != nullptr)
    {
        gPrevious.sa_handler(sig);
        return;
    }
    // Default action: a fault repeats once we return and ends the process
    // as it would have without us; a sent signal is sent again.
    struct sigaction fallback
    {
    };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0)
        ::raise(sig);
}

// Async-signal-safe: atomics, mmap and sigaction only.
void onBus(int sig, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const std::uintptr_t at = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    const int used = gHighWater.load(std::memory_order_acquire);
    std::uintptr_t begin = 0, end = 0;
    for (int i = 0; i < used && at != 0; ++i)
    {
        const Slot& s = gSlots[i];
        if ((s.state.load(std::memory_order_acquire) & 1u) == 0)
            continue;
        const std::uintptr_t b = s.begin.load(std::memory_order_acquire);
        const std::uintptr_t e = s.end.load(std::memory_order_acquire);
        if (b <= at && at < e)
        {
            begin = b;
            end = e;
            break;
        }
    }
    if (begin != end
        && ::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE,
                  MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
               != MAP_FAILED)
    {
        // Every registration over the pages now replaced is damaged (a page
        // can be registered twice: one semaphore opened by two owners).
        for (int i = 0; i < used; ++i)
        {
            Slot& s = gSlots[i];
            if ((s.state.load(std::memory_order_acquire) & 1u) != 0 && s.begin.load(std::memory_order_acquire) < end
                && s.end.load(std::memory_order_acquire) > begin)
                s.damaged.store(true, std::memory_order_release);
        }
        gFaults.fetch_add(1, std::memory_order_relaxed);
        errno = savedErrno;
        return; // the access is made again and reads zeros
    }
    errno = savedErrno;
    forward(sig, info, context);
}

void installOnce() noexcept
{
    struct sigaction action
    {
    };
    action.sa_sigaction = &onBus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, nullptr, &gPrevious);
    ::sigaction(SIGBUS, &action, nullptr);
}

} // namespace

void FaultGuard::install() noexcept
{
    try
    {
        std::call_once(gInstallOnce, installOnce);
    }
    catch (...)
    {
    }
}

std::uint64_t FaultGuard::faultCount() noexcept { return gFaults.load(std::memory_order_relaxed); }

FaultGuard::FaultGuard(const void* address, std::size_t length) noexcept
{
    if (address == nullptr || length == 0)
        return;
    install();
    const std::uintptr_t page = pageSize();
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(address) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(address) + length + page - 1) & ~(page - 1);
    for (int i = 0; i < kSlots; ++i)
    {
        Slot& s = gSlots[i];
        std::uint64_t state = s.state.load(std::memory_order_acquire);
        if ((state & 1u) != 0 || !s.state.compare_exchange_strong(state, state + 1, std::memory_order_acq_rel))
            continue;
        // Live but matching nothing until the range is written.
        s.damaged.store(false, std::memory_order_release);
        s.end.store(0, std::memory_order_release);
        s.begin.store(begin, std::memory_order_release);
        s.end.store(end, std::memory_order_release);
        int high = gHighWater.load(std::memory_order_acquire);
        while (high < i + 1 && !gHighWater.compare_exchange_weak(high, i + 1, std::memory_order_acq_rel))
        {
        }
        mSlot = i;
        mGeneration = state + 1;
        return;
    }
}

FaultGuard::~FaultGuard() { reset(); }

FaultGuard::FaultGuard(FaultGuard&& other) noexcept : mSlot(other.mSlot), mGeneration(other.mGeneration)
{
    other.mSlot = -1;
}

FaultGuard& FaultGuard::operator=(FaultGuard&& other) noexcept
{
    if (this != &other)
    {
        reset();
        mSlot = other.mSlot;
        mGeneration = other.mGeneration;
        other.mSlot = -1;
    }
    return *this;
}

bool FaultGuard::damaged() const noexcept
{
    if (mSlot < 0)
        return false;
    const Slot& s = gSlots[mSlot];
    return s.state.load(std::memory_order_acquire) == mGeneration && s.damaged.load(std::memory_order_acquire);
}

void FaultGuard::reset() noexcept
{
    if (mSlot < 0)
        return;
    Slot& s = gSlots[mSlot];
    s.begin.store(0, std::memory_order_release);
    s.end.store(0, std::memory_order_release);
    s.state.store(mGeneration + 1, std::memory_order_release);
    mSlot = -1;
}

} // namespace LIPC
