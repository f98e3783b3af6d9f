// Channel names, routing, modes, effect switches, group weights, the late
// output list, surround input and host flags: what the control model drives.
// Control threads, never the audio thread: each setter edits the control
// side's copy of the block state (BlockState.h), which a hold publishes at
// its end and an edit outside a hold at once.
#include "ProcessorCore.h"

#include "SpeakerLayouts.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <utility>

// --- channel names, routing and modes ----------------------------------------------------------------

const juce::String CQPProcessorCore::getInputChannelName(int channel) const
{
    // The routing's name is wrapped in a new juce::String on each call, and the output name below
    // works the same way.
    return juce::String(routing.getInputChannelName(channel));
}

const juce::String CQPProcessorCore::getOutputChannelName(int channel) const
{
    return juce::String(routing.getOutputChannelName(channel));
}

namespace {

// Both maps as COutputRouting::SetRouting keeps them: a channel out of range
// or taken by an earlier label becomes -1.
void loadMap(std::array<int, kNumLabels>& map, const int* source) noexcept
{
    // Marks the channels that earlier labels have claimed, so the first label in index order keeps
    // a channel: a source of {2, 2, 5} loads as {2, -1, 5}.
    bool taken[kNumRoutedChannels] = {};
    for (int l = 0; l < kNumLabels; ++l)
    {
        // A null source leaves every label unrouted (-1).
        int c = source != nullptr ? source[l] : -1;
        if (c < 0 || c >= kNumRoutedChannels || taken[c])
            c = -1;
        else
            taken[c] = true;
        map[static_cast<size_t>(l)] = c;
    }
}

} // namespace

bool CQPProcessorCore::_SetInputRoute(int channel, int label)
{
    // Label -1 is accepted and unroutes the channel; a channel or label out of range returns false
    // and makes no edit.
    if (channel < 0 || channel >= kNumRoutedChannels || label < -1 || label >= kNumLabels)
        return false;
    _EditState([&](SBlockState& s) { RouteChannel(s.labelToInput.data(), channel, label); });
    return true;
}

bool CQPProcessorCore::_SetOutputRoute(int channel, int label)
{
    if (channel < 0 || channel >= kNumRoutedChannels || label < -1 || label >= kNumLabels)
        return false;
    _EditState([&](SBlockState& s) { RouteChannel(s.labelToOutput.data(), channel, label); });
    return true;
}

void CQPProcessorCore::_SetRouting(const int* labelToInput, const int* labelToOutput)
{
    // Both maps are rewritten inside one _EditState call, each by its own first-come rule.
    _EditState([&](SBlockState& s) {
        loadMap(s.labelToInput, labelToInput);
        loadMap(s.labelToOutput, labelToOutput);
    });
}

int CQPProcessorCore::getLabelInput(int label) const
{
    // An invalid label yields -1 before the decided state is indexed.
    return IsValidLabel(label) ? getDecidedState().labelToInput[static_cast<size_t>(label)] : -1;
}

int CQPProcessorCore::getLabelOutput(int label) const
{
    return IsValidLabel(label) ? getDecidedState().labelToOutput[static_cast<size_t>(label)] : -1;
}

namespace {

// The first label routed to `channel` (as COutputRouting's reverse maps).
int labelOf(const std::array<int, kNumLabels>& map, int channel) noexcept
{
    if (channel < 0 || channel >= kNumRoutedChannels)
        return -1;
    // Labels are scanned in index order, so if two labels held the same channel the lower one
    // would be reported; -1 means no label routes to it.
    for (int l = 0; l < kNumLabels; ++l)
        if (map[static_cast<size_t>(l)] == channel)
            return l;
    return -1;
}

} // namespace

int CQPProcessorCore::getInputLabel(int channel) const { return labelOf(getDecidedState().labelToInput, channel); }

int CQPProcessorCore::getOutputLabel(int channel) const { return labelOf(getDecidedState().labelToOutput, channel); }

int CQPProcessorCore::OwnRouting::GetOutChannel(int h)
{
    // The copy's map, so that a plan made inside a hold sees its own routes.
    const SBlockState s = processor._EditingState();
    // The editing state is copied by value, and the h >= 0 test keeps h = -1 from matching the
    // first unrouted label, whose entry also holds -1.
    for (int l = 0; l < kNumLabels; ++l)
        if (s.labelToOutput[static_cast<size_t>(l)] == h && h >= 0)
            return l;
    return -1;
}

// Both setters drop the bool of the route call, so a channel or label out of range is ignored
// without a sign.
void CQPProcessorCore::OwnRouting::SetOutChannel(int channel, int label) { processor._SetOutputRoute(channel, label); }

void CQPProcessorCore::OwnRouting::SetInChannel(int channel, int label) { processor._SetInputRoute(channel, label); }

void CQPProcessorCore::_SetModeCopies(int newInputMode, int newOutputMode)
{
    _EditState([&](SBlockState& s) {
        // Input modes are clamped to 0..3 (7 becomes 3, -2 becomes 0) and output modes to
        // 0..kNumOutputModes - 1, both in one edit.
        s.inputMode = std::clamp(newInputMode, 0, 3);
        s.outputMode = std::clamp(newOutputMode, 0, kNumOutputModes - 1);
    });
}

void CQPProcessorCore::_SetInputModeCopy(int m)
{
    _EditState([&](SBlockState& s) { s.inputMode = std::clamp(m, 0, 3); });
}

void CQPProcessorCore::_SetOutputModeCopy(int m)
{
    _EditState([&](SBlockState& s) { s.outputMode = std::clamp(m, 0, kNumOutputModes - 1); });
}

void CQPProcessorCore::_SetCenterModeCopy(int m)
{
    // Centre modes are clamped to 0..5.
    _EditState([&](SBlockState& s) { s.centerMode = std::clamp(m, 0, 5); });
}

void CQPProcessorCore::_AnnounceOutputLayout(int mode)
{
    // The layout index goes to offline parameter 32 and its channel count to the session's
    // configuration; the begin/end pair makes that one configuration change, with 0 as the second
    // count.
    const int layout = OutputModeLayoutIndex(mode);
    setOfflineParameter(32, static_cast<float>(layout));
    configBeginEdit();
    configSetIOChannelCount(LSS::LayoutChannelCount(layout), 0);
    configEndEdit();
}

void CQPProcessorCore::_SetStage(int index, bool on)
{
    // An index outside 0..kStages - 1 is ignored and makes no edit.
    if (index >= 0 && index < SBlockState::kStages)
        _EditState([&](SBlockState& s) { s.stages[static_cast<size_t>(index)] = on; });
}

// Stage 0 is the tap delays, 1 the convolutions and 2 the late unit, the same order _UnitSet reads
// back into a crossfade's unit set.
void CQPProcessorCore::_SetTapDelaysOn(bool on) { _SetStage(0, on); }

void CQPProcessorCore::_SetConvolutionsOn(bool on) { _SetStage(1, on); }

void CQPProcessorCore::_SetLateOn(bool on) { _SetStage(2, on); }

void CQPProcessorCore::SetEQOn(bool on)
{
    _EditState([&](SBlockState& s) { s.eqOn = on; });
}

void CQPProcessorCore::_SetCS(int group, float x)
{
    if (group >= 0 && group < kNumEffectGroups)
        _EditState([&](SBlockState& s) { s.cs[static_cast<size_t>(group)] = x; });
}

void CQPProcessorCore::_SetMS(int group, float x)
{
    if (group >= 0 && group < kNumEffectGroups)
        _EditState([&](SBlockState& s) { s.ms[static_cast<size_t>(group)] = x; });
}

void CQPProcessorCore::_TakeParameterEdit(const QPMapping::SParameterEdit& edit)
{
    // Ramp targets are set first, so an edit that touches no block state returns here without
    // opening an edit.
    QPMapping::SetRampTargets(edit, ramps);
    if (!QPMapping::EditsBlockState(edit))
        return;
    // The value _BeginEdit returns goes back to _EndEdit, so every weight and the EQ switch of
    // this edit land between one begin and its end.
    const unsigned opened = _BeginEdit(SBlockEditKinds::kEditLock);
    _EditState([&](SBlockState& s) {
        // Each weight lands in ms or cs at group g, chosen by its mid-side flag.
        QPMapping::ForEachWeight(
            edit, [&s](bool midSide, int g, float v) { (midSide ? s.ms : s.cs)[static_cast<size_t>(g)] = v; });
        // The EQ switch changes only when the edit carries a value for it.
        if (edit.eqOn)
            s.eqOn = *edit.eqOn;
    });
    _EndEdit(opened);
}

void CQPProcessorCore::_SetLateOutConfig(const int* list, int count)
{
    _EditState([&](SBlockState& s) {
        // The list is rebuilt from empty: a null list or zero count leaves lateCount 0, entries
        // outside 0..kNumGroupBuffers - 1 are skipped, and entries past kMaxLateOutputs kept ones
        // are dropped, so {3, -1, 4} keeps {3, 4} with count 2.
        s.lateList.fill(-1);
        s.lateCount = 0;
        for (int i = 0; list != nullptr && i < count && s.lateCount < kMaxLateOutputs; ++i)
            if (list[i] >= 0 && list[i] < kNumGroupBuffers)
                s.lateList[static_cast<size_t>(s.lateCount++)] = list[i];
    });
}

int CQPProcessorCore::getLateOutConfig(int* list) const
{
    // Reads a copy of the decided state; list must have room for lateCount entries, at most
    // kMaxLateOutputs.
    const SBlockState s = getDecidedState();
    for (int i = 0; i < s.lateCount; ++i)
        list[i] = s.lateList[static_cast<size_t>(i)];
    return s.lateCount;
}

void CQPProcessorCore::_SetSurroundDelay(int which, std::unique_ptr<CEffDelay> delay)
{
    if (which != 0 && which != 1)
        return;
    _EditState([&](SBlockState& s) {
        // The slot holds a raw pointer owned by the state copy. The same pointer again is released
        // from the unique_ptr so it is not deleted twice; otherwise the old delay goes to
        // _RetireDelay and the slot takes the new one, which may be null.
        CEffDelay*& slot = s.surround[static_cast<size_t>(which)];
        if (slot == delay.get())
        {
            (void)delay.release(); // the copy owns it already
            return;
        }
        _RetireDelay(slot);
        slot = delay.release();
    });
}

CEffDelay* CQPProcessorCore::getSurroundDelay(int i) const
{
    // This reads the editing copy, not the decided state, so it sees a delay set inside a hold
    // before the hold ends; any index but 0 or 1 gives null.
    return (i == 0 || i == 1) ? _EditingState().surround[static_cast<size_t>(i)] : nullptr;
}

void CQPProcessorCore::_SetSurroundGains(float frontToBack, float backToFront)
{
    _EditState([&](SBlockState& s) {
        // Non-finite gains (NaN or infinity) are stored as 0.
        s.frontToBack = std::isfinite(frontToBack) ? frontToBack : 0.0f;
        s.backToFront = std::isfinite(backToFront) ? backToFront : 0.0f;
    });
}

void CQPProcessorCore::_SetEngineLatency(int samples)
{
    // The value is clamped to 0..kMaxEngineLatency, and latencyRequests grows on each call, even
    // one with an unchanged value.
    const int latency = std::clamp(samples, 0, PluginLatency::kMaxEngineLatency);
    _EditState([&](SBlockState& s) {
        s.engineLatency = latency;
        ++s.latencyRequests;
    });
    // The DAW and the session hear of it at once; the send delay moves in
    // the block that takes the version (the engine's own latency with it).
    if (_BlocksTakeState())
        _UpdateLatencies(latency);
}

void CQPProcessorCore::_SetHostFlags(bool proTools, bool logic, bool nuendo)
{
    _EditState([&](SBlockState& s) {
        s.host = {proTools, logic, nuendo};
        // The LFE input is worked out from the first host flag in the same edit, so it changes
        // together with the flags.
        s.lfeInput = _LfeInputFor(proTools);
    });
}

void CQPProcessorCore::_SetShelves(float bassDb, float trebleDb)
{
    _EditState([&](SBlockState& s) {
        s.bassDb = bassDb;
        s.trebleDb = trebleDb;
    });
}

void CQPProcessorCore::setGateOn(bool on)
{
    _EditState([on](SBlockState& s) { s.gateOn = on; });
}
