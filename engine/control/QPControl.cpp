#include "QPControl.h"

#include "BundleLocation.h"
#include "Delay.h"
#include "DelayFixedUnits.h"
#include "EffAdvCenter.h"
#include "EffConvolution.h"
#include "EffEQ.h"
#include "EffLate.h"
#include "EffTapDelay.h"
#include "Fades.h"
#include "ParameterTexts.h"
#include "QPPresets.h"
#include "QPStateChunk.h"
#include "lipc/lipc_gain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr const char* kThreadName = "CQPControl Thre"; // "CQPControl Thread" cut to 15 characters

constexpr uint64_t kSequenceMask = 0xffffffffull;
constexpr int kRoomShift = 32;
constexpr uint64_t kVariantBit = 1ull << 40;
constexpr uint64_t kApplyBit = 1ull << 41;

constexpr int kUnitSlots[] = {0, 2, 3, 4}; // tap-delay / convolution slots the modes manage

float factor(float dB) noexcept { return CQPControl::dBToFac(dB); }

float finiteOr(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }

void copyName(char* target, std::size_t capacity, const char* source) noexcept
{
    QPStateChunk::CopyName(target, capacity, source);
}

static_assert(CQPControl::kLegacyStateSize == static_cast<int>(QPStateChunk::kLegacyStateSize));

int boundChannel(int channel) noexcept { return (channel >= -1 && channel <= CQPControl::kMaxChannel) ? channel : -1; }

// Group completion: T (5) follows HLS/HRS (4) and HC (6) follows HL/HR (3);
// in the late reverberation's post delays and gains HCS (7) also follows 4
// and CS (8) follows LS/RS (2). `set` is called for g and for each follower.
enum class Completion { groups, late };

template <typename Set>
void forGroupAndFollowers(int g, Completion completion, Set&& set)
{
    set(g);
    if (g == 4)
        set(5);
    if (g == 3)
        set(6);
    if (completion == Completion::late)
    {
        if (g == 4)
            set(7);
        if (g == 2)
            set(8);
    }
}
} // namespace

// --- locks ----------------------------------------------------------------------------

class CQPControl::CControlLock
{
public:
    explicit CControlLock(const CQPControl& control) : mControl(const_cast<CQPControl&>(control)), mOwns(true)
    {
        mControl.mControlMutex.lock();
        _Entered();
    }
    CControlLock(const CQPControl& control, std::try_to_lock_t)
        : mControl(const_cast<CQPControl&>(control)), mOwns(mControl.mControlMutex.try_lock())
    {
        if (mOwns)
            _Entered();
    }
    ~CControlLock()
    {
        if (!mOwns)
            return;
        if (mControl.mLockDepth > 1)
        {
            --mControl.mLockDepth;
            mControl.mControlMutex.unlock();
            return;
        }
        // Outermost holder: apply what others marked while the mutex was held.
        // A change marked after the last pass, by a thread that found the
        // mutex taken, is taken up again unless another holder will do it.
        for (;;)
        {
            try
            {
                mControl._ApplyMarkedParameters();
            }
            catch (...)
            {
            }
            --mControl.mLockDepth;
            mControl.mControlMutex.unlock();
            if (!mControl.mStateApplied.load() || mControl.mMarkedParameters.load() == 0)
                return;
            if (!mControl.mControlMutex.try_lock())
                return;
            ++mControl.mLockDepth;
        }
    }
    bool OwnsLock() const noexcept { return mOwns; }

    CControlLock(const CControlLock&) = delete;
    CControlLock& operator=(const CControlLock&) = delete;

private:
    // The outermost holder starts from the newest parameter values, so what
    // it reads and builds on is current.
    void _Entered()
    {
        if (++mControl.mLockDepth > 1)
            return;
        try
        {
            mControl._ApplyMarkedParameters();
        }
        catch (...)
        {
        }
    }

    CQPControl& mControl;
    bool mOwns;
};

class CQPControl::CProcessorLock
{
public:
    explicit CProcessorLock(IQPControlProcessor* p) : mProcessor(p)
    {
        if (mProcessor != nullptr)
            mProcessor->LockProcessor();
    }
    ~CProcessorLock()
    {
        if (mProcessor != nullptr)
            mProcessor->UnlockProcessor();
    }
    CProcessorLock(const CProcessorLock&) = delete;
    CProcessorLock& operator=(const CProcessorLock&) = delete;

private:
    IQPControlProcessor* mProcessor;
};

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

void CQPControl::ApplyState()
{
    const CControlLock lock(*this);
    if (mProcessor == nullptr)
        return;
    // The room follows the DAW's Ambience value, set before or not.
    const int k = QPParams::AmbienceIndex(mParams[QPParams::kAmbience].load());
    mAmbienceIndex = k;
    mEngineState.nRoomIndex = k / 2;
    mEngineState.bConvolutionVariant = (k % 2 == 0) ? 1 : 0;
    mMarkedParameters.fetch_and(~(1u << QPParams::kAmbience));

    SetInputMode(mEngineState.nInputMode);
    mProcessor->SetOutputMode(mEngineState.nOutputMode);
    {
        const CProcessorLock pl(mProcessor);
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
    const CProcessorLock pl(mProcessor);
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

void CQPControl::SetParameter(int index, float x)
{
    if (index < 0 || index >= kNumParameters || std::isnan(x))
        return;
    mParams[static_cast<size_t>(index)].store(x);
    if (index == QPParams::kVolume)
        _SetVolumeTarget(x); // lock-free: the fader link sets it from the audio thread
    mMarkedParameters.fetch_or(1u << index);
    if (index == QPParams::kVolume)
        return; // the record's dB value follows with the next holder of the mutex
    // Applied now when the control mutex is free, else by its holder.
    const CControlLock lock(*this, std::try_to_lock);
}

void CQPControl::_SetVolumeTarget(float x)
{
    if (mProcessor != nullptr)
        mProcessor->GetRamps().volumeFade.SetNext(factor(LIPC::PTgainParameterTodB(x)));
}

void CQPControl::_ApplyMarkedParameters()
{
    if (!mStateApplied.load())
    {
        // Stored only; ApplyState acts on them.
        for (int i = 0; i < kNumParameters; ++i)
            mEngineState.fParams[i] = mParams[static_cast<size_t>(i)].load();
        return;
    }
    uint32_t bits = mMarkedParameters.exchange(0);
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
    case QPParams::kVolume:
        mEngineState.fVolumeDb = LIPC::PTgainParameterTodB(x);
        mProcessor->GetRamps().volumeFade.SetNext(factor(mEngineState.fVolumeDb));
        break;
    case QPParams::kStrength:
        _SetKivoGain(12.0f * x - 6.0f);
        break;
    case QPParams::kAmbience:
    {
        const int k = QPParams::AmbienceIndex(x);
        if (k == mAmbienceIndex)
            break;
        mAmbienceIndex = k;
        _RequestPreset(k / 2, k % 2 == 0, true);
        break;
    }
    case QPParams::kSpace:
        _SetTone(x);
        break;
    case QPParams::kDepth:
        _SetDepth(x);
        break;
    case QPParams::kFrontRear:
        mEngineState.fFrontRearDb = 6.0f * x - 3.0f;
        _RecalcEffGains();
        break;
    case QPParams::kHeight:
        mEngineState.fHeightDb = 6.0f * x - 3.0f;
        _RecalcEffGains();
        break;
    case QPParams::kCenterLevel:
        mEngineState.fTrimDb[1] = 12.0f * x - 6.0f;
        _SetGroupRamp(1);
        break;
    case QPParams::kDivergence:
        _SetC2Kivo(x);
        break;
    case QPParams::kEQ:
        SetEQOn(std::lround(x) != 0);
        break;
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
        break;
    }
    mStateChanged.store(true);
}

void CQPControl::_SetMuteSoloBit(int bit, bool on)
{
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
    const SQPState& s = mEngineState;
    const float F = s.fFrontRearDb;
    const float H = s.fHeightDb;
    const float S = s.fStrengthDb;
    const int m = s.nInputMode;
    const bool frontRear = s.bLRCFrontRear != 0;
    float d = 0.0f;
    switch (g)
    {
    case 0: d = (frontRear || m == 0) ? -F : 0.0f; break;
    case 1: d = frontRear ? -F : 0.0f; break;
    case 2: d = (frontRear || m <= 1) ? F : 0.0f; break;
    case 3:
    case 6: d = H - F; break;
    case 4:
    case 7: d = H + F; break;
    case 5: d = H; break;
    default: d = F; break;
    }
    if (s.bLRCStrength != 0 && S >= 0.0f)
    {
        if ((g == 0 && m != 0) || g == 1 || (g == 2 && m >= 2))
            d += -0.5f * S;
    }
    if (d != s.fEffGainDb[g])
        mStateChanged.store(true);
    return d;
}

void CQPControl::_SetGroupRamp(int g)
{
    if (mProcessor == nullptr || g < 0 || g >= kNumEffectGroups)
        return;
    float target = factor(mEngineState.fEffGainDb[g]);
    if (g == 1 || g >= 5)
        target *= factor(mEngineState.fTrimDb[g]);
    mProcessor->GetRamps().groupFades[g].SetNext(target);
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

void CQPControl::_SetTone(float x)
{
    const float t = x < 0.5f ? (2.0f * x) * 9.0f - 6.0f : (x - 0.5f) * 2.0f * 3.0f + 3.0f;
    mEngineState.fGlobalConvDb = t;
    for (int i = 0; i < kNumEffectGroups; ++i)
        if (CEffConvolution* u = _Convolution(i))
            u->SetGain(factor(t) * factor(mEngineState.fConvGainDb[i]) * CEffConvolution::GetBaseGain());
    if (CEffLate* late = _Late())
        late->SetMasterGain(factor(t));
    mEngineState.fGlobalLateDb = t;
    const float e = x < 0.5f ? 6.0f - 6.0f * x : 3.0f - 18.0f * (x - 0.5f);
    _SetGlobalDry(0.5f * e);
    _SetGlobalEarly(e);
    mEngineState.fToneValue = x;
    mStateChanged.store(true);
}

void CQPControl::_SetDepth(float x)
{
    SQPState& s = mEngineState;
    s.fDepthValue = x;
    s.fLateMS = -0.9f * x;
    if (CEffLate* late = _Late())
        late->SetMS(s.fLateMS);
    if (s.nInputMode == 1 && s.nCenterMode >= 3)
        x /= 1.5f;
    const float heights = s.nInputMode <= 1 ? 0.3f * x : -0.66f * x;
    const float values[][2] = {{2, -0.45f * x}, {3, heights}, {6, heights}, {4, -0.66f * x}, {5, -0.66f * x}};
    const CProcessorLock pl(mProcessor);
    for (const auto& v : values)
    {
        const int g = static_cast<int>(v[0]);
        s.fGroupMS[g] = v[1];
        if (mProcessor != nullptr)
            mProcessor->SetGroupMS(g, v[1]);
    }
    mStateChanged.store(true);
}

void CQPControl::_SetC2Kivo(float x)
{
    SQPState& s = mEngineState;
    const float a = 1.0f - x;
    const float surround = x <= 0.5f ? 1.0f : 1.5f - x;
    float values[kNumEffectGroups];
    for (int g = 0; g < kNumEffectGroups; ++g)
        values[g] = g_EffChannels[g].surround != 0 ? surround : a;
    values[5] = values[4];
    values[6] = values[3];
    {
        const CProcessorLock pl(mProcessor);
        for (int g = 0; g < kNumEffectGroups; ++g)
        {
            s.fGroupCS[g] = values[g];
            if (mProcessor != nullptr)
                mProcessor->SetGroupCS(g, values[g]);
        }
    }
    if (CEffLate* late = _Late())
        late->SetCS(surround);
    s.fLateCS = surround;
    s.fDivergenceValue = x;
    mStateChanged.store(true);
}

void CQPControl::SetEQOn(bool on)
{
    const CControlLock lock(*this);
    {
        const CProcessorLock pl(mProcessor);
        if (mProcessor != nullptr)
            mProcessor->SetEqOn(on);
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
        const CProcessorLock pl(mProcessor);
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
        const CProcessorLock pl(mProcessor);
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

// --- tap-delay setters ------------------------------------------------------------------------------

void CQPControl::_SetTDSpread(float value)
{
    const CControlLock lock(*this);
    for (int i = 0; i < kNumEffectGroups; ++i)
        if (CEffTapDelay* u = _TapDelay(i))
            u->SetSpread(value, true);
    mEngineState.fTapSpread = value;
    mStateChanged.store(true);
}

void CQPControl::_SetGlobalDry(float dB)
{
    const CControlLock lock(*this);
    for (int i = 0; i < kNumEffectGroups; ++i)
        if (CEffTapDelay* u = _TapDelay(i))
            u->SetGlobalDry(factor(dB));
    mEngineState.fGlobalDryDb = dB;
    mStateChanged.store(true);
}

void CQPControl::_SetGlobalEarly(float dB)
{
    const CControlLock lock(*this);
    for (int i = 0; i < kNumEffectGroups; ++i)
        if (CEffTapDelay* u = _TapDelay(i))
            u->SetGlobalEarly(factor(dB));
    mEngineState.fGlobalEarlyDb = dB;
    mStateChanged.store(true);
}

void CQPControl::_SetDry(float dB, int g)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    const CControlLock lock(*this);
    auto set = [&](int slot) {
        if (CEffTapDelay* u = _TapDelay(slot))
            u->SetDry(factor(dB));
        mEngineState.fDryDb[slot] = dB;
    };
    forGroupAndFollowers(g, Completion::groups, set);
    mStateChanged.store(true);
}

void CQPControl::_SetEarly(float dB, int g)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    const CControlLock lock(*this);
    auto set = [&](int slot) {
        if (CEffTapDelay* u = _TapDelay(slot))
            u->SetEarly(factor(dB));
        mEngineState.fEarlyDb[slot] = dB;
    };
    forGroupAndFollowers(g, Completion::groups, set);
    mStateChanged.store(true);
}

void CQPControl::_SetTDAmbienceFile(int n)
{
    if (n < QPState::kMinTapTable || n > QPState::kMaxTapTable)
        return;
    const CControlLock lock(*this);
    const int layout = _Layout();
    for (int i = 0; i < kNumEffectGroups; ++i)
        if (CEffTapDelay* u = _TapDelay(i))
            if (!u->ReadAmbienceFile(n, layout, true))
                return;
    mEngineState.nTapTableIndex = n;
    mStateChanged.store(true);
}

// --- convolution setters ----------------------------------------------------------------------------

void CQPControl::_SetConvZirFile(const char* name)
{
    const CControlLock lock(*this);
    char bare[QPState::kZirNameCapacity];
    copyName(bare, sizeof bare, name);
    // A room name is a file in the bundle's folder; anything that could
    // leave it keeps the room in force.
    if (!QPState::IsBareFileName(bare, sizeof bare))
        return;
    std::memcpy(mEngineState.szZirFile, bare, sizeof bare);
    mStateChanged.store(true);
    const int layout = _Layout();
    for (int i = 0; i < kNumEffectGroups; ++i)
        if (CEffConvolution* u = _Convolution(i))
            if (!u->LoadIR(mEngineState.szZirFile, layout))
                return;
}

void CQPControl::_SetConvGain(int g, float dB)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    const CControlLock lock(*this);
    auto set = [&](int slot) {
        mEngineState.fConvGainDb[slot] = dB;
        if (CEffConvolution* u = _Convolution(slot))
            u->SetGain(factor(dB) * factor(mEngineState.fGlobalConvDb) * CEffConvolution::GetBaseGain());
    };
    forGroupAndFollowers(g, Completion::groups, set);
    mStateChanged.store(true);
}

void CQPControl::_SetGlobalConv(float dB)
{
    const CControlLock lock(*this);
    mEngineState.fGlobalConvDb = dB;
    for (int i = 0; i < kNumEffectGroups; ++i)
        if (CEffConvolution* u = _Convolution(i))
            u->SetGain(factor(dB) * factor(mEngineState.fConvGainDb[i]) * CEffConvolution::GetBaseGain());
    mStateChanged.store(true);
}

// --- late reverberation setters -----------------------------------------------------------------------

void CQPControl::_SetLatePostDelay(int g, float ms)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    const CControlLock lock(*this);
    CEffLate* late = _Late();
    auto set = [&](int group) {
        if (late != nullptr)
            late->SetPostDelay(group, ms);
        mEngineState.fLatePostDelayMs[group] = ms;
    };
    forGroupAndFollowers(g, Completion::late, set);
    mStateChanged.store(true);
}

void CQPControl::_SetLateGains(int g, float dB)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    const CControlLock lock(*this);
    CEffLate* late = _Late();
    auto set = [&](int group) {
        if (late != nullptr)
            late->SetGain(group, factor(dB));
        mEngineState.fLateGainDb[group] = dB;
    };
    forGroupAndFollowers(g, Completion::late, set);
    mStateChanged.store(true);
}

#define QP_LATE_SETTER(Name, Field, Call)                                                                              \
    void CQPControl::Name(float v)                                                                                     \
    {                                                                                                                  \
        const CControlLock lock(*this);                                                                                \
        if (CEffLate* late = _Late())                                                                                  \
            late->Call;                                                                                                \
        mEngineState.Field = v;                                                                                        \
        mStateChanged.store(true);                                                                                     \
    }

QP_LATE_SETTER(_SetLateRT60, fLateRT60, SetRT60(v))
QP_LATE_SETTER(_SetLateRTLowFac, fLateRTLowFac, SetLowFac(v))
QP_LATE_SETTER(_SetLateRTHiFac, fLateRTHiFac, SetHiFac(v))
QP_LATE_SETTER(_SetLateLowpass, fLateLowpassKHz, SetLowpass(v * 1000.0f))
QP_LATE_SETTER(_SetLatePreDelay, fLatePreDelayMs, SetPreDelay(v))
QP_LATE_SETTER(_SetLateXFeedDelay, fLateXFeedDelayMs, SetXFeedDelay(v))
QP_LATE_SETTER(_SetLateMS, fLateMS, SetMS(v))
QP_LATE_SETTER(_SetLateCS, fLateCS, SetCS(v))
QP_LATE_SETTER(_SetLateFB, fLateFB, SetFB(v))

#undef QP_LATE_SETTER

void CQPControl::_SetLateRoom(int room)
{
    if (room < 0 || room >= QPState::kNumLateRooms)
        return;
    const CControlLock lock(*this);
    {
        const CProcessorLock pl(mProcessor);
        if (CEffLate* late = _Late())
            late->SetRoom(room);
    }
    mEngineState.nLateRoom = room;
    mStateChanged.store(true);
}

void CQPControl::_SetGlobalLate(float dB)
{
    const CControlLock lock(*this);
    if (CEffLate* late = _Late())
        late->SetMasterGain(factor(dB));
    mEngineState.fGlobalLateDb = dB;
    mStateChanged.store(true);
}

// --- centre stage and surround setters -----------------------------------------------------------------

void CQPControl::_SetMS(float v, int g)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    const CControlLock lock(*this);
    const CProcessorLock pl(mProcessor);
    auto set = [&](int group) {
        if (mProcessor != nullptr)
            mProcessor->SetGroupMS(group, v);
        mEngineState.fGroupMS[group] = v;
    };
    forGroupAndFollowers(g, Completion::groups, set);
    mStateChanged.store(true);
}

void CQPControl::_SetCS(float v, int g)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    const CControlLock lock(*this);
    const CProcessorLock pl(mProcessor);
    auto set = [&](int group) {
        if (mProcessor != nullptr)
            mProcessor->SetGroupCS(group, v);
        mEngineState.fGroupCS[group] = v;
    };
    forGroupAndFollowers(g, Completion::groups, set);
    mStateChanged.store(true);
}

void CQPControl::_SetFrontBackDelay(float ms)
{
    const CControlLock lock(*this);
    ms = std::clamp(finiteOr(ms, 0.0f), 0.0f, kMaxSurroundDelayMs);
    mEngineState.fFrontDelayMs = ms;
    mEngineState.fBackDelayMs = ms;
    if (mProcessor != nullptr)
    {
        const CProcessorLock pl(mProcessor);
        for (int which = 0; which < 2; ++which)
            if (CEffDelay* d = mProcessor->GetSurroundDelay(which))
                d->SetDelay(ms, -1);
    }
    mStateChanged.store(true);
}

void CQPControl::_SetFrontBackGain(float dB)
{
    const CControlLock lock(*this);
    mEngineState.fFrontGainDb = dB;
    mEngineState.fBackGainDb = dB;
    if (mProcessor != nullptr)
    {
        const CProcessorLock pl(mProcessor);
        mProcessor->SetSurroundGains(factor(dB), factor(dB));
    }
    mStateChanged.store(true);
}

void CQPControl::_SetHQ(bool convolution)
{
    const CControlLock lock(*this);
    if (convolution)
    {
        _SetConvolution(true);
        _SetLate(false);
    }
    else
    {
        _SetLate(true);
        _SetConvolution(false);
    }
    _SetTapDelay(true);
    mEngineState.bConvolutionVariant = convolution ? 1 : 0;
    mStateChanged.store(true);
}

void CQPControl::TriggerSave()
{
    if (mProcessor != nullptr)
        mProcessor->updateHostDisplay();
}

void CQPControl::_LoadAmbience(int room, bool variant, bool apply)
{
    if (room < 0 || room >= QPState::kNumRooms)
        return;
    _RequestPreset(room, variant, apply);
}

void CQPControl::_InitTapDelays()
{
    const CControlLock lock(*this);
    for (int i = 0; i <= 4; ++i)
        if (CEffTapDelay* u = _TapDelay(i))
            _InitTapDelay(u, i);
}

int CQPControl::GetPanelIndex() const
{
    const CControlLock lock(*this);
    return mEngineState.nPanelIndex;
}

void CQPControl::SetPanelIndex(int index)
{
    const CControlLock lock(*this);
    mEngineState.nPanelIndex = std::clamp(index, 0, QPState::kNumPanels - 1);
    mStateChanged.store(true);
}

void CQPControl::setBus(const char* name)
{
    const CControlLock lock(*this);
    copyName(mBusName, sizeof mBusName, name);
    if (mProcessor != nullptr)
        mProcessor->setBus(LIPC::ClientID(mBusName));
}

juce::String CQPControl::GetBusName() const
{
    const CControlLock lock(*this);
    return juce::String::fromUTF8(mBusName);
}

// --- modes ---------------------------------------------------------------------------------------------------

void CQPControl::SetInputMode(int m)
{
    m = std::clamp(m, 0, QPState::kNumInputModes - 1);
    const CControlLock lock(*this);
    if (mProcessor == nullptr)
        return;
    const int previous = mEngineState.nInputMode;
    try
    {
        const CProcessorLock pl(mProcessor);
        struct SUnmute
        {
            IQPControlProcessor* p;
            ~SUnmute() { p->SetMutedByParameter(false); }
        } unmute{mProcessor};
        mProcessor->SetMutedByParameter(true);
        mProcessor->SetInputModeCopy(m);
        mEngineState.nInputMode = m;
        mStateChanged.store(true);
        if (mRoutingFromMode != 0)
            mProcessor->setInputChannelsFromMode();
        _MakeLateOutConfig(nullptr);
        _ApplySurroundInputMode();
        for (int g = 0; g <= 2; ++g)
            mProcessor->GetRamps().groupFades[g].CutShort();
        if (mEngineState.bTapDelayOn != 0)
            _SetTapDelay(true);
        if (mEngineState.bConvolutionOn != 0)
            _SetConvolution(true);
        CFixedUnits& fixed = mProcessor->GetFixedUnits();
        if (fixed.bassShelf)
            fixed.bassShelf->Reset();
        if (fixed.trebleShelf)
            fixed.trebleShelf->Reset();
        _SetDepth(mEngineState.fDepthValue);
        _ApplyConstantLatency();
        _ResetLatencyDelays();
        _RequestPreset(mEngineState.nRoomIndex, mEngineState.bConvolutionVariant != 0, true);
    }
    catch (const std::exception&)
    {
        return;
    }
    if (m != previous)
        mProcessor->updateHostDisplay();
}

void CQPControl::SetOutputMode(int m)
{
    m = std::clamp(m, 1, kNumOutputModes - 1); // 0 or below runs as 1
    const CControlLock lock(*this);
    if (mProcessor == nullptr)
        return;
    try
    {
        {
            const CProcessorLock pl(mProcessor);
            const int previous = mEngineState.nOutputMode;
            CFixedUnits& fixed = mProcessor->GetFixedUnits();
            if (previous <= 1 && m > 1 && fixed.delayT)
                fixed.delayT->Reset();
            if (previous <= 3 && m > 3)
            {
                if (fixed.delayHCs)
                    fixed.delayHCs->Reset();
                if (fixed.delayCs)
                    fixed.delayCs->Reset();
            }
            mProcessor->SetOutputModeCopy(m);
            if (mRoutingFromMode != 0)
                mProcessor->setOutputChannels();
            mEngineState.nOutputMode = m;
            mStateChanged.store(true);
            _MakeLateOutConfig(nullptr);
            for (int g = 3; g < kNumEffectGroups; ++g)
                mProcessor->GetRamps().groupFades[g].CutShort();
        }
        if (mEngineState.bTapDelayOn != 0)
            _SetTapDelay(true);
        if (mEngineState.bConvolutionOn != 0)
            _SetConvolution(true);
        _ResetLatencyDelays();
        mProcessor->updateHostDisplay();
    }
    catch (const std::exception&)
    {
    }
}

void CQPControl::SetCenterMode(int m)
{
    if (m < 0 || m >= QPState::kNumCenterModes)
        return;
    const CControlLock lock(*this);
    if (mProcessor == nullptr)
        return;
    try
    {
        const int previous = mEngineState.nCenterMode;
        CEffBase** centreTap[2] = {mProcessor->TapDelaySlot(1, false), mProcessor->TapDelaySlot(1, true)};
        CEffBase** centre[2] = {mProcessor->AdvCenterSlot(false), mProcessor->AdvCenterSlot(true)};
        CEffBase** filter[2] = {mProcessor->CenterFilterSlot(false), mProcessor->CenterFilterSlot(true)};
        if (m >= 3)
        {
            auto* unit = dynamic_cast<CEffAdvCenter*>(_Newest(centre[0], centre[1]));
            auto* iir = dynamic_cast<CEffIIR*>(_Newest(filter[0], filter[1]));
            std::unique_ptr<CEffAdvCenter> newUnit;
            std::unique_ptr<CEffIIR> newFilter;
            if (unit == nullptr || iir == nullptr)
            {
                const int rate = mProcessor->GetSampleRate();
                newUnit = std::make_unique<CEffAdvCenter>(mProcessor->GetUnitOwner(), rate);
                newFilter = std::make_unique<CEffIIR>(mProcessor->GetUnitOwner(), rate, CEffIIR::kHighShelf);
                unit = newUnit.get();
                iir = newFilter.get();
            }
            const float* row = s_Centermodes[m - 3];
            unit->SetCGain(factor(row[0]));
            unit->SetMono(m == 5 ? 0.0f : factor(row[1]));
            unit->SetC2LR(m == 5 ? 0.0f : factor(row[2]));
            iir->SetParameters(5000.0f, 2.5f, 1.0f);
            // Only a new pair is installed: the pair already running (or
            // waiting) stays where it is and takes the new settings.
            if (newUnit)
                mProcessor->_NewAdvCenter(newUnit.release(), newFilter.release());
            _RemoveUnit(centreTap[0], centreTap[1]);
        }
        else if (m <= 1)
        {
            _RemoveUnit(centreTap[0], centreTap[1]);
            _RemoveUnit(centre[0], centre[1]);
            _RemoveUnit(filter[0], filter[1]);
        }
        else
        {
            if (_TapDelay(1) == nullptr)
            {
                auto unit = std::make_unique<CEffTapDelay>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate(),
                                                           mProcessor->GetBlockSize(), 1);
                _InitTapDelay(unit.get(), 1);
                mProcessor->_NewTapDelay(1, unit.release());
            }
            _RemoveUnit(centre[0], centre[1]);
            _RemoveUnit(filter[0], filter[1]);
        }
        const bool classChanged = (previous > 2) != (m > 2);
        {
            const CProcessorLock pl(mProcessor);
            mEngineState.nCenterMode = m;
            if (!mProcessor->IsConstantLatency())
            {
                if (previous >= 3 && m <= 2)
                    mProcessor->CalculateAndSetLatenciesAndDelaysForDAWandLIPC(0);
                else if (previous <= 2 && m >= 3)
                    mProcessor->CalculateAndSetLatenciesAndDelaysForDAWandLIPC(4095);
            }
            mProcessor->SetCenterModeCopy(m);
            if (classChanged)
                _ResetLatencyDelays();
        }
        _SetDepth(mEngineState.fDepthValue);
        if (classChanged)
            _ApplyConstantLatency();
        mStateChanged.store(true);
    }
    catch (const std::exception&)
    {
    }
}

void CQPControl::UpdateNumInOut(int inputs, int outputs, bool setMode)
{
    const CControlLock lock(*this);
    if (!mStateApplied.load() && mProcessor != nullptr)
    {
        const juce::String name = mProcessor->GetHostName();
        const HostIdentity id = mProcessor->GetHostIdentity();
        const bool proTools = name.containsIgnoreCase("ProTools") || id.proTools || id.aaxWrapper;
        const bool nuendo = name.containsIgnoreCase("Nuendo") || id.nuendo;
        const bool logic = name.containsIgnoreCase("Logic") || id.logic;
        if (proTools)
        {
            const int* in = inputs < 7 ? s_nProToolsInputs : s_nProToolsInputs_7x;
            const int* out = outputs < 7 ? s_nProToolsOutputs : s_nProToolsOutputs_7x;
            std::copy(in, in + kNumLabels, mEngineState.nInputRouting);
            std::copy(out, out + kNumLabels, mEngineState.nOutputRouting);
            mProcessor->SetHostFlags(true, logic, nuendo);
        }
        else
        {
            if (logic)
            {
                std::copy(s_nLogicInputs, s_nLogicInputs + kNumLabels, mEngineState.nInputRouting);
                std::copy(s_nLogicOutputs, s_nLogicOutputs + kNumLabels, mEngineState.nOutputRouting);
            }
            mProcessor->SetHostFlags(false, logic, nuendo);
        }
        mStateChanged.store(true);
    }
    if (inputs != mLastInputCount && setMode && inputs > 0)
    {
        const int mode = inputs == 1 ? 0 : inputs <= 4 ? 1 : inputs <= 6 ? 2 : 3;
        if (!mStateApplied.load())
            mEngineState.nInputMode = mode;
        else if (mode != mEngineState.nInputMode)
            SetInputMode(mode);
    }
    mLastInputCount = inputs;
    mLastOutputCount = outputs;
}

// --- routing ------------------------------------------------------------------------------------------------------

int CQPControl::GetInChannel(const _SQPState* s, int channel) const
{
    const CControlLock lock(*this);
    const _SQPState& state = s != nullptr ? *s : mEngineState;
    for (int l = 0; l < kNumLabels; ++l)
        if (state.nInputRouting[l] == channel)
            return l;
    return -1;
}

int CQPControl::GetOutChannel(const _SQPState* s, int channel) const
{
    const CControlLock lock(*this);
    const _SQPState& state = s != nullptr ? *s : mEngineState;
    for (int l = 0; l < kNumLabels; ++l)
        if (state.nOutputRouting[l] == channel)
            return l;
    return -1;
}

void CQPControl::_PushRouting()
{
    if (mProcessor != nullptr)
        mProcessor->SetRoutingMirrors(mEngineState.nInputRouting, mEngineState.nOutputRouting);
}

void CQPControl::SetInChannel(int channel, int label)
{
    _SetChannel(mEngineState.nInputRouting, channel, label);
}

void CQPControl::SetOutChannel(int channel, int label)
{
    _SetChannel(mEngineState.nOutputRouting, channel, label);
}

// One label per channel: the channel leaves every other label of the map.
void CQPControl::_SetChannel(int32_t* map, int channel, int label)
{
    if (channel < 0 || channel > kMaxChannel || label < -1 || label >= kNumLabels)
        return;
    const CControlLock lock(*this);
    bool changed = false;
    {
        const CProcessorLock pl(mProcessor);
        for (int l = 0; l < kNumLabels; ++l)
            if (l != label && map[l] == channel)
            {
                map[l] = -1;
                changed = true;
            }
        if (label >= 0 && map[label] != channel)
        {
            map[label] = channel;
            changed = true;
        }
        _PushRouting();
    }
    mStateChanged.store(true);
    if (changed && mProcessor != nullptr)
    {
        try
        {
            mProcessor->updateHostDisplay();
        }
        catch (const std::exception&)
        {
        }
    }
}

void CQPControl::_MakeReverseInputMapping()
{
    const CControlLock lock(*this);
    const CProcessorLock pl(mProcessor);
    _PushRouting();
}

void CQPControl::_MakeReverseOutputMapping()
{
    const CControlLock lock(*this);
    const CProcessorLock pl(mProcessor);
    _PushRouting();
}

namespace {

bool matches(const int32_t* map, const int* preset, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        if (map[i] != preset[i])
            return false;
    return true;
}

bool isRtPreset(const SQPState& s, int inputs, const int* preset)
{
    if (!matches(s.nOutputRouting, preset, 6))
        return false;
    if (inputs >= 6 && (s.nInputMode == 2 || s.nInputMode == 3))
        return matches(s.nInputRouting, preset, 6);
    return true;
}

} // namespace

bool CQPControl::IsRtSMPTE() const
{
    static const int preset[6] = {0, 1, 2, 3, 4, 5};
    const CControlLock lock(*this);
    return isRtPreset(mEngineState, mLastInputCount, preset);
}

bool CQPControl::IsRtDTS() const
{
    static const int preset[6] = {0, 1, 4, 5, 2, 3};
    const CControlLock lock(*this);
    return isRtPreset(mEngineState, mLastInputCount, preset);
}

bool CQPControl::IsRtD() const
{
    static const int preset[6] = {0, 4, 2, 7, 5, 6};
    const CControlLock lock(*this);
    return isRtPreset(mEngineState, mLastInputCount, preset);
}

bool CQPControl::IsRtC24() const
{
    const CControlLock lock(*this);
    const SQPState& s = mEngineState;
    const int outs = std::max(mLastOutputCount, 0);
    const int ins = std::max(mLastInputCount, 0);
    // The comparisons stop at the end of the preset they compare with.
    bool outputs = false;
    if (s.nOutputMode == 5 || s.nOutputMode == 6)
        outputs = matches(s.nOutputRouting, scPresetRtC24_7_1, std::min(outs, 8));
    else if (outs >= 7)
        outputs = matches(s.nOutputRouting, scPresetRtC24_7_1, std::min(outs, 6));
    else
        outputs = matches(s.nOutputRouting, scPresetRtC24_5_1, std::min(outs, 6));
    if (!outputs)
        return false;
    switch (s.nInputMode)
    {
    case 0: return s.nInputRouting[kLabelC] == (ins > 1 ? 1 : 0);
    case 1: return s.nInputRouting[kLabelL] == 0 && s.nInputRouting[kLabelR] == (ins > 2 ? 2 : 1);
    case 2:
        return ins >= 7 ? matches(s.nInputRouting, scPresetRtC24_7_1, 6)
                        : matches(s.nInputRouting, scPresetRtC24_5_1, std::min(ins, 6));
    case 3: return matches(s.nInputRouting, scPresetRtC24_7_1, std::min(ins, 8));
    default: return true;
    }
}

bool CQPControl::IsRtUnknown()
{
    const CControlLock lock(*this);
    const bool unknown = mRoutingUnknown;
    mRoutingUnknown = false;
    return unknown;
}

// --- units ---------------------------------------------------------------------------------------------------------

CEffBase* CQPControl::_Newest(CEffBase** current, CEffBase** pending)
{
    // Only this model installs units, under the control mutex that the caller
    // holds: a pending unit can only be promoted (never retired) meanwhile,
    // and a current one without a pending successor stays.
    const CProcessorLock pl(mProcessor);
    if (pending != nullptr && *pending != nullptr)
        return *pending;
    return current != nullptr ? *current : nullptr;
}

CEffTapDelay* CQPControl::_TapDelay(int i)
{
    if (mProcessor == nullptr || i < 0 || i >= kNumEffectGroups)
        return nullptr;
    return dynamic_cast<CEffTapDelay*>(_Newest(mProcessor->TapDelaySlot(i, false), mProcessor->TapDelaySlot(i, true)));
}

CEffConvolution* CQPControl::_Convolution(int i)
{
    if (mProcessor == nullptr || i < 0 || i >= kNumEffectGroups)
        return nullptr;
    return dynamic_cast<CEffConvolution*>(
        _Newest(mProcessor->ConvolutionSlot(i, false), mProcessor->ConvolutionSlot(i, true)));
}

CEffLate* CQPControl::_Late()
{
    if (mProcessor == nullptr)
        return nullptr;
    return dynamic_cast<CEffLate*>(_Newest(mProcessor->LateSlot(false), mProcessor->LateSlot(true)));
}

void CQPControl::_RemoveUnit(CEffBase** current, CEffBase** pending)
{
    if (mProcessor == nullptr)
        return;
    // The pending unit first, so that no block promotes it in between.
    if (pending != nullptr)
        mProcessor->_DeleteProcessor(pending, true);
    if (current != nullptr)
        mProcessor->_DeleteProcessor(current, true);
}

bool CQPControl::_KeepsSlot(int i) const noexcept
{
    const int in = mEngineState.nInputMode;
    if (i == 0 && in != 0)
        return false;
    if (i == 2 && in >= 2)
        return false;
    const int out = std::clamp(static_cast<int>(mEngineState.nOutputMode), 0, kNumOutputModes - 1);
    return i <= g_nMaxEffectChannel[out];
}

void CQPControl::_SetTapDelay(bool on)
{
    const CControlLock lock(*this);
    if (mProcessor == nullptr)
        return;
    for (int i : kUnitSlots)
    {
        CEffBase** current = mProcessor->TapDelaySlot(i, false);
        CEffBase** pending = mProcessor->TapDelaySlot(i, true);
        if (!on || !_KeepsSlot(i))
        {
            _RemoveUnit(current, pending);
            continue;
        }
        if (CEffTapDelay* u = _TapDelay(i))
        {
            _InitTapDelay(u, i);
            continue;
        }
        auto unit = std::make_unique<CEffTapDelay>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate(),
                                                   mProcessor->GetBlockSize(), i);
        _InitTapDelay(unit.get(), i);
        mProcessor->_NewTapDelay(i, unit.release());
    }
    {
        const CProcessorLock pl(mProcessor);
        mProcessor->SetTapDelaysOn(on);
    }
    mEngineState.bTapDelayOn = on ? 1 : 0;
    mStateChanged.store(true);
}

void CQPControl::_SetConvolution(bool on)
{
    const CControlLock lock(*this);
    if (mProcessor == nullptr)
        return;
    try
    {
        if (!on)
        {
            for (int i = 0; i < kNumEffectGroups; ++i)
                if (i != 1)
                    _RemoveUnit(mProcessor->ConvolutionSlot(i, false), mProcessor->ConvolutionSlot(i, true));
        }
        else
        {
            for (int i : kUnitSlots)
            {
                CEffBase** current = mProcessor->ConvolutionSlot(i, false);
                CEffBase** pending = mProcessor->ConvolutionSlot(i, true);
                if (!_KeepsSlot(i))
                {
                    _RemoveUnit(current, pending);
                    continue;
                }
                if (CEffConvolution* u = _Convolution(i))
                {
                    _InitConvolution(u, i);
                    continue;
                }
                auto unit = std::make_unique<CEffConvolution>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate(),
                                                              mProcessor->GetBlockSize(), i);
                _InitConvolution(unit.get(), i);
                mProcessor->_NewConvolution(i, unit.release());
            }
        }
    }
    catch (const std::exception&)
    {
        return;
    }
    mEngineState.bConvolutionOn = on ? 1 : 0;
    {
        const CProcessorLock pl(mProcessor);
        mProcessor->SetConvolutionsOn(on);
    }
    mStateChanged.store(true);
}

void CQPControl::_SetLate(bool on)
{
    const CControlLock lock(*this);
    if (mProcessor == nullptr)
        return;
    {
        const CProcessorLock pl(mProcessor);
        mProcessor->SetLateOn(on);
        mEngineState.bLateOn = on ? 1 : 0;
    }
    if (!on)
    {
        _RemoveUnit(mProcessor->LateSlot(false), mProcessor->LateSlot(true));
    }
    else if (CEffLate* late = _Late())
    {
        _InitLate(late);
    }
    else
    {
        auto unit = std::make_unique<CEffLate>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate());
        _InitLate(unit.get());
        mProcessor->_NewLate(unit.release());
    }
    mStateChanged.store(true);
}

void CQPControl::_InitTapDelay(CEffTapDelay* u, int i)
{
    if (u == nullptr || i < 0 || i >= kNumEffectGroups)
        return;
    const SQPState& s = mEngineState;
    const int layout = (i == 1 || s.nInputMode != 0) ? 2 : 1;
    u->ReadAmbienceFile(s.nTapTableIndex, layout, false);
    u->SetDry(factor(s.fDryDb[i]));
    u->SetEarly(factor(s.fEarlyDb[i]));
    u->SetGlobalDry(factor(s.fGlobalDryDb));
    u->SetGlobalEarly(factor(s.fGlobalEarlyDb));
    if (i == 3)
        u->SetAddCenter(s.nOutputMode >= 3, false);
    if (i == 4)
        u->SetAddCenter(s.nOutputMode >= 2, false);
    u->SetSpread(s.fTapSpread, true);
}

void CQPControl::_InitConvolution(CEffConvolution* u, int i)
{
    if (u == nullptr || i < 0 || i >= kNumEffectGroups)
        return;
    try
    {
        const SQPState& s = mEngineState;
        u->SetGain(factor(s.fConvGainDb[i] + s.fGlobalConvDb) * CEffConvolution::GetBaseGain());
        if (i == 3)
            u->SetAddCenter(s.nOutputMode >= 3);
        if (i == 4)
            u->SetAddCenter(s.nOutputMode >= 2);
        if (mProcessor != nullptr && mProcessor->IsConstantLatency() && !(s.nInputMode == 1 && s.nCenterMode >= 3))
            u->Set4KLatency(true);
        u->LoadIR(s.szZirFile, _Layout());
    }
    catch (const std::exception&)
    {
    }
}

void CQPControl::_InitLate(CEffLate* u)
{
    if (u == nullptr)
        u = _Late();
    if (u == nullptr)
        return;
    const SQPState& s = mEngineState;
    u->SetMS(s.fLateMS);
    u->SetCS(s.fLateCS);
    u->SetFB(s.fLateFB);
    u->SetRoom(s.nLateRoom);
    u->SetPreDelay(s.fLatePreDelayMs);
    u->SetXFeedDelay(s.fLateXFeedDelayMs);
    for (int g = 0; g < kNumEffectGroups; ++g)
        u->SetPostDelay(g, s.fLatePostDelayMs[g]);
    u->SetRT60(s.fLateRT60);
    u->SetLowFac(s.fLateRTLowFac);
    u->SetHiFac(s.fLateRTHiFac);
    // A new unit takes the room's low-pass too, not only one that exists
    // while a preset is applied.
    u->SetLowpass(s.fLateLowpassKHz * 1000.0f);
    for (int g = 0; g < kNumEffectGroups; ++g)
        u->SetGain(g, factor(s.fLateGainDb[g]));
    u->SetMasterGain(factor(s.fGlobalLateDb));
    u->SetOutConfig(mLateOut.data(), mLateOutCount);
}

void CQPControl::_MakeLateOutConfig(CEffLate* u)
{
    const int in = mEngineState.nInputMode;
    const int out = mEngineState.nOutputMode;
    mLateOut.fill(-1);
    int n = 0;
    auto add = [&](int buffer) {
        if (n < kMaxLateOutputs)
            mLateOut[static_cast<size_t>(n++)] = buffer;
    };
    if (in == 0)
    {
        add(0);
        add(1);
    }
    if (in <= 1)
    {
        add(3);
        add(4);
    }
    if (out >= 1)
    {
        add(7);
        add(8);
        add(9);
        add(10);
    }
    if (out >= 2)
        add(11);
    if (out >= 3)
        add(12);
    if (out >= 4)
    {
        add(13);
        add(14);
    }
    mLateOutCount = n;
    if (mProcessor != nullptr)
    {
        const CProcessorLock pl(mProcessor);
        mProcessor->SetLateOutList(mLateOut.data(), mLateOutCount);
    }
    if (u == nullptr)
        u = _Late();
    if (u != nullptr)
        u->SetOutConfig(mLateOut.data(), mLateOutCount);
}

void CQPControl::_ApplySurroundInputMode()
{
    if (mProcessor == nullptr)
        return;
    SQPState& s = mEngineState;
    const CProcessorLock pl(mProcessor);
    if (s.nInputMode < 2)
    {
        mProcessor->SetSurroundDelay(0, nullptr);
        mProcessor->SetSurroundDelay(1, nullptr);
    }
    else
    {
        const int channels[2] = {3, 2};
        for (int which = 0; which < 2; ++which)
            if (mProcessor->GetSurroundDelay(which) == nullptr)
                mProcessor->SetSurroundDelay(which,
                                             std::make_unique<CEffDelay>(mProcessor->GetUnitOwner(),
                                                                         mProcessor->GetSampleRate(), channels[which],
                                                                         kMaxSurroundDelayMs));
        s.fFrontDelayMs = std::clamp(finiteOr(s.fFrontDelayMs, 0.0f), 0.0f, kMaxSurroundDelayMs);
        s.fBackDelayMs = std::clamp(finiteOr(s.fBackDelayMs, 0.0f), 0.0f, kMaxSurroundDelayMs);
        if (CEffDelay* front = mProcessor->GetSurroundDelay(0))
            front->SetDelay(s.fFrontDelayMs, -1);
        if (CEffDelay* back = mProcessor->GetSurroundDelay(1))
            back->SetDelay(s.fBackDelayMs, -1);
        mProcessor->SetSurroundGains(factor(s.fFrontGainDb), factor(s.fBackGainDb));
    }
    for (int g = 0; g < kNumEffectGroups; ++g)
        mProcessor->SetGroupCS(g, s.fGroupCS[g]);
}

void CQPControl::_ApplyConstantLatency()
{
    if (mProcessor == nullptr || !mProcessor->IsConstantLatency())
        return;
    if (mEngineState.nInputMode == 1 && mEngineState.nCenterMode >= 3)
        return;
    for (int i = 0; i < kNumEffectGroups; ++i)
        if (CEffConvolution* u = _Convolution(i))
            u->Set4KLatency(true);
}

void CQPControl::_ResetLatencyDelays()
{
    if (mProcessor == nullptr)
        return;
    const CProcessorLock pl(mProcessor);
    CFixedUnits& fixed = mProcessor->GetFixedUnits();
    for (auto* d : {fixed.compDelayA.get(), fixed.compDelayB.get(), fixed.compDelay1.get()})
        if (d != nullptr)
            d->Reset();
    for (auto& d : fixed.compDelays2)
        if (d)
            d->Reset();
}

// --- presets and the control thread -------------------------------------------------------------------------------------

void CQPControl::_RequestPreset(int room, bool variant, bool apply)
{
    room = std::clamp(room, 0, QPState::kNumRooms - 1);
    uint64_t old = mRequest.load();
    uint64_t next = 0;
    do
    {
        const uint32_t sequence = static_cast<uint32_t>(old & kSequenceMask) + 1;
        // An apply still waiting is not dropped by a newer request without one.
        const bool waiting = static_cast<uint32_t>(old & kSequenceMask) != mTakenSequence.load();
        const bool a = apply || (waiting && (old & kApplyBit) != 0);
        next = sequence | (static_cast<uint64_t>(room + 1) << kRoomShift) | (variant ? kVariantBit : 0)
               | (a ? kApplyBit : 0);
    } while (!mRequest.compare_exchange_weak(old, next));
    _StartThread();
}

void CQPControl::_StartThread()
{
    const std::lock_guard<std::mutex> guard(mStartMutex);
    if (mExiting.load())
        return;
    if (mThreadBusy.exchange(true))
        return; // the running thread sees the new request before it ends
    // A run that has just handed back the busy flag may still be on its way
    // out; it takes no lock there, so this wait is short.
    waitForThreadToExit(-1);
    if (!startThread())
        mThreadBusy.store(false);
}

void CQPControl::run()
{
    for (;;)
    {
        if (threadShouldExit())
        {
            mThreadBusy.store(false);
            return;
        }
        const uint64_t request = mRequest.load();
        const uint32_t sequence = static_cast<uint32_t>(request & kSequenceMask);
        if (sequence == mTakenSequence.load())
        {
            _OnRunEnding();
            mThreadBusy.store(false);
            // A request made since the load above found the flag set and
            // started nothing: take it up unless a new start already did.
            if (static_cast<uint32_t>(mRequest.load() & kSequenceMask) != mTakenSequence.load()
                && !mThreadBusy.exchange(true))
                continue;
            return;
        }
        mTakenSequence.store(sequence);
        const int room = static_cast<int>((request >> kRoomShift) & 0xff) - 1;
        if (room < 0)
            continue;
        _LoadPreset(room, (request & kVariantBit) != 0, (request & kApplyBit) != 0);
        mPresetLoads.fetch_add(1);
    }
}

bool CQPControl::_LoadPreset(int room, bool variant, bool apply)
{
    const CControlLock lock(*this);
    SQPState work = QPState::s_StateDefault;
    const QPPresets::SPresetLoad load =
        QPPresets::LoadAmbiencePreset(QPBundleFolder(), room, mEngineState.nInputMode, work);
    if (!load.built)
        return false;
    QPPresets::TakePresetFields(work, mEngineState);
    mEngineState.bConvolutionVariant = variant ? 1 : 0;
    mEngineState.nRoomIndex = room;
    mStateChanged.store(true);
    if (apply && mProcessor != nullptr)
    {
        try
        {
            _ApplyPresetToUnits();
        }
        catch (const std::exception&)
        {
        }
    }
    return true;
}

void CQPControl::_ApplyPresetToUnits()
{
    SQPState& s = mEngineState;
    _SetTDSpread(s.fTapSpread);
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        _SetDry(s.fDryDb[g], g);
        _SetEarly(s.fEarlyDb[g], g);
    }
    for (int g = 0; g < kNumEffectGroups; ++g)
        _SetLatePostDelay(g, s.fLatePostDelayMs[g]);
    if (CEffLate* late = _Late())
    {
        late->SetRT60(s.fLateRT60);
        late->SetLowFac(s.fLateRTLowFac);
        late->SetHiFac(s.fLateRTHiFac);
        late->SetLowpass(s.fLateLowpassKHz * 1000.0f);
    }
    for (int g = 0; g < kNumEffectGroups; ++g)
        _SetLateGains(g, s.fLateGainDb[g]);
    char room[QPState::kZirNameCapacity];
    std::memcpy(room, s.szZirFile, sizeof room);
    _SetConvZirFile(room);
    for (int g = 0; g < kNumEffectGroups; ++g)
        _SetConvGain(g, s.fConvGainDb[g]);
    s.fFrontDelayMs = std::clamp(finiteOr(s.fFrontDelayMs, 0.0f), 0.0f, kMaxSurroundDelayMs);
    s.fBackDelayMs = s.fFrontDelayMs;
    s.fBackGainDb = s.fFrontGainDb;
    {
        const CProcessorLock pl(mProcessor);
        for (int which = 0; which < 2; ++which)
            if (CEffDelay* d = mProcessor->GetSurroundDelay(which))
                d->SetDelay(s.fFrontDelayMs, -1);
        mProcessor->SetSurroundGains(factor(s.fFrontGainDb), factor(s.fBackGainDb));
    }
    _SetLRCFrontRear(s.bLRCFrontRear != 0);
    if (CEffTapDelay* centre = _TapDelay(1))
        _InitTapDelay(centre, 1);
    if (s.bConvolutionVariant != 0)
    {
        _SetConvolution(true);
        _SetLate(false);
    }
    else
    {
        _SetLate(true);
        _SetConvolution(false);
    }
    _SetTapDelay(true);
    mStateChanged.store(true);
}

bool CQPControl::WaitForPresetThread()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mThreadBusy.load()
           || static_cast<uint32_t>(mRequest.load() & kSequenceMask) != mTakenSequence.load())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return waitForThreadToExit(10000);
}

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
    element->setAttribute("Input_Mode", static_cast<int>(s.nInputMode));
    element->setAttribute("Output_Mode", static_cast<int>(s.nOutputMode));
    element->setAttribute("Center_Mode", static_cast<int>(s.nCenterMode));
    element->setAttribute("EQ_On", static_cast<int>(s.nEqOn));
    element->setAttribute("Plugin_ID", static_cast<int>(s.nPluginId));
    element->setAttribute("PanelIndex", static_cast<int>(s.nPanelIndex));
    for (int i = kNumLabels - 1; i >= 0; --i)
    {
        element->setAttribute("OutputRouting_" + juce::String(i), static_cast<int>(s.nOutputRouting[i]));
        element->setAttribute("InputRouting_" + juce::String(i), static_cast<int>(s.nInputRouting[i]));
    }
}

bool CQPControl::SetStateInformation(const juce::XmlElement* element, bool configLoaded)
{
    const CControlLock lock(*this);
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
            mRoutingFromMode = 0;
        }
    }
    _FixTHCInState(s);
    mStateChanged.store(true);
    if (mProcessor != nullptr && mStateApplied.load())
        ApplyState();
    mRoutingFromMode = 1;
    return mStateDiffers;
}

bool CQPControl::SetStateInformation(const void* data, int size)
{
    QPStateChunk::SLegacyState legacy;
    if (size < 0 || !QPStateChunk::ReadLegacyState(data, static_cast<std::size_t>(size), legacy))
        return false;
    const CControlLock lock(*this);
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
