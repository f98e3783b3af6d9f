// CQPControl: its one-shot thread ("CQPControl Thread"): preset requests and
// loads, the preset's application to the units, and the mode changes and
// restores left to it.
#include "QPControlInternal.h"

using namespace QPControlDetail;

// --- presets and the control thread -------------------------------------------------------------------------------------

void CQPControl::_RequestPreset(int room, bool variant, bool apply)
{
    room = std::clamp(room, 0, QPState::kNumRooms - 1);
    if (apply)
    {
        // See ApplyStateDeferringPreset: the first block asks again. An
        // application asked for otherwise takes the deferred one's place.
        if (mDeferringPresets.load())
        {
            mDeferredRoom.store(room * 2 + (variant ? 1 : 0));
            mPresetDeferred.store(true, std::memory_order_release);
            return;
        }
        mPresetDeferred.store(false, std::memory_order_release);
    }
    // Where the processor asks for it (LoadsRoomsHere), the room is loaded
    // here, in the pass that asked for it. Offline, the preset thread raced
    // a switch of the same pass for the control mutex; in a restore, its
    // units came after the restore's fade, with a fade of their own. Only
    // while the thread has nothing to do, so that no older request lands
    // after; a restore the control thread makes loads its room in its own
    // change, and the requests older than it are over.
    if (mProcessor != nullptr && !mLoadingHere && mControlMutex.try_lock())
    {
        const bool restoring = mLockDepth > 0 && juce::Thread::getCurrentThread() == this && mRestoringHere;
        const bool here = restoring
                          || (mLockDepth > 0 && mProcessor->LoadsRoomsHere() && !mThreadBusy.load()
                              && static_cast<uint32_t>(mRequest.load() & kSequenceMask) == mTakenSequence.load());
        mControlMutex.unlock();
        if (here)
        {
            if (restoring)
                mTakenSequence.store(static_cast<uint32_t>(mRequest.load() & kSequenceMask));
            mLoadingHere = true;
            _LoadPreset(room, variant, apply);
            mPresetLoads.fetch_add(1);
            mLoadingHere = false;
            return;
        }
    }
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
        // A state restore left here, then the mode changes asked for after
        // it, in order, before the work they bring.
        if (SRestoredChunk restore; TakeRestore(restore))
        {
            MakeRestore(restore);
            continue;
        }
        if (SModeRequest mode; _TakeModeRequest(mode))
        {
            _MakeModeRequest(mode);
            continue;
        }
        // A layout switch's units first: a preset application requested
        // with the switch builds on them.
        if (mLayoutUnitsPending.load() != 0)
        {
            if (mProcessor != nullptr)
                mProcessor->WaitUntilPlayed();
            _Holding([&] {
                const int pending = mLayoutUnitsPending.exchange(0);
                if (pending != 0)
                    _SetUpLayoutUnits(pending == 2);
            });
            continue;
        }
        const uint64_t request = mRequest.load();
        const uint32_t sequence = static_cast<uint32_t>(request & kSequenceMask);
        if (sequence == mTakenSequence.load())
        {
            _OnRunEnding();
            mThreadBusy.store(false);
            // A request made since the load above found the flag set and
            // started nothing: take it up unless a new start already did.
            if ((static_cast<uint32_t>(mRequest.load() & kSequenceMask) != mTakenSequence.load()
                 || mLayoutUnitsPending.load() != 0 || ModeWorkWaiting())
                && !mThreadBusy.exchange(true))
                continue;
            return;
        }
        // In flight before taken, so that a mode change never sees neither.
        const bool apply = (request & kApplyBit) != 0;
        if (apply)
            mApplyInFlight.store(true);
        mTakenSequence.store(sequence);
        const int room = static_cast<int>((request >> kRoomShift) & 0xff) - 1;
        if (room >= 0)
        {
            if (apply && mProcessor != nullptr)
                mProcessor->WaitUntilPlayed();
            _LoadPreset(room, (request & kVariantBit) != 0, apply);
            mPresetLoads.fetch_add(1);
        }
        mApplyInFlight.store(false);
        // A restore that an application stepped aside for gets the control
        // mutex before the application is tried again (bounded: 100 ms).
        for (int i = 0; i < 100 && mRestoresWaiting.load() > 0 && !threadShouldExit(); ++i)
            sleep(1);
    }
}

void CQPControl::_SetUpLayoutUnits(bool create)
{
    _Holding([&] {
        if (mProcessor == nullptr)
            return;
        if (beforeLayoutUnitsForTests)
            beforeLayoutUnitsForTests();
        // Units this layout adds are left to a preset application on its way.
        // Those it drops or adds now change as one, taken over at one fade.
        create = create && !_ApplyComing();
        const CBlockEdit change(mProcessor, IQPControlProcessor::kEditUnits);
        if (mEngineState.bTapDelayOn != 0)
            _SetTapDelay(true, create);
        if (mEngineState.bConvolutionOn != 0)
            _SetConvolution(true, create);
    });
}

void CQPControl::_SetUpLayoutUnitsAfter(bool madeByBlocks, bool create)
{
    if (mProcessor == nullptr)
        return;
    // Only a switch of its own (not one a restore gathers, whose units go
    // with it) while blocks play in real time: an offline render waits for
    // what its blocks are to play.
    if (madeByBlocks && mLockDepth == 1 && mProcessor->IsPlayingInRealTime())
    {
        // Two switches before the thread comes: one setup for the newest layout.
        int pending = mLayoutUnitsPending.load();
        const int wanted = create ? 2 : 1;
        while (pending < wanted && !mLayoutUnitsPending.compare_exchange_weak(pending, wanted))
        {
        }
        _StartThread();
        return;
    }
    if (madeByBlocks && mLockDepth == 1)
        mProcessor->WaitUntilPlayed();
    _SetUpLayoutUnits(create);
}

bool CQPControl::_ApplyComing() const noexcept
{
    const uint64_t request = mRequest.load();
    return mApplyInFlight.load() || mPresetDeferred.load()
           || ((request & kApplyBit) != 0 && static_cast<uint32_t>(request & kSequenceMask) != mTakenSequence.load());
}

bool CQPControl::_ApplySuperseded() const
{
    if (mRestoresWaiting.load() > 0 || _NewerApplyWaiting())
        return true;
    // A restore left to the control thread brings its own application.
    const std::lock_guard<std::mutex> guard(mModeMutex);
    return mRestoreQueued.has_value();
}

bool CQPControl::_NewerApplyWaiting() const noexcept
{
    const uint64_t request = mRequest.load();
    return (request & kApplyBit) != 0 && static_cast<uint32_t>(request & kSequenceMask) != mTakenSequence.load();
}

bool CQPControl::_LoadPreset(int room, bool variant, bool apply)
{
    return _Holding([&] {
        // A newer application will set up every unit again: this one would
        // build what that one replaces. Passed over for a restore that waits, it
        // is asked for again, so that it is not lost should the restore end
        // without one.
        if (apply && mProcessor != nullptr && _ApplySuperseded())
        {
            if (!_NewerApplyWaiting())
                _RequestPreset(room, variant, true);
            return false;
        }
        SQPState work = QPState::s_StateDefault;
        const QPPresets::SPresetLoad load =
            QPPresets::LoadAmbiencePreset(QPBundleFolder(), room, mEngineState.nInputMode, work);
        if (!load.built)
        {
            // No preset: the units a mode change left to this application are
            // made from the state as it stands.
            if (apply && mProcessor != nullptr && mUnitsDeferred)
            {
                mUnitsDeferred = false;
                if (mEngineState.bTapDelayOn != 0)
                    _SetTapDelay(true);
                if (mEngineState.bConvolutionOn != 0)
                    _SetConvolution(true);
            }
            return false;
        }
        QPPresets::TakePresetFields(work, mEngineState);
        mEngineState.bConvolutionVariant = variant ? 1 : 0;
        mEngineState.nRoomIndex = room;
        mStateChanged.store(true);
        if (apply && mProcessor != nullptr)
        {
            bool done = false;
            try
            {
                done = _ApplyPresetToUnits();
            }
            catch (const std::exception&)
            {
                done = true;
            }
            if (!done && !_NewerApplyWaiting())
                _RequestPreset(room, variant, true);
            else
            {
                mUnitsDeferred = false;
                mPresetApplies.fetch_add(1);
            }
        }
        return true;
    });
}

bool CQPControl::_ApplyPresetToUnits()
{
    SQPState& s = mEngineState;
    // One change: the room in force plays on until the units of the new one
    // are built, then one crossfade takes them all over. The units are built
    // first: the settings below then reach the new units, or running units
    // that stay and glide or crossfade to them, and none reaches a unit on
    // its way out, which would step as it fades.
    const CBlockEdit change(mProcessor, IQPControlProcessor::kEditUnits);
    // The rooms and units are what an application builds: not for one that
    // a newer application follows.
    if (_ApplySuperseded())
        return false;
    _RenewTapDelays();
    const bool convolution = s.bConvolutionVariant != 0;
    if (!convolution)
        if (CEffLate* late = _Late();
            late != nullptr && late->ChangesAtOnce(s.nLateRoom, s.fLateXFeedDelayMs, s.fLateLowpassKHz * 1000.0f))
        {
            auto unit = std::make_unique<CEffLate>(mProcessor->GetUnitOwner(), mProcessor->GetSampleRate());
            if (unitsFadeIn(*mProcessor))
                unit->StartWithInputFade();
            _InitLate(unit.get());
            mProcessor->_NewLate(unit.release());
        }
    // The convolutions' gains before their units are set up, which take them
    // as the state then holds them (their groups' followers completed).
    if (convolution)
        for (int g = 0; g < kNumEffectGroups; ++g)
            _SetConvGain(g, s.fConvGainDb[g]);
    _SetVariantUnits(convolution);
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
    if (_ApplySuperseded())
        return false;
    char room[QPState::kZirNameCapacity];
    std::memcpy(room, s.szZirFile, sizeof room);
    _SetConvZirFile(room);
    if (!convolution)
        for (int g = 0; g < kNumEffectGroups; ++g)
            _SetConvGain(g, s.fConvGainDb[g]);
    s.fFrontDelayMs = std::clamp(finiteOr(s.fFrontDelayMs, 0.0f), 0.0f, kMaxSurroundDelayMs);
    s.fBackDelayMs = s.fFrontDelayMs;
    s.fBackGainDb = s.fFrontGainDb;
    {
        const CBlockEdit pl(mProcessor, kProcessorLock);
        for (int which = 0; which < 2; ++which)
            if (CEffDelay* d = mProcessor->GetSurroundDelay(which))
                d->SetDelay(s.fFrontDelayMs, -1);
        mProcessor->SetSurroundGains(factor(s.fFrontGainDb), factor(s.fBackGainDb));
    }
    _SetLRCFrontRear(s.bLRCFrontRear != 0);
    if (CEffTapDelay* centre = _TapDelay(1))
        _InitTapDelay(centre, 1);
    _SetTapDelay(true);
    mStateChanged.store(true);
    // The new room's tail before the blocks take the room.
    _PublishRoomTail();
    return true;
}

bool CQPControl::WaitForPresetThread()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mThreadBusy.load() || mLayoutUnitsPending.load() != 0 || _ModeRequestsWaiting()
           || static_cast<uint32_t>(mRequest.load() & kSequenceMask) != mTakenSequence.load())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return waitForThreadToExit(10000);
}
