// CQPControl: the setters of the tap-delay, convolution, late-reverberation
// and centre units, the ambience and the panel.
#include "QPControlInternal.h"

using namespace QPControlDetail;

// --- tap-delay setters ------------------------------------------------------------------------------

// Another spread or table moves every tap of a running unit at once: new
// units take over at the change's crossfade, as a preset's do.
void CQPControl::_SetTDSpread(float value)
{
    // The spread goes into the record before _RenewTapDelays runs, and both happen inside the
    // kEditUnits edit opened on the line above, which stays open until this lambda returns.
    _Holding([&] {
        const CBlockEdit change(mProcessor, IQPControlProcessor::kEditUnits);
        mEngineState.fTapSpread = value;
        _RenewTapDelays();
        mStateChanged.store(true);
    });
}

void CQPControl::_SetGlobalDry(float dB)
{
    _Holding([&] {
        // Every group slot that has a tap-delay unit gets factor(dB), and slots without one are
        // skipped. The record keeps the dB value either way.
        for (int i = 0; i < kNumEffectGroups; ++i)
            if (CEffTapDelay* u = _TapDelay(i))
                u->SetGlobalDry(factor(dB));
        mEngineState.fGlobalDryDb = dB;
        mStateChanged.store(true);
    });
}

void CQPControl::_SetGlobalEarly(float dB)
{
    _Holding([&] {
        for (int i = 0; i < kNumEffectGroups; ++i)
            if (CEffTapDelay* u = _TapDelay(i))
                u->SetGlobalEarly(factor(dB));
        mEngineState.fGlobalEarlyDb = dB;
        mStateChanged.store(true);
    });
}

void CQPControl::_SetDry(float dB, int g)
{
    // An out-of-range group returns before _Holding, so neither the record nor mStateChanged
    // changes.
    if (g < 0 || g >= kNumEffectGroups)
        return;
    _Holding([&] {
        auto set = [&](int slot) {
            if (CEffTapDelay* u = _TapDelay(slot))
                u->SetDry(factor(dB));
            // The record is written for each slot that forGroupAndFollowers visits, even one with
            // no tap-delay unit.
            mEngineState.fDryDb[slot] = dB;
        };
        // set runs for g and for each slot that forGroupAndFollowers yields for it under
        // Completion::groups, so each unit and its record entry change together.
        forGroupAndFollowers(g, Completion::groups, set);
        mStateChanged.store(true);
    });
}

void CQPControl::_SetEarly(float dB, int g)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    _Holding([&] {
        auto set = [&](int slot) {
            if (CEffTapDelay* u = _TapDelay(slot))
                u->SetEarly(factor(dB));
            mEngineState.fEarlyDb[slot] = dB;
        };
        forGroupAndFollowers(g, Completion::groups, set);
        mStateChanged.store(true);
    });
}

void CQPControl::_SetTDAmbienceFile(int n)
{
    // A table index outside kMinTapTable..kMaxTapTable is ignored and nothing is renewed.
    if (n < QPState::kMinTapTable || n > QPState::kMaxTapTable)
        return;
    _Holding([&] {
        const CBlockEdit change(mProcessor, IQPControlProcessor::kEditUnits);
        mEngineState.nTapTableIndex = n;
        _RenewTapDelays();
        mStateChanged.store(true);
    });
}

// --- convolution setters ----------------------------------------------------------------------------

void CQPControl::_SetConvZirFile(const char* name)
{
    _Holding([&] {
        char bare[QPState::kZirNameCapacity];
        // The name is copied into a fixed buffer of kZirNameCapacity bytes first, so the check and
        // the stored name both see the same bounded copy.
        copyName(bare, sizeof bare, name);
        // A room name is a file in the bundle's folder; anything that could
        // leave it keeps the room in force.
        if (!QPState::IsBareFileName(bare, sizeof bare))
            return;
        std::memcpy(mEngineState.szZirFile, bare, sizeof bare);
        // mStateChanged is set before any load, so the record names the new file even if a unit's
        // LoadIR fails below.
        mStateChanged.store(true);
        const int layout = _Layout();
        // The loop returns at the first LoadIR that fails, so groups after it keep whatever their
        // units had loaded.
        for (int i = 0; i < kNumEffectGroups; ++i)
            if (CEffConvolution* u = _Convolution(i))
                if (!u->LoadIR(mEngineState.szZirFile, layout))
                    return;
    });
}

void CQPControl::_SetConvGain(int g, float dB)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    _Holding([&] {
        auto set = [&](int slot) {
            // The group's dB goes into the record before the gain is computed. For group 0 dB and
            // global -6 dB, the unit gets factor(0) * factor(-6) * GetBaseGain().
            mEngineState.fConvGainDb[slot] = dB;
            if (CEffConvolution* u = _Convolution(slot))
                u->SetGain(factor(dB) * factor(mEngineState.fGlobalConvDb) * CEffConvolution::GetBaseGain());
        };
        forGroupAndFollowers(g, Completion::groups, set);
        mStateChanged.store(true);
    });
}

void CQPControl::_SetGlobalConv(float dB)
{
    _Holding([&] {
        // The global value is stored first, and each unit then combines it with its own group's
        // fConvGainDb[i]. Either setter therefore yields the same product whichever ran last.
        mEngineState.fGlobalConvDb = dB;
        for (int i = 0; i < kNumEffectGroups; ++i)
            if (CEffConvolution* u = _Convolution(i))
                u->SetGain(factor(dB) * factor(mEngineState.fConvGainDb[i]) * CEffConvolution::GetBaseGain());
        mStateChanged.store(true);
    });
}

// --- late reverberation setters -----------------------------------------------------------------------

void CQPControl::_SetLatePostDelay(int g, float ms)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    _Holding([&] {
        // The late unit is fetched once for all groups. Followers come from Completion::late, not
        // Completion::groups, and the record is written even when no late unit exists.
        CEffLate* late = _Late();
        auto set = [&](int group) {
            if (late != nullptr)
                late->SetPostDelay(group, ms);
            mEngineState.fLatePostDelayMs[group] = ms;
        };
        forGroupAndFollowers(g, Completion::late, set);
        mStateChanged.store(true);
    });
}

void CQPControl::_SetLateGains(int g, float dB)
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    _Holding([&] {
        CEffLate* late = _Late();
        auto set = [&](int group) {
            if (late != nullptr)
                late->SetGain(group, factor(dB));
            mEngineState.fLateGainDb[group] = dB;
        };
        forGroupAndFollowers(g, Completion::late, set);
        mStateChanged.store(true);
    });
}

// Each generated setter calls Call on the late unit if there is one and stores v unchanged, with
// no range check. The lowpass record stays in kHz while the unit gets Hz: 8 becomes 8000.
#define QP_LATE_SETTER(Name, Field, Call)                                                                              \
    void CQPControl::Name(float v)                                                                                     \
    {                                                                                                                  \
        _Holding([&] {                                                                                                 \
            if (CEffLate* late = _Late())                                                                              \
                late->Call;                                                                                            \
            mEngineState.Field = v;                                                                                    \
            mStateChanged.store(true);                                                                                 \
        });                                                                                                            \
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
    _Holding([&] {
        {
            // SetRoom runs under the processor lock in its own scope, and that edit ends before
            // the record and mStateChanged are written.
            const CBlockEdit pl(mProcessor, kProcessorLock);
            if (CEffLate* late = _Late())
                late->SetRoom(room);
        }
        mEngineState.nLateRoom = room;
        mStateChanged.store(true);
    });
}

void CQPControl::_SetGlobalLate(float dB)
{
    _Holding([&] {
        if (CEffLate* late = _Late())
            late->SetMasterGain(factor(dB));
        mEngineState.fGlobalLateDb = dB;
        mStateChanged.store(true);
    });
}

// --- centre stage and surround setters -----------------------------------------------------------------

void CQPControl::_SetMS(float v, int g)
{
    // Both weights share _SetGroupWeight, differing only in the processor setter and the record
    // array passed.
    _SetGroupWeight(v, g, &IQPControlProcessor::SetGroupMS, mEngineState.fGroupMS);
}

void CQPControl::_SetCS(float v, int g)
{
    _SetGroupWeight(v, g, &IQPControlProcessor::SetGroupCS, mEngineState.fGroupCS);
}

void CQPControl::_SetGroupWeight(float v, int g, void (IQPControlProcessor::*toProcessor)(int, float),
                                 float (&record)[kNumEffectGroups])
{
    if (g < 0 || g >= kNumEffectGroups)
        return;
    _Holding([&] {
        // The processor lock spans every group that set visits, so all of their weights land in
        // the one edit opened here.
        const CBlockEdit pl(mProcessor, kProcessorLock);
        auto set = [&](int group) {
            // Without a processor, only the record changes.
            if (mProcessor != nullptr)
                (mProcessor->*toProcessor)(group, v);
            record[group] = v;
        };
        forGroupAndFollowers(g, Completion::groups, set);
        mStateChanged.store(true);
    });
}

void CQPControl::_SetFrontBackDelay(float ms)
{
    _Holding([&] {
        // A non-finite value becomes 0, and the result is clamped to 0..kMaxSurroundDelayMs. For
        // example, -5 becomes 0, and NaN becomes 0.
        ms = std::clamp(finiteOr(ms, 0.0f), 0.0f, kMaxSurroundDelayMs);
        // Front and back always share one value here; they are never set apart.
        mEngineState.fFrontDelayMs = ms;
        mEngineState.fBackDelayMs = ms;
        if (mProcessor != nullptr)
        {
            const CBlockEdit pl(mProcessor, kProcessorLock);
            // which 0 is the front delay and 1 the back. A slot with no delay is skipped, but the
            // record still holds ms.
            for (int which = 0; which < 2; ++which)
                if (CEffDelay* d = mProcessor->GetSurroundDelay(which))
                    d->SetDelay(ms, -1);
        }
        mStateChanged.store(true);
    });
}

void CQPControl::_SetFrontBackGain(float dB)
{
    _Holding([&] {
        mEngineState.fFrontGainDb = dB;
        mEngineState.fBackGainDb = dB;
        if (mProcessor != nullptr)
        {
            const CBlockEdit pl(mProcessor, kProcessorLock);
            // Both surround inputs get the same factor, matching the two equal records above.
            mProcessor->SetSurroundGains(factor(dB), factor(dB));
        }
        mStateChanged.store(true);
    });
}

void CQPControl::_LoadAmbience(int room, bool variant, bool apply)
{
    // A room outside 0..kNumRooms-1 is ignored; otherwise the preset request is passed on
    // unchanged.
    if (room < 0 || room >= QPState::kNumRooms)
        return;
    _RequestPreset(room, variant, apply);
}

// SavedFields includes queued panel requests, so a click still waiting in the queue is already
// returned here.
int CQPControl::GetPanelIndex() const { return SavedFields().panelIndex; }

void CQPControl::SetPanelIndex(int index)
{
    // The index is clamped first. For example, 99 becomes kNumPanels - 1, and -3 becomes 0, so a
    // queued request is bounded too.
    index = std::clamp(index, 0, QPState::kNumPanels - 1);
    std::optional<CControlLock> lock;
    // When _EditorClickWaits returns true, the click is queued as a kPanelKind request and made
    // later. Otherwise lock holds the control lock that _Held uses.
    if (_EditorClickWaits(lock))
    {
        _QueueEditorClick({kPanelKind, index, {}, {}});
        return;
    }
    _Held(*lock, [&] {
        mEngineState.nPanelIndex = index;
        mStateChanged.store(true);
    });
}

void CQPControl::setBus(const char* name)
{
    // The stored name is copied while mBusMutex is held, so the processor call below runs outside
    // the mutex with exactly the name stored.
    char kept[sizeof mBusName] = {};
    {
        const std::lock_guard<std::mutex> guard(mBusMutex);
        copyName(mBusName, sizeof mBusName, name);
        std::memcpy(kept, mBusName, sizeof kept);
    }
    if (mProcessor != nullptr)
        mProcessor->setBus(LIPC::ClientID(kept));
}

juce::String CQPControl::GetBusName() const
{
    const std::lock_guard<std::mutex> guard(mBusMutex);
    // strnlen bounds the length by the buffer size, so a name that fills mBusName without a
    // terminator is still read within it.
    return juce::String::fromUTF8(mBusName, static_cast<int>(strnlen(mBusName, sizeof mBusName)));
}
