#pragma once
// CQPControl: the parameter and state model of one plug-in instance, and the
// only place that creates effect units.
//
// It keeps the live engine state record (QPState.h), turns the 15 DAW
// parameters into gain-ramp targets and unit settings, switches the input,
// output and centre modes, keeps the routing maps, builds, re-initialises and
// removes the effect units and hands new ones to the processor's pending
// slots, and loads ambience presets on its own one-shot thread
// ("CQPControl Thread", cut to the platform's 15 characters).
//
// The processor is reached only through IQPControlProcessor, so the model can
// be driven by a stand-in in tests; CQPProcessor's implementation forwards to
// its members.
//
// Threading:
// - The control mutex (recursive) serialises everything that reads or writes
//   the state record or touches units: the mode, routing and unit
//   operations, ApplyState, the state chunk and the preset thread hold it for
//   their whole work. Lock order: the control mutex first, then the processor
//   lock; the processor never calls into the model while it holds its lock.
// - SetParameter never waits for the control mutex. It stores the value (an
//   atomic that GetParameter reads) and marks it; Volume sets its ramp
//   target at once and takes no lock at all (the fader link calls it on the
//   audio thread); Mute and Solo set their bit of the session's client
//   flags at once, before the state is applied too (the LIPC client guards
//   its offline parameters). Any other index is then applied under the
//   control mutex when that is free; when another thread holds it (a preset
//   load, a mode change), that thread applies the newest value of every
//   marked parameter as it ends its hold (_HolderEnds, an explicit call of
//   _Holding's: the lock itself only locks and unlocks): no change is lost
//   and none waits behind a preset load. Volume's record value follows with the
//   next holder and never keeps one applying: automation sets it on every
//   block. Wrappers that deliver parameters on their audio thread never get
//   here from it in real time: the processor hands every index but Volume
//   to its parameter-applier thread, which calls in with all it has taken
//   (SetParameters): one pass for a block's worth of changes.
// - Units are only installed and removed under the control mutex, so a unit
//   the model reaches there (the pending one of a slot, else the current
//   one) stays alive while it is being set; the processor lock guards the
//   slot reads and every change of processor members.
// - A mode change never waits behind a build while blocks play in real
//   time: one that builds units or finds the control mutex held goes to the
//   control thread as a request (the mode mutex guards them), which makes
//   the requests in order before any other work of its own. A state
//   restored while blocks play in real time goes there whole, before them.
// - The state chunk is written from the model as its mutex was last let go,
//   with the restore and the mode changes still to be made on top: a save
//   never waits for a build.
// - A preset request (room, variant, apply) is one atomic word with a
//   sequence number; the preset thread runs until it has seen the newest
//   sequence, and a request that arrives while it is ending starts it again.
//
// Everything read from outside (presets, state chunks, editor and DAW
// values) is bounded before it selects a table entry, a slot or a channel.
//
// Thread tags, as ProcessorCore.h explains them ([audio], [control],
// [host], [message], [any]), on each function; [control; mutex] runs with
// the control mutex held (the caller's hold), [control; takes the mutex]
// holds it itself (_Holding), [preset] on "CQPControl Thread" only. Files by thread: QPControlMapping.cpp
// (single-threaded, no processor), QPControlParameters.cpp (the parameter
// pass: any thread marks, the mutex's holder applies), QPControlThread.cpp
// (the control thread), QPControl.cpp, QPControlModes.cpp,
// QPControlSetters.cpp, QPControlUnits.cpp, QPControlState.cpp ([control]).

#include "Channels.h"
#include "HostIdentity.h"
#include "OutputRouting.h"
#include "QPControlMapping.h"
#include "QPControlProcessor.h"
#include "QPState.h"
#include "QPStateChunk.h"
#include "lipc/lipc_records_entry.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CEffBase;
class CEffDelay;
class CEffTapDelay;
class CEffConvolution;
class CEffLate;
class CEffAdvCenter;
class CEffIIR;
class CFixedUnits;
class CKivoProcessor;
class CProcessorRamps;

class CQPControl : public juce::Thread, public IRoutingControl
{
public:
    using _SQPState = SQPState;

    static constexpr int kNumParameters = QPParams::kNumParameters;
    static constexpr int kMaxLateOutputs = kNumGroupBuffers;   // late outputs: group outputs, each once at most
    static constexpr int kMaxChannel = kNumRoutedChannels - 1; // routing channels 0..15
    static constexpr float kMaxSurroundDelayMs = 50.0f;

    // Centre gain, mono and centre-to-L/R in dB for centre modes 3, 4, 5.
    static const float s_Centermodes[3][3];
    // DAW channel per label (L, R, C, LFE, Ls, Rs, Lb, Rb) of the C24 order.
    static const int scPresetRtC24_5_1[6];
    static const int scPresetRtC24_7_1[8];

    // [host] Construction and destruction, on any thread a host frees it on.
    CQPControl();
    // Stops the preset thread (waits for a load in progress) before anything
    // else goes.
    ~CQPControl() override;

    CQPControl(const CQPControl&) = delete;
    CQPControl& operator=(const CQPControl&) = delete;

    // --- life and link -----------------------------------------------------------
    // [host; takes the mutex] Links the model to its processor (once, from the processor's
    // constructor): host flags, default state and parameters, and a preset
    // load of the default room that is not applied to units.
    void SetProcessor(IQPControlProcessor* processor);
    // [host, control; takes the mutex] First prepareToPlay (and a state
    // restore once prepared, on the restoring or the control thread): modes,
    // routing, units, surround input, then every parameter value the DAW set
    // before, and a preset load that is applied.
    void ApplyState();
    // [host; takes the mutex] The same where a restore is likely to follow
    // at once (an LV2 host
    // restores an instance right after making it, which prepares it): the
    // preset application that builds the rooms waits for the first block
    // (StartDeferredPreset), so the default room is not built only to be
    // replaced. Any application asked for before then (a restore's, a mode
    // change's) takes its place.
    void ApplyStateDeferringPreset();
    // [any] Lock-free: an application waits for StartDeferredPreset.
    bool HasDeferredPreset() const noexcept { return mPresetDeferred.load(std::memory_order_acquire); }
    // [control; takes the mutex; audio offline] Asks for the application
    // that waits: the parameter applier, or an offline render's first block.
    void StartDeferredPreset();
    // [any]
    bool IsStateApplied() const noexcept { return mStateApplied.load(); }
    // [host; takes the mutex] Every prepareToPlay after the fixed units were
    // (re)configured: the Bass
    // and Treble shelves get the parameters' gains back.
    void ApplyShelves();
    // [control; tries the mutex] How long the room in force rings once its
    // input stops, in seconds: the
    // late reverberation down to -90 dB (as its impulse response, rendered
    // once per setting, rings: see _LateRingSeconds) or the convolution
    // rooms' responses, whichever play. False, nothing set, while another
    // thread holds the model: the message thread asks, and never waits.
    bool TryGetRoomTail(double& seconds);

    // --- parameters ----------------------------------------------------------------
    // [control] The table's names and texts (juce::String allocates).
    static juce::String GetParameterName(int index);
    // [any] Lock-free.
    float GetParameter(int index) const noexcept;
    // [any] The table's defaults and steps.
    static float GetParameterDefaultValue(int index) noexcept;
    static int GetParameterNumSteps(int index) noexcept;
    // [control] Texts of a value and back (tests, the editor's fields).
    juce::String GetParameterText(int index) const;
    static juce::String GetParameterTextForValue(int index, float value);
    static float GetParameterValueForText(int index, const char* text) noexcept;
    static juce::String _FloatDot1(float v);
    static juce::String _FloatDot2(float v);
    // [control; tries the mutex; Volume also audio] Stores the value and
    // drives the engine (see the threading notes). An index outside 0..14
    // and a NaN are ignored. Never waits. Volume only sets its ramp target
    // (the fader link calls it so on the audio thread).
    void SetParameter(int index, float x);
    // [control; tries the mutex] The same for the parameters whose bit is set in `mask` (values indexed
    // by parameter), applied in one pass: a block's worth of automation
    // reaches the engine as one change. Control threads (the parameter
    // applier, the message thread); never waits for the control mutex.
    void SetParameters(std::uint32_t mask, const float* values);
    // Waits, at most timeoutMs, until every value marked so far (Volume,
    // whose target is set at once, aside) has been applied: a pass that
    // found the control mutex held left its values to the holder, which
    // applies them as it lets go. False on the timeout. An offline block
    // waits here, so that a change lands at the block it came before and
    // not at one the holder's timing picks.
    // [control; audio offline, bounded]
    bool WaitUntilParametersApplied(int timeoutMs) const;

    // [any] Gain rule: 10^(dB/20), 0 at -300 dB and below; and back (-300 for 0).
    static float dBToFac(float dB) noexcept;
    static float FacTodB(float factor) noexcept;

    // --- engine setters ------------------------------------------------------------
    // [control; mutex] The gains the parameters drive, under the caller's hold.
    float _CalcEffGain(int g);
    void _SetKivoGain(float dB);
    void _SetTone(float x);
    void _SetDepth(float x);
    // [control; takes the mutex] The rest of the setters: the parameter
    // pass (nested in its hold) and the developer window (message thread).
    void SetEQOn(bool on);
    void _SetTrim(int g, float dB);
    void _SetEffGain(int g, float dB);
    void _SetHeight(float dB);
    void _SetFrontRear(float dB);
    void _SetOutGain(float dB);
    void _SetBass(float dB);
    void _SetTreble(float dB);
    void _SetLRCFrontRear(bool on);
    void _SetLRCStrength(bool on);
    void _SetTDSpread(float value);
    void _SetGlobalDry(float dB);
    void _SetGlobalEarly(float dB);
    void _SetDry(float dB, int g);
    void _SetEarly(float dB, int g);
    void _SetTDAmbienceFile(int n);
    void _SetConvZirFile(const char* name);
    void _SetConvGain(int g, float dB);
    void _SetGlobalConv(float dB);
    void _SetLatePostDelay(int g, float ms);
    void _SetLateGains(int g, float dB);
    void _SetLateRT60(float v);
    void _SetLateRTLowFac(float v);
    void _SetLateRTHiFac(float v);
    void _SetLateLowpass(float kHz);
    void _SetLatePreDelay(float ms);
    void _SetLateXFeedDelay(float ms);
    void _SetLateMS(float v);
    void _SetLateCS(float v);
    void _SetLateFB(float v);
    void _SetLateRoom(int room);
    void _SetGlobalLate(float dB);
    void _SetMS(float v, int g);
    void _SetCS(float v, int g);
    void _SetFrontBackDelay(float ms);
    void _SetFrontBackGain(float dB);
    // [control] Asks the preset thread for a room (tests).
    void _LoadAmbience(int room, bool variant, bool apply);
    // [any but audio] The page the state saves (a click still to be made
    // counts). Never waits for the control mutex: the editor asks as it opens.
    int GetPanelIndex() const;
    // [message; takes the mutex, or queued for the control thread] The
    // editor's page click, as a routing click goes.
    void SetPanelIndex(int index);
    // [message] The editor's bus choice (at most 256 bytes of the name are kept).
    // The name has a mutex of its own, held for a copy: neither call waits
    // for the control mutex.
    void setBus(const char* name);
    juce::String GetBusName() const;

    // --- modes -----------------------------------------------------------------------
    // [control; takes the mutex] The message thread (the editor), host
    // threads, the control thread. While
    // blocks play in real time, a change that builds units (a new advanced
    // centre, tap delays, rooms) or finds the control mutex held is recorded
    // and made by the control thread, in the order the changes were asked
    // for; the caller returns at once. A newer request of one kind replaces
    // the one still waiting, so no stale build is made. Otherwise (offline,
    // before blocks run, within a state application) the change is made on
    // the calling thread.
    void SetInputMode(int m);
    void SetOutputMode(int m);
    void SetCenterMode(int m);
    // [control; takes the mutex] The editor's, the state's and the control
    // thread's output mode:
    // SetOutputMode, then the session hears the layout the engine is to run
    // (a change left to the control thread is the layout it will run).
    void SetOutputModeAndAnnounce(int m);
    // [control] The newest mode of each kind asked for and not made yet (-1: none),
    // by a mode change or by a restore left to the control thread: what the
    // editor shows and the state chunk saves meanwhile. Any thread but the
    // audio thread; never waits for the control mutex.
    struct SModeRequests
    {
        int input = -1;
        int output = -1;
        int centre = -1;
    };
    SModeRequests GetRequestedModes() const;
    // [any] The modes the state saves: the model's, with what is still to be made
    // on top. Never waits for the control mutex (the editor reads them
    // before the state is applied, while the default room loads).
    struct SModes
    {
        int input = 0;
        int output = 0;
        int centre = 0;
    };
    SModes GetSavedModes() const;
    // [host; takes the mutex] The DAW's channel counts, at every
    // preparation and layout change: the host's routing presets and flags
    // before the state is applied, and the input mode they call for.
    void UpdateNumInOut(int inputs, int outputs, bool setMode);
    // [host; takes the mutex] The DAW channel counts last given to UpdateNumInOut (0 before), which
    // the routing presets are compared over. The preparation's calls: they
    // wait for the control mutex (the editor reads the counts through
    // SEditorView).
    int GetLastInputCount() const;
    int GetLastOutputCount() const;

    // --- routing ---------------------------------------------------------------------
    // [control] The first label routed to channel in the given record (the model's
    // when s is null, read as SEditorView reads it: never waits), -1 when none.
    int GetInChannel(const _SQPState* s, int channel) const;
    int GetOutChannel(const _SQPState* s, int channel) const;
    // [host; takes the mutex] The routing plans' read: the live record (a
    // plan the preparation makes after the state's application thereby
    // follows the room that application loads).
    int GetOutChannel(int h) override;
    // [message, host; takes the mutex, or queued for the control thread]
    // Routes a DAW channel (0..15) to a label (0..16); -1 only frees the
    // channel. Other values are ignored.
    void SetInChannel(int channel, int label) override;
    void SetOutChannel(int channel, int label) override;
    // [message; tries the mutex] The routing presets the routing is. Never
    // wait for the control mutex (see SEditorView): the editor asks every 250 ms.
    bool IsRtSMPTE() const;
    bool IsRtDTS() const;
    bool IsRtD() const;
    // False while the DAW has given no channel counts (nothing to compare).
    bool IsRtC24() const;
    // [any] Whether the routing was unknown since the last call (clears it).
    bool IsRtUnknown();

    // --- units -------------------------------------------------------------------------
    // [control; takes the mutex] The stage switches. With `create` false a slot without a unit stays empty (the preset
    // application that is on its way creates it); units already there are
    // initialised or removed as always.
    void _SetTapDelay(bool on, bool create = true);
    void _SetConvolution(bool on, bool create = true);
    void _SetLate(bool on);
    // [control; mutex] inputMode -1: the input mode in force.
    void _InitTapDelay(CEffTapDelay* u, int i, int inputMode = -1);
    // [control; mutex] A new tap delay for slot i, set up; one built while the user listens
    // fades its input in, so that its first echoes do not step in.
    std::unique_ptr<CEffTapDelay> _MakeTapDelay(int i, int inputMode = -1);
    // [control; mutex] A room unit for group i, set up as _InitConvolution sets a running one.
    std::unique_ptr<CEffConvolution> _MakeConvolution(int i);
    // [control] Sets a centre unit and its filter for centre mode m (3 to 5).
    static void _SetCentreUnits(CEffAdvCenter& unit, CEffIIR& filter, int m);
    // [any] The table input count (1 or 2) of slot i's tap delay in an input mode.
    static int _TapDelayInputs(int i, int inputMode) noexcept;
    // [control; mutex]
    void _InitConvolution(CEffConvolution* u, int i);
    // [control; mutex] Groups 3 and 4 add the centre from an output mode on. When a heard
    // switch from `previous` changes that, their running units get
    // successors built now, taken over with the switch at its silence: a
    // unit set anew after the switch would step wherever the control thread
    // came to it, inside the fade-in when it ran late.
    void _RenewCentreAdders(int previous);
    // [control; mutex]
    void _InitLate(CEffLate* u);
    void _MakeLateOutConfig(CEffLate* u);
    void _ApplySurroundInputMode();
    void _ApplyConstantLatency();
    // [control; mutex] What the block state holds now (the record's modes where the
    // processor keeps none), and the engine latency the modes need (the
    // advanced centre runs on a stereo input only), told to the processor
    // when it differs from `before`'s.
    IQPControlProcessor::SDecidedModes _Decided() const;
    static int _EngineLatencyOf(int inputMode, int centreMode) noexcept;
    void _DecideLatency(const IQPControlProcessor::SDecidedModes& before, int inputMode, int centreMode);
    // [control; mutex]
    void _ResetLatencyDelays();
    // [control; mutex] The effect units, the surround delays before them and the centre delays
    // after them restart on the input a switch gives them (kUnitInputs): at
    // silence with the switch when the blocks make it, else at once (the output is
    // held silent meanwhile).
    void _RestartUnitInputs(bool byBlocks);

    // --- state record ----------------------------------------------------------------
    // [control; takes the mutex] The live record, whole (the developer
    // window, tests).
    void _GetState(_SQPState& out) const;
    void _SetState(const _SQPState& in);
    // [any]
    static void _FixTHCInState(_SQPState& s) noexcept;
    // [control; takes the mutex] A room's preset file and embedded preset.
    juce::String _AmbienceFilename(int room) const;
    const char* _AmbienceResource(int room, int& size) const;
    // [message; takes the mutex] Writes the live record as the room's preset file beside the bundle;
    // false (and the old file untouched) unless all 2020 bytes were written.
    bool _SaveState(int room);
    // [any] Whether the record changed since the last call (the developer
    // window polls it; clears it).
    bool _HasStateChanged() noexcept { return mStateChanged.exchange(false); }

    // --- plug-in state chunk ----------------------------------------------------------
    // [host] Writes the modes, EQ switch, page index and routing as attributes: the
    // model as of the last change made, with a restore and the mode changes
    // still to be made on top (each with the routing it will set). Never
    // waits for the control mutex.
    void GetStateInformation(juce::XmlElement* element) const;
    // [host; takes the mutex, or left to the control thread] Reads them
    // back (bounded) and applies the state when it has been
    // applied before (the processor was prepared); else the first
    // prepareToPlay applies it. While blocks play in real time (or another
    // restore is still to be made) the application goes to the control
    // thread, ahead of the mode changes asked for after it, and replaces
    // those asked for before; the call returns at once.
    bool SetStateInformation(const juce::XmlElement* element, bool configLoaded);
    // [host] Around a host's whole restore (the chunk and then the parameter values
    // it sets): a restore left to the control thread is made once the scope
    // has ended, with those values, as one change. Calls nest.
    void BeginRestore();
    void EndRestore();
    // [host; as the attributes] The legacy binary state: exactly 2792 bytes, else false and nothing
    // changes. Applied like the attributes (left to the control thread in
    // the same cases, and then true); its names go to the processor at
    // once. `eqOn`, when given, receives the EQ switch it restores.
    bool SetStateInformation(const void* data, int size, bool* eqOn = nullptr);
    static constexpr int kLegacyStateSize = 2792;

    // --- tests -------------------------------------------------------------------------
    // [any] Tests: the number of preset loads the thread has finished (each
    // applied or not), and whether the thread is busy.
    int GetPresetLoadCount() const noexcept { return mPresetLoads.load(); }
    // [any] Preset applications carried to their end (tests).
    int GetPresetApplyCount() const noexcept { return mPresetApplies.load(); }
    bool IsPresetThreadBusy() const noexcept { return mThreadBusy.load(); }
    // [control] Tests: a state restore waits for the control mutex or the control thread.
    bool IsRestoreWaiting() const;
    // [control; audio offline, bounded] Waits until no preset request is
    // pending and the thread has ended (false after a minute without that):
    // tests, and an offline render's block.
    bool WaitForPresetThread();
    // [preset] Tests: run on the control thread once an output- or input-mode switch
    // has been carried out, before the work that follows it (a late control
    // thread).
    std::function<void()> afterSwitchForTests;
    // [control; mutex] Tests: run on the thread that builds a new advanced centre, just
    // before it builds it (with the control mutex held).
    std::function<void()> beforeCentreBuildForTests;
    // [control; mutex] Tests: run as the units of a switched layout are set up, under the
    // control mutex, before they change.
    std::function<void()> beforeLayoutUnitsForTests;

protected:
    // [preset] Called by the preset thread when it has found no newer request, just
    // before it hands back its busy flag; a request made from here on must
    // still be served. Does nothing here (tests put a request in this gap).
    virtual void _OnRunEnding() {}

private:
    // [control] The control mutex for a scope: locks, unlocks, counts the
    // nesting (what a holder owes: _HolderStarts, _HolderEnds).
    class CControlLock;
    friend class CControlLock;

    void run() override; // [preset]

    // [preset, or control; mutex where rooms load here] One preset load of
    // a room (the file beside the bundle, else the embedded one); applied to the units when asked. False when none exists
    // or its size is unusable.
    bool _LoadPreset(int room, bool variant, bool apply);
    // [control; mutex] False when it stopped early because a newer application is on its way.
    bool _ApplyPresetToUnits();
    // [any] A preset application is waiting for the control thread or running.
    bool _ApplyComing() const noexcept;
    // [control] The application in progress will be followed by a newer one: a request
    // with apply waits, or a state restore waits for the control mutex or
    // the control thread.
    bool _ApplySuperseded() const;
    // [any]
    bool _NewerApplyWaiting() const noexcept;
    // [control; tries the mutex] A room for the preset thread, or loaded
    // here where the processor asks for it (LoadsRoomsHere).
    void _RequestPreset(int room, bool variant, bool apply);
    // [control] Starts the preset thread unless it runs.
    void _StartThread();
    // [control; takes the mutex] The units of a new input or output layout: those that stay read their
    // tables and rooms for it (in place, so made once the switch plays: they
    // would change while the old layout still plays), and those it adds are
    // built when `create` and no preset application on its way builds them.
    void _SetUpLayoutUnits(bool create);
    // [control; mutex] After a switch the blocks make while they play in real time, that work
    // goes to the control thread, which waits (bounded, once) until the
    // blocks play the switch; the caller returns at once. Otherwise it is
    // done here. `madeByBlocks`: the switch was one (CBlockEdit::IsMadeByBlocks).
    void _SetUpLayoutUnitsAfter(bool madeByBlocks, bool create);

    // Mode changes, and the editor's routing and page clicks made while
    // a restore or a mode change waits (each lands after those asked before
    // it). The kinds a request can be, one waiting of each at most.
    enum EModeKind : int
    {
        kInputModeKind,
        kOutputModeKind,
        kCentreModeKind,
        kRoutingKind, // both maps as they are to be, in input and output
        kPanelKind,   // the page index, in mode
        kNumModeKinds
    };
    struct SModeRequest
    {
        int kind = -1; // -1: none
        int mode = 0;
        std::array<int32_t, kNumLabels> input{};
        std::array<int32_t, kNumLabels> output{};
    };
    // [control] Takes the control mutex for a mode change into `lock` and returns
    // false (made here); or returns true: the change was left to the control
    // thread, or (on that thread) a state application dropped it.
    bool _LeaveModeChange(std::optional<CControlLock>& lock, int kind, int m);
    // [control; mutex] The change builds a unit.
    bool _ModeChangeBuilds(int kind, int m);
    // [preset] Takes the oldest request (false: none) and makes it.
    bool _TakeModeRequest(SModeRequest& request);
    void _MakeModeRequest(const SModeRequest& request);
    // [control] Requests wait (mode mutex).
    bool _ModeRequestsWaiting() const;
    // [control] The request of `kind` waiting behind the one being made; -1 when none.
    int _WaitingModeRequest(int kind) const;
    // [host, control; takes the mutex] ApplyState; `dropRequests`: the mode changes waiting were asked for before it.
    void ApplyStateDroppingRequests(bool dropRequests);
    // [control; mode mutex] A state application sets every mode: requests made before it go.
    void _DropModeRequests();
    // [control] Work for the control thread among the requests: a restore (once no
    // host's restore scope is open), else a mode change.
    bool ModeWorkWaiting() const;
    // [control; mutex] The changes themselves.
    void _SetInputModeHere(int m);
    void _SetOutputModeHere(int m);
    void _SetCenterModeHere(int m);
    // [control; mutex] A tap delay in slot i whose table takes another input count in input mode m.
    bool _RenewsTapDelay(int i, int m);

    // The model's fields the state chunk holds.
    struct SChunkFields
    {
        std::array<int32_t, kNumLabels> input{};  // input routing, label -> channel
        std::array<int32_t, kNumLabels> output{}; // output routing
        int inputMode = 0;
        int outputMode = 0;
        int centreMode = 0;
        int eqOn = 0;
        int pluginId = 0;
        int panelIndex = 0;
    };
    // [any] The model's chunk fields of a state record, and back (all but the
    // plug-in id, which no restore sets).
    static SChunkFields ChunkFieldsOf(const SQPState& s) noexcept;
    static void StoreChunkFields(const SChunkFields& f, SQPState& s) noexcept;
    // What a restore sets, each value bounded; -1 (or false) where it has
    // none. A legacy state sets the whole record first, and the attributes
    // of the chunks restored after it while it waited go on top.
    struct SRestoredChunk
    {
        std::array<int32_t, kNumLabels> input{};
        std::array<int32_t, kNumLabels> output{};
        std::array<bool, kNumLabels> hasInput{};
        std::array<bool, kNumLabels> hasOutput{};
        int inputMode = -1;
        int outputMode = -1;
        int centreMode = -1;
        int eqOn = -1;
        int panelIndex = 0; // an attribute chunk without one shows the first page
        std::optional<QPStateChunk::SLegacyState> legacy;
    };
    // [host] The restore record of a legacy state and of an attribute chunk.
    static SRestoredChunk LegacyChunk(const QPStateChunk::SLegacyState& legacy);
    static SRestoredChunk ReadChunk(const juce::XmlElement& element);
    // [any] The chunk's values in the fields it has (a legacy record's first);
    // true when it routes an input by attribute, so that the routing no
    // longer follows the modes it sets.
    static bool TakeChunk(const SRestoredChunk& chunk, SChunkFields& f) noexcept;
    // [any] Two restores still to be made as one: the newer's values win.
    static void MergeChunk(SRestoredChunk& older, const SRestoredChunk& newer) noexcept;
    // [control; mutex] Sets the record from the chunk and applies it;
    // `dropRequests`: the mode changes waiting were asked for before it.
    void ApplyChunk(const SRestoredChunk& chunk, bool dropRequests);
    // [control; mutex] The legacy record's part of that: the whole state but the DAW's
    // parameter values, and the names.
    void _TakeLegacyState(const QPStateChunk::SLegacyState& legacy);
    // [control] An editor click (routing, page) made while a restore or a mode change
    // waits for the control thread goes behind them as a request (true; the
    // caller queues it); false: made here, with `lock` holding the control
    // mutex. A routing request carries both maps as the click leaves what
    // is still to be made: the newest replaces a waiting one.
    bool _EditorClickWaits(std::optional<CControlLock>& lock);
    // [control] Queues it for the control thread.
    void _QueueEditorClick(const SModeRequest& click);
    // [preset; takes the mutex] Makes it.
    void _MakeEditorClick(const SModeRequest& click);
    // [host] Leaves a restore to the control thread (false: it is made here).
    // `held`: the control mutex is held past a caller's patience.
    bool LeaveRestore(const SRestoredChunk& chunk, bool held = false);
    // [host; takes the mutex] Makes a restore on this thread, unless the
    // state is applied and the mutex is held past a caller's patience (a
    // room or centre built right after a preparation): then it goes to the
    // control thread, and false.
    bool MakeRestoreHere(const SRestoredChunk& chunk);
    // [preset; takes the mutex] Takes the restore waiting (false: none) and makes it.
    bool TakeRestore(SRestoredChunk& chunk);
    void MakeRestore(const SRestoredChunk& chunk);
    // [control] Parameter values wait for a restore on its way, which applies them
    // with its own change.
    bool ParametersWaitForRestore() const;

    // What the editor reads of the model (the routing presets, IsRtC24 and
    // the others, the labels, the page, the modes before the state is
    // applied) and the state chunk is written from. While another thread holds the control mutex (a room
    // or a centre being built) it reads the model as it was when the mutex
    // was last let go, and never waits.
    struct SEditorView : SChunkFields
    {
        int inputs = 0;
        int outputs = 0;
        ERoutingHost routingHost = ERoutingHost::Other; // the input routing's default order
        int routingFromMode = 1;                        // mode changes also reset the routing
        std::array<char, 256> busName{};
    };
    // What is still to be made, in order: restores, then mode changes (mode mutex).
    struct SStillToMake
    {
        std::array<SRestoredChunk, 2> restores{}; // the one being made, the one waiting
        int numRestores = 0;
        std::array<SModeRequest, kNumModeKinds + 1> requests{};
        int numRequests = 0;
    };
    // [control] Never waits for the control mutex (the mode mutex only).
    SStillToMake StillToMake() const;
    // [control] The chunk's fields once everything still to be made is made.
    SChunkFields SavedFields() const;
    // [control; tries the mutex] The view: live when the mutex is free.
    SEditorView _EditorView() const;
    // [control; mutex] The live view, and its copy for the readers
    // (published as the outermost holder lets go).
    SEditorView _LiveEditorView() const;
    void _PublishEditorView() const;
    // [control; mutex] The tail of the room in force (TryGetRoomTail),
    // told to the processor when it changed.
    double _RoomTail();
    void _PublishRoomTail();
    // [control; mutex] How long the late reverberation, as set up now, rings to -90 dB of its
    // peak: its impulse response rendered by a unit of its own with the same
    // settings (a unit's band times alone told up to three times that).
    // Remembered per setting and rate, so a room comes back at no cost.
    double _LateRingSeconds();

    // [control; mutex] Parameter engine effects.
    void _ApplyParameter(int index, float x);
    // [control; mutex] Carries out a parameter's edit (QPControlMapping.h): the record, the
    // ramp targets, the block state's weights and EQ switch, the units'
    // settings that follow the record.
    void _ApplyEdit(const QPMapping::SParameterEdit& edit);
    // [control; mutex] The pass: every value marked, as one edit.
    void _ApplyMarkedParameters();
    // [control] A hold of the control mutex: `work` under it, between _HolderStarts and
    // _HolderEnds. The model's functions that take the mutex hold it so.
    template <typename Work>
    decltype(auto) _Holding(Work&& work) const;
    // [control] The same where the mutex is free (false, nothing run, where not).
    template <typename Work>
    bool _HoldingIfFree(Work&& work) const;
    // [control; mutex] `work` under a hold already begun, then _HolderEnds (also when it throws).
    template <typename Work>
    decltype(auto) _Held(CControlLock& lock, Work&& work);
    // [control; mutex] The outermost holder's owed calls (nothing for a nested one). Begin:
    // a parameter pass, so that what it reads and builds on is current.
    // End: the pass for the values other threads marked meanwhile (their
    // passes found the mutex taken), the editor's view and the room tail
    // published, the mutex let go; taken again for a value marked after
    // that pass while no one holds it, so no marked value waits for a
    // holder that never comes.
    void _HolderStarts(const CControlLock& lock);
    void _HolderEnds(CControlLock& lock);
    // [control; tries the mutex] A parameter pass now when the control mutex is free; else its holder
    // makes it (or a restore on its way, with its change).
    void _ApplyMarkedParametersIfFree();
    // [any; Volume on the audio thread too] Stores and marks one value; true
    // when it needs a pass under the mutex
    // (every index but Volume).
    bool _MarkParameter(int index, float x);
    // [control; mutex] The effect gains and a group's ramp from the record.
    void _RecalcEffGains();
    void _SetGroupRamp(int g);
    // [control; takes the mutex] One per-group weight of the input preparation (_SetMS, _SetCS): group
    // g and the groups that follow it take v, in the processor and in the
    // state record.
    void _SetGroupWeight(float v, int g, void (IQPControlProcessor::*toProcessor)(int, float),
                         float (&record)[kNumEffectGroups]);
    // [control] No lock needed: see SetParameter.
    void _SetMuteSoloBit(int bit, bool on);
    // [any]
    void _SetVolumeTarget(float x);

    // [control; mutex] Units: the newest unit of a slot (IQPControlProcessor::Unit); null
    // when none.
    using EUnit = IQPControlProcessor::EUnit;
    CEffBase* _Newest(EUnit kind, int i = 0);
    CEffTapDelay* _TapDelay(int i);
    CEffConvolution* _Convolution(int i);
    CEffLate* _Late();
    void _RemoveUnit(EUnit kind, int i = 0);
    // [control; mutex] The modes keep a unit in slot i.
    bool _KeepsSlot(int i, int inputMode = -1) const noexcept;
    // [control; mutex] Removes the tap delays and convolutions of the slots the modes no
    // longer keep (a switch does it at silence).
    void _RemoveUnkeptUnits();
    // [control; mutex] The units of the convolution variant (true) or the late reverberation
    // variant (false), and the other variant's units removed.
    void _SetVariantUnits(bool convolution);
    // [control; mutex] Under a unit change: new tap delays for those whose table or spread
    // the state no longer gives (either moved in place would step).
    void _RenewTapDelays();
    // [control; mutex] The tap tables' layout (1 mono, 2 otherwise); both
    // routing maps to the block state.
    int _Layout() const noexcept { return mEngineState.nInputMode == 0 ? 1 : 2; }
    void _PushRouting();
    // [control; takes the mutex, or queued for the control thread] A routing click.
    void _SetChannel(int32_t* map, int channel, int label);

    _SQPState mEngineState;                          // the live engine state (control mutex)
    IQPControlProcessor* mProcessor = nullptr;       // the owning processor
    std::atomic<bool> mStateChanged{true};           // any change of the state (developer editor polls it)
    std::atomic<bool> mStateApplied{false};          // ApplyState has run
    std::atomic<bool> mStateDiffers{false};          // a restore changed the state
    std::atomic<bool> mRoutingUnknown{true};         // IsRtUnknown reads and clears it
    int mLastInputCount = 0;                         // channel counts last given to UpdateNumInOut
    int mLastOutputCount = 0;
    int mRoutingFromMode = 1;                        // mode changes also reset the routing
    ERoutingHost mRoutingHost = ERoutingHost::Other; // from the host flags last given to the processor
    bool mRestoringHere = false;                     // the control thread makes a restore (control mutex)
    // The input routing that states restored before the first prepareToPlay
    // carried (per label, where one of them named it): the first application
    // sets the routing from the mode, then this on top.
    std::array<int32_t, kNumLabels> mRestoredInputRouting{};
    std::array<bool, kNumLabels> mRestoredInputLabel{};
    bool mRestoredInputRoutingPending = false;
    char mBusName[256] = {};                         // bus chosen in the editor (bus mutex)
    mutable std::mutex mBusMutex;                    // the bus name (held for a copy only)
    char mLipcName[256] = {};                        // legacy state tail: LIPC display name
    char mLipcClientId[256] = {};                    //   LIPC client id
    int32_t mLegacyTailInt = 12345;                  //   an int nobody reads
    int mAmbienceIndex = -1;                         // last Ambience index 0..7 acted on
    std::array<int, kMaxLateOutputs> mLateOut{};     // late output list (-1 past the count)
    int mLateOutCount = 0;

    std::array<std::atomic<float>, kNumParameters> mParams; // newest values, read lock-free
    std::atomic<uint32_t> mMarkedParameters{0};      // bit i: parameter i waits to be applied
    std::atomic<uint64_t> mMarkCount{0};             // values marked so far, Volume aside
    std::atomic<uint64_t> mAppliedMarkCount{0};      // of them, those a finished pass has taken

    // Preset request: bits 0..31 sequence, 32..39 room + 1 (0: none),
    // bit 40 variant 1, bit 41 apply.
    std::atomic<uint64_t> mRequest{0};
    std::atomic<uint32_t> mTakenSequence{0};         // sequence of the last request taken
    std::atomic<bool> mThreadBusy{false};            // a run is going (or being started)
    std::atomic<bool> mExiting{false};               // the destructor runs: start nothing
    std::atomic<int> mPresetLoads{0};                // finished loads (tests)
    bool mLoadingHere = false;                       // a load made on the requesting thread (control mutex)
    std::atomic<int> mPresetApplies{0};              // finished preset applications (tests)
    std::atomic<bool> mDeferringPresets{false};      // ApplyStateDeferringPreset runs (set under the control mutex)
    std::atomic<bool> mPresetDeferred{false};        // an application waits for the first block
    std::atomic<int> mDeferredRoom{0};               // its room x 2 + variant (the newest asked for)
    std::atomic<bool> mApplyInFlight{false};         // the thread took a request with apply
    std::atomic<int> mRestoresWaiting{0};            // state restores on their way to the control mutex
    bool mUnitsDeferred = false;                     // a mode change left units to the coming application
    std::atomic<int> mLayoutUnitsPending{0};         // _SetUpLayoutUnits for the thread: 1, 2 (create)
    std::mutex mStartMutex;                          // serialises thread starts

    // Mode requests for the control thread (mode mutex; taken after the
    // control mutex, never before it, and held for a few reads only).
    mutable std::mutex mModeMutex;
    std::array<SModeRequest, kNumModeKinds> mModeQueue{}; // oldest first
    int mModesQueued = 0;
    SModeRequest mModeServed{};     // taken by the control thread, not made yet
    uint32_t mServedGeneration = 0; // mModeGeneration when it was taken
    uint32_t mModeGeneration = 0;   // counts state applications that dropped requests
    std::optional<SRestoredChunk> mRestoreQueued; // a restore for the control thread
    std::optional<SRestoredChunk> mRestoreServed; // taken by the control thread, not made yet
    int mRestoreScopes = 0;                       // host restores in progress (BeginRestore)

    mutable std::recursive_timed_mutex mControlMutex; // the control mutex
    mutable std::mutex mViewMutex;                   // the editor's view (held for a copy only)
    mutable SEditorView mEditorView;                 // published by the control mutex's last holder
    double mToldRoomTail = -1.0;                     // the tail last told to the processor (control mutex)
    mutable int mLockDepth = 0;                      // nesting of CControlLock (control mutex held)
};
