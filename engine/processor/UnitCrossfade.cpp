/*
 * Carries a room change's crossfade. Begin stores the set in force, then Split compares it slot by
 * slot with the new set and sorts the units into leaving, arriving and staying parts. Each block
 * after that runs StartSum, then AddToSum or AddScaled per part, then TakeSum. BeginBlock fills
 * the rising gain and its complement once per block, and TakeSum advances the fade and marks the
 * gains stale. Finished reports the fade's end.
 */
#include "UnitCrossfade.h"

#include "CrossfadeRamp.h"

#include <algorithm>
#include <cstring>

bool CUnitCrossfade::SUnitSet::HasGroupUnits() const noexcept
{
    const auto any = [](const std::array<CEffBase*, kNumEffectGroups>& units) {
        return std::any_of(units.begin(), units.end(), [](const CEffBase* u) { return u != nullptr; });
    };
    // A unit counts only while its stage is on.
    return (tapDelaysOn && any(tapDelays)) || (convolutionsOn && any(convolutions));
}

void CUnitCrossfade::Begin(const SUnitSet& from, int fadeSamples) noexcept
{
    mFrom = from;
    mFadeSamples = std::max(fadeSamples, 1);
    mDone = 0;
    mBlockReady = false;
    mTakingOver = true;
    // Stays inactive until Split finds something that crosses.
    mActive = false;
}

bool CUnitCrossfade::Split(const SUnitSet& to) noexcept
{
    mTakingOver = false;
    // A unit plays in a set when its stage runs there.
    const auto playing = [](CEffBase* unit, bool on) { return on ? unit : nullptr; };
    const auto split = [&](CEffBase* before, bool beforeOn, CEffBase* after, bool afterOn, auto pick) {
        CEffBase* const a = playing(before, beforeOn);
        CEffBase* const b = playing(after, afterOn);
        // The same unit in both sets, null in both included, runs once as staying. A unit whose
        // stage goes from on to off gives a non-null a and a null b, so it becomes leaving only.
        if (a == b)
        {
            pick(kStaying) = a;
            return;
        }
        pick(kLeaving) = a;
        pick(kArriving) = b;
    };
    // Cleared first because split writes only the slots of the part it picks.
    mParts = {};
    mCentreTaps = {};
    for (size_t g = 0; g < static_cast<size_t>(kNumEffectGroups); ++g)
    {
        // The centre's own tap delay plays on the direct centre whether the
        // tap-delay stage runs or not.
        if (g == static_cast<size_t>(kGroupC))
            split(mFrom.tapDelays[g], true, to.tapDelays[g], true,
                  [&](Part p) -> CEffBase*& { return mCentreTaps[static_cast<size_t>(p)]; });
        else
            split(mFrom.tapDelays[g], mFrom.tapDelaysOn, to.tapDelays[g], to.tapDelaysOn,
                  [&](Part p) -> CEffBase*& { return mParts[static_cast<size_t>(p)].tapDelays[g]; });
        split(mFrom.convolutions[g], mFrom.convolutionsOn, to.convolutions[g], to.convolutionsOn,
              [&](Part p) -> CEffBase*& { return mParts[static_cast<size_t>(p)].convolutions[g]; });
    }
    split(mFrom.late, mFrom.lateOn, to.late, to.lateOn,
          [&](Part p) -> CEffBase*& { return mParts[static_cast<size_t>(p)].late; });
    // A part holds only units that play: its stages run whatever it holds.
    for (SUnitSet& part : mParts)
    {
        // A part holds only playing units, so its group stages are marked on. Its late stage is on
        // only when a late unit is there.
        part.tapDelaysOn = part.convolutionsOn = true;
        part.lateOn = part.late != nullptr;
    }
    // The crossfade runs a stage if either set ran it.
    mGroupStagesOn = mFrom.tapDelaysOn || mFrom.convolutionsOn || to.tapDelaysOn || to.convolutionsOn;
    mLateOn = mFrom.lateOn || to.lateOn;
    const SUnitSet& leaving = mParts[kLeaving];
    const SUnitSet& arriving = mParts[kArriving];
    // Returns false when every unit stays, so no crossfade runs.
    mActive = leaving.HasGroupUnits() || arriving.HasGroupUnits() || leaving.late != nullptr || arriving.late != nullptr
              || mCentreTaps[kLeaving] != nullptr || mCentreTaps[kArriving] != nullptr;
    return mActive;
}

bool CUnitCrossfade::HasGroupUnit(int group) const noexcept
{
    // An out-of-range group reports no unit.
    if (group < 0 || group >= kNumEffectGroups)
        return false;
    const auto g = static_cast<size_t>(group);
    return std::any_of(mParts.begin(), mParts.end(), [g](const SUnitSet& part) {
        return part.tapDelays[g] != nullptr || part.convolutions[g] != nullptr;
    });
}

void CUnitCrossfade::BeginBlock(int n) noexcept
{
    if (mBlockReady)
        return;
    mBlockReady = true;
    // mFalling is 1 minus mRising, so the leaving and arriving gains always sum to 1.
    FillRisingRamp(mRising.data(), n, mDone, mFadeSamples);
    const size_t count = BlockSamples(n);
    for (size_t t = 0; t < count; ++t)
        mFalling[t] = 1.0f - mRising[t];
}

void CUnitCrossfade::StartSum(int n) noexcept
{
    BeginBlock(n);
    for (size_t k = 0; k < mSum.size(); ++k)
        std::memset(mSum[k].data(), 0, sizeof(float) * BlockSamples(n));
}

void CUnitCrossfade::AddToSum(Part part, const float* const* buffers, int count, int n) noexcept
{
    // Only up to the sum's buffer count are added; null entries are skipped.
    count = std::min(count, static_cast<int>(mSum.size()));
    for (int k = 0; k < count; ++k)
        if (buffers[k] != nullptr)
            AddScaled(part, buffers[k], mSum[static_cast<size_t>(k)].data(), n);
}

void CUnitCrossfade::AddScaled(Part part, const float* source, float* target, int n) const noexcept
{
    const size_t count = BlockSamples(n);
    // The staying part is added at gain 1.
    if (part == kStaying)
    {
        for (size_t t = 0; t < count; ++t)
            target[t] += source[t];
        return;
    }
    const float* gain = part == kArriving ? mRising.data() : mFalling.data();
    for (size_t t = 0; t < count; ++t)
        target[t] += source[t] * gain[t];
}

void CUnitCrossfade::TakeSum(float* const* buffers, int count, int n) noexcept
{
    count = std::min(count, static_cast<int>(mSum.size()));
    for (int k = 0; k < count; ++k)
        if (buffers[k] != nullptr)
            std::memcpy(buffers[k], mSum[static_cast<size_t>(k)].data(), sizeof(float) * BlockSamples(n));
    // Must close each block. The fade moves on by the block, clamped at its length, and the next
    // block's first call recomputes the gains.
    mDone = std::min(mDone + static_cast<int>(BlockSamples(n)), mFadeSamples);
    mBlockReady = false;
}
