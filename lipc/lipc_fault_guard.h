#pragma once
// Keeps a process alive when a mapping of the session loses its pages.
//
// Every party can shrink a session file that others map (ftruncate of the
// pool or of a semaphore's /dev/shm/sem.* file), and a full tmpfs cannot
// give a page it promised: the next access to such a page raises SIGBUS,
// which would end the process (for a plug-in, the user's DAW). The guard is
// one process-wide SIGBUS handler for the ranges the process registered:
// a fault inside one maps zero pages over the whole range (private,
// anonymous, MAP_FIXED) and marks the range damaged; the faulting access
// then goes on and reads zeros. The owner reads the flag on its next pass
// and drops or rebuilds the object. A fault outside every range goes to the
// handler that was installed before ours (the host's or the DAW's), or gets
// the default action.
//
// The registry is a fixed table of lock-free slots, read by the handler and
// written by add/remove from any thread; neither allocates. A range is
// published whole or not at all, and a handler that took a range finishes
// before its withdrawal returns, so the owner may unmap right after.
//
// Once installed, the handler stays for the life of the process, and with
// it the object that holds it (a plug-in's library is kept loaded): a
// handler installed after ours may chain to it, so it must outlive the
// plug-in. A signal ignored before stays ignored unless a fault raised it.

#include <cstddef>
#include <cstdint>

namespace LIPC {

class FaultGuard
{
public:
    // Ranges a process can have registered at once (a plug-in instance holds
    // about ten: its semaphores and a pool mapping for a moment).
    static constexpr int kSlots = 4096;

    // An empty guard.
    FaultGuard() noexcept = default;
    // Registers [address, address + length), widened to whole pages, and
    // installs the handler on first use. Empty when the table is full or the
    // range is empty (the range is then unguarded, as before).
    FaultGuard(const void* address, std::size_t length) noexcept;
    // Unregisters; the owner unmaps after this.
    ~FaultGuard();

    FaultGuard(FaultGuard&& other) noexcept;
    FaultGuard& operator=(FaultGuard&& other) noexcept;
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;

    bool isGuarding() const noexcept { return mSlot >= 0; }
    // True once an access to the range faulted: it reads zeros since, and
    // writes reach nobody else.
    bool damaged() const noexcept;

    // Installs the handler (idempotent); every constructor does it too.
    static void install() noexcept;
    // Faults caught since the process started, for tests and logs.
    static std::uint64_t faultCount() noexcept;
    // True while a published range holds the address.
    static bool isRegistered(const void* address) noexcept;
    // Slots taken now (published or on their way), for tests and logs.
    static int slotsInUse() noexcept;

    // The points of a registration's life, for fault-injection tests: a
    // hook set here runs at each (on the registering thread).
    enum class Step
    {
        writing,       // the slot is claimed, nothing written yet
        halfWritten,   // the range's begin is written, its end not
        published,     // the range is live
        withdrawing,   // no longer live, the range still written
        halfWithdrawn, // begin cleared, end not
        withdrawn,     // the slot is free
        unmapping,     // a GuardedMapping is about to unmap
    };
    using StepHook = void (*)(Step);
    static void setStepHook(StepHook hook) noexcept;

private:
    void reset() noexcept;

    int mSlot = -1;
    std::uint64_t mGeneration = 0;
};

// A shared mapping its holder made with mmap, guarded while it is mapped:
// the range is unregistered before it is unmapped, so a fault in between
// never lays zero pages over whatever is mapped there next.
struct GuardedMapping
{
    char* base = nullptr;
    std::size_t size = 0;
    FaultGuard guard;

    GuardedMapping() = default;
    GuardedMapping(const GuardedMapping&) = delete;
    GuardedMapping& operator=(const GuardedMapping&) = delete;
    ~GuardedMapping();
};

} // namespace LIPC
