#pragma once
// The rising gain of a linear crossfade over one block, shared by the room
// crossfade (UnitCrossfade.h) and the signal crossfade (SignalCrossfade.h).
// Audio thread: no allocation, no lock.

#include "Channels.h"

#include <cstddef>

// Fills rising[0, n) with the gain of the arriving side after `done` of
// `fadeSamples` samples have played: (done + t + 1) / fadeSamples, 1 from the
// fade's end on.
inline void FillRisingRamp(float* rising, int n, int done, int fadeSamples) noexcept
{
    const std::size_t count = BlockSamples(n);
    const float step = 1.0f / static_cast<float>(fadeSamples);
    for (std::size_t t = 0; t < count; ++t)
    {
        const int played = done + static_cast<int>(t) + 1;
        rising[t] = played >= fadeSamples ? 1.0f : static_cast<float>(played) * step;
    }
}
