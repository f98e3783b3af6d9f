// CQPControl: its tables, life and link to the processor, the DAW parameters
// and the effect gains they drive.
#include "QPControlInternal.h"


using namespace QPControlDetail;

// --- tables ------------------------------------------------------------------------------

const float CQPControl::s_Centermodes[3][3] = {
    {-7.5f, -11.5f, 0.0f},
    {-6.6f, -8.6f, -6.0f},
    {2.0f, -300.0f, -300.0f},
};
// Gives the DAW channel for each label index. In 5.1, L reads channel 0, R channel 2, C channel 1,
// LFE channel 5, Ls channel 3 and Rs channel 4.
const int CQPControl::scPresetRtC24_5_1[6] = {0, 2, 1, 5, 3, 4};
const int CQPControl::scPresetRtC24_7_1[8] = {0, 2, 1, 7, 3, 4, 5, 6};

// --- life and link -------------------------------------------------------------------------

CQPControl::CQPControl() : juce::Thread(kThreadName), mEngineState(QPState::s_StateDefault)
{
    // Parameters hold the table defaults from construction on, so the lock-free GetParameter has a
    // value before any processor is linked.
    for (int i = 0; i < kNumParameters; ++i)
        mParams[static_cast<size_t>(i)].store(QPParams::GetParameterDefaultValue(i));
    // -1 marks late-output entries beyond mLateOutCount.
    mLateOut.fill(-1);
    // Publishes a view at construction, so readers that never wait for the control mutex see the
    // default record before the first hold ends.
    mEditorView = _LiveEditorView();
}

// mExiting is set under mStartMutex, so a thread start serialised by that mutex either finishes
// first or sees the flag. notify wakes a waiting run, and stopThread(-1) waits with no timeout for
// a load in progress.
CQPControl::~CQPControl()
{
    {
        const std::lock_guard<std::mutex> guard(mStartMutex);
        mExiting.store(true);
    }
    signalThreadShouldExit();
    notify();
    stopThread(-1);
}

void CQPControl::SetProcessor(IQPControlProcessor* processor)
{
    _Holding([&] {
        mProcessor = processor;
        if (mProcessor == nullptr)
            return;
        // Host flags and the routing host are taken only until the state has been applied; a
        // relink after that keeps the ones set earlier.
        if (!mStateApplied.load())
        {
            const HostIdentity id = mProcessor->GetHostIdentity();
            // The AAX wrapper and Pro Tools share the first flag.
            mProcessor->SetHostFlags(id.aaxWrapper || id.proTools, id.logic, id.nuendo);
            mRoutingHost = RoutingHostFrom(id.aaxWrapper || id.proTools, id.nuendo, id.waveOrder, id.speakerOrder);
        }
        // Linking resets the record and every stored parameter to the defaults and clears all
        // marks, so values stored before the link are not applied later.
        mEngineState = QPState::s_StateDefault;
        _FixTHCInState(mEngineState);
        for (int i = 0; i < kNumParameters; ++i)
        {
            const float d = QPParams::GetParameterDefaultValue(i);
            mParams[static_cast<size_t>(i)].store(d);
            mEngineState.fParams[i] = d;
        }
        mMarkedParameters.store(0);
        _SetTone(0.5f);
        // The Height term of the default parameter (6 x 0.5 - 3 = 0 dB).
        mEngineState.fHeightDb = 6.0f * QPParams::GetParameterDefaultValue(QPParams::kHeight) - 3.0f;
        _RecalcEffGains();
        mStateChanged.store(true);
        // Loads the default room's preset with apply false: it is read but not applied to units.
        _RequestPreset(mEngineState.nRoomIndex, mEngineState.bConvolutionVariant != 0, false);
    });
}

void CQPControl::ApplyState() { ApplyStateDroppingRequests(true); }

void CQPControl::ApplyStateDeferringPreset()
{
    // mDeferringPresets is true only while this application runs; it is cleared on the throw path
    // as well, so a failed application does not leave later ones deferred.
    _Holding([&] {
        mDeferringPresets.store(true);
        try
        {
            ApplyStateDroppingRequests(true);
        }
        catch (...)
        {
            mDeferringPresets.store(false);
            throw;
        }
        mDeferringPresets.store(false);
    });
}

void CQPControl::StartDeferredPreset()
{
    _Holding([&] {
        if (mPresetDeferred.load() && mProcessor != nullptr)
        {
            const int room = mDeferredRoom.load();
            // mDeferredRoom holds room x 2 + variant. For example, 7 gives room 3 with the variant
            // set.
            _RequestPreset(room / 2, room % 2 != 0, true);
        }
    });
}

void CQPControl::ApplyStateDroppingRequests(bool dropRequests)
{
    _Holding([&] {
        if (mProcessor == nullptr)
            return;
        // The state sets every mode: changes asked for before it are over.
        if (dropRequests)
        {
            const std::lock_guard<std::mutex> guard(mModeMutex);
            _DropModeRequests();
        }
        // The room follows the DAW's Ambience value, set before or not; the
        // record holds that value, as its mark is taken here.
        const float ambience = mParams[QPParams::kAmbience].load();
        // Worked example of the Ambience index mapping: index 4 gives room 2 with
        // bConvolutionVariant 1, and index 5 gives room 2 with it 0.
        const int k = QPParams::AmbienceIndex(ambience);
        mEngineState.fParams[QPParams::kAmbience] = ambience;
        mAmbienceIndex = k;
        mEngineState.nRoomIndex = k / 2;
        mEngineState.bConvolutionVariant = (k % 2 == 0) ? 1 : 0;
        // The Ambience value has just been written to the record, so its mark is cleared and the
        // pass at the end of the hold does not apply it a second time.
        mMarkedParameters.fetch_and(~(1u << QPParams::kAmbience));

        // Input mode comes first: it sets the default input routing, which the restored routing
        // below then overrides label by label.
        SetInputMode(mEngineState.nInputMode);
        SetOutputModeAndAnnounce(mEngineState.nOutputMode);
        // A DAW restores a project's state before it prepares the plug-in: the
        // input routing that state carried goes over the mode's default, which
        // the input mode just set.
        if (mRestoredInputRoutingPending)
        {
            for (int i = 0; i < kNumLabels; ++i)
                if (mRestoredInputLabel[static_cast<size_t>(i)])
                    mEngineState.nInputRouting[i] = mRestoredInputRouting[static_cast<size_t>(i)];
            // Clearing the flags means the restored routing is applied only once.
            mRestoredInputLabel.fill(false);
            mRestoredInputRoutingPending = false;
        }
        {
            // The braces release the processor lock right after the routing is pushed, before the
            // centre-mode change begins.
            const CBlockEdit pl(mProcessor, kProcessorLock);
            _PushRouting();
        }
        SetCenterMode(mEngineState.nCenterMode);
        _MakeLateOutConfig(nullptr);
        _ApplySurroundInputMode();
        SetEQOn(mEngineState.nEqOn != 0);
        // The flag is set only after the modes, routing, units and EQ have been made, before the
        // shelves.
        mStateApplied.store(true);
        ApplyShelves();
        // Values the DAW set before this point were only stored; the end of
        // the hold (_HolderEnds) applies them.
    });
}

void CQPControl::ApplyShelves()
{
    _Holding([&] {
        if (mProcessor != nullptr)
            mProcessor->SetShelves(mEngineState.fBassDb, mEngineState.fTrebleDb);
    });
}

// --- parameters ----------------------------------------------------------------------------------

juce::String CQPControl::GetParameterName(int index) { return QPParams::GetParameterName(index); }

float CQPControl::GetParameter(int index) const noexcept
{
    // Out-of-range indices read 0 rather than failing.
    return (index >= 0 && index < kNumParameters) ? mParams[static_cast<size_t>(index)].load() : 0.0f;
}

float CQPControl::GetParameterDefaultValue(int index) noexcept { return QPParams::GetParameterDefaultValue(index); }

int CQPControl::GetParameterNumSteps(int index) noexcept { return QPParams::GetParameterNumSteps(index); }

juce::String CQPControl::GetParameterText(int index) const
{
    return GetParameterTextForValue(index, GetParameter(index));
}

juce::String CQPControl::GetParameterTextForValue(int index, float value)
{
    return juce::String::fromUTF8(QPParams::GetParameterTextForValue(index, value).c_str());
}

float CQPControl::GetParameterValueForText(int index, const char* text) noexcept
{
    return QPParams::GetParameterValueForText(index, text);
}

juce::String CQPControl::_FloatDot1(float v) { return juce::String(QPParams::FloatDot1(v)); }

juce::String CQPControl::_FloatDot2(float v) { return juce::String(QPParams::FloatDot2(v)); }

float CQPControl::dBToFac(float dB) noexcept
{
    // -300 dB and below means silence. For example, -6 dB gives 10^(-0.3), about 0.501.
    if (dB <= -300.0f)
        return 0.0f;
    return std::pow(10.0f, dB / 20.0f);
}

float CQPControl::FacTodB(float f) noexcept
{
    // Zero or negative factors map to -300, so FacTodB(dBToFac(-300)) returns -300.
    if (f <= 0.0f)
        return -300.0f;
    return 20.0f * std::log10(f);
}

// --- effect gains ---------------------------------------------------------------------------------

float CQPControl::_CalcEffGain(int g)
{
    // An out-of-range group gets 0 dB.
    if (g < 0 || g >= kNumEffectGroups)
        return 0.0f;
    const float d = QPMapping::EffectGainDb(mEngineState, g);
    // Only marks a change when the computed gain differs from the one in the record; the caller
    // writes it.
    if (d != mEngineState.fEffGainDb[g])
        mStateChanged.store(true);
    return d;
}

void CQPControl::_SetGroupRamp(int g)
{
    if (mProcessor == nullptr || g < 0 || g >= kNumEffectGroups)
        return;
    // Sets the group's ramp target; without a processor only the record changes.
    mProcessor->GetRamps().groupFades[g].SetNext(QPMapping::GroupTarget(mEngineState, g));
}

void CQPControl::_RecalcEffGains()
{
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        mEngineState.fEffGainDb[g] = _CalcEffGain(g);
        _SetGroupRamp(g);
    }
}

void CQPControl::_SetKivoGain(float dB)
{
    // The strength is stored before the gains are recomputed, because _CalcEffGain reads it from
    // the record.
    mEngineState.fStrengthDb = dB;
    if (mProcessor != nullptr)
        mProcessor->GetRamps().kivoGainFade.SetNext(factor(dB));
    // The strength recomputes groups 0 to 2 only.
    for (int g = 0; g <= 2; ++g)
    {
        mEngineState.fEffGainDb[g] = _CalcEffGain(g);
        _SetGroupRamp(g);
    }
}

void CQPControl::_SetTone(float x) { _ApplyEdit(QPMapping::MapParameter(mEngineState, QPParams::kSpace, x)); }

void CQPControl::_SetDepth(float x) { _ApplyEdit(QPMapping::MapParameter(mEngineState, QPParams::kDepth, x)); }

void CQPControl::SetEQOn(bool on)
{
    _Holding([&] {
        {
            // The blocks cross from the signal without the shelves to the one
            // with them (or back) while the output plays on. The effect units
            // sit behind the shelves and hear that crossfade too: their input
            // moves over without a splice, so they play on.
            const CBlockEdit pl(mProcessor, kProcessorLock);
            if (mProcessor != nullptr)
                mProcessor->SetEQOn(on);
        }
        // The record and change flag are updated after the processor lock has been released.
        mEngineState.nEqOn = on ? 1 : 0;
        mStateChanged.store(true);
    });
}

void CQPControl::_SetTrim(int g, float dB)
{
    // Only group 1 and groups 5 and up take a trim; for example, g = 3 is ignored.
    if (g != 1 && (g < 5 || g >= kNumEffectGroups))
        return;
    _Holding([&] {
        mEngineState.fTrimDb[g] = dB;
        _SetGroupRamp(g);
        mStateChanged.store(true);
    });
}

void CQPControl::_SetEffGain(int g, float dB)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    _Holding([&] {
        mEngineState.fEffGainDb[g] = dB;
        _SetGroupRamp(g);
        mStateChanged.store(true);
    });
}

void CQPControl::_SetHeight(float dB)
{
    _Holding([&] {
        mEngineState.fHeightDb = dB;
        // Height affects every group's gain, so all of them are recomputed with new ramp targets.
        _RecalcEffGains();
    });
}

void CQPControl::_SetFrontRear(float dB)
{
    _Holding([&] {
        mEngineState.fFrontRearDb = dB;
        _RecalcEffGains();
    });
}

void CQPControl::_SetOutGain(float dB)
{
    _Holding([&] {
        mEngineState.fVolumeDb = dB;
        if (mProcessor != nullptr)
            mProcessor->GetRamps().volumeFade.SetNext(factor(dB));
        mStateChanged.store(true);
    });
}

void CQPControl::_SetBass(float dB)
{
    _Holding([&] {
        mEngineState.fBassDb = dB;
        if (mProcessor != nullptr)
            mProcessor->SetShelves(dB, mEngineState.fTrebleDb);
        mStateChanged.store(true);
    });
}

void CQPControl::_SetTreble(float dB)
{
    _Holding([&] {
        mEngineState.fTrebleDb = dB;
        if (mProcessor != nullptr)
            mProcessor->SetShelves(mEngineState.fBassDb, dB);
        mStateChanged.store(true);
    });
}

void CQPControl::_SetLRCFrontRear(bool on)
{
    _Holding([&] {
        mEngineState.bLRCFrontRear = on ? 1 : 0;
        // Reapplying the current strength recomputes groups 0 to 2 with the new switch in effect.
        _SetKivoGain(mEngineState.fStrengthDb);
    });
}

void CQPControl::_SetLRCStrength(bool on)
{
    _Holding([&] {
        mEngineState.bLRCStrength = on ? 1 : 0;
        _SetKivoGain(mEngineState.fStrengthDb);
    });
}
