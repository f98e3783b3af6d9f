#pragma once
// What the plug-in sends into the session each block, delayed by the
// host-side latency: sixteen channel delayers into sixteen send buffers, and
// a ring that delays the eleven per-block parameters by the same number of
// whole blocks.
//
// Sizes: the delayers and the ring are reserved by Prepare (not the audio
// thread) for the largest send delay there can be (PluginLatency::
// kMaxSendDelay) at the prepared block size; the send buffers hold 4096
// samples, the longest block the processor runs. SetDelay and Process never
// allocate: a delay or a ring beyond what was reserved is cut to it, and a
// block longer than the buffers is cut to them.

#include "ChannelDelayer.h"

#include <array>
#include <vector>

class CSessionSend
{
public:
    static constexpr int kChannels = 16;
    static constexpr int kParameters = 11;
    static constexpr int kBufferSamples = 4096;
    static constexpr int kInitialDelay = 3072;
    using Parameters = std::array<float, kParameters>;

    CSessionSend();

    // Reserves for the block size. Not the audio thread, no block running.
    void Prepare(int blockSize);

    // The send delay (all sixteen delayers) and the ring length in whole
    // blocks; the ring index starts again at 0 and the ring grows, never
    // shrinks, with new blocks from the template. Never allocates.
    void SetDelay(int sendDelay, int ringBlocks) noexcept;
    int GetDelay() const noexcept { return sendDelay; }
    int GetRingBlocks() const noexcept { return ringBlocks; }
    int GetRingSize() const noexcept { return ringSize; }

    // One delayed block: each of the first min(count, 16) channels through
    // its delayer into its send buffer (out[i] points there), and the
    // parameters of ringBlocks blocks ago into `params`, except [7] and [10],
    // which are sent as they are now. n is cut to the buffers' length.
    // Returns the channel count written to out.
    int Process(const float* const* channels, int count, int n, Parameters& params,
                std::array<float*, kChannels>& out) noexcept;

    const Parameters& Template() const noexcept { return parameterTemplate; }
    const float* Buffer(int i) const noexcept;

private:
    std::vector<Kivo::ChannelDelayer> delayers;
    std::array<std::array<float, kBufferSamples>, kChannels> buffers{};
    std::vector<Parameters> ring;    // reserved capacity; the first ringSize are in use
    int ringSize = 1;
    int ringBlocks = 0;
    int ringIndex = 0;
    int sendDelay = 0;
    Parameters parameterTemplate{};  // all 0
};
