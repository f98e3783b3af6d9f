// CQPControl: the engine state record and the plug-in state chunk.
#include "QPControlInternal.h"

using namespace QPControlDetail;

// --- state record ---------------------------------------------------------------------------------------------------------

void CQPControl::_GetState(_SQPState& out) const
{
    const CControlLock lock(*this);
    out = mEngineState;
}

void CQPControl::_SetState(const _SQPState& in)
{
    const CControlLock lock(*this);
    mEngineState = in;
    QPState::Sanitize(mEngineState);
    _FixTHCInState(mEngineState);
    mStateChanged.store(true);
}

void CQPControl::_FixTHCInState(_SQPState& s) noexcept { QPState::FixTHCInState(s); }

juce::String CQPControl::_AmbienceFilename(int room) const
{
    const CControlLock lock(*this);
    return juce::String::fromUTF8(QPBundleFile(QPPresets::PresetFileName(room, mEngineState.nInputMode)).c_str());
}

const char* CQPControl::_AmbienceResource(int room, int& size) const
{
    const CControlLock lock(*this);
    const QPPresets::SPresetBytes preset = QPPresets::EmbeddedPreset(room, mEngineState.nInputMode);
    size = preset.data != nullptr ? static_cast<int>(preset.size) : 0;
    return reinterpret_cast<const char*>(preset.data);
}

bool CQPControl::_SaveState(int room)
{
    if (room < 0 || room >= QPState::kNumRooms)
        return false;
    const CControlLock lock(*this);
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
}

// --- plug-in state chunk ------------------------------------------------------------------------------------------------------

void CQPControl::GetStateInformation(juce::XmlElement* element) const
{
    if (element == nullptr)
        return;
    const CControlLock lock(*this);
    const SQPState& s = mEngineState;
    // A mode change the control thread has still to make is saved as asked for.
    const SModeRequests asked = GetRequestedModes();
    const auto mode = [](int requested, int32_t made) { return requested >= 0 ? requested : static_cast<int>(made); };
    element->setAttribute("Input_Mode", mode(asked.input, s.nInputMode));
    element->setAttribute("Output_Mode", mode(asked.output, s.nOutputMode));
    element->setAttribute("Center_Mode", mode(asked.centre, s.nCenterMode));
    element->setAttribute("EQ_On", static_cast<int>(s.nEqOn));
    element->setAttribute("Plugin_ID", static_cast<int>(s.nPluginId));
    element->setAttribute("PanelIndex", static_cast<int>(s.nPanelIndex));
    for (int i = kNumLabels - 1; i >= 0; --i)
    {
        element->setAttribute("OutputRouting_" + juce::String(i), static_cast<int>(s.nOutputRouting[i]));
        element->setAttribute("InputRouting_" + juce::String(i), static_cast<int>(s.nInputRouting[i]));
    }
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
    SRestoreWaiting waiting(mRestoresWaiting);
    const CControlLock lock(*this);
    waiting.Done();
    mStateDiffers = mStateDiffers || configLoaded;
    if (element == nullptr)
        return mStateDiffers;
    SQPState& s = mEngineState;
    // Values from a chunk are bounded before anything selects by them.
    if (element->hasAttribute("Input_Mode"))
        s.nInputMode = std::clamp(element->getIntAttribute("Input_Mode"), 0, QPState::kNumInputModes - 1);
    if (element->hasAttribute("Output_Mode"))
        s.nOutputMode = std::clamp(element->getIntAttribute("Output_Mode"), 0, kNumOutputModes - 1);
    if (element->hasAttribute("Center_Mode"))
        s.nCenterMode = std::clamp(element->getIntAttribute("Center_Mode"), 0, QPState::kNumCenterModes - 1);
    if (element->hasAttribute("EQ_On"))
        s.nEqOn = element->getBoolAttribute("EQ_On") ? 1 : 0;
    s.nPanelIndex = std::clamp(element->getIntAttribute("PanelIndex", 0), 0, QPState::kNumPanels - 1);
    for (int i = kNumLabels - 1; i >= 0; --i)
    {
        const juce::String out = "OutputRouting_" + juce::String(i);
        const juce::String in = "InputRouting_" + juce::String(i);
        if (element->hasAttribute(out))
            s.nOutputRouting[i] = boundChannel(element->getIntAttribute(out));
        if (element->hasAttribute(in))
        {
            s.nInputRouting[i] = boundChannel(element->getIntAttribute(in));
            mRestoredInputRouting[static_cast<size_t>(i)] = s.nInputRouting[i];
            mRestoredInputLabel[static_cast<size_t>(i)] = true;
            mRoutingFromMode = 0;
        }
    }
    _FixTHCInState(s);
    mStateChanged.store(true);
    if (mProcessor != nullptr && mStateApplied.load())
    {
        ApplyState();
        mRestoredInputLabel.fill(false);
    }
    else if (mRoutingFromMode == 0)
        mRestoredInputRoutingPending = true;
    mRoutingFromMode = 1;
    return mStateDiffers;
}

bool CQPControl::SetStateInformation(const void* data, int size)
{
    QPStateChunk::SLegacyState legacy;
    if (size < 0 || !QPStateChunk::ReadLegacyState(data, static_cast<std::size_t>(size), legacy))
        return false;
    SRestoreWaiting waiting(mRestoresWaiting);
    const CControlLock lock(*this);
    waiting.Done();
    struct SEdit
    {
        IQPControlProcessor* p;
        explicit SEdit(IQPControlProcessor* processor) : p(processor)
        {
            if (p != nullptr)
                p->configBeginEdit();
        }
        ~SEdit()
        {
            if (p != nullptr)
                p->configEndEdit();
        }
        SEdit(const SEdit&) = delete;
        SEdit& operator=(const SEdit&) = delete;
    };
    {
        const SEdit edit(mProcessor);
        if (std::memcmp(data, &mEngineState, sizeof mEngineState) != 0)
            mStateDiffers = true;
        // The DAW restores its own parameter values.
        for (int i = 0; i < kNumParameters; ++i)
            legacy.state.fParams[i] = mParams[static_cast<size_t>(i)].load();
        mEngineState = legacy.state;
        std::memcpy(mBusName, legacy.busName, sizeof mBusName);
        std::memcpy(mLipcName, legacy.lipcName, sizeof mLipcName);
        std::memcpy(mLipcClientId, legacy.lipcClientId, sizeof mLipcClientId);
        mLegacyTailInt = legacy.tail;
        mStateChanged.store(true);
        if (mProcessor != nullptr && mStateApplied.load())
            ApplyState();
        if (mProcessor != nullptr)
        {
            if (mLipcName[0] != '\0')
                mProcessor->configSetName(mLipcName);
            if (mLipcClientId[0] != '\0')
                mProcessor->configSetClientID(mLipcClientId);
        }
    }
    if (mProcessor != nullptr)
        mProcessor->updateHostDisplay();
    return mStateDiffers;
}
