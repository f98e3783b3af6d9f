#include "EffAdvCenter.h"

#include "lipc/linux_denormals.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

float Finite(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

int CentreGlideSamples(int rate) noexcept
{
    return std::max(1, static_cast<int>(static_cast<long long>(rate) * CEffAdvCenter::kGlideMs / 1000));
}

} // namespace

CEffAdvCenter::CEffAdvCenter(CKivoProcessor* owner, int sampleRate)
    : CEffDelayBase(owner, sampleRate), designRate(sampleRate)
{
    glideSamples.store(CentreGlideSamples(sampleRate), std::memory_order_relaxed);
    _AllocDrum(kDrumLength);
    core = _BuildCore(true);
    newest = core;
    blockSize = core->blockSize;
    frameLength = core->frameLength;
    lrDelay = core->lrDelay.load(std::memory_order_relaxed);
    outputOverlap = core->outputOverlap.load(std::memory_order_relaxed);
    _ResetIndices();
}

CEffAdvCenter::~CEffAdvCenter()
{
    // No block runs any more: every core, wherever it is, is ours to free.
    delete core;
    delete pendingCore.exchange(nullptr);
    delete retiredCore.exchange(nullptr);
}

CEffAdvCenter::SCore::~SCore()
{
    for (auto& w : workers)
        w.reset();
    if (ring)
        for (int i = 0; i < kRingSize; ++i)
            ring[i].done.signal();
}

void CEffAdvCenter::_ResetIndices() noexcept
{
    writeIndex = pipelineDepth + 1;
    readIndex = 0;
    sampleIndex = 0;
    warmUp = pipelineDepth + 1;
    queuedCount = 0;
    frameStep = 0;
    stepCredit = 0;
}

void CEffAdvCenter::_ClearRing() noexcept
{
    if (core == nullptr)
        return;
    for (int i = 0; i < kRingSize; ++i)
    {
        core->ring[i].pending.store(false, std::memory_order_relaxed);
        core->ring[i].Clear();
    }
}

void CEffAdvCenter::_DropQueuedFrames() noexcept
{
    // A frame computed at once would have been cleared with the ring; one
    // still queued is simply not computed.
    for (int q = 0; q < queuedCount; ++q)
        core->ring[queued[q]].pending.store(false, std::memory_order_relaxed);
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
        if (core->workers[0])
            while (_RunFrameStep(*core->workers[0]) && queuedCount == kMaxQueued)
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

// ---------------------------------------------------------------------------
// Control side

CEffAdvCenter::SCore* CEffAdvCenter::_BuildCore(bool withWorkers) const
{
    auto c = std::make_unique<SCore>();
    c->ring = std::make_unique<SAdvCenterBuf[]>(kRingSize);
    for (int i = 0; i < kRingSize; ++i)
        c->ring[i].Clear();
    c->blockSize = designBlockSize;
    if (!withWorkers)
        return c.release();
    for (int i = 0; i < kWorkers; ++i)
    {
        auto w = std::make_unique<CEffAdvCenterThread>(c->ring.get(), kRingSize, fftSize, designRate, lowLimit,
                                                       designBlockSize);
        w->SetIndex(i);
        w->SetOverlap(overlap);
        c->workers[static_cast<size_t>(i)] = std::move(w);
    }
    c->outputOverlap.store(c->workers[0]->GetOutputOverlap(), std::memory_order_relaxed);
    c->frameLength = c->workers[0]->GetOutputLen();
    c->lrDelay.store(c->workers[0]->GetLRDelay(), std::memory_order_relaxed);
    return c.release();
}

void CEffAdvCenter::_PublishCore(SCore* c)
{
    // What the audio thread handed back is no longer read; a core still
    // pending was never taken and is replaced by the newer one.
    delete retiredCore.exchange(nullptr, std::memory_order_acq_rel);
    newest = c;
    delete pendingCore.exchange(c, std::memory_order_acq_rel);
    rebuilds.fetch_add(1, std::memory_order_relaxed);
}

int CEffAdvCenter::GetLRDelay() const noexcept
{
    return newest != nullptr ? newest->lrDelay.load(std::memory_order_relaxed) : 0;
}

int CEffAdvCenter::GetBlockSize() const noexcept { return newest != nullptr ? newest->blockSize : designBlockSize; }

const CEffAdvCenterThread* CEffAdvCenter::GetWorker(int i) const noexcept
{
    if (newest == nullptr || i < 0 || i >= kWorkers)
        return nullptr;
    return newest->workers[static_cast<size_t>(i)].get();
}

void CEffAdvCenter::CreateProcessors(bool)
{
    const std::scoped_lock cl(controlLock);
    _PublishCore(_BuildCore(true));
}

void CEffAdvCenter::DeleteProcessors(bool)
{
    const std::scoped_lock cl(controlLock);
    _PublishCore(_BuildCore(false));
}

void CEffAdvCenter::ResetBuffers() { ringResetRequest.store(true, std::memory_order_release); }

void CEffAdvCenter::setSampleRate(int rate)
{
    const std::scoped_lock cl(controlLock);
    designRate = rate;
    glideSamples.store(CentreGlideSamples(rate), std::memory_order_relaxed);
    _PublishCore(_BuildCore(true));
}

bool CEffAdvCenter::SetBufSize(int b)
{
    const std::scoped_lock cl(controlLock);
    if (!CEffAdvCenterThread::LayoutFits(b, overlap, kRingSize))
        return false;
    designBlockSize = b;
    _PublishCore(_BuildCore(true));
    return true;
}

void CEffAdvCenter::SetLowLimit(float hz)
{
    // The filters travel to the audio thread through each worker's triple
    // buffer, so the audio path is not held up while they are designed.
    const std::scoped_lock cl(controlLock);
    lowLimit = Finite(hz);
    if (newest != nullptr)
        for (auto& w : newest->workers)
            if (w)
                w->SetLowLimit(lowLimit);
}

bool CEffAdvCenter::SetOverlap(int blocks)
{
    const std::scoped_lock cl(controlLock);
    if (!CEffAdvCenterThread::LayoutFits(designBlockSize, blocks, kRingSize))
        return false;
    overlap = blocks;
    if (newest == nullptr)
        return true;
    for (auto& w : newest->workers)
        if (w)
            w->SetOverlap(blocks);
    if (newest->workers[0])
    {
        // The running core's audio thread reads these at its next block.
        newest->lrDelay.store(newest->workers[0]->GetLRDelay(), std::memory_order_relaxed);
        newest->outputOverlap.store(newest->workers[0]->GetOutputOverlap(), std::memory_order_relaxed);
    }
    return true;
}

bool CEffAdvCenter::AssignBuffer(int blockIndex)
{
    const std::scoped_lock cl(controlLock);
    if (newest == nullptr)
        return false;
    CEffAdvCenterThread* best = nullptr;
    int fewest = CEffAdvCenterThread::kMaxTasks;
    for (auto& w : newest->workers)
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

// ---------------------------------------------------------------------------
// Audio thread

void CEffAdvCenter::Reset() noexcept
{
    _ClearDrum();
    if (core == nullptr)
        return;
    _DropQueuedFrames();
    for (int i = 0; i < kRingSize; ++i)
        core->ring[i].Clear();
}

void CEffAdvCenter::_TakeNewCore() noexcept
{
    // While the core handed back last is not collected, a newer one waits
    // and the current one plays on.
    if (pendingCore.load(std::memory_order_relaxed) == nullptr
        || retiredCore.load(std::memory_order_acquire) != nullptr)
        return;
    SCore* c = pendingCore.exchange(nullptr, std::memory_order_acq_rel);
    if (c == nullptr)
        return;
    SCore* old = core;
    core = c;
    blockSize = c->blockSize;
    frameLength = c->frameLength;
    _ResetIndices();
    retiredCore.store(old, std::memory_order_release);
    // The new core's history starts empty: once the unit has played, its
    // output fades in when that history has filled.
    fillFade = everRan || fillFadeFirst.load(std::memory_order_relaxed);
    sinceStart = 0;
    playedSamples = 0;
    filled.store(false, std::memory_order_release);
}

void CEffAdvCenter::_Restart() noexcept
{
    _ClearDrum();
    _ClearRing();
    _ResetIndices();
    fillFade = true;
    sinceStart = 0;
    playedSamples = 0;
    filled.store(false, std::memory_order_release);
}

void CEffAdvCenter::_ApplyFillFade(float** out, int nOut, int numSamples) noexcept
{
    // Real output begins once the look-ahead blocks and the left/right delay
    // have passed; from there the gain rises linearly to 1.
    const std::int64_t fillAt = static_cast<std::int64_t>(pipelineDepth + 1) * blockSize + lrDelay;
    const int fadeLength = std::max(1, _MsToSamples(kFillFadeMs));
    const float step = 1.0f / static_cast<float>(fadeLength);
    const std::int64_t from = sinceStart;
    const int n = static_cast<int>(std::clamp<std::int64_t>(fillAt + fadeLength - 1 - from, 0, numSamples));
    for (int c = 0; c < nOut; ++c)
    {
        if (c == 3 && nOut < 5)
            continue;
        float* y = out[c];
        for (int i = 0; i < n; ++i)
        {
            const std::int64_t t = from + i - fillAt;
            y[i] = t < 0 ? 0.0f : y[i] * (static_cast<float>(t + 1) * step);
        }
    }
    sinceStart += numSamples;
    if (sinceStart >= fillAt + fadeLength)
        fillFade = false;
}

float CEffAdvCenter::_Overlapped(bool hipassed) const noexcept
{
    float sum = 0.0f;
    if (core == nullptr)
        return sum;
    for (int k = 0; k < outputOverlap; ++k)
    {
        const int at = k * blockSize + sampleIndex;
        if (at >= frameLength)
            break;
        const SAdvCenterBuf& buf = core->ring[(readIndex - k + kRingSize) % kRingSize];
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
    _TakeNewCore();
    if (restartRequest.load(std::memory_order_relaxed) && restartRequest.exchange(false, std::memory_order_acquire))
        _Restart();
    else if (ringResetRequest.load(std::memory_order_relaxed)
             && ringResetRequest.exchange(false, std::memory_order_acquire))
    {
        _ClearRing();
        _ResetIndices();
    }
    if (!everRan)
    {
        everRan = true;
        fillFade = fillFade || fillFadeFirst.load(std::memory_order_relaxed);
    }
    if (core == nullptr || !core->workers[0])
    {
        // A core without workers: the unit was asked to stop processing.
        for (int c = 0; c < nOut; ++c)
            if (c != 3 || nOut >= 5)
                juce::FloatVectorOperations::clear(out[c], numSamples);
        return;
    }
    lrDelay = core->lrDelay.load(std::memory_order_relaxed);
    outputOverlap = core->outputOverlap.load(std::memory_order_relaxed);
    SAdvCenterBuf* const ring = core->ring.get();

    // The gains glide from where they stood when new ones came (a centre
    // mode switched while the unit plays) over kGlideMs, one block at least;
    // the first block takes them as they are, and unchanged gains leave the
    // arithmetic as it was.
    const SGains to{centreGain.load(std::memory_order_relaxed), mono.load(std::memory_order_relaxed),
                    removal.load(std::memory_order_relaxed), wet.load(std::memory_order_relaxed),
                    dry.load(std::memory_order_relaxed)};
    if (!gainsTaken)
    {
        gainsTaken = true;
        usedGains = glideFrom = to;
        glideDone = glideLength = 1;
    }
    else if (!(to == usedGains))
    {
        // A new target mid-glide starts from where the glide stands.
        const float t = std::min(static_cast<float>(glideDone) / static_cast<float>(glideLength), 1.0f);
        const auto at = [t](float a, float b) { return a + (b - a) * t; };
        glideFrom = {at(glideFrom.centre, usedGains.centre), at(glideFrom.mono, usedGains.mono),
                     at(glideFrom.removal, usedGains.removal), at(glideFrom.wet, usedGains.wet),
                     at(glideFrom.dry, usedGains.dry)};
        usedGains = to;
        glideDone = 0;
        glideLength = std::max(glideSamples.load(std::memory_order_relaxed), numSamples);
    }
    const bool glide = glideDone < glideLength;
    const SGains from = glideFrom;
    const int glideStart = glideDone;
    glideDone = std::min(glideDone + numSamples, glideLength);
    const float cg = to.centre;
    const float mo = to.mono;
    const float r = to.removal;
    const float we = to.wet;
    const float dr = to.dry;
    const float glideStep = 1.0f / static_cast<float>(glideLength);
    CEffAdvCenterThread* worker = core->workers[0].get();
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
            // Each sample sums the frames in order from 0 and stops at the
            // first one it would read beyond (limits fall with k): the frames
            // the whole run reads are summed eight samples at a time in
            // registers, then those that reach only part of it.
            int whole = 0;
            while (whole < ovOut && limit[whole] - pos >= m)
                ++whole;
            int j0 = 0;
            for (; j0 + 8 <= m; j0 += 8)
            {
                float sc[8] = {}, sh[8] = {};
                for (int k = 0; k < whole; ++k)
                {
                    const float* c = cFrame[k] + pos + j0;
                    const float* h = hpFrame[k] + pos + j0;
                    for (int j = 0; j < 8; ++j)
                    {
                        sc[j] += c[j];
                        sh[j] += h[j];
                    }
                }
                std::memcpy(cov + j0, sc, sizeof sc);
                std::memcpy(chp + j0, sh, sizeof sh);
            }
            for (; j0 < m; ++j0)
            {
                float sc = 0.0f, sh = 0.0f;
                for (int k = 0; k < whole; ++k)
                {
                    sc += cFrame[k][pos + j0];
                    sh += hpFrame[k][pos + j0];
                }
                cov[j0] = sc;
                chp[j0] = sh;
            }
            for (int k = whole; k < ovOut; ++k)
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
            float* o2 = nOut >= 3 ? out[2] + i : nullptr;
            if (!glide)
            {
                for (int j = 0; j < m; ++j)
                {
                    o0[j] = dr * Ld[j] + we * (Ld[j] - r * chp[j]);
                    o1[j] = dr * Rd[j] + we * (Rd[j] - r * chp[j]);
                }
                if (o2 != nullptr)
                    for (int j = 0; j < m; ++j)
                        o2[j] = we * (mo * (Ld[j] + Rd[j]) + cg * Cd[j]);
            }
            else
            {
                for (int j = 0; j < m; ++j)
                {
                    const float t = std::min(static_cast<float>(glideStart + i + j + 1) * glideStep, 1.0f);
                    const float drj = from.dry + (dr - from.dry) * t;
                    const float wej = from.wet + (we - from.wet) * t;
                    const float rj = from.removal + (r - from.removal) * t;
                    o0[j] = drj * Ld[j] + wej * (Ld[j] - rj * chp[j]);
                    o1[j] = drj * Rd[j] + wej * (Rd[j] - rj * chp[j]);
                    if (o2 != nullptr)
                        o2[j] = wej
                                * ((from.mono + (mo - from.mono) * t) * (Ld[j] + Rd[j])
                                   + (from.centre + (cg - from.centre) * t) * Cd[j]);
                }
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
    if (fillFade)
        _ApplyFillFade(out, nOut, numSamples);
    if (!filled.load(std::memory_order_relaxed))
    {
        playedSamples += numSamples;
        const std::int64_t steadyAt =
            static_cast<std::int64_t>(pipelineDepth + 1) * blockSize + lrDelay + std::max(1, _MsToSamples(kFillFadeMs));
        if (playedSamples >= steadyAt)
            filled.store(true, std::memory_order_release);
    }
}
