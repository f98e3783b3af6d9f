/*
 * Implements the gain ramps. Swap takes the posted target once per block and either holds, jumps
 * to it, or starts a ramp through the subclass's _OnStart and takes its first step. Advance then
 * steps _OnAdvance once per sample until the ramp reports it has arrived. Cut-shorts posted from
 * other threads are applied on the audio thread by _ApplyPendingCut. CProcessorRamps forwards
 * swaps, rate changes and bypass advances to its ramps.
 */
#include "Fades.h"

#include <cmath>
#include <cstdint>

// Value, target and next all start at 0, so a first Swap starts nothing until SetNext posts
// another target.
CFadeBase::CFadeBase() noexcept : mSampleRate(48000), mNext(0.0f), mDurationMs(15.0f) {}

CFadeBase::CFadeBase(int sampleRate, float value, float durationMs) noexcept
    : mValue(value), mTarget(value), mSampleRate(sampleRate), mNext(value), mDurationMs(durationMs)
{
}

CFadeBase::~CFadeBase() = default;

int CFadeBase::_MsToSamples(float ms) const noexcept
{
    const int rate = GetSampleRate();
    if (rate == 0)
        return 0;
    // The added 0.5 rounds to the nearest sample: 48000 Hz and 15 ms give 720.5, truncated to 720
    // steps.
    const float v = static_cast<float>(rate) * ms / 1000.0f + 0.5f;
    // The negated comparison also catches NaN, which yields 0; values beyond either end of the int
    // range saturate.
    if (!(v > -2147483520.0f))
        return v != v ? 0 : INT32_MIN;
    if (v >= 2147483520.0f)
        return INT32_MAX;
    return static_cast<int>(v);
}

float CFadeBase::_SamplesToMs(int n) const noexcept
{
    const int rate = GetSampleRate();
    if (rate == 0)
        return 0.0f;
    // Widening to 64 bits keeps n * 1000 from overflowing before the division; 720 samples at
    // 48000 Hz give 15 ms.
    return static_cast<float>(static_cast<std::int64_t>(n) * 1000) / static_cast<float>(rate);
}

void CFadeBase::SetSampleRate(int rate) noexcept
{
    // Only a real change cuts the ramp short; setting the same rate again leaves a running ramp
    // alone.
    if (mSampleRate.exchange(rate, std::memory_order_relaxed) != rate)
        CutShort();
}

void CFadeBase::_ApplyPendingCut() noexcept
{
    // The relaxed load skips the exchange on the usual path; the exchange clears the flag, so one
    // cut is applied once.
    if (mCutPending.load(std::memory_order_relaxed) && mCutPending.exchange(false, std::memory_order_acquire))
    {
        mValue = mTarget;
        mRunning = false;
    }
}

bool CFadeBase::Swap() noexcept
{
    _ApplyPendingCut();
    const float next = GetNext();
    // A ramp already on its way to this target keeps going: restarting it at
    // every block would stretch it anew each time, and with blocks shorter
    // than the ramp it would never arrive.
    if (mRunning && next == mTarget)
        return true;
    mTarget = next;
    if (mTarget == mValue)
    {
        mRunning = false;
        return true;
    }
    const int n = _MsToSamples(GetDuration());
    // A zero rate or a zero or negative duration jumps straight to the target.
    if (n <= 0)
    {
        mValue = mTarget;
        mRunning = false;
        return true;
    }
    const bool started = _OnStart(n);
    if (!started)
    {
        // A refused target leaves the value where it is; a ramp still running
        // towards the previous target would now chase one it can never reach.
        mRunning = false;
        return false;
    }
    if (mRunning)
        _OnAdvance();
    return true;
}

bool CFadeBase::_AdvanceSlow(long count) noexcept
{
    _ApplyPendingCut();
    if (!mRunning || count <= 0)
        return false;
    bool running = true;
    // The loop stops at the step that reaches the target, so a count past the ramp's end does no
    // further work.
    for (long i = 0; i < count && running; ++i)
        running = _OnAdvance();
    return running;
}

// ---------------------------------------------------------------- linear

bool CFadeLin::_OnStart(int n) noexcept
{
    // From 1.0 to 0.0 over 720 steps the step is -1/720.
    mStep = (mTarget - mValue) / static_cast<float>(n);
    mRising = mStep > 0.0f;
    mRunning = true;
    return true;
}

bool CFadeLin::_OnAdvance() noexcept
{
    mValue += mStep;
    // Snapping to the target absorbs float overshoot from the repeated additions.
    if ((mRising && mValue >= mTarget) || (!mRising && mValue <= mTarget))
    {
        mValue = mTarget;
        mRunning = false;
    }
    return mRunning;
}

// ---------------------------------------------------------------- logarithmic

bool CFadeLog::_OnStart(int n) noexcept
{
    // Opposite signs are refused; Swap then stops the ramp and the value stays where it is.
    if ((mValue < 0.0f && mTarget > 0.0f) || (mValue > 0.0f && mTarget < 0.0f))
        return false;
    float end = mTarget;
    // A zero end takes the floor with the other end's sign, because a ratio to zero has no finite
    // root.
    if (end == 0.0f)
        end = mValue < 0.0f ? -mFloor : mFloor;
    float start = mValue;
    if (start == 0.0f)
        start = mTarget < 0.0f ? -mFloor : mFloor;
    mFactor = std::pow(end / start, 1.0f / static_cast<float>(n));
    mRising = mTarget > mValue;
    mValue = start;
    mRunning = true;
    return true;
}

bool CFadeLog::_OnAdvance() noexcept
{
    mValue *= mFactor;
    if (mTarget == 0.0f)
    {
        // Zero is never reached by multiplying, so the ramp ends once the magnitude drops below
        // the floor and then sets exactly 0.
        if (std::fabs(mValue) < mFloor)
        {
            mValue = 0.0f;
            mRunning = false;
        }
    }
    else if ((mRising && mValue >= mTarget) || (!mRising && mValue <= mTarget))
    {
        mValue = mTarget;
        mRunning = false;
    }
    return mRunning;
}

// ---------------------------------------------------------------- the processor's set

CProcessorRamps::CProcessorRamps() noexcept : kivoGainFade(48000, 1.0f, 15.0f), volumeFade(48000, 1.0f, 15.0f) {}

void CProcessorRamps::SwapAll() noexcept
{
    for (CFadeLog& f : groupFades)
        f.Swap();
    kivoGainFade.Swap();
    volumeFade.Swap();
}

void CProcessorRamps::SetSampleRate(int rate) noexcept
{
    for (CFadeLog& f : groupFades)
        f.SetSampleRate(rate);
    kivoGainFade.SetSampleRate(rate);
    volumeFade.SetSampleRate(rate);
}

void CProcessorRamps::AdvanceGroupsAndKivo(long n) noexcept
{
    for (CFadeLog& f : groupFades)
        f.Advance(n);
    // volumeFade is not stepped here, so on this path it keeps its value.
    kivoGainFade.Advance(n);
}
