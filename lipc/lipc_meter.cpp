#include "lipc/lipc_meter.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace LIPC {

void computeVU_peak(const float* const* channels, unsigned channelCount, unsigned frames, float* out,
                    unsigned outCount) noexcept
{
    const unsigned measured = frames == 0 ? 0u : std::min(channelCount, outCount);
    for (unsigned c = 0; c < measured; ++c)
    {
        const float* x = channels[c];
        if (x == nullptr)
        {
            out[c] = 0.0f;
            continue;
        }
        float lo = x[0];
        float hi = x[0];
        unsigned k = 1;
#if defined(__SSE__) || defined(__x86_64__)
        // Four lanes, each from x[0] on, combined at the end: each lane keeps
        // the scalar rule (a NaN sample is passed over, a NaN x[0] stays) and
        // an extreme is exact, so only the sign of a zero can differ, which
        // the magnitudes below drop.
        __m128 lo4 = _mm_set1_ps(x[0]);
        __m128 hi4 = lo4;
        for (; k + 4 <= frames; k += 4)
        {
            const __m128 v = _mm_loadu_ps(x + k);
            lo4 = _mm_min_ps(v, lo4); // v < lo ? v : lo, as std::min(lo, v)
            hi4 = _mm_max_ps(v, hi4); // v > hi ? v : hi, as std::max(hi, v)
        }
        float l[4], h[4];
        _mm_storeu_ps(l, lo4);
        _mm_storeu_ps(h, hi4);
        for (int j = 0; j < 4; ++j)
        {
            lo = std::min(lo, l[j]);
            hi = std::max(hi, h[j]);
        }
#endif
        for (; k < frames; ++k)
        {
            lo = std::min(lo, x[k]);
            hi = std::max(hi, x[k]);
        }
        out[c] = std::max(std::fabs(lo), std::fabs(hi));
    }
    for (unsigned c = measured; c < outCount; ++c)
        out[c] = 0.0f;
}

void computeVU_RMS(const float* const* channels, unsigned channelCount, unsigned frames, float* out,
                   unsigned outCount) noexcept
{
    const unsigned measured = frames == 0 ? 0u : std::min(channelCount, outCount);
    for (unsigned c = 0; c < measured; ++c)
    {
        const float* x = channels[c];
        float sum = 0.0f;
        if (x != nullptr)
            for (unsigned k = 0; k < frames; ++k)
                sum += x[k] * x[k];
        out[c] = 10.0f * std::log10(sum / static_cast<float>(frames));
    }
    for (unsigned c = measured; c < outCount; ++c)
        out[c] = -144.0f;
}

void undenormalizeBuffer(float* const* channels, unsigned channelCount, unsigned frames) noexcept
{
    // volatile keeps the two additions apart: folded into one they would add
    // nothing at all to most samples.
    constexpr float kUp = 0x1p-103f;
    constexpr float kDown = -9.607615e-26f;
    for (unsigned c = 0; c < channelCount; ++c)
    {
        float* x = channels[c];
        if (x == nullptr)
            continue;
        for (unsigned k = 0; k < frames; ++k)
        {
            volatile float t = x[k] + kUp;
            x[k] = t + kDown;
        }
    }
}

} // namespace LIPC
