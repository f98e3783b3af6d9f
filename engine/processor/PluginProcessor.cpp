// CQPProcessor: construction and destruction with the control model,
// preparation and channel layouts, the state chunk, the output mode and the
// editor's page, and the hooks the core's block frame calls. DAW and message
// threads, never the audio thread but for the hooks.
#include "PluginProcessor.h"

#include "ConfigEdit.h"
#include "ControlLink.h"
#include "HostIdentity.h"
#include "HostProgram.h"
#include "QPStateChunk.h"
#include "convolution/sconv_memory.h"
#include "lipc/lipc_client_serialization.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

namespace {

constexpr int fourCC(char a, char b, char c, char d) noexcept { return (a << 24) | (b << 16) | (c << 8) | d; }
constexpr int kGroupKey = fourCC('K', 'S', 'R', 'C'); // the host's mute/solo group of sources
constexpr int kBusType = fourCC('K', 'B', 'U', 'S');
constexpr int kMixerType = fourCC('K', 'M', 'I', 'X');
constexpr int kSessionStartDelayMs = 1000;

// The sample rate as the engine keeps it: rounded to whole Hz; 0 for a rate
// that is not a positive finite number, clamped to what an int holds.
int roundSampleRate(double rate) noexcept
{
    if (!(rate > 0.0) || !std::isfinite(rate))
        return 0;
    return static_cast<int>(std::min(std::llround(rate), static_cast<long long>(std::numeric_limits<int>::max())));
}

// Whether JUCE 7.0.5's VST3 wrapper finds every channel of the set again: it
// turns a layout into a VST3 speaker arrangement, and copies the host's
// buffers through a map from each speaker back to the channel of that
// speaker. Named speakers make the trip; plain discrete channels become
// speaker bits that come back as other speakers (the map then points at
// channel -1), and so do the wide pair outside the 9.x.6 layouts of its table
// and the ambisonic channels above ACN 15.
bool mapsToVst3Speakers(const juce::AudioChannelSet& set)
{
    using S = juce::AudioChannelSet;
    const S nineOneSix = S::create9point1point6();
    S nineZeroSix = nineOneSix;
    nineZeroSix.removeChannel(S::LFE);
    if (set == nineOneSix || set == nineZeroSix)
        return true;
    for (const S::ChannelType type : set.getChannelTypes())
    {
        const bool ambisonicAbove15 = type >= S::ambisonicACN16 && type <= S::ambisonicACN35;
        if (type == S::unknown || type == S::wideLeft || type == S::wideRight || ambisonicAbove15
            || type >= S::discreteChannel0)
            return false;
    }
    return true;
}

} // namespace

CQPProcessor::CQPProcessor(EControl withControl)
{
    if (withControl == EControl::withControl)
    {
        controlLink = MakeControlLink(*this);
        control = std::make_unique<CQPControl>();
        try
        {
            control->SetProcessor(controlLink.get());
            // The routing presets are compared over the DAW's channel counts:
            // the model starts with the layout the processor starts with (a
            // host that keeps it never calls numChannelsChanged).
            control->UpdateNumInOut(numInputs, numOutputs, true);
        }
        catch (const std::exception&)
        {
            // The processor stays usable with whatever the model reached.
        }
        parameterApplier.start();
    }

    hostMissing = HostProgram::isMissing() ? 1 : 0;

    // The session role: a source in the host's group of sources, connected at
    // its first registration to the first bus and the mixers on that bus.
    setOfflineParameter(5, std::bit_cast<float>(static_cast<std::int32_t>(kGroupKey)));
    LIPC::AutoConnection rule(kBusType, LIPC::Connection::eTo, 0);
    rule.addChild(kMixerType, LIPC::Connection::eTo, 0);
    configAutoConnect(rule);
    startLIPCSession(kSessionStartDelayMs);

    messageTimer.start(kMessageTimerMs);
}

CQPProcessor::~CQPProcessor()
{
    // Whichever thread frees the instance: the service, the session's
    // thread, the applier and the control thread (the applier calls into
    // the model, whose thread installs units) all end, each waited for,
    // before any member goes.
    messageTimer.stop();
    stopLIPCSession();
    parameterApplier.stop();
    control.reset();
}

const juce::String CQPProcessor::getName() const { return "Quin-Tara Pro 3D"; }

// --- preparation ------------------------------------------------------------------

void CQPProcessor::prepareToPlay(double rate, int size)
{
    // The wrapper prepares a new instance once, as it makes it.
    if (!parametersAnnounced.exchange(true))
        _AnnounceParameterValues();
    const int r = roundSampleRate(rate);
    if (size == blockSize && static_cast<double>(sampleRate) == rate && stateLoaded && stateApplied)
        return;

    blockSize = size;
    if (r > 0 && size > 0)
        runningWindowNs.store(std::max<std::int64_t>(150'000'000, 3'000'000'000LL * size / r));
    _SyncChannelCounts();
    if (control && (control->GetLastInputCount() != numInputs || control->GetLastOutputCount() != numOutputs))
        control->UpdateNumInOut(numInputs, numOutputs, true);

    // Units only ever see a rate the engine runs at: a rate of 0 or above
    // 48000 Hz silences every block, so it creates and resizes nothing.
    const bool usableRate = r > 0 && r <= kMaxSampleRate;
    if (usableRate)
        fixedUnits.Prepare(r);

    if (r != sampleRate)
    {
        sampleRate = r;
        if (usableRate)
            _OnSampleRate();
    }
    if (usableRate && !stateApplied)
    {
        // JUCE's LV2 wrapper prepares an instance as it makes it, and hosts
        // restore it right after: the rooms wait for the first block, so that
        // the default ones are not built only to be replaced.
        if (control && !stateLoaded && wrapperType == wrapperType_LV2 && parameterApplier.running())
            control->ApplyStateDeferringPreset();
        else if (control)
            control->ApplyState();
        stateApplied = true;
    }
    else if (usableRate && control)
        control->ApplyShelves(); // the shelves were just set up again
    if (usableRate)
    {
        // Shelves made anew take the gains of the version the blocks will
        // read, before the first of them.
        const CGatedLock::ScopedLock lock(processorLock);
        _FollowShelves(_Newest());
    }

    // The advanced centre's path runs on a stereo input only.
    engineLatency.store(((getInputMode() == 1 && getCenterMode() > 2) || constantLatency) ? kCompensationLatency : 0);
    mutedByParameter = false;
    // Blocks longer than the engine runs come in pieces: the block rules
    // (latencies, the send's ring, the fader link, the meters) count those.
    preparedBlockSize = size > 0 ? PieceLength(size) : size;

    // Sized here for the longest send delay there can be, so that no block
    // allocates when the session's latencies change.
    sessionSend.Prepare(preparedBlockSize);
    _ComputeLatencies(true);
    _PublishLatencies(true);

    // Meters hold about 100 ms.
    const double blocks = size > 0 ? rate * 0.1 / preparedBlockSize : 1.0;
    const int holdBlocks = blocks >= 1.0 ? static_cast<int>(std::min(blocks, double{PeakSustainer::kMaxBlocks})) : 1;
    inputMeter.setNumSustainBlocks(holdBlocks);
    for (auto& meter : outputMeters)
        meter.setNumSustainBlocks(holdBlocks);

    setOutputChannels();

    // The spare parameter goes through the parameter path once more.
    setParameter(kParamSpare, getParameter(kParamSpare));
}

void CQPProcessor::releaseResources() {}

void CQPProcessor::numChannelsChanged()
{
    const int previousInputs = numInputs;
    _SyncChannelCounts();
    if (control)
        control->UpdateNumInOut(numInputs, numOutputs, true);
    // The default input routing follows a new input count. Hosts repeat this
    // call with unchanged counts (on every activation, after a session
    // restore), which must not throw away the routing the user or the
    // restored state set; before the state is applied, applying it routes the
    // inputs of its mode anyway.
    if (numInputs != previousInputs && (!control || control->IsStateApplied()))
        setInputChannelsFromMode();
    // An open editor shows the routing and the preset of the new layout.
    notifyEditor(EditorNotifications::fullUpdate);
}

void CQPProcessor::processorLayoutsChanged()
{
    _ComputeLfeInput();
}

bool CQPProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    if (layouts.inputBuses.size() != 1 || layouts.outputBuses.size() != 1)
        return false;
    const int ins = layouts.getMainInputChannels();
    const int outs = layouts.getMainOutputChannels();
    const bool inputOk = ins == 1 || ins == 2 || ins == 6 || ins == 8;
    if (!inputOk || outs < 1 || outs > kNumRoutedChannels)
        return false;
    // A VST3 host's buffers reach the engine by speaker: only layouts the
    // wrapper maps both ways (elsewhere the channels are only counted).
    return wrapperType != wrapperType_VST3
           || (mapsToVst3Speakers(layouts.getMainInputChannelSet())
               && mapsToVst3Speakers(layouts.getMainOutputChannelSet()));
}

// --- state --------------------------------------------------------------------------------

void CQPProcessor::getStateInformation(juce::MemoryBlock& block)
{
    juce::XmlElement xml("Quin-Tara-Pro");
    if (control && !_OnRealtimeAudioThread())
        parameterApplier.applyPendingWithin(_CallBudget()); // the state holds the newest values
    LIPC::configSave(*this, xml, aaxWrapper);
    if (control)
    {
        control->GetStateInformation(&xml);
        // The EQ switch is the EQ parameter: as the host set it, also while
        // a pass that brings it to the model is still under way.
        xml.setAttribute("EQ_On", std::lround(getParameter(kParamEQ)) != 0 ? 1 : 0);
    }
    xml.setAttribute("HdxAuxTrackInsert", hdxAuxTrack.load(std::memory_order_relaxed));
    xml.setAttribute("FollowDAWvolume", followDAWvolume.load(std::memory_order_relaxed));
    // The parameter values last: LV2 and VST3 hosts restore a plug-in from
    // this chunk alone.
    for (int i = 0; i < kNumQPParameters; ++i)
    {
        char name[QPStateChunk::kParamTextCapacity];
        char value[QPStateChunk::kParamTextCapacity];
        QPStateChunk::ParamAttributeName(i, name);
        QPStateChunk::FormatParamValue(getParameter(i), value);
        xml.setAttribute(juce::Identifier(name), juce::String(value));
    }
    copyXmlToBinary(xml, block);
}

void CQPProcessor::setStateInformation(const void* data, int size)
{
    // Changes made before the state came must not land after it.
    if (control && !_OnRealtimeAudioThread())
        parameterApplier.applyPendingWithin(_CallBudget());
    if (data == nullptr || size <= 0)
    {
        stateLoaded = false;
        return;
    }
    // The model's part and the values below are one change: while blocks
    // play in real time the control thread makes it once they are all in
    // and this thread's own hold has ended, and this thread does not wait
    // for what it builds.
    struct ScopedModelRestore
    {
        CQPControl* model;
        explicit ScopedModelRestore(CQPControl* c) : model(c)
        {
            if (model != nullptr)
                model->BeginRestore();
        }
        ~ScopedModelRestore()
        {
            if (model != nullptr)
                model->EndRestore();
        }
        ScopedModelRestore(const ScopedModelRestore&) = delete;
        ScopedModelRestore& operator=(const ScopedModelRestore&) = delete;
    };
    // While blocks play, everything the state changes (modes, routes,
    // units, values) is one version of the block state: one fade, not
    // one per setting. Stopped, it is made at once.
    struct ScopedRestoreSwitch
    {
        CQPProcessor& p;
        const unsigned opened;
        const bool heard = opened != 0;
        explicit ScopedRestoreSwitch(CQPProcessor& owner)
            : p(owner),
              opened(owner.control ? owner._BeginEdit(IQPControlProcessor::kEditHeard) : 0u)
        {
            if (heard)
                p.restoringThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~ScopedRestoreSwitch()
        {
            if (!heard)
                return;
            p.restoringThread.store({}, std::memory_order_relaxed);
            p._EndEdit(opened);
        }
        ScopedRestoreSwitch(const ScopedRestoreSwitch&) = delete;
        ScopedRestoreSwitch& operator=(const ScopedRestoreSwitch&) = delete;
    };
    const std::unique_ptr<juce::XmlElement> xml = getXmlFromBinary(data, size);
    if (xml != nullptr && xml->hasTagName("Quin-Tara-Pro"))
    {
        const ScopedModelRestore modelRestore(control.get());
        const ScopedRestoreSwitch restoreSwitch(*this);
        {
            // One configuration edit: a connected client reconnects once,
            // with the restored configuration.
            const CConfigEdit edit(static_cast<LIPC::Client*>(this));
            const bool configLoaded = LIPC::configLoad(*this, *xml, mProcessCount.load(), aaxWrapper);
            if (control && control->SetStateInformation(xml.get(), configLoaded))
                stateLoaded = true;
            if (!control)
                stateLoaded = true;
            hdxAuxTrack.store(xml->getIntAttribute("HdxAuxTrackInsert", 0) != 0 ? 1 : 0, std::memory_order_relaxed);
            _UpdateLatencies(engineLatency.load());
            followDAWvolume.store(xml->getIntAttribute("FollowDAWvolume", 1) != 0 ? 1 : 0, std::memory_order_relaxed);
        }

        // The parameter values the chunk holds, each through its parameter
        // object so that the wrapper and the host learn the value too; a
        // chunk without them leaves every value as it is. A value the
        // instance already has is not sent again: it would only re-apply what
        // the attributes above restored. The EQ parameter is the EQ switch:
        // where the chunk's "EQ_On" and EQ value disagree (older instances
        // saved "EQ_On" 1 with the value at 0), "EQ_On" decides, and the
        // parameter reports it. A restore is no repeat of the last change:
        // the repeat filter must not swallow a value (in a new instance it
        // would take Volume 0).
        const auto& objects = getParameters();
        lastParameterIndex.store(-1, std::memory_order_relaxed);
        for (int i = 0; i < kNumQPParameters && i < objects.size(); ++i)
        {
            char name[QPStateChunk::kParamTextCapacity];
            QPStateChunk::ParamAttributeName(i, name);
            std::optional<float> value;
            if (i == kParamEQ && xml->hasAttribute("EQ_On"))
                value = xml->getBoolAttribute("EQ_On") ? 1.0f : 0.0f;
            else if (xml->hasAttribute(name))
                value = QPStateChunk::ParseParamValue(xml->getStringAttribute(name).toStdString());
            if (value && *value != getParameter(i))
                objects[i]->setValueNotifyingHost(*value);
        }
        // The values join the restore's version: one fade for all of it.
        if (restoreSwitch.heard)
            parameterApplier.applyPendingWithin(_CallBudget());
        _AnnounceParameterValues();
        // An open editor shows the restored modes, routing and name.
        notifyEditor(EditorNotifications::fullUpdate);
        return;
    }
    // The older binary state: the control model reads it (it takes exactly
    // one size); without a model nothing is accepted. It keeps the host's
    // parameter values but the EQ's, which is the switch it holds.
    // Read, it is one change with that value, as the attributes are.
    std::optional<ScopedModelRestore> modelRestore;
    std::optional<ScopedRestoreSwitch> restoreSwitch;
    if (control && size == static_cast<int>(QPStateChunk::kLegacyStateSize))
    {
        modelRestore.emplace(control.get());
        restoreSwitch.emplace(*this);
    }
    bool restoredEq = false;
    stateLoaded = control ? control->SetStateInformation(data, size, &restoredEq) : false;
    if (stateLoaded && kParamEQ < getParameters().size())
    {
        const float eq = restoredEq ? 1.0f : 0.0f;
        lastParameterIndex.store(-1, std::memory_order_relaxed);
        if (eq != getParameter(kParamEQ))
            getParameters()[kParamEQ]->setValueNotifyingHost(eq);
    }
    if (restoreSwitch && restoreSwitch->heard)
        parameterApplier.applyPendingWithin(_CallBudget());
    if (stateLoaded)
        _AnnounceParameterValues();
    notifyEditor(EditorNotifications::fullUpdate);
}

void CQPProcessor::_AnnounceParameterValues()
{
    if (wrapperType != wrapperType_LV2)
        return;
    for (juce::AudioProcessorParameter* parameter : getParameters())
        parameter->sendValueChangedMessageToListeners(parameter->getValue());
}

// --- the output mode and the default routing -------------------------------------------------------

void CQPProcessor::setOutputChannels()
{
    COutputRouting::setOutputChannels(_RoutingControl(), _EditingState().outputMode);
}

void CQPProcessor::setInputChannelsFromMode()
{
    COutputRouting::setInputChannelsFromMode(_RoutingControl(), _EditingState().inputMode, numInputs, getRoutingHost());
}

void CQPProcessor::SetOutputMode(int mode)
{
    // The session hears the layout the engine runs: a stored mode of 0 runs
    // as Kivo 9.1 and must not be announced as 5.1 with six channels. The
    // control model has it announced (CControlLink::AnnounceOutputLayout).
    if (control)
    {
        control->SetOutputModeAndAnnounce(mode);
        return;
    }
    _SetOutputModeCopy(mode <= 0 ? 1 : mode);
    setOutputChannels();
    _AnnounceOutputLayout(getOutputMode());
}

// --- editor page ----------------------------------------------------------------------------------------

void CQPProcessor::SetPanelIndex(int index)
{
    if (control)
        control->SetPanelIndex(index);
    else
        panelIndex.store(index);
}

int CQPProcessor::GetPanelIndex() const { return control ? control->GetPanelIndex() : panelIndex.load(); }

// --- the core's hooks [audio] ------------------------------------------------------------------

void CQPProcessor::_SetVolumeFromLink(float position) noexcept
{
    // As an audio-thread Volume change goes: the value and the ramp target,
    // no lock, no allocation, and the DAW is not told.
    if (!control)
    {
        CQPProcessorCore::_SetVolumeFromLink(position);
        return;
    }
    parameters.set(kParamVolume, position);
    control->SetParameter(kParamVolume, parameters.get(kParamVolume));
}

void CQPProcessor::_ControlAtBlockStart()
{
    // The rooms an instance's preparation left to its first block (see
    // CQPControl::ApplyStateDeferringPreset): asked for here offline, which
    // then waits for them below; in real time by the applier's thread, and
    // they fade in as any unit built while blocks play.
    if (control && control->HasDeferredPreset())
    {
        if (isNonRealtime())
            control->StartDeferredPreset();
        else
            parameterApplier.startDeferredPreset();
    }
    if (control && isNonRealtime())
    {
        parameterApplier.waitUntilApplied(kOfflineApplyWaitMs);
        control->WaitUntilParametersApplied(kOfflineApplyWaitMs);
        control->WaitForPresetThread();
    }
}

void CQPProcessor::_BlockEndedForControl() noexcept { parameterApplier.blockEnded(); }
