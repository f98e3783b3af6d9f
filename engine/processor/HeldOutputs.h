#pragma once
// CHeldOutputs: what each output channel held at the end of the last block,
// so that a block that cannot run its chain (the processor lock was taken)
// ramps down from there instead of cutting to silence.
//
// Audio thread only: a fixed array, no allocation.

#include <algorithm>
#include <array>

template <int MaxChannels>
class CHeldOutputs
{
public:
    // The block ended with `channels` output channels (null: silent).
    void Remember(const float* const* channels, int count, int n) noexcept
    {
        mLast.fill(0.0f);
        if (n < 1)
            return;
        for (int c = 0; c < std::min(count, MaxChannels); ++c)
            if (const float* x = channels[c])
                mLast[static_cast<size_t>(c)] = x[n - 1];
    }
    void Clear() noexcept { mLast.fill(0.0f); }

    // Writes each channel as a straight line from the sample it last held
    // down to exactly 0 at the block's last sample: continuous at both ends,
    // since the next block fades in from silence. Channels beyond the array
    // are cleared. Leaves the channels remembered as silent. Channels below
    // `first` are left as they are.
    void RampDown(float* const* channels, int count, int n, int first = 0) noexcept
    {
        const float inverse = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
        for (int c = std::max(first, 0); c < count; ++c)
        {
            float* x = channels[c];
            if (x == nullptr)
                continue;
            const float from = c < MaxChannels ? mLast[static_cast<size_t>(c)] : 0.0f;
            for (int t = 0; t < n; ++t)
                x[t] = from * static_cast<float>(n - 1 - t) * inverse;
        }
        mLast.fill(0.0f);
    }

private:
    std::array<float, MaxChannels> mLast{};
};
