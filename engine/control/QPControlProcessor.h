#pragma once
// IQPControlProcessor: what the control model (CQPControl) needs from its
// processor. The processor's side of it (CControlLink) reaches only the
// processor's core, which never calls the control model back: a call from
// the model returns without re-entering it.
//
// Thread tags, as ProcessorCore.h explains them, on each function: every
// call comes from a thread other than the audio thread ([control]);
// [control; mutex] runs with the control mutex held. "Under the processor
// lock" means the model holds an edit with kEditLock (BeginEdit / EndEdit,
// nesting) around the call.

#include "BlockEditKinds.h"
#include "HostIdentity.h"
#include "OutputRouting.h"
#include "QPControlMapping.h"
#include "lipc/lipc_records_entry.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

class CEffBase;
class CEffDelay;
class CEffAdvCenter;
class CFixedUnits;
class CKivoProcessor;
class CProcessorRamps;

class IQPControlProcessor : public SBlockEditKinds
{
public:
    virtual ~IQPControlProcessor() = default;

    // --- who and where ------------------------------------------------------------
    // [control] The owner given to new units (may be null in tests).
    virtual CKivoProcessor* GetUnitOwner() = 0;
    // [control] The wrapper and host identity.
    virtual HostIdentity GetHostIdentity() = 0;
    // [control] The host application's name.
    virtual juce::String GetHostName() = 0;
    // [control] Rate new units are built for (0 before the first prepare).
    virtual int GetSampleRate() = 0;
    // [control] Block size new units are built for (0 before the first prepare).
    virtual int GetBlockSize() = 0;
    // [control] Blocks run in real time now: a unit built now takes over
    // from another while the user listens.
    virtual bool IsPlayingInRealTime() { return false; }
    // [control] Blocks have been played since the processor was made, in
    // real time or offline, whether they run at this moment or the audio
    // thread is held up for a while: what is built now joins what was heard.
    virtual bool HasPlayed() { return false; }
    // [control] A room asked for now is loaded on the asking thread, inside
    // its pass: offline once blocks have played (the next block waits for
    // the pass, so the render does not depend on when another thread would
    // run), and in a state restore that gathers one switch (its units join
    // that switch's fade).
    virtual bool LoadsRoomsHere() { return false; }
    // [control] The constant-latency design switch (never set in this system).
    virtual bool IsConstantLatency() = 0;
    // [control; mutex] The host flags, a setting of the block state.
    virtual void SetHostFlags(bool proTools, bool logic, bool nuendo) = 0;

    // --- one bracket around edits of the block state --------------------------------
    // Every setter below edits the processor's copy of the block state. An
    // edit opened by BeginEdit gathers them until the outermost one ends,
    // which publishes the copy whole as one version; a setter outside any
    // edit publishes at once. Edits nest (the processor counts them) and
    // the control mutex keeps them to one thread at a time. `kind` is a set
    // of EEdit flags (BlockEditKinds.h).
    // [control; mutex] Opens an edit of `kind`; returns what it opened (0
    // where nothing was: a heard change while no block takes the state), to
    // be given back to EndEdit, which closes exactly that.
    virtual unsigned BeginEdit(unsigned kind) = 0;
    // [control; mutex]
    virtual void EndEdit(unsigned opened) = 0;

    // --- what blocks do with it ----------------------------------------------------------
    // [control] Waits, bounded by a fade and two block periods, until the
    // blocks play what was published last (a preset applied to units builds
    // on the modes they play): the control thread's, once per change, and
    // an offline render's. At once while no block takes what is published.
    virtual void WaitUntilPlayed() {}
    // [control] A state restore left to the control thread has been made
    // (that thread).
    virtual void RestoreMade() {}
    // [control; mutex] The room in force rings this long once its input
    // stops (seconds): told when a change that builds or sets up a room
    // ends, before the blocks take it, so a host asking for the tail gets
    // that room's.
    virtual void SetRoomTail(double /*seconds*/) {}

    // [control] The modes and engine latency of the newest block state: what
    // the blocks play once they take it. A change is the difference between
    // these and what it asks for, never a field the request has written.
    // False where no block state is kept (the model's record stands in).
    struct SDecidedModes
    {
        int inputMode = -1;
        int outputMode = -1;
        int centreMode = -1;
        int engineLatency = 0;
    };
    virtual bool GetDecidedModes(SDecidedModes& /*modes*/) { return false; }

    // [control; mutex] A parameter pass's edit (QPControlMapping.h) in one
    // call: its ramp targets, then its group weights and EQ switch as one
    // edit with the processor lock (one version); QPMapping's SetRampTargets,
    // EditsBlockState and ForEachWeight take it apart. The record and the
    // units' settings stay with the model.
    virtual void TakeParameterEdit(const QPMapping::SParameterEdit& edit) = 0;

    // --- copies and switches: one version of the block state per edit -------------
    // [control; mutex] The input mode of the block state's copy.
    virtual void SetInputModeCopy(int mode) = 0;
    // [control; mutex] The output mode.
    virtual void SetOutputModeCopy(int mode) = 0;
    // [control; mutex] The centre mode.
    virtual void SetCenterModeCopy(int mode) = 0;
    // [control; mutex] The EQ switch.
    virtual void SetEQOn(bool on) = 0;
    // [control; mutex] The Bass and Treble shelves' gains (dB). The
    // processor hands them to its blocks with the rest of its settings; this
    // default sets the fixed shelves at once, under the processor lock.
    virtual void SetShelves(float bassDb, float trebleDb);
    // [control; mutex] The stage switches: tap delays, convolutions, late.
    virtual void SetTapDelaysOn(bool on) = 0;
    // [control; mutex]
    virtual void SetConvolutionsOn(bool on) = 0;
    // [control; mutex]
    virtual void SetLateOn(bool on) = 0;
    // [control; mutex] Both routing maps (17 entries each, label -> channel,
    // -1 none); the processor rebuilds its reverse maps from them.
    virtual void SetRoutingMirrors(const int32_t* labelToInput, const int32_t* labelToOutput) = 0;
    // [control; mutex] The per-group centre/side value of the centre stages.
    virtual void SetGroupCS(int group, float value) = 0;
    // [control; mutex] The per-group mid/side value.
    virtual void SetGroupMS(int group, float value) = 0;
    // [control; mutex] The late reverberation's output buffer list (count
    // entries, rest -1).
    virtual void SetLateOutList(const int* list, int count) = 0;
    // [control; mutex] Surround-input delays: 0 front (3 channels), 1 back
    // (2 channels), the copy's.
    virtual CEffDelay* GetSurroundDelay(int which) = 0;
    // [control; mutex] A replaced or cleared delay is deleted by the processor.
    virtual void SetSurroundDelay(int which, std::unique_ptr<CEffDelay> delay) = 0;
    // [control; mutex] The gains between the front and back surround inputs.
    virtual void SetSurroundGains(float frontGain, float backGain) = 0;
    // [any] The ramps; their targets are set without a lock (Volume's from
    // the audio thread too).
    virtual CProcessorRamps& GetRamps() = 0;
    // [control] The fixed units (shelves, latency delays); their settings
    // change under the processor lock.
    virtual CFixedUnits& GetFixedUnits() = 0;
    // [control; mutex] Clears the history of fixed units (EFixedUnits bits),
    // under the processor lock or within a heard change.
    virtual void ResetFixedUnits(unsigned which) { ResetFixedUnitsOf(GetFixedUnits(), which, false); }

    // --- the unit set: part of the block state, published with it ------------------
    // [control; mutex] The newest unit of a slot, as this side last
    // installed it (the blocks may not play it yet); null for none.
    virtual CEffBase* Unit(EUnit kind, int i = 0) = 0;
    // [control; mutex] Installing: each takes ownership; the unit it
    // replaces is deleted once no version the blocks hold refers to it.
    virtual void _NewTapDelay(int i, CEffBase* unit) = 0;
    // [control; mutex]
    virtual void _NewConvolution(int i, CEffBase* unit) = 0;
    // [control; mutex]
    virtual void _NewLate(CEffBase* unit) = 0;
    // [control; mutex]
    virtual void _NewAdvCenter(CEffBase* unit, CEffBase* centerFilter) = 0;
    // [control; mutex] The inputs a pending advanced centre runs ahead on:
    // those that input mode's own routing gives L and R (a mode switch that
    // brings the centre in); -1: those of the L and R labels as routed now.
    virtual void SetPendingCentreInputs(int inputMode) = 0;
    // [control; mutex] The pending advanced centre `unit`, installed in a
    // switch the blocks make, takes over (and the switch with it) only once
    // its history has filled: the old mode sounds on meanwhile, and the
    // caller need not wait.
    virtual void TakeOverCentreWhenFilled(const CEffAdvCenter* /*unit*/) {}
    // [control; mutex] Empties a slot; its unit goes as a replaced one does.
    virtual void _RemoveUnit(EUnit kind, int i = 0) = 0;
    // [control; mutex] Restarts the inputs of the room units (tap delays,
    // convolutions, late reverberation), the newest and those the blocks
    // play, while no block runs (under the processor lock).
    virtual void RestartRoomUnitInputs() = 0;

    // --- the processor's own side of a change --------------------------------------------
    // [control] The session hears the layout of an output mode: `asked`, a
    // mode still to be made (CQPControl::GetRequestedModes), else the one
    // decided (-1).
    virtual void AnnounceOutputLayout(int asked) = 0;
    // [control; mutex] What the default routing of an input mode follows:
    // the DAW's input count and the host's channel order.
    struct SRoutingFrame
    {
        int numInputs = 0;
        ERoutingHost host = ERoutingHost::Other;
    };
    virtual SRoutingFrame GetRoutingFrame() = 0;
    // [control; mutex] The engine latency the modes need: into the block
    // state's copy, and at once to the host and the session.
    virtual void SetEngineLatency(int engineLatency) = 0;
    // [control] Tells the host its display changed (names, routing).
    virtual void updateHostDisplay() = 0;
    // [control] LIPC offline parameter 0 (Mute bit 0, Solo bit 1).
    virtual float GetOfflineParameter(int index) = 0;
    // [control]
    virtual void SetOfflineParameter(int index, float value) = 0;
    // [message] The editor's bus choice.
    virtual void setBus(const LIPC::ClientID& bus) = 0;
    // [host] LIPC configuration edit around a legacy state restore.
    virtual void configBeginEdit() = 0;
    // [host]
    virtual void configEndEdit() = 0;
    // [host]
    virtual void configSetName(const char* name) = 0;
    // [host]
    virtual void configSetClientID(const char* id) = 0;
};
