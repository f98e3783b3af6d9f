// The process-wide SIGBUS handler for the session's mappings (Linux).

#include "lipc/lipc_fault_guard.h"
#include "lipc/lipc_sanitizers.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <sched.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#if defined(QP_TSAN)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace LIPC {

namespace {

// One registered range. `state` counts up by one per step and says what the
// slot is by its value modulo 4: free (0), being written (1), published (2),
// being withdrawn (3). The handler takes a range only when `state` read
// published before and after it read `begin` and `end` (all sequentially
// consistent): a writer changes `state` before it touches the range and
// publishes only once both words are written, so no torn or reused range is
// ever matched. `busy` counts handlers between that check and the end of
// their mmap: a withdrawal waits for it to fall to 0 before its owner
// unmaps, so zero pages never land on a range the owner gave back.
struct Slot
{
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> damaged{false};
    std::atomic<int> busy{0};
};

constexpr std::uint64_t kFree = 0, kPublished = 2;

Slot gSlots[FaultGuard::kSlots];
std::atomic<int> gHighWater{0}; // slots at or above it were never used
std::atomic<std::uint64_t> gFaults{0};
std::atomic<FaultGuard::StepHook> gStepHook{nullptr};
struct sigaction gPrevious
{
};
std::once_flag gInstallOnce;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free
                  && std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handler reads the table without locks");

std::uintptr_t pageSize() noexcept
{
    static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

void step(FaultGuard::Step s) noexcept
{
    if (const FaultGuard::StepHook hook = gStepHook.load())
        hook(s);
}

// The published range of slot `i` as one consistent view, or false.
bool publishedRange(const Slot& s, std::uint64_t& state, std::uintptr_t& begin, std::uintptr_t& end) noexcept
{
    state = s.state.load();
    if (state % 4 != kPublished)
        return false;
    begin = s.begin.load();
    end = s.end.load();
    return s.state.load() == state && begin < end;
}

// Hands the signal to whoever had it before us, or to the default action.
void forward(int sig, siginfo_t* info, void* context) noexcept
{
    const bool sent = info == nullptr || info->si_code <= 0; // kill, raise, sigqueue: no fault
    if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr)
    {
        gPrevious.sa_sigaction(sig, info, context);
        return;
    }
    if (gPrevious.sa_handler == SIG_IGN && sent)
        return; // ignored before us, ignored still
    if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN && gPrevious.sa_handler != nullptr)
    {
        gPrevious.sa_handler(sig);
        return;
    }
    // Default action: a fault repeats once we return and ends the process
    // as it would have without us (the kernel does not let a real fault be
    // ignored either); a sent signal is sent again.
    struct sigaction fallback
    {
    };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    if (sent)
        ::raise(sig);
}

// Lays zero pages over the range of slot `i` when it is still the one
// published as `state`; marks it damaged. Async-signal-safe.
bool replaceRange(Slot& s, std::uint64_t state, std::uintptr_t begin, std::uintptr_t end) noexcept
{
    s.busy.fetch_add(1);
    bool replaced = false;
    if (s.state.load() == state)
    {
#if defined(QP_TSAN)
        // The zero pages stand in for the file's under every thread at once,
        // as the kernel's page did: not a write of this thread's that other
        // threads' atomics on the range would race. Ignored, the sanitizer
        // forgets the range's history instead.
        __tsan_ignore_thread_begin();
#endif
        replaced = ::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE,
                          MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                   != MAP_FAILED;
#if defined(QP_TSAN)
        __tsan_ignore_thread_end();
#endif
        if (replaced)
            s.damaged.store(true);
    }
    s.busy.fetch_sub(1);
    return replaced;
}

// Async-signal-safe: atomics, mmap and sigaction only.
void onBus(int sig, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const std::uintptr_t at =
        info != nullptr && info->si_code > 0 ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    const int used = gHighWater.load();
    std::uintptr_t begin = 0, end = 0;
    for (int i = 0; i < used && at != 0 && begin == end; ++i)
    {
        std::uint64_t state = 0;
        std::uintptr_t b = 0, e = 0;
        if (publishedRange(gSlots[i], state, b, e) && b <= at && at < e && replaceRange(gSlots[i], state, b, e))
        {
            begin = b;
            end = e;
        }
    }
    if (begin != end)
    {
        // Every other registration over the pages now replaced is damaged
        // too (a page can be registered twice: one semaphore, two owners).
        for (int i = 0; i < used; ++i)
        {
            Slot& s = gSlots[i];
            std::uint64_t state = 0;
            std::uintptr_t b = 0, e = 0;
            if (!publishedRange(s, state, b, e) || b >= end || e <= begin)
                continue;
            s.busy.fetch_add(1);
            if (s.state.load() == state)
                s.damaged.store(true);
            s.busy.fetch_sub(1);
        }
        gFaults.fetch_add(1, std::memory_order_relaxed);
        errno = savedErrno;
        return; // the access is made again and reads zeros
    }
    errno = savedErrno;
    forward(sig, info, context);
}

// Keeps the object that holds the handler loaded for the rest of the
// process. Once installed, the handler cannot go with the object: a DAW's
// handler installed after ours may have saved ours as the one to chain to,
// and a fault on another thread may be inside it as the plug-in is freed;
// putting the previous action back when the last range goes would cover
// neither. Pinned, the handler outlives the plug-in and hands every fault
// that is not ours to the handler that was there before.
void pinOurObject() noexcept
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&onBus), &info) == 0 || info.dli_fname == nullptr)
        return;
    // Only an object already loaded is named (RTLD_NOLOAD); the handle is
    // kept open for good.
    (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void installOnce() noexcept
{
    pinOurObject();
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

bool FaultGuard::isRegistered(const void* address) noexcept
{
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
    const int used = gHighWater.load();
    for (int i = 0; i < used; ++i)
    {
        std::uint64_t state = 0;
        std::uintptr_t b = 0, e = 0;
        if (publishedRange(gSlots[i], state, b, e) && b <= at && at < e)
            return true;
    }
    return false;
}

int FaultGuard::slotsInUse() noexcept
{
    const int used = gHighWater.load();
    int taken = 0;
    for (int i = 0; i < used; ++i)
        taken += gSlots[i].state.load() % 4 != kFree ? 1 : 0;
    return taken;
}

void FaultGuard::setStepHook(StepHook hook) noexcept { gStepHook.store(hook); }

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
        std::uint64_t state = s.state.load();
        if (state % 4 != kFree || !s.state.compare_exchange_strong(state, state + 1))
            continue;
        int high = gHighWater.load();
        while (high < i + 1 && !gHighWater.compare_exchange_weak(high, i + 1))
        {
        }
        step(Step::writing);
        s.damaged.store(false);
        s.begin.store(begin);
        step(Step::halfWritten);
        s.end.store(end);
        s.state.store(state + 2);
        mSlot = i;
        mGeneration = state + 2;
        step(Step::published);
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
    return s.state.load() == mGeneration && s.damaged.load();
}

void FaultGuard::reset() noexcept
{
    if (mSlot < 0)
        return;
    Slot& s = gSlots[mSlot];
    s.state.store(mGeneration + 1);
    // A handler that took the range before it was withdrawn finishes its
    // mmap first (microseconds): only then may the owner unmap.
    while (s.busy.load() != 0)
        sched_yield();
    step(Step::withdrawing);
    s.begin.store(0);
    step(Step::halfWithdrawn);
    s.end.store(0);
    s.state.store(mGeneration + 2);
    mSlot = -1;
    step(Step::withdrawn);
}

GuardedMapping::~GuardedMapping()
{
    guard = FaultGuard(); // unregistered first: a fault from here on is not ours to paper over
    if (base != nullptr)
    {
        step(FaultGuard::Step::unmapping);
        ::munmap(base, size);
    }
}

} // namespace LIPC
