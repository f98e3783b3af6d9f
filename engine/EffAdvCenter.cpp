/*
 * Separates a centre signal from stereo input using worker objects, and mixes it back in real
 * time. The audio thread writes each input block into a ring of slots and hands each full slot to
 * worker 0 through ProcessBuf. It reads from a slot pipelineDepth+1 blocks behind, overlap-adding
 * that slot's centre frames C and Chp with those of older slots. Control-side setters take
 * controlLock, and layout changes also take workerLock and rebuild the workers while the
 * rebuilding flag keeps audio silent. Gains reach the audio thread as relaxed atomics, and lanes
 * in the base class's drum delay L, R and centre to line them up.
 */
#include "EffAdvCenter.h"

#include "lipc/linux_denormals.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// Non-finite parameter values become 0 before any setter stores them.
float Finite(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

} // namespace

CEffAdvCenter::CEffAdvCenter(CKivoProcessor* owner, int sampleRate)
    : CEffDelayBase(owner, sampleRate), designRate(sampleRate)
{
    _AllocDrum(kDrumLength);
    ring = std::make_unique<SAdvCenterBuf[]>(kRingSize);
    _ResetRingState();
    CreateProcessors(true);
    // Cleared only once the workers exist, so the audio thread stays silent until then.
    rebuilding.store(false);
}

CEffAdvCenter::~CEffAdvCenter()
{
    DeleteProcessors(true);
}

void CEffAdvCenter::_ResetRingState() noexcept
{
    for (int i = 0; i < kRingSize; ++i)
    {
        ring[i].pending.store(false);
        ring[i].Clear();
    }
    // The write slot leads the read slot by pipelineDepth+1, and warmUp keeps output silent for
    // the same number of blocks; if pipelineDepth were 2, the first three blocks would be silent.
    writeIndex = pipelineDepth + 1;
    readIndex = 0;
    sampleIndex = 0;
    warmUp = pipelineDepth + 1;
}

const CEffAdvCenterThread* CEffAdvCenter::GetWorker(int i) const noexcept
{
    return i >= 0 && i < kWorkers ? workers[static_cast<size_t>(i)].get() : nullptr;
}

// ---------------------------------------------------------------------------
// Control side

void CEffAdvCenter::CreateProcessors(bool lock)
{
    const std::scoped_lock cl(controlLock);
    // workerLock is taken only when the caller does not already hold it, so setSampleRate and
    // SetBufSize pass false. The nested DeleteProcessors call takes controlLock again while it is
    // held here.
    std::unique_lock<CEffLock> wl(workerLock, std::defer_lock);
    if (lock)
        wl.lock();
    DeleteProcessors(false);
    for (int i = 0; i < kWorkers; ++i)
    {
        auto w = std::make_unique<CEffAdvCenterThread>(ring.get(), kRingSize, fftSize, designRate, lowLimit,
                                                       blockSize);
        w->SetIndex(i);
        w->SetOverlap(overlap);
        workers[static_cast<size_t>(i)] = std::move(w);
    }
    // Every worker is built with the same settings, so the lengths cached from worker 0 serve for
    // all of them.
    outputOverlap = workers[0]->GetOutputOverlap();
    frameLength = workers[0]->GetOutputLen();
    lrDelay = workers[0]->GetLRDelay();
}

void CEffAdvCenter::DeleteProcessors(bool lock)
{
    const std::scoped_lock cl(controlLock);
    std::unique_lock<CEffLock> wl(workerLock, std::defer_lock);
    if (lock)
        wl.lock();
    for (auto& w : workers)
        w.reset();
    // After the workers are gone, every slot's done is signalled.
    for (int i = 0; i < kRingSize; ++i)
        ring[i].done.signal();
}

void CEffAdvCenter::ResetBuffers()
{
    const std::scoped_lock wl(workerLock);
    _ResetRingState();
}

void CEffAdvCenter::setSampleRate(int rate)
{
    const std::scoped_lock cl(controlLock);
    // Raised before workerLock is taken and lowered after it is released, so a block that wins the
    // try-lock in that window still outputs silence.
    rebuilding.store(true);
    {
        const std::scoped_lock wl(workerLock);
        designRate = rate;
        _ResetRingState();
        CreateProcessors(false);
    }
    rebuilding.store(false);
}

bool CEffAdvCenter::SetBufSize(int b)
{
    const std::scoped_lock cl(controlLock);
    // A rejected size returns false and leaves the running layout and workers untouched.
    if (!CEffAdvCenterThread::LayoutFits(b, overlap, kRingSize))
        return false;
    rebuilding.store(true);
    {
        const std::scoped_lock wl(workerLock);
        blockSize = b;
        _ResetRingState();
        CreateProcessors(false);
    }
    rebuilding.store(false);
    return true;
}

void CEffAdvCenter::SetLowLimit(float hz)
{
    // The filters travel to the audio thread through each worker's pending
    // slot, so the audio path is not held up while they are designed.
    const std::scoped_lock cl(controlLock);
    lowLimit = Finite(hz);
    for (auto& w : workers)
        if (w)
            w->SetLowLimit(lowLimit);
}

bool CEffAdvCenter::SetOverlap(int blocks)
{
    const std::scoped_lock cl(controlLock);
    if (!CEffAdvCenterThread::LayoutFits(blockSize, blocks, kRingSize))
        return false;
    // Overlap is applied to the existing workers without a rebuild, and the cached delay and
    // overlap are then refreshed from worker 0.
    const std::scoped_lock wl(workerLock);
    overlap = blocks;
    for (auto& w : workers)
        if (w)
            w->SetOverlap(blocks);
    if (workers[0])
    {
        lrDelay = workers[0]->GetLRDelay();
        outputOverlap = workers[0]->GetOutputOverlap();
    }
    return true;
}

bool CEffAdvCenter::AssignBuffer(int blockIndex)
{
    const std::scoped_lock cl(controlLock);
    CEffAdvCenterThread* best = nullptr;
    // Because the search starts at kMaxTasks, only a worker with fewer tasks can win, and ties go
    // to the earlier worker. If every worker is full or absent, the block is refused and false is
    // returned.
    int fewest = CEffAdvCenterThread::kMaxTasks;
    for (auto& w : workers)
    {
        if (!w)
            continue;
        const int n = w->GetTaskCount();
        if (n < fewest)
        {
            fewest = n;
            best = w.get();
        }
    }
    return best != nullptr && best->AddTask(blockIndex);
}

void CEffAdvCenter::SetCGain(float factor) { centreGain.store(Finite(factor), std::memory_order_relaxed); }
void CEffAdvCenter::SetMono(float factor) { mono.store(Finite(factor), std::memory_order_relaxed); }
// Stored inverted: a factor of 1 gives removal 0, leaving the centre in L and R, while 0 subtracts
// the whole high-passed centre.
void CEffAdvCenter::SetC2LR(float factor) { removal.store(1.0f - Finite(factor), std::memory_order_relaxed); }

void CEffAdvCenter::SetWet(float percent)
{
    // For example, 30 percent gives wet 0.3 and dry 0.7.
    const float w = Finite(percent) / 100.0f;
    wet.store(w, std::memory_order_relaxed);
    dry.store(1.0f - w, std::memory_order_relaxed);
}

void CEffAdvCenter::Reset() noexcept
{
    // The audio thread calls this (transport start, bypass) and only tries
    // the locks: while the control side holds one, the next block clears.
    if (std::try_lock(GetLock(), workerLock) != -1)
    {
        resetPending.store(true);
        return;
    }
    const std::scoped_lock locks(std::adopt_lock, GetLock(), workerLock);
    resetPending.store(false);
    _ClearDrum();
    for (int i = 0; i < kRingSize; ++i)
        ring[i].Clear();
}

// ---------------------------------------------------------------------------
// Audio thread

float CEffAdvCenter::_Overlapped(bool hipassed) const noexcept
{
    float sum = 0.0f;
    for (int k = 0; k < outputOverlap; ++k)
    {
        // A frame k blocks older contributes its k-th block. With blockSize 256 and sampleIndex
        // 10, k = 2 reads index 522, and the loop stops once the index passes frameLength.
        const int at = k * blockSize + sampleIndex;
        if (at >= frameLength)
            break;
        const SAdvCenterBuf& buf = ring[(readIndex - k + kRingSize) % kRingSize];
        sum += hipassed ? buf.Chp[at] : buf.C[at];
    }
    return sum;
}

float CEffAdvCenter::OverlappedC() const noexcept { return _Overlapped(false); }
float CEffAdvCenter::OverlappedCHipassed() const noexcept { return _Overlapped(true); }

void CEffAdvCenter::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    if (numIn < 2 || numOut < 2 || numSamples <= 0)
        return;
    const int nOut = std::min(numOut, kMaxOutputs);
    const LIPC::ScopedDenormalKill noDenormals; // whatever the host left behind
    CEffTryLock wl(workerLock);
    if (wl.IsLocked() && resetPending.load())
        Reset();
    if (!wl.IsLocked() || rebuilding.load() || !workers[0])
    {
        // The workers are being rebuilt: this block is silent.
        for (int c = 0; c < nOut; ++c)
            if (c != 3 || nOut >= 5)
                juce::FloatVectorOperations::clear(out[c], numSamples);
        return;
    }

    const float cg = centreGain.load(std::memory_order_relaxed);
    const float mo = mono.load(std::memory_order_relaxed);
    const float r = removal.load(std::memory_order_relaxed);
    const float we = wet.load(std::memory_order_relaxed);
    const float dr = dry.load(std::memory_order_relaxed);
    CEffAdvCenterThread* worker = workers[0].get();
    const int b = blockSize;
    // The cap of kRingSize - 3 also bounds the cFrame, hpFrame and limit arrays below.
    const int ovOut = std::min(outputOverlap, kRingSize - 3);

    // The frames summed for the current read block, and how far into each
    // one a sample may read.
    const float* cFrame[kRingSize];
    const float* hpFrame[kRingSize];
    int limit[kRingSize];
    const auto frames = [&] {
        for (int k = 0; k < ovOut; ++k)
        {
            SAdvCenterBuf& buf = ring[(readIndex - k + kRingSize) % kRingSize];
            cFrame[k] = buf.C + k * b;
            hpFrame[k] = buf.Chp + k * b;
            // limit[k] is where frame k ends for the current block, and samples at or past it add
            // nothing.
            limit[k] = frameLength - k * b;
        }
    };
    frames();

    for (int i = 0; i < numSamples; ++i)
    {
        const float l = in[0][i];
        const float rIn = in[1][i];
        // Input goes into the write slot. The same sampleIndex of the read slot, written
        // pipelineDepth+1 blocks earlier, feeds the L and R drum lanes.
        SAdvCenterBuf& w = ring[writeIndex];
        const SAdvCenterBuf& rd = ring[readIndex];
        w.left[sampleIndex] = l;
        w.right[sampleIndex] = rIn;
        _ToDrum(0, rd.left[sampleIndex]);
        _ToDrum(kRightLane, rd.right[sampleIndex]);

        if (warmUp < 1)
        {
            // L and R come back delayed by lrDelay, and the centre by kCentreDelay, from lanes
            // written this sample.
            const float Ld = _FromDrum(lrDelay);
            const float Rd = _FromDrum(kRightLane + lrDelay);
            float cov = 0.0f, chp = 0.0f;
            for (int k = 0; k < ovOut; ++k)
            {
                if (sampleIndex >= limit[k])
                    break;
                cov += cFrame[k][sampleIndex];
                chp += hpFrame[k][sampleIndex];
            }
            _ToDrum(kCentreLane, cov);
            const float Cd = _FromDrum(kCentreLane + kCentreDelay);
            // The wet path subtracts the high-passed centre scaled by removal. For example, dry
            // 0.7, wet 0.3, removal 1, Ld 0.5 and chp 0.2 give 0.35 + 0.3 × 0.3 = 0.44.
            out[0][i] = dr * Ld + we * (Ld - r * chp);
            out[1][i] = dr * Rd + we * (Rd - r * chp);
            if (nOut >= 3)
                out[2][i] = we * (mo * (Ld + Rd) + cg * Cd);
            if (nOut >= 5)
            {
                // Channels 3 and 4 carry the delayed unprocessed L and R, 5 the delayed centre and
                // 6 the high-passed centre sum. Channel 3 is written only when there are five or
                // more outputs.
                out[3][i] = Ld;
                out[4][i] = Rd;
            }
            if (nOut >= 6)
                out[5][i] = Cd;
            if (nOut >= 7)
                out[6][i] = chp;
        }
        else
        {
            for (int c = 0; c < nOut; ++c)
                if (c != 3 || nOut >= 5)
                    out[c][i] = 0.0f;
        }

        if (++sampleIndex == b)
        {
            // A full write slot is marked pending and handed to worker 0. Both indices then step
            // together so the lead stays at pipelineDepth+1, and frames() runs again because the
            // read slot has changed.
            w.pending.store(true, std::memory_order_relaxed);
            worker->ProcessBuf(writeIndex, b);
            writeIndex = (writeIndex + 1) % kRingSize;
            readIndex = (readIndex + 1) % kRingSize;
            sampleIndex = 0;
            if (warmUp > 0)
                --warmUp;
            frames();
        }
        // The drum advances once per sample, after all of that sample's reads and writes.
        _AdvanceDrum();
    }
}
