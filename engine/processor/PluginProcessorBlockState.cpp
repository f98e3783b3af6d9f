// The block state (BlockState.h): the control side's edits of its copy,
// the holds that publish it whole at their outermost end, and the reader's
// side, which takes a published version and carries it out, its units
// included: the block at its start or, for what is heard and for other
// units, at silence or with the room crossfade; while no block takes it,
// the thread that finds so, under the gate (_CarryOutWithoutBlocks).
#include "ProcessorCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

std::int64_t steadyNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// --- control side -------------------------------------------------------------------------------------

SBlockState CQPProcessorCore::getDecidedState() const
{
    const std::lock_guard<std::mutex> lock(blockStateMutex);
    return publishedState;
}

SBlockState CQPProcessorCore::_EditingState() const
{
    const std::lock_guard<std::mutex> lock(blockStateMutex);
    return blockStates.Editing();
}

bool CQPProcessorCore::_BlocksTakeState() const noexcept
{
    if (_InAudioCallback() || _OnRealtimeAudioThread())
        return false;
    // An offline render that has played takes its changes at a block start
    // too, and fades over to them as in real time.
    return _RealtimeBlocksRunning()
           || (isNonRealtime() && _BlocksPlayed()
               && audioThread.load(std::memory_order_relaxed) != std::this_thread::get_id());
}

void CQPProcessorCore::_BeginHold(bool mayTakeGate)
{
    // While real-time blocks run they take what the hold publishes: the gate
    // stays open. Otherwise a lock keeps blocks away, as the unit slots'
    // setters expect.
    const bool gate =
        mayTakeGate
        && !(_RealtimeBlocksRunning() && !_InAudioCallback() && !_OnRealtimeAudioThread() && !_HoldsControlLock());
    if (gate)
        _LockForControl();
    std::uint64_t gates = holdGates.load();
    while (!holdGates.compare_exchange_weak(gates, (gates << 1) | (gate ? 1u : 0u)))
    {
    }
    ++holdDepth;
}

void CQPProcessorCore::_EndHold()
{
    if (holdDepth.load() <= 0)
        return;
    std::uint64_t gates = holdGates.load();
    while (!holdGates.compare_exchange_weak(gates, gates >> 1))
    {
    }
    const bool gate = (gates & 1u) != 0;
    if (--holdDepth == 0)
        _PublishBlockState();
    if (gate)
        _UnlockForControl();
}

void CQPProcessorCore::_WaitUntilPlayed()
{
    // What the control model builds on the modes (the units of a new
    // layout, a preset applied to them) waits until the blocks play them.
    if (!_BlocksTakeState())
        return;
    _CountBlockWait();
    const std::uint64_t version = getDecidedState().version;
    const auto played = [&] { return blockStates.PlayingVersion() >= version; };
    if (!_RealtimeBlocksRunning())
    {
        // An offline render's blocks may wait for this thread: one fade out
        // and two blocks at most, once per change; a second more while a new
        // centre fills its history first (the blocks' own bound).
        const int rate = std::max(sampleRate, 1);
        const std::int64_t blockNs = 1'000'000'000LL * std::max(blockSize, 1) / rate;
        const std::int64_t fadeNs = 1'000'000'000LL * switchFade.GetFadeSamples() / rate;
        const std::int64_t fillNs = getDecidedState().units.centreToFill != nullptr ? 1'000'000'000LL : 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::nanoseconds(fadeNs + 2 * blockNs + fillNs);
        while (!played() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return;
    }
    // Real-time blocks never wait for this thread: it waits for them as long
    // as they run, however late one comes. Had it gone on after a fade and
    // two blocks, a late block would have played the old layout with units
    // already set up for the new one (a step, on the outputs only one of the
    // layouts has). Should they stop first, or not play it within a bound
    // no switch reaches, the version is carried out here, under the gate, so
    // that nothing built on it comes before it either way.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!played() && _RealtimeBlocksRunning() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!played())
        _CarryOutWithoutBlocks(true, version);
}

unsigned CQPProcessorCore::_BeginEdit(unsigned kind)
{
    using E = SBlockEditKinds;
    if ((kind & E::kEditUnits) != 0)
    {
        unitChanges.fetch_add(1);
        return E::kEditUnits;
    }
    if ((kind & E::kEditHeard) != 0)
    {
        if (_BlocksTakeState())
        {
            // The units installed meanwhile go with the version at its fade:
            // one fade for the whole change.
            _BeginHold(false);
            return E::kEditHeard | E::kEditGathers;
        }
        if ((kind & E::kEditSilence) == 0)
            return 0;
        _BeginSwitch();
        return E::kEditSilence;
    }
    _BeginHold((kind & E::kEditLock) != 0);
    return (kind & E::kEditLock) | E::kEditGathers;
}

void CQPProcessorCore::_EndEdit(unsigned opened)
{
    using E = SBlockEditKinds;
    if ((opened & E::kEditGathers) != 0)
        _EndHold();
    if ((opened & E::kEditSilence) != 0)
        _EndSwitch();
    if ((opened & E::kEditUnits) != 0 && unitChanges.fetch_sub(1) == 1 && holdDepth.load() == 0)
        _PublishBlockState();
}

void CQPProcessorCore::_PublishBlockState()
{
    {
        const std::lock_guard<std::mutex> lock(blockStateMutex);
        // While a unit change runs, its units, and the stage switches and
        // centre mode that go with them, wait in the copy: the rest is
        // published over the newest version's.
        SBlockState next = blockStates.Editing();
        if (unitChanges.load() > 0)
        {
            next.units = publishedState.units;
            next.stages = publishedState.stages;
            next.centerMode = publishedState.centerMode;
        }
        // Nothing changed since the last version: nothing to publish.
        if (next.SameAs(publishedState))
            return;
        blockStates.Publish(next);
        next.version = blockStates.Editing().version;
        publishedState = next;
        // The units retired from the copy that this version no longer holds:
        // it is the first without them.
        for (auto& retired : retiredUnits)
            if (retired.second == 0 && !next.units.Holds(retired.first))
                retired.second = next.version;
    }
    const bool blocksTake = _BlocksTakeState();
    if (!blocksTake)
    {
        // No block runs to take it (inside a block's own call the gate
        // neither locks nor waits). Once the output has played, other units
        // wait for the next block, which crosses over to them or takes them
        // at silence: blocks that only stall (a loaded machine) would else
        // hear them switch at once.
        _CarryOutWithoutBlocks(!switchFadePlaying);
    }
    // A unit's destructor joins its threads: while blocks play, or a
    // switch's hold keeps the output at silence, the units go on the message
    // thread's timer, not on the thread that made the change.
    if (!_InAudioCallback())
        _FreeRetired(!blocksTake && !switchFade.IsHeld());
}

void CQPProcessorCore::_RetireDelay(CEffDelay* delay)
{
    if (delay == nullptr)
        return;
    // A delay never published is nobody's but the copy's.
    if (delay != publishedState.surround[0] && delay != publishedState.surround[1])
    {
        delete delay;
        return;
    }
    retiredDelays.push_back({delay, publishedState.version + 1});
}

bool CQPProcessorCore::_RetireUnit(CEffBase* unit)
{
    if (unit == nullptr)
        return true;
    // A unit never published is nobody's but the copy's.
    if (!publishedState.units.Holds(unit))
        return false;
    // The first version without it is the next one that drops it (not the
    // next one published, while a unit change keeps the units it replaces).
    retiredUnits.push_back({unit, 0});
    return true;
}

namespace {

// Takes the entries whose first version without them is no longer held.
template <typename T>
std::vector<T*> takeFreed(std::vector<std::pair<T*, std::uint64_t>>& retired, std::uint64_t oldest)
{
    std::vector<T*> freed;
    for (auto it = retired.begin(); it != retired.end();)
        if (it->second != 0 && it->second <= oldest)
        {
            freed.push_back(it->first);
            it = retired.erase(it);
        }
        else
            ++it;
    return freed;
}

} // namespace

void CQPProcessorCore::_FreeRetired(bool unitsToo)
{
    std::vector<CEffDelay*> delays;
    std::vector<CEffBase*> units;
    {
        const std::lock_guard<std::mutex> lock(blockStateMutex);
        const std::uint64_t oldest = blockStates.OldestHeld();
        delays = takeFreed(retiredDelays, oldest);
        if (unitsToo)
            units = takeFreed(retiredUnits, oldest);
    }
    for (CEffDelay* d : delays)
        delete d;
    for (CEffBase* u : units)
        delete u;
}

int CQPProcessorCore::getRetiredUnitCount() const
{
    const std::lock_guard<std::mutex> lock(blockStateMutex);
    return static_cast<int>(retiredUnits.size());
}

void CQPProcessorCore::_ApplyStaleBlockState()
{
    // A version published while blocks ran, left when they stopped.
    if (!blockStates.HasFresh() && !nextStatePending.load(std::memory_order_relaxed))
    {
        _FreeRetired(true);
        return;
    }
    const std::int64_t last = anyBlockEnd.load(std::memory_order_relaxed);
    const std::int64_t window = std::max<std::int64_t>(runningWindowNs.load(std::memory_order_relaxed), 1'000'000'000);
    if (last != 0 && steadyNs() - last < window)
        return;
    // A render's next block takes it, however long the host or a wait of the
    // block (a room being built) keeps it: carried out here, units at once,
    // it would land at a block this timer's tick picks, and the block that
    // met the lock held would ramp down.
    if (isNonRealtime())
        return;
    _CarryOutWithoutBlocks(true);
    _FreeRetired(true);
}

void CQPProcessorCore::_CarryOutWithoutBlocks(bool unitsAtOnce, std::uint64_t unlessPlaying)
{
    const CGatedLock::ScopedLock lock(processorLock);
    // The blocks may have come back and played it while this thread waited.
    if (unlessPlaying != 0 && blockStates.PlayingVersion() >= unlessPlaying)
        return;
    _CarryOutBlockState(unitsAtOnce);
}

// --- reader side -----------------------------------------------------------------------------------------

void CQPProcessorCore::_CarryOutBlockState(bool unitsAtOnce) noexcept
{
    blockStates.TakeNewest();
    _FollowShelves(_Newest());
    if (!unitsAtOnce && blockStates.HasNext() && blockStates.Next().UnitsDifferFrom(blockStates.Playing()))
    {
        nextStatePending.store(true, std::memory_order_relaxed);
        return;
    }
    // No block plays beside it: its units take over at once, as at silence.
    _TakeNextBlockState();
}

void CQPProcessorCore::_TakeBlockState() noexcept
{
    const SBlockState* newest = blockStates.TakeNewest();
    // The shelves' gains never wait for silence: they glide.
    _FollowShelves(_Newest());
    if (newest == nullptr)
        return;
    const SBlockState& playing = blockStates.Playing();
    // What is heard waits for silence; other units wait for their take-over
    // (crossing over, or at silence), and the stage switches and centre mode
    // of their version with them (a stage switched off now would cut the
    // units that still play, a Standard centre would play without its tap
    // delay); a centre mode waits for the centre crossfade in progress.
    const bool centreCrossing = newest->centerMode != playing.centerMode && centreCrossfade.Active();
    if (newest->IsHeardFrom(playing) || newest->UnitsDifferFrom(playing) || centreCrossing)
    {
        nextStatePending.store(true, std::memory_order_relaxed);
        return;
    }
    _TakeNextBlockState();
}

void CQPProcessorCore::_TakeNextBlockState() noexcept
{
    if (!blockStates.HasNext())
        return;
    const bool latencyAsked = blockStates.Next().latencyRequests != blockStates.Playing().latencyRequests;
    _ApplyBlockState(blockStates.Next(), blockStates.Playing());
    _TakeUnits(blockStates.Next().units);
    blockStates.Promote();
    nextStatePending.store(false, std::memory_order_relaxed);
    // The send delay goes with the version that plays now.
    if (latencyAsked)
        _UpdateLatencies(blockStates.Playing().engineLatency);
}

void CQPProcessorCore::_FollowShelves(const SBlockState& state) noexcept
{
    const auto follow = [](CEffIIR* shelf, float gainDb) noexcept {
        if (shelf != nullptr && !SBlockState::SameValue(shelf->GetGain(), gainDb))
            shelf->SetGainInBlock(gainDb);
    };
    follow(fixedUnits.bassShelf.get(), state.bassDb);
    follow(fixedUnits.trebleShelf.get(), state.trebleDb);
}

bool CQPProcessorCore::_SettingsCross() const noexcept
{
    // The thread that runs the blocks (in a block, or between two, as a
    // host's automation on the audio thread or an offline render's) plays
    // the crossfade on; another thread carries a version out only while no
    // block runs.
    const bool blockThread =
        _InAudioCallback() || audioThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    return blockThread && switchFadePlaying && switchFade.GetGain() > 0.0f;
}

void CQPProcessorCore::_ApplyBlockState(const SBlockState& to, const SBlockState& from) noexcept
{
    // The block reads the version itself; what is derived from it (the
    // routing's lookup tables, the weights' glides, the crossfades) follows
    // here, and other threads see the modes it plays.
    inputMode.store(to.inputMode);
    outputMode.store(to.outputMode);
    centerMode.store(to.centerMode);
    // Taken while the output plays, the EQ and a Classic or Standard centre
    // mode cross over from the signal that played; at silence they switch.
    const int fade = switchFade.GetFadeSamples();
    if (to.eqOn != from.eqOn)
    {
        if (_SettingsCross())
            eqCrossfade.Start(fade);
        else
            eqCrossfade.Stop();
    }
    if (to.centerMode != from.centerMode)
    {
        centreCrossfade.Stop();
        if (_SettingsCross() && !SBlockState::IsAdvancedCentre(to.centerMode)
            && !SBlockState::IsAdvancedCentre(from.centerMode))
        {
            centreFromMode = from.centerMode;
            centreCrossfade.Start(fade);
        }
    }
    if (to.labelToInput != from.labelToInput || to.labelToOutput != from.labelToOutput)
        routing.SetRouting(to.labelToInput.data(), to.labelToOutput.data());
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        const auto i = static_cast<size_t>(g);
        if (!SBlockState::SameValue(to.cs[i], from.cs[i]) && std::isfinite(to.cs[i]))
            centerStages._SetCS(g, to.cs[i], to.inputMode);
        if (!SBlockState::SameValue(to.ms[i], from.ms[i]) && std::isfinite(to.ms[i]))
            centerStages._SetMS(g, to.ms[i]);
    }
    const unsigned resets = to.ResetsSince(from);
    if (resets != 0)
        SBlockEditKinds::ResetFixedUnitsOf(fixedUnits, resets, _InAudioCallback());
    // The units that played, and the surround delays that come.
    if ((resets & SBlockEditKinds::kUnitInputs) != 0)
        _RestartUnitInputs(from.units, to.surround);
}
