#pragma once
// CQPProcessorCore: the processor's core, what the blocks run and the control
// model edits; CQPProcessor (PluginProcessor.h) adds the control model, the
// parameter applier and the host's surface that reaches the model.
//
// The core never calls the control model: the model reaches it through
// CControlLink (IQPControlProcessor), and a call of the model's returns
// without re-entering the model. What the block frame owes the control side
// (an offline block's wait, the applier's gap, the fader link's Volume) are
// the virtual hooks CQPProcessor fills.
//
// It owns every audio buffer of the engine inline (input copies, work and
// effect buffers, scratch), the effect units the blocks play, the fixed
// filters and delays, the routing, the gain ramps and the meters. The DAW's
// audio thread runs processBlock / processBlockBypassed on these buffers with
// the version of the block state it holds (const SBlockState&, passed down):
// the processing chain of the input mode (PluginProcessorChains.cpp) between
// the input copies and the routed outputs. The processor keeps no copy of a
// setting.
//
// Threading:
// - Audio thread: processBlock, processBlockBypassed. They never allocate,
//   never call a lock and never free a unit: the processor lock (CGatedLock)
//   is a gate the block passes with two atomic words. While blocks run in
//   real time the control side does not hold it: the settings the block
//   reads, the effect units included, reach it as one published block
//   state (BlockState.h), beside the few outside routes docs/development.md
//   names (ramps, parameter values, session values, a unit's own slot),
//   taken at the block's start or, for what the user
//   hears switch and for other units, at silence between a fade out and in
//   or with the room crossfade. Only when
//   blocks have stopped or stall does the control side hold the lock; a
//   block that finds it held then is answered with a ramp to silence and
//   counted in getLockMissCount. The units a version drops are freed by the
//   control side once no version the block holds refers to them. While the
//   DAW renders offline (isNonRealtime) a block
//   first waits, bounded, until the control model has installed what it was
//   asked for, so that an offline render hears a new room from its first
//   block on.
// - Message thread: createEditor, the editor's calls, and a 40 ms timer that
//   frees the retired units and forwards editor notifications.
// - Parameters: setParameter stores the value where getParameter reads it at
//   once. A change other than Volume is never applied on a host's thread
//   (hosts move the plug-in between worker threads, so the audio thread
//   cannot be told from another; only the message thread, which runs no
//   block, applies at once): it waits in a lock-free slot
//   and the processor's applier thread applies it through the control model,
//   which may lock, set units and start a preset load, between two blocks
//   while blocks run in real time. Volume only posts a ramp target and is
//   applied at once; an offline block first waits for the applier, so that
//   its result does not depend on timing.
// - Switches: the output envelope (CSwitchFade) fades a room, a mode or Mute
//   out and in; a version of the block state with other units, or that
//   changes what is heard, takes effect at a block that starts silent (room
//   units cross over instead where they can); offline before the first
//   block or stopped, the control
//   thread holds the output at silence around the change (_BeginSwitch /
//   _EndSwitch).
// - Any other thread (DAW, control model): prepareToPlay, setParameter, state,
//   and the processor-side setters the control model drives (modes, routing,
//   units, switches, group weights, surround input). Those edit the block
//   state's copy; they take the processor lock only while no block runs,
//   and free replaced units after releasing it.
// - notifyEditor may be called from any thread, including the audio and IPC
//   threads: it sets bits in an atomic and nothing else.
//
// Thread tags: each member function below carries the threads it may run on,
// for its group or itself:
// - [audio]      the DAW's audio thread, inside a block callback: no
//                allocation, no lock call, no file, no wait.
// - [control]    any thread but the audio thread: the control model's
//                (parameter applier, preset thread), the DAW's and the message
//                thread. May allocate, take the control side's mutexes and
//                wait, bounded.
// - [host]       the DAW's threads outside a block: construction, preparation,
//                layouts, the state chunk (also [control]).
// - [message]    JUCE's message thread only.
// - [connection] the session's connection thread ("LIPC Client AutoConnect").
// - [any]        any thread, the audio thread included: atomics and plain
//                reads only; never allocates or blocks.
// Two tags: it runs on either and tells them apart itself, as its comment
// says ("[audio, control]"), or only as the second allows ("[audio; control
// under the gate]": the reader side of the block state, which a control
// thread runs itself while no block takes it).
//
// Files, by thread (the core's; CQPProcessor's are listed in
// PluginProcessor.h):
// - PluginProcessorBlock.cpp, PluginProcessorChains.cpp,
//   PluginProcessorCrossfade.cpp: the audio callbacks and the room
//   crossfade, audio thread only.
// - PluginProcessorRouting.cpp, PluginProcessorUnits.cpp: what the control
//   model drives (routing, modes, switches; the unit set), control threads.
// - PluginProcessorBlockState.cpp: the block state's holds and publish
//   (control threads) and its take and application (the audio thread).
// - AudioCallbackScope.h: which thread is inside an audio callback.
// - PluginProcessorSession.cpp, FaderLink.cpp: the session role (connection
//   thread, message thread; the send and the fader link on the audio thread).
// - ProcessorCore.cpp: construction, the parameter values, the channel
//   counts, the room's tail, the blocks' clock, the accessors.
// - ControlLink.cpp: the control model's view of the core.
//
// Channel rules for a block of n samples:
// - n above 4096 (the inline buffers' length) is not processed: the input
//   channels come back as they came and the output-only channels are cleared.
// - A silenced block (Mute, sample rate 0 or above 48000 Hz, suspended) is
//   cleared on every channel, whatever its length.
// - Otherwise the inputs are metered and copied with the Volume gain, the
//   chain of the input mode writes its direct outputs, the effect outputs of
//   the output mode are written (or cleared when no effect stage ran), the
//   untouched channels are passed through and every output the layout does
//   not use is silent.

#include "CenterStages.h"
#include "Channels.h"
#include "DelayFixedUnits.h"
#include "EditorNotifications.h"
#include "EffBase.h"
#include "Fades.h"
#include "KivoProcessor.h"
#include "OutputRouting.h"
#include "Parameters.h"
#include "PeakSustainer.h"
#include "PluginLatency.h"
#include "BlockEditKinds.h"
#include "QPControlMapping.h"
#include "SessionSend.h"
#include "HeldOutputs.h"
#include "SwitchFade.h"
#include "BlockState.h"
#include "SignalCrossfade.h"
#include "UnitCrossfade.h"
#include "AudioCallbackScope.h"
#include "lipc/lipc_client.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CEffAdvCenter;
class CQPEditor;

class CQPProcessorCore : public CKivoProcessor, public LIPC::Client
{
public:
    static constexpr int kNumWorkBuffers = 11;    // prepared chain inputs
    static constexpr int kMaxInputCopies = kNumRoutedChannels; // DAW inputs copied (routing maps address 16)
    static constexpr int kNumScratch = 4;         // the 7.1 chain: kept surrounds, folds without an input copy
    static constexpr int kMaxSampleRate = 48000;  // Hz; above it blocks are silenced
    static constexpr int kMessageTimerMs = 40;    // period of the message-thread service
    static constexpr int kMaxLateOutputs = kNumGroupBuffers; // late outputs: group outputs, each once at most
    static constexpr int kCompensationLatency = CFixedUnits::kCompDelaySamples; // advanced centre path
    static constexpr int kOfflineApplyWaitMs = 60000; // an offline block's bound on the parameter applier

    // [host]
    CQPProcessorCore();
    ~CQPProcessorCore() override;

    // --- the host's surface (juce::AudioProcessor) ------------------------------
    // [audio]
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    // [control] Names (strings).
    const juce::String getInputChannelName(int channel) const override;
    const juce::String getOutputChannelName(int channel) const override;
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    // [any]
    bool hasEditor() const override { return true; }
    // A block longer than kMaxBlockSize runs as PieceCount(n) blocks of at
    // most PieceLength(n) samples each (pure).
    static int PieceCount(int n) noexcept;
    static int PieceLength(int n) noexcept;
    bool isInputChannelStereoPair(int) const override { return true; }
    bool isOutputChannelStereoPair(int) const override { return true; }
    // A room rings on after its input stops: silence in gives its tail out.
    bool silenceInProducesSilenceOut() const override { return false; }
    // The room's tail (GetRoomTailSeconds) plus the latency.
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    int getNumPrograms() override { return 0; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}

    // --- parameters (PluginProcessorParameters.cpp) --------------------------------
    // [any]
    int getNumParameters() override { return kNumQPParameters; }
    float getParameterDefaultValue(int index) override;
    float getParameter(int index) override;
    int getParameterNumSteps(int index) override;
    bool getParameterIsContinuous(int index) override;
    bool isParameterAutomatable(int index) const override;
    // [control] Names and texts (strings).
    const juce::String getParameterName(int index) override;
    const juce::String getParameterText(int index) override;
    juce::String getParameterTextForValue(int index, float value) override;
    float getParameterValueForText(int index, const char* text) override;

    // --- the session's surface (LIPC::Client, PluginProcessorSession.cpp) ----------
    // [control] The editor's name field, and a state restore.
    int configSetName(const char* name) override;
    // [control]
    std::string configGetDefaultName() const override;
    // [any]
    int getOfflineParameterCount() const override;
    // [connection] A host change of the state flag word (offline parameter 0)
    // moves Mute (bit 0) and Solo (bit 1) through their parameter objects.
    void offlineParameterChanged(std::queue<std::pair<unsigned, float>> changes, const float* params) override;
    void onLIPCConnectionEstablished() override;
    // The mixer scan, once per pass of the connection thread.
    void onLIPCConnectionTick() override;
    void onLIPCConnectionToBeRemoved() override;
    // [audio] From updateDAWvaluesFromShMem: copies the own slot's DAW values
    // and counts a changed offset, phase or link latency (FaderLink.cpp).
    void updateDAWvaluesCallback(LIPC::SHM_Panner_DAW_Values* values, int state) override;

    // --- what the editor drives and reads -------------------------------------------
    // [control] What the control side decided (the newest published
    // version): the modes, and the routing maps (-1 for none).
    int getInputMode() const { return getDecidedState().inputMode; }
    int getOutputMode() const { return getDecidedState().outputMode; }
    int getCenterMode() const { return getDecidedState().centerMode; }
    int getLabelOutput(int label) const;
    int getInputLabel(int channel) const;
    int getOutputLabel(int channel) const;
    bool isEQOn() const { return getDecidedState().eqOn; }
    // The late reverberation's output list: copies up to 15 entries, returns
    // the count.
    int getLateOutConfig(int* list) const;
    // [control] The developer window's centre gate switch, a setting of the
    // block state.
    void setGateOn(bool on);
    bool isGateOn() const { return _EditingState().gateOn; }
    // [message] The editor's destructor calls this first: the processor
    // forgets it.
    void _EditorClosing(CQPEditor* editor) noexcept;
    // [any]
    CQPEditor* getCurrentEditor() const noexcept { return currentEditor.load(); }
    // [any] Asks for an editor update (bits of EditorNotifications::EUpdate),
    // delivered on the message thread; never blocks.
    void notifyEditor(std::uint8_t flags) noexcept { pendingEditorFlags.fetch_or(flags); }
    // [any] How long the room in force rings (CQPControl::TryGetRoomTail), as
    // the model told it when it set the room up: in whole milliseconds,
    // rounded up.
    double GetRoomTailSeconds() const noexcept { return roomTail.load(std::memory_order_relaxed); }
    // [control] The first 'KBUS' client connected to this one, or an
    // undefined id; moving the connections to another bus and its mixers
    // (the editor's bus choice through the control model, a state restore).
    LIPC::ClientID getBus() const;
    void setBus(const LIPC::ClientID& bus);
    // [message] The editor's HDX Aux switch (AAX only).
    void setInsertedOnHdxAuxTrack(int inserted);
    // [any]
    bool isInsertedOnHdxAuxTrack() const noexcept { return hdxAuxTrack.load(std::memory_order_relaxed) != 0; }
    // [any] The editor's follow-DAW-volume switch (1 on, 0 off).
    void setFollowDAWvolume(int on) noexcept { followDAWvolume.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }
    int getFollowDAWvolume() const noexcept { return followDAWvolume.load(std::memory_order_relaxed); }
    // [any] The clip indicator: set by the first output sample at or above
    // -0.1 dBFS, cleared by the editor.
    bool getClipFlag() const noexcept { return routing.GetClipFlag(); }
    void clearClipFlag() noexcept { routing.ClearClipFlag(); }
    // [any] Meters, fed by the audio thread.
    const PeakSustainer& getInputMeter() const noexcept { return inputMeter; }
    const PeakSustainer& getOutputMeter(int label) const noexcept;
    float getInputPeak(int channel) const noexcept;
    float getOutputPeak(int label) const noexcept;
    // [control] The host and the session as detected (the host flags as the
    // control side set them last).
    bool isHostProTools() const { return _EditingState().host.proTools; }
    bool isHostLogic() const { return _EditingState().host.logic; }
    bool isHostNuendo() const { return _EditingState().host.nuendo; }
    ERoutingHost getRoutingHost() const
    {
        const SBlockHost host = _EditingState().host;
        return RoutingHostFrom(host.proTools, host.nuendo, hostWaveOrder, hostSpeakerOrder);
    }
    bool isAAXWrapper() const noexcept { return aaxWrapper; }
    bool isHostMissing() const noexcept { return hostMissing != 0; }
    int getDawSlot() const noexcept { return dawSlot.load(std::memory_order_relaxed); }
    int getActiveMixerCount() const noexcept { return activeMixerCount.load(std::memory_order_relaxed); }
    int getMixerLatency() const noexcept { return mixerLatency.load(std::memory_order_relaxed); }
    int getFaderLinkFlags() const noexcept { return faderLinkFlags.load(std::memory_order_relaxed); }

    // --- read-only views for diagnostics, benches and tests [any] ----------------------
    const CSwitchFade& getSwitchFade() const noexcept { return switchFade; }
    // [audio; control under the gate] A version published or taken waits to
    // be played, with its units: the reader side's view, read on the thread
    // that runs the blocks (tests: between two blocks).
    bool hasPendingUnits() const noexcept { return _HasPendingUnits() || blockStates.HasFresh(); }
    // Units a take-over replaced still play beside the new ones.
    bool isCrossingUnits() const noexcept { return unitCrossfade.Active(); }
    // Real-time blocks ended within the window.
    bool isPlayingInRealTime() const noexcept { return _RealtimeBlocksRunning(); }
    // What the blocks play now: modes and stages (a stage switched in a unit
    // change waits for its take-over).
    int getPlayingInputMode() const noexcept { return inputMode.load(std::memory_order_relaxed); }
    int getPlayingOutputMode() const noexcept { return outputMode.load(std::memory_order_relaxed); }
    int getPlayingCenterMode() const noexcept { return centerMode.load(std::memory_order_relaxed); }
    bool isTapDelaysPlaying() const noexcept { return blockStates.Playing().stages[0]; }
    bool isConvolutionsPlaying() const noexcept { return blockStates.Playing().stages[1]; }
    bool isLatePlaying() const noexcept { return blockStates.Playing().stages[2]; }
    const CCenterStages& getCenterStages() const noexcept { return centerStages; }
    // The Volume-scaled copy of DAW input channel 0..15 (4096 samples).
    const float* getInputCopy(int channel) const noexcept;
    int getLfeInputChannel() const { return _EditingState().lfeInput; }
    bool isMutedByParameter() const noexcept { return mutedByParameter; }
    int getMovingBlocks() const noexcept { return movingBlocks; }
    int getResetCount() const noexcept { return resetCount.load(); }
    int getTransportRestarts() const noexcept { return transportRestarts.load(); }
    int getLockMissCount() const noexcept { return lockMissCount.load(); }
    // How often a control thread held the processor lock (a block arriving
    // meanwhile misses); while blocks run in real time, changes are published
    // instead.
    unsigned getControlHoldCount() const noexcept { return processorLock.HoldCount(); }
    // [control] Units dropped from the block state's copy that a version
    // the block holds still refers to.
    int getRetiredUnitCount() const;
    // The units the blocks play (the control model reaches the newest ones
    // through the control link).
    CEffBase* getTapDelay(int i) const noexcept;
    CEffBase* getConvolution(int i) const noexcept;
    CEffBase* getLate() const noexcept { return blockStates.Playing().units.late; }
    CEffBase* getAdvCenter() const noexcept { return blockStates.Playing().units.advCenter; }
    CEffBase* getCenterFilter() const noexcept { return blockStates.Playing().units.centerFilter; }
    // The fader link and the session send.
    int getLatencyChangeCount() const noexcept { return latencyChangeCount.load(std::memory_order_relaxed); }
    // The link latency term the last DAW values give (0..8192).
    int getLinkLatencyTerm() const noexcept { return linkLatencyTerm.load(std::memory_order_relaxed); }
    bool isStateLoaded() const noexcept { return stateLoaded; }
    const CSessionSend& getSessionSend() const noexcept { return sessionSend; }
    // The per-block parameters of the last block handed to the session, as
    // sent (after the send ring), and how many blocks were handed.
    CSessionSend::Parameters getLastSentParameters() const noexcept;
    int getSentBlockCount() const noexcept { return sentBlocks.load(std::memory_order_relaxed); }
    // The notifications not yet handed to the editor.
    std::uint8_t getPendingEditorFlags() const noexcept { return pendingEditorFlags.load(); }

protected:
    // The control model's way in (ControlLink.cpp): it reaches this core
    // only, which never calls the model back.
    friend class CControlLink;

    // --- what the control model drives (through the control link) ------------------
    // Each setter edits the block state's copy, published at the end of the
    // hold it is made in (at once outside a hold).

    // [control] The unit set: the units the control model installs go into
    // the block state's copy and are published with it (BlockState.h). Each
    // call takes ownership of the unit(s). A unit replaced or removed before
    // a version held it is deleted at once, else once no version the block
    // holds refers to it (_RetireUnit). An index outside 0..8 deletes the
    // unit. The slots keep units by their base: the chains only need a
    // unit's block call.
    using EUnit = SBlockEditKinds::EUnit;
    void _NewTapDelay(int i, CEffBase* unit);
    void _NewConvolution(int i, CEffBase* unit);
    void _NewLate(CEffBase* unit);
    void _NewAdvCenter(CEffBase* unit, CEffBase* centerFilter);
    void _RemoveUnit(EUnit kind, int i);
    // [control] The newest unit of a slot: the copy's (null: none).
    CEffBase* _Unit(EUnit kind, int i) const;
    // [control] The inputs a centre on its way in runs ahead on: those
    // input mode's own routing gives L and R; -1: the L and R labels' as
    // routed now.
    void _SetCentreInputs(int inputMode);
    // [control] The centre `unit` on its way in takes over once its history
    // has filled (a second of blocks at most): until then its version waits
    // (after _NewAdvCenter).
    void _TakeOverCentreWhenFilled(const CEffAdvCenter* unit);
    // [control] Restarts the inputs of the room units the blocks play and
    // of those the copy holds, under the processor lock while no block runs.
    void _RestartRoomUnitInputs();
    // [control] The one bracket around the control side's edits of the block
    // state (SBlockEditKinds::EEdit flags; CControlLink's BeginEdit and
    // EndEdit): _BeginEdit returns what it opened, _EndEdit closes that.
    // - A gathering (_BeginHold) for every kind but a unit change: the
    //   outermost end publishes the copy; kEditLock keeps blocks away while
    //   none runs in real time.
    // - kEditHeard opens it without the lock only while blocks take the
    //   state (_BlocksTakeState): they fade out on the old version and in on
    //   the new one, the units installed meanwhile with it. Else nothing is
    //   gathered, and with kEditSilence the output is held at silence
    //   (_BeginSwitch) while the caller changes under the lock.
    // - kEditUnits: a change of units the user hears as one (a room of the
    //   other variant): the units installed and removed, the stages switched
    //   and the centre mode set until the outermost such edit ends wait in
    //   the copy while the old sound plays on (the versions published
    //   meanwhile carry the rest); then they are published as one version.
    //   The next block takes them over together and the old units play on
    //   beside them for one crossfade (CUnitCrossfade); with a switch that
    //   needs silence, one fade out takes them over at silence and the next
    //   block fades in.
    unsigned _BeginEdit(unsigned kind);
    void _EndEdit(unsigned opened);
    // [control] A parameter pass's edit, handed over in one call: the ramp
    // targets, then the group weights and the EQ switch as one edit under
    // the processor lock (one version).
    void _TakeParameterEdit(const QPMapping::SParameterEdit& edit);

    // [control] A switch the user hears (modes, routes): _BeginSwitch holds
    // the output envelope at silence and waits, bounded, until a block has
    // ended silent while blocks run in real time; _EndSwitch lets the next
    // block fade in. Not under the processor lock.
    void _BeginSwitch();
    void _EndSwitch() noexcept;
    // [control] The processor lock as control threads take it: while blocks
    // run in real time (and no switch holds the output at silence) the first,
    // outer take waits, bounded, for the end of the block in progress, so
    // that its short work falls between two blocks and no block misses the
    // lock.
    void _LockForControl();
    void _UnlockForControl() noexcept;
    // [control] That wait alone, for the setters that take the lock
    // themselves.
    void _WaitForBlockGap() noexcept;
    // [any] This thread holds the processor lock as a control thread.
    bool _HoldsControlLock() const noexcept;
    // [any] Each wait for the blocks counts on its thread: a caller that must
    // never wait for them (the editor's) can be checked.
    static void _CountBlockWait() noexcept;
    static unsigned _BlockWaitsHere() noexcept;

    // [control] The block state's control side (BlockState.h,
    // PluginProcessorBlockState.cpp): _BeginEdit's gathering. A hold gathers
    // the setters' edits of the control side's copy and publishes it at its
    // outermost end; an edit outside any hold publishes at once (who carries
    // it out while no block takes it: _CarryOutWithoutBlocks). Holds nest;
    // the control mutex keeps them to one thread at a time. mayTakeGate: a processor lock, which keeps blocks
    // away while none runs in real time (the unit slots' setters expect
    // it); a gathering of changes only does not.
    void _BeginHold(bool mayTakeGate);
    void _EndHold();
    // [control] Edits the control side's copy; publishes unless a hold is
    // open.
    template <typename Edit>
    void _EditState(Edit&& edit)
    {
        {
            const std::lock_guard<std::mutex> lock(blockStateMutex);
            edit(blockStates.Editing());
        }
        if (holdDepth == 0)
            _PublishBlockState();
    }
    void _PublishBlockState();
    // [control] Waits, bounded by a fade and two block periods (a second
    // more while a new centre fills), until the blocks play the newest
    // published version (at once while no block takes it). The control
    // thread's, once per change; never a thread that makes the change.
    void _WaitUntilPlayed();
    // [control] The control side's copy with the edits not yet published.
    SBlockState _EditingState() const;
    // [control] What the control side decided: the newest published version.
    SBlockState getDecidedState() const;
    // [control] A surround delay replaced in the copy: freed once no version
    // the reader holds refers to it (under blockStateMutex).
    void _RetireDelay(CEffDelay* delay);
    // [control] A unit dropped from the copy, likewise; false when no
    // published version held it (the caller deletes it). Under
    // blockStateMutex.
    bool _RetireUnit(CEffBase* unit);
    // [control, message] Frees the retired delays, and the units too unless
    // `unitsToo` is false, that no version the block holds refers to.
    void _FreeRetired(bool unitsToo);
    // [message] A version left unapplied when the blocks stopped (the timer).
    void _ApplyStaleBlockState();
    // [control, message] Who carries a version out while no block takes it,
    // one rule: the thread that finds no block taking it carries the newest
    // version out itself, under the gate, through this function and only
    // here. Three threads find so: the one that publishes it while
    // _BlocksTakeState is false (stopped, before the first block offline, a
    // call on the blocks' own thread); the control thread whose wait for a
    // version sees real-time blocks stop or leave it unplayed for 3 s
    // (_WaitUntilPlayed); the message timer once no block has ended for a
    // second (_ApplyStaleBlockState; never offline: a render's next block
    // takes it). `unitsAtOnce` false: other units wait for the next block.
    // `unlessPlaying`: nothing when the blocks play that version already.
    void _CarryOutWithoutBlocks(bool unitsAtOnce, std::uint64_t unlessPlaying = 0);
    // [any] The blocks take what is published: real-time blocks run, or an
    // offline render has played (and this is not its thread).
    bool _BlocksTakeState() const noexcept;

    // [control] Modes: the input mode (0 mono, 1 stereo, 2 5.1, 3 7.1), the
    // output mode (0..6) and the centre mode (0..5; 3..5 run the advanced
    // centre). Values out of range are clamped.
    void _SetModeCopies(int inputMode, int outputMode);
    void _SetInputModeCopy(int inputMode);
    void _SetOutputModeCopy(int outputMode);
    void _SetCenterModeCopy(int centerMode);
    // [control] The session side of an output mode: layout index to offline
    // parameter 32, the layout's channel count as the send count (0 for no
    // layout).
    void _AnnounceOutputLayout(int mode);

    // [control] Routing. The routing of record lives with the control model
    // (IRoutingControl); the core keeps the maps the audio thread reads.
    // Without a control model its own maps are the record (ownRouting).
    // Routes DAW input channel (0..15) to a label (-1 unroutes it); the
    // channel leaves any other label. False for values out of range.
    bool _SetInputRoute(int channel, int label);
    // Routes output channel (0..15) to a label, the same way.
    bool _SetOutputRoute(int channel, int label);
    // Replaces both maps (17 entries each, by label; bounded).
    void _SetRouting(const int* labelToInput, const int* labelToOutput);
    int getLabelInput(int label) const;

    // [control] Effect switches and the equaliser; the getters read what was
    // decided.
    void _SetTapDelaysOn(bool on);
    void _SetConvolutionsOn(bool on);
    void _SetLateOn(bool on);
    void SetEQOn(bool on);
    bool isTapDelaysOn() const { return getDecidedState().stages[0]; }
    bool isConvolutionsOn() const { return getDecidedState().stages[1]; }
    bool isLateOn() const { return getDecidedState().stages[2]; }

    // [control] Per-group weights of the input preparation (group 0..8).
    void _SetCS(int group, float x);
    void _SetMS(int group, float x);
    // [control] The late reverberation's output list: effect buffers 0..14
    // (others are dropped), at most 15. The current late unit keeps its own
    // copy. (The list an input and output mode need:
    // OutputModeTable::LateOutList.)
    void _SetLateOutConfig(const int* list, int count);
    // [control] Surround input: the front (0: L R C) or back (1: Ls Rs)
    // delay, owned from here on (null removes it; a replaced one is deleted
    // after the lock is released), and the gains of the input preparation.
    void _SetSurroundDelay(int which, std::unique_ptr<CEffDelay> delay);
    CEffDelay* getSurroundDelay(int i) const;
    void _SetSurroundGains(float frontToBack, float backToFront);
    float getFrontToBackGain() const { return getDecidedState().frontToBack; }
    float getBackToFrontGain() const { return getDecidedState().backToFront; }
    // [any] The ramps (targets from any thread) and the fixed units (their
    // setters on control threads; they exist from the first prepareToPlay on).
    CProcessorRamps& getRamps() noexcept { return ramps; }
    CFixedUnits& getFixedUnits() noexcept { return fixedUnits; }
    // [control] The engine's own latency (4095 with the advanced centre),
    // given to the latency computation.
    void _SetEngineLatency(int samples);
    // [any]
    int getEngineLatency() const noexcept { return engineLatency.load(std::memory_order_relaxed); }
    // [audio, control] The DAW latency, the send delay and the latency
    // announced to the session (offline parameters 2 and 33) for an engine
    // latency and what the mixers reported (PluginProcessorSession.cpp). On
    // the audio thread it sets the send delay at once and leaves the DAW's
    // latency to the message thread and the offline parameters to a thread
    // that may lock; elsewhere it tells the DAW and the session at once and
    // the next block takes the send delay.
    void _UpdateLatencies(int engineLatencySamples);
    // [control] The host flags the control model detected (the LFE input
    // follows them).
    void _SetHostFlags(bool proTools, bool logic, bool nuendo);
    // [control] The Bass and Treble shelves' gains (dB); the block retunes
    // the shelves (_FollowShelves).
    void _SetShelves(float bassDb, float trebleDb);

    // --- the message thread [message] ----------------------------------------------
    // [message] A new tail is told to the host.
    void _UpdateRoomTail();
    // [any] The tail the model tells as it sets up a room (whole ms, up).
    void _SetRoomTail(double seconds) noexcept;

    // --- the session role (PluginProcessorSession.cpp) ------------------------------
    // [connection] What one mixer scan found, as the tick hands it to the
    // audio thread (the tick's second half; tests give it readings of their
    // own).
    void _TakeMixerScan(const PluginLatency::SMixerScan& scan);
    // [connection] The session is gone: no mixer is active and the fader
    // link is off.
    void _DropMixers() noexcept;
    // [control, connection] Hands on the DAW latency and the session
    // announcement left by `_ComputeLatencies`; `dawToo` (the DAW's too) on
    // the threads that may call the host: the message thread's service,
    // preparation, and a control thread that set a new engine latency; the
    // connection thread's tick passes false.
    void _PublishLatencies(bool dawToo);
    // [connection] The DAW slot as the connection callbacks set it (tests
    // stand in for them).
    void _SetDawSlot(int slot) noexcept { dawSlot.store(slot); }
    // [any]
    int getPulseRequest() const noexcept { return pulseRequest; }
    int getHostLatency() const noexcept { return hostLatency.load(std::memory_order_relaxed); }
    int getHdxAuxTrack() const noexcept { return hdxAuxTrack.load(std::memory_order_relaxed); }

    // --- the fader link (FaderLink.cpp) [audio] ----------------------------------------
    // Evaluates the own slot's DAW value (every fourth check) and lets the
    // Volume follow it; returns the value (callers ignore it).
    float checkDAWparameters();
    // Refreshes the DAW values, runs the check, decides the pulse code and
    // fills send parameters [6] to [10]; `windowBlocks` counts the block when
    // it lies in a calibration pulse window.
    void prepareFaderLink(PeakSustainer* meters, float* params, int& windowBlocks, long& pulseCode, float& level,
                          int& levelState);
    // Writes the DAW output of the block: as processed without a host
    // program, silence without an active link, else the link markers.
    void outputFaderlinkVolumePulses(juce::AudioSampleBuffer& buffer, PeakSustainer* meters, float linkLevel,
                                     int pulseCode, float level, int levelState);

    // --- the block state's reader side (PluginProcessorBlockState.cpp) ---------------
    // [audio] The block at its start takes the newest version, at once where
    // only gliding values differ; what is heard waits as the next version
    // for _TakeNextBlockState at silence.
    void _TakeBlockState() noexcept;
    // [audio; control under the gate] The rest of the reader side.
    void _TakeNextBlockState() noexcept;
    // Takes the newest version and carries it out whole, its units included
    // unless `unitsAtOnce` is false and they differ: then the version waits
    // for the next block, which crosses over to them or takes them at
    // silence.
    void _CarryOutBlockState(bool unitsAtOnce) noexcept;
    void _ApplyBlockState(const SBlockState& to, const SBlockState& from) noexcept;
    // The newest version the block has taken: the next one while it waits,
    // else the one that plays. The settings that are never heard as a switch
    // (the shelves' gains, the gate, the LFE input) come from it.
    const SBlockState& _Newest() const noexcept
    {
        return blockStates.HasNext() ? blockStates.Next() : blockStates.Playing();
    }
    // The Bass and Treble shelves take the gains of `state` where theirs
    // differ (a version with new ones, or shelves made anew by a
    // preparation); they glide there.
    void _FollowShelves(const SBlockState& state) noexcept;
    // The units of the version taken become the ones the blocks play; the
    // ones they replace play on only in a crossfade that begins.
    void _TakeUnits(const SBlockUnits& to) noexcept;

    // [audio] Under the processor lock: the next version takes effect, its
    // units with it, unless its new centre still fills its history.
    void _UpdateEffectProcessors() noexcept;
    // [audio] The next version's new advanced centre (null: none).
    CEffBase* _CentreOnItsWay() const noexcept;
    // [audio] A centre on its way in runs ahead on the inputs.
    void _RunPendingCentre(int n) noexcept;
    // [audio] The centre on its way in still fills its history before it may
    // take over.
    bool _CentreFilling() const noexcept;
    // [audio] Forgets the audio history of the current units and the output
    // meters.
    void Reset() noexcept;
    // [host] Passes the sample rate to the units and ramps that follow it
    // (prepareToPlay).
    void _OnSampleRate();

    // [any] The calling thread runs this processor's blocks in real time.
    bool _OnRealtimeAudioThread() const noexcept;
    // [any] A real-time block ended within the running window and the host
    // has not switched to rendering: the audio thread is running, and a
    // control thread can fit its work between two blocks. False from the
    // moment the host renders offline, before the first offline block has
    // ended: every change of a render is taken as an offline block takes it,
    // whatever time has passed since the last real-time block.
    bool _RealtimeBlocksRunning() const noexcept;
    // How long a call on a host's or the message thread may wait for
    // another thread: a block period while blocks run, else 10 ms.
    std::chrono::microseconds _CallBudget() const noexcept;
    // [audio] How long a block waits for a control thread's hold of the
    // processor lock: an offline block waits it out (bounded), a real-time
    // block never waits.
    int _GatePatienceMs() const noexcept { return isNonRealtime() ? kOfflineApplyWaitMs : 0; }
    // [any] Some real-time block has ended since the processor was made.
    bool _BlocksPlayed() const noexcept { return blockEnds.load(std::memory_order_relaxed) != 0; }
    // [audio] The end of every block: the time of a real-time block's end,
    // and the applier's gap (_BlockEndedForControl).
    void _OnBlockEnd() noexcept;
    // What the block frame owes the control side, which only CQPProcessor
    // has; nothing in a bare core. [audio] A block first asks for the rooms
    // the preparation left to it, and offline waits, bounded, for the
    // changes set before it; every block's end lets a parameter pass
    // waiting for the gap go.
    virtual void _ControlAtBlockStart() {}
    virtual void _BlockEndedForControl() noexcept {}
    // [any] The calling thread is inside one of the processor's audio
    // callbacks.
    static bool _InAudioCallback() noexcept;

    // The processor's own maps as the routing of record, when no control
    // model keeps one.
    class OwnRouting : public IRoutingControl
    {
    public:
        explicit OwnRouting(CQPProcessorCore& owner) : processor(owner) {}
        int GetOutChannel(int h) override;
        void SetOutChannel(int channel, int label) override;
        void SetInChannel(int channel, int label) override;

    private:
        CQPProcessorCore& processor;
    };

    using Block = std::array<float, kMaxBlockSize>;

    // --- the steps of a block (PluginProcessorBlock.cpp) [audio] ---------------------
    // One step of a block; see processBlock for the order.
    void _SwapRamps() noexcept;
    void _WatchTransport() noexcept;
    // A transport restart's fade out reaches silence this many samples into
    // a block of n (0: not within it). The block is split there, so that
    // the restart comes at that silence and the rest fades in at once
    // instead of staying silent to the block's end.
    int _TransportSilenceAt(int n) const noexcept;
    void _ProcessSplitAt(juce::AudioBuffer<float>& buffer, int at);
    // The host block's steps once its transport has been watched.
    void _ProcessWatchedBlock(juce::AudioBuffer<float>& buffer);
    // The effect units and the delays behind them restart for a transport
    // start or jump (see _WatchTransport), their inputs fading in.
    void _RestartForTransport() noexcept;
    // The first block of a render that follows real-time blocks: the effect
    // units restart at its start, without a fade out, and a version waiting
    // for silence is taken.
    void _RestartForRender() noexcept;
    // Restarts the effect units and the surround delays, their inputs fading
    // in (a transport restart, a switch that changes their input).
    void _RestartUnitInputs(const SBlockUnits& units, const std::array<CEffDelay*, 2>& surround) noexcept;
    // At a fade's silence: the transport's restart, then the units waiting.
    void _TakeOverAtSilence() noexcept;
    void _SilenceMeters(bool outputsToo) noexcept;
    void _MeterInputs(const juce::AudioBuffer<float>& buffer, int n) noexcept;
    // The Volume-scaled input copies; the Volume of each sample is kept for
    // _ScaleLfeInPlace, which scales the DAW's LFE input in place (the
    // unbypassed block, under the gate).
    void _CopyInputs(juce::AudioBuffer<float>& buffer, int n) noexcept;
    void _ScaleLfeInPlace(const SBlockState& state, juce::AudioBuffer<float>& buffer, int n) noexcept;
    void _ClearOutputOnlyChannels(juce::AudioBuffer<float>& buffer) noexcept;
    void _BeginRouting(juce::AudioBuffer<float>& buffer) noexcept;
    void _EndRouting() noexcept;
    void _FoldBacksIntoSurrounds(int n) noexcept;
    void _WriteDryOutputs(const SBlockState& state, int n) noexcept;
    bool _UsesDryDelay(const SBlockState& state) const noexcept;
    int _DryDelaySelection(std::array<float*, kMaxInputCopies>& inputs, std::array<float*, kMaxInputCopies>& outputs,
                           bool toOutputs) noexcept;
    void _FeedDryDelay(const SBlockState& state, int n) noexcept;
    int _ProcessChain(const SBlockState& state, int n) noexcept;
    void _WriteOutputs(const SBlockState& state, int n) noexcept;
    void _ResetOutputs(const SBlockState& state, int n) noexcept;
    void _FinishBlock(int n, bool mutedBlock) noexcept;
    // The per-block parameters and the hand-off of the routed channels to
    // the session (PluginProcessorSession.cpp).
    // `inPulseWindow`: sent undelayed.
    void _SendToSession(const float* const* channels, int count, int n, CSessionSend::Parameters& params,
                        bool inPulseWindow) noexcept;
    // The Volume the fader link sets: value and ramp target, the DAW not told.
    // Here the core's own (a bare processor); CQPProcessor hands it to the
    // control model, as an audio-thread Volume change goes.
    virtual void _SetVolumeFromLink(float position) noexcept;
    // [any] The send delay and DAW latency of the current inputs;
    // `audioSide`: also set the delayers and the ring (the block itself, or
    // no block may be running).
    void _ComputeLatencies(bool audioSide) noexcept;
    // [audio]
    // The steps of a bypassed block; see processBlockBypassed for the order.
    void _EnterBypass() noexcept;
    bool _StartBypassedBlock() noexcept;
    void _ProcessInPieces(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed) noexcept;
    bool _TakeBypassedInputs(juce::AudioBuffer<float>& buffer, int n, bool silenced) noexcept;
    void _WriteBypassedOutputs(int n) noexcept;
    void _RaiseBypassedOutputs(juce::AudioBuffer<float>& buffer, int n) noexcept;
    // A version waits to be played (its new centre filled, where it waits for
    // that), under the processor lock.
    bool _HasPendingUnits() const noexcept;
    // Room changes that cross over (PluginProcessorCrossfade.cpp), audio
    // thread under the processor lock. At a block start: units that can
    // cross with the ones playing take over now and the crossfade starts;
    // returns whether anything still waits for the switch fade's silence.
    bool _UnitsWaitingForSilence() noexcept;
    // Nothing waiting needs silence: no layout change, centre unit or restart.
    bool _UnitsCanCross() const noexcept;
    CUnitCrossfade::SUnitSet _UnitSet(const SBlockState& state) const noexcept;
    // The crossfade ends: the version it left is no longer held for it.
    void _EndUnitCrossfade() noexcept;
    // The unit stages of a block while the crossfade runs; as _RunUnitStages.
    int _RunCrossingUnitStages(const SBlockState& state, int n, float* src1, float* src2, float** lateInputs,
                               int lateCount) noexcept;
    // The centre's tap delay (centre mode 2) into `out`, crossing over when
    // its unit changes.
    void _RunCentreTaps(const SBlockState& state, float* const* inputs, float* out, int n) noexcept;
    // [control] Switches a stage (0 tap delays, 1 convolutions, 2 late) in
    // the copy.
    void _SetStage(int index, bool on);
    // [audio]
    // The switch envelope over every routed output of the block.
    void _ApplySwitchFade(int n) noexcept;
    // A block that is silent as a whole: the envelope starts the next one
    // from silence (`fadeIn`) or where it should be.
    void _SilentBlock(bool fadeIn) noexcept;

    // --- the input-mode chains (PluginProcessorChains.cpp) [audio] ---------------
    int _Process_1_In(const SBlockState& state, int n) noexcept;
    int _Process_2_In(const SBlockState& state, int n) noexcept;
    int _Process_5_1_In(const SBlockState& state, int n) noexcept;
    int _Process_7_1_In(const SBlockState& state, int n) noexcept;
    // The 5.1 chain; given folded surrounds (the 7.1 chain) it reads those
    // and leaves the surround outputs to the caller.
    int _Process_5_1_Chain(const SBlockState& state, int n, float* foldedLs, float* foldedRs) noexcept;
    void _PrepareInBufs_2_In(const SBlockState& state, int n) noexcept;
    void _PrepareInBufs_5_In(const SBlockState& state, int n, float* L, float* R, float* C, float* Ls,
                             float* Rs) noexcept;
    // Stages 1 to 6 common to the chains; returns whether an effect stage ran.
    int _RunEffectStages(const SBlockState& state, int n, float* src1, float* src2, float** lateInputs,
                         int lateCount) noexcept;
    void _ProcessConvolutions(const SBlockState& state, int add, int n, float* src1, float* src2) noexcept;
    void _ProcessTapDelays(const SBlockState& state, int add, int n, float* src1, float* src2) noexcept;
    // The same stages with the units given (one per effect group).
    void _ProcessConvolutionsOf(const SBlockState& state, CEffBase* const* units, int add, int n, float* src1,
                                float* src2) noexcept;
    void _ProcessTapDelaysOf(const SBlockState& state, CEffBase* const* units, int add, int n, float* src1,
                             float* src2) noexcept;
    // Convolution, tap delays, mixed centres and late reverberation with the
    // units in force; returns whether an effect stage ran.
    int _RunUnitStages(const SBlockState& state, int n, float* src1, float* src2, float** lateInputs,
                       int lateCount) noexcept;
    void _ProcessMixedCenters(const SBlockState& state, int n) noexcept;
    void _ProcessLate(const SBlockState& state, int add, int n, float** inputs, int count) noexcept;
    void _ShuffleUntouchedChannels(const SBlockState& state, int n) noexcept;
    void _MuteUnusedChannels(const SBlockState& state, int n) noexcept;
    void _ProcessGateAndKivoGain(const SBlockState& state, int n, float* c0, float* c1, float* c2, float* c3,
                                 float* c4) noexcept;
    // The group units' outputs for a stage: the group's effect buffers, the
    // extra centre (T for group 4, HC for group 3) when the output mode has it.
    int _GroupOutputs(const SBlockState& state, int group, int base, float** outputs) const noexcept;
    // Bass then treble shelf from `in` into `out` (in place when equal), or a
    // plain copy while the equaliser is off.
    void _Equalise(const SBlockState& state, float** in, float** out, int channels, int n) noexcept;
    // The advanced centre's group outputs (wb 5 to 8), in place.
    void _EqualiseCentreOutputs(const SBlockState& state, int n) noexcept;
    // The direct centre of centre mode 0, 1 or 2 (stereo input).
    void _ClassicCentre(const SBlockState& state, int mode, float* const* lr, float* const* eqLr, const float* c,
                        float* out, int n) noexcept;
    // The centre mode's part of the centre crossfade comes faded already:
    // the Standard centre's tap delay arrives or leaves with the room crossfade.
    bool _CentreFadedByUnits(int mode) const noexcept;
    // A setting the block takes now crosses over (the output plays).
    bool _SettingsCross() const noexcept;
    bool _GroupHasUnit(const SBlockState& state, int group) const noexcept;
    // A label's output channel, null when it has none (never the shared sink).
    float* _OutOrNull(int label) const noexcept;
    // A label's output channel, or this instance's discard block.
    float* _OutOrDiscard(int label) noexcept;
    void _CheckOver(const float* channel, int n) noexcept;
    // Multiplies `channels` in place by a group ramp, advancing it per sample.
    void _ApplyRamp(CFadeLog& ramp, float** channels, int count, int n) noexcept;
    // out = in x ramp for each pair, advancing the ramp per sample.
    void _CopyWithRamp(CFadeLog& ramp, const float* const* in, float** out, int count, int n) noexcept;
    bool _DelayPathActive(const SBlockState& state) const noexcept;

    // [audio] Channel access for the block in progress (none outside a
    // block).
    bool _ValidInput(int channel) const noexcept;
    const float* _LabelInputCopy(int label) const noexcept;
    float* _OutputChannel(int outputChannel) noexcept;

    // [host] Takes the channel counts and the LFE input from the current
    // layout (the LFE input also from a control thread's routing change).
    void _SyncChannelCounts();
    void _ComputeLfeInput();
    int _LfeInputFor(bool proTools) const;
    // [control] The units of _PutUnits: a slot (kind and group index) and
    // the unit that takes it (null empties it).
    struct SUnitPut
    {
        EUnit kind;
        int index;
        CEffBase* unit;
    };
    void _PutUnits(std::initializer_list<SUnitPut> puts);
    static CEffBase** _UnitSlotOf(SBlockUnits& units, EUnit kind, int i) noexcept;

    // Editor.
    std::atomic<CQPEditor*> currentEditor{nullptr}; // set by createEditor, cleared by the editor
    std::atomic<std::uint8_t> pendingEditorFlags{0}; // notifications not yet delivered
    std::atomic<int> panelIndex{0};                 // editor page index
    std::atomic<int> lastParameterIndex{0};         // repeat filter of setParameter
    std::atomic<float> lastParameterValue{0.0f};
    std::atomic<std::thread::id> audioThread{};     // the thread of the last block
    std::atomic<std::thread::id> restoringThread{}; // gathers a state restore into one switch
    std::atomic<std::thread::id> messageThread{};   // JUCE's message thread, as construction and the timer saw it
    std::atomic<std::int64_t> realtimeBlockEnd{0};  // steady clock (ns) at the end of the last real-time block
    // How recently a block must have ended for blocks to count as running:
    // three prepared block periods, and no less than 150 ms (a host playing
    // 4096-sample blocks leaves 93 ms between them; a loaded machine may
    // hold an audio thread back for 50 to 130 ms).
    std::atomic<std::int64_t> runningWindowNs{150'000'000};
    std::atomic<unsigned> blockEnds{0};             // blocks ended so far (control threads wait for the next)

    // Flags.
    bool stateApplied = false;    // the first prepareToPlay applied the state
    bool stateLoaded = false;     // a DAW state chunk was accepted
    bool constantLatency = false; // design switch for a constant-latency mode; never set
    bool bypassActive = false;    // the last block was bypassed
    // The wrapper, fixed at construction (the host flags the control model
    // may change are the block state's).
    bool aaxWrapper = false;      // loaded through the AAX wrapper
    bool hostWaveOrder = false;   // surround inputs come in the WAV order (LV2)
    bool hostSpeakerOrder = false; // or by the bus's speakers (VST3)

    CQPParameterBlock parameters; // the 15 normalised values

    // The modes the blocks play, told to other threads as the reader
    // carries a version out (the block itself reads its version).
    std::atomic<int> inputMode{1};  // 0 mono, 1 stereo, 2 5.1, 3 7.1
    std::atomic<int> outputMode{4}; // 0..6 (4 is Kivo 13.1)
    std::atomic<int> centerMode{0}; // 0..5; 3..5 run the advanced centre

    // Written by the audio thread only (read by tests' hasPendingUnits).
    std::atomic<const CEffAdvCenter*> centreFillSeen{nullptr}; // the unit centreFillSamples counts for
    std::atomic<int> centreFillSamples{0};                     // samples it has run ahead
    std::atomic<bool> mutedByParameter{true}; // the Mute value as every block reads it; preparation clears it

    CFixedUnits fixedUnits{this}; // filters and delays created by prepareToPlay
    CProcessorRamps ramps;        // group gains, final gain, Volume
    CSwitchFade switchFade;       // output envelope of switches and Mute (audio thread, holds from any)
    CUnitCrossfade unitCrossfade; // a room change crossing from the old units to the new (audio thread)
    // The EQ switched, and the centre mode changed within the Classic and
    // Standard modes (0 to 2), cross from the old signal to the new while
    // the output plays on (audio thread).
    CSignalCrossfade eqCrossfade;
    CSignalCrossfade centreCrossfade;
    int centreFromMode = 0; // the centre mode the centre crossfade leaves
    // The settings the block reads, from the control side to the block.
    CBlockStatePublisher blockStates;
    mutable std::mutex blockStateMutex; // the control side's copy and publishedState, between threads
    SBlockState publishedState;         // the newest version published (control side)
    std::vector<std::pair<CEffDelay*, std::uint64_t>> retiredDelays; // delay, first version without it
    std::vector<std::pair<CEffBase*, std::uint64_t>> retiredUnits;   // unit, first version without it (0: none yet)
    std::atomic<int> unitChanges{0};                                 // unit changes in progress (see _BeginEdit)
    // Holds open, and per open hold (innermost in bit 0) whether it took the
    // gate. Control threads: the control mutex keeps their holds apart, but
    // for a state restore, which the parameter applier's pass may join.
    std::atomic<int> holdDepth{0};
    std::atomic<std::uint64_t> holdGates{0};
    std::atomic<bool> nextStatePending{false};    // the block waits for silence to play the next version
    std::atomic<std::int64_t> anyBlockEnd{0};     // steady clock (ns) at the end of the last block of any kind
    bool switchFadePlaying = false;               // the last block played through the envelope (audio thread)
    CHeldOutputs<kNumRoutedChannels> heldOutputs; // last samples of the last block, for a missed block (audio thread)
    float bypassOutputGain = 1.0f;                // output-only channels of a bypassed block, rising again after a miss
    CCenterStages centerStages;   // group weights, mixed centres, gate and final gain
    COutputRouting routing;       // maps, extra send buffers, writing and clip test
    OwnRouting ownRouting{*this}; // the routing of record without a control model

    // Meters (read by the editor on the message thread).
    PeakSustainer inputMeter;
    std::array<std::atomic<float>, kNumRoutedChannels> inputPeaks{};
    std::array<std::atomic<float>, kNumLabels> outputPeaks{};
    std::array<PeakSustainer, kNumLabels> outputMeters;

    // The DAW buffer of the block in progress (null outside a block).
    juce::AudioBuffer<float>* hostBuffer = nullptr;
    int hostChannels = 0;

    // Latency and link state used by the block frame. The connection thread
    // writes the scan's values, the audio thread picks them up at the next
    // block (latencyChangeCount).
    std::atomic<double> roomTail{0.0};      // see GetRoomTailSeconds
    double toldRoomTail = 0.0;              // the tail the host was last told of (message thread)
    std::atomic<bool> parametersAnnounced{false}; // the first prepareToPlay told the host the values
    // The engine latency the DAW and the session are told (4095 with the
    // advanced centre); the send delay follows the playing version's.
    std::atomic<int> engineLatency{0};
    int preparedBlockSize = 0;              // block size of the last prepareToPlay
    std::atomic<int> hdxAuxTrack{0};        // state key "HdxAuxTrackInsert"; the editor reads it
    std::atomic<int> followDAWvolume{1};    // state key "FollowDAWvolume"; the editor reads and writes it
    int hostMissing = 1;                    // no graph host program installed
    std::atomic<int> dawSlot{-1};           // own session entry + 38, -1 while not registered
    std::atomic<int> activeMixerCount{0};   // connected mixers whose parameter 57 exceeds 0.5
    std::atomic<int> hostLatency{0};        // samples (AAX: mixers' 54 or the settings client)
    std::atomic<int> mixerLatency{0};       // samples, largest parameter 55 of the mixers
    std::atomic<int> latencyChangeCount{1}; // non-zero: the next block recomputes the latencies
    std::atomic<int> pendingDawLatency{-1}; // left by the audio thread for the message thread
    std::atomic<int> pendingAnnouncement{-1}; // session latency left for a thread that may lock
    CSessionSend sessionSend;               // send delayers, buffers and parameter ring
    long long blockTime = 0;                // play position of the block in progress
    int pieceOffset = 0;                    // samples before the piece in progress of a long block
    bool splitForTransport = false;         // the pieces of a block split at a transport restart's silence
    std::atomic<int> sentBlocks{0};         // blocks handed to the session
    std::array<std::atomic<float>, CSessionSend::kParameters> lastSent{}; // last parameters handed
    std::atomic<int> faderLinkFlags{0}; // non-zero while the DAW fader drives the Volume

    // Transport watch.
    int movingBlocks = 0;                           // blocks in a row at a new play position
    juce::AudioPlayHead::PositionInfo lastPosition; // position of the last block
    bool resetPending = false;                      // the transport started or jumped: the units restart at silence
    bool renderRestartPending = false;              // a render follows real-time blocks: the units restart at once
    int pulseRequest = 1;       // pending calibration token
    int lastPulseToken = 1;     // last token seen
    int pulseCount = 0;         // blocks since the own calibration pulse started

    // Fader link (audio thread): the own slot's DAW values as last copied.
    struct SDawValues
    {
        float gain = -2.0f; // no link until the first copy
        std::int32_t sampleOffset = 0;
        std::int32_t blockPhase = 0;
        std::int32_t pulseToken = 1;
        std::int32_t linkLatency = 0;
        std::int32_t linkLatencyActive = 0;
    };
    SDawValues dawValues;
    int dawValuesValid = 0;           // refreshed from the session in this block
    int dawCheckCount = 0;            // the DAW value is evaluated on every fourth check
    std::array<float, 3> meterRing{}; // link level, delayed two blocks with a host latency
    std::array<float, 3> pulseRing{}; // pulse code, likewise
    int faderRingIndex = 0;
    std::atomic<int> linkLatencyTerm{0};   // for the latency computation on any thread
    std::atomic<int> linkLatencyActive{0};
    std::atomic<int> latencyLinkOn{0}; // the link state the latencies were last computed with

    std::atomic<int> resetCount{0};    // Reset() calls
    std::atomic<int> transportRestarts{0}; // _RestartForTransport calls
    std::atomic<int> lockMissCount{0}; // blocks that found the processor lock taken

    // Pointers into the storage below, fixed at construction.
    std::array<float*, kNumEffectBuffers> eb{};          // effect buffers by index
    std::array<float*, kNumWorkBuffers> wb{};            // work buffers by index
    std::array<float*, kMaxInputCopies> copyPointers{};  // input copies by DAW input

    // Audio storage, last so that the members above stay close together.
    alignas(64) std::array<Block, kMaxInputCopies> inputCopies;     // DAW inputs with the Volume
    alignas(64) std::array<Block, kNumWorkBuffers> workBuffers;     // prepared chain inputs
    alignas(64) std::array<Block, kNumEffectBuffers> effectBuffers; // see g_EffChannels
    alignas(64) std::array<Block, kNumScratch> scratchBuffers;      // kept surrounds, missing inputs
    alignas(64) std::array<Block, 5> eqScratch;                     // the shelves, unheard or crossing
    alignas(64) Block centreScratch;                                // the leaving centre mode's output
    Block volumeGains{};       // the Volume of each sample of the block's input copies (audio thread)
    bool volumeRamped = false; // it moved within the block, else volumeGains[0] held throughout
    alignas(64) Block discardBuffer;                                // outputs nobody reads (this instance's sink)
};
