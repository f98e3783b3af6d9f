#pragma once
// CEffAdvCenterThread: one analysis/resynthesis processor of the advanced
// centre unit, and the block buffers it shares with its unit.
//
// ProcessBuf takes the analysis frame that ends with a given block of the
// ring (the last `overlap` blocks of left and right input), finds per bin the
// common part C of the two spectra (the smallest C for which the residuals
// L - C and R - C are orthogonal), and writes that block's centre frame and
// its high-passed copy back into the ring.
//
// Transforms: each real transform of N points runs as a complex transform of
// N/2 points of the convolution engine (even samples as real parts, odd ones
// as imaginary parts) and one pass that splits or joins the two halves;
// unnormalised both ways, as real FFTs are. A silent channel thus has an
// all-zero spectrum, whatever the other channel holds.
//
// Threading: the unit calls ProcessBuf on the audio thread (worker 0 only);
// it allocates nothing, takes no lock and never waits: the control side
// designs filters and windows into the back set of a triple buffer and
// publishes it with one atomic exchange; a frame takes the newest set with
// another when it begins. The thread itself only
// runs blocks queued with AddTask, which nothing does in this engine; while
// idle it sleeps on its event without a time-out and so costs nothing.
// MakeBassFIR, SetLowLimit and SetOverlap belong to the control side.

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>

// One bin of a half spectrum: real and imaginary part, as the transforms
// interleave them.
struct SAdvCenterBin
{
    float r, i;
};

// One block of the unit's ring.
struct SAdvCenterBuf
{
    static constexpr int kMaxBlock = 256;   // samples per input block
    static constexpr int kFrame = 4096;     // samples per output frame

    std::atomic<bool> pending{false};       // complete and not yet processed
    juce::WaitableEvent done;               // signalled when processed
    // The frames start on cache lines: the transforms run 16 wide only there.
    float left[kMaxBlock];                  // left input block
    float right[kMaxBlock];                 // right input block
    alignas(64) float C[kFrame];            // windowed centre frame
    alignas(64) float Chp[kFrame];          // high-passed centre frame

    void Clear() noexcept;                  // zeroes the four data areas
};

class CEffAdvCenterThread : public juce::Thread
{
public:
    static constexpr int kMaxTasks = 18;
    static constexpr int kFirSpan = 512;    // bass filter span; half enters the delay

    // ring: the unit's ringSize blocks (not owned). fftSize must be
    // SAdvCenterBuf::kFrame; blockSize at most SAdvCenterBuf::kMaxBlock.
    // Allocates the transforms and buffers, designs the bass filter and
    // starts the thread.
    CEffAdvCenterThread(SAdvCenterBuf* ring, int ringSize, int fftSize, int sampleRate, float lowLimit,
                        int blockSize);
    ~CEffAdvCenterThread() override;

    CEffAdvCenterThread(const CEffAdvCenterThread&) = delete;
    CEffAdvCenterThread& operator=(const CEffAdvCenterThread&) = delete;

    // Control side.
    void MakeBassFIR(int taps);        // high-pass at the low limit; leaves it pending
    void SetLowLimit(float hz);        // stores it and redesigns the filter
    bool SetOverlap(int blocks);       // analysis length in blocks; false when it cannot fit
    void SetIndex(int index) noexcept { workerIndex = index; }
    void SetNarrow(float x) noexcept { narrow = x; }

    int GetOutputLen() const noexcept { return fftSize; }
    int GetOutputOverlap() const noexcept;
    int GetLRDelay() const noexcept;
    int GetOverlap() const noexcept { return overlap; }
    int GetIndex() const noexcept { return workerIndex; }
    int GetTaskCount() const;

    // True when `blocks` analysis blocks of blockSize samples fit the frame
    // and the unit's ring.
    static bool LayoutFits(int blockSize, int blocks, int ringSize) noexcept;

    // Audio thread (or this worker's thread for queued blocks): the whole
    // frame at once.
    void ProcessBuf(int blockIndex, int blockSize) noexcept;

    // The same frame in kFrameSteps steps of comparable cost, so the unit can
    // spread a frame over the blocks before its output is due. BeginFrame
    // takes the frame that ends with blockIndex (false, doing nothing, when
    // the block cannot be processed); RunStep(k) for k = 0 .. kFrameSteps - 1
    // in order finishes it, with the very samples ProcessBuf writes. Frames
    // run one after another: a frame must be finished before the next begins.
    static constexpr int kFrameSteps = 6;
    bool BeginFrame(int blockIndex, int blockSize) noexcept;
    void RunStep(int step) noexcept;

    // The per-bin solution for bins [from, to) of the spectra L and R (see
    // ProcessBuf), with H the bass filter spectrum; writes C and the
    // high-passed Chp. Vectorised; the same results bit for bit as one bin
    // at a time in double precision.
    static void SolveBins(const SAdvCenterBin* L, const SAdvCenterBin* R, const SAdvCenterBin* H, SAdvCenterBin* C,
                          SAdvCenterBin* Chp, int from, int to, double scale) noexcept;

    // The passes of the real transforms of N = 2 half points between the
    // complex transform z of N/2 points (interleaved) and bins 1 .. half - 1
    // of the half spectrum, with w the twiddles e^(-2 pi i k / N).
    // Vectorised; the same results bit for bit as one bin at a time.
    static void SplitHalves(const float* z, const SAdvCenterBin* w, SAdvCenterBin* spec, int half) noexcept;
    static void JoinHalves(const SAdvCenterBin* spec, const SAdvCenterBin* w, float* z, int half) noexcept;

    // Tests: the vector kernels above take at most `bins` bins at a time (8,
    // 4 or 1: the scalar loops), never more than the CPU runs; returns the
    // limit in force before. Every width gives the same bits.
    static int LimitKernelWidth(int bins) noexcept;

    // The bass filter's taps for a corner of lowLimit Hz at sampleRate:
    // fftSize samples into `work`, the filter's centre tap at (taps + 1) / 2.
    static void MakeBassTaps(float* work, int fftSize, int taps, float lowLimit, int sampleRate) noexcept;

    // Queues a block; false when kMaxTasks are queued.
    bool AddTask(int blockIndex);
    // Removes the first queued task; true when tasks remain.
    bool TaskDone();
    void StopThread();

private:
    void run() override;
    void MakeTriangleWindow(float* w, int length, bool wide, int blocks) const noexcept;
    void InstallPending() noexcept;

    // Real transforms of N points: `time` (N samples, overwritten) to bins
    // 0 .. N/2 of `spec`; and bins 0 .. N/2 of `spec` to N times the signal
    // in `time` (the imaginary parts of bins 0 and N/2 are not read).
    void RealForward(float* time, SAdvCenterBin* spec) const noexcept;
    void RealInverse(const SAdvCenterBin* spec, float* time) const noexcept;

    SAdvCenterBuf* ring;          // the unit's block ring (not owned)
    int ringSize;                 // blocks in the ring
    int fftSize;                  // N
    int sampleRate;               // Hz, for the bass filter design
    int blockSize;                // b
    int overlap;                  // blocks per analysis frame (configured)
    float lowLimit;               // Hz, corner of the bass filter
    float narrow = 1.0f;          // stored only
    int workerIndex = 0;          // 0..7

    juce::CriticalSection queueLock;   // guards tasks and taskCount
    int tasks[kMaxTasks] = {};         // queued block indexes
    int taskCount = 0;
    juce::WaitableEvent wake;          // automatic reset

    // Complex transforms of N/2 points (N floats) and the real transforms'
    // twiddles e^(-2 pi i k / N), k < N/2: built here once and only read
    // afterwards, by the audio thread and the filter design.
    std::unique_ptr<int[]> fftIp;
    std::unique_ptr<float[]> fftW;
    std::unique_ptr<SAdvCenterBin[]> twiddle;

    std::unique_ptr<SAdvCenterBin[]> specL, specR, specC, specChp; // N/2+1 bins each
    // N floats on a cache line, where the transforms run 16 wide.
    struct SFrame
    {
        alignas(64) float v[SAdvCenterBuf::kFrame];
    };
    std::unique_ptr<SFrame> timeL, timeR;
    std::unique_ptr<float[]> designWork;                           // N, control side

    // What a frame is computed with: the bass filter and the two windows.
    struct SShape
    {
        std::unique_ptr<SAdvCenterBin[]> bass; // N/2+1 bins: the bass filter spectrum
        std::unique_ptr<float[]> winA, winS;   // N each: analysis and synthesis windows
        int overlap = 0;                       // blocks the windows span
    };
    void PublishDesign() noexcept; // control side, under designLock

    // Triple buffer: the frame reads shapes[frontShape], the control side
    // writes shapes[backShape]; the middle index travels through
    // middleShape, with kFreshShape set while it holds a set not yet taken.
    static constexpr int kFreshShape = 4;
    SShape shapes[3];
    SShape design;      // control side: the newest settings, whole
    int frontShape = 0; // the frame's thread
    int backShape = 1;  // control side
    std::atomic<int> middleShape{2};
    int frameBlock = -1;               // block whose frame BeginFrame took

    std::mutex designLock; // serialises the control side; never taken by a frame
};
