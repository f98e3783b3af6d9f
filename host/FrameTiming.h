#pragma once
// The pieces of frame timing that the engine's threads share or keep as
// locals: the frame and its lock-free ring, the timestamp tracker that finds
// a standing position, and the window that decides which block time is
// complete.
//
// Threading: a FrameQueue has one pushing and one popping thread. The
// tracker and the window belong to the data-update thread; only the
// tracker's held time is read elsewhere (atomically).

#include "host/ClientGraph.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <vector>

namespace Q3D {

// Everything the host processes for one block time: the block time (in
// samples, as the clients stamp their slices) and the slices by client.
struct Frame
{
    std::int64_t blockTime = -1;
    SliceMap slices;
};

// A fixed ring of 64 frame slots holding at most 63 frames. Frames move by
// swapping maps, so the popping side never allocates or frees: a push hands
// the slot's previous map back to the pusher (which clears it on its own
// thread), a pop leaves the popper's previous map in the slot.
class FrameQueue
{
public:
    static constexpr int kCapacity = 64;

    // Moves `frame` in; `frame` receives the slot's old map. False (nothing
    // moved) when 63 frames wait.
    bool push(Frame& frame) noexcept
    {
        const int write = mWrite.load(std::memory_order_relaxed);
        const int next = (write + 1) % kCapacity;
        if (next == mRead.load(std::memory_order_acquire))
            return false;
        Frame& slot = mSlots[write];
        slot.blockTime = frame.blockTime;
        slot.slices.swap(frame.slices);
        mWrite.store(next, std::memory_order_release);
        mCount.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }

    // Moves the oldest frame into `out`; false (out unchanged) when empty.
    bool pop(Frame& out) noexcept
    {
        const int read = mRead.load(std::memory_order_relaxed);
        if (read == mWrite.load(std::memory_order_acquire))
            return false;
        Frame& slot = mSlots[read];
        out.blockTime = slot.blockTime;
        out.slices.swap(slot.slices);
        mRead.store((read + 1) % kCapacity, std::memory_order_release);
        mCount.fetch_sub(1, std::memory_order_acq_rel);
        return true;
    }

    int count() const noexcept { return mCount.load(std::memory_order_acquire); }

private:
    Frame mSlots[kCapacity];
    std::atomic<int> mRead{0};
    std::atomic<int> mWrite{0};
    std::atomic<int> mCount{0};
};

// Finds a standing position among the block times the clients announce: a
// block time arriving for the 42nd time in a row becomes the held time, the
// 12th -1 in a row makes it -1, and the first new block time after a repeat
// leaves -1.
class TimestampTracker
{
public:
    void feed(std::int64_t t) noexcept
    {
        const std::int32_t repeats = mRepeatCount;
        std::int64_t held = mHeldTime.load(std::memory_order_relaxed);
        if (t == mLastTime)
        {
            if (repeats < INT32_MAX) // a position standing for years must not wrap
                mRepeatCount = repeats + 1;
            if (repeats >= 10 && held != t)
            {
                if (t == -1)
                    held = -1;
                else if (repeats >= 40)
                    held = t;
            }
        }
        else
        {
            if (repeats != 0 && held == -1)
                held = t < 0 ? 0 : t;
            mRepeatCount = 0;
        }
        mLastTime = t;
        mHeldTime.store(held, std::memory_order_relaxed);
    }

    std::int64_t heldTime() const noexcept { return mHeldTime.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> mHeldTime{-10000000};
    std::int32_t mRepeatCount = 0;
    std::int64_t mLastTime = -1000000;
};

// The newest distinct block time A and the one before it, B. A block time is
// complete once two newer distinct ones were announced.
class FrameWindow
{
public:
    static constexpr std::int64_t kNothing = INT64_MIN;

    // Takes the next announced block time; returns the block time whose
    // frame is due, or kNothing.
    std::int64_t next(std::int64_t t) noexcept
    {
        if (t == mA || t == mB)
            return kNothing; // a repeat leaves the window as it is
        const std::int64_t due = (mB == -1 || t < mA || t < mB) ? kNothing : mB;
        mB = mA;
        mA = t;
        return due;
    }

    std::int64_t newest() const noexcept { return mA; }
    std::int64_t previous() const noexcept { return mB; }

private:
    std::int64_t mA = -1;
    std::int64_t mB = -1;
};

// The block clock the announcing clients share. A client's time that lies
// far from the window's newest time while the client's own times run on
// continuously (a second DAW at another song position, an offline bounce)
// and another client kept the shared clock lately, is a foreign clock: it is
// ignored. A time far from the client's own previous one is a jump of its
// transport and moves the window as before, as does any time once nobody has
// kept the shared clock for kOrphanedMs.
class SharedClock
{
public:
    // Farther than this from the window (about 2.7 s at 48 kHz) is another
    // clock; a full ring of the largest blocks spans less.
    static constexpr std::int64_t kSpan = std::int64_t{1} << 17;
    static constexpr long long kOrphanedMs = 2000;

    enum class Verdict
    {
        accepted,
        foreign,      // ignored
        foreignFirst, // ignored; the first of this registration (to be logged)
    };

    // Room for the slots of a full session, so the data-update thread's
    // passes do not allocate.
    SharedClock() { mSlots.reserve(1024); }

    // t and reference within the plausible window (reference -1: none yet).
    Verdict judge(std::uint32_t slot, std::uint64_t generation, std::int64_t t, std::int64_t reference, long long nowMs)
    {
        if (slot >= mSlots.size())
            mSlots.resize(slot + 1);
        Vote& v = mSlots[slot];
        if (v.generation != generation)
            v = Vote{generation};
        const bool continuous = v.hasOwn && distance(t, v.lastOwn) <= kSpan;
        v.lastOwn = t;
        v.hasOwn = true;
        if (reference == -1 || distance(t, reference) <= kSpan)
        {
            v.agreedAtMs = nowMs;
            mLastAgreementMs = nowMs;
            mLastAgreeingSlot = slot;
            return Verdict::accepted;
        }
        const bool othersKeepIt =
            mLastAgreeingSlot != slot && mLastAgreementMs != kNever && nowMs - mLastAgreementMs <= kOrphanedMs;
        if (!othersKeepIt || (v.agreedAtMs != kNever && !continuous))
            return Verdict::accepted; // the transport jumped (or the old clock is gone)
        if (v.warned)
            return Verdict::foreign;
        v.warned = true;
        return Verdict::foreignFirst;
    }

private:
    static constexpr long long kNever = LLONG_MIN;
    struct Vote
    {
        std::uint64_t generation = 0;
        std::int64_t lastOwn = 0;
        bool hasOwn = false;
        bool warned = false;
        long long agreedAtMs = kNever;
    };
    static std::int64_t distance(std::int64_t a, std::int64_t b) noexcept { return a > b ? a - b : b - a; }

    std::vector<Vote> mSlots;
    long long mLastAgreementMs = kNever;
    std::uint32_t mLastAgreeingSlot = UINT32_MAX;
};

// The backlog reported to the clients before a frame: the input count when 6
// or more frames wait there, else minus the output count when 6 or more wait
// there, else 0.
inline std::int32_t overflowValueFor(int inputCount, int outputCount) noexcept
{
    if (inputCount >= 6)
        return inputCount;
    if (outputCount >= 6)
        return -outputCount;
    return 0;
}

} // namespace Q3D
