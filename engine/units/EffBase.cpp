/*
 * Holds a unit's owner and sample rate, calls _OnSampleRate only when the rate really changes, and
 * converts between milliseconds and samples at the current rate.
 */
#include "EffBase.h"

#include <cstdint>

CEffBase::CEffBase(CKivoProcessor* owner, int sampleRate) noexcept : mOwner(owner), mSampleRate(sampleRate) {}

CEffBase::~CEffBase() = default;

bool CEffBase::SetSampleRate(int rate)
{
    // The exchange returns the previous rate, so one step both stores the new rate and detects a
    // change.
    const int old = mSampleRate.exchange(rate, std::memory_order_relaxed);
    if (old == rate)
        return true;
    return _OnSampleRate(old);
}

bool CEffBase::_OnSampleRate(int)
{
    return true;
}

int CEffBase::_MsToSamples(float ms) const noexcept
{
    // For example, 48000 Hz and 10 ms give 480.5, which truncates to 480.
    const float v = static_cast<float>(GetSampleRate()) * ms / 1000.0f + 0.5f;
    // Out-of-range results would be undefined in the conversion; saturate.
    if (!(v > -2147483520.0f))
        return v != v ? 0 : INT32_MIN;
    if (v >= 2147483520.0f)
        return INT32_MAX;
    return static_cast<int>(v);
}

float CEffBase::_SamplesToMs(int n) const noexcept
{
    const int rate = GetSampleRate();
    if (rate <= 0)
        return 0.0f;
    // Widened to 64 bits so that n * 1000 cannot overflow int.
    return static_cast<float>(static_cast<std::int64_t>(n) * 1000) / static_cast<float>(rate);
}
