#pragma once
// SBlockState: everything a block reads of the processor's settings, as one
// fixed-size value, and CBlockStatePublisher, which hands versions of it from
// the control side to the block.
//
// The control side edits a private copy of the newest version and publishes
// it whole. The block takes the newest one at its start with one atomic
// exchange and compares it with the version it plays: what is heard (modes,
// routes, the late list, surround delays, resets, latency) fades out on the
// old version, switches at silence and fades in, one fade for any number of
// fields; what glides on its own (group weights, surround gains, the
// shelves' gains), crosses over (the equaliser, a centre mode within its
// class) or starts at the block (stage switches) is taken at once. The
// shelves' gains, the centre gate, the host flags and the LFE input the block
// reads from the newest version it has taken, even while that one waits for
// silence: none of them is heard as a switch.
//
// Four slots, so that a publish never waits for the block: the one being
// written, the one published, the one playing and the one the block took and
// fades over to (or a spare). A slot the block gives back goes to the writer
// with its next publish; nothing is allocated or freed on the audio thread.
// The unit set (SBlockUnits) and the surround delays are owned by the
// versions: the control side frees a replaced unit or delay once the block
// holds no version older than the one that dropped it (OldestHeld). A room
// crossfade that plays the units of the version it left holds that version
// on (HoldCrossing) until it ends.
//
// Threading (tags as ProcessorCore.h explains them): SBlockUnits and
// SBlockState are plain values, [any]: the control side writes its copy, a
// reader only reads the slot it took. CBlockStatePublisher: Editing and
// Publish [control] (one thread at a time, under the processor's
// blockStateMutex); TakeNewest, Playing, Next, Promote and the crossing hold
// [audio; control under the gate] (the block, or a control thread holding
// the processor's gate while no block runs); OldestHeld, PlayingVersion and
// HasFresh [any]. Each function below carries its tag.

#include "Channels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>

class CEffAdvCenter;
class CEffBase;
class CEffDelay;

// The effect units a version plays: one tap delay and one convolution per
// effect group, the late reverberation, the advanced centre and its filter.
// Units that differ from the playing version's take over with the version:
// crossing over with the room crossfade where they can, else at the switch
// fade's silence.
struct SBlockUnits
{
    std::array<CEffBase*, kNumEffectGroups> tapDelays{};
    std::array<CEffBase*, kNumEffectGroups> convolutions{};
    CEffBase* late = nullptr;
    CEffBase* advCenter = nullptr;
    CEffBase* centerFilter = nullptr;
    // The inputs a centre on its way in runs ahead on: 0 by label, else
    // (left + 1) | (right + 1) << 16.
    std::uint32_t centreInputs = 0;
    // A centre on its way in that takes over only once its history has
    // filled (null: at once).
    const CEffAdvCenter* centreToFill = nullptr;

    // [any] The same units (what only a centre on its way in reads aside).
    bool SameUnitsAs(const SBlockUnits& o) const noexcept
    {
        return tapDelays == o.tapDelays && convolutions == o.convolutions && late == o.late && advCenter == o.advCenter
               && centerFilter == o.centerFilter;
    }
    // [any] The same units and centre on its way in.
    bool SameAs(const SBlockUnits& o) const noexcept
    {
        return SameUnitsAs(o) && centreInputs == o.centreInputs && centreToFill == o.centreToFill;
    }
    // [control] Calls f(CEffBase*&) on each slot (the copy's).
    template <typename F>
    void ForEachSlot(F&& f)
    {
        for (CEffBase*& u : tapDelays)
            f(u);
        for (CEffBase*& u : convolutions)
            f(u);
        f(late);
        f(advCenter);
        f(centerFilter);
    }
    // [any] Some slot holds `unit`.
    bool Holds(const CEffBase* unit) const noexcept
    {
        if (unit == nullptr)
            return false;
        for (size_t i = 0; i < tapDelays.size(); ++i)
            if (tapDelays[i] == unit || convolutions[i] == unit)
                return true;
        return late == unit || advCenter == unit || centerFilter == unit;
    }
};

// The host flags the control model detected (the routing's host and the
// LFE input depend on them).
struct SBlockHost
{
    bool proTools = false;
    bool logic = false;
    bool nuendo = false;
    bool operator==(const SBlockHost&) const = default;
};

struct SBlockState
{
    static constexpr int kStages = 3;     // tap delays, convolutions, late
    static constexpr int kResetKinds = 6; // IQPControlProcessor::EFixedUnits bits

    int inputMode = 1;  // 0 mono, 1 stereo, 2 5.1, 3 7.1
    int outputMode = 4; // 0..6
    int centerMode = 0; // 0..5
    std::array<int, kNumLabels> labelToInput{};
    std::array<int, kNumLabels> labelToOutput{};
    bool eqOn = false;
    std::array<bool, kStages> stages{};
    std::array<int, kNumGroupBuffers> lateList{};
    int lateCount = 0;
    std::array<CEffDelay*, 2> surround{}; // front (L R C), back (Ls Rs)
    float frontToBack = 0.0f;
    float backToFront = 0.0f;
    // Group weights as glide targets; NaN: never set (the stages keep theirs).
    std::array<float, kNumEffectGroups> cs{};
    std::array<float, kNumEffectGroups> ms{};
    // The Bass and Treble shelves' gains (dB): the block retunes the running
    // shelves to them (CEffIIR glides over 10 ms).
    float bassDb = 0.0f;
    float trebleDb = 0.0f;
    bool gateOn = false; // the centre gate (the developer window's switch)
    SBlockHost host;
    int lfeInput = -1; // the DAW input that carries the LFE, -1 for none
    int engineLatency = 0;
    unsigned latencyRequests = 0; // the latency computation was asked for again
    std::array<unsigned, kResetKinds> resetsAsked{};
    SBlockUnits units;
    std::uint64_t version = 0;

    SBlockState() noexcept
    {
        labelToInput.fill(-1);
        labelToOutput.fill(-1);
        lateList.fill(-1);
        cs.fill(std::numeric_limits<float>::quiet_NaN());
        ms.fill(std::numeric_limits<float>::quiet_NaN());
    }

    // [any] The fixed-unit resets asked for since `from` (EFixedUnits bits).
    unsigned ResetsSince(const SBlockState& from) const noexcept
    {
        unsigned bits = 0;
        for (int k = 0; k < kResetKinds; ++k)
            if (resetsAsked[static_cast<size_t>(k)] != from.resetsAsked[static_cast<size_t>(k)])
                bits |= 1u << k;
        return bits;
    }

    // [any] Going from `from` to this version changes what the user hears: it is
    // made at silence between a fade out and in. The EQ crosses over; so
    // does a centre mode within the Classic and Standard modes (0 to 2, the
    // block mixes the old centre into the new) or within the advanced ones
    // (3 to 5, the running centre glides to its new gains). Between the two
    // classes the latency and the groups' inputs change: at silence.
    bool IsHeardFrom(const SBlockState& from) const noexcept
    {
        return inputMode != from.inputMode || outputMode != from.outputMode
               || IsAdvancedCentre(centerMode) != IsAdvancedCentre(from.centerMode) || labelToInput != from.labelToInput
               || labelToOutput != from.labelToOutput || lateCount != from.lateCount || lateList != from.lateList
               || surround != from.surround || engineLatency != from.engineLatency || ResetsSince(from) != 0;
    }

    // [any] The stage switches differ.
    bool StagesDifferFrom(const SBlockState& from) const noexcept { return stages != from.stages; }
    // [any] Other units play: the version is taken with their take-over, crossing
    // over or at silence, stage switches and a centre mode with them.
    bool UnitsDifferFrom(const SBlockState& from) const noexcept { return !units.SameUnitsAs(from.units); }
    // [any] Centre modes 3 to 5 run the advanced centre.
    static bool IsAdvancedCentre(int mode) noexcept { return mode >= 3; }

    // [any] Every setting equal (the version aside).
    bool SameAs(const SBlockState& o) const noexcept
    {
        if (IsHeardFrom(o) || StagesDifferFrom(o) || centerMode != o.centerMode || !units.SameAs(o.units)
            || eqOn != o.eqOn || latencyRequests != o.latencyRequests || !SameValue(frontToBack, o.frontToBack)
            || !SameValue(backToFront, o.backToFront) || !SameValue(bassDb, o.bassDb)
            || !SameValue(trebleDb, o.trebleDb) || gateOn != o.gateOn || host != o.host || lfeInput != o.lfeInput)
            return false;
        for (size_t g = 0; g < cs.size(); ++g)
            if (!SameValue(cs[g], o.cs[g]) || !SameValue(ms[g], o.ms[g]))
                return false;
        return true;
    }

    // [any] Weights compare by their bits: NaN (never set) equals itself.
    static bool SameValue(float a, float b) noexcept
    {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    }
};

class CBlockStatePublisher
{
public:
    static constexpr int kSlots = 4;

    // --- control side ---------------------------------------------------------
    // [control] The private copy: the newest version with the edits not yet
    // published (under blockStateMutex).
    SBlockState& Editing() noexcept { return mEditing; }
    const SBlockState& Editing() const noexcept { return mEditing; }
    // [control] Publishes the private copy whole as the next version; never
    // waits.
    void Publish() noexcept { Publish(mEditing); }
    // [control] Publishes `state` (the copy, or a part of it over the newest
    // version) as the next version.
    void Publish(const SBlockState& state) noexcept
    {
        ++mEditing.version;
        mSlots[static_cast<size_t>(mWriting)] = state;
        mSlots[static_cast<size_t>(mWriting)].version = mEditing.version;
        const int back = mShared.exchange(mWriting | kFresh, std::memory_order_acq_rel);
        mWriting = back & kIndex;
    }
    // [host] Construction only, before any reader: every slot holds `initial`.
    void Start(const SBlockState& initial) noexcept
    {
        mEditing = initial;
        mSlots.fill(initial);
    }
    // [any] The oldest version the reader may still read.
    std::uint64_t OldestHeld() const noexcept { return mOldestHeld.load(std::memory_order_acquire); }
    // [any] The version the reader plays.
    std::uint64_t PlayingVersion() const noexcept { return mPlayingVersion.load(std::memory_order_acquire); }
    // [any] A version was published that the reader has not taken yet.
    bool HasFresh() const noexcept { return (mShared.load(std::memory_order_acquire) & kFresh) != 0; }

    // --- reader side ----------------------------------------------------------
    // [audio; control under the gate] Takes the newest published version as
    // the next one (replacing a next one not yet played); null when nothing
    // new was published.
    const SBlockState* TakeNewest() noexcept
    {
        if ((mShared.load(std::memory_order_acquire) & kFresh) == 0)
            return nullptr;
        const int give = mHasNext ? mNext : mSpare;
        const int got = mShared.exchange(give, std::memory_order_acq_rel) & kIndex;
        if (!mHasNext)
            mSpare = -1;
        mNext = got;
        mHasNext = true;
        _UpdateOldest();
        return &mSlots[static_cast<size_t>(mNext)];
    }
    // [audio; control under the gate] The version the blocks play.
    const SBlockState& Playing() const noexcept { return mSlots[static_cast<size_t>(mPlaying)]; }
    // [audio; control under the gate] A room crossfade plays the units of
    // the playing version on beside the next one's: that version counts as
    // held until ReleaseCrossing.
    void HoldCrossing() noexcept
    {
        mCrossing = Playing().version;
        mHoldsCrossing = true;
        _UpdateOldest();
    }
    // [audio; control under the gate] The crossfade has ended.
    void ReleaseCrossing() noexcept
    {
        if (!mHoldsCrossing)
            return;
        mHoldsCrossing = false;
        _UpdateOldest();
    }
    // [audio; control under the gate] A version waits as the next one, and
    // that version.
    bool HasNext() const noexcept { return mHasNext; }
    const SBlockState& Next() const noexcept { return mSlots[static_cast<size_t>(mNext)]; }
    // [audio; control under the gate] The next version now plays; the one it
    // replaced becomes the spare.
    void Promote() noexcept
    {
        if (!mHasNext)
            return;
        mSpare = mPlaying;
        mPlaying = mNext;
        mHasNext = false;
        _UpdateOldest();
        mPlayingVersion.store(Playing().version, std::memory_order_release);
    }

private:
    static constexpr int kIndex = 3;
    static constexpr int kFresh = 4;

    // [audio; control under the gate] OldestHeld from what the reader holds.
    void _UpdateOldest() noexcept
    {
        std::uint64_t oldest = Playing().version;
        if (mHasNext)
            oldest = std::min(oldest, Next().version);
        if (mHoldsCrossing)
            oldest = std::min(oldest, mCrossing);
        mOldestHeld.store(oldest, std::memory_order_release);
    }

    // [control; audio] A slot is written by the control side only while it
    // owns it (mWriting), read by the reader only while it holds it.
    std::array<SBlockState, kSlots> mSlots{};
    SBlockState mEditing{};                        // [control]
    int mWriting = 0;                              // [control]
    std::atomic<int> mShared{1};                   // [any] slot index, kFresh while not taken
    int mPlaying = 2;                              // [audio; control under the gate]
    int mNext = -1;                                // [audio; control under the gate] while mHasNext
    int mSpare = 3;                                // [audio; control under the gate] while !mHasNext
    bool mHasNext = false;                         // [audio; control under the gate]
    bool mHoldsCrossing = false;                   // [audio; control under the gate]
    std::uint64_t mCrossing = 0;                   // [audio; control under the gate] while mHoldsCrossing
    std::atomic<std::uint64_t> mOldestHeld{0};     // [any] written by the reader
    std::atomic<std::uint64_t> mPlayingVersion{0}; // [any] written by the reader
};
