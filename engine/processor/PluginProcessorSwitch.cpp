// Mode switches staged by the control thread and carried out by the block
// (CSwitchStage): the gathering on the control thread, its wait, and the
// record's application at silence.
#include "PluginProcessor.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// The processor whose switch this thread gathers, and how deep.
thread_local CQPProcessor* t_staging = nullptr;
thread_local int t_stagingDepth = 0;

// How long a control thread waits for the block to carry a switch out before
// it does so itself: a few fades, well past any block a DAW plays.
constexpr auto kStagedWait = std::chrono::milliseconds(CSwitchFade::kWaitMs);

} // namespace

CSwitchStage* CQPProcessor::_StagingHere() noexcept { return t_staging == this ? &switchStage : nullptr; }

int CQPProcessor::_ControlInputMode() noexcept
{
    const CSwitchStage* s = _StagingHere();
    return s != nullptr && s->inputMode >= 0 ? std::clamp(s->inputMode, 0, 3) : getInputMode();
}

int CQPProcessor::_ControlOutputMode() noexcept
{
    const CSwitchStage* s = _StagingHere();
    return s != nullptr && s->outputMode >= 0 ? std::clamp(s->outputMode, 0, kNumOutputModes - 1) : getOutputMode();
}

bool CQPProcessor::_BeginStagedSwitch()
{
    if (t_staging == this)
    {
        ++t_stagingDepth;
        return true;
    }
    // Only while real-time blocks run: offline, stopped or on the thread that
    // runs the blocks, the switch is made at once under the lock. A thread
    // that holds the lock already would keep the block from applying it.
    if (t_staging != nullptr || _InAudioCallback() || _OnRealtimeAudioThread() || !_RealtimeBlocksRunning()
        || _HoldsControlLock() || !switchStage.Begin())
        return false;
    {
        // From here on no block takes units over (a unit change), so the
        // slots the gathering reads stay as they are until the record goes.
        _LockForControl();
        _BeginUnitChange();
        _UnlockForControl();
    }
    t_staging = this;
    t_stagingDepth = 1;
    return true;
}

void CQPProcessor::_EndStagedSwitch()
{
    if (t_staging != this || --t_stagingDepth > 0)
        return;
    t_staging = nullptr;
    switchStage.Publish();
    _EndUnitChange();
    const auto deadline = std::chrono::steady_clock::now() + kStagedWait;
    while (!switchStage.IsApplied() && _RealtimeBlocksRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!switchStage.IsApplied())
    {
        // The blocks stopped or stall: the switch is made here, at silence
        // if blocks still run. Under the lock the record is either still
        // published or applied by a block that took it.
        _BeginSwitch();
        {
            const juce::ScopedLock lock(processorLock);
            if (switchStage.Take())
                _ApplyStagedSwitch();
        }
        _EndSwitch();
    }
    for (CEffDelay*& replaced : switchStage.replaced)
    {
        delete replaced;
        replaced = nullptr;
    }
    switchStage.Finish();
}

void CQPProcessor::_ApplyStagedSwitch() noexcept
{
    CSwitchStage& s = switchStage;
    if (s.inputMode >= 0)
        inputMode.store(std::clamp(s.inputMode, 0, 3));
    if (s.outputMode >= 0)
        outputMode.store(std::clamp(s.outputMode, 0, kNumOutputModes - 1));
    if (s.centerMode >= 0)
        centerMode.store(std::clamp(s.centerMode, 0, 5));
    if (s.eqOn >= 0)
        eqOn = s.eqOn != 0;
    if (s.routingSet)
        routing.SetRouting(s.labelToInput.data(), s.labelToOutput.data());
    if (s.lateSet)
    {
        lateOutList.fill(-1);
        lateOutCount = 0;
        for (int i = 0; i < s.lateCount && lateOutCount < kMaxLateOutputs; ++i)
        {
            const int b = s.lateList[static_cast<size_t>(i)];
            if (b >= 0 && b < kNumGroupBuffers)
                lateOutList[static_cast<size_t>(lateOutCount++)] = b;
        }
    }
    for (int w = 0; w < 2; ++w)
        if (s.surroundSet[w])
        {
            // The replaced delay travels back in the record: nothing is freed here.
            s.replaced[w] = surroundDelays[w].release();
            surroundDelays[w].reset(s.surround[w]);
            s.surround[w] = nullptr;
        }
    if (s.gainsSet)
    {
        frontToBackGain = s.frontToBack;
        backToFrontGain = s.backToFront;
    }
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        if (s.csSet[static_cast<size_t>(g)])
            centerStages._SetCS(g, s.cs[static_cast<size_t>(g)], getInputMode());
        if (s.msSet[static_cast<size_t>(g)])
            centerStages._SetMS(g, s.ms[static_cast<size_t>(g)]);
    }
    if (s.resets != 0)
        IQPControlProcessor::ResetFixedUnitsOf(fixedUnits, s.resets, _InAudioCallback());
    if (s.engineLatency >= 0)
        CalculateAndSetLatenciesAndDelaysForDAWandLIPC(s.engineLatency);
    s.MarkApplied();
}
