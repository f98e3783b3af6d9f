// CQPControl: the engine state record and the plug-in state chunk.
#include "QPControlInternal.h"

#include "ConfigEdit.h"

using namespace QPControlDetail;

// --- state record ---------------------------------------------------------------------------------------------------------

void CQPControl::_GetState(_SQPState& out) const
{
    _Holding([&] { out = mEngineState; });
}

void CQPControl::_SetState(const _SQPState& in)
{
    _Holding([&] {
        mEngineState = in;
        QPState::Sanitize(mEngineState);
        _FixTHCInState(mEngineState);
        mStateChanged.store(true);
    });
}

void CQPControl::_FixTHCInState(_SQPState& s) noexcept { QPState::FixTHCInState(s); }

juce::String CQPControl::_AmbienceFilename(int room) const
{
    return _Holding([&] {
        return juce::String::fromUTF8(QPBundleFile(QPPresets::PresetFileName(room, mEngineState.nInputMode)).c_str());
    });
}

const char* CQPControl::_AmbienceResource(int room, int& size) const
{
    return _Holding([&] {
        const QPPresets::SPresetBytes preset = QPPresets::EmbeddedPreset(room, mEngineState.nInputMode);
        size = preset.data != nullptr ? static_cast<int>(preset.size) : 0;
        return reinterpret_cast<const char*>(preset.data);
    });
}

bool CQPControl::_SaveState(int room)
{
    if (room < 0 || room >= QPState::kNumRooms)
        return false;
    return _Holding([&] {
        const juce::String path = _AmbienceFilename(room);
        if (path.isEmpty())
            return false;
        // The old preset stays until a complete new one is on disk: write a
        // sibling file, check the stream and the size (a write cut short by a
        // full disk or a file-size limit still reports success through the
        // stream's buffer), then rename it over the old one in one step.
        const juce::File file(path);
        const juce::File temp = file.getSiblingFile(file.getFileName() + ".tmp");
        bool written = false;
        {
            temp.deleteFile();
            juce::FileOutputStream out(temp);
            if (out.openedOk())
            {
                written = out.write(&mEngineState, sizeof mEngineState);
                out.flush();
                written = written && out.getStatus().wasOk();
            }
        }
        written = written && temp.getSize() == static_cast<juce::int64>(sizeof mEngineState)
                  && std::rename(temp.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0;
        if (!written)
            temp.deleteFile();
        return written;
    });
}

// --- plug-in state chunk ------------------------------------------------------------------------------------------------------

void CQPControl::GetStateInformation(juce::XmlElement* element) const
{
    if (element == nullptr)
        return;
    const SChunkFields s = SavedFields();
    element->setAttribute("Input_Mode", s.inputMode);
    element->setAttribute("Output_Mode", s.outputMode);
    element->setAttribute("Center_Mode", s.centreMode);
    element->setAttribute("EQ_On", s.eqOn);
    element->setAttribute("Plugin_ID", s.pluginId);
    element->setAttribute("PanelIndex", s.panelIndex);
    for (int i = kNumLabels - 1; i >= 0; --i)
    {
        element->setAttribute("OutputRouting_" + juce::String(i), static_cast<int>(s.output[static_cast<size_t>(i)]));
        element->setAttribute("InputRouting_" + juce::String(i), static_cast<int>(s.input[static_cast<size_t>(i)]));
    }
}

CQPControl::SChunkFields CQPControl::ChunkFieldsOf(const SQPState& s) noexcept
{
    SChunkFields f;
    std::copy(s.nInputRouting, s.nInputRouting + kNumLabels, f.input.begin());
    std::copy(s.nOutputRouting, s.nOutputRouting + kNumLabels, f.output.begin());
    f.inputMode = s.nInputMode;
    f.outputMode = s.nOutputMode;
    f.centreMode = s.nCenterMode;
    f.eqOn = s.nEqOn;
    f.pluginId = s.nPluginId;
    f.panelIndex = s.nPanelIndex;
    return f;
}

void CQPControl::StoreChunkFields(const SChunkFields& f, SQPState& s) noexcept
{
    std::copy(f.input.begin(), f.input.end(), s.nInputRouting);
    std::copy(f.output.begin(), f.output.end(), s.nOutputRouting);
    s.nInputMode = f.inputMode;
    s.nOutputMode = f.outputMode;
    s.nCenterMode = f.centreMode;
    s.nEqOn = f.eqOn;
    s.nPanelIndex = f.panelIndex;
}

bool CQPControl::TakeChunk(const SRestoredChunk& chunk, SChunkFields& f) noexcept
{
    if (chunk.legacy)
        f = ChunkFieldsOf(chunk.legacy->state);
    f.inputMode = chunk.inputMode >= 0 ? chunk.inputMode : f.inputMode;
    f.outputMode = chunk.outputMode >= 0 ? chunk.outputMode : f.outputMode;
    f.centreMode = chunk.centreMode >= 0 ? chunk.centreMode : f.centreMode;
    f.eqOn = chunk.eqOn >= 0 ? chunk.eqOn : f.eqOn;
    f.panelIndex = chunk.panelIndex >= 0 ? chunk.panelIndex : f.panelIndex;
    bool routesInput = false;
    for (size_t i = 0; i < f.input.size(); ++i)
    {
        if (chunk.hasOutput[i])
            f.output[i] = chunk.output[i];
        if (chunk.hasInput[i])
        {
            f.input[i] = chunk.input[i];
            routesInput = true;
        }
    }
    return routesInput;
}

CQPControl::SChunkFields CQPControl::SavedFields() const
{
    // What is still to be made is read first: made meanwhile, it is in the
    // model read next, and made again on top changes nothing.
    const SStillToMake still = StillToMake();
    const SEditorView view = _EditorView();
    SChunkFields f = view;
    CRoutingCopy routing(f.input.data(), f.output.data());
    const auto inputRouting = [&](int mode) {
        COutputRouting::setInputChannelsFromMode(routing, mode, view.inputs, view.routingHost);
    };
    // As ApplyState makes a restore: the modes set again (the routing
    // following them unless the chunk routes the inputs).
    for (int i = 0; i < still.numRestores; ++i)
    {
        const bool routesInput = TakeChunk(still.restores[static_cast<size_t>(i)], f);
        f.outputMode = outputModeRun(f.outputMode);
        if (!routesInput && view.routingFromMode != 0)
        {
            inputRouting(f.inputMode);
            COutputRouting::setOutputChannels(routing, f.outputMode);
        }
    }
    for (int i = 0; i < still.numRequests; ++i)
    {
        const SModeRequest& r = still.requests[static_cast<size_t>(i)];
        if (r.kind == kInputModeKind)
        {
            f.inputMode = r.mode;
            if (view.routingFromMode != 0)
                inputRouting(r.mode);
        }
        else if (r.kind == kOutputModeKind)
        {
            f.outputMode = r.mode;
            if (view.routingFromMode != 0)
                COutputRouting::setOutputChannels(routing, r.mode);
        }
        else if (r.kind == kCentreModeKind)
            f.centreMode = r.mode;
        else if (r.kind == kRoutingKind)
        {
            f.input = r.input;
            f.output = r.output;
        }
        else if (r.kind == kPanelKind)
            f.panelIndex = r.mode;
    }
    return f;
}

CQPControl::SRestoredChunk CQPControl::ReadChunk(const juce::XmlElement& element)
{
    // Values from a chunk are bounded before anything selects by them.
    SRestoredChunk c;
    if (element.hasAttribute("Input_Mode"))
        c.inputMode = std::clamp(element.getIntAttribute("Input_Mode"), 0, QPState::kNumInputModes - 1);
    if (element.hasAttribute("Output_Mode"))
        c.outputMode = std::clamp(element.getIntAttribute("Output_Mode"), 0, kNumOutputModes - 1);
    if (element.hasAttribute("Center_Mode"))
        c.centreMode = std::clamp(element.getIntAttribute("Center_Mode"), 0, QPState::kNumCenterModes - 1);
    if (element.hasAttribute("EQ_On"))
        c.eqOn = element.getBoolAttribute("EQ_On") ? 1 : 0;
    c.panelIndex = std::clamp(element.getIntAttribute("PanelIndex", 0), 0, QPState::kNumPanels - 1);
    for (int i = kNumLabels - 1; i >= 0; --i)
    {
        const auto l = static_cast<size_t>(i);
        const juce::String out = "OutputRouting_" + juce::String(i);
        const juce::String in = "InputRouting_" + juce::String(i);
        c.hasOutput[l] = element.hasAttribute(out);
        if (c.hasOutput[l])
            c.output[l] = boundChannel(element.getIntAttribute(out));
        c.hasInput[l] = element.hasAttribute(in);
        if (c.hasInput[l])
            c.input[l] = boundChannel(element.getIntAttribute(in));
    }
    return c;
}

CQPControl::SRestoredChunk CQPControl::LegacyChunk(const QPStateChunk::SLegacyState& legacy)
{
    SRestoredChunk c;
    c.panelIndex = -1; // the record's
    c.legacy = legacy;
    return c;
}

void CQPControl::MergeChunk(SRestoredChunk& older, const SRestoredChunk& newer) noexcept
{
    // A legacy state sets every field.
    if (newer.legacy)
    {
        older = newer;
        return;
    }
    for (auto [to, from] :
         {std::pair{&older.inputMode, newer.inputMode}, std::pair{&older.outputMode, newer.outputMode},
          std::pair{&older.centreMode, newer.centreMode}, std::pair{&older.eqOn, newer.eqOn},
          std::pair{&older.panelIndex, newer.panelIndex}})
        if (from >= 0)
            *to = from;
    for (size_t i = 0; i < older.input.size(); ++i)
    {
        if (newer.hasInput[i])
        {
            older.input[i] = newer.input[i];
            older.hasInput[i] = true;
        }
        if (newer.hasOutput[i])
        {
            older.output[i] = newer.output[i];
            older.hasOutput[i] = true;
        }
    }
}

void CQPControl::ApplyChunk(const SRestoredChunk& chunk, bool dropRequests)
{
    SQPState& s = mEngineState;
    if (chunk.legacy)
        _TakeLegacyState(*chunk.legacy);
    SChunkFields f = ChunkFieldsOf(s);
    TakeChunk(chunk, f);
    StoreChunkFields(f, s);
    for (size_t i = 0; i < chunk.hasInput.size(); ++i)
        if (chunk.hasInput[i])
        {
            mRestoredInputRouting[i] = chunk.input[i];
            mRestoredInputLabel[i] = true;
            mRoutingFromMode = 0;
        }
    _FixTHCInState(s);
    mStateChanged.store(true);
    if (mProcessor != nullptr && mStateApplied.load())
    {
        ApplyStateDroppingRequests(dropRequests);
        mRestoredInputLabel.fill(false);
    }
    else
    {
        if (mRoutingFromMode == 0)
            mRestoredInputRoutingPending = true;
        // Applied with the first preparation; a host asks for the latency
        // before it activates the plug-in.
        _DecideLatency(_Decided(), s.nInputMode, s.nCenterMode);
    }
    mRoutingFromMode = 1;
}

void CQPControl::_TakeLegacyState(const QPStateChunk::SLegacyState& legacy)
{
    if (std::memcmp(&legacy.state, &mEngineState, sizeof mEngineState) != 0)
        mStateDiffers.store(true);
    // The DAW restores its own parameter values.
    mEngineState = legacy.state;
    for (int i = 0; i < kNumParameters; ++i)
        mEngineState.fParams[i] = mParams[static_cast<size_t>(i)].load();
    {
        const std::lock_guard<std::mutex> guard(mBusMutex);
        std::memcpy(mBusName, legacy.busName, sizeof mBusName);
    }
    std::memcpy(mLipcName, legacy.lipcName, sizeof mLipcName);
    std::memcpy(mLipcClientId, legacy.lipcClientId, sizeof mLipcClientId);
    mLegacyTailInt = legacy.tail;
    // It sets the whole routing: what an earlier chunk routed is over.
    mRestoredInputLabel.fill(false);
    mRestoredInputRoutingPending = false;
}

namespace {
// Counts a restore from before it waits for the control mutex until it has
// it, so that a preset application it will replace stops early.
struct SRestoreWaiting
{
    std::atomic<int>& count;
    explicit SRestoreWaiting(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    void Done()
    {
        if (!done)
            count.fetch_sub(1);
        done = true;
    }
    ~SRestoreWaiting() { Done(); }
    SRestoreWaiting(const SRestoreWaiting&) = delete;
    SRestoreWaiting& operator=(const SRestoreWaiting&) = delete;
    bool done = false;
};
} // namespace

bool CQPControl::SetStateInformation(const juce::XmlElement* element, bool configLoaded)
{
    if (configLoaded)
        mStateDiffers.store(true);
    if (element == nullptr)
        return mStateDiffers.load();
    const SRestoredChunk chunk = ReadChunk(*element);
    if (!LeaveRestore(chunk))
        MakeRestoreHere(chunk);
    return mStateDiffers.load();
}

bool CQPControl::MakeRestoreHere(const SRestoredChunk& chunk)
{
    SRestoreWaiting waiting(mRestoresWaiting);
    // Before the first preparation nothing builds: the restore only stores
    // and decides the latency a host reads next, so it is made here.
    std::optional<CControlLock> lock;
    if (mProcessor != nullptr && mStateApplied.load() && juce::Thread::getCurrentThread() != this)
        lock.emplace(*this, kCallPatience);
    else
        lock.emplace(*this);
    if (lock->OwnsLock())
        _HolderStarts(*lock);
    waiting.Done();
    if (!lock->OwnsLock())
    {
        lock.reset();
        LeaveRestore(chunk, true);
        return false;
    }
    _Held(*lock, [&] { ApplyChunk(chunk, true); });
    return true;
}

// --- a restore left to the control thread ---------------------------------------------------------------------

bool CQPControl::LeaveRestore(const SRestoredChunk& chunk, bool held)
{
    if (mProcessor == nullptr || juce::Thread::getCurrentThread() == this)
        return false;
    // Applied, the state builds what it asks for (a centre, rooms) and
    // waits for the control mutex: not on a host's thread while the user
    // listens.
    const bool realTime = mStateApplied.load() && mProcessor->IsPlayingInRealTime();
    bool start = false;
    {
        const std::lock_guard<std::mutex> guard(mModeMutex);
        // Behind a restore still to be made (even once the blocks have
        // stopped), so that the restores keep their order.
        if (!realTime && !held && !mRestoreQueued && !mRestoreServed)
            return false;
        if (mRestoreQueued)
            MergeChunk(*mRestoreQueued, chunk);
        else
            mRestoreQueued = chunk;
        // It sets every mode: the changes asked for before it are over.
        _DropModeRequests();
        start = mRestoreScopes == 0;
    }
    if (start)
        _StartThread();
    return true;
}

void CQPControl::BeginRestore()
{
    const std::lock_guard<std::mutex> guard(mModeMutex);
    ++mRestoreScopes;
}

void CQPControl::EndRestore()
{
    bool start = false;
    {
        const std::lock_guard<std::mutex> guard(mModeMutex);
        if (mRestoreScopes > 0)
            --mRestoreScopes;
        start = mRestoreScopes == 0 && mRestoreQueued.has_value();
    }
    if (start)
        _StartThread();
}

bool CQPControl::TakeRestore(SRestoredChunk& chunk)
{
    const std::lock_guard<std::mutex> guard(mModeMutex);
    if (!mRestoreQueued || mRestoreScopes > 0)
        return false;
    chunk = *mRestoreQueued;
    mRestoreServed = chunk;
    mRestoreQueued.reset();
    return true;
}

void CQPControl::MakeRestore(const SRestoredChunk& chunk)
{
    _Holding([&] {
        // One change, as the restore on a host's thread is: the rooms it asks
        // for load here and the parameter values the host set with it apply
        // within it.
        mRestoringHere = true;
        try
        {
            const CBlockEdit heard(mProcessor, IQPControlProcessor::kEditHeard);
            ApplyChunk(chunk, false);
            _ApplyMarkedParameters();
        }
        catch (...)
        {
        }
        mRestoringHere = false;
    });
    {
        const std::lock_guard<std::mutex> guard(mModeMutex);
        mRestoreServed.reset();
    }
    if (mProcessor != nullptr)
        mProcessor->RestoreMade();
    // Values set after its pass: applied now, or by the holder of the mutex.
    _HoldingIfFree([] {});
}

bool CQPControl::ParametersWaitForRestore() const
{
    if (juce::Thread::getCurrentThread() == this && mRestoringHere)
        return false;
    const std::lock_guard<std::mutex> guard(mModeMutex);
    return mRestoreQueued.has_value() || mRestoreServed.has_value();
}

bool CQPControl::IsRestoreWaiting() const
{
    if (mRestoresWaiting.load() > 0)
        return true;
    const std::lock_guard<std::mutex> guard(mModeMutex);
    return mRestoreQueued.has_value() || mRestoreServed.has_value();
}

bool CQPControl::SetStateInformation(const void* data, int size, bool* eqOn)
{
    QPStateChunk::SLegacyState legacy;
    if (size < 0 || !QPStateChunk::ReadLegacyState(data, static_cast<std::size_t>(size), legacy))
        return false;
    if (eqOn != nullptr)
        *eqOn = legacy.state.nEqOn != 0;
    // Left to the control thread, it is a change the model will make.
    bool differs = true;
    {
        const CConfigEdit edit(mProcessor);
        const SRestoredChunk chunk = LegacyChunk(legacy);
        if (!LeaveRestore(chunk) && MakeRestoreHere(chunk))
            differs = mStateDiffers.load();
        // The names are the processor's, which a restore of the attributes
        // sets on this thread too.
        if (mProcessor != nullptr)
        {
            if (legacy.lipcName[0] != '\0')
                mProcessor->configSetName(legacy.lipcName);
            if (legacy.lipcClientId[0] != '\0')
                mProcessor->configSetClientID(legacy.lipcClientId);
        }
    }
    if (mProcessor != nullptr)
        mProcessor->updateHostDisplay();
    return differs;
}
