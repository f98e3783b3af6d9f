#include "lipc/lipc_meter.h"

#include <algorithm>
#include <cmath>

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
        for (unsigned k = 1; k < frames; ++k)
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
