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
// A delay changed while the unit runs crossfades over 15 ms from the read at
// the old delay to the read at the new one, instead of jumping (a delay set
// during a crossfade follows once it has ended); the first block after
// construction or a reset takes the delays as they are.
//
// Threading: SetDelay stores 32-bit values the audio thread picks up at its
// next chunk; it takes no lock and may be called from any thread.
// ProcessBlock and Reset take no lock either. A rate change (SetSampleRate)
// that changes the lanes builds a new drum on the calling thread and
// publishes it through an atomic slot; the audio thread takes it at the start
// of a block and crossfades to it: the old drum plays on (and keeps taking
// input) until the new one holds a whole lane of history, then the new one
// fades in over 15 ms (a unit with no history, new or just reset, takes
// the new drum at once). The old drum then goes back through a second slot
// and is freed by the next control call or the destructor, never on the audio
// thread. The control calls serialise among themselves on the unit lock,
// which the audio thread never touches.

#include "RingBuffer.h"

#include <atomic>
#include <cstdint>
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
    int GetLaneLength() const noexcept { return mLaneLength.load(std::memory_order_relaxed); }
    int GetChannelCount() const noexcept { return mChannels; }
    // The newest drum's places: channels x lane asked for, and the power of
    // two allocated (the base class's drum is not used).
    int GetRequestedLength() const noexcept { return mRequested.load(std::memory_order_relaxed); }
    int GetAllocatedLength() const noexcept { return mAllocated.load(std::memory_order_relaxed); }
    // Drums built on control threads since construction (for tests).
    int GetRebuildCount() const noexcept { return mRebuilds.load(std::memory_order_relaxed); }

    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;
    // Audio thread: forgets the history at once.
    void Reset() noexcept override;
    // Any thread: the audio thread forgets the history at its next block.
    void RequestReset() noexcept { mResetRequest.store(true, std::memory_order_release); }
    // Any thread, lock-free: at the next block, if a block has run since
    // construction or the last reset, the history is cleared and the input
    // fades in over 15 ms (StartWithInputFade), so that what comes out once
    // the delay has passed sets in without a step.
    void RestartInput() noexcept override { mRestartRequest.store(true, std::memory_order_release); }
    // Any thread, lock-free: the next block starts to fade the input in over
    // 15 ms; for a new unit that comes in while the user listens.
    void StartWithInputFade() noexcept override { mFadeRequest.store(true, std::memory_order_release); }
    // Control thread: builds a new, empty drum of the current lanes and
    // publishes it (the audio thread crossfades to it as on a rate change).
    void RebuildDrum();

    ~CEffDelay() override;

protected:
    bool _OnSampleRate(int oldRate) override;

private:
    // One drum: mChannels lanes of `lane` places on a power-of-two ring that
    // runs downwards (as CEffDelayBaseBin's).
    struct SDrum
    {
        std::unique_ptr<float[]> data; // size floats
        unsigned mask = 0;             // size - 1
        int size = 0;                  // power of two
        int position = 0;              // 0 .. size - 1
        int lane = 1;                  // places per channel
        int fadeLength = 1;            // samples of the fade-in when it replaces another
    };

    static SDrum* _MakeDrum(int channels, int lane, int fadeLength);
    // Both constructors: delays at zero, the block buffers and a first drum
    // of `lane` samples per channel.
    void _Init(int channels, int lane);
    static void _Store(SDrum& d, int k, const float* src, int m) noexcept;
    static void _Load(const SDrum& d, int k, float* dst, int m) noexcept;
    static void _Advance(SDrum& d, int m) noexcept
    {
        d.position = static_cast<int>(static_cast<unsigned>(d.position - m) & d.mask);
    }
    void _Publish(SDrum* drum);    // control side, under the unit lock
    void _TakeNewDrum() noexcept;  // audio thread, at a block start
    void _EndCrossfade() noexcept; // audio thread
    bool _StoreDelay(int samples, float ms, int channel, bool inMs);

    std::atomic<int> mLaneLength{1};           // drum places per channel (newest drum)
    std::atomic<int> mRequested{0};            // channels x lane of the newest drum
    std::atomic<int> mAllocated{0};            // places of the newest drum
    std::atomic<int> mRebuilds{0};             // drums published after construction
    int mMaxMs = 0;                            // maximum in whole milliseconds
    std::atomic<int> mDelays[kMaxChannels];    // per channel, samples
    std::atomic<float> mDelaysMs[kMaxChannels]; // per channel, milliseconds
    int mChannels = 0;                          // at most 17
    bool mMaxInMs = false;                      // maximum given in milliseconds
    std::atomic<bool> mDelaysInMs{false};       // delays last given in milliseconds
    std::unique_ptr<float[]> mChunkIn;          // kMaxChannels x kChunk input copies
    std::unique_ptr<float[]> mChunkOld;         // kMaxChannels x kChunk, the old drum's output
    std::unique_ptr<float[]> mChunkGlide;       // kChunk: one channel's read at the delay it leaves

    SDrum* mDrum = nullptr;                // audio thread: the drum in use (owned)
    SDrum* mOld = nullptr;                 // audio thread: the drum faded out (owned)
    std::int64_t mFadePos = 0;             // samples since the new drum came in
    int mFadeFill = 0;                     // samples before the new drum is heard (lane - 1)
    int mFadeLength = 1;                   // samples of its fade-in
    int mUsedDelays[kMaxChannels] = {};    // audio thread: the delays the last chunk read
    int mOldDelays[kMaxChannels] = {};     // audio thread: the delays the old drum plays on with
    int mGlideFrom[kMaxChannels] = {};     // audio thread: the delay a channel crossfades from
    int mGlidePos[kMaxChannels] = {};      // its samples done; at mGlideLength none runs
    int mGlideLength = 1;                  // samples of a delay crossfade
    std::atomic<SDrum*> mPending{nullptr}; // control -> audio: the newest drum
    std::atomic<SDrum*> mRetired{nullptr}; // audio -> control: a drum to free
    std::atomic<bool> mResetRequest{false};
    std::atomic<bool> mRestartRequest{false};
    std::atomic<bool> mFadeRequest{false};
    int mInputFadePos = 0;                 // audio thread: samples of the input fade done
    int mInputFadeLength = 0;              // its length; 0 when none runs
    std::atomic<bool> mHistoryEmpty{true}; // no block since construction or the last reset
};
