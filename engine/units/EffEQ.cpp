#include "EffEQ.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace {

// Where a design may place its frequency, as fractions of the rate. A
// second-order design needs 0 < ω < π: at and above half the rate sin ω turns
// negative, α with it, and the poles leave the unit circle; close below it the
// poles crowd z = -1. The ceiling, 0.9 of half the rate, keeps every type
// stable with margin and still places a peak or shelf near the top of the band
// that exists (a broad section cut there keeps most of its effect, where
// bypassing it would drop it). A first-order section without pre-warping is
// stable at any positive corner (|a1| = |ω - 2| / (ω + 2) < 1) and needs no
// ceiling. The floor keeps 1 + a1 + a2 (about ω²) well above the rounding of
// single-precision coefficients, and ω off 0, where both orders have a pole
// on z = 1.
constexpr float kMinFraction = 0.0002f; // 9.6 Hz at 48 kHz
constexpr float kMaxFraction = 0.45f;   // 21.6 kHz at 48 kHz, 3.6 kHz at 8 kHz

float DesignFrequency(float hz, int rate, bool firstOrder) noexcept
{
    const float r = static_cast<float>(rate);
    if (std::isnan(hz))
        return hz; // the design is not finite and keeps the last good filter
    const float lo = kMinFraction * r;
    return firstOrder ? std::max(hz, lo) : std::clamp(hz, lo, kMaxFraction * r);
}

// The stability triangle of 1 + a1 z^-1 + a2 z^-2, on the coefficients as they
// are stored: both poles strictly inside the unit circle.
bool StableSecondOrder(float a1, float a2) noexcept { return std::abs(a2) < 1.0f && std::abs(a1) < 1.0f + a2; }

} // namespace

CEffIIR::CEffIIR(CKivoProcessor* owner, int sampleRate, int type) : CEffBase(owner, sampleRate), mType(type)
{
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
    _Design();
}

void CEffIIR::SetGainInBlock(float gainDb) noexcept
{
    mGain = gainDb;
    _Design();
}

void CEffIIR::_Design() noexcept
{
    const int rate = GetSampleRate();
    if (mType == kOff)
    {
        mOrder.store(0, std::memory_order_relaxed);
        return;
    }
    if (mType < kOff || mType > kNotch || rate <= 0)
        return;

    const bool firstOrder = mType == kLowPass1 || mType == kHighPass1;
    if (!firstOrder && !(mQ > 0.0f))
        return; // a negative Q puts the poles outside the unit circle
    const float w = DesignFrequency(mFrequency, rate, firstOrder) * 6.28318f / static_cast<float>(rate);
    if (firstOrder)
    {
        const float b0 = mType == kLowPass1 ? w / (w + 2.0f) : 2.0f / (w + 2.0f);
        const float b1 = mType == kLowPass1 ? w / (w + 2.0f) : -2.0f / (w + 2.0f);
        const float a1 = (w - 2.0f) / (w + 2.0f);
        if (!std::isfinite(b0) || !std::isfinite(b1) || !(std::abs(a1) < 1.0f))
            return;
        mCoef1[0].store(b0, std::memory_order_relaxed);
        mCoef1[1].store(b1, std::memory_order_relaxed);
        mCoef1[2].store(a1, std::memory_order_relaxed);
        for (auto& c : mCoef2)
            c.store(0.0f, std::memory_order_relaxed);
        mOrder.store(1, std::memory_order_release);
        return;
    }

    const double sn = std::sin(static_cast<double>(w));
    const double cs = std::cos(static_cast<double>(w));
    const bool shelf = mType == kLowShelf || mType == kHighShelf;
    const float alpha = shelf ? static_cast<float>((1.0 / mQ) * (sn / 2.0)) : static_cast<float>(sn / (2.0 * mQ));
    const float A = static_cast<float>(std::pow(10.0, mGain / 40.0));
    const double a = alpha;
    const double gA = A;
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
    const float c[5] = {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
                        static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
    for (float v : c)
        if (!std::isfinite(v))
            return;
    if (!StableSecondOrder(c[3], c[4]))
        return;
    for (int i = 0; i < 5; ++i)
        mCoef2[i].store(c[i], std::memory_order_relaxed);
    for (auto& k : mCoef1)
        k.store(0.0f, std::memory_order_relaxed);
    mOrder.store(2, std::memory_order_release);
}

namespace {

// K channels in one loop: each channel's recursion is a chain of dependent
// operations, so running up to four side by side keeps the processor busy
// where one alone waits on it. Every channel sees exactly its own
// operations in its own order, so the output is that of one channel at a
// time, bit for bit.
template <int K>
void FirstOrder(const float* const* x, float* const* y, float (*state)[3], int n, float b0, float b1,
                float a1) noexcept
{
    float w[K], w1[K];
    for (int k = 0; k < K; ++k)
    {
        w[k] = state[k][0];
        w1[k] = state[k][1];
    }
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < K; ++k)
        {
            w[k] = x[k][i] - a1 * w1[k];
            y[k][i] = b0 * w[k] + b1 * w1[k];
            w1[k] = w[k];
        }
    for (int k = 0; k < K; ++k)
    {
        state[k][0] = w[k];
        state[k][1] = w1[k];
    }
}

template <int K>
void SecondOrder(const float* const* x, float* const* y, float (*state)[3], int n, const float* coef) noexcept
{
    const float b0 = coef[0], b1 = coef[1], b2 = coef[2], a1 = coef[3], a2 = coef[4];
    float w[K], w1[K], w2[K];
    for (int k = 0; k < K; ++k)
    {
        w[k] = state[k][0];
        w1[k] = state[k][1];
        w2[k] = state[k][2];
    }
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < K; ++k)
        {
            w[k] = x[k][i] - a1 * w1[k] - a2 * w2[k];
            y[k][i] = b0 * w[k] + b1 * w1[k] + b2 * w2[k];
            w2[k] = w1[k];
            w1[k] = w[k];
        }
    for (int k = 0; k < K; ++k)
    {
        state[k][0] = w[k];
        state[k][1] = w1[k];
        state[k][2] = w2[k];
    }
}

// True when the channels can share a loop: one channel's output never
// overlaps another channel's input (a channel's own output may be its input).
bool Independent(const float* const* x, float* const* y, int count, int n) noexcept
{
    const auto bytes = static_cast<std::uintptr_t>(n) * sizeof(float);
    for (int a = 0; a < count; ++a)
        for (int b = 0; b < count; ++b)
        {
            const auto ya = reinterpret_cast<std::uintptr_t>(y[a]);
            const auto xb = reinterpret_cast<std::uintptr_t>(x[b]);
            if (a != b && ya < xb + bytes && xb < ya + bytes)
                return false;
        }
    return true;
}

} // namespace

bool CEffIIR::_FollowCoefficients(const float* coef) noexcept
{
    // A second-order design that changes glides there over kGlideMs: every
    // set on the straight line between two stable designs is stable (the
    // stability triangle of a1, a2 is convex), and the response moves
    // without a step. The first block takes its design as it is.
    if (!mGlideValid)
    {
        std::copy(coef, coef + 5, mGlideTo);
        mGlidePosition = mGlideLength = 0;
        mGlideValid = true;
        return false;
    }
    if (!std::equal(coef, coef + 5, mGlideTo))
    {
        float from[5];
        _GlideAt(mGlidePosition, from);
        std::copy(from, from + 5, mGlideFrom);
        std::copy(coef, coef + 5, mGlideTo);
        mGlidePosition = 0;
        mGlideLength = std::max(1, static_cast<int>(static_cast<float>(GetSampleRate()) * kGlideMs / 1000.0f));
    }
    return mGlidePosition < mGlideLength;
}

void CEffIIR::_GlideAt(int position, float* coef) const noexcept
{
    const float t =
        mGlideLength > 0 ? std::min(1.0f, static_cast<float>(position) / static_cast<float>(mGlideLength)) : 1.0f;
    for (int i = 0; i < 5; ++i)
        coef[i] = mGlideFrom[i] + (mGlideTo[i] - mGlideFrom[i]) * t;
}

void CEffIIR::_GlideBlock(const float* const* x, float* const* y, const int* index, int count, int n) noexcept
{
    // One channel after the other (as with aliased channels), the design
    // moving by one step per sample.
    for (int j = 0; j < count; ++j)
    {
        float* st = mState[index[j]];
        float w1 = st[1];
        float w2 = st[2];
        float w = st[0];
        for (int i = 0; i < n; ++i)
        {
            float c[5];
            _GlideAt(mGlidePosition + i + 1, c);
            w = x[j][i] - c[3] * w1 - c[4] * w2;
            y[j][i] = c[0] * w + c[1] * w1 + c[2] * w2;
            w2 = w1;
            w1 = w;
        }
        st[0] = w;
        st[1] = w1;
        st[2] = w2;
    }
    mGlidePosition = std::min(mGlideLength, mGlidePosition + n);
}

void CEffIIR::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    const int order = mOrder.load(std::memory_order_acquire);
    if (order == 0 || numSamples <= 0 || in == nullptr || out == nullptr)
        return;
    const int channels = std::min({numIn, numOut, kMaxChannels});
    float coef[5];
    if (order == 1)
        for (int i = 0; i < 3; ++i)
            coef[i] = mCoef1[i].load(std::memory_order_relaxed);
    else
        for (int i = 0; i < 5; ++i)
            coef[i] = mCoef2[i].load(std::memory_order_relaxed);
    const bool glide = order == 2 && _FollowCoefficients(coef);

    // The channels with buffers, in order, with their states.
    const float* x[kMaxChannels];
    float* y[kMaxChannels];
    int index[kMaxChannels];
    int count = 0;
    for (int c = 0; c < channels; ++c)
        if (in[c] != nullptr && out[c] != nullptr)
        {
            x[count] = in[c];
            y[count] = out[c];
            index[count++] = c;
        }
    if (glide)
    {
        _GlideBlock(x, y, index, count, numSamples);
        return;
    }
    const bool together = Independent(x, y, count, numSamples);
    for (int first = 0; first < count;)
    {
        const int k = together ? std::min(4, count - first) : 1;
        // The states of the group, gathered and put back (the group's
        // channels need not be adjacent).
        float state[4][3];
        for (int j = 0; j < k; ++j)
            std::copy(mState[index[first + j]], mState[index[first + j]] + 3, state[j]);
        const float* const* gx = x + first;
        float* const* gy = y + first;
        if (order == 1)
        {
            switch (k)
            {
            case 4: FirstOrder<4>(gx, gy, state, numSamples, coef[0], coef[1], coef[2]); break;
            case 3: FirstOrder<3>(gx, gy, state, numSamples, coef[0], coef[1], coef[2]); break;
            case 2: FirstOrder<2>(gx, gy, state, numSamples, coef[0], coef[1], coef[2]); break;
            default: FirstOrder<1>(gx, gy, state, numSamples, coef[0], coef[1], coef[2]); break;
            }
        }
        else
        {
            switch (k)
            {
            case 4: SecondOrder<4>(gx, gy, state, numSamples, coef); break;
            case 3: SecondOrder<3>(gx, gy, state, numSamples, coef); break;
            case 2: SecondOrder<2>(gx, gy, state, numSamples, coef); break;
            default: SecondOrder<1>(gx, gy, state, numSamples, coef); break;
            }
        }
        for (int j = 0; j < k; ++j)
        {
            // First order keeps the third state value as it was.
            const int c = index[first + j];
            mState[c][0] = state[j][0];
            mState[c][1] = state[j][1];
            if (order == 2)
                mState[c][2] = state[j][2];
        }
        first += k;
    }
}

void CEffIIR::Reset() noexcept
{
    for (auto& ch : mState)
        ch[0] = ch[1] = ch[2] = 0.0f;
}
