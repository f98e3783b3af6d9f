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
// Threading: ProcessBlock runs on the audio thread; it allocates nothing and
// only tries the worker lock, answering a block with silence while the
// control side rebuilds the workers. The gain setters are lock-free stores
// that the next sample uses. The eight CEffAdvCenterThread workers exist but
// get no work: worker 0 does every frame synchronously inside ProcessBlock.

#include "EffAdvCenterThread.h"
#include "RingBuffer.h"

#include <array>
#include <atomic>
#include <memory>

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
    static constexpr int kLatency = 4095;     // delay of left, right and Chp

    CEffAdvCenter(CKivoProcessor* owner, int sampleRate);
    ~CEffAdvCenter() override;

    CEffAdvCenter(const CEffAdvCenter&) = delete;
    CEffAdvCenter& operator=(const CEffAdvCenter&) = delete;

    // Audio thread. Needs at least 2 inputs and 2 outputs, else writes nothing.
    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;
    // Clears the drum and every block's data (control side).
    void Reset() noexcept override;

    // Lock-free; non-finite values count as 0.
    void SetCGain(float factor);      // centre gain
    void SetMono(float factor);       // share of L + R added to the centre
    void SetC2LR(float factor);       // centre left in L/R; stores 1 - factor
    void SetWet(float percent);       // wet = percent / 100, dry = 1 - wet

    // Control side: rebuild or configure the workers.
    void CreateProcessors(bool lock);
    void DeleteProcessors(bool lock);
    void ResetBuffers();
    void setSampleRate(int rate);
    bool SetBufSize(int blockSize);   // false when it does not fit
    void SetLowLimit(float hz);
    bool SetOverlap(int blocks);      // false when it does not fit
    bool AssignBuffer(int blockIndex);

    // The overlap-add sums for the current read block and sample.
    float OverlappedC() const noexcept;
    float OverlappedCHipassed() const noexcept;

    float GetCGain() const noexcept { return centreGain.load(std::memory_order_relaxed); }
    float GetMono() const noexcept { return mono.load(std::memory_order_relaxed); }
    float GetRemoval() const noexcept { return removal.load(std::memory_order_relaxed); }
    int GetLRDelay() const noexcept { return lrDelay; }
    int GetBlockSize() const noexcept { return blockSize; }
    const CEffAdvCenterThread* GetWorker(int i) const noexcept;

private:
    void _ResetRingState() noexcept;
    float _Overlapped(bool hipassed) const noexcept;
    // Frames queued for worker 0, oldest first (audio thread, worker lock).
    void _DropQueuedFrames() noexcept;
    void _QueueFrame(int blockIndex) noexcept;
    bool _RunFrameStep(CEffAdvCenterThread& worker) noexcept; // false when nothing is queued
    void _FinishFramesUpTo(CEffAdvCenterThread& worker, int blockIndex) noexcept;

    [[maybe_unused]] const bool threaded = false; // the threaded design is never used
    const int fftSize = kFFTSize;         // N
    int blockSize = 256;                  // b
    int overlap = 14;                     // blocks per analysis frame
    float lowLimit = 70.0f;               // Hz, corner of the bass filter
    int designRate;                       // Hz, for the bass filter design
    std::atomic<float> centreGain{1.0f};
    std::atomic<float> removal{1.0f};     // 1 - C2LR
    std::atomic<float> mono{0.0f};
    std::atomic<float> wet{1.0f}, dry{0.0f};
    int pipelineDepth = 1;
    int lrDelay = 3583;                   // samples, from worker 0
    int outputOverlap = 15;               // frames per output sample
    int frameLength = kFFTSize;           // samples per frame

    std::unique_ptr<SAdvCenterBuf[]> ring; // kRingSize blocks
    int writeIndex = 2;                   // block being filled
    int sampleIndex = 0;                  // position in the block
    int readIndex = 0;                    // block being read out
    std::atomic<bool> rebuilding{false};
    std::atomic<bool> resetPending{false}; // a Reset found a lock taken: the next block clears
    int warmUp = 2;                       // blocks still answered with silence

    static constexpr int kMaxQueued = 4;  // frames in flight (two at most in practice)
    int queued[kMaxQueued] = {};          // block indexes, oldest first
    int queuedCount = 0;
    int frameStep = 0;                    // next step of the oldest queued frame
    int stepCredit = 0;                   // samples x steps not yet spent on steps

    std::array<std::unique_ptr<CEffAdvCenterThread>, kWorkers> workers;
    CEffLock workerLock;                  // workers and ring state vs. ProcessBlock
    CEffLock controlLock;                 // serialises the control-side calls
};
