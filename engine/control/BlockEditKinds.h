#pragma once
// The words the control model and the processor share for an edit of the
// block state: the kinds of edit, the fixed units a change clears and the
// unit slots. IQPControlProcessor (QPControlProcessor.h) takes them over;
// the processor's side reads them here, without the control model.

class CFixedUnits;

struct SBlockEditKinds
{
    // The kinds of IQPControlProcessor::BeginEdit, a set of these flags:
    enum EEdit : unsigned
    {
        // No flag: changes only (a parameter pass), which never keep blocks
        // away; the block takes them at its start, with a fade only where
        // they change what is heard.
        kEditChanges = 0,
        // The processor lock: while no block runs in real time, blocks are
        // kept away until the edit ends (the unit slots' setters expect it).
        kEditLock = 1u << 0,
        // A switch the user hears (modes, routes), made by the blocks while
        // they play: they fade out on the old version and in on the new
        // one, the units installed meanwhile with it; the call returns
        // without waiting for them. Opened only while blocks take the state.
        kEditHeard = 1u << 1,
        // With kEditHeard: where no block takes it, the output is held at
        // silence for the edit instead (it may wait, bounded, for the audio
        // thread to fade out); taken before the processor lock.
        kEditSilence = 1u << 2,
        // A change of units heard as one (see CQPProcessorCore::_BeginEdit):
        // the old units play on until the outermost such edit ends, then one
        // crossfade takes the new ones over together. Opens no gathering.
        kEditUnits = 1u << 3,
        // Returned: a gathering was opened (the outermost one publishes).
        kEditGathers = 1u << 4,
    };

    // The history of fixed units a change clears (IQPControlProcessor::
    // ResetFixedUnits), under the processor lock or within a heard change.
    enum EFixedUnits : unsigned
    {
        kFixedShelves = 1u << 0,       // Bass and Treble
        kFixedTopDelay = 1u << 1,      // T
        kFixedRearCentres = 1u << 2,   // HCs and Cs
        kFixedLatencyDelays = 1u << 3, // the compensation delays of the advanced centre
        kUnitInputs = 1u << 4,         // effect units, surround and centre delays restart (RestartInput)
        kFadeCleared = 1u << 5,        // the top and rear-centre delays cleared here fade their input in
    };
    // [audio, control] Clears them: the audio thread at once; another thread
    // asks the delays to clear at their next block (the filters only while
    // no block runs).
    static void ResetFixedUnitsOf(CFixedUnits& fixed, unsigned which, bool audioThread) noexcept;

    // The unit slots of the block state.
    enum class EUnit
    {
        tapDelay,    // one per effect group (i)
        convolution, // one per effect group (i)
        late,
        advCenter,
        centerFilter,
    };
};
