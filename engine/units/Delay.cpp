#include "Delay.h"

#include "FreshPages.h"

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

constexpr float kCrossfadeMs = 15.0f; // fade-in of a new drum once it holds the delay

} // namespace

CEffDelay::CEffDelay(CKivoProcessor* owner, int sampleRate, int channels, int maxDelaySamples)
    : CEffDelayBaseBin(owner, sampleRate)
{
    _Init(channels, std::max(0, std::min(maxDelaySamples, kMaxDrum - 1)) + 1);
}

CEffDelay::CEffDelay(CKivoProcessor* owner, int sampleRate, int channels, float maxDelayMs)
    : CEffDelayBaseBin(owner, sampleRate)
{
    mMaxMs = maxDelayMs > 0.0f ? static_cast<int>(std::min(maxDelayMs, 1.0e6f)) : 0;
    mMaxInMs = true;
    mDelaysInMs.store(true, std::memory_order_relaxed);
    _Init(channels, std::max(0, _MsToSamples(std::max(0.0f, std::min(maxDelayMs, 1.0e6f)))) + 2);
}

void CEffDelay::_Init(int channels, int lane)
{
    mChannels = ClampChannels(channels);
    for (int c = 0; c < kMaxChannels; ++c)
    {
        mDelays[c].store(0, std::memory_order_relaxed);
        mDelaysMs[c].store(0.0f, std::memory_order_relaxed);
    }
    mChunkIn = NewZeroedFloats(static_cast<size_t>(kMaxChannels) * kChunk);
    mChunkOld = NewZeroedFloats(static_cast<size_t>(kMaxChannels) * kChunk);
    mChunkGlide = NewZeroedFloats(static_cast<size_t>(kChunk));
    mDrum = _MakeDrum(mChannels, lane, _MsToSamples(kCrossfadeMs));
    mGlideLength = mDrum->fadeLength;
    std::fill(std::begin(mGlidePos), std::end(mGlidePos), mGlideLength);
    mLaneLength.store(lane, std::memory_order_relaxed);
    mRequested.store(DrumRequest(mChannels, lane), std::memory_order_relaxed);
    mAllocated.store(mDrum->size, std::memory_order_relaxed);
}

CEffDelay::~CEffDelay()
{
    // No block runs any more: every drum, wherever it is, is ours to free.
    delete mDrum;
    delete mOld;
    delete mPending.exchange(nullptr);
    delete mRetired.exchange(nullptr);
}

CEffDelay::SDrum* CEffDelay::_MakeDrum(int channels, int lane, int fadeLength)
{
    auto d = std::make_unique<SDrum>();
    d->size = _NextBinary(DrumRequest(channels, lane));
    d->mask = static_cast<unsigned>(d->size - 1);
    d->data = NewZeroedFloats(static_cast<size_t>(d->size));
    d->lane = lane;
    d->fadeLength = std::max(1, fadeLength);
    return d.release();
}

void CEffDelay::_Store(SDrum& d, int k, const float* src, int m) noexcept
{
    StoreDescending(d.data.get(), d.size, static_cast<int>(static_cast<unsigned>(k + d.position) & d.mask), src, m);
}

void CEffDelay::_Load(const SDrum& d, int k, float* dst, int m) noexcept
{
    LoadDescending(d.data.get(), d.size, static_cast<int>(static_cast<unsigned>(k + d.position) & d.mask), dst, m);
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

// ---------------------------------------------------------------------------
// Control side

void CEffDelay::_Publish(SDrum* drum)
{
    // What the audio thread handed back is no longer read; a drum still
    // pending was never taken and is replaced by the newer one.
    delete mRetired.exchange(nullptr, std::memory_order_acq_rel);
    mLaneLength.store(drum->lane, std::memory_order_relaxed);
    mRequested.store(DrumRequest(mChannels, drum->lane), std::memory_order_relaxed);
    mAllocated.store(drum->size, std::memory_order_relaxed);
    delete mPending.exchange(drum, std::memory_order_acq_rel);
    mRebuilds.fetch_add(1, std::memory_order_relaxed);
}

void CEffDelay::RebuildDrum()
{
    std::scoped_lock lock(mLock);
    _Publish(_MakeDrum(mChannels, GetLaneLength(), _MsToSamples(kCrossfadeMs)));
}

bool CEffDelay::_OnSampleRate(int)
{
    std::scoped_lock lock(mLock);
    int lane = GetLaneLength();
    if (mMaxInMs)
    {
        lane = std::max(0, _MsToSamples(static_cast<float>(mMaxMs))) + 2;
        _Publish(_MakeDrum(mChannels, lane, _MsToSamples(kCrossfadeMs)));
    }
    if (mDelaysInMs.load(std::memory_order_relaxed))
    {
        for (int c = 0; c < kMaxChannels; ++c)
        {
            const int d = _MsToSamples(mDelaysMs[c].load(std::memory_order_relaxed));
            mDelays[c].store(std::clamp(d, 0, lane), std::memory_order_relaxed);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Audio thread

void CEffDelay::_TakeNewDrum() noexcept
{
    // One crossfade at a time: a newer drum waits in its slot meanwhile.
    if (mOld != nullptr || mPending.load(std::memory_order_relaxed) == nullptr)
        return;
    SDrum* drum = mPending.exchange(nullptr, std::memory_order_acq_rel);
    if (drum == nullptr)
        return;
    // The drum crossfade takes over from any delay crossfade.
    mGlideLength = drum->fadeLength;
    std::fill(std::begin(mGlidePos), std::end(mGlidePos), mGlideLength);
    if (mHistoryEmpty.load(std::memory_order_relaxed) && mRetired.load(std::memory_order_acquire) == nullptr)
    {
        // Nothing to carry over (no block since construction or a reset):
        // the new drum takes over at once, as a fresh unit would.
        mRetired.store(mDrum, std::memory_order_release);
        mDrum = drum;
        return;
    }
    mOld = mDrum;
    mDrum = drum;
    // The old drum plays on with the delays it had: a rate change has
    // already moved the delays to the new drum's rate.
    std::copy(std::begin(mUsedDelays), std::end(mUsedDelays), std::begin(mOldDelays));
    // The new drum is heard once it holds as much history as its lanes
    // give, so that no delay, however set meanwhile, reads before its start.
    mFadePos = 0;
    mFadeFill = drum->lane - 1;
    mFadeLength = drum->fadeLength;
}

void CEffDelay::_EndCrossfade() noexcept
{
    mFadePos = std::max<std::int64_t>(mFadePos, static_cast<std::int64_t>(mFadeFill) + mFadeLength);
    // Handed back when the slot is free, else kept (and no longer run) until
    // the control side has emptied it.
    if (mOld != nullptr && mRetired.load(std::memory_order_acquire) == nullptr)
    {
        mRetired.store(mOld, std::memory_order_release);
        mOld = nullptr;
    }
}

void CEffDelay::Reset() noexcept
{
    mHistoryEmpty.store(true, std::memory_order_relaxed);
    std::fill(std::begin(mGlidePos), std::end(mGlidePos), mGlideLength);
    if (mDrum != nullptr)
        std::memset(mDrum->data.get(), 0, sizeof(float) * static_cast<size_t>(mDrum->size));
    if (mOld != nullptr)
        _EndCrossfade();
}

void CEffDelay::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    if (mResetRequest.load(std::memory_order_relaxed) && mResetRequest.exchange(false, std::memory_order_acquire))
        Reset();
    bool fade = mFadeRequest.load(std::memory_order_relaxed) && mFadeRequest.exchange(false, std::memory_order_acquire);
    if (mRestartRequest.load(std::memory_order_relaxed) && mRestartRequest.exchange(false, std::memory_order_acquire)
        && !mHistoryEmpty.load(std::memory_order_relaxed))
    {
        Reset();
        fade = true;
    }
    if (fade)
    {
        mInputFadePos = 0;
        mInputFadeLength = std::max(1, _MsToSamples(kCrossfadeMs));
    }
    _TakeNewDrum();
    SDrum* const drum = mDrum;
    if (drum == nullptr || !mChunkIn)
    {
        ClearChannels(out, numOut, numSamples);
        return;
    }
    SDrum* const old =
        mOld != nullptr && mFadePos < static_cast<std::int64_t>(mFadeFill) + mFadeLength ? mOld : nullptr;
    const int lane = drum->lane;
    const int channels = mChannels;
    const int ins = std::min(std::max(numIn, 0), channels);
    const int outs = std::min(std::max(numOut, 0), channels);
    // A chunk never exceeds a lane: then no two writes of one chunk share a
    // place, and a place read in the chunk is written in it only after the
    // reading sample (see the header).
    int chunk = std::min(kChunk, lane);
    if (old != nullptr)
        chunk = std::min(chunk, old->lane);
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
            if (mInputFadePos < mInputFadeLength)
            {
                const float scale = 1.0f / static_cast<float>(mInputFadeLength);
                for (int j = 0; j < std::min(m, mInputFadeLength - mInputFadePos); ++j)
                    copy[j] *= static_cast<float>(mInputFadePos + j) * scale;
            }
        }
        if (mInputFadePos < mInputFadeLength)
            mInputFadePos = std::min(mInputFadeLength, mInputFadePos + m);
        for (int c = 0; c < outs; ++c)
        {
            if (out[c] == nullptr)
                continue;
            // Samples delayed from before the chunk come from the lane, the
            // rest from the chunk's own input.
            int delay = mDelays[c].load(std::memory_order_relaxed);
            if (delay != mUsedDelays[c])
            {
                // Heard already: the read crossfades to the new delay. One
                // crossfade at a time: a delay set during one waits for its end.
                const bool heard = !mHistoryEmpty.load(std::memory_order_relaxed) || base > 0;
                if (mGlidePos[c] < mGlideLength)
                    delay = mUsedDelays[c];
                else
                {
                    mGlideFrom[c] = mUsedDelays[c];
                    mGlidePos[c] = heard ? 0 : mGlideLength;
                }
            }
            mUsedDelays[c] = delay;
            const float* copy = mChunkIn.get() + static_cast<size_t>(c) * kChunk;
            float* y = out[c] + base;
            auto read = [&](int delaySamples, float* dst) {
                const int d = std::min(delaySamples, lane - 1);
                const int fromDrum = std::min(d, m);
                if (fromDrum > 0)
                    _Load(*drum, c * lane + d, dst, fromDrum);
                if (m > fromDrum)
                    std::memcpy(dst + fromDrum, copy, sizeof(float) * static_cast<size_t>(m - fromDrum));
            };
            read(delay, y);
            if (mGlidePos[c] < mGlideLength)
            {
                float* o = mChunkGlide.get();
                read(mGlideFrom[c], o);
                const float step = 1.0f / static_cast<float>(mGlideLength);
                const int k = std::min(m, mGlideLength - mGlidePos[c]);
                for (int j = 0; j < k; ++j)
                    y[j] = o[j] + static_cast<float>(mGlidePos[c] + j + 1) * step * (y[j] - o[j]);
                mGlidePos[c] += k;
            }
            if (old == nullptr)
                continue;
            // Crossfade: the old drum alone until the new one holds a
            // whole lane, then a linear fade to the new one.
            float* o = mChunkOld.get() + static_cast<size_t>(c) * kChunk;
            const int od = std::min(mOldDelays[c], old->lane - 1);
            const int fromOld = std::min(od, m);
            if (fromOld > 0)
                _Load(*old, c * old->lane + od, o, fromOld);
            if (m > fromOld)
                std::memcpy(o + fromOld, copy, sizeof(float) * static_cast<size_t>(m - fromOld));
            const float step = 1.0f / static_cast<float>(mFadeLength);
            for (int j = 0; j < m; ++j)
            {
                const std::int64_t t = mFadePos + j - mFadeFill;
                if (t < 0)
                    y[j] = o[j];
                else if (t + 1 < mFadeLength)
                    y[j] = o[j] + static_cast<float>(t + 1) * step * (y[j] - o[j]);
            }
        }
        for (int c = outs; c < numOut; ++c)
            if (out[c] != nullptr)
                std::memset(out[c] + base, 0, sizeof(float) * static_cast<size_t>(m));
        for (int c = 0; c < channels; ++c)
        {
            const float* copy = mChunkIn.get() + static_cast<size_t>(c) * kChunk;
            _Store(*drum, c * lane, copy, m);
            if (old != nullptr)
                _Store(*old, c * old->lane, copy, m);
        }
        _Advance(*drum, m);
        if (old != nullptr)
        {
            _Advance(*old, m);
            mFadePos += m;
        }
    }
    if (mOld != nullptr && mFadePos >= static_cast<std::int64_t>(mFadeFill) + mFadeLength)
        _EndCrossfade();
    if (mHistoryEmpty.load(std::memory_order_relaxed))
        mHistoryEmpty.store(false, std::memory_order_relaxed);
}
