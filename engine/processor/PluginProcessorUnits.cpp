#include "PluginProcessor.h"

#include "HostIdentity.h"
#include "HostProgram.h"
#include "QPStateChunk.h"
#include "SpeakerLayouts.h"
#include "editor/PluginEditor.h"
#include "lipc/linux_denormals.h"
#include "lipc/lipc_client_serialization.h"
#include "lipc/lipc_gain.h"
#include "lipc/lipc_meter.h"
#include "lipc/lipc_vectop.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

constexpr int fourCC(char a, char b, char c, char d) noexcept { return (a << 24) | (b << 16) | (c << 8) | d; }
constexpr int kClientType = fourCC('Q', 'P', 'R', 'O');
constexpr int kGroupKey = fourCC('K', 'S', 'R', 'C'); // the host's mute/solo group of sources
constexpr int kBusType = fourCC('K', 'B', 'U', 'S');
constexpr int kMixerType = fourCC('K', 'M', 'I', 'X');
constexpr int kSessionStartDelayMs = 1000;

unsigned toUnsigned(int n) noexcept { return static_cast<unsigned>(std::max(n, 0)); }

// The sample rate as the engine keeps it: rounded to whole Hz; 0 for a rate
// that is not a positive finite number, clamped to what an int holds.
int roundSampleRate(double rate) noexcept
{
    if (!(rate > 0.0) || !std::isfinite(rate))
        return 0;
    return static_cast<int>(std::min(std::llround(rate), static_cast<long long>(std::numeric_limits<int>::max())));
}

void zeroChannels(juce::AudioBuffer<float>& buffer, int firstChannel, int n) noexcept
{
    for (int c = std::max(firstChannel, 0); c < buffer.getNumChannels(); ++c)
        LIPC::VectOp::zero(buffer.getWritePointer(c), toUnsigned(n));
}

} // namespace

// --- the control model's view of the processor -------------------------------------------

class CQPProcessor::ControlLink : public IQPControlProcessor
{
public:
    explicit ControlLink(CQPProcessor& owner) : p(owner) {}

    CKivoProcessor* GetUnitOwner() override { return &p; }
    HostIdentity GetHostIdentity() override { return currentHostIdentity(p.wrapperType); }
    juce::String GetHostName() override { return CKivoProcessor::GetHostName(); }
    int GetSampleRate() override { return p.sampleRate; }
    int GetBlockSize() override { return p.blockSize; }
    bool IsConstantLatency() override { return p.constantLatency; }
    void SetHostFlags(bool proTools, bool logic, bool nuendo) override { p._SetHostFlags(proTools, logic, nuendo); }

    void LockProcessor() override { p._Lock(); }
    void UnlockProcessor() override { p._Unlock(); }

    void SetMutedByParameter(bool muted) override { p.mutedByParameter = muted; }
    void SetInputModeCopy(int mode) override { p._SetInputModeCopy(mode); }
    void SetOutputModeCopy(int mode) override { p._SetOutputModeCopy(mode); }
    void SetCenterModeCopy(int mode) override { p._SetCenterModeCopy(mode); }
    void SetEqOn(bool on) override { p.SetEQOn(on); }
    void SetTapDelaysOn(bool on) override { p._SetTapDelaysOn(on); }
    void SetConvolutionsOn(bool on) override { p._SetConvolutionsOn(on); }
    void SetLateOn(bool on) override { p._SetLateOn(on); }
    void SetRoutingMirrors(const int32_t* labelToInput, const int32_t* labelToOutput) override
    {
        int in[kNumLabels];
        int out[kNumLabels];
        for (int l = 0; l < kNumLabels; ++l)
        {
            in[l] = labelToInput != nullptr ? labelToInput[l] : -1;
            out[l] = labelToOutput != nullptr ? labelToOutput[l] : -1;
        }
        p._SetRouting(in, out);
    }
    void SetGroupCS(int group, float value) override { p._SetCS(group, value); }
    void SetGroupMS(int group, float value) override { p._SetMS(group, value); }
    void SetLateOutList(const int* list, int count) override { p._SetLateOutConfig(list, count); }
    CEffDelay* GetSurroundDelay(int which) override { return p.getSurroundDelay(which); }
    void SetSurroundDelay(int which, std::unique_ptr<CEffDelay> delay) override
    {
        p._SetSurroundDelay(which, std::move(delay));
    }
    void SetSurroundGains(float frontGain, float backGain) override { p._SetSurroundGains(frontGain, backGain); }
    CProcessorRamps& GetRamps() override { return p.ramps; }
    CFixedUnits& GetFixedUnits() override { return p.fixedUnits; }

    CEffBase** TapDelaySlot(int i, bool pending) override { return p._TapDelaySlot(i, pending); }
    CEffBase** ConvolutionSlot(int i, bool pending) override { return p._ConvolutionSlot(i, pending); }
    CEffBase** LateSlot(bool pending) override { return p._LateSlot(pending); }
    CEffBase** AdvCenterSlot(bool pending) override { return p._AdvCenterSlot(pending); }
    CEffBase** CenterFilterSlot(bool pending) override { return p._CenterFilterSlot(pending); }
    void _NewTapDelay(int i, CEffBase* unit) override { p._NewTapDelay(i, unit); }
    void _NewConvolution(int i, CEffBase* unit) override { p._NewConvolution(i, unit); }
    void _NewLate(CEffBase* unit) override { p._NewLate(unit); }
    void _NewAdvCenter(CEffBase* unit, CEffBase* filter) override { p._NewAdvCenter(unit, filter); }
    void _DeleteProcessor(CEffBase** slot, bool lock) override { p._DeleteProcessor(slot, lock); }

    void SetOutputMode(int mode) override { p.SetOutputMode(mode); }
    void setInputChannelsFromMode() override { p.setInputChannelsFromMode(); }
    void setOutputChannels() override { p.setOutputChannels(); }
    void CalculateAndSetLatenciesAndDelaysForDAWandLIPC(int latency) override
    {
        p.CalculateAndSetLatenciesAndDelaysForDAWandLIPC(latency);
    }
    void updateHostDisplay() override { p.updateHostDisplay(); }
    float GetOfflineParameter(int index) override { return p.getOfflineParameter(index); }
    void SetOfflineParameter(int index, float value) override { p.setOfflineParameter(index, value); }
    void setBus(const LIPC::ClientID& bus) override { p.setBus(bus); }
    void configBeginEdit() override { p.configBeginEdit(); }
    void configEndEdit() override { p.configEndEdit(); }
    void configSetName(const char* name) override { p.configSetName(name); }
    void configSetClientID(const char* id) override { p.configSetClientID(id); }

private:
    CQPProcessor& p;
};

CQPProcessor::CQPProcessor(EControl withControl)
    : CKivoProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::discreteChannels(14), true)),
      LIPC::Client(kClientType, "Q-T Pro")
{
    lastPosition.setTimeInSamples(0);
    lateOutList.fill(-1);
    for (size_t i = 0; i < eb.size(); ++i)
        eb[i] = effectBuffers[i].data();
    for (size_t i = 0; i < wb.size(); ++i)
        wb[i] = workBuffers[i].data();
    for (size_t i = 0; i < copyPointers.size(); ++i)
        copyPointers[i] = inputCopies[i].data();
    for (auto& b : effectBuffers)
        b.fill(0.0f);
    for (auto& b : workBuffers)
        b.fill(0.0f);
    for (auto& b : scratchBuffers)
        b.fill(0.0f);

    const HostIdentity host = currentHostIdentity(wrapperType);
    hostIsProTools = host.proTools;
    hostIsLogic = host.logic ? 1 : 0;
    hostIsNuendo = host.nuendo ? 1 : 0;
    aaxWrapper = host.aaxWrapper;

    addIndexedParameters();
    _SyncChannelCounts();

    // A send-only session client with room for 16 channels; the output mode
    // narrows the count to its layout's.
    configBeginEdit();
    configSetMode(LIPC::eClientModeSend);
    configSetIOChannelCount(kNumRoutedChannels, 0);
    configEndEdit();

    if (withControl == EControl::withControl)
    {
        controlLink = std::make_unique<ControlLink>(*this);
        control = std::make_unique<CQPControl>();
        _SetRoutingControl(control.get());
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

    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        messageTimer.startTimer(kMessageTimerMs);
}

CQPProcessor::~CQPProcessor()
{
    messageTimer.stopTimer();
    stopLIPCSession();
    // The applier calls into the control model, whose thread installs units:
    // both end before any goes.
    parameterApplier.stop();
    routingControl = nullptr;
    control.reset();

    // No block runs any more: every slot is deleted here, on this thread.
    for (int i = 0; i < kNumEffectGroups; ++i)
    {
        const auto s = static_cast<size_t>(i);
        delete tapDelays[s];
        delete convolutions[s];
        delete pendingTapDelays[s];
        delete pendingConvolutions[s];
        tapDelays[s] = convolutions[s] = pendingTapDelays[s] = pendingConvolutions[s] = nullptr;
    }
    for (CEffBase** slot : {&advCenter, &centerFilter, &pendingAdvCenter, &pendingCenterFilter, &late, &pendingLate})
    {
        delete *slot;
        *slot = nullptr;
    }
    deletionList.deleteAll();
}

const juce::String CQPProcessor::getName() const { return "Quin-Tara Pro 3D"; }

// --- preparation ------------------------------------------------------------------

void CQPProcessor::prepareToPlay(double rate, int size)
{
    const int r = roundSampleRate(rate);
    if (size == blockSize && static_cast<double>(sampleRate) == rate && stateLoaded && stateApplied)
        return;

    blockSize = size;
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
        if (control)
            control->ApplyState();
        stateApplied = true;
    }
    else if (usableRate && control)
        control->ApplyShelves(); // the shelves were just set up again

    engineLatency.store((getCenterMode() > 2 || constantLatency) ? kCompensationLatency : 0);
    mutedByParameter = false;
    preparedBlockSize = size;

    // Sized here for the longest send delay there can be, so that no block
    // allocates when the session's latencies change.
    sessionSend.Prepare(size);
    _ComputeLatencies(true);
    _PublishLatencies(true);

    // Meters hold about 100 ms.
    const double blocks = size > 0 ? rate * 0.1 / size : 1.0;
    const int holdBlocks = blocks >= 1.0 ? static_cast<int>(std::min(blocks, double{PeakSustainer::kMaxBlocks})) : 1;
    inputMeter.setNumSustainBlocks(holdBlocks);
    for (auto& meter : outputMeters)
        meter.setNumSustainBlocks(holdBlocks);

    setOutputChannels();

    // The spare parameter goes through the parameter path once more.
    setParameter(kParamSpare, getParameter(kParamSpare));
}

void CQPProcessor::releaseResources() {}

void CQPProcessor::_OnSampleRate()
{
    for (CEffBase* unit : tapDelays)
        if (unit != nullptr)
            unit->SetSampleRate(sampleRate);
    if (advCenter != nullptr)
        advCenter->SetSampleRate(sampleRate);
    ramps.SetSampleRate(sampleRate);
}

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
    notifyEditor(CQPEditor::fullUpdate);
}

void CQPProcessor::_SyncChannelCounts()
{
    numInputs = getTotalNumInputChannels();
    numOutputs = getTotalNumOutputChannels();
    routing.SetChannelCounts(numInputs, numOutputs);
    _ComputeLfeInput();
}

void CQPProcessor::processorLayoutsChanged()
{
    _ComputeLfeInput();
}

void CQPProcessor::_ComputeLfeInput()
{
    if (hostIsProTools)
        lfeInputChannel = ProToolsLfeInput(numInputs);
    else if (getBusCount(true) > 0)
        lfeInputChannel = getChannelLayoutOfBus(true, 0).getChannelIndexForType(juce::AudioChannelSet::LFE);
    else
        lfeInputChannel = -1;
}

bool CQPProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    if (layouts.inputBuses.size() != 1 || layouts.outputBuses.size() != 1)
        return false;
    const int ins = layouts.getMainInputChannels();
    const int outs = layouts.getMainOutputChannels();
    const bool inputOk = ins == 1 || ins == 2 || ins == 6 || ins == 8;
    return inputOk && outs >= 1 && outs <= kNumRoutedChannels;
}

// --- parameters -----------------------------------------------------------------------

const juce::String CQPProcessor::getParameterName(int index) { return CQPParameterBlock::info(index).name; }

float CQPProcessor::getParameterDefaultValue(int index) { return CQPParameterBlock::info(index).defaultValue; }

float CQPProcessor::getParameter(int index) { return parameters.get(index); }

const juce::String CQPProcessor::getParameterText(int index)
{
    return getParameterTextForValue(index, getParameter(index));
}

juce::String CQPProcessor::getParameterTextForValue(int index, float value)
{
    return CQPParameterBlock::textForValue(index, value);
}

float CQPProcessor::getParameterValueForText(int index, const char* text)
{
    return CQPParameterBlock::valueForText(index, juce::String::fromUTF8(text != nullptr ? text : ""));
}

int CQPProcessor::getParameterNumSteps(int index) { return CQPParameterBlock::info(index).numSteps; }

bool CQPProcessor::getParameterIsContinuous(int index)
{
    return !(index == kParamEQ || index == kParamMute || index == kParamSolo || index == kParamSpare);
}

bool CQPProcessor::isParameterAutomatable(int index) const { return index < kParamMute || index > kParamSpare; }

void CQPProcessor::setParameter(int index, float value)
{
    if (index == kParamVolume && faderLinkFlags.load(std::memory_order_relaxed) != 0)
        return;
    if (index == lastParameterIndex.load(std::memory_order_relaxed)
        && value == lastParameterValue.load(std::memory_order_relaxed))
        return;
    lastParameterIndex.store(index, std::memory_order_relaxed);
    lastParameterValue.store(value, std::memory_order_relaxed);

    parameters.set(index, value);
    if (!control)
    {
        if (index == kParamVolume)
            ramps.volumeFade.SetNext(LIPC::db2amplitude(LIPC::PTgainParameterTodB(parameters.get(kParamVolume))));
        return;
    }
    if (index < 0 || index >= kNumQPParameters)
        return;
    const float x = parameters.get(index);
    if (index == kParamVolume)
    {
        // Atomics only (the ramp target and the model's marks): safe anywhere.
        control->SetParameter(index, x);
        return;
    }
    if (parameterApplier.running() && _OnRealtimeAudioThread())
    {
        parameterApplier.post(index, x, true);
        return;
    }
    // Through the slot as well, so that a value the audio thread left for the
    // applier never lands after this newer one.
    parameterApplier.post(index, x, false);
    parameterApplier.applyPending();
}

bool CQPProcessor::waitForParameterApplier(int timeoutMs) { return parameterApplier.waitUntilApplied(timeoutMs); }

bool CQPProcessor::_InAudioCallback() noexcept { return CUnitHandOver::InAudioCallback(); }

bool CQPProcessor::_OnRealtimeAudioThread() const noexcept
{
    return !isNonRealtime() && audioThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// --- parameter applier ----------------------------------------------------------------------

static_assert(std::atomic<std::thread::id>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(kNumQPParameters <= 32);

CQPProcessor::ParameterApplier::ParameterApplier(CQPProcessor& owner) : processor(owner)
{
    for (auto& v : values)
        v.store(0.0f, std::memory_order_relaxed);
}

CQPProcessor::ParameterApplier::~ParameterApplier() { stop(); }

void CQPProcessor::ParameterApplier::start()
{
    if (thread.joinable())
        return;
    semaphoreReady = sem_init(&wakeUp, 0, 0) == 0;
    if (!semaphoreReady)
        return; // every change is then applied on the thread that makes it
    stopping.store(false);
    try
    {
        thread = std::thread([this] { run(); });
        active.store(true);
    }
    catch (const std::system_error&)
    {
        sem_destroy(&wakeUp);
        semaphoreReady = false;
    }
}

void CQPProcessor::ParameterApplier::stop()
{
    active.store(false);
    if (thread.joinable())
    {
        stopping.store(true);
        sem_post(&wakeUp);
        thread.join();
    }
    if (semaphoreReady)
    {
        sem_destroy(&wakeUp);
        semaphoreReady = false;
    }
}

void CQPProcessor::ParameterApplier::post(int index, float value, bool wake) noexcept
{
    if (index < 0 || index >= kNumQPParameters)
        return;
    values[static_cast<size_t>(index)].store(value, std::memory_order_relaxed);
    const std::uint32_t before = pendingMask.fetch_or(1u << index, std::memory_order_release);
    // Only the first change after a pass wakes the thread: it takes every
    // marked slot in one go. sem_post never blocks and never allocates.
    if (wake && before == 0 && semaphoreReady)
        sem_post(&wakeUp);
}

void CQPProcessor::ParameterApplier::applyPending()
{
    const std::lock_guard<std::mutex> lock(passMutex);
    std::uint32_t bits = pendingMask.exchange(0, std::memory_order_acq_rel);
    for (int i = 0; bits != 0 && i < kNumQPParameters; ++i, bits >>= 1)
        if ((bits & 1u) != 0 && processor.control)
            processor.control->SetParameter(i, values[static_cast<size_t>(i)].load(std::memory_order_relaxed));
}

bool CQPProcessor::ParameterApplier::waitUntilApplied(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;)
    {
        if (pendingMask.load(std::memory_order_acquire) == 0)
        {
            // A pass that already took the marks finishes before this lock.
            const std::lock_guard<std::mutex> lock(passMutex);
            if (pendingMask.load(std::memory_order_acquire) == 0)
                return true;
        }
        if (!thread.joinable())
        {
            applyPending(); // no applier: this thread does it
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void CQPProcessor::ParameterApplier::run()
{
    pthread_setname_np(pthread_self(), "QP Param Apply"); // 15 characters at most
    while (!stopping.load())
    {
        if (sem_wait(&wakeUp) != 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (stopping.load())
            break;
        try
        {
            applyPending();
        }
        catch (const std::exception&)
        {
            // A change the model could not take (out of memory) is dropped,
            // as it would be on the thread that made it.
        }
    }
}

// --- state --------------------------------------------------------------------------------

void CQPProcessor::getStateInformation(juce::MemoryBlock& block)
{
    juce::XmlElement xml("Quin-Tara-Pro");
    if (control && !_OnRealtimeAudioThread())
        parameterApplier.applyPending(); // the state holds the newest values
    LIPC::configSave(*this, xml, aaxWrapper);
    if (control)
        control->GetStateInformation(&xml);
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
        parameterApplier.applyPending();
    if (data == nullptr || size <= 0)
    {
        stateLoaded = false;
        return;
    }
    const std::unique_ptr<juce::XmlElement> xml = getXmlFromBinary(data, size);
    if (xml != nullptr && xml->hasTagName("Quin-Tara-Pro"))
    {
        {
            // One configuration edit: a connected client reconnects once,
            // with the restored configuration.
            struct ScopedEdit
            {
                LIPC::Client& client;
                explicit ScopedEdit(LIPC::Client& c) : client(c) { client.configBeginEdit(); }
                ~ScopedEdit() { client.configEndEdit(); }
                ScopedEdit(const ScopedEdit&) = delete;
                ScopedEdit& operator=(const ScopedEdit&) = delete;
            } edit(*this);
            const bool configLoaded = LIPC::configLoad(*this, *xml, mProcessCount.load(), aaxWrapper);
            if (control && control->SetStateInformation(xml.get(), configLoaded))
                stateLoaded = true;
            if (!control)
                stateLoaded = true;
            hdxAuxTrack.store(xml->getIntAttribute("HdxAuxTrackInsert", 0) != 0 ? 1 : 0, std::memory_order_relaxed);
            CalculateAndSetLatenciesAndDelaysForDAWandLIPC(engineLatency.load());
            followDAWvolume.store(xml->getIntAttribute("FollowDAWvolume", 1) != 0 ? 1 : 0, std::memory_order_relaxed);
        }

        // The parameter values the chunk holds, each through its parameter
        // object so that the wrapper and the host learn the value too; a
        // chunk without them leaves every value as it is. A value the
        // instance already has is not sent again: it would only re-apply what
        // the attributes above restored (the EQ switch follows "EQ_On", which
        // a new instance has on while its EQ parameter is at 0). A restore is
        // no repeat of the last change: the repeat filter must not swallow a
        // value (in a new instance it would take Volume 0).
        const auto& objects = getParameters();
        lastParameterIndex.store(-1, std::memory_order_relaxed);
        for (int i = 0; i < kNumQPParameters && i < objects.size(); ++i)
        {
            char name[QPStateChunk::kParamTextCapacity];
            QPStateChunk::ParamAttributeName(i, name);
            if (!xml->hasAttribute(name))
                continue;
            const auto value = QPStateChunk::ParseParamValue(xml->getStringAttribute(name).toStdString());
            if (value && *value != getParameter(i))
                objects[i]->setValueNotifyingHost(*value);
        }
        // An open editor shows the restored modes, routing and name.
        notifyEditor(CQPEditor::fullUpdate);
        return;
    }
    // The older binary state: the control model reads it (it takes exactly
    // one size); without a model nothing is accepted.
    stateLoaded = control ? control->SetStateInformation(data, size) : false;
    notifyEditor(CQPEditor::fullUpdate);
}

// --- editor -----------------------------------------------------------------------------------

juce::AudioProcessorEditor* CQPProcessor::createEditor()
{
    auto* editor = new CQPEditor(this);
    currentEditor.store(editor);
    return editor;
}

void CQPProcessor::_EditorClosing(CQPEditor* editor) noexcept
{
    CQPEditor* expected = editor;
    currentEditor.compare_exchange_strong(expected, nullptr);
}

void CQPProcessor::_ServiceMessageThread()
{
    unitHandOver.DeleteRetired(true);
    _PublishLatencies(true);
    const std::uint8_t flags = pendingEditorFlags.exchange(0);
    if (flags == 0)
        return;
    // The editor is created and deleted on this thread, so it cannot go away
    // between this load and its use.
    if (CQPEditor* editor = currentEditor.load())
    {
        editor->addUpdateFlags(flags);
        editor->triggerAsyncUpdate();
    }
}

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
    const juce::ScopedLock lock(processorLock);
    routing.SetInChannel(channel, label);
    return true;
}

bool CQPProcessor::_SetOutputRoute(int channel, int label)
{
    if (channel < 0 || channel >= kNumRoutedChannels || label < -1 || label >= kNumLabels)
        return false;
    const juce::ScopedLock lock(processorLock);
    routing.SetOutChannel(channel, label);
    return true;
}

void CQPProcessor::_SetRouting(const int* labelToInput, const int* labelToOutput)
{
    const juce::ScopedLock lock(processorLock);
    routing.SetRouting(labelToInput, labelToOutput);
}

int CQPProcessor::OwnRouting::GetOutChannel(int h) { return processor.routing.OutputToLabel(h); }

void CQPProcessor::OwnRouting::SetOutChannel(int channel, int label) { processor._SetOutputRoute(channel, label); }

void CQPProcessor::OwnRouting::SetInChannel(int channel, int label) { processor._SetInputRoute(channel, label); }

void CQPProcessor::setOutputChannels()
{
    COutputRouting::setOutputChannels(_RoutingControl(), getOutputMode());
}

void CQPProcessor::setInputChannelsFromMode(int)
{
    COutputRouting::setInputChannelsFromMode(_RoutingControl(), getInputMode(), numInputs,
                                             RoutingHostFrom(hostIsProTools, hostIsNuendo != 0));
}

void CQPProcessor::_SetModeCopies(int newInputMode, int newOutputMode)
{
    const juce::ScopedLock lock(processorLock);
    inputMode.store(std::clamp(newInputMode, 0, 3));
    outputMode.store(std::clamp(newOutputMode, 0, kNumOutputModes - 1));
}

void CQPProcessor::_SetInputModeCopy(int m)
{
    const juce::ScopedLock lock(processorLock);
    inputMode.store(std::clamp(m, 0, 3));
}

void CQPProcessor::_SetOutputModeCopy(int m)
{
    const juce::ScopedLock lock(processorLock);
    outputMode.store(std::clamp(m, 0, kNumOutputModes - 1));
}

void CQPProcessor::_SetCenterModeCopy(int m)
{
    const juce::ScopedLock lock(processorLock);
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

void CQPProcessor::_SetTapDelaysOn(bool on)
{
    const juce::ScopedLock lock(processorLock);
    tapDelaysOn = on;
}

void CQPProcessor::_SetConvolutionsOn(bool on)
{
    const juce::ScopedLock lock(processorLock);
    convolutionsOn = on;
}

void CQPProcessor::_SetLateOn(bool on)
{
    const juce::ScopedLock lock(processorLock);
    lateOn = on;
}

void CQPProcessor::SetEQOn(bool on)
{
    const juce::ScopedLock lock(processorLock);
    eqOn = on;
}

void CQPProcessor::_SetCS(int group, float x)
{
    const juce::ScopedLock lock(processorLock);
    centerStages._SetCS(group, x, getInputMode());
}

void CQPProcessor::_SetMS(int group, float x)
{
    const juce::ScopedLock lock(processorLock);
    centerStages._SetMS(group, x);
}

int CQPProcessor::MakeLateOutList(int in, int out, int* list) noexcept
{
    int n = 0;
    auto add = [&](int e) { list[n++] = e; };
    if (in == 0)
    {
        add(0);
        add(1);
    }
    if (in == 0 || in == 1)
    {
        add(g_EffChannels[kGroupLsRs].buffers[0]);
        add(g_EffChannels[kGroupLsRs].buffers[1]);
    }
    if (out >= 1)
        for (int e : {7, 8, 9, 10})
            add(e);
    if (out >= 2)
        add(11);
    if (out >= 3)
        add(12);
    if (out >= 4)
    {
        add(13);
        add(14);
    }
    return n;
}

void CQPProcessor::_SetLateOutConfig(const int* list, int count)
{
    const juce::ScopedLock lock(processorLock);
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
        const juce::ScopedLock lock(processorLock);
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
    const juce::ScopedLock lock(processorLock);
    frontToBackGain = std::isfinite(frontToBack) ? frontToBack : 0.0f;
    backToFrontGain = std::isfinite(backToFront) ? backToFront : 0.0f;
}

void CQPProcessor::_ResetLatencyDelays()
{
    const juce::ScopedLock lock(processorLock);
    for (CEffDelay* d : {fixedUnits.compDelayA.get(), fixedUnits.compDelayB.get(), fixedUnits.compDelay1.get()})
        if (d != nullptr)
            d->Reset();
    for (auto& d : fixedUnits.compDelays2)
        if (d)
            d->Reset();
}

void CQPProcessor::_SetEngineLatency(int samples)
{
    CalculateAndSetLatenciesAndDelaysForDAWandLIPC(std::max(0, samples));
}

void CQPProcessor::_SetHostFlags(bool proTools, bool logic, bool nuendo)
{
    const juce::ScopedLock lock(processorLock);
    hostIsProTools = proTools;
    hostIsLogic = logic ? 1 : 0;
    hostIsNuendo = nuendo ? 1 : 0;
    _ComputeLfeInput();
}

// --- unit hand-over -------------------------------------------------------------------------------

void CQPProcessor::_HandOver(CEffBase*& pendingSlot, CEffBase* unit)
{
    unitHandOver.HandOver(pendingSlot, unit);
}

void CQPProcessor::_NewTapDelay(int i, CEffBase* unit)
{
    if (i < 0 || i >= kNumEffectGroups)
    {
        _ToDelete(unit);
        return;
    }
    _HandOver(pendingTapDelays[static_cast<size_t>(i)], unit);
}

void CQPProcessor::_NewConvolution(int i, CEffBase* unit)
{
    if (i < 0 || i >= kNumEffectGroups)
    {
        _ToDelete(unit);
        return;
    }
    _HandOver(pendingConvolutions[static_cast<size_t>(i)], unit);
}

void CQPProcessor::_NewLate(CEffBase* unit) { _HandOver(pendingLate, unit); }

void CQPProcessor::_NewAdvCenter(CEffBase* unit, CEffBase* filter)
{
    // The centre unit and its filter change together.
    unitHandOver.HandOver(pendingAdvCenter, unit, pendingCenterFilter, filter);
}

void CQPProcessor::_DeleteProcessor(CEffBase** slot, bool lock)
{
    if (slot == nullptr)
        return;
    CEffBase* unit = nullptr;
    if (lock)
    {
        const juce::ScopedLock scoped(processorLock);
        unit = *slot;
        *slot = nullptr;
    }
    else
    {
        unit = *slot;
        *slot = nullptr;
    }
    _ToDelete(unit);
}

CEffBase** CQPProcessor::_TapDelaySlot(int i, bool pending) noexcept
{
    if (i < 0 || i >= kNumEffectGroups)
        return nullptr;
    return pending ? &pendingTapDelays[static_cast<size_t>(i)] : &tapDelays[static_cast<size_t>(i)];
}

CEffBase** CQPProcessor::_ConvolutionSlot(int i, bool pending) noexcept
{
    if (i < 0 || i >= kNumEffectGroups)
        return nullptr;
    return pending ? &pendingConvolutions[static_cast<size_t>(i)] : &convolutions[static_cast<size_t>(i)];
}

bool CQPProcessor::_ToDelete(CEffBase* unit)
{
    return unitHandOver.Retire(unit);
}

int CQPProcessor::_DeleteOldProcessors(bool all)
{
    return unitHandOver.DeleteRetired(all);
}

bool CQPProcessor::_Promote(CEffBase*& current, CEffBase*& pending) noexcept
{
    return unitHandOver.Promote(current, pending);
}

void CQPProcessor::_UpdateEffectProcessors() noexcept
{
    for (size_t i = 0; i < static_cast<size_t>(kNumEffectGroups); ++i)
    {
        _Promote(tapDelays[i], pendingTapDelays[i]);
        _Promote(convolutions[i], pendingConvolutions[i]);
    }
    // The centre unit and its filter change together or not at all.
    if (pendingAdvCenter != nullptr || pendingCenterFilter != nullptr)
    {
        const int needed = (advCenter != nullptr ? 1 : 0) + (centerFilter != nullptr ? 1 : 0);
        if (unitHandOver.HasRoomFor(needed))
        {
            if (pendingAdvCenter != nullptr)
                _Promote(advCenter, pendingAdvCenter);
            if (pendingCenterFilter != nullptr)
                _Promote(centerFilter, pendingCenterFilter);
        }
    }
    _Promote(late, pendingLate);
}

void CQPProcessor::Reset() noexcept
{
    resetCount.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < static_cast<size_t>(kNumEffectGroups); ++i)
    {
        if (tapDelays[i] != nullptr)
            tapDelays[i]->Reset();
        if (convolutions[i] != nullptr)
            convolutions[i]->Reset();
    }
    for (CEffBase* unit : {advCenter, late, centerFilter})
        if (unit != nullptr)
            unit->Reset();
    for (auto& d : surroundDelays)
        if (d)
            d->Reset();
    fixedUnits.Reset();
    for (auto& meter : outputMeters)
        meter.clearHistory();
}

// --- block steps --------------------------------------------------------------------------------------

void CQPProcessor::_SwapRamps() noexcept
{
    ramps.SwapAll();
}

void CQPProcessor::_WatchTransport() noexcept
{
    // Without a play head or a position the transport counts as standing
    // still, so the units are not reset.
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;
    if (juce::AudioPlayHead* head = getPlayHead())
        position = head->getPosition();
    blockTime = (position.hasValue() && position->getTimeInSamples().hasValue()) ? *position->getTimeInSamples() : 0;
    if (!position.hasValue() || !position->getTimeInSamples().hasValue()
        || position->getTimeInSamples() == lastPosition.getTimeInSamples())
    {
        movingBlocks = 0;
        pulseCount = 0;
        return;
    }
    if (movingBlocks == 0)
    {
        // The units are reset once the processor lock is held.
        resetPending = true;
        pulseRequest = lastPulseToken;
    }
    ++movingBlocks;
    lastPosition = *position;
}

void CQPProcessor::_SilenceMeters(bool outputsToo) noexcept
{
    inputMeter.addPeak(0.0f);
    for (auto& peak : inputPeaks)
        peak.store(0.0f, std::memory_order_relaxed);
    if (!outputsToo)
        return;
    for (size_t l = 0; l < static_cast<size_t>(kNumLabels); ++l)
    {
        outputPeaks[l].store(0.0f, std::memory_order_relaxed);
        outputMeters[l].addPeak(0.0f);
    }
}

void CQPProcessor::_MeterInputs(const juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const int k = std::min({numInputs, kMaxInputCopies, buffer.getNumChannels()});
    if (k < 1)
    {
        inputMeter.addPeak(0.0f);
        return;
    }
    std::array<const float*, kMaxInputCopies> channels{};
    for (int c = 0; c < k; ++c)
        channels[static_cast<size_t>(c)] = buffer.getReadPointer(c);
    std::array<float, kMaxInputCopies> peaks{};
    LIPC::computeVU_peak(channels.data(), toUnsigned(k), toUnsigned(n), peaks.data(), kMaxInputCopies);
    float highest = 0.0f;
    for (size_t c = 0; c < peaks.size(); ++c)
    {
        inputPeaks[c].store(peaks[c], std::memory_order_relaxed);
        highest = std::max(highest, peaks[c]);
    }
    inputMeter.addPeak(highest);
}

void CQPProcessor::_CopyInputs(juce::AudioBuffer<float>& buffer, int n, bool scaleLfeInPlace) noexcept
{
    const int copied = std::min({numInputs, kMaxInputCopies, buffer.getNumChannels()});
    const int lfe = lfeInputChannel;
    float* lfeChannel = (scaleLfeInPlace && lfe >= 0 && lfe < numInputs && lfe < buffer.getNumChannels())
                            ? buffer.getWritePointer(lfe)
                            : nullptr;

    CFadeLog& volumeFade = ramps.volumeFade;
    if (volumeFade.IsRunning())
    {
        for (int i = 0; i < n; ++i)
        {
            const float g = volumeFade.GetValue();
            for (int j = 0; j < copied; ++j)
                inputCopies[static_cast<size_t>(j)][static_cast<size_t>(i)] = buffer.getSample(j, i) * g;
            if (lfeChannel != nullptr)
                lfeChannel[i] *= g;
            volumeFade.Advance(1);
        }
    }
    else
    {
        const float g = volumeFade.GetValue();
        for (int j = 0; j < copied; ++j)
            LIPC::VectOp::multiply_C(buffer.getReadPointer(j), inputCopies[static_cast<size_t>(j)].data(), g,
                                     toUnsigned(n));
        if (lfeChannel != nullptr)
            LIPC::VectOp::multiply_C_I(lfeChannel, g, toUnsigned(n));
    }
    // Inputs the buffer does not carry read as silence.
    for (int j = copied; j < std::min(numInputs, kMaxInputCopies); ++j)
        LIPC::VectOp::zero(inputCopies[static_cast<size_t>(j)].data(), toUnsigned(n));
}

void CQPProcessor::_ClearOutputOnlyChannels(juce::AudioBuffer<float>& buffer) noexcept
{
    // The wrapper's buffer holds the inputs in its first channels; the rest
    // are outputs with whatever the host left there.
    zeroChannels(buffer, getTotalNumInputChannels(), buffer.getNumSamples());
}

void CQPProcessor::_BeginRouting(juce::AudioBuffer<float>& buffer) noexcept
{
    hostBuffer = &buffer;
    hostChannels = buffer.getNumChannels();
    routing.BeginBlock(buffer.getArrayOfWritePointers(), hostChannels, copyPointers.data(),
                       std::min(numInputs, kMaxInputCopies));
}

void CQPProcessor::_EndRouting() noexcept
{
    routing.EndBlock();
    hostBuffer = nullptr;
}

bool CQPProcessor::_ValidInput(int channel) const noexcept
{
    return channel >= 0 && channel < numInputs && channel < hostChannels && channel < kMaxInputCopies;
}

const float* CQPProcessor::_LabelInputCopy(int label) const noexcept
{
    const int channel = getLabelInput(label);
    return _ValidInput(channel) ? inputCopies[static_cast<size_t>(channel)].data() : s_fDummyIn;
}

float* CQPProcessor::_OutputChannel(int o) noexcept
{
    return routing.OutputChannel(o);
}

void CQPProcessor::_FoldBacksIntoSurrounds(int n) noexcept
{
    // 7.1 into a layout without back channels: Ls = (Ls + Lb) a, Rs = (Rs + Rb) a.
    // A missing surround is folded in scratch space, never in the shared
    // silent block.
    const float a = LIPC::db2amplitude(-3.0f);
    const int pairs[2][2] = {{kLabelLs, kLabelLb}, {kLabelRs, kLabelRb}};
    for (size_t p = 0; p < 2; ++p)
    {
        const int surround = pairs[p][0];
        const int back = pairs[p][1];
        const int channel = getLabelInput(surround);
        float* target = _ValidInput(channel) ? inputCopies[static_cast<size_t>(channel)].data()
                                             : scratchBuffers[p].data();
        if (!_ValidInput(channel))
            LIPC::VectOp::zero(target, toUnsigned(n));
        LIPC::VectOp::multiply_C_I(target, a, toUnsigned(n));
        LIPC::VectOp::addProduct_C(_LabelInputCopy(back), target, a, toUnsigned(n));
    }
}

bool CQPProcessor::_UsesDryDelay() const noexcept
{
    return fixedUnits.dryDelay != nullptr && (constantLatency || (getCenterMode() >= 3 && getInputMode() == 1));
}

int CQPProcessor::_DryDelaySelection(std::array<float*, kMaxInputCopies>& inputs,
                                     std::array<float*, kMaxInputCopies>& outputs, bool toOutputs) noexcept
{
    // Every DAW input whose label is routed to an output channel.
    int k = 0;
    const int channels = std::min({numInputs, kMaxInputCopies, hostChannels});
    for (int j = 0; j < channels; ++j)
    {
        const int label = routing.InputToLabel(j);
        if (!IsValidLabel(label))
            continue;
        float* out = _OutputChannel(routing.LabelToOutput(label));
        if (out == nullptr)
            continue;
        inputs[static_cast<size_t>(k)] = inputCopies[static_cast<size_t>(j)].data();
        outputs[static_cast<size_t>(k)] = toOutputs ? out : discardBuffer.data();
        ++k;
    }
    return k;
}

void CQPProcessor::_FeedDryDelay(int n) noexcept
{
    // Keeps the delay line on the latest dry input, so that the bypass path
    // can continue it without a gap.
    if (!_UsesDryDelay())
        return;
    std::array<float*, kMaxInputCopies> inputs{};
    std::array<float*, kMaxInputCopies> outputs{};
    const int k = _DryDelaySelection(inputs, outputs, false);
    if (k > 0)
        fixedUnits.dryDelay->ProcessBlock(inputs.data(), outputs.data(), k, k, n);
}

void CQPProcessor::_WriteDryOutputs(int n) noexcept
{
    if (_UsesDryDelay())
    {
        std::array<float*, kMaxInputCopies> inputs{};
        std::array<float*, kMaxInputCopies> outputs{};
        const int k = _DryDelaySelection(inputs, outputs, true);
        if (k > 0)
            fixedUnits.dryDelay->ProcessBlock(inputs.data(), outputs.data(), k, k, n);
        if (getInputMode() == 1 && fixedUnits.compDelayA != nullptr)
        {
            // Keeps the stereo compensation delay's history current; its
            // outputs are not used here. Units take mutable channel lists but
            // only read their inputs.
            float* in[3] = {const_cast<float*>(_LabelInputCopy(kLabelL)), const_cast<float*>(_LabelInputCopy(kLabelR)),
                            s_fDummyIn};
            float* out[3] = {discardBuffer.data(), discardBuffer.data(), discardBuffer.data()};
            fixedUnits.compDelayA->ProcessBlock(in, out, 3, 3, n);
        }
        return;
    }
    const int channels = std::min({numInputs, kMaxInputCopies, hostChannels});
    for (int j = 0; j < channels; ++j)
    {
        const int label = routing.InputToLabel(j);
        if (!IsValidLabel(label))
            continue;
        if (float* out = _OutputChannel(routing.LabelToOutput(label)))
            LIPC::VectOp::copy(inputCopies[static_cast<size_t>(j)].data(), out, toUnsigned(n));
    }
}

int CQPProcessor::_ProcessChain(int n) noexcept
{
    switch (getInputMode())
    {
    case 0:
        return _Process_1_In(n);
    case 1:
        return _Process_2_In(n);
    case 2:
        return _Process_5_1_In(n);
    case 3:
        return _Process_7_1_In(n);
    default:
        return 0;
    }
}

void CQPProcessor::_WriteOutputs(int n) noexcept
{
    routing._WriteOutputs(n, eb.data(), getInputMode(), getOutputMode());
}

void CQPProcessor::_ResetOutputs(int n) noexcept
{
    routing._ResetOutputs(n, getInputMode(), getOutputMode());
}

void CQPProcessor::_FinishBlock(int n, bool mutedBlock) noexcept
{
    // What the connection thread's scan changed takes effect here.
    if (latencyChangeCount.exchange(0) != 0)
        _ComputeLatencies(true);

    // Output metering by label, and the list of channels for the session.
    std::array<const float*, kNumRoutedChannels> sendList{};
    int sendCount = 0;
    float sentPeak = 0.0f;
    for (int l = 0; l < kNumLabels; ++l)
    {
        float peak = 0.0f;
        const float* channel = _OutputChannel(routing.LabelToOutput(l));
        if (channel != nullptr && !mutedBlock)
        {
            LIPC::computeVU_peak(&channel, 1, toUnsigned(n), &peak, 1);
            if (sendCount < kNumRoutedChannels)
            {
                sendList[static_cast<size_t>(sendCount++)] = channel;
                sentPeak = std::max(sentPeak, peak);
            }
        }
        outputPeaks[static_cast<size_t>(l)].store(peak, std::memory_order_relaxed);
        outputMeters[static_cast<size_t>(l)].addPeak(peak);
    }
    // Every-block parameters, the fader link's share of them, the send, then
    // the DAW output's markers.
    CSessionSend::Parameters params = {1.0f, 1.0f, 0.0f, 0.0f, sentPeak, 0.0f,
                                       static_cast<float>(dawSlot.load(std::memory_order_relaxed)),
                                       0.001f, 1.0f, 0.0f, 0.0f};
    int windowBlocks = 0;
    long pulseCode = 0;
    float level = 1.0f;
    int levelState = 0;
    prepareFaderLink(outputMeters.data(), params.data(), windowBlocks, pulseCode, level, levelState);
    const float linkLevel = params[7];
    _SendToSession(sendList.data(), sendCount, n, params, windowBlocks > 0);
    if (hostBuffer != nullptr)
        outputFaderlinkVolumePulses(*hostBuffer, outputMeters.data(), linkLevel, static_cast<int>(pulseCode), level,
                                    levelState);
    // The latencies depend on whether the link is on: a link that came or
    // went since they were computed has the next block compute them again.
    if ((faderLinkFlags.load() != 0 ? 1 : 0) != latencyLinkOn.load(std::memory_order_relaxed))
        latencyChangeCount.fetch_add(1);
}

// --- audio callbacks --------------------------------------------------------------------------------------

void CQPProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const CUnitHandOver::ScopedAudioCallback audioCallback;
    audioThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    const int n = buffer.getNumSamples();

    // An offline render waits for what the control model was asked to
    // install (a room, a mode): it has no deadline to keep, and its result
    // must not depend on how fast the machine builds units.
    if (control && isNonRealtime())
        control->WaitForPresetThread();

    _SwapRamps();
    const LIPC::ScopedDenormalKill denormals;
    _WatchTransport();

    mutedByParameter = getParameter(kParamMute) >= 0.5f;
    bypassActive = false;

    const bool silenced = mutedByParameter || sampleRate == 0 || isSuspended() || sampleRate > kMaxSampleRate;
    if (silenced)
    {
        // Clearing needs no inline storage, so a silenced block is silent at
        // any length.
        zeroChannels(buffer, 0, n);
        const bool finishes = mutedByParameter && n >= 1 && n <= kMaxBlockSize;
        _SilenceMeters(!finishes);
        if (!finishes)
            return;
        const ScopedTryLock lock(*this);
        if (!lock.isLocked())
        {
            lockMissCount.fetch_add(1, std::memory_order_relaxed);
            _SilenceMeters(true);
            return;
        }
        _BeginRouting(buffer);
        if (resetPending)
        {
            Reset();
            resetPending = false;
        }
        _FinishBlock(n, true);
        _EndRouting();
        return;
    }

    if (n > kMaxBlockSize)
    {
        _ClearOutputOnlyChannels(buffer);
        return;
    }
    if (n < 1)
        return;

    _MeterInputs(buffer, n);
    _CopyInputs(buffer, n, true);

    const ScopedTryLock lock(*this);
    if (!lock.isLocked())
    {
        // Another thread is swapping units or routes: one silent block rather
        // than a wait on the audio thread.
        lockMissCount.fetch_add(1, std::memory_order_relaxed);
        zeroChannels(buffer, 0, n);
        _SilenceMeters(true);
        return;
    }
    _BeginRouting(buffer);
    if (resetPending)
    {
        Reset();
        resetPending = false;
    }

    _FeedDryDelay(n);
    _UpdateEffectProcessors();
    if (_ProcessChain(n) != 0)
        _WriteOutputs(n);
    else
        _ResetOutputs(n);

    _FinishBlock(n, false);
    _EndRouting();
}

void CQPProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const CUnitHandOver::ScopedAudioCallback audioCallback;
    audioThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    const int n = buffer.getNumSamples();

    _SwapRamps();
    const ScopedTryLock lock(*this);
    if (!lock.isLocked())
    {
        // Bypassed: the dry signal as it came is the best answer without the lock.
        lockMissCount.fetch_add(1, std::memory_order_relaxed);
        _ClearOutputOnlyChannels(buffer);
        return;
    }
    _EnterBypass();
    if (n < 1)
        return;

    const bool silenced = _StartBypassedBlock();
    if (n > kMaxBlockSize)
    {
        _PassOversizedBlock(buffer, n, silenced);
        return;
    }

    _BeginRouting(buffer);
    if (_TakeBypassedInputs(buffer, n, silenced))
    {
        _WriteBypassedOutputs(n);
        _FinishBlock(n, mutedByParameter);
    }
    _EndRouting();
}

void CQPProcessor::_EnterBypass() noexcept
{
    if (!bypassActive)
    {
        bypassActive = true;
        Reset();
    }
}

bool CQPProcessor::_StartBypassedBlock() noexcept
{
    // Returns whether the block is silenced (muted, or no usable rate).
    mutedByParameter = getParameter(kParamMute) >= 0.5f;
    _WatchTransport();
    if (resetPending)
    {
        Reset();
        resetPending = false;
    }
    return mutedByParameter || sampleRate == 0 || sampleRate > kMaxSampleRate;
}

void CQPProcessor::_PassOversizedBlock(juce::AudioBuffer<float>& buffer, int n, bool silenced) noexcept
{
    // Longer than the inline buffers: as it came (or silent), never copied.
    if (silenced)
        zeroChannels(buffer, 0, n);
    else
        _ClearOutputOnlyChannels(buffer);
    _SilenceMeters(true);
}

bool CQPProcessor::_TakeBypassedInputs(juce::AudioBuffer<float>& buffer, int n, bool silenced) noexcept
{
    // Meters and copies the inputs and clears the DAW's channels for the dry
    // outputs. Returns false when the block ends here: silenced without the
    // Mute parameter, with every meter at zero.
    if (!silenced)
    {
        _MeterInputs(buffer, n);
        _CopyInputs(buffer, n, false);
        zeroChannels(buffer, 0, n);
        return true;
    }
    const int copies = std::min({numInputs, kMaxInputCopies});
    inputMeter.addPeak(0.0f);
    zeroChannels(buffer, 0, n);
    for (int j = 0; j < copies; ++j)
        LIPC::VectOp::zero(inputCopies[static_cast<size_t>(j)].data(), toUnsigned(n));
    if (mutedByParameter)
        return true;
    for (size_t l = 0; l < static_cast<size_t>(kNumLabels); ++l)
    {
        outputPeaks[l].store(0.0f, std::memory_order_relaxed);
        outputMeters[l].addPeak(0.0f);
    }
    return false;
}

void CQPProcessor::_WriteBypassedOutputs(int n) noexcept
{
    // Extra send buffers that no DAW output stands in front of.
    for (int s = 0; s < std::clamp(kNumRoutedChannels - numOutputs, 0, kNumRoutedChannels); ++s)
        LIPC::VectOp::zero(routing.ExtraSendBuffer(s), toUnsigned(n));

    if (getInputMode() == 3 && getOutputMode() != 5 && getOutputMode() != 6)
        _FoldBacksIntoSurrounds(n);

    _WriteDryOutputs(n);

    _UpdateEffectProcessors();
    ramps.AdvanceGroupsAndKivo(n);
}

// --- accessors ------------------------------------------------------------------------------------------------

const PeakSustainer& CQPProcessor::getOutputMeter(int label) const noexcept
{
    return outputMeters[static_cast<size_t>(IsValidLabel(label) ? label : 0)];
}

float CQPProcessor::getInputPeak(int channel) const noexcept
{
    return (channel >= 0 && channel < kNumRoutedChannels) ? inputPeaks[static_cast<size_t>(channel)].load() : 0.0f;
}

float CQPProcessor::getOutputPeak(int label) const noexcept
{
    return IsValidLabel(label) ? outputPeaks[static_cast<size_t>(label)].load() : 0.0f;
}

const float* CQPProcessor::getInputCopy(int channel) const noexcept
{
    return (channel >= 0 && channel < kMaxInputCopies) ? inputCopies[static_cast<size_t>(channel)].data() : nullptr;
}

CEffBase* CQPProcessor::getTapDelay(int i) const noexcept
{
    return (i >= 0 && i < kNumEffectGroups) ? tapDelays[static_cast<size_t>(i)] : nullptr;
}

CEffBase* CQPProcessor::getPendingTapDelay(int i) const noexcept
{
    return (i >= 0 && i < kNumEffectGroups) ? pendingTapDelays[static_cast<size_t>(i)] : nullptr;
}

CEffBase* CQPProcessor::getConvolution(int i) const noexcept
{
    return (i >= 0 && i < kNumEffectGroups) ? convolutions[static_cast<size_t>(i)] : nullptr;
}
