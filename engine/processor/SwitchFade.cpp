#include "SwitchFade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void CSwitchFade::SetSampleRate(int rate) noexcept
{
    mFadeSamples = std::max(1, static_cast<int>(static_cast<float>(std::max(rate, 1)) * kFadeMs / 1000.0f));
    mStep = 1.0f / static_cast<float>(mFadeSamples);
}

bool CSwitchFade::BeginBlock(bool fresh, bool pendingUnits, bool muted) noexcept
{
    mOutForUnits = false;
    // The epoch before the count: a hold whose epoch is seen is counted.
    mBlockEpoch = mHoldEpoch.load();
    const bool held = IsHeld();
    mBlockHeld = held;
    if (fresh)
    {
        // Nothing played before this block: it starts where it should be.
        mTarget = (held || muted) ? 0.0f : 1.0f;
        mGain = mTarget;
        return true;
    }
    // Pending units take over at a block that starts silent; until then the
    // units in force fade out.
    const bool promote = pendingUnits && mGain <= 0.0f;
    mOutForUnits = pendingUnits && !promote;
    mTarget = (held || muted || (pendingUnits && !promote)) ? 0.0f : 1.0f;
    return promote;
}

void CSwitchFade::Apply(float* const* channels, int count, int n) noexcept
{
    if (n < 1 || (mGain == mTarget && mGain == 1.0f))
        return;
    if (mGain == mTarget && mGain <= 0.0f)
    {
        for (int c = 0; c < count; ++c)
            if (channels[c] != nullptr)
                std::memset(channels[c], 0, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    const float step = mTarget > mGain ? mStep : -mStep;
    // A sum of steps lands a hair off the target: within a fraction of a
    // step it is the target, so that a fade that ends with a block has ended
    // (else the next block would spend itself on the last hair, silent).
    const float snap = 0.25f * mStep;
    auto next = [&](float g) {
        const float x = g + step;
        if (std::fabs(x - mTarget) < snap)
            return mTarget;
        return step > 0.0f ? std::min(x, mTarget) : std::max(x, mTarget);
    };
    for (int c = 0; c < count; ++c)
    {
        float* x = channels[c];
        if (x == nullptr)
            continue;
        float g = mGain;
        for (int t = 0; t < n; ++t)
        {
            g = next(g);
            x[t] *= g;
        }
    }
    // The same steps once more for the envelope itself (no channel at all
    // moves it too).
    float g = mGain;
    for (int t = 0; t < n && g != mTarget; ++t)
        g = next(g);
    mGain = g;
}

int CSwitchFade::SamplesToSilence(int limit) const noexcept
{
    // Apply's steps towards 0, its snap included.
    const float snap = 0.25f * mStep;
    float g = mGain;
    for (int t = 0; t < limit; ++t)
    {
        if (g <= 0.0f)
            return t;
        const float x = g - mStep;
        g = std::fabs(x) < snap ? 0.0f : std::max(x, 0.0f);
    }
    return g <= 0.0f ? limit : limit + 1;
}

void CSwitchFade::EndBlock(bool silent) noexcept
{
    if (mBlockHeld && (silent || mGain <= 0.0f))
        mSilentEpoch.store(mBlockEpoch);
}

void CSwitchFade::Silence() noexcept
{
    mGain = 0.0f;
    mTarget = 0.0f;
}
