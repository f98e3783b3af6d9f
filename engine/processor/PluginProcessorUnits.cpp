// The effect unit slots as the control model reaches them: new units handed
// over to the pending slots, slots emptied, units retired (CUnitHandOver).
// Control threads; the audio thread's side, the promotion of pending units,
// is in PluginProcessorBlock.cpp, the deletion of retired units in the
// message thread's service (PluginProcessorEditor.cpp).
#include "PluginProcessor.h"

// --- unit hand-over -------------------------------------------------------------------------------

void CQPProcessor::_HandOver(CEffBase*& pendingSlot, CEffBase* unit) { unitHandOver.HandOver(pendingSlot, unit); }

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

bool CQPProcessor::_ToDelete(CEffBase* unit) { return unitHandOver.Retire(unit); }

int CQPProcessor::_DeleteOldProcessors(bool all) { return unitHandOver.DeleteRetired(all); }

bool CQPProcessor::_InAudioCallback() noexcept { return CUnitHandOver::InAudioCallback(); }
