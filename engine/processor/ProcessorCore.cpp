// CQPProcessorCore: construction and destruction, the parameter values the
// block reads, the channel counts and the LFE input, the blocks' clock, the
// room's tail, and the accessors the editor and tests read. DAW and message
// threads, and the audio thread where a function's tag says so (the
// accessors only load atomics or read what the audio thread writes and
// nobody frees).
#include "ProcessorCore.h"

#include "HostIdentity.h"
#include "convolution/sconv_memory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace {

constexpr int kClientType = ('Q' << 24) | ('P' << 16) | ('R' << 8) | 'O'; // 'QPRO'

// The output bus a new instance starts with has room for every output
// mode's layout (Kivo 13.1 is 14 channels).
constexpr int kDefaultOutputs = 14;

// The output layout a new instance starts with. The LV2's ports and the
// Standalone's device channels are plain channels, numbered as the engine
// numbers its outputs; the VST3 hands each bus over as a speaker
// arrangement, so there it is the named layout of as many channels.
juce::AudioChannelSet defaultOutputLayout()
{
    if (juce::PluginHostType::getPluginLoadedAs() == juce::AudioProcessor::wrapperType_VST3)
        return juce::AudioChannelSet::create7point1point6();
    return juce::AudioChannelSet::discreteChannels(kDefaultOutputs);
}

std::int64_t steadyNanoseconds() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

CQPProcessorCore::CQPProcessorCore()
    : CKivoProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", defaultOutputLayout(), true)),
      LIPC::Client(kClientType, "Q-T Pro")
{
    if (juce::MessageManager::existsAndIsCurrentThread())
        messageThread.store(std::this_thread::get_id());
    lastPosition.setTimeInSamples(0);
    const HostIdentity host = currentHostIdentity(wrapperType);
    aaxWrapper = host.aaxWrapper;
    hostWaveOrder = host.waveOrder;
    hostSpeakerOrder = host.speakerOrder;
    {
        // Every version starts as the processor does.
        SBlockState initial;
        initial.host = {host.proTools, host.logic, host.nuendo};
        for (int l = 0; l < kNumLabels; ++l)
        {
            initial.labelToInput[static_cast<size_t>(l)] = routing.LabelToInput(l);
            initial.labelToOutput[static_cast<size_t>(l)] = routing.LabelToOutput(l);
        }
        blockStates.Start(initial);
        publishedState = initial;
    }
    for (size_t i = 0; i < eb.size(); ++i)
        eb[i] = effectBuffers[i].data();
    for (size_t i = 0; i < wb.size(); ++i)
        wb[i] = workBuffers[i].data();
    for (size_t i = 0; i < copyPointers.size(); ++i)
        copyPointers[i] = inputCopies[i].data();
    // The pages of the buffers cleared here are mapped in one pass first.
    SCONVOLUTION::map_fresh_pages(effectBuffers.data(), sizeof(effectBuffers));
    SCONVOLUTION::map_fresh_pages(workBuffers.data(), sizeof(workBuffers));
    SCONVOLUTION::map_fresh_pages(scratchBuffers.data(), sizeof(scratchBuffers));
    for (auto& b : effectBuffers)
        b.fill(0.0f);
    for (auto& b : workBuffers)
        b.fill(0.0f);
    for (auto& b : scratchBuffers)
        b.fill(0.0f);

    addIndexedParameters();
    _SyncChannelCounts();

    // A send-only session client with room for 16 channels; the output mode
    // narrows the count to its layout's.
    configBeginEdit();
    configSetMode(LIPC::eClientModeSend);
    configSetIOChannelCount(kNumRoutedChannels, 0);
    configEndEdit();
}

CQPProcessorCore::~CQPProcessorCore()
{
    // No block runs any more: the units and surround delays of every
    // version are deleted here, on this thread: the newest copy's and those
    // retired from older ones (every unit a version held is in one of the
    // two).
    _EndUnitCrossfade();
    blockStates.Editing().units.ForEachSlot([](CEffBase*& unit) {
        delete unit;
        unit = nullptr;
    });
    for (const auto& retired : retiredUnits)
        delete retired.first;
    for (CEffDelay* d : blockStates.Editing().surround)
        delete d;
    for (const auto& retired : retiredDelays)
        delete retired.first;
}

// --- channels and rate ----------------------------------------------------------------

void CQPProcessorCore::_OnSampleRate()
{
    const SBlockUnits& units = blockStates.Playing().units;
    for (CEffBase* unit : units.tapDelays)
        if (unit != nullptr)
            unit->SetSampleRate(sampleRate);
    // A convolution unit takes its room again, resampled to the new rate.
    for (CEffBase* unit : units.convolutions)
        if (unit != nullptr)
            unit->SetSampleRate(sampleRate);
    if (units.advCenter != nullptr)
        units.advCenter->SetSampleRate(sampleRate);
    ramps.SetSampleRate(sampleRate);
    switchFade.SetSampleRate(sampleRate);
}

void CQPProcessorCore::_SyncChannelCounts()
{
    numInputs = getTotalNumInputChannels();
    numOutputs = getTotalNumOutputChannels();
    routing.SetChannelCounts(numInputs, numOutputs);
    _ComputeLfeInput();
}

void CQPProcessorCore::_ComputeLfeInput()
{
    _EditState([this](SBlockState& s) { s.lfeInput = _LfeInputFor(s.host.proTools); });
}

int CQPProcessorCore::_LfeInputFor(bool proTools) const
{
    if (proTools)
        return ProToolsLfeInput(numInputs);
    if (getBusCount(true) > 0)
        return getChannelLayoutOfBus(true, 0).getChannelIndexForType(juce::AudioChannelSet::LFE);
    return -1;
}

// --- parameter values ----------------------------------------------------------------

const juce::String CQPProcessorCore::getParameterName(int index) { return CQPParameterBlock::info(index).name; }

float CQPProcessorCore::getParameterDefaultValue(int index) { return CQPParameterBlock::info(index).defaultValue; }

float CQPProcessorCore::getParameter(int index) { return parameters.get(index); }

const juce::String CQPProcessorCore::getParameterText(int index)
{
    return getParameterTextForValue(index, getParameter(index));
}

juce::String CQPProcessorCore::getParameterTextForValue(int index, float value)
{
    return CQPParameterBlock::textForValue(index, value);
}

float CQPProcessorCore::getParameterValueForText(int index, const char* text)
{
    return CQPParameterBlock::valueForText(index, juce::String::fromUTF8(text != nullptr ? text : ""));
}

int CQPProcessorCore::getParameterNumSteps(int index) { return CQPParameterBlock::info(index).numSteps; }

bool CQPProcessorCore::getParameterIsContinuous(int index)
{
    return !(index == kParamEQ || index == kParamMute || index == kParamSolo || index == kParamSpare);
}

bool CQPProcessorCore::isParameterAutomatable(int index) const { return index < kParamMute || index > kParamSpare; }

// --- the blocks' clock ----------------------------------------------------------------

std::chrono::microseconds CQPProcessorCore::_CallBudget() const noexcept
{
    // A host's or the message thread's call waits no longer than a block
    // period while blocks run, 10 ms while none do.
    if (_RealtimeBlocksRunning() && sampleRate > 0 && blockSize > 0)
        return std::chrono::microseconds(1'000'000LL * blockSize / sampleRate);
    return std::chrono::milliseconds(10);
}

bool CQPProcessorCore::_OnRealtimeAudioThread() const noexcept
{
    return !isNonRealtime() && audioThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool CQPProcessorCore::_RealtimeBlocksRunning() const noexcept
{
    if (isNonRealtime())
        return false;
    const std::int64_t last = realtimeBlockEnd.load(std::memory_order_relaxed);
    return last != 0 && steadyNanoseconds() - last < runningWindowNs.load(std::memory_order_relaxed);
}

void CQPProcessorCore::_OnBlockEnd() noexcept
{
    // The steady clock is read through the vDSO: no lock, no system call.
    // An offline block ends real-time playing.
    const std::int64_t now = steadyNanoseconds();
    realtimeBlockEnd.store(isNonRealtime() ? 0 : now, std::memory_order_relaxed);
    anyBlockEnd.store(now, std::memory_order_relaxed);
    blockEnds.fetch_add(1, std::memory_order_release);
    _BlockEndedForControl();
}

// --- the room's tail and the editor ----------------------------------------------------

void CQPProcessorCore::_EditorClosing(CQPEditor* editor) noexcept
{
    CQPEditor* expected = editor;
    currentEditor.compare_exchange_strong(expected, nullptr);
}

double CQPProcessorCore::getTailLengthSeconds() const
{
    const int rate = sampleRate;
    const double latency = rate > 0 ? static_cast<double>(getLatencySamples()) / rate : 0.0;
    return roomTail.load(std::memory_order_relaxed) + latency;
}

void CQPProcessorCore::_SetRoomTail(double seconds) noexcept
{
    if (!std::isfinite(seconds))
        return;
    roomTail.store(std::ceil(std::max(seconds, 0.0) * 1000.0) / 1000.0, std::memory_order_relaxed);
}

void CQPProcessorCore::_UpdateRoomTail()
{
    // The model tells the tail as it builds a room; this only tells the
    // host, here on the message thread, that it changed.
    const double seconds = roomTail.load(std::memory_order_relaxed);
    if (seconds == toldRoomTail)
        return;
    toldRoomTail = seconds;
    // Hosts read the tail with the latency.
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withLatencyChanged(true));
}

// --- accessors ------------------------------------------------------------------------------------------------

const PeakSustainer& CQPProcessorCore::getOutputMeter(int label) const noexcept
{
    return outputMeters[static_cast<size_t>(IsValidLabel(label) ? label : 0)];
}

float CQPProcessorCore::getInputPeak(int channel) const noexcept
{
    return (channel >= 0 && channel < kNumRoutedChannels) ? inputPeaks[static_cast<size_t>(channel)].load() : 0.0f;
}

float CQPProcessorCore::getOutputPeak(int label) const noexcept
{
    return IsValidLabel(label) ? outputPeaks[static_cast<size_t>(label)].load() : 0.0f;
}

const float* CQPProcessorCore::getInputCopy(int channel) const noexcept
{
    return (channel >= 0 && channel < kMaxInputCopies) ? inputCopies[static_cast<size_t>(channel)].data() : nullptr;
}

CEffBase* CQPProcessorCore::getTapDelay(int i) const noexcept
{
    return (i >= 0 && i < kNumEffectGroups) ? blockStates.Playing().units.tapDelays[static_cast<size_t>(i)] : nullptr;
}

CEffBase* CQPProcessorCore::getConvolution(int i) const noexcept
{
    return (i >= 0 && i < kNumEffectGroups) ? blockStates.Playing().units.convolutions[static_cast<size_t>(i)]
                                            : nullptr;
}
