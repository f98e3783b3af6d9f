/*
 * Holds one rising gain per block. It is computed by the first Mix, Scale or AddScaled call in the
 * block and reused by every later call in that block. EndBlock then moves the fade on by the block
 * and marks the gains stale. Start begins a fade, or turns round one that is already running.
 */
#include "SignalCrossfade.h"

#include "CrossfadeRamp.h"

#include <algorithm>

void CSignalCrossfade::Start(int fadeSamples) noexcept
{
    const int length = std::max(fadeSamples, 1);
    // Turned round mid-way, the new rising gain starts where the falling
    // one stood (the length may differ after a rate change: scaled).
    const int done = mActive ? std::clamp(mFadeSamples - mDone, 0, mFadeSamples) : 0;
    // The long long product keeps done times length from overflowing int. For example, with 240 of
    // 960 samples played, done is 720, and at a new length of 1920 the fade resumes at 720 x 1920
    // / 960 = 1440.
    mDone = mActive ? static_cast<int>(static_cast<long long>(done) * length / std::max(mFadeSamples, 1)) : 0;
    mFadeSamples = length;
    mActive = true;
    // Forces the next call in this block to recompute the gains from the new position.
    mBlockReady = false;
}

void CSignalCrossfade::_Gains(int n) noexcept
{
    // Later calls in the same block reuse the gains made from the first call's n.
    if (mBlockReady)
        return;
    mBlockReady = true;
    FillRisingRamp(mRising.data(), n, mDone, mFadeSamples);
}

void CSignalCrossfade::Mix(const float* from, const float* to, float* out, int n) noexcept
{
    _Gains(n);
    const size_t count = BlockSamples(n);
    for (size_t t = 0; t < count; ++t)
    {
        const float g = mRising[t];
        out[t] = from[t] * (1.0f - g) + to[t] * g;
    }
}

void CSignalCrossfade::Scale(bool arriving, float* x, int n) noexcept
{
    _Gains(n);
    const size_t count = BlockSamples(n);
    for (size_t t = 0; t < count; ++t)
        x[t] *= arriving ? mRising[t] : 1.0f - mRising[t];
}

void CSignalCrossfade::AddScaled(bool arriving, const float* source, float* target, int n) noexcept
{
    _Gains(n);
    const size_t count = BlockSamples(n);
    for (size_t t = 0; t < count; ++t)
        target[t] += source[t] * (arriving ? mRising[t] : 1.0f - mRising[t]);
}

void CSignalCrossfade::EndBlock(int n) noexcept
{
    mBlockReady = false;
    if (!mActive)
        return;
    // Clamped at the length, so a block that overshoots ends the fade exactly and Active turns
    // false.
    mDone = std::min(mDone + static_cast<int>(BlockSamples(n)), mFadeSamples);
    if (mDone >= mFadeSamples)
        mActive = false;
}
