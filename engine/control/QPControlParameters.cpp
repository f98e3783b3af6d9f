// CQPControl: the parameter pass. Any thread marks a value (SetParameter,
// SetParameters; Volume's ramp target at once, lock-free); the pass runs now
// when the control mutex is free, else its holder makes it as it ends its
// hold (_HolderEnds); one block-state edit per pass (QPControlMapping.h gives
// each value's edit).
#include "QPControlInternal.h"

using namespace QPControlDetail;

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
    if (!ParametersWaitForRestore())
        _HoldingIfFree([] {});
}

void CQPControl::_HolderStarts(const CControlLock& lock)
{
    // The outermost holder starts from the newest parameter values, so what
    // it reads and builds on is current.
    if (!lock.Outermost())
        return;
    try
    {
        _ApplyMarkedParameters();
    }
    catch (...)
    {
    }
}

void CQPControl::_HolderEnds(CControlLock& lock)
{
    if (!lock.Outermost())
        return;
    // Apply what others marked while the mutex was held: their passes found
    // it taken and left the values to this holder. A change marked after
    // the last pass, by a thread that found the mutex taken, is taken up
    // again unless another holder will do it.
    for (;;)
    {
        try
        {
            _ApplyMarkedParameters();
        }
        catch (...)
        {
        }
        try
        {
            _PublishEditorView();
            _PublishRoomTail();
        }
        catch (...)
        {
        }
        lock.Unlock();
        // Volume, marked anew on every block by automation, waits for the
        // next holder: it alone never keeps this one applying.
        if (!mStateApplied.load() || (mMarkedParameters.load() & ~(1u << QPParams::kVolume)) == 0
            || ParametersWaitForRestore())
            return;
        if (!lock.TryRelock())
            return;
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
    // Values the mapping gives an edit for go over as one edit, in one call
    // (TakeParameterEdit), which is one version.
    bool mappedOnly = mProcessor != nullptr;
    for (int i = 0; i < kNumParameters; ++i)
        if ((bits & (1u << i)) != 0 && !QPMapping::Maps(i))
            mappedOnly = false;
    if (mappedOnly)
    {
        QPMapping::SParameterEdit all;
        for (int i = 0; bits != 0 && i < kNumParameters; ++i, bits >>= 1)
            if ((bits & 1u) != 0)
            {
                const float x = mParams[static_cast<size_t>(i)].load();
                mEngineState.fParams[i] = x;
                QPMapping::Merge(all, QPMapping::MapParameter(mEngineState, i, x));
                mEngineState = all.record;
            }
        _ApplyEdit(all);
        return;
    }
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
    default: _ApplyEdit(QPMapping::MapParameter(mEngineState, index, x)); break;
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
        mProcessor->TakeParameterEdit(edit);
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
    if (edit.lateCS)
        if (CEffLate* late = _Late())
            late->SetCS(s.fLateCS);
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
