#pragma once
// CEffDelay: the engine's multichannel pure delay (up to 17 channels, one delay
// per channel, in samples or in milliseconds) on the power-of-two drum.
//
// Channel c owns a lane of `lane length` drum places. A delay of 0 passes the
// input through in the same sample (the write comes before the read), so in
// and out may be the same channel pointers. A channel only ever hears its own
// lane: a delay at or beyond the lane is read as the longest the lane holds
// (lane length - 1), never as another channel's audio.
//
// A block is processed in chunks of up to 256 samples (never more than a
// lane): every channel's input chunk is copied aside first, then every
// channel reads its chunk, then every channel writes its input into its lane.
// Within such a chunk no write can land on a place read in it or written
// again in it, so the drum ends as the sample-by-sample order leaves it and
// the outputs are the same bit for bit, also for inputs aliasing outputs.
//
// Threading: SetDelay stores 32-bit values the audio thread picks up at its
// next chunk; it takes no lock and may be called from any thread. A rate change
// (SetSampleRate) may reallocate the drum and does so under the unit lock.

#include "RingBuffer.h"

#include <atomic>
#include <memory>

class CEffDelay : public CEffDelayBaseBin
{
public:
    static constexpr int kMaxChannels = 17;
    static constexpr int kChunk = 256;         // samples per inner pass

    // Maximum given in samples: lanes of maxDelaySamples + 1 places.
    CEffDelay(CKivoProcessor* owner, int sampleRate, int channels, int maxDelaySamples);
    // Maximum given in milliseconds: lanes of _MsToSamples(maxDelayMs) + 2
    // places, recomputed from the whole milliseconds on a rate change.
    CEffDelay(CKivoProcessor* owner, int sampleRate, int channels, float maxDelayMs);
    CEffDelay(CKivoProcessor* owner, int sampleRate, int channels, double maxDelayMs)
        : CEffDelay(owner, sampleRate, channels, static_cast<float>(maxDelayMs))
    {
    }

    // Delay of one channel (0..16), or of every channel when channel is -1.
    // False, changing nothing, for another channel, a negative delay or one
    // above channel count * lane length.
    bool SetDelay(int samples, int channel);
    bool SetDelay(float ms, int channel);
    bool SetDelay(double ms, int channel) { return SetDelay(static_cast<float>(ms), channel); }

    int GetDelay(int channel) const noexcept;
    float GetDelayMs(int channel) const noexcept;
    int GetLaneLength() const noexcept { return mLaneLength; }
    int GetChannelCount() const noexcept { return mChannels; }

    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;

protected:
    bool _OnSampleRate(int oldRate) override;
    void _ProcessSample(float** in, float** out, int numIn, int numOut, int index) noexcept override;

private:
    bool _StoreDelay(int samples, float ms, int channel, bool inMs);

    int mLaneLength = 1;                       // drum places per channel
    int mMaxMs = 0;                            // maximum in whole milliseconds
    std::atomic<int> mDelays[kMaxChannels];    // per channel, samples
    std::atomic<float> mDelaysMs[kMaxChannels]; // per channel, milliseconds
    int mChannels = 0;                         // at most 17
    bool mMaxInMs = false;                     // maximum given in milliseconds
    std::atomic<bool> mDelaysInMs{false};      // delays last given in milliseconds
    std::unique_ptr<float[]> mChunkIn;         // kMaxChannels x kChunk input copies
};
