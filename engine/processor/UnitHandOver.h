#pragma once
// CUnitHandOver: how an effect unit passes from the thread that built it to
// the audio thread, and how the unit it replaces leaves again.
//
// Three threads, one entry point each:
// - Control thread (the control model, a test): HandOver puts a new unit into
//   a pending slot while no block takes units over (the caller's unit
//   change). A unit still waiting there is replaced and deleted.
// - Audio thread, inside the processor lock's gate: Promote makes the
//   pending unit current. The unit it replaces joins the deletion list, which
//   neither allocates nor waits; a full list keeps everything as it was until
//   a later block.
// - Message thread (the processor's timer): DeleteRetired deletes what the
//   audio thread retired.
//
// The slots themselves stay with the processor; this class holds the
// deletion list it works with. Whether the calling thread is inside
// an audio callback (ScopedAudioCallback) decides where Retire sends a unit.

#include "DeletionList.h"
#include "EffBase.h"

#include <juce_core/juce_core.h>

class CUnitHandOver
{
public:
    static constexpr int kCapacity = 64; // units retired between two timer passes
    using RetiredUnits = CDeletionList<CEffBase, kCapacity>;

    explicit CUnitHandOver(RetiredUnits& retired) noexcept : _retired(retired) {}
    CUnitHandOver(const CUnitHandOver&) = delete;
    CUnitHandOver& operator=(const CUnitHandOver&) = delete;

    // Control thread: `unit` (owned from here on) waits in `pending` for the
    // next block. The caller keeps blocks from promoting meanwhile, so the
    // two-slot form has a block promote both new units or neither.
    void HandOver(CEffBase*& pending, CEffBase* unit);
    void HandOver(CEffBase*& pendingA, CEffBase* unitA, CEffBase*& pendingB, CEffBase* unitB);

    // Audio thread, inside the processor lock's gate: the pending unit becomes
    // current. False when the current unit could not be retired (the list is
    // full); both slots then stay as they were.
    bool Promote(CEffBase*& current, CEffBase*& pending) noexcept;

    // Message thread (any thread but the audio thread): deletes the retired
    // units, all of them or one; returns how many.
    int DeleteRetired(bool all);

    // Retires a unit: inside an audio callback it joins the deletion list
    // (false when the list is full; the caller keeps the unit), elsewhere it
    // is deleted at once. Null is accepted.
    bool Retire(CEffBase* unit);

    // Whether `count` more units fit into the deletion list now.
    bool HasRoomFor(int count) const noexcept
    {
        return _retired.size() + count <= static_cast<int>(_retired.capacity());
    }

    // Marks the calling thread as inside one of the processor's audio
    // callbacks for the scope's life; nested scopes restore the outer state.
    class ScopedAudioCallback
    {
    public:
        ScopedAudioCallback() noexcept;
        ~ScopedAudioCallback();
        ScopedAudioCallback(const ScopedAudioCallback&) = delete;
        ScopedAudioCallback& operator=(const ScopedAudioCallback&) = delete;

    private:
        bool _previous;
    };

    // The calling thread is inside a ScopedAudioCallback.
    static bool InAudioCallback() noexcept;

private:
    RetiredUnits& _retired;       // units the audio thread retired
};
