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
const int CQPControl::scPresetRtC24_5_1[6] = {0, 2, 1, 5, 3, 4};
const int CQPControl::scPresetRtC24_7_1[8] = {0, 2, 1, 7, 3, 4, 5, 6};

// --- life and link -------------------------------------------------------------------------

CQPControl::CQPControl() : juce::Thread(kThreadName), mEngineState(QPState::s_StateDefault)
{
    for (int i = 0; i < kNumParameters; ++i)
        mParams[static_cast<size_t>(i)].store(QPParams::GetParameterDefaultValue(i));
    mLateOut.fill(-1);
    mEditorView = _LiveEditorView();
}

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
    const CControlLock lock(*this);
    mProcessor = processor;
    if (mProcessor == nullptr)
        return;
    if (!mStateApplied.load())
    {
        const HostIdentity id = mProcessor->GetHostIdentity();
        mProcessor->SetHostFlags(id.aaxWrapper || id.proTools, id.logic, id.nuendo);
        mRoutingHost = RoutingHostFrom(id.aaxWrapper || id.proTools, id.nuendo, id.waveOrder, id.speakerOrder);
    }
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
    _RequestPreset(mEngineState.nRoomIndex, mEngineState.bConvolutionVariant != 0, false);
}

void CQPControl::ApplyState() { ApplyStateDroppingRequests(true); }

void CQPControl::ApplyStateDroppingRequests(bool dropRequests)
{
    const CControlLock lock(*this);
    if (mProcessor == nullptr)
        return;
    // The state sets every mode: changes asked for before it are over.
    if (dropRequests)
    {
        const std::lock_guard<std::mutex> guard(mModeMutex);
        _DropModeRequests();
    }
    // The room follows the DAW's Ambience value, set before or not.
    const int k = QPParams::AmbienceIndex(mParams[QPParams::kAmbience].load());
    mAmbienceIndex = k;
    mEngineState.nRoomIndex = k / 2;
    mEngineState.bConvolutionVariant = (k % 2 == 0) ? 1 : 0;
    mMarkedParameters.fetch_and(~(1u << QPParams::kAmbience));

    SetInputMode(mEngineState.nInputMode);
    mProcessor->SetOutputMode(mEngineState.nOutputMode);
    // A DAW restores a project's state before it prepares the plug-in: the
    // input routing that state carried goes over the mode's default, which
    // the input mode just set.
    if (mRestoredInputRoutingPending)
    {
        for (int i = 0; i < kNumLabels; ++i)
            if (mRestoredInputLabel[static_cast<size_t>(i)])
                mEngineState.nInputRouting[i] = mRestoredInputRouting[static_cast<size_t>(i)];
        mRestoredInputLabel.fill(false);
        mRestoredInputRoutingPending = false;
    }
    {
        const CBlockEdit pl(mProcessor, kProcessorLock);
        _PushRouting();
    }
    SetCenterMode(mEngineState.nCenterMode);
    _MakeLateOutConfig(nullptr);
    _ApplySurroundInputMode();
    SetEQOn(mEngineState.nEqOn != 0);
    mStateApplied.store(true);
    ApplyShelves();
    // Values the DAW set before this point were only stored; the release of
    // the lock applies them.
}

void CQPControl::ApplyShelves()
{
    const CControlLock lock(*this);
    if (mProcessor == nullptr)
        return;
    const CBlockEdit pl(mProcessor, kProcessorLock);
    CFixedUnits& fixed = mProcessor->GetFixedUnits();
    if (fixed.bassShelf)
        fixed.bassShelf->SetParameters(150.0f, mEngineState.fBassDb, 1.0f);
    if (fixed.trebleShelf)
        fixed.trebleShelf->SetParameters(4000.0f, mEngineState.fTrebleDb, 1.0f);
}

// --- parameters ----------------------------------------------------------------------------------

juce::String CQPControl::GetParameterName(int index) { return QPParams::GetParameterName(index); }

float CQPControl::GetParameter(int index) const noexcept
{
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
    if (dB <= -300.0f)
        return 0.0f;
    return std::pow(10.0f, dB / 20.0f);
}

float CQPControl::FacTodB(float f) noexcept
{
    if (f <= 0.0f)
        return -300.0f;
    return 20.0f * std::log10(f);
}

bool CQPControl::_MarkParameter(int index, float x)
{
    if (index < 0 || index >= kNumParameters || std::isnan(x))
        return false;
    mParams[static_cast<size_t>(index)].store(x);
    if (index == QPParams::kVolume)
        _SetVolumeTarget(x); // lock-free: the fader link sets it from the audio thread
    // The session's mute and solo bits take a click at once, prepared or not:
    // the editor shows them back from there, and a later apply writes the
    // same bit again.
    if (index == QPParams::kMute || index == QPParams::kSolo)
        _SetMuteSoloBit(index == QPParams::kMute ? 1 : 2, x >= 0.5f);
    mMarkedParameters.fetch_or(1u << index);
    // Counted after the mark, so that a pass that reads the count takes the
    // marks it counts.
    if (index != QPParams::kVolume)
        mMarkCount.fetch_add(1);
    // The record's dB value of Volume follows with the next holder of the mutex.
    return index != QPParams::kVolume;
}

void CQPControl::SetParameter(int index, float x)
{
    // Applied now when the control mutex is free, else by its holder (or
    // by a restore on its way, with its change).
    if (_MarkParameter(index, x))
        _ApplyMarkedParametersIfFree();
}

void CQPControl::SetParameters(std::uint32_t mask, const float* values)
{
    if (values == nullptr)
        return;
    bool apply = false;
    for (int i = 0; i < kNumParameters; ++i)
        if ((mask & (1u << i)) != 0 && _MarkParameter(i, values[i]))
            apply = true;
    // One pass for them all.
    if (apply)
        _ApplyMarkedParametersIfFree();
}

void CQPControl::_ApplyMarkedParametersIfFree()
{
    if (ParametersWaitForRestore() || !mControlMutex.try_lock())
        return;
    _EnterControlMutex();
    _LeaveControlMutex();
}

void CQPControl::_EnterControlMutex()
{
    // The outermost holder starts from the newest parameter values, so what
    // it reads and builds on is current.
    if (++mLockDepth > 1)
        return;
    try
    {
        _ApplyMarkedParameters();
    }
    catch (...)
    {
    }
}

void CQPControl::_LeaveControlMutex()
{
    if (mLockDepth > 1)
    {
        --mLockDepth;
        mControlMutex.unlock();
        return;
    }
    // Outermost holder: apply what others marked while the mutex was held.
    // A change marked after the last pass, by a thread that found the mutex
    // taken, is taken up again unless another holder will do it.
    for (;;)
    {
        try
        {
            _ApplyMarkedParameters();
        }
        catch (...)
        {
        }
        _PublishEditorView();
        _PublishRoomTail();
        --mLockDepth;
        mControlMutex.unlock();
        // Volume, marked anew on every block by automation, waits for the
        // next holder: it alone never keeps this one applying.
        if (!mStateApplied.load() || (mMarkedParameters.load() & ~(1u << QPParams::kVolume)) == 0
            || ParametersWaitForRestore())
            return;
        if (!mControlMutex.try_lock())
            return;
        ++mLockDepth;
    }
}

void CQPControl::_SetVolumeTarget(float x)
{
    if (mProcessor != nullptr)
        mProcessor->GetRamps().volumeFade.SetNext(factor(LIPC::PTgainParameterTodB(x)));
}

bool CQPControl::WaitUntilParametersApplied(int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (mAppliedMarkCount.load() < mMarkCount.load())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void CQPControl::_ApplyMarkedParameters()
{
    // Under the control mutex: passes come one after another, and the count
    // a pass reads covers marks that it, or a pass before it, takes. It is
    // the count of a pass that has finished, whatever the model did with
    // the values (a value it could not take is dropped).
    struct SPassEnd
    {
        std::atomic<uint64_t>& applied;
        uint64_t count;
        ~SPassEnd() { applied.store(std::max(applied.load(), count)); }
    };
    if (!mStateApplied.load())
    {
        // Stored only; ApplyState acts on them.
        const SPassEnd end{mAppliedMarkCount, mMarkCount.load()};
        for (int i = 0; i < kNumParameters; ++i)
            mEngineState.fParams[i] = mParams[static_cast<size_t>(i)].load();
        return;
    }
    if (ParametersWaitForRestore())
        return;
    const SPassEnd end{mAppliedMarkCount, mMarkCount.load()};
    uint32_t bits = mMarkedParameters.exchange(0);
    // Volume changes only the record and its ramp target (an atomic): no
    // record for the block, so automation that sets it on every block never
    // makes a pass wait for one.
    constexpr uint32_t kVolumeBit = 1u << QPParams::kVolume;
    if ((bits & kVolumeBit) != 0)
    {
        _ApplyParameter(QPParams::kVolume, mParams[QPParams::kVolume].load());
        bits &= ~kVolumeBit;
    }
    if (bits == 0)
        return;
    // What the pass changes reaches the block as one version.
    const CBlockEdit gathered(mProcessor, IQPControlProcessor::kEditChanges);
    for (int i = 0; bits != 0 && i < kNumParameters; ++i, bits >>= 1)
        if ((bits & 1u) != 0)
            _ApplyParameter(i, mParams[static_cast<size_t>(i)].load());
}

void CQPControl::_ApplyParameter(int index, float x)
{
    mEngineState.fParams[index] = x;
    if (mProcessor == nullptr)
        return;
    switch (index)
    {
    case QPParams::kAmbience:
    {
        const int k = QPParams::AmbienceIndex(x);
        if (k == mAmbienceIndex)
            break;
        mAmbienceIndex = k;
        _RequestPreset(k / 2, k % 2 == 0, true);
        break;
    }
    case QPParams::kBass:
        _SetBass(12.0f * x - 6.0f);
        break;
    case QPParams::kTreble:
        _SetTreble(12.0f * x - 6.0f);
        break;
    case QPParams::kMute:
        _SetMuteSoloBit(1, x >= 0.5f);
        break;
    case QPParams::kSolo:
        _SetMuteSoloBit(2, x >= 0.5f);
        break;
    default:
        _ApplyEdit(QPMapping::MapParameter(mEngineState, index, x));
        break;
    }
    mStateChanged.store(true);
}

void CQPControl::_ApplyEdit(const QPMapping::SParameterEdit& edit)
{
    if (!edit.mapped)
        return;
    mEngineState = edit.record;
    const SQPState& s = mEngineState;
    if (mProcessor != nullptr)
    {
        CProcessorRamps& ramps = mProcessor->GetRamps();
        if (edit.volume)
            ramps.volumeFade.SetNext(*edit.volume);
        if (edit.kivo)
            ramps.kivoGainFade.SetNext(*edit.kivo);
        for (int g = 0; g < kNumEffectGroups; ++g)
            if ((edit.groupMask & (1u << g)) != 0)
                ramps.groupFades[g].SetNext(edit.groupTarget[static_cast<size_t>(g)]);
    }
    if (edit.toneGains)
    {
        for (int i = 0; i < kNumEffectGroups; ++i)
            if (CEffConvolution* u = _Convolution(i))
                u->SetGain(factor(s.fGlobalConvDb) * factor(s.fConvGainDb[i]) * CEffConvolution::GetBaseGain());
        if (CEffLate* late = _Late())
            late->SetMasterGain(factor(s.fGlobalLateDb));
        _SetGlobalDry(s.fGlobalDryDb);
        _SetGlobalEarly(s.fGlobalEarlyDb);
    }
    if (edit.lateMS)
        if (CEffLate* late = _Late())
            late->SetMS(s.fLateMS);
    if (edit.msMask != 0 || edit.csMask != 0)
    {
        const CBlockEdit pl(mProcessor, kProcessorLock);
        for (int g = 0; g < kNumEffectGroups && mProcessor != nullptr; ++g)
        {
            if ((edit.msMask & (1u << g)) != 0)
                mProcessor->SetGroupMS(g, s.fGroupMS[g]);
            if ((edit.csMask & (1u << g)) != 0)
                mProcessor->SetGroupCS(g, s.fGroupCS[g]);
        }
    }
    if (edit.lateCS)
        if (CEffLate* late = _Late())
            late->SetCS(s.fLateCS);
    if (edit.eqOn)
        SetEQOn(*edit.eqOn);
    mStateChanged.store(true);
}

void CQPControl::_SetMuteSoloBit(int bit, bool on)
{
    if (mProcessor == nullptr)
        return;
    const float current = mProcessor->GetOfflineParameter(0);
    int flags = (std::isfinite(current) && std::fabs(current) < 2147483520.0f) ? static_cast<int>(current) : 0;
    flags = on ? (flags | bit) : (flags & ~bit);
    mProcessor->SetOfflineParameter(0, static_cast<float>(flags));
}

// --- effect gains ---------------------------------------------------------------------------------

float CQPControl::_CalcEffGain(int g)
{
    if (g < 0 || g >= kNumEffectGroups)
        return 0.0f;
    const float d = QPMapping::EffectGainDb(mEngineState, g);
    if (d != mEngineState.fEffGainDb[g])
        mStateChanged.store(true);
    return d;
}

void CQPControl::_SetGroupRamp(int g)
{
    if (mProcessor == nullptr || g < 0 || g >= kNumEffectGroups)
        return;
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
    mEngineState.fStrengthDb = dB;
    if (mProcessor != nullptr)
        mProcessor->GetRamps().kivoGainFade.SetNext(factor(dB));
    for (int g = 0; g <= 2; ++g)
    {
        mEngineState.fEffGainDb[g] = _CalcEffGain(g);
        _SetGroupRamp(g);
    }
}

void CQPControl::_SetTone(float x) { _ApplyEdit(QPMapping::MapParameter(mEngineState, QPParams::kSpace, x)); }

void CQPControl::_SetDepth(float x) { _ApplyEdit(QPMapping::MapParameter(mEngineState, QPParams::kDepth, x)); }

void CQPControl::_SetC2Kivo(float x) { _ApplyEdit(QPMapping::MapParameter(mEngineState, QPParams::kDivergence, x)); }

void CQPControl::SetEQOn(bool on)
{
    const CControlLock lock(*this);
    {
        // The blocks cross from the signal without the shelves to the one
        // with them (or back) while the output plays on. The effect units
        // sit behind the shelves and hear that crossfade too: their input
        // moves over without a splice, so they play on.
        const CBlockEdit pl(mProcessor, kProcessorLock);
        if (mProcessor != nullptr)
            mProcessor->SetEQOn(on);
    }
    mEngineState.nEqOn = on ? 1 : 0;
    mStateChanged.store(true);
}

void CQPControl::_SetTrim(int g, float dB)
{
    if (g != 1 && (g < 5 || g >= kNumEffectGroups))
        return;
    const CControlLock lock(*this);
    mEngineState.fTrimDb[g] = dB;
    _SetGroupRamp(g);
    mStateChanged.store(true);
}

void CQPControl::_SetEffGain(int g, float dB)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    const CControlLock lock(*this);
    mEngineState.fEffGainDb[g] = dB;
    _SetGroupRamp(g);
    mStateChanged.store(true);
}

void CQPControl::_SetHeight(float dB)
{
    const CControlLock lock(*this);
    mEngineState.fHeightDb = dB;
    _RecalcEffGains();
}

void CQPControl::_SetFrontRear(float dB)
{
    const CControlLock lock(*this);
    mEngineState.fFrontRearDb = dB;
    _RecalcEffGains();
}

void CQPControl::_SetOutGain(float dB)
{
    const CControlLock lock(*this);
    mEngineState.fVolumeDb = dB;
    if (mProcessor != nullptr)
        mProcessor->GetRamps().volumeFade.SetNext(factor(dB));
    mStateChanged.store(true);
}

void CQPControl::_SetBass(float dB)
{
    const CControlLock lock(*this);
    mEngineState.fBassDb = dB;
    if (mProcessor != nullptr)
    {
        const CBlockEdit pl(mProcessor, kProcessorLock);
        if (auto& shelf = mProcessor->GetFixedUnits().bassShelf)
            shelf->SetParameters(150.0f, dB, 1.0f);
    }
    mStateChanged.store(true);
}

void CQPControl::_SetTreble(float dB)
{
    const CControlLock lock(*this);
    mEngineState.fTrebleDb = dB;
    if (mProcessor != nullptr)
    {
        const CBlockEdit pl(mProcessor, kProcessorLock);
        if (auto& shelf = mProcessor->GetFixedUnits().trebleShelf)
            shelf->SetParameters(4000.0f, dB, 1.0f);
    }
    mStateChanged.store(true);
}

void CQPControl::_SetLRCFrontRear(bool on)
{
    const CControlLock lock(*this);
    mEngineState.bLRCFrontRear = on ? 1 : 0;
    _SetKivoGain(mEngineState.fStrengthDb);
}

void CQPControl::_SetLRCStrength(bool on)
{
    const CControlLock lock(*this);
    mEngineState.bLRCStrength = on ? 1 : 0;
    _SetKivoGain(mEngineState.fStrengthDb);
}
