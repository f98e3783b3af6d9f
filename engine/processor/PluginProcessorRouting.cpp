// Channel names, routing, modes, effect switches, group weights, the late
// output list, surround input and host flags: what the control model drives.
// Control threads, never the audio thread: each setter holds the processor
// lock for a short value change only (a replaced surround delay is deleted
// after the lock is released).
#include "PluginProcessor.h"

#include "SpeakerLayouts.h"

#include <algorithm>
#include <cmath>
#include <utility>

// --- channel names, routing and modes ----------------------------------------------------------------

const juce::String CQPProcessor::getInputChannelName(int channel) const
{
    return juce::String(routing.getInputChannelName(channel));
}

const juce::String CQPProcessor::getOutputChannelName(int channel) const
{
    return juce::String(routing.getOutputChannelName(channel));
}

bool CQPProcessor::_SetInputRoute(int channel, int label)
{
    if (channel < 0 || channel >= kNumRoutedChannels || label < -1 || label >= kNumLabels)
        return false;
    const CGatedLock::ScopedLock lock(processorLock);
    routing.SetInChannel(channel, label);
    return true;
}

bool CQPProcessor::_SetOutputRoute(int channel, int label)
{
    if (channel < 0 || channel >= kNumRoutedChannels || label < -1 || label >= kNumLabels)
        return false;
    const CGatedLock::ScopedLock lock(processorLock);
    routing.SetOutChannel(channel, label);
    return true;
}

void CQPProcessor::_SetRouting(const int* labelToInput, const int* labelToOutput)
{
    const CGatedLock::ScopedLock lock(processorLock);
    routing.SetRouting(labelToInput, labelToOutput);
}

int CQPProcessor::OwnRouting::GetOutChannel(int h) { return processor.routing.OutputToLabel(h); }

void CQPProcessor::OwnRouting::SetOutChannel(int channel, int label) { processor._SetOutputRoute(channel, label); }

void CQPProcessor::OwnRouting::SetInChannel(int channel, int label) { processor._SetInputRoute(channel, label); }

void CQPProcessor::setOutputChannels() { COutputRouting::setOutputChannels(_RoutingControl(), _ControlOutputMode()); }

void CQPProcessor::setInputChannelsFromMode(int)
{
    COutputRouting::setInputChannelsFromMode(_RoutingControl(), _ControlInputMode(), numInputs,
                                             RoutingHostFrom(hostIsProTools, hostIsNuendo != 0));
}

void CQPProcessor::_SetModeCopies(int newInputMode, int newOutputMode)
{
    const CGatedLock::ScopedLock lock(processorLock);
    inputMode.store(std::clamp(newInputMode, 0, 3));
    outputMode.store(std::clamp(newOutputMode, 0, kNumOutputModes - 1));
}

void CQPProcessor::_SetInputModeCopy(int m)
{
    const CGatedLock::ScopedLock lock(processorLock);
    inputMode.store(std::clamp(m, 0, 3));
}

void CQPProcessor::_SetOutputModeCopy(int m)
{
    const CGatedLock::ScopedLock lock(processorLock);
    outputMode.store(std::clamp(m, 0, kNumOutputModes - 1));
}

void CQPProcessor::_SetCenterModeCopy(int m)
{
    const CGatedLock::ScopedLock lock(processorLock);
    centerMode.store(std::clamp(m, 0, 5));
}

void CQPProcessor::SetOutputMode(int mode)
{
    if (control)
        control->SetOutputMode(mode);
    else
    {
        _SetOutputModeCopy(mode <= 0 ? 1 : mode);
        setOutputChannels();
    }
    // The session hears the layout the engine runs: a stored mode of 0 runs
    // as Kivo 9.1 and must not be announced as 5.1 with six channels.
    _AnnounceOutputLayout(getOutputMode());
}

void CQPProcessor::_AnnounceOutputLayout(int mode)
{
    const int layout = OutputModeLayoutIndex(mode);
    setOfflineParameter(32, static_cast<float>(layout));
    configBeginEdit();
    configSetIOChannelCount(LSS::LayoutChannelCount(layout), 0);
    configEndEdit();
}

void CQPProcessor::_SetStage(bool& stage, int index, bool on)
{
    const CGatedLock::ScopedLock lock(processorLock);
    _SetStageNow(stage, index, on);
}

void CQPProcessor::_SetStageNow(bool& stage, int index, bool on) noexcept
{
    if (unitChanges.load() > 0)
    {
        _StageAtTakeOver(index, on);
        return;
    }
    stagedStages.fetch_and(~(3u << (2 * index)));
    stage = on;
}

void CQPProcessor::_StageAtTakeOver(int index, bool on) noexcept
{
    // Switched with the units at the take-over: a stage switched off now
    // would cut the units that still play. One atomic word, which the block
    // takes at the take-over.
    const uint32_t bits = 3u << (2 * index);
    const uint32_t staged = (1u | (on ? 2u : 0u)) << (2 * index);
    uint32_t old = stagedStages.load();
    while (!stagedStages.compare_exchange_weak(old, (old & ~bits) | staged))
    {
    }
}

void CQPProcessor::_SetTapDelaysOn(bool on) { _SetStage(tapDelaysOn, 0, on); }

void CQPProcessor::_SetConvolutionsOn(bool on) { _SetStage(convolutionsOn, 1, on); }

void CQPProcessor::_SetLateOn(bool on) { _SetStage(lateOn, 2, on); }

void CQPProcessor::SetEQOn(bool on)
{
    const CGatedLock::ScopedLock lock(processorLock);
    eqOn = on;
}

void CQPProcessor::_SetCS(int group, float x)
{
    const CGatedLock::ScopedLock lock(processorLock);
    centerStages._SetCS(group, x, getInputMode());
}

void CQPProcessor::_SetMS(int group, float x)
{
    const CGatedLock::ScopedLock lock(processorLock);
    centerStages._SetMS(group, x);
}

void CQPProcessor::_SetLateOutConfig(const int* list, int count)
{
    const CGatedLock::ScopedLock lock(processorLock);
    lateOutList.fill(-1);
    lateOutCount = 0;
    for (int i = 0; list != nullptr && i < count && lateOutCount < kMaxLateOutputs; ++i)
        if (list[i] >= 0 && list[i] < kNumGroupBuffers)
            lateOutList[static_cast<size_t>(lateOutCount++)] = list[i];
}

int CQPProcessor::getLateOutConfig(int* list) const noexcept
{
    for (int i = 0; i < lateOutCount; ++i)
        list[i] = lateOutList[static_cast<size_t>(i)];
    return lateOutCount;
}

void CQPProcessor::_SetSurroundDelay(int which, std::unique_ptr<CEffDelay> delay)
{
    if (which != 0 && which != 1)
        return;
    {
        const CGatedLock::ScopedLock lock(processorLock);
        std::swap(surroundDelays[which], delay);
    }
    // The replaced delay goes with `delay`, outside the lock.
}

CEffDelay* CQPProcessor::getSurroundDelay(int i) const noexcept
{
    return (i == 0 || i == 1) ? surroundDelays[i].get() : nullptr;
}

void CQPProcessor::_SetSurroundGains(float frontToBack, float backToFront)
{
    const CGatedLock::ScopedLock lock(processorLock);
    frontToBackGain = std::isfinite(frontToBack) ? frontToBack : 0.0f;
    backToFrontGain = std::isfinite(backToFront) ? backToFront : 0.0f;
}

void CQPProcessor::_SetEngineLatency(int samples)
{
    CalculateAndSetLatenciesAndDelaysForDAWandLIPC(std::max(0, samples));
}

void CQPProcessor::_SetHostFlags(bool proTools, bool logic, bool nuendo)
{
    const CGatedLock::ScopedLock lock(processorLock);
    hostIsProTools = proTools;
    hostIsLogic = logic ? 1 : 0;
    hostIsNuendo = nuendo ? 1 : 0;
    _ComputeLfeInput();
}
