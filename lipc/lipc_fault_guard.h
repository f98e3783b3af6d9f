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
// written by add/remove from any thread; neither allocates.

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

private:
    void reset() noexcept;

    int mSlot = -1;
    std::uint64_t mGeneration = 0;
};

} // namespace LIPC
