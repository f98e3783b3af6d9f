// CQPControl: the input, output and centre modes and the channel routing.
#include "QPControlInternal.h"

#include "OutputModeTable.h"


using namespace QPControlDetail;

namespace {

// The first label whose entry in a routing map is channel; -1 when none.
int labelOf(const int32_t* map, int channel) noexcept
{
    for (int l = 0; l < kNumLabels; ++l)
        if (map[l] == channel)
            return l;
    return -1;
}

// A new advanced centre and its filter, set for centre mode m (3 to 5).
// Taking over while the user listens, its output sets in with a short fade
// once its history has filled.
std::pair<std::unique_ptr<CEffAdvCenter>, std::unique_ptr<CEffIIR>> makeCentrePair(IQPControlProcessor& processor)
{
    const int rate = processor.GetSampleRate();
    auto unit = std::make_unique<CEffAdvCenter>(processor.GetUnitOwner(), rate);
    unit->SetFillFade(processor.IsPlayingInRealTime());
    return {std::move(unit), std::make_unique<CEffIIR>(processor.GetUnitOwner(), rate, CEffIIR::kHighShelf)};
}

} // namespace

void CQPControl::_SetCentreUnits(CEffAdvCenter& unit, CEffIIR& filter, int m)
{
    const float* row = s_Centermodes[m - 3];
    unit.SetCGain(factor(row[0]));
    unit.SetMono(m == 5 ? 0.0f : factor(row[1]));
    unit.SetC2LR(m == 5 ? 0.0f : factor(row[2]));
    filter.SetParameters(5000.0f, 2.5f, 1.0f);
}

// --- mode requests -------------------------------------------------------------------------------------------

bool CQPControl::_LeaveModeChange(std::optional<CControlLock>& lock, int kind, int m)
{
    if (juce::Thread::getCurrentThread() == this)
    {
        // A request taken from the queue, unless a state application came
        // first and dropped it while this thread waited for the mutex.
        lock.emplace(*this);
        _HolderStarts(*lock);
        if (mLockDepth > 1)
            return false;
        const std::lock_guard<std::mutex> guard(mModeMutex);
        return mModeServed.kind == kind && mServedGeneration != mModeGeneration;
    }
    // While blocks play the mutex is only tried; else waited for no longer
    // than a caller may wait (10 ms).
    const bool realTime = mProcessor != nullptr && mProcessor->IsPlayingInRealTime();
    if (realTime)
        lock.emplace(*this, std::try_to_lock);
    else
        lock.emplace(*this, kCallPatience);
    if (lock->OwnsLock())
        _HolderStarts(*lock);
    // Within a holder's pass (a state application): made with it.
    if (lock->OwnsLock() && mLockDepth > 1)
        return false;
    // The mutex held elsewhere (a room applied, a pass, a preparation): the
    // control thread makes the change after it, and this thread waits for
    // no one longer. While blocks play, so does every change: one that
    // builds nothing still edits the units and applies the parameters
    // marked meanwhile as it lets the mutex go, longer than a block period.
    bool leave = mProcessor != nullptr && (!lock->OwnsLock() || realTime);
    {
        const std::lock_guard<std::mutex> guard(mModeMutex);
        // Behind the requests and a restore still waiting (even once the
        // blocks have stopped), so that the changes keep their order.
        leave = leave || mModesQueued > 0 || mModeServed.kind >= 0 || mRestoreQueued || mRestoreServed;
        if (leave)
        {
            // The newest request of a kind replaces a waiting one and goes last.
            int n = 0;
            for (int i = 0; i < mModesQueued; ++i)
                if (mModeQueue[static_cast<size_t>(i)].kind != kind)
                    mModeQueue[static_cast<size_t>(n++)] = mModeQueue[static_cast<size_t>(i)];
            mModeQueue[static_cast<size_t>(n++)] = {kind, m};
            mModesQueued = n;
        }
    }
    if (!leave)
    {
        if (!lock->OwnsLock())
        {
            lock.reset();
            lock.emplace(*this);
            _HolderStarts(*lock);
        }
        return false;
    }
    _HolderEnds(*lock);
    lock.reset();
    _StartThread();
    return true;
}

bool CQPControl::_EditorClickWaits(std::optional<CControlLock>& lock)
{
    if (mProcessor != nullptr && mProcessor->IsPlayingInRealTime())
        lock.emplace(*this, std::try_to_lock);
    else
        lock.emplace(*this, kCallPatience);
    if (lock->OwnsLock())
        _HolderStarts(*lock);
    // On the control thread, or within a holder's pass (a state
    // application routing from the modes): made here.
    const bool here = juce::Thread::getCurrentThread() == this || (lock->OwnsLock() && mLockDepth > 1);
    // Behind what waits, and behind the holder of the mutex: queued, the
    // click waits for no one.
    if (!here && (_ModeRequestsWaiting() || (!lock->OwnsLock() && mProcessor != nullptr)))
    {
        _HolderEnds(*lock);
        lock.reset();
        return true;
    }
    if (!lock->OwnsLock())
    {
        lock.reset();
        lock.emplace(*this);
        _HolderStarts(*lock);
    }
    return false;
}

void CQPControl::_QueueEditorClick(const SModeRequest& click)
{
    {
        const std::lock_guard<std::mutex> guard(mModeMutex);
        int n = 0;
        for (int i = 0; i < mModesQueued; ++i)
            if (mModeQueue[static_cast<size_t>(i)].kind != click.kind)
                mModeQueue[static_cast<size_t>(n++)] = mModeQueue[static_cast<size_t>(i)];
        mModeQueue[static_cast<size_t>(n++)] = click;
        mModesQueued = n;
    }
    _StartThread();
}

bool CQPControl::_RenewsTapDelay(int i, int m)
{
    const CEffTapDelay* u = _TapDelay(i);
    return u != nullptr && _KeepsSlot(i, m) && u->GetTableInputCount() != _TapDelayInputs(i, m);
}

bool CQPControl::_ModeChangeBuilds(int kind, int m)
{
    const SQPState& s = mEngineState;
    if (mProcessor == nullptr)
        return false;
    switch (kind)
    {
    case kInputModeKind:
        if (m == s.nInputMode)
            return false;
        if (m == 1 && s.nCenterMode >= 3)
            return true;
        if (s.bTapDelayOn != 0)
            for (int i : kUnitSlots)
                if (_RenewsTapDelay(i, m))
                    return true;
        return false;
    case kOutputModeKind:
        // _RenewCentreAdders: groups 3 and 4 add the centre from modes 3 and 2 on.
        for (int i : {3, 4})
        {
            const int adds = i == 3 ? 3 : 2;
            if ((s.nOutputMode >= adds) != (m >= adds) && _KeepsSlot(i)
                && ((s.bTapDelayOn != 0 && _TapDelay(i) != nullptr)
                    || (s.bConvolutionOn != 0 && _Convolution(i) != nullptr)))
                return true;
        }
        return false;
    case kCentreModeKind:
        if (m >= 3)
            return _Newest(EUnit::advCenter) == nullptr || _Newest(EUnit::centerFilter) == nullptr;
        return m == 2 && _TapDelay(1) == nullptr;
    default: return false;
    }
}

bool CQPControl::_TakeModeRequest(SModeRequest& request)
{
    const std::lock_guard<std::mutex> guard(mModeMutex);
    // A restore waiting goes first: these were asked for after it.
    if (mModesQueued == 0 || mRestoreQueued)
        return false;
    request = mModeQueue[0];
    for (int i = 1; i < mModesQueued; ++i)
        mModeQueue[static_cast<size_t>(i - 1)] = mModeQueue[static_cast<size_t>(i)];
    --mModesQueued;
    mModeServed = request;
    mServedGeneration = mModeGeneration;
    return true;
}

void CQPControl::_MakeModeRequest(const SModeRequest& request)
{
    try
    {
        switch (request.kind)
        {
        case kInputModeKind: SetInputMode(request.mode); break;
        case kOutputModeKind: SetOutputModeAndAnnounce(request.mode); break;
        case kCentreModeKind: SetCenterMode(request.mode); break;
        case kRoutingKind:
        case kPanelKind: _MakeEditorClick(request); break;
        default: break;
        }
    }
    catch (...)
    {
    }
    const std::lock_guard<std::mutex> guard(mModeMutex);
    mModeServed = {};
}

void CQPControl::_MakeEditorClick(const SModeRequest& click)
{
    _Holding([&] {
        {
            // A state applied while this thread waited for the mutex was asked
            // for after the click: it stands.
            const std::lock_guard<std::mutex> guard(mModeMutex);
            if (mServedGeneration != mModeGeneration)
                return;
        }
        if (click.kind == kPanelKind)
            mEngineState.nPanelIndex = click.mode;
        else
        {
            const CBlockEdit pl(mProcessor, kProcessorLock);
            std::copy(click.input.begin(), click.input.end(), mEngineState.nInputRouting);
            std::copy(click.output.begin(), click.output.end(), mEngineState.nOutputRouting);
            _PushRouting();
        }
        mStateChanged.store(true);
        if (click.kind == kRoutingKind && mProcessor != nullptr)
            mProcessor->updateHostDisplay();
    });
}

bool CQPControl::_ModeRequestsWaiting() const
{
    const std::lock_guard<std::mutex> guard(mModeMutex);
    return mModesQueued > 0 || mModeServed.kind >= 0 || mRestoreQueued || mRestoreServed;
}

bool CQPControl::ModeWorkWaiting() const
{
    const std::lock_guard<std::mutex> guard(mModeMutex);
    if (mRestoreQueued)
        return mRestoreScopes == 0;
    return mModesQueued > 0;
}

int CQPControl::_WaitingModeRequest(int kind) const
{
    const std::lock_guard<std::mutex> guard(mModeMutex);
    for (int i = 0; i < mModesQueued; ++i)
        if (mModeQueue[static_cast<size_t>(i)].kind == kind)
            return mModeQueue[static_cast<size_t>(i)].mode;
    return -1;
}

void CQPControl::_DropModeRequests()
{
    mModesQueued = 0;
    ++mModeGeneration;
}

CQPControl::SStillToMake CQPControl::StillToMake() const
{
    SStillToMake still;
    const std::lock_guard<std::mutex> guard(mModeMutex);
    for (const auto* restore : {&mRestoreServed, &mRestoreQueued})
        if (*restore)
            still.restores[static_cast<size_t>(still.numRestores++)] = **restore;
    // A request taken before the newest restore was dropped by it.
    if (mModeServed.kind >= 0 && mServedGeneration == mModeGeneration)
        still.requests[static_cast<size_t>(still.numRequests++)] = mModeServed;
    for (int i = 0; i < mModesQueued; ++i)
        still.requests[static_cast<size_t>(still.numRequests++)] = mModeQueue[static_cast<size_t>(i)];
    return still;
}

CQPControl::SModeRequests CQPControl::GetRequestedModes() const
{
    const SStillToMake still = StillToMake();
    SModeRequests asked;
    for (int i = 0; i < still.numRestores; ++i)
    {
        const SRestoredChunk& r = still.restores[static_cast<size_t>(i)];
        if (r.legacy)
        {
            asked.input = r.legacy->state.nInputMode;
            asked.output = outputModeRun(r.legacy->state.nOutputMode);
            asked.centre = r.legacy->state.nCenterMode;
        }
        asked.input = r.inputMode >= 0 ? r.inputMode : asked.input;
        asked.output = r.outputMode >= 0 ? outputModeRun(r.outputMode) : asked.output;
        asked.centre = r.centreMode >= 0 ? r.centreMode : asked.centre;
    }
    for (int i = 0; i < still.numRequests; ++i)
    {
        const SModeRequest& r = still.requests[static_cast<size_t>(i)];
        if (r.kind == kInputModeKind)
            asked.input = r.mode;
        else if (r.kind == kOutputModeKind)
            asked.output = r.mode;
        else if (r.kind == kCentreModeKind)
            asked.centre = r.mode;
    }
    return asked;
}

CQPControl::SModes CQPControl::GetSavedModes() const
{
    const SChunkFields f = SavedFields();
    return {f.inputMode, f.outputMode, f.centreMode};
}

// --- modes ---------------------------------------------------------------------------------------------------

void CQPControl::SetInputMode(int m)
{
    m = std::clamp(m, 0, QPState::kNumInputModes - 1);
    std::optional<CControlLock> lock;
    const bool left = _LeaveModeChange(lock, kInputModeKind, m);
    if (lock.has_value())
        _Held(*lock, [&] {
            if (!left)
                _SetInputModeHere(m);
        });
}

void CQPControl::SetOutputMode(int m)
{
    m = outputModeRun(m);
    std::optional<CControlLock> lock;
    const bool left = _LeaveModeChange(lock, kOutputModeKind, m);
    if (lock.has_value())
        _Held(*lock, [&] {
            if (!left)
                _SetOutputModeHere(m);
        });
}

void CQPControl::SetOutputModeAndAnnounce(int m)
{
    SetOutputMode(m);
    if (mProcessor != nullptr)
        mProcessor->AnnounceOutputLayout(GetRequestedModes().output);
}

void CQPControl::SetCenterMode(int m)
{
    if (m < 0 || m >= QPState::kNumCenterModes)
        return;
    std::optional<CControlLock> lock;
    const bool left = _LeaveModeChange(lock, kCentreModeKind, m);
    if (lock.has_value())
        _Held(*lock, [&] {
            if (!left)
                _SetCenterModeHere(m);
        });
}

void CQPControl::_SetInputModeHere(int m)
{
    if (mProcessor == nullptr)
        return;
    // The mode the blocks play, not the record's field: a restore has
    // written that one already.
    const IQPControlProcessor::SDecidedModes before = _Decided();
    const int previous = before.inputMode;
    try
    {
        // A tap delay whose table takes another input count in the new mode
        // has to drop its history, which holds the lanes of the old count.
        // Its successor is built here, for the new mode, while the output
        // plays on, and taken over with the switch at its silence, its input
        // fading in. Left to read the new table itself, the running unit
        // would clear its history at a later block, while the output fades
        // in or plays, and its echoes would stop and set in with a step.
        std::array<std::unique_ptr<CEffTapDelay>, kNumEffectGroups> renewed;
        if (m != previous && mEngineState.bTapDelayOn != 0)
            for (int i : kUnitSlots)
                if (_RenewsTapDelay(i, m))
                    renewed[static_cast<size_t>(i)] = _MakeTapDelay(i, m);
        // Only a stereo input runs the advanced centre: in the other modes
        // it stands still, and its history would play out stale (and splice
        // onto the new input 4095 samples later) when stereo comes back. A
        // new one runs ahead on the inputs until it has filled, as a centre
        // mode switch does, and takes over with the switch.
        std::pair<std::unique_ptr<CEffAdvCenter>, std::unique_ptr<CEffIIR>> centre;
        bool madeByBlocks = false;
        if (m == 1 && previous != 1 && mEngineState.nCenterMode >= 3)
        {
            if (beforeCentreBuildForTests)
                beforeCentreBuildForTests();
            centre = makeCentrePair(*mProcessor);
            _SetCentreUnits(*centre.first, *centre.second, mEngineState.nCenterMode);
            // Asked for another input mode meanwhile: that request makes its own switch.
            if (const int newer = _WaitingModeRequest(kInputModeKind); newer >= 0 && newer != 1)
                return;
        }
        {
            // Values and routes change together at silence, and the units
            // the mode drops or renews go with them; what reads a file or
            // builds an engine otherwise follows after the output has come
            // back.
            const CBlockEdit hold(mProcessor, kSwitch, m != previous);
            madeByBlocks = hold.IsMadeByBlocks();
            if (centre.first)
            {
                const CEffAdvCenter& unit = *centre.first;
                if (hold.IsMadeByBlocks())
                    centre.first->SetFillFade(true);
                mProcessor->SetPendingCentreInputs(mRoutingFromMode != 0 ? m : -1);
                mProcessor->_NewAdvCenter(centre.first.release(), centre.second.release());
                if (hold.IsMadeByBlocks())
                    mProcessor->TakeOverCentreWhenFilled(&unit);
            }
            const CBlockEdit pl(mProcessor, kProcessorLock);
            mProcessor->SetInputModeCopy(m);
            // The centre the record holds: the one asked for with this mode
            // (a restore), else the one that plays.
            _DecideLatency(before, m, mEngineState.nCenterMode);
            mEngineState.nInputMode = m;
            mStateChanged.store(true);
            if (mRoutingFromMode != 0)
            {
                const IQPControlProcessor::SRoutingFrame frame = mProcessor->GetRoutingFrame();
                COutputRouting::setInputChannelsFromMode(*this, m, frame.numInputs, frame.host);
            }
            _MakeLateOutConfig(nullptr);
            _ApplySurroundInputMode();
            // Every group's input, the shelves' and the centre's latency
            // delays' come from other channels now. The same mode again (a
            // state restored with it) keeps them: cleared, they would make
            // the version one heard at silence, where the rest crosses over.
            if (m != previous)
            {
                mProcessor->ResetFixedUnits(IQPControlProcessor::kFixedShelves);
                _RestartUnitInputs(hold.IsMadeByBlocks());
            }
            _SetDepth(mEngineState.fDepthValue);
            if (m != previous)
                _ResetLatencyDelays();
            _RemoveUnkeptUnits();
            for (int i = 0; i < kNumEffectGroups; ++i)
                if (renewed[static_cast<size_t>(i)])
                    mProcessor->_NewTapDelay(i, renewed[static_cast<size_t>(i)].release());
        }
        if (afterSwitchForTests)
            afterSwitchForTests();
        // The group ramps run on to their new targets (no cut). The preset
        // application requested below creates the units this mode needs;
        // creating them with the layout would only build them twice. The
        // units that exist read their tables and rooms for the new layout.
        _SetUpLayoutUnitsAfter(madeByBlocks, false);
        _ApplyConstantLatency();
        _RequestPreset(mEngineState.nRoomIndex, mEngineState.bConvolutionVariant != 0, true);
    }
    catch (const std::exception&)
    {
        return;
    }
    if (m != previous)
        mProcessor->updateHostDisplay();
}

void CQPControl::_SetOutputModeHere(int m)
{
    if (mProcessor == nullptr)
        return;
    try
    {
        bool madeByBlocks = false;
        const int previous = _Decided().outputMode;
        const bool changed = m != previous;
        {
            const CBlockEdit hold(mProcessor, kSwitch, changed);
            madeByBlocks = hold.IsMadeByBlocks();
            const CBlockEdit pl(mProcessor, kProcessorLock);
            // The centre delays a mode starts using begin from silence.
            unsigned fresh = 0;
            if (previous <= 1 && m > 1)
                fresh |= IQPControlProcessor::kFixedTopDelay;
            if (previous <= 3 && m > 3)
                fresh |= IQPControlProcessor::kFixedRearCentres;
            if (fresh != 0)
                mProcessor->ResetFixedUnits(fresh | (mProcessor->HasPlayed() ? IQPControlProcessor::kFadeCleared : 0u));
            mProcessor->SetOutputModeCopy(m);
            if (mRoutingFromMode != 0)
                COutputRouting::setOutputChannels(*this, m);
            mEngineState.nOutputMode = m;
            mStateChanged.store(true);
            _MakeLateOutConfig(nullptr);
            _RemoveUnkeptUnits();
            if (madeByBlocks)
                _RenewCentreAdders(previous);
        }
        if (afterSwitchForTests)
            afterSwitchForTests();
        // A click on the mode that runs already has its units (building them
        // again held the caller for 50 ms); a state application sets them up.
        if (changed || mLockDepth > 1)
            _SetUpLayoutUnitsAfter(madeByBlocks, true);
        // The same mode again (a restored state) leaves them running.
        if (changed)
            _ResetLatencyDelays();
        mProcessor->updateHostDisplay();
    }
    catch (const std::exception&)
    {
    }
}

void CQPControl::_SetCenterModeHere(int m)
{
    if (mProcessor == nullptr)
        return;
    try
    {
        const IQPControlProcessor::SDecidedModes before = _Decided();
        const int previous = before.centreMode;
        // What the mode needs is built first, while the output plays on.
        CEffAdvCenter* unit = nullptr;
        CEffIIR* iir = nullptr;
        std::unique_ptr<CEffAdvCenter> newUnit;
        std::unique_ptr<CEffIIR> newFilter;
        std::unique_ptr<CEffTapDelay> newTap;
        if (m >= 3)
        {
            unit = dynamic_cast<CEffAdvCenter*>(_Newest(EUnit::advCenter));
            iir = dynamic_cast<CEffIIR*>(_Newest(EUnit::centerFilter));
            if (unit == nullptr || iir == nullptr)
            {
                if (beforeCentreBuildForTests)
                    beforeCentreBuildForTests();
                std::tie(newUnit, newFilter) = makeCentrePair(*mProcessor);
                unit = newUnit.get();
                iir = newFilter.get();
            }
        }
        else if (m == 2 && _TapDelay(1) == nullptr)
        {
            newTap = _MakeTapDelay(1);
        }
        // Asked for a centre mode meanwhile that does without what was just
        // built: that request makes its own switch, and this one none.
        if (const int newer = _WaitingModeRequest(kCentreModeKind);
            newer >= 0 && ((newUnit && newer < 3) || (newTap && newer != 2)))
            return;
        // Then the switch itself, at silence.
        const CBlockEdit hold(mProcessor, kSwitch, m != previous);
        if (m >= 3)
        {
            _SetCentreUnits(*unit, *iir, m);
            // Only a new pair is installed: the pair already running (or
            // waiting) stays where it is and takes the new settings.
            if (newUnit)
            {
                // Made by the blocks, the switch fades over to it while they play,
                // whatever a pause of the blocks made IsPlayingInRealTime say.
                if (hold.IsMadeByBlocks())
                    newUnit->SetFillFade(true);
                mProcessor->SetPendingCentreInputs(-1);
                mProcessor->_NewAdvCenter(newUnit.release(), newFilter.release());
                // The old mode sounds on while the new centre runs ahead and
                // fills its history; then the blocks fade over to it and the
                // switch. Only a stereo input hears the centre (another mode
                // builds a new one when it switches to stereo).
                if (hold.IsMadeByBlocks() && mEngineState.nInputMode == 1)
                    mProcessor->TakeOverCentreWhenFilled(unit);
            }
            _RemoveUnit(EUnit::tapDelay, 1);
        }
        else if (m <= 1)
        {
            _RemoveUnit(EUnit::tapDelay, 1);
            _RemoveUnit(EUnit::advCenter);
            _RemoveUnit(EUnit::centerFilter);
        }
        else
        {
            if (newTap)
                mProcessor->_NewTapDelay(1, newTap.release());
            _RemoveUnit(EUnit::advCenter);
            _RemoveUnit(EUnit::centerFilter);
        }
        const bool classChanged = (previous > 2) != (m > 2);
        {
            const CBlockEdit pl(mProcessor, kProcessorLock);
            mEngineState.nCenterMode = m;
            _DecideLatency(before, before.inputMode, m);
            mProcessor->SetCenterModeCopy(m);
            if (classChanged)
                _ResetLatencyDelays();
            // The advanced centre's outputs feed the groups of a stereo
            // input, 4095 samples later than the input itself.
            if (classChanged && mEngineState.nInputMode == 1)
                _RestartUnitInputs(hold.IsMadeByBlocks());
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
    // Hosts repeat this on every activation with the counts unchanged: once
    // the state is applied that changes nothing, and need not wait for a
    // room being built.
    if (mStateApplied.load())
        if (const SEditorView v = _EditorView(); v.inputs == inputs && v.outputs == outputs)
            return;
    _Holding([&] {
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
                mRoutingHost = RoutingHostFrom(true, nuendo, id.waveOrder, id.speakerOrder);
            }
            else
            {
                if (logic)
                {
                    std::copy(s_nLogicInputs, s_nLogicInputs + kNumLabels, mEngineState.nInputRouting);
                    std::copy(s_nLogicOutputs, s_nLogicOutputs + kNumLabels, mEngineState.nOutputRouting);
                }
                mProcessor->SetHostFlags(false, logic, nuendo);
                mRoutingHost = RoutingHostFrom(false, nuendo, id.waveOrder, id.speakerOrder);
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
    });
}

// --- routing ------------------------------------------------------------------------------------------------------

int CQPControl::GetInChannel(const _SQPState* s, int channel) const
{
    if (s != nullptr)
        return labelOf(s->nInputRouting, channel);
    return labelOf(_EditorView().input.data(), channel);
}

int CQPControl::GetOutChannel(const _SQPState* s, int channel) const
{
    if (s != nullptr)
        return labelOf(s->nOutputRouting, channel);
    return labelOf(_EditorView().output.data(), channel);
}

int CQPControl::GetOutChannel(int h)
{
    return _Holding([&] { return labelOf(mEngineState.nOutputRouting, h); });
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

void CQPControl::_SetChannel(int32_t* map, int channel, int label)
{
    if (channel < 0 || channel > kMaxChannel || label < -1 || label >= kNumLabels)
        return;
    std::optional<CControlLock> lock;
    if (_EditorClickWaits(lock))
    {
        // Both maps as the click leaves what is still to be made.
        const SChunkFields f = SavedFields();
        SModeRequest click{kRoutingKind, 0, f.input, f.output};
        RouteChannel(map == mEngineState.nInputRouting ? click.input.data() : click.output.data(), channel, label);
        _QueueEditorClick(click);
        return;
    }
    _Held(*lock, [&] {
        bool changed = false;
        {
            const CBlockEdit pl(mProcessor, kProcessorLock);
            changed = RouteChannel(map, channel, label);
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
    });
}

namespace {

bool matches(const int32_t* map, const int* preset, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        if (map[i] != preset[i])
            return false;
    return true;
}

// A DAW that has given no outputs yet has no layout to name.
template <typename View>
bool isRtPreset(const View& v, const int* preset)
{
    if (v.outputs <= 0 || !matches(v.output.data(), preset, 6))
        return false;
    if (v.inputs >= 6 && (v.inputMode == 2 || v.inputMode == 3))
        return matches(v.input.data(), preset, 6);
    return true;
}

} // namespace

CQPControl::SEditorView CQPControl::_LiveEditorView() const
{
    SEditorView v;
    static_cast<SChunkFields&>(v) = ChunkFieldsOf(mEngineState);
    v.inputs = mLastInputCount;
    v.outputs = mLastOutputCount;
    v.routingHost = mRoutingHost;
    v.routingFromMode = mRoutingFromMode;
    static_assert(sizeof mBusName == std::tuple_size_v<decltype(v.busName)>);
    const std::lock_guard<std::mutex> guard(mBusMutex);
    std::memcpy(v.busName.data(), mBusName, sizeof mBusName);
    return v;
}

void CQPControl::_PublishEditorView() const
{
    const SEditorView v = _LiveEditorView();
    const std::lock_guard<std::mutex> guard(mViewMutex);
    mEditorView = v;
}

CQPControl::SEditorView CQPControl::_EditorView() const
{
    SEditorView live;
    if (_HoldingIfFree([&] { live = _LiveEditorView(); }))
        return live;
    const std::lock_guard<std::mutex> guard(mViewMutex);
    return mEditorView;
}

bool CQPControl::IsRtSMPTE() const
{
    static const int preset[6] = {0, 1, 2, 3, 4, 5};
    return isRtPreset(_EditorView(), preset);
}

bool CQPControl::IsRtDTS() const
{
    static const int preset[6] = {0, 1, 4, 5, 2, 3};
    return isRtPreset(_EditorView(), preset);
}

bool CQPControl::IsRtD() const
{
    static const int preset[6] = {0, 4, 2, 7, 5, 6};
    return isRtPreset(_EditorView(), preset);
}

bool CQPControl::IsRtC24() const
{
    const SEditorView v = _EditorView();
    const int outs = std::max(v.outputs, 0);
    const int ins = std::max(v.inputs, 0);
    // Nothing compared is no match: without the DAW's counts every table
    // would be empty.
    if (outs == 0 || ins == 0)
        return false;
    // The comparisons stop at the end of the preset they compare with.
    bool outputs = false;
    if (OutputModeTable::HasSideBacks(v.outputMode))
        outputs = matches(v.output.data(), scPresetRtC24_7_1, std::min(outs, 8));
    else if (outs >= 7)
        outputs = matches(v.output.data(), scPresetRtC24_7_1, std::min(outs, 6));
    else
        outputs = matches(v.output.data(), scPresetRtC24_5_1, std::min(outs, 6));
    if (!outputs)
        return false;
    switch (v.inputMode)
    {
    case 0: return v.input[kLabelC] == (ins > 1 ? 1 : 0);
    case 1: return v.input[kLabelL] == 0 && v.input[kLabelR] == (ins > 2 ? 2 : 1);
    case 2:
        return ins >= 7 ? matches(v.input.data(), scPresetRtC24_7_1, 6)
                        : matches(v.input.data(), scPresetRtC24_5_1, std::min(ins, 6));
    case 3: return matches(v.input.data(), scPresetRtC24_7_1, std::min(ins, 8));
    default: return true;
    }
}

// The preparation asks these first: waiting here, it finds a room load that
// the link started over, and loads the state's room on its own thread.
int CQPControl::GetLastInputCount() const
{
    return _Holding([&] { return mLastInputCount; });
}

int CQPControl::GetLastOutputCount() const
{
    return _Holding([&] { return mLastOutputCount; });
}

bool CQPControl::IsRtUnknown() { return mRoutingUnknown.exchange(false); }
