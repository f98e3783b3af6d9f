// The effect units as the control model installs them: units put into the
// block state's copy (SBlockUnits), slots emptied, the inputs and fill of a
// centre on its way in. Control threads. A replaced unit is freed once no
// version the block holds refers to it (_RetireUnit, _FreeRetired); the
// block's side, the take-over of a version's units, is in
// PluginProcessorBlock.cpp and PluginProcessorCrossfade.cpp.
#include "ProcessorCore.h"

#include "EffAdvCenter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

// --- the unit set -------------------------------------------------------------------------------------

CEffBase** CQPProcessorCore::_UnitSlotOf(SBlockUnits& units, EUnit kind, int i) noexcept
{
    const bool group = i >= 0 && i < kNumEffectGroups;
    switch (kind)
    {
    case EUnit::tapDelay: return group ? &units.tapDelays[static_cast<size_t>(i)] : nullptr;
    case EUnit::convolution: return group ? &units.convolutions[static_cast<size_t>(i)] : nullptr;
    case EUnit::late: return &units.late;
    case EUnit::advCenter: return &units.advCenter;
    case EUnit::centerFilter: return &units.centerFilter;
    }
    return nullptr;
}

CEffBase* CQPProcessorCore::_Unit(EUnit kind, int i) const
{
    SBlockUnits units = _EditingState().units;
    CEffBase** slot = _UnitSlotOf(units, kind, i);
    return slot != nullptr ? *slot : nullptr;
}

void CQPProcessorCore::_PutUnits(std::initializer_list<SUnitPut> puts)
{
    // Units no version held are nobody's but the copy's: deleted here, after
    // the mutex (a unit's destructor joins its threads).
    std::vector<CEffBase*> unheld;
    _EditState([&](SBlockState& s) {
        for (const SUnitPut& put : puts)
        {
            CEffBase** slot = _UnitSlotOf(s.units, put.kind, put.index);
            if (slot == nullptr)
            {
                unheld.push_back(put.unit);
                continue;
            }
            CEffBase* const replaced = *slot;
            if (replaced == put.unit)
                continue;
            if (replaced != nullptr && replaced == static_cast<const CEffBase*>(s.units.centreToFill))
                s.units.centreToFill = nullptr;
            *slot = put.unit;
            if (!_RetireUnit(replaced))
                unheld.push_back(replaced);
        }
    });
    for (CEffBase* unit : unheld)
        delete unit;
}

void CQPProcessorCore::_NewTapDelay(int i, CEffBase* unit) { _PutUnits({{EUnit::tapDelay, i, unit}}); }

void CQPProcessorCore::_NewConvolution(int i, CEffBase* unit) { _PutUnits({{EUnit::convolution, i, unit}}); }

void CQPProcessorCore::_NewLate(CEffBase* unit) { _PutUnits({{EUnit::late, 0, unit}}); }

void CQPProcessorCore::_NewAdvCenter(CEffBase* unit, CEffBase* filter)
{
    // The centre unit and its filter change together, in one version.
    _PutUnits({{EUnit::advCenter, 0, unit}, {EUnit::centerFilter, 0, filter}});
}

void CQPProcessorCore::_RemoveUnit(EUnit kind, int i) { _PutUnits({{kind, i, nullptr}}); }

void CQPProcessorCore::_TakeOverCentreWhenFilled(const CEffAdvCenter* unit)
{
    _EditState([unit](SBlockState& s) { s.units.centreToFill = unit; });
}

void CQPProcessorCore::_SetCentreInputs(int mode)
{
    std::uint32_t inputs = 0;
    if (mode >= 0)
    {
        // Where the plan's steps leave each label (a later step may take its
        // channel for another).
        const SRoutingPlan plan = COutputRouting::PlanInputChannels(mode, numInputs, getRoutingHost());
        int channel[2] = {-1, -1};
        for (int i = 0; i < plan.count; ++i)
            for (int k = 0; k < 2; ++k)
            {
                if (plan.steps[i].label == (k == 0 ? kLabelL : kLabelR))
                    channel[k] = plan.steps[i].channel;
                else if (plan.steps[i].channel == channel[k])
                    channel[k] = -1;
            }
        const auto packed = [](int c) { return static_cast<std::uint32_t>(std::clamp(c, -1, 0xfffe) + 1); };
        inputs = channel[0] < 0 ? 0u : packed(channel[0]) | packed(channel[1]) << 16;
    }
    _EditState([inputs](SBlockState& s) { s.units.centreInputs = inputs; });
}

void CQPProcessorCore::_RestartRoomUnitInputs()
{
    // The room units the blocks play and those the copy holds for the next
    // version; a restart is a request each takes at its next block. Under
    // the processor lock, while no block runs.
    const SBlockUnits copy = _EditingState().units;
    const SBlockUnits& playing = blockStates.Playing().units;
    for (size_t g = 0; g < playing.tapDelays.size(); ++g)
        for (CEffBase* unit : {playing.tapDelays[g], playing.convolutions[g],
                               copy.tapDelays[g] != playing.tapDelays[g] ? copy.tapDelays[g] : nullptr,
                               copy.convolutions[g] != playing.convolutions[g] ? copy.convolutions[g] : nullptr})
            if (unit != nullptr)
                unit->RestartInput();
    for (CEffBase* unit : {playing.late, copy.late == playing.late ? nullptr : copy.late})
        if (unit != nullptr)
            unit->RestartInput();
}

bool CQPProcessorCore::_InAudioCallback() noexcept { return CAudioCallbackScope::Inside(); }

// --- switches ---------------------------------------------------------------------------------------------

void CQPProcessorCore::_BeginSwitch()
{
    const unsigned epoch = switchFade.Hold();
    // The thread that runs the blocks cannot wait for one; offline or
    // stopped, no block plays meanwhile.
    if (_InAudioCallback() || _OnRealtimeAudioThread())
        return;
    if (_RealtimeBlocksRunning())
        _CountBlockWait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CSwitchFade::kWaitMs);
    while (_RealtimeBlocksRunning() && !switchFade.SilentSince(epoch) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
}

void CQPProcessorCore::_EndSwitch() noexcept { switchFade.Release(); }

namespace {

thread_local int t_controlLockDepth = 0; // the control lock's depth on this thread
thread_local unsigned t_blockWaits = 0;  // waits of this thread for the blocks (the tests read it)

} // namespace

void CQPProcessorCore::_CountBlockWait() noexcept { ++t_blockWaits; }

unsigned CQPProcessorCore::_BlockWaitsHere() noexcept { return t_blockWaits; }

bool CQPProcessorCore::_HoldsControlLock() const noexcept
{
    return t_controlLockDepth > 0 || processorLock.IsHeldHere();
}

void CQPProcessorCore::_WaitForBlockGap() noexcept
{
    // Not when this thread holds the lock already (the block would wait for
    // it), runs the blocks itself, or the output is held at silence.
    if (t_controlLockDepth > 0 || _InAudioCallback() || _OnRealtimeAudioThread() || switchFade.IsHeld()
        || !_RealtimeBlocksRunning())
        return;
    _CountBlockWait();
    const unsigned seen = blockEnds.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (blockEnds.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void CQPProcessorCore::_LockForControl()
{
    _WaitForBlockGap();
    processorLock.enter();
    ++t_controlLockDepth;
}

void CQPProcessorCore::_UnlockForControl() noexcept
{
    --t_controlLockDepth;
    processorLock.exit();
}
