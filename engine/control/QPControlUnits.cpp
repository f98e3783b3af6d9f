// CQPControl: creating, configuring and retiring the effect units (the
// presets and the control thread that loads them: QPControlThread.cpp).
#include "QPControlInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <type_traits>

#include "OutputModeTable.h"

using namespace QPControlDetail;

namespace {

// Groups 3 and 4 add the centre from output modes 3 and 2 on; the others
// keep what they have.
bool addsCentre(int group, int outputMode, bool otherwise) noexcept
{
    if (group == 3)
        return outputMode >= 3;
    if (group == 4)
        return outputMode >= 2;
    return otherwise;
}

} // namespace

// --- units ---------------------------------------------------------------------------------------------------------

CEffBase* CQPControl::_Newest(EUnit kind, int i)
{
    // Only this model installs units, under the control mutex that the caller
    // holds: the unit stays until this model replaces or removes it.
    return mProcessor != nullptr ? mProcessor->Unit(kind, i) : nullptr;
}

CEffTapDelay* CQPControl::_TapDelay(int i)
{
    if (mProcessor == nullptr || i < 0 || i >= kNumEffectGroups)
        return nullptr;
    return dynamic_cast<CEffTapDelay*>(_Newest(EUnit::tapDelay, i));
}

CEffConvolution* CQPControl::_Convolution(int i)
{
    if (mProcessor == nullptr || i < 0 || i >= kNumEffectGroups)
        return nullptr;
    return dynamic_cast<CEffConvolution*>(_Newest(EUnit::convolution, i));
}

CEffLate* CQPControl::_Late()
{
    if (mProcessor == nullptr)
        return nullptr;
    return dynamic_cast<CEffLate*>(_Newest(EUnit::late));
}

void CQPControl::_RemoveUnit(EUnit kind, int i)
{
    if (mProcessor != nullptr && _Newest(kind, i) != nullptr)
        mProcessor->_RemoveUnit(kind, i);
}

bool CQPControl::_KeepsSlot(int i, int inputMode) const noexcept
{
    const int in = inputMode >= 0 ? inputMode : static_cast<int>(mEngineState.nInputMode);
    if (i == 0 && in != 0)
        return false;
    if (i == 2 && in >= 2)
        return false;
    const int out = std::clamp(static_cast<int>(mEngineState.nOutputMode), 0, kNumOutputModes - 1);
    return i <= g_nMaxEffectChannel[out];
}

void CQPControl::_RemoveUnkeptUnits()
{
    if (mProcessor == nullptr)
        return;
    for (int i : kUnitSlots)
        if (!_KeepsSlot(i))
        {
            _RemoveUnit(EUnit::tapDelay, i);
            _RemoveUnit(EUnit::convolution, i);
        }
}

void CQPControl::_SetVariantUnits(bool convolution)
{
    // One change: the other variant's units play on while this variant's are
    // built and handed over; then one crossfade takes them all over (a
    // running unit that is taken away would cut).
    const CBlockEdit change(mProcessor, IQPControlProcessor::kEditUnits);
    if (convolution)
        _SetConvolution(true);
    else
        _SetLate(true);
    if (convolution)
        _SetLate(false);
    else
        _SetConvolution(false);
}

void CQPControl::_RenewTapDelays()
{
    if (mProcessor == nullptr)
        return;
    char name[32];
    std::snprintf(name, sizeof name, "QPAmbience%d.txt", static_cast<int>(mEngineState.nTapTableIndex));
    // Another table or spread moves every tap of a running unit at once: a
    // new unit takes over at the change's fade instead. NaN keeps the spread.
    const float spread = mEngineState.fTapSpread;
    for (int i = 0; i <= 4; ++i)
    {
        // The centre's own unit (slot 1) as the others, where it exists.
        CEffTapDelay* u = _TapDelay(i);
        if (u == nullptr || (i != 1 && !_KeepsSlot(i)))
            continue;
        const bool spreadMoves =
            !std::isnan(spread)
            && std::clamp(spread, CEffTapDelay::kMinSpread, CEffTapDelay::kMaxSpread) != u->GetSpread();
        if (u->GetTableName() == juce::String(name) && !spreadMoves)
            continue;
        mProcessor->_NewTapDelay(i, _MakeTapDelay(i).release());
    }
}

void CQPControl::_SetTapDelay(bool on, bool create)
{
    _Holding([&] {
        if (mProcessor == nullptr)
            return;
        for (int i : kUnitSlots)
        {
            if (!on || !_KeepsSlot(i))
            {
                _RemoveUnit(EUnit::tapDelay, i);
                continue;
            }
            if (CEffTapDelay* u = _TapDelay(i))
            {
                // Another centre adder moves every tap of a unit at once: one
                // that may play gets a successor, taken over with the version of
                // the layout at its fade (a restore sets the units up before it
                // sets the output mode the adder follows).
                if (unitsFadeIn(*mProcessor)
                    && u->GetAddCenter() != addsCentre(i, mEngineState.nOutputMode, u->GetAddCenter()))
                    mProcessor->_NewTapDelay(i, _MakeTapDelay(i).release());
                else
                    _InitTapDelay(u, i);
                continue;
            }
            if (!create)
            {
                mUnitsDeferred = true;
                continue;
            }
            mProcessor->_NewTapDelay(i, _MakeTapDelay(i).release());
        }
        {
            const CBlockEdit pl(mProcessor, kProcessorLock);
            mProcessor->SetTapDelaysOn(on);
        }
        mEngineState.bTapDelayOn = on ? 1 : 0;
        mStateChanged.store(true);
    });
}

void CQPControl::_SetConvolution(bool on, bool create)
{
    _Holding([&] {
        if (mProcessor == nullptr)
            return;
        const SQPState& s = mEngineState;
        try
        {
            if (!on)
            {
                for (int i = 0; i < kNumEffectGroups; ++i)
                    if (i != 1)
                        _RemoveUnit(EUnit::convolution, i);
            }
            else
            {
                for (int i : kUnitSlots)
                {
                    if (!_KeepsSlot(i))
                    {
                        _RemoveUnit(EUnit::convolution, i);
                        continue;
                    }
                    if (CEffConvolution* u = _Convolution(i))
                    {
                        // As the tap delays: another centre adder, room or
                        // input count changes the engine of a unit that may
                        // play at once, ahead of the version that needs it. A
                        // successor that cannot load the room is dropped: the
                        // room in force plays on, as a failed load leaves it.
                        const std::string room(s.szZirFile, strnlen(s.szZirFile, sizeof s.szZirFile));
                        if (unitsFadeIn(*mProcessor)
                            && (u->GetAddCenter() != addsCentre(i, s.nOutputMode, u->GetAddCenter())
                                || u->GetInputCount() != _Layout() || u->GetRoomFileName() != room))
                        {
                            if (auto successor = _MakeConvolution(i); !successor->GetRoomFileName().empty())
                            {
                                mProcessor->_NewConvolution(i, successor.release());
                                continue;
                            }
                        }
                        _InitConvolution(u, i);
                        continue;
                    }
                    if (!create)
                    {
                        mUnitsDeferred = true;
                        continue;
                    }
                    mProcessor->_NewConvolution(i, _MakeConvolution(i).release());
                }
            }
        }
        catch (const std::exception&)
        {
            return;
        }
        mEngineState.bConvolutionOn = on ? 1 : 0;
        {
            const CBlockEdit pl(mProcessor, kProcessorLock);
            mProcessor->SetConvolutionsOn(on);
        }
        mStateChanged.store(true);
    });
}

void CQPControl::_SetLate(bool on)
{
    _Holding([&] {
        if (mProcessor == nullptr)
            return;
        {
            const CBlockEdit pl(mProcessor, kProcessorLock);
            mProcessor->SetLateOn(on);
            mEngineState.bLateOn = on ? 1 : 0;
        }
        if (!on)
        {
            _RemoveUnit(EUnit::late);
        }
        else if (CEffLate* late = _Late())
        {
            _InitLate(late);
        }
        else
        {
            auto unit = std::make_unique<CEffLate>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate());
            if (unitsFadeIn(*mProcessor))
                unit->StartWithInputFade();
            _InitLate(unit.get());
            mProcessor->_NewLate(unit.release());
        }
        mStateChanged.store(true);
    });
}

std::unique_ptr<CEffTapDelay> CQPControl::_MakeTapDelay(int i, int inputMode)
{
    auto unit = std::make_unique<CEffTapDelay>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate(),
                                               mProcessor->GetBlockSize(), i);
    _InitTapDelay(unit.get(), i, inputMode);
    if (unitsFadeIn(*mProcessor))
        unit->StartWithInputFade();
    return unit;
}

std::unique_ptr<CEffConvolution> CQPControl::_MakeConvolution(int i)
{
    auto unit = std::make_unique<CEffConvolution>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate(),
                                                  mProcessor->GetBlockSize(), i);
    // Its engine block follows the blocks that arrive, as the tap delays' do:
    // an engine of the announced maximum fed a host's small blocks costs a
    // full block per call.
    unit->SetFollowArrivingBlocks(true);
    _InitConvolution(unit.get(), i);
    if (unitsFadeIn(*mProcessor))
        unit->StartWithInputFade();
    return unit;
}

int CQPControl::_TapDelayInputs(int i, int inputMode) noexcept
{
    // A mono input feeds every group but the centre's from one channel.
    return (i == 1 || inputMode != 0) ? 2 : 1;
}

void CQPControl::_InitTapDelay(CEffTapDelay* u, int i, int inputMode)
{
    if (u == nullptr || i < 0 || i >= kNumEffectGroups)
        return;
    const SQPState& s = mEngineState;
    const int in = inputMode >= 0 ? inputMode : static_cast<int>(s.nInputMode);
    u->ReadAmbienceFile(s.nTapTableIndex, _TapDelayInputs(i, in), false);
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

void CQPControl::_RenewCentreAdders(int previous)
{
    const int m = mEngineState.nOutputMode;
    for (int i : {3, 4})
    {
        const int adds = i == 3 ? 3 : 2; // as _InitTapDelay and _InitConvolution set it
        if ((previous >= adds) == (m >= adds) || !_KeepsSlot(i))
            continue;
        // A successor built already (a restore sets the units up first) is not built again.
        if (mEngineState.bTapDelayOn != 0 && _TapDelay(i) != nullptr && _TapDelay(i)->GetAddCenter() != (m >= adds))
            mProcessor->_NewTapDelay(i, _MakeTapDelay(i).release());
        if (mEngineState.bConvolutionOn != 0 && _Convolution(i) != nullptr
            && _Convolution(i)->GetAddCenter() != (m >= adds))
            mProcessor->_NewConvolution(i, _MakeConvolution(i).release());
    }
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

bool CQPControl::TryGetRoomTail(double& seconds)
{
    bool told = false;
    _HoldingIfFree([&] {
        if (mProcessor == nullptr)
            return;
        seconds = _RoomTail();
        told = true;
    });
    return told;
}

double CQPControl::_RoomTail()
{
    const SQPState& s = mEngineState;
    double tail = 0.0;
    if (s.bLateOn != 0)
        tail = _LateRingSeconds();
    if (s.bConvolutionOn != 0)
        for (int i = 0; i < kNumEffectGroups; ++i)
            if (const CEffConvolution* u = _Convolution(i))
                tail = std::max(tail, static_cast<double>(u->GetTailSeconds()));
    return std::isfinite(tail) ? tail : 0.0;
}

void CQPControl::_PublishRoomTail()
{
    if (mProcessor == nullptr)
        return;
    try
    {
        const double tail = _RoomTail();
        if (tail == mToldRoomTail)
            return;
        mToldRoomTail = tail;
        mProcessor->SetRoomTail(tail);
    }
    catch (const std::exception&)
    {
        // The tail told before stays.
    }
}

double CQPControl::_LateRingSeconds()
{
    const CEffLate* live = _Late();
    const int rate = mProcessor != nullptr ? mProcessor->GetSampleRate() : 0;
    if (live == nullptr || rate <= 0)
        return 0.0;
    // What the response depends on: the unit's rate and the state's late
    // settings (the unit clamps them alike).
    const SQPState& s = mEngineState;
    std::vector<float> key{static_cast<float>(rate), static_cast<float>(s.nLateRoom), s.fLateRT60, s.fLateRTLowFac,
                           s.fLateRTHiFac, s.fLateLowpassKHz, s.fLateXFeedDelayMs, s.fLatePreDelayMs};
    key.insert(key.end(), std::begin(s.fLatePostDelayMs), std::end(s.fLatePostDelayMs));
    key.insert(key.end(), std::begin(s.fLateGainDb), std::end(s.fLateGainDb));
    for (int i = 0; i < mLateOutCount; ++i)
        key.push_back(static_cast<float>(mLateOut[static_cast<size_t>(i)]));
    static std::mutex cacheMutex;
    static std::map<std::vector<float>, double> cache;
    {
        const std::lock_guard<std::mutex> guard(cacheMutex);
        if (const auto it = cache.find(key); it != cache.end())
            return it->second;
    }

    // An impulse into a unit of the same settings; the peak of each 10 ms
    // over its outputs against the loudest. It ends when it has stayed below
    // -90 dB for half a second, or at the longest any band could ring (its
    // time to -90 dB behind the delays).
    CEffLate unit(nullptr, rate);
    _InitLate(&unit);
    unit.SetMasterGain(1.0f);
    const auto ms = [](float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, CEffLate::kMaxDelayMs) : 0.0f; };
    float post = 0.0f;
    for (const float v : s.fLatePostDelayMs)
        post = std::max(post, ms(v));
    const double longest = std::max({unit.GetRT60(), unit.GetRTLow(), unit.GetRTHigh()});
    const double bound = 1.5 * longest + (ms(s.fLatePreDelayMs) + post) / 1000.0 + 0.1;
    const int window = std::max(1, rate / 100);
    const int outputs = std::max(mLateOutCount, 1);
    std::vector<float> in(static_cast<size_t>(2 * window), 0.0f);
    std::vector<float> out(static_cast<size_t>(outputs * window), 0.0f);
    float* ip[2] = {in.data(), in.data() + window};
    std::vector<float*> op(static_cast<size_t>(outputs));
    for (int c = 0; c < outputs; ++c)
        op[static_cast<size_t>(c)] = out.data() + static_cast<size_t>(c) * static_cast<size_t>(window);
    // A setting that rings longer than this is told by its band times (the
    // bound): rendering it would keep the control mutex for seconds.
    constexpr double kLongestRendered = 8.0;
    const long windows = static_cast<long>(std::ceil(std::min(bound, kLongestRendered) * rate / window));
    float top = 0.0f;
    long lastLoud = 0;
    long quiet = 0;
    for (long w = 0; w < windows; ++w)
    {
        in[0] = w == 0 ? 1.0f : 0.0f;
        unit.ProcessBlock(ip, op.data(), 2, outputs, window);
        float peak = 0.0f;
        for (const float v : out)
            peak = std::max(peak, std::abs(v));
        top = std::max(top, peak);
        if (peak > top * 3.1622776e-5f) // -90 dB
        {
            lastLoud = w + 1;
            quiet = 0;
        }
        else if (++quiet >= 50) // half a second below
            break;
    }
    double rings = top > 0.0f ? static_cast<double>(lastLoud) * window / rate : 0.0;
    if (quiet < 50 && bound > kLongestRendered)
        rings = bound; // still ringing where the rendering stopped
    {
        const std::lock_guard<std::mutex> guard(cacheMutex);
        if (cache.size() >= 256)
            cache.clear();
        cache.emplace(std::move(key), rings);
    }
    return rings;
}

void CQPControl::_MakeLateOutConfig(CEffLate* u)
{
    const int in = mEngineState.nInputMode;
    const int out = mEngineState.nOutputMode;
    static_assert(kMaxLateOutputs == OutputModeTable::kMaxLateOutputs);
    const auto before = mLateOut;
    const int countBefore = mLateOutCount;
    mLateOut.fill(-1);
    mLateOutCount = OutputModeTable::LateOutList(in, out, mLateOut.data());
    if (mProcessor != nullptr)
    {
        const CBlockEdit pl(mProcessor, kProcessorLock);
        mProcessor->SetLateOutList(mLateOut.data(), mLateOutCount);
    }
    // Another list clears the post delays of the unit at once, and the
    // blocks take the list with the layout's version, at its fade: a unit
    // that may play gets a successor, taken over with that version.
    if (u == nullptr && mProcessor != nullptr && unitsFadeIn(*mProcessor) && _Late() != nullptr
        && (mLateOutCount != countBefore || mLateOut != before))
    {
        auto unit = std::make_unique<CEffLate>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate());
        unit->StartWithInputFade();
        _InitLate(unit.get());
        mProcessor->_NewLate(unit.release());
        return;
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
    const CBlockEdit pl(mProcessor, kProcessorLock);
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
            {
                auto delay = std::make_unique<CEffDelay>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate(),
                                                         channels[which], kMaxSurroundDelayMs);
                // One that comes in while the user listens fades its input
                // in: else its output would step in from silence once the
                // delay has passed, long after the switch has faded in.
                if (unitsFadeIn(*mProcessor))
                    delay->StartWithInputFade();
                mProcessor->SetSurroundDelay(which, std::move(delay));
            }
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

IQPControlProcessor::SDecidedModes CQPControl::_Decided() const
{
    const SQPState& s = mEngineState;
    IQPControlProcessor::SDecidedModes d{s.nInputMode, s.nOutputMode, s.nCenterMode,
                                         _EngineLatencyOf(s.nInputMode, s.nCenterMode)};
    if (mProcessor != nullptr)
        mProcessor->GetDecidedModes(d);
    return d;
}

int CQPControl::_EngineLatencyOf(int inputMode, int centreMode) noexcept
{
    return inputMode == 1 && centreMode >= 3 ? CFixedUnits::kCompDelaySamples : 0;
}

void CQPControl::_DecideLatency(const IQPControlProcessor::SDecidedModes& before, int inputMode, int centreMode)
{
    // The advanced centre's path delays every output by its history; the
    // host hears of it with the version that plays it, whatever asked.
    if (mProcessor == nullptr || mProcessor->IsConstantLatency())
        return;
    const int latency = _EngineLatencyOf(inputMode, centreMode);
    if (latency != before.engineLatency)
        mProcessor->SetEngineLatency(latency);
}

void CQPControl::_ResetLatencyDelays()
{
    if (mProcessor == nullptr)
        return;
    const CBlockEdit pl(mProcessor, kProcessorLock);
    mProcessor->ResetFixedUnits(IQPControlProcessor::kFixedLatencyDelays);
}

void CQPControl::_RestartUnitInputs(bool byBlocks)
{
    if (mProcessor == nullptr)
        return;
    // The fixed delays behind the units restart with them (ResetFixedUnitsOf).
    mProcessor->ResetFixedUnits(IQPControlProcessor::kUnitInputs);
    if (byBlocks)
        return;
    // The requests are taken at each unit's next block, one the hold keeps
    // silent; a unit not yet played has no history, but restarting it is free.
    const CBlockEdit pl(mProcessor, kProcessorLock);
    mProcessor->RestartRoomUnitInputs();
    for (int which = 0; which < 2; ++which)
        if (CEffDelay* d = mProcessor->GetSurroundDelay(which))
            d->RestartInput();
}
