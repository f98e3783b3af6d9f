#pragma once
// CUnitCrossfade: a room change crosses over from the units that played to
// the new ones while both play, instead of fading the whole output out and
// in around a take-over at silence.
//
// At the take-over the block keeps the units it would retire (Keep) and
// splits the slots into three parts: units that leave (or whose stage goes
// off), units that arrive (or whose stage comes on) and units that stay.
// For one fade the block runs each part into the effect buffers by itself
// and sums them here, the leaving part under a falling gain, the arriving
// part under a rising one and the staying part as it is.
//
// The gains are equal-gain (they sum to 1): the old and new units hear the
// same input, so over one fade their outputs are largely coherent (a held
// tone through two rooms is two sines of one frequency), and an equal-gain
// mix never goes above the louder of the two. A unit that stays runs once,
// at gain 1, which is right only because the two gains sum to 1; under an
// equal-power law it would rise by up to 3 dB mid-fade.
//
// Audio thread only (noexcept, no allocation, no lock), except Release.

#include "Channels.h"
#include "EffBase.h"
#include "EffectBuffers.h"

#include <array>

class CUnitCrossfade
{
public:
    // What plays: the units of the tap-delay, convolution and late stages,
    // and which of the stages run.
    struct SUnitSet
    {
        std::array<CEffBase*, kNumEffectGroups> tapDelays{};
        std::array<CEffBase*, kNumEffectGroups> convolutions{};
        CEffBase* late = nullptr;
        bool tapDelaysOn = false;
        bool convolutionsOn = false;
        bool lateOn = false;

        // Some tap-delay or convolution unit runs.
        bool HasGroupUnits() const noexcept;
    };
    enum Part
    {
        kLeaving,
        kArriving,
        kStaying,
        kNumParts
    };
    // Units one take-over can keep: every tap-delay, convolution and late slot.
    static constexpr int kMaxKept = 2 * kNumEffectGroups + 1;

    // A take-over begins from `from`, the set in force, over `fadeSamples`.
    void Begin(const SUnitSet& from, int fadeSamples) noexcept;
    // Between Begin and Split: the take-over hands the units it empties or
    // replaces here instead of retiring them (false: no room; the caller
    // retires it as before).
    bool Keeping() const noexcept { return mKeeping; }
    bool Keep(CEffBase* unit) noexcept;
    // The take-over ended with `to` in force. Returns whether anything
    // crosses (else the kept units are only waiting to retire).
    bool Split(const SUnitSet& to) noexcept;

    // A unit taken out of its slot by a control thread (under the processor
    // lock) plays in no part from here on.
    void Forget(const CEffBase* unit) noexcept;

    bool Active() const noexcept { return mActive; }
    // The fade has run its length: the kept units may retire.
    bool Finished() const noexcept { return mActive && mDone >= mFadeSamples; }
    // Some part has a tap-delay or convolution unit in `group`.
    bool HasGroupUnit(int group) const noexcept;
    // A part's units of the group stages (the centre's tap delay apart).
    const SUnitSet& PartSet(Part part) const noexcept { return mParts[static_cast<size_t>(part)]; }
    // A part's tap delay of the centre group, which centre mode 2 plays on
    // the direct centre.
    CEffBase* CentreTaps(Part part) const noexcept { return mCentreTaps[static_cast<size_t>(part)]; }
    // Which stages any part had on (the crossfade's stages run if either set
    // ran them).
    bool GroupStagesOn() const noexcept { return mGroupStagesOn; }
    bool LateOn() const noexcept { return mLateOn; }

    // One block of n samples: the gains of this block's samples (once per
    // block; the first caller in the block computes them).
    void BeginBlock(int n) noexcept;
    // The sum starts empty (BeginBlock included).
    void StartSum(int n) noexcept;
    // Adds `count` buffers, scaled by the part's gain, to the sum.
    void AddToSum(Part part, const float* const* buffers, int count, int n) noexcept;
    // Adds one buffer, scaled by the part's gain, to `target`.
    void AddScaled(Part part, const float* source, float* target, int n) const noexcept;
    // Scratch space of one block, for a unit run apart from the sum.
    float* Scratch() noexcept { return mScratch.data(); }
    // Copies the sum into `buffers` and moves the fade on by the block.
    void TakeSum(float* const* buffers, int count, int n) noexcept;

    // Ends the crossfade: `retire` (bool(CEffBase*)) takes each kept unit;
    // one it refuses stays kept for a later call. Returns whether none is
    // left. Any thread that no block runs beside, or the audio thread.
    template <typename Retire>
    bool Release(Retire&& retire) noexcept
    {
        mActive = false;
        mKeeping = false;
        int left = 0;
        for (int k = 0; k < mKeptCount; ++k)
        {
            CEffBase* unit = mKept[static_cast<size_t>(k)];
            if (!retire(unit))
                mKept[static_cast<size_t>(left++)] = unit;
        }
        mKeptCount = left;
        return left == 0;
    }
    int KeptCount() const noexcept { return mKeptCount; }

private:
    using Block = std::array<float, kMaxBlockSize>;

    SUnitSet mFrom;
    std::array<SUnitSet, kNumParts> mParts{};
    std::array<CEffBase*, kNumParts> mCentreTaps{};
    std::array<CEffBase*, kMaxKept> mKept{};
    int mKeptCount = 0;
    bool mKeeping = false;
    bool mActive = false;
    bool mGroupStagesOn = false;
    bool mLateOn = false;
    int mFadeSamples = 1;
    int mDone = 0;            // samples of the fade played
    bool mBlockReady = false; // the gains hold the block in progress
    std::array<Block, kNumGroupBuffers> mSum{};
    Block mRising{};  // the arriving part's gain per sample of the block
    Block mFalling{}; // the leaving part's
    Block mScratch{};
};
