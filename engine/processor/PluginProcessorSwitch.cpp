// Mode switches and other control changes staged by the control thread and
// carried out by the block (CSwitchStage): the gathering on the control
// thread, its wait, and the record's application, at silence or, for
// settings that glide, at a block's start.
#include "PluginProcessor.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// The processor whose switch this thread gathers, and how deep.
thread_local CQPProcessor* t_staging = nullptr;
thread_local int t_stagingDepth = 0;
// The record holds a switch the user hears: its units wait (a unit change).
thread_local bool t_stagingSwitch = false;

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

bool CQPProcessor::_BeginStagedSwitch() { return _BeginStagedChanges(true); }

bool CQPProcessor::_BeginStagedChanges(bool isSwitch)
{
    if (t_staging == this)
    {
        ++t_stagingDepth;
        if (isSwitch && !t_stagingSwitch)
            _StageAsSwitch();
        return true;
    }
    // While real-time blocks run, and for a switch in an offline render that
    // has played (its blocks wait for the pass only until the switch is
    // published, then fade over to it). Stopped or on the thread that runs
    // the blocks, the change is made at once under the lock. A thread that
    // holds the lock already would keep the block from applying it.
    const bool offlineSwitch = isSwitch && isNonRealtime() && _BlocksPlayed()
                               && audioThread.load(std::memory_order_relaxed) != std::this_thread::get_id();
    if (t_staging != nullptr || _InAudioCallback() || _OnRealtimeAudioThread()
        || !(_RealtimeBlocksRunning() || offlineSwitch) || _HoldsControlLock() || !switchStage.Begin())
        return false;
    t_staging = this;
    t_stagingDepth = 1;
    t_stagingSwitch = false;
    if (isSwitch)
        _StageAsSwitch();
    return true;
}

void CQPProcessor::_StageAsSwitch()
{
    // From here on no block takes units over (a unit change), so the slots
    // the gathering reads stay as they are until the record goes.
    t_stagingSwitch = true;
    switchStage.fade = true;
    _BeginUnitChange();
}

void CQPProcessor::_EndStagedSwitch()
{
    if (t_staging != this || --t_stagingDepth > 0)
        return;
    t_staging = nullptr;
    const bool isSwitch = t_stagingSwitch;
    t_stagingSwitch = false;
    // The block reads these only through records, and this thread holds the
    // record: compared here, they are what the block plays now.
    if (!switchStage.fade && _StagedChangeSounds())
        switchStage.fade = true;
    // A pass that changed nothing the block reads (Volume, a ramp target)
    // leaves no record: no block is waited for.
    if (switchStage.IsEmpty())
    {
        switchStage.Finish();
        return;
    }
    switchStage.Publish();
    if (isSwitch)
        _EndUnitChange();
    // Blocks that pause for longer than the running window (an audio thread
    // preempted on a loaded machine: 50 to 130 ms seen) are waited for too:
    // made here while they pause, the switch could not fade.
    const auto deadline = std::chrono::steady_clock::now() + kStagedWait;
    while (!switchStage.IsApplied() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!switchStage.IsApplied())
    {
        // The blocks stopped or stall past the bound: the switch is made
        // here, at silence if blocks still run. Under the lock the record is
        // either still published or applied by a block that took it.
        const bool fades = switchStage.NeedsFade();
        if (fades)
            _BeginSwitch();
        {
            const CGatedLock::ScopedLock lock(processorLock);
            if (switchStage.Take())
                _ApplyStagedSwitch();
        }
        if (fades)
            _EndSwitch();
    }
    for (CEffDelay*& replaced : switchStage.replaced)
    {
        delete replaced;
        replaced = nullptr;
    }
    switchStage.Finish();
}

bool CQPProcessor::_StagedChangeSounds() const noexcept
{
    const CSwitchStage& s = switchStage;
    if (s.surroundSet[0] || s.surroundSet[1] || s.resets != 0)
        return true;
    if ((s.inputMode >= 0 && std::clamp(s.inputMode, 0, 3) != getInputMode())
        || (s.outputMode >= 0 && std::clamp(s.outputMode, 0, kNumOutputModes - 1) != getOutputMode())
        || (s.centerMode >= 0 && std::clamp(s.centerMode, 0, 5) != getCenterMode())
        || (s.eqOn >= 0 && (s.eqOn != 0) != eqOn)
        || (s.engineLatency >= 0
            && std::clamp(s.engineLatency, 0, PluginLatency::kMaxEngineLatency) != getEngineLatency()))
        return true;
    if (s.routingSet)
        for (int l = 0; l < kNumLabels; ++l)
            if (s.labelToInput[static_cast<size_t>(l)] != routing.LabelToInput(l)
                || s.labelToOutput[static_cast<size_t>(l)] != routing.LabelToOutput(l))
                return true;
    if (s.lateSet)
    {
        int count = 0;
        for (int i = 0; i < s.lateCount; ++i)
        {
            const int b = s.lateList[static_cast<size_t>(i)];
            if (b < 0 || b >= kNumGroupBuffers || count >= kMaxLateOutputs)
                continue;
            if (lateOutList[static_cast<size_t>(count++)] != b)
                return true;
        }
        if (count != lateOutCount)
            return true;
    }
    return false;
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
    if ((s.resets & IQPControlProcessor::kUnitInputs) != 0)
        _RestartUnitInputs();
    if (s.engineLatency >= 0)
        CalculateAndSetLatenciesAndDelaysForDAWandLIPC(s.engineLatency);
    bool* const stageFlags[] = {&tapDelaysOn, &convolutionsOn, &lateOn};
    for (int i = 0; i < 3; ++i)
        if ((s.stages & (1u << (2 * i))) != 0)
            _SetStageNow(*stageFlags[i], i, (s.stages & (2u << (2 * i))) != 0);
    s.MarkApplied();
}

void CQPProcessor::_TakeGlidingChanges() noexcept
{
    // Published before this block and free of anything that needs a fade.
    if (switchStage.IsPublished() && !switchStage.NeedsFade() && switchStage.Take())
        _ApplyStagedSwitch();
}
