#pragma once
// CEffAdvCenter: derives a centre channel from a stereo pair by short-time
// spectral analysis (centre modes "Adv Music", "Adv Medium", "Adv Dialog").
//
// Input arrives in blocks of 256 samples in a ring of 34 blocks; when a block
// is complete, worker 0 analyses the 14 blocks that end with it (3584
// samples, triangle window, 4096-point real FFT), extracts the common part of
// left and right per bin and writes the block's centre frame and its
// high-passed copy (a 509-tap linear-phase high-pass at the low limit) back
// into the ring. Each output sample is the overlap-add of 15 frames. Left and
// right run through the drum delayed by 4095 samples, exactly as the
// high-passed centre, so the centre can be taken out of them sample-aligned.
//
// Outputs of ProcessBlock: 0 left, 1 right (delayed, the centre removed as
// the mode asks), 2 centre; with 5 or more, 3 and 4 the delayed left and
// right; 6 or more, 5 the delayed centre; 7, 6 the high-passed centre.
//
// Work spreading: a block's frame is first read out two blocks (512 samples)
// after the block is complete, so ProcessBlock does not compute it at once:
// it queues it and runs its steps at the pace of the incoming samples (one
// frame per 256), finishing whatever is left the moment the frame is due.
// Host blocks below 256 samples thus each carry a share of a frame instead
// of some of them a whole one; the output is the same sample for sample.
//
// Threading: ProcessBlock and Reset run on the audio thread; they allocate
// nothing and make no lock call. A layout change (rate, block size) builds a
// whole new core (ring, workers) on the control thread and publishes it
// through an atomic slot; the audio thread takes it at a block start and
// hands the old one back through a second slot, to be freed by the next
// control call or the destructor. While a handed-back core has not been
// collected yet, a newer one waits and the current one plays on. Filters and
// windows travel to the running workers through their triple buffers; the
// gain setters are lock-free stores the next sample uses. The control calls
// serialise among themselves on a lock the audio thread never touches. The
// eight CEffAdvCenterThread workers exist but get no work: worker 0 does
// every frame synchronously inside ProcessBlock.
//
// Starting: a new core (and a restart, see RequestRestart) produces real
// output once its history holds the latency; from that point the output
// fades in over kFillFadeMs instead of stepping. A unit's very first start
// does so only when SetFillFade(true) was called before its first block
// (the control side sets it for a unit a switch starts while signal plays),
// so renders of a unit that runs from the start stay as they were.

#include "EffAdvCenterThread.h"
#include "RingBuffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class CEffAdvCenter : public CEffDelayBase
{
public:
    static constexpr int kRingSize = 34;      // blocks in the ring
    static constexpr int kWorkers = 8;
    static constexpr int kFFTSize = SAdvCenterBuf::kFrame;
    static constexpr int kDrumLength = 24576; // three delay lanes of 8192
    static constexpr int kRightLane = 8192;
    static constexpr int kCentreLane = 16384;
    static constexpr int kCentreDelay = 256;  // Cd = Cov delayed by 256
    static constexpr int kMaxOutputs = 7;
    // New gains (a centre mode switched while the unit plays) glide over
    // this long, one block at least, as a switch fade crosses.
    static constexpr int kGlideMs = 15;
    static constexpr int kLatency = 4095;     // delay of left, right and Chp
    static constexpr float kFillFadeMs = 20.0f; // fade-in once the history fills

    CEffAdvCenter(CKivoProcessor* owner, int sampleRate);
    ~CEffAdvCenter() override;

    CEffAdvCenter(const CEffAdvCenter&) = delete;
    CEffAdvCenter& operator=(const CEffAdvCenter&) = delete;

    // Audio thread. Needs at least 2 inputs and 2 outputs, else writes nothing.
    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;
    // Audio thread: clears the drum and every block's data.
    void Reset() noexcept override;

    // Any thread, lock-free: at its next block the unit forgets its whole
    // history (drum, ring, frames in flight), starts over as if new and fades
    // its output in when the history has filled again. For a unit that has
    // not run for a while (muted) and resumes: call it before the first block
    // that runs the unit again.
    void RequestRestart() noexcept { restartRequest.store(true, std::memory_order_release); }
    // Control side, before the unit's first block: fade the output in when
    // the history first fills (default off: the first real sample steps in,
    // as a render from the start expects).
    void SetFillFade(bool on) noexcept { fillFadeFirst.store(on, std::memory_order_relaxed); }
    // Any thread: since the unit (or its latest restart or core) started,
    // its history has filled and any fill fade has ended, so that what it
    // outputs now is its steady output. A switch can run a new unit ahead
    // (its output unheard) until then.
    bool HasFilled() const noexcept { return filled.load(std::memory_order_acquire); }

    // Lock-free; non-finite values count as 0. From the next block the
    // values glide from where they stand to the new ones over kGlideMs.
    void SetCGain(float factor);      // centre gain
    void SetMono(float factor);       // share of L + R added to the centre
    void SetC2LR(float factor);       // centre left in L/R; stores 1 - factor
    void SetWet(float percent);       // wet = percent / 100, dry = 1 - wet

    // Control side: rebuild or configure the workers.
    void CreateProcessors(bool lock); // a new core of the current layout
    void DeleteProcessors(bool lock); // a core without workers: the unit falls silent
    void ResetBuffers();              // the audio thread empties the ring at its next block
    void setSampleRate(int rate);
    bool SetBufSize(int blockSize);   // false when it does not fit
    void SetLowLimit(float hz);
    bool SetOverlap(int blocks);      // false when it does not fit
    bool AssignBuffer(int blockIndex);

    // Audio thread: the overlap-add sums for the current read block and sample.
    float OverlappedC() const noexcept;
    float OverlappedCHipassed() const noexcept;

    float GetCGain() const noexcept { return centreGain.load(std::memory_order_relaxed); }
    float GetMono() const noexcept { return mono.load(std::memory_order_relaxed); }
    float GetRemoval() const noexcept { return removal.load(std::memory_order_relaxed); }
    // Control side: the newest layout.
    int GetLRDelay() const noexcept;
    int GetBlockSize() const noexcept;
    const CEffAdvCenterThread* GetWorker(int i) const noexcept;
    // Cores built after construction (for tests).
    int GetRebuildCount() const noexcept { return rebuilds.load(std::memory_order_relaxed); }

private:
    // What a layout builds: the block ring and the workers that read it.
    struct SCore
    {
        std::unique_ptr<SAdvCenterBuf[]> ring; // kRingSize blocks
        std::array<std::unique_ptr<CEffAdvCenterThread>, kWorkers> workers;
        int blockSize = 256;                // b
        int frameLength = kFFTSize;         // samples per frame
        std::atomic<int> lrDelay{3583};     // samples, from worker 0
        std::atomic<int> outputOverlap{15}; // frames per output sample
        ~SCore();
    };

    SCore* _BuildCore(bool withWorkers) const; // control side
    void _PublishCore(SCore* c);               // control side, under controlLock
    void _TakeNewCore() noexcept;              // audio thread, at a block start
    void _Restart() noexcept;                  // audio thread
    void _ResetIndices() noexcept;             // audio thread
    void _ClearRing() noexcept;                // audio thread
    void _ApplyFillFade(float** out, int nOut, int numSamples) noexcept;
    float _Overlapped(bool hipassed) const noexcept;
    // Frames queued for worker 0, oldest first (audio thread).
    void _DropQueuedFrames() noexcept;
    void _QueueFrame(int blockIndex) noexcept;
    bool _RunFrameStep(CEffAdvCenterThread& worker) noexcept; // false when nothing is queued
    void _FinishFramesUpTo(CEffAdvCenterThread& worker, int blockIndex) noexcept;

    [[maybe_unused]] const bool threaded = false; // the threaded design is never used
    const int fftSize = kFFTSize;         // N

    // Control side (under controlLock): the settings new cores are built with.
    int designBlockSize = 256;            // b
    int overlap = 14;                     // blocks per analysis frame
    float lowLimit = 70.0f;               // Hz, corner of the bass filter
    int designRate;                       // Hz, for the bass filter design
    SCore* newest = nullptr;              // the core published last (pending or running)

    std::atomic<float> centreGain{1.0f};
    std::atomic<float> removal{1.0f};     // 1 - C2LR
    std::atomic<float> mono{0.0f};
    std::atomic<float> wet{1.0f}, dry{0.0f};
    int pipelineDepth = 1;

    // Audio thread: the running core, its layout as this block reads it, and
    // where the ring stands.
    SCore* core = nullptr;                // owned
    int blockSize = 256;                  // b
    int lrDelay = 3583;                   // samples
    int outputOverlap = 15;               // frames per output sample
    int frameLength = kFFTSize;           // samples per frame
    int writeIndex = 2;                   // block being filled
    int sampleIndex = 0;                  // position in the block
    int readIndex = 0;                    // block being read out
    int warmUp = 2;                       // blocks still answered with silence

    static constexpr int kMaxQueued = 4;  // frames in flight (two at most in practice)
    int queued[kMaxQueued] = {};          // block indexes, oldest first
    int queuedCount = 0;
    int frameStep = 0;                    // next step of the oldest queued frame
    int stepCredit = 0;                   // samples x steps not yet spent on steps

    // Audio thread: the fade-in once the history fills.
    std::int64_t sinceStart = 0;     // samples since the core (re)started, while fading
    bool fillFade = false;           // this start fades in
    std::int64_t playedSamples = 0;  // since the start, until filled (audio thread)
    std::atomic<bool> filled{false}; // see HasFilled
    bool everRan = false;            // a block has been processed
    // The gains glide from where they stood to new ones over kGlideMs (one
    // block at least), so that a centre mode switched while the unit plays
    // crosses from the old mode's outputs to the new one's as a switch fade
    // would (audio thread).
    struct SGains
    {
        float centre, mono, removal, wet, dry;
        bool operator==(const SGains&) const = default;
    };
    SGains usedGains{};  // the glide's target
    SGains glideFrom{};  // and origin
    int glideDone = 0;   // samples of the glide played
    int glideLength = 1; // samples of the glide
    bool gainsTaken = false;
    std::atomic<int> glideSamples{1}; // kGlideMs at the design rate

    std::atomic<SCore*> pendingCore{nullptr}; // control -> audio: the newest core
    std::atomic<SCore*> retiredCore{nullptr}; // audio -> control: a core to free
    std::atomic<bool> restartRequest{false};
    std::atomic<bool> ringResetRequest{false};
    std::atomic<bool> fillFadeFirst{false};
    std::atomic<int> rebuilds{0};
    std::mutex controlLock; // serialises the control-side calls
};
