#include "Delay.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

int ClampChannels(int channels) noexcept
{
    return std::clamp(channels, 0, CEffDelay::kMaxChannels);
}

// channels * lane as a drum request, bounded so the product cannot overflow.
int DrumRequest(int channels, int lane) noexcept
{
    const std::int64_t n = static_cast<std::int64_t>(channels) * lane;
    return static_cast<int>(std::min<std::int64_t>(n, CEffDelayBaseBin::kMaxDrum));
}

} // namespace

CEffDelay::CEffDelay(CKivoProcessor* owner, int sampleRate, int channels, int maxDelaySamples)
    : CEffDelayBaseBin(owner, sampleRate)
{
    mLaneLength = std::max(0, std::min(maxDelaySamples, kMaxDrum - 1)) + 1;
    mChannels = ClampChannels(channels);
    for (int c = 0; c < kMaxChannels; ++c)
    {
        mDelays[c].store(0, std::memory_order_relaxed);
        mDelaysMs[c].store(0.0f, std::memory_order_relaxed);
    }
    _AllocDrum(DrumRequest(mChannels, mLaneLength));
    mChunkIn = std::make_unique<float[]>(static_cast<size_t>(kMaxChannels) * kChunk);
}

CEffDelay::CEffDelay(CKivoProcessor* owner, int sampleRate, int channels, float maxDelayMs)
    : CEffDelayBaseBin(owner, sampleRate)
{
    mMaxMs = maxDelayMs > 0.0f ? static_cast<int>(std::min(maxDelayMs, 1.0e6f)) : 0;
    mLaneLength = std::max(0, _MsToSamples(std::max(0.0f, std::min(maxDelayMs, 1.0e6f)))) + 2;
    mChannels = ClampChannels(channels);
    for (int c = 0; c < kMaxChannels; ++c)
    {
        mDelays[c].store(0, std::memory_order_relaxed);
        mDelaysMs[c].store(0.0f, std::memory_order_relaxed);
    }
    mMaxInMs = true;
    mDelaysInMs.store(true, std::memory_order_relaxed);
    _AllocDrum(DrumRequest(mChannels, mLaneLength));
    mChunkIn = std::make_unique<float[]>(static_cast<size_t>(kMaxChannels) * kChunk);
}

bool CEffDelay::_StoreDelay(int samples, float ms, int channel, bool inMs)
{
    if (channel < -1 || channel >= kMaxChannels)
        return false;
    if (samples < 0 || samples > GetRequestedLength())
        return false;
    if (channel == -1)
    {
        for (int c = 0; c < mChannels; ++c)
        {
            mDelays[c].store(samples, std::memory_order_relaxed);
            mDelaysMs[c].store(ms, std::memory_order_relaxed);
        }
    }
    else
    {
        mDelays[channel].store(samples, std::memory_order_relaxed);
        mDelaysMs[channel].store(ms, std::memory_order_relaxed);
    }
    mDelaysInMs.store(inMs, std::memory_order_relaxed);
    return true;
}

bool CEffDelay::SetDelay(int samples, int channel)
{
    return _StoreDelay(samples, _SamplesToMs(samples), channel, false);
}

bool CEffDelay::SetDelay(float ms, int channel)
{
    return _StoreDelay(_MsToSamples(ms), ms, channel, true);
}

int CEffDelay::GetDelay(int channel) const noexcept
{
    if (channel < 0 || channel >= kMaxChannels)
        return 0;
    return mDelays[channel].load(std::memory_order_relaxed);
}

float CEffDelay::GetDelayMs(int channel) const noexcept
{
    if (channel < 0 || channel >= kMaxChannels)
        return 0.0f;
    return mDelaysMs[channel].load(std::memory_order_relaxed);
}

bool CEffDelay::_OnSampleRate(int)
{
    // The audio thread only try-locks: while the drum is rebuilt it outputs
    // silence instead of reading a drum that is being replaced.
    std::scoped_lock lock(mLock);
    if (mMaxInMs)
    {
        mLaneLength = std::max(0, _MsToSamples(static_cast<float>(mMaxMs))) + 2;
        _AllocDrum(DrumRequest(mChannels, mLaneLength));
    }
    if (mDelaysInMs.load(std::memory_order_relaxed))
    {
        for (int c = 0; c < kMaxChannels; ++c)
        {
            const int d = _MsToSamples(mDelaysMs[c].load(std::memory_order_relaxed));
            mDelays[c].store(std::clamp(d, 0, mLaneLength), std::memory_order_relaxed);
        }
    }
    return true;
}

void CEffDelay::_ProcessSample(float** in, float** out, int numIn, int numOut, int index) noexcept
{
    const int lane = mLaneLength;
    const int channels = mChannels;
    const int ins = std::min(std::max(numIn, 0), channels);
    for (int c = 0; c < ins; ++c)
        _ToDrum(c * lane, in[c] != nullptr ? in[c][index] : 0.0f);
    for (int c = ins; c < channels; ++c)
        _ToDrum(c * lane, 0.0f);

    const int outs = std::min(std::max(numOut, 0), channels);
    for (int c = 0; c < outs; ++c)
    {
        const int d = std::min(mDelays[c].load(std::memory_order_relaxed), lane - 1);
        const float v = _FromDrum(c * lane + d);
        if (out[c] != nullptr)
            out[c][index] = v;
    }
    for (int c = outs; c < numOut; ++c)
        if (out[c] != nullptr)
            out[c][index] = 0.0f;
}

void CEffDelay::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    CEffTryLock lock(mLock);
    if (!lock.IsLocked() || !HasDrum() || !mChunkIn)
    {
        ClearChannels(out, numOut, numSamples);
        return;
    }
    const int lane = mLaneLength;
    const int channels = mChannels;
    const int ins = std::min(std::max(numIn, 0), channels);
    const int outs = std::min(std::max(numOut, 0), channels);
    // A chunk never exceeds a lane: then no two writes of one chunk share a
    // place, and a place read in the chunk is written in it only after the
    // reading sample (see the header).
    const int chunk = std::min(kChunk, lane);
    for (int base = 0; base < numSamples; base += chunk)
    {
        const int m = std::min(chunk, numSamples - base);
        for (int c = 0; c < channels; ++c)
        {
            float* copy = mChunkIn.get() + static_cast<size_t>(c) * kChunk;
            if (c < ins && in[c] != nullptr)
                std::memcpy(copy, in[c] + base, sizeof(float) * static_cast<size_t>(m));
            else
                std::memset(copy, 0, sizeof(float) * static_cast<size_t>(m));
        }
        for (int c = 0; c < outs; ++c)
        {
            if (out[c] == nullptr)
                continue;
            // Samples delayed from before the chunk come from the lane, the
            // rest from the chunk's own input.
            const int d = std::min(mDelays[c].load(std::memory_order_relaxed), lane - 1);
            const int fromDrum = std::min(d, m);
            float* y = out[c] + base;
            if (fromDrum > 0)
                _FromDrumRun(c * lane + d, y, fromDrum);
            if (m > fromDrum)
                std::memcpy(y + fromDrum, mChunkIn.get() + static_cast<size_t>(c) * kChunk,
                            sizeof(float) * static_cast<size_t>(m - fromDrum));
        }
        for (int c = outs; c < numOut; ++c)
            if (out[c] != nullptr)
                std::memset(out[c] + base, 0, sizeof(float) * static_cast<size_t>(m));
        for (int c = 0; c < channels; ++c)
            _ToDrumRun(c * lane, mChunkIn.get() + static_cast<size_t>(c) * kChunk, m);
        _AdvanceDrumBy(m);
    }
}
