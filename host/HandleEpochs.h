#pragma once
// When a session semaphore handle the session thread replaced may be
// closed. Each replacement is published as a new epoch; each other thread
// that may use a replaceable handle holds a slot saying the epoch it entered
// at. A handle retired at epoch E is closed once no slot holds an epoch
// before E: every use of it has ended, in an order of atomics (which the
// thread sanitizer sees too), not after a guessed grace.
//
// Threading: enter() and leave() of one slot belong to one thread at a time;
// advance() and released() to the session thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

namespace Q3D {

class HandleEpochs
{
public:
    enum Slot
    {
        dataUpdate,  // "LIPC Data Update": waits on "NewAudioDataAvailable"
        engineStop,  // the engine's stop wakes that thread
        sessionStop, // the host's stop wakes the session thread
        testWake,    // repairNowForTest wakes it
        kSlots,
    };

    // From here on the caller uses only the handles it loads after this
    // call, and each of those was published before an epoch this slot now
    // holds. Also called again by a thread that keeps its slot (each pass):
    // its uses before the call have ended.
    void enter(Slot slot) noexcept
    {
        std::uint64_t epoch = mEpoch.load();
        for (;;)
        {
            mSlots[slot].store(epoch);
            // A replacement between the load and the store: the handle the
            // caller loads next may be the new one or the old; say so.
            const std::uint64_t again = mEpoch.load();
            if (again == epoch)
                return;
            epoch = again;
        }
    }
    // The caller uses none of them any more.
    void leave(Slot slot) noexcept { mSlots[slot].store(kOutside); }

    // After the replacement was published: the epoch its predecessor
    // retires at.
    std::uint64_t advance() noexcept { return mEpoch.fetch_add(1) + 1; }
    // True once no thread can still use a handle retired at `epoch`.
    bool released(std::uint64_t epoch) const noexcept
    {
        for (const auto& slot : mSlots)
            if (slot.load() < epoch)
                return false;
        return true;
    }

private:
    static constexpr std::uint64_t kOutside = std::numeric_limits<std::uint64_t>::max();

    std::atomic<std::uint64_t> mEpoch{0};
    std::array<std::atomic<std::uint64_t>, kSlots> mSlots{kOutside, kOutside, kOutside, kOutside};
};

// Holds a slot for a scope.
class EpochScope
{
public:
    EpochScope(HandleEpochs& epochs, HandleEpochs::Slot slot) noexcept : mEpochs(epochs), mSlot(slot)
    {
        mEpochs.enter(mSlot);
    }
    ~EpochScope() { mEpochs.leave(mSlot); }
    EpochScope(const EpochScope&) = delete;
    EpochScope& operator=(const EpochScope&) = delete;

private:
    HandleEpochs& mEpochs;
    HandleEpochs::Slot mSlot;
};

} // namespace Q3D
