#include "EffAdvCenter.h"

#include "lipc/linux_denormals.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

float Finite(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

} // namespace

CEffAdvCenter::CEffAdvCenter(CKivoProcessor* owner, int sampleRate)
    : CEffDelayBase(owner, sampleRate), designRate(sampleRate)
{
    _AllocDrum(kDrumLength);
    ring = std::make_unique<SAdvCenterBuf[]>(kRingSize);
    _ResetRingState();
    CreateProcessors(true);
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
    writeIndex = pipelineDepth + 1;
    readIndex = 0;
    sampleIndex = 0;
    warmUp = pipelineDepth + 1;
    queuedCount = 0;
    frameStep = 0;
    stepCredit = 0;
}

void CEffAdvCenter::_DropQueuedFrames() noexcept
{
    // A frame computed at once would have been cleared with the ring; one
    // still queued is simply not computed.
    for (int q = 0; q < queuedCount; ++q)
        ring[queued[q]].pending.store(false, std::memory_order_relaxed);
    queuedCount = 0;
    frameStep = 0;
    stepCredit = 0;
}

void CEffAdvCenter::_QueueFrame(int blockIndex) noexcept
{
    if (queuedCount == kMaxQueued)
    {
        // Cannot happen with the due-time rule (a frame is finished two
        // blocks after it is queued); finish the oldest rather than lose it.
        if (workers[0])
            while (_RunFrameStep(*workers[0]) && queuedCount == kMaxQueued)
            {
            }
    }
    queued[queuedCount++] = blockIndex;
}

bool CEffAdvCenter::_RunFrameStep(CEffAdvCenterThread& worker) noexcept
{
    if (queuedCount == 0)
        return false;
    if (frameStep == 0 && !worker.BeginFrame(queued[0], blockSize))
        frameStep = CEffAdvCenterThread::kFrameSteps; // not processable: drop it
    else
        worker.RunStep(frameStep++);
    if (frameStep >= CEffAdvCenterThread::kFrameSteps)
    {
        std::move(queued + 1, queued + queuedCount, queued);
        --queuedCount;
        frameStep = 0;
    }
    return true;
}

void CEffAdvCenter::_FinishFramesUpTo(CEffAdvCenterThread& worker, int blockIndex) noexcept
{
    for (int q = 0; q < queuedCount; ++q)
        if (queued[q] == blockIndex)
        {
            // Frames run in order: this one and every older one.
            for (int left = q + 1; left > 0;)
            {
                const int before = queuedCount;
                _RunFrameStep(worker);
                if (queuedCount < before)
                    --left;
            }
            return;
        }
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
void CEffAdvCenter::SetC2LR(float factor) { removal.store(1.0f - Finite(factor), std::memory_order_relaxed); }

void CEffAdvCenter::SetWet(float percent)
{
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
    _DropQueuedFrames();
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
            limit[k] = frameLength - k * b;
        }
    };
    frames();

    // Runs of up to one block (b <= 256 samples) within one ring block.
    // Within a run the drum's reads and writes never meet (the left/right
    // delay is at least 255 samples, the centre's 256), so writing a run's
    // samples, then reading its delayed ones, is the per-sample order.
    float Ld[SAdvCenterBuf::kMaxBlock], Rd[SAdvCenterBuf::kMaxBlock];
    float cov[SAdvCenterBuf::kMaxBlock], chp[SAdvCenterBuf::kMaxBlock], Cd[SAdvCenterBuf::kMaxBlock];
    for (int i = 0; i < numSamples;)
    {
        const int pos = sampleIndex;
        const int m = std::min(numSamples - i, b - pos);
        SAdvCenterBuf& w = ring[writeIndex];
        const SAdvCenterBuf& rd = ring[readIndex];
        std::memcpy(w.left + pos, in[0] + i, sizeof(float) * static_cast<size_t>(m));
        std::memcpy(w.right + pos, in[1] + i, sizeof(float) * static_cast<size_t>(m));
        _ToDrumRun(0, rd.left + pos, m);
        _ToDrumRun(kRightLane, rd.right + pos, m);

        if (warmUp < 1)
        {
            _FromDrumRun(lrDelay, Ld, m);
            _FromDrumRun(kRightLane + lrDelay, Rd, m);
            std::fill(cov, cov + m, 0.0f);
            std::fill(chp, chp + m, 0.0f);
            // Frame by frame in the per-sample order; a sample stops at the
            // first frame it would read beyond (limits fall with k).
            for (int k = 0; k < ovOut; ++k)
            {
                const int end = std::min(m, limit[k] - pos);
                if (end <= 0)
                    break;
                const float* c = cFrame[k] + pos;
                const float* h = hpFrame[k] + pos;
                for (int j = 0; j < end; ++j)
                {
                    cov[j] += c[j];
                    chp[j] += h[j];
                }
            }
            _ToDrumRun(kCentreLane, cov, m);
            _FromDrumRun(kCentreLane + kCentreDelay, Cd, m);
            float* o0 = out[0] + i;
            float* o1 = out[1] + i;
            for (int j = 0; j < m; ++j)
            {
                o0[j] = dr * Ld[j] + we * (Ld[j] - r * chp[j]);
                o1[j] = dr * Rd[j] + we * (Rd[j] - r * chp[j]);
            }
            if (nOut >= 3)
            {
                float* o2 = out[2] + i;
                for (int j = 0; j < m; ++j)
                    o2[j] = we * (mo * (Ld[j] + Rd[j]) + cg * Cd[j]);
            }
            if (nOut >= 5)
            {
                std::memcpy(out[3] + i, Ld, sizeof(float) * static_cast<size_t>(m));
                std::memcpy(out[4] + i, Rd, sizeof(float) * static_cast<size_t>(m));
            }
            if (nOut >= 6)
                std::memcpy(out[5] + i, Cd, sizeof(float) * static_cast<size_t>(m));
            if (nOut >= 7)
                std::memcpy(out[6] + i, chp, sizeof(float) * static_cast<size_t>(m));
        }
        else
        {
            for (int c = 0; c < nOut; ++c)
                if (c != 3 || nOut >= 5)
                    std::fill(out[c] + i, out[c] + i + m, 0.0f);
        }
        _AdvanceDrumBy(m);
        i += m;
        sampleIndex += m;

        // The queued frames' steps at the pace of the samples: one frame's
        // steps per b samples.
        stepCredit += m * CEffAdvCenterThread::kFrameSteps;
        while (stepCredit >= b && _RunFrameStep(*worker))
            stepCredit -= b;
        if (queuedCount == 0)
            stepCredit = 0;

        if (sampleIndex == b)
        {
            w.pending.store(true, std::memory_order_relaxed);
            _QueueFrame(writeIndex);
            writeIndex = (writeIndex + 1) % kRingSize;
            readIndex = (readIndex + 1) % kRingSize;
            sampleIndex = 0;
            if (warmUp > 0)
                --warmUp;
            // From here on the read block's own frame is summed: it is due.
            _FinishFramesUpTo(*worker, readIndex);
            frames();
        }
    }
}
