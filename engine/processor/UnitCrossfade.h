#pragma once
// CUnitCrossfade: a room change crosses over from the units that played to
// the new ones while both play, instead of fading the whole output out and
// in around a take-over at silence.
//
// At the take-over the block splits the slots into three parts: units that
// leave (or whose stage goes off), units that arrive (or whose stage comes
// on) and units that stay. The units that leave stay alive meanwhile: the
// block holds the version they came with until End.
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
// Audio thread only (noexcept, no allocation, no lock), or a thread that no
// block runs beside.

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
    // A take-over begins from `from`, the set in force, over `fadeSamples`.
    void Begin(const SUnitSet& from, int fadeSamples) noexcept;
    // Between Begin and Split: the take-over in progress crosses over.
    bool TakingOver() const noexcept { return mTakingOver; }
    // The take-over ended with `to` in force. Returns whether anything
    // crosses.
    bool Split(const SUnitSet& to) noexcept;
    // Ends the crossfade: its parts play no more.
    void End() noexcept
    {
        mActive = false;
        mTakingOver = false;
    }

    bool Active() const noexcept { return mActive; }
    // The fade has run its length: the units that left may go.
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

private:
    using Block = std::array<float, kMaxBlockSize>;

    SUnitSet mFrom;
    std::array<SUnitSet, kNumParts> mParts{};
    std::array<CEffBase*, kNumParts> mCentreTaps{};
    bool mTakingOver = false;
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
