/*
 * Runs a given range of reverb lines on its own drum, on a worker thread woken by Notify.
 * SetParams and SetMemNeeded set the work under paramLock, which run() also holds for a whole run.
 * Each run steps every line in [firstLine, endLine) for each sample, then sums weighted drum
 * places into each output, and signals done.
 */
#include "EffLateThread.h"

#include "lipc/linux_denormals.h"

#include <algorithm>

CEffLateThread::CEffLateThread(CKivoProcessor* owner, int sampleRate)
    : CEffDelayBase(owner, sampleRate), juce::Thread("EffLateThread")
{
    startThread(juce::Thread::Priority::high);
}

CEffLateThread::~CEffLateThread()
{
    // Exit is flagged before waking, so wait(-1) returns and the loop ends; stopThread(-1) then
    // waits without a time-out.
    signalThreadShouldExit();
    notify();
    stopThread(-1);
}

void CEffLateThread::SetMemNeeded(int places)
{
    const juce::ScopedLock sl(paramLock);
    if (places > 0)
        _AllocDrum(places);
}

void CEffLateThread::SetParams(const SParams& p)
{
    const juce::ScopedLock sl(paramLock);
    params = p;
    params.numOut = std::clamp(params.numOut, 0, kMaxOutputs);
    params.firstLine = std::clamp(params.firstLine, 0, kLines);
    // Clamped against firstLine, so an inverted range comes out empty: first 10, end 4 gives end
    // 10.
    params.endLine = std::clamp(params.endLine, params.firstLine, kLines);
}

void CEffLateThread::Notify(int numSamples)
{
    pendingSamples.store(numSamples, std::memory_order_release);
    notify();
}

void CEffLateThread::run()
{
    // Sleeps until notified: an idle worker takes no CPU time at all.
    while (!threadShouldExit())
    {
        wait(-1);
        if (threadShouldExit())
            break;
        const LIPC::ScopedDenormalKill noDenormals; // whatever the host left behind
        const juce::ScopedLock sl(paramLock);
        // Taken and zeroed, so each Notify's count is used once; a wake with no new count gives 0
        // and skips.
        const int n = pendingSamples.exchange(0, std::memory_order_acquire);
        const SParams& p = params;
        // A skipped run goes back to waiting without signalling done.
        if (p.done == nullptr || p.lines == nullptr || p.feedA == nullptr || p.feedB == nullptr
            || p.fac == nullptr || p.place == nullptr || p.xFeedPlace == nullptr || n <= 0
            || GetDrumLength() <= 0)
            continue;
        const auto write = [this](int k, float v) noexcept { _ToDrum(k, v); };
        for (int s = 0; s < n; ++s)
        {
            // Fetched each sample because _AdvanceDrum moves the drum's position.
            const float* D = _DrumPtr(0);
            for (int j = p.firstLine; j < p.endLine; ++j)
                LateLineStep(D, write, p.lines[j], (j & 1) ? p.feedB[s] : p.feedA[s], p.roomFactor,
                             p.xFeedPlace[j]);
            for (int k = 0; k < p.numOut; ++k)
            {
                float y = 0.0f;
                for (int j = p.firstLine; j < p.endLine; ++j)
                    y += p.fac[k][j] * D[p.place[k][j]];
                p.outputs[k][s] = y;
            }
            _AdvanceDrum();
        }
        p.done->signal();
    }
}
