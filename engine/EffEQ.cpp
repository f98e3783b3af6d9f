/*
 * Applies one first- or second-order IIR filter to up to kMaxChannels channels, keeping separate
 * state for each channel. SetParameters, SetType and a sample-rate change recompute the
 * coefficients in Calc under mLock. Calc stores them in atomics and then publishes the order with
 * release. ProcessBlock reads the order with acquire and runs the matching recursion. Reset clears
 * the per-channel history.
 */
#include "EffEQ.h"

#include <algorithm>
#include <cmath>
#include <mutex>

CEffIIR::CEffIIR(CKivoProcessor* owner, int sampleRate, int type) : CEffBase(owner, sampleRate), mType(type)
{
    // Both coefficient sets start at zero before the first Calc.
    for (auto& c : mCoef1)
        c.store(0.0f, std::memory_order_relaxed);
    for (auto& c : mCoef2)
        c.store(0.0f, std::memory_order_relaxed);
    Calc();
}

void CEffIIR::SetParameters(float frequency, float gainDb, float q)
{
    std::scoped_lock lock(mLock);
    mFrequency = frequency;
    mGain = gainDb;
    mQ = q;
    Calc();
}

void CEffIIR::SetType(int type)
{
    std::scoped_lock lock(mLock);
    mType = type;
    Calc();
}

bool CEffIIR::_OnSampleRate(int)
{
    Calc();
    return true;
}

void CEffIIR::Calc()
{
    std::scoped_lock lock(mLock);
    const int rate = GetSampleRate();
    if (mType == kOff)
    {
        // Order 0 makes ProcessBlock return without writing the output.
        mOrder.store(0, std::memory_order_relaxed);
        return;
    }
    // An unknown type or an unset rate keeps the previous coefficients.
    if (mType < kOff || mType > kNotch || rate <= 0)
        return;

    // w is the angular frequency, 2π f / rate. For example, 1000 Hz at 48000 Hz gives w ≈ 0.1309.
    const float w = mFrequency * 6.28318f / static_cast<float>(rate);
    if (mType == kLowPass1 || mType == kHighPass1)
    {
        // This is a bilinear one-pole filter. For w = 0.1309, the low-pass has b0 = b1 ≈ 0.0614
        // and a1 ≈ -0.8771, so the gain at 0 Hz is 0.1229 / 0.1229 = 1.
        const float b0 = mType == kLowPass1 ? w / (w + 2.0f) : 2.0f / (w + 2.0f);
        const float b1 = mType == kLowPass1 ? w / (w + 2.0f) : -2.0f / (w + 2.0f);
        const float a1 = (w - 2.0f) / (w + 2.0f);
        // A non-finite result, for example w = -2, keeps the old coefficients.
        if (!std::isfinite(b0) || !std::isfinite(b1) || !std::isfinite(a1))
            return;
        mCoef1[0].store(b0, std::memory_order_relaxed);
        mCoef1[1].store(b1, std::memory_order_relaxed);
        mCoef1[2].store(a1, std::memory_order_relaxed);
        // Clearing the other coefficient set keeps only the active order non-zero.
        for (auto& c : mCoef2)
            c.store(0.0f, std::memory_order_relaxed);
        mOrder.store(1, std::memory_order_release);
        return;
    }

    const double sn = std::sin(static_cast<double>(w));
    const double cs = std::cos(static_cast<double>(w));
    const bool shelf = mType == kLowShelf || mType == kHighShelf;
    const float alpha = shelf ? static_cast<float>((1.0 / mQ) * (sn / 2.0)) : static_cast<float>(sn / (2.0 * mQ));
    // A is the square root of the linear gain, so 6 dB gives 10^0.15 ≈ 1.413.
    const float A = static_cast<float>(std::pow(10.0, mGain / 40.0));
    const double a = alpha;
    const double gA = A;
    // s is used only by the two shelves.
    const double s = 2.0 * std::sqrt(gA) * a;

    double b0 = 0, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (mType)
    {
    case kLowPass:
        b0 = (1.0 - cs) / 2.0;
        b1 = 1.0 - cs;
        b2 = (1.0 - cs) / 2.0;
        a0 = 1.0 + a;
        a1 = -2.0 * cs;
        a2 = 1.0 - a;
        break;
    case kHighPass:
        b0 = (1.0 + cs) / 2.0;
        b1 = -(1.0 + cs);
        b2 = (1.0 + cs) / 2.0;
        a0 = 1.0 + a;
        a1 = -2.0 * cs;
        a2 = 1.0 - a;
        break;
    case kLowShelf:
        b0 = gA * ((gA + 1) - (gA - 1) * cs + s);
        b1 = 2 * gA * ((gA - 1) - (gA + 1) * cs);
        b2 = gA * ((gA + 1) - (gA - 1) * cs - s);
        a0 = (gA + 1) + (gA - 1) * cs + s;
        a1 = -2 * ((gA - 1) + (gA + 1) * cs);
        a2 = (gA + 1) + (gA - 1) * cs - s;
        break;
    case kHighShelf:
        b0 = gA * ((gA + 1) + (gA - 1) * cs + s);
        b1 = -2 * gA * ((gA - 1) + (gA + 1) * cs);
        b2 = gA * ((gA + 1) + (gA - 1) * cs - s);
        a0 = (gA + 1) - (gA - 1) * cs + s;
        a1 = 2 * ((gA - 1) - (gA + 1) * cs);
        a2 = (gA + 1) - (gA - 1) * cs - s;
        break;
    case kPeaking:
        b0 = 1 + a * gA;
        b1 = -2 * cs;
        b2 = 1 - a * gA;
        a0 = 1 + a / gA;
        a1 = -2 * cs;
        a2 = 1 - a / gA;
        break;
    case kNotch:
        b0 = 1;
        b1 = -2 * cs;
        b2 = 1;
        a0 = 1 + a;
        a1 = -2 * cs;
        a2 = 1 - a;
        break;
    default:
        return;
    }
    // Dividing by a0 stores the filter with a leading denominator coefficient of 1.
    const float c[5] = {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
                        static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
    for (float v : c)
        if (!std::isfinite(v))
            return;
    for (int i = 0; i < 5; ++i)
        mCoef2[i].store(c[i], std::memory_order_relaxed);
    for (auto& k : mCoef1)
        k.store(0.0f, std::memory_order_relaxed);
    mOrder.store(2, std::memory_order_release);
}

void CEffIIR::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    const int order = mOrder.load(std::memory_order_acquire);
    if (order == 0 || numSamples <= 0 || in == nullptr || out == nullptr)
        return;
    // Channels beyond the shorter side, or beyond kMaxChannels, are left untouched.
    const int channels = std::min({numIn, numOut, kMaxChannels});
    if (order == 1)
    {
        const float b0 = mCoef1[0].load(std::memory_order_relaxed);
        const float b1 = mCoef1[1].load(std::memory_order_relaxed);
        const float a1 = mCoef1[2].load(std::memory_order_relaxed);
        for (int c = 0; c < channels; ++c)
        {
            const float* x = in[c];
            float* y = out[c];
            // A null channel is skipped, and its state is kept.
            if (x == nullptr || y == nullptr)
                continue;
            float w1 = mState[c][1];
            float w = mState[c][0];
            for (int i = 0; i < numSamples; ++i)
            {
                // Direct form II. Reading x[i] before writing y[i] lets the input and output be
                // the same buffer.
                w = x[i] - a1 * w1;
                y[i] = b0 * w + b1 * w1;
                w1 = w;
            }
            mState[c][0] = w;
            mState[c][1] = w1;
        }
        return;
    }
    const float b0 = mCoef2[0].load(std::memory_order_relaxed);
    const float b1 = mCoef2[1].load(std::memory_order_relaxed);
    const float b2 = mCoef2[2].load(std::memory_order_relaxed);
    const float a1 = mCoef2[3].load(std::memory_order_relaxed);
    const float a2 = mCoef2[4].load(std::memory_order_relaxed);
    for (int c = 0; c < channels; ++c)
    {
        const float* x = in[c];
        float* y = out[c];
        if (x == nullptr || y == nullptr)
            continue;
        // The second-order path uses all three state slots. The first-order path uses slots 0 and
        // 1 of the same array, so state carries over when the order changes.
        float w = mState[c][0];
        float w1 = mState[c][1];
        float w2 = mState[c][2];
        for (int i = 0; i < numSamples; ++i)
        {
            w = x[i] - a1 * w1 - a2 * w2;
            y[i] = b0 * w + b1 * w1 + b2 * w2;
            w2 = w1;
            w1 = w;
        }
        mState[c][0] = w;
        mState[c][1] = w1;
        mState[c][2] = w2;
    }
}

void CEffIIR::Reset() noexcept
{
    for (auto& ch : mState)
        ch[0] = ch[1] = ch[2] = 0.0f;
}
