// The effect unit slots as the control model reaches them: new units handed
// over to the pending slots, slots emptied, units retired (CUnitHandOver).
// Control threads; the audio thread's side, the promotion of pending units,
// is in PluginProcessorBlock.cpp, the deletion of retired units in the
// message thread's service (PluginProcessorEditor.cpp).
#include "PluginProcessor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

// --- unit hand-over -------------------------------------------------------------------------------

void CQPProcessor::_HandOver(CEffBase*& pendingSlot, CEffBase* unit)
{
    // As a unit change of its own: no block takes units over meanwhile.
    _BeginUnitChange();
    unitHandOver.HandOver(pendingSlot, unit);
    _EndUnitChange();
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
    // The centre unit and its filter change together. The block runs the
    // pending centre ahead: not while its slot changes.
    centreSlotChanges.fetch_add(1);
    _BeginUnitChange();
    centreToFill.store(nullptr, std::memory_order_release);
    unitHandOver.HandOver(pendingAdvCenter, unit, pendingCenterFilter, filter);
    _EndUnitChange();
    centreSlotChanges.fetch_sub(1);
}

void CQPProcessor::_TakeOverCentreWhenFilled(const CEffAdvCenter* unit) noexcept
{
    centreToFill.store(unit, std::memory_order_release);
}

void CQPProcessor::_SetPendingCentreInputs(int mode) noexcept
{
    if (mode < 0)
    {
        pendingCentreInputs.store(0);
        return;
    }
    // Where the plan's steps leave each label (a later step may take its
    // channel for another).
    const SRoutingPlan plan =
        COutputRouting::PlanInputChannels(mode, numInputs, RoutingHostFrom(hostIsProTools, hostIsNuendo != 0));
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
    pendingCentreInputs.store(channel[0] < 0 ? 0u : packed(channel[0]) | packed(channel[1]) << 16);
}

void CQPProcessor::_DeleteProcessor(CEffBase** slot, bool lock)
{
    if (slot == nullptr)
        return;
    CEffBase* unit = nullptr;
    const int bit = _SlotBit(slot);
    if (lock && bit >= 0 && unitChanges.load() > 0)
    {
        // A unit change: the unit plays on until the take-over empties its
        // slot. No block changes the slots meanwhile.
        if (std::atomic_ref<CEffBase*>(*slot).load(std::memory_order_acquire) != nullptr)
            leavingSlots.fetch_or(1u << bit);
        return;
    }
    if (lock && bit < 0)
    {
        // A pending slot: taken back before any block promotes it (or runs
        // it ahead, for the centre).
        const bool centre = slot == &pendingAdvCenter || slot == &pendingCenterFilter;
        if (centre)
            centreSlotChanges.fetch_add(1);
        _BeginUnitChange();
        if (slot == &pendingAdvCenter)
            centreToFill.store(nullptr, std::memory_order_release);
        unit = std::atomic_ref<CEffBase*>(*slot).exchange(nullptr, std::memory_order_acq_rel);
        _EndUnitChange();
        if (centre)
            centreSlotChanges.fetch_sub(1);
    }
    else if (lock)
    {
        // An empty slot stays empty: its pending slot, emptied first, is all
        // a block could fill it from.
        if (std::atomic_ref<CEffBase*>(*slot).load(std::memory_order_acquire) == nullptr)
            return;
        _WaitForBlockGap();
        const CGatedLock::ScopedLock scoped(processorLock);
        leavingSlots.fetch_and(~(1u << bit));
        unit = *slot;
        *slot = nullptr;
        unitCrossfade.Forget(unit); // a crossfade in progress plays it no more
    }
    else
    {
        unit = *slot;
        *slot = nullptr;
        unitCrossfade.Forget(unit);
    }
    // Under a switch's hold the output waits at silence: the unit's
    // destructor, which joins its threads, runs later on the message thread.
    if (unit != nullptr && switchFade.IsHeld() && !_InAudioCallback() && deletionList.push(unit))
        return;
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

int CQPProcessor::_SlotBit(CEffBase* const* slot) const noexcept
{
    for (int i = 0; i < kNumEffectGroups; ++i)
    {
        if (slot == &tapDelays[static_cast<size_t>(i)])
            return i;
        if (slot == &convolutions[static_cast<size_t>(i)])
            return kNumEffectGroups + i;
    }
    if (slot == &late)
        return 2 * kNumEffectGroups;
    if (slot == &advCenter)
        return 2 * kNumEffectGroups + 1;
    if (slot == &centerFilter)
        return 2 * kNumEffectGroups + 2;
    return -1;
}

CEffBase** CQPProcessor::_BitSlot(int bit) noexcept
{
    if (bit >= 0 && bit < kNumEffectGroups)
        return &tapDelays[static_cast<size_t>(bit)];
    if (bit >= kNumEffectGroups && bit < 2 * kNumEffectGroups)
        return &convolutions[static_cast<size_t>(bit - kNumEffectGroups)];
    if (bit == 2 * kNumEffectGroups)
        return &late;
    if (bit == 2 * kNumEffectGroups + 1)
        return &advCenter;
    if (bit == 2 * kNumEffectGroups + 2)
        return &centerFilter;
    return nullptr;
}

bool CQPProcessor::_LeavesAtTakeOver(CEffBase** slot) const noexcept
{
    const int bit = _SlotBit(slot);
    return bit >= 0 && (leavingSlots.load() & (1u << bit)) != 0;
}

bool CQPProcessor::_ToDelete(CEffBase* unit) { return unitHandOver.Retire(unit); }

int CQPProcessor::_DeleteOldProcessors(bool all) { return unitHandOver.DeleteRetired(all); }

bool CQPProcessor::_InAudioCallback() noexcept { return CUnitHandOver::InAudioCallback(); }

// --- switches ---------------------------------------------------------------------------------------------

void CQPProcessor::_BeginSwitch()
{
    const unsigned epoch = switchFade.Hold();
    // The thread that runs the blocks cannot wait for one; offline or
    // stopped, no block plays meanwhile.
    if (_InAudioCallback() || _OnRealtimeAudioThread())
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CSwitchFade::kWaitMs);
    while (_RealtimeBlocksRunning() && !switchFade.SilentSince(epoch) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
}

void CQPProcessor::_EndSwitch() noexcept { switchFade.Release(); }

namespace {

thread_local int t_controlLockDepth = 0; // the control lock's depth on this thread

} // namespace

bool CQPProcessor::_HoldsControlLock() const noexcept { return t_controlLockDepth > 0 || processorLock.IsHeldHere(); }

void CQPProcessor::_WaitForBlockGap() noexcept
{
    // Not when this thread holds the lock already (the block would wait for
    // it), runs the blocks itself, or the output is held at silence.
    if (t_controlLockDepth > 0 || _InAudioCallback() || _OnRealtimeAudioThread() || switchFade.IsHeld()
        || !_RealtimeBlocksRunning())
        return;
    const unsigned seen = blockEnds.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (blockEnds.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void CQPProcessor::_LockForControl()
{
    _WaitForBlockGap();
    processorLock.enter();
    ++t_controlLockDepth;
}

void CQPProcessor::_UnlockForControl() noexcept
{
    --t_controlLockDepth;
    processorLock.exit();
}
