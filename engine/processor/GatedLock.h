#pragma once
// CGatedLock: the processor lock, which keeps control threads and the
// audio thread from working on the processor's state at once, without the
// audio thread ever calling a lock.
//
// Control threads take it as a recursive lock (enter/exit, juce's
// GenericScopedLock): among themselves through a juce::CriticalSection. The
// audio thread passes a gate instead, made of two atomic words in Dekker's
// pattern. A block announces itself (`inside`) and then looks whether a
// control thread holds the processor; a control thread announces its hold
// (`held`) and then waits until no block is inside. Both stores come before
// both loads in one total order, so the two never overlap. The block never
// waits: finding the gate closed is a miss, and the block plays without the
// processor's state (PluginProcessorBlock.cpp); only an offline block, given
// a patience, tries again until the hold ends. A control thread waits at
// most for the end of one block.
//
// While blocks run in real time the control side does not hold this lock
// for its changes: it publishes them as a block state the block takes
// (BlockState.h). So a miss needs a change made while the blocks had
// stopped, as the block resumes.
//
// A control call made from inside a block (the block itself holds the
// processor, e.g. a host that sets a value from within process) neither
// locks nor waits.

#include "ThreadScope.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <thread>

class CGatedLock
{
public:
    CGatedLock() = default;
    CGatedLock(const CGatedLock&) = delete;
    CGatedLock& operator=(const CGatedLock&) = delete;

    // --- control threads -------------------------------------------------------
    // Const, as juce's scoped locks expect, like juce::CriticalSection.
    void enter() const noexcept;
    void exit() const noexcept;
    // Without waiting: false while another control thread holds the lock or
    // a block is inside.
    bool tryEnter() const noexcept;
    // Without taking the lock: returns once no block is inside, so that a
    // block that enters later sees what the caller stored before (with
    // sequentially consistent order) and a block that saw the old value has
    // left. At most one block's wait; at once on the block's own thread.
    void WaitForBlockOutside() const noexcept;
    // How many times a control thread took the lock (outer takes): each is
    // a window in which a block would miss.
    unsigned HoldCount() const noexcept { return _holds.load(std::memory_order_relaxed); }
    // The calling thread holds the lock as a control thread.
    bool IsHeldHere() const noexcept { return _owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // --- the audio thread --------------------------------------------------------
    // The gate around one callback: one pass, never a wait. With a patience
    // (an offline block, which has no deadline to keep), a closed gate is
    // tried again until the holder leaves, for at most that many ms: a miss
    // there would ramp the output down at a block a control thread's timing
    // picks.
    class ScopedBlock
    {
    public:
        explicit ScopedBlock(CGatedLock& lock, int patienceMs = 0) noexcept;
        ~ScopedBlock();
        ScopedBlock(const ScopedBlock&) = delete;
        ScopedBlock& operator=(const ScopedBlock&) = delete;
        bool isLocked() const noexcept { return _entered; }
        // The lock whose gate this thread's block passed, if any.
        using Mark = CThreadScope<ScopedBlock, CGatedLock*>;

    private:
        // The gate's pass, tried again for `patienceMs` when it misses.
        static bool Pass(CGatedLock& lock, int patienceMs) noexcept;

        CGatedLock& _lock;
        bool _entered;
        Mark _mark; // this thread's block is inside `_lock` (InBlockHere)
    };

    using ScopedLock = juce::GenericScopedLock<CGatedLock>;

private:
    bool InBlockHere() const noexcept;
    // One try at the gate: true when the block is inside.
    bool TryPass() noexcept;

    juce::CriticalSection _control;      // between control threads
    mutable int _depth = 0;              // the holder's depth, under `_control`
    mutable std::atomic<int> _held{0};   // a control thread holds the processor
    mutable std::atomic<int> _inside{0}; // a block is inside the gate
    mutable std::atomic<std::thread::id> _owner{}; // the control thread that holds it
    mutable std::atomic<unsigned> _holds{0};
};
