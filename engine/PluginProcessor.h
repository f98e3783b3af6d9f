#pragma once
// CQPProcessor: the audio processor that the DAW's plug-in wrapper creates
// once per plug-in instance.
//
// It owns every audio buffer of the engine inline (input copies, work and
// effect buffers, extra send buffers, scratch), the slots of the effect units
// with their pending hand-over, the gain ramps and the meters. The DAW's audio
// thread runs processBlock / processBlockBypassed on these members.
//
// Threading:
// - Audio thread: processBlock, processBlockBypassed. They never allocate,
//   never wait for a lock and never free a unit: the processor lock is only
//   tried (a block that finds it taken is answered with silence and counted
//   in getLockMissCount), and the units a block replaces go to a fixed-size
//   deletion list.
// - Message thread: createEditor, the editor's calls, and a 40 ms timer that
//   empties the deletion list and forwards editor notifications.
// - Any other thread (DAW, control model): prepareToPlay, setParameter, state,
//   the unit hand-over (_NewTapDelay ... _DeleteProcessor). Those take the
//   processor lock for pointer swaps only and delete replaced units after
//   releasing it.
// - notifyEditor may be called from any thread, including the audio and IPC
//   threads: it sets bits in an atomic and nothing else.
//
// Channel rules for a block of n samples:
// - n above 4096 (the inline buffers' length) is not processed: the input
//   channels come back as they came and the output-only channels are cleared.
// - A silenced block (Mute, sample rate 0 or above 48000 Hz, suspended) is
//   cleared on every channel, whatever its length.
// - Otherwise the inputs are metered and copied with the Volume gain, and the
//   outputs are written from the chains (which clear them while no chain is
//   installed).

#include "Channels.h"
#include "DelayFixedUnits.h"
#include "DeletionList.h"
#include "EffBase.h"
#include "Fades.h"
#include "KivoProcessor.h"
#include "Parameters.h"
#include "PeakSustainer.h"
#include "lipc/lipc_client.h"

#include <array>
#include <atomic>
#include <cstdint>

class CQPEditor;

class CQPProcessor : public CKivoProcessor, public LIPC::Client
{
public:
    static constexpr int kNumWorkBuffers = 11;    // prepared chain inputs
    static constexpr int kNumEffectBuffers = 75;  // group outputs, their copies, group inputs
    static constexpr int kMaxInputCopies = kNumRoutedChannels; // DAW inputs copied (routing maps address 16)
    static constexpr int kNumExtraSends = 16;     // send buffers beyond the DAW outputs
    static constexpr int kNumScratch = 3;         // stand-ins for missing channels that are written
    static constexpr int kDeletionCapacity = 64;  // units retired between two timer passes
    static constexpr int kMaxSampleRate = 48000;  // Hz; above it blocks are silenced
    static constexpr int kMessageTimerMs = 40;    // period of the message-thread service

    CQPProcessor();
    ~CQPProcessor() override;

    // --- framework -------------------------------------------------------------
    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    const juce::String getInputChannelName(int channel) const override;
    const juce::String getOutputChannelName(int channel) const override;
    bool isInputChannelStereoPair(int) const override { return true; }
    bool isOutputChannelStereoPair(int) const override { return true; }
    bool silenceInProducesSilenceOut() const override { return true; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumParameters() override { return kNumQPParameters; }
    const juce::String getParameterName(int index) override;
    float getParameterDefaultValue(int index) override;
    float getParameter(int index) override;
    const juce::String getParameterText(int index) override;
    juce::String getParameterTextForValue(int index, float value) override;
    float getParameterValueForText(int index, const char* text) override;
    int getParameterNumSteps(int index) override;
    bool getParameterIsContinuous(int index) override;
    // Ignored while the fader link drives the Volume (index 0) and when it
    // repeats the previous call exactly.
    void setParameter(int index, float value) override;
    bool isParameterAutomatable(int index) const override;

    int getNumPrograms() override { return 0; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& block) override;
    void setStateInformation(const void* data, int size) override;
    void numChannelsChanged() override;
    // A layout change that keeps the channel counts (5.1 to six discrete
    // channels) still moves the LFE input.
    void processorLayoutsChanged() override;

    // Inputs: mono, stereo, 5.1 or 7.1 (or any set of 1, 2, 6 or 8 channels);
    // outputs: 1 to 16 channels. Both buses enabled.
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // --- unit hand-over (not the audio thread) --------------------------------
    // Each call takes ownership of the unit(s). A unit already waiting in the
    // pending slot is replaced and deleted. An index outside 0..8 deletes the
    // unit. A unit starts at the first block after the call.
    void _NewTapDelay(int i, CEffBase* unit);
    void _NewConvolution(int i, CEffBase* unit);
    void _NewLate(CEffBase* unit);
    void _NewAdvCenter(CEffBase* unit, CEffBase* centerFilter);
    // Empties one of this processor's current or pending slots and deletes its
    // unit. With lock false the caller keeps the audio thread away itself.
    void _DeleteProcessor(CEffBase** slot, bool lock);
    // Retires a unit: on the audio thread it joins the deletion list (false
    // when the list is full; the caller keeps the unit), elsewhere it is
    // deleted at once.
    bool _ToDelete(CEffBase* unit);
    // Deletes the retired units: all of them, or only one. Not the audio thread.
    int _DeleteOldProcessors(bool all);
    // Audio thread, under the processor lock: pending units become current.
    void _UpdateEffectProcessors() noexcept;
    // Forgets the audio history of the current units and the output meters.
    void Reset() noexcept;
    // Passes the sample rate to the units and ramps that follow it.
    void _OnSampleRate();

    // --- message thread ----------------------------------------------------------
    // What the 40 ms timer does: deletes retired units and hands pending
    // editor notifications to the current editor. Message thread only.
    void _ServiceMessageThread();
    // The editor's destructor calls this first: the processor forgets it.
    void _EditorClosing(CQPEditor* editor) noexcept;
    CQPEditor* getCurrentEditor() const noexcept { return currentEditor.load(); }
    void SetPanelIndex(int index) noexcept { panelIndex.store(index); }
    int GetPanelIndex() const noexcept { return panelIndex.load(); }

    // Any thread, never blocks: asks for an editor update (bits of
    // CQPEditor's update-flag byte). Delivered on the message thread.
    void notifyEditor(std::uint8_t flags) noexcept { pendingEditorFlags.fetch_or(flags); }

    // --- routing mirrors -------------------------------------------------------
    // Routes DAW input channel (0..15) to a label (-1 unroutes it); the
    // channel leaves any other label. False for values out of range.
    bool _SetInputRoute(int channel, int label);
    // Routes output channel (0..15) to a label, the same way.
    bool _SetOutputRoute(int channel, int label);
    int getLabelInput(int label) const noexcept;
    int getLabelOutput(int label) const noexcept;

    // The copies of the input modes and output modes that the control model
    // keeps current (input 0 mono, 1 stereo, 2 5.1, 3 7.1; output 0..6).
    void _SetModeCopies(int inputMode, int outputMode);
    int getInputMode() const noexcept { return inputMode; }
    int getOutputMode() const noexcept { return outputMode; }

    // --- what the editor and the tests read ---------------------------------------
    const PeakSustainer& getInputMeter() const noexcept { return inputMeter; }
    const PeakSustainer& getOutputMeter(int label) const noexcept;
    float getInputPeak(int channel) const noexcept;
    float getOutputPeak(int label) const noexcept;
    // The Volume-scaled copy of DAW input channel 0..15 (4096 samples).
    const float* getInputCopy(int channel) const noexcept;
    int getLfeInputChannel() const noexcept { return lfeInputChannel; }
    bool isHostProTools() const noexcept { return hostIsProTools; }
    bool isHostLogic() const noexcept { return hostIsLogic != 0; }
    bool isHostNuendo() const noexcept { return hostIsNuendo != 0; }
    bool isAAXWrapper() const noexcept { return aaxWrapper; }
    bool isMutedByParameter() const noexcept { return mutedByParameter; }
    int getMovingBlocks() const noexcept { return movingBlocks; }
    int getResetCount() const noexcept { return resetCount.load(); }
    int getLockMissCount() const noexcept { return lockMissCount.load(); }
    int getRetiredUnitCount() const noexcept { return deletionList.size(); }
    CEffBase* getTapDelay(int i) const noexcept;
    CEffBase* getPendingTapDelay(int i) const noexcept;
    CEffBase* getConvolution(int i) const noexcept;
    CEffBase* getLate() const noexcept { return late; }
    CEffBase* getAdvCenter() const noexcept { return advCenter; }
    CEffBase* getCenterFilter() const noexcept { return centerFilter; }

    std::atomic<bool> clipFlag{false}; // an output reached the clip threshold; the editor clears it

private:
    class MessageThreadTimer : public juce::Timer
    {
    public:
        explicit MessageThreadTimer(CQPProcessor& owner) : processor(owner) {}
        void timerCallback() override { processor._ServiceMessageThread(); }

    private:
        CQPProcessor& processor;
    };

    using Block = std::array<float, kMaxBlockSize>;

    // One step of a block; see processBlock for the order.
    void _SwapRamps() noexcept;
    void _WatchTransport() noexcept;
    void _SilenceMeters(bool outputsToo) noexcept;
    void _MeterInputs(const juce::AudioBuffer<float>& buffer, int n) noexcept;
    void _CopyInputs(juce::AudioBuffer<float>& buffer, int n, bool scaleLfeInPlace) noexcept;
    void _ClearOutputOnlyChannels(juce::AudioBuffer<float>& buffer) noexcept;
    void _FoldBacksIntoSurrounds(int n) noexcept;
    void _WriteDryOutputs(int n) noexcept;
    bool _UsesDryDelay() const noexcept;
    int _DryDelaySelection(std::array<float*, kMaxInputCopies>& inputs, std::array<float*, kMaxInputCopies>& outputs,
                           bool toOutputs) noexcept;
    void _FeedDryDelay(int n) noexcept;
    int _ProcessChain(int n) noexcept;
    void _WriteOutputs(int n) noexcept;
    void _ResetOutputs(int n) noexcept;
    void _FinishBlock(int n, bool mutedBlock) noexcept;
    bool _Promote(CEffBase*& current, CEffBase*& pending) noexcept;

    // Channel access for the block in progress (none outside a block).
    bool _ValidInput(int channel) const noexcept;
    const float* _LabelInputCopy(int label) const noexcept;
    float* _OutputChannel(int outputChannel) noexcept;

    void _RebuildReverseMaps() noexcept;
    // Takes the channel counts and the LFE input from the current layout.
    void _SyncChannelCounts();
    void _ComputeLfeInput();
    void _HandOver(CEffBase*& pendingSlot, CEffBase* unit);

    // Editor and deletion list.
    std::atomic<CQPEditor*> currentEditor{nullptr}; // set by createEditor, cleared by the editor
    std::atomic<std::uint8_t> pendingEditorFlags{0}; // notifications not yet delivered
    std::atomic<int> panelIndex{0};                 // editor page index
    CDeletionList<CEffBase, kDeletionCapacity> deletionList; // retired units
    std::atomic<int> lastParameterIndex{-1};        // repeat filter of setParameter
    std::atomic<float> lastParameterValue{0.0f};

    // Flags.
    bool stateApplied = false;    // the first prepareToPlay applied the state
    bool stateLoaded = false;     // a DAW state chunk was accepted
    bool constantLatency = false; // design switch for a constant-latency mode; never set
    bool bypassActive = false;    // the last block was bypassed
    bool hostIsProTools = false;  // host flags, from the host identity
    int hostIsLogic = 0;
    int hostIsNuendo = 0;
    bool aaxWrapper = false;      // loaded through the AAX wrapper

    CQPParameterBlock parameters; // the 15 normalised values

    int inputMode = 1;  // 0 mono, 1 stereo, 2 5.1, 3 7.1
    int outputMode = 4; // 0..6 (4 is Kivo 13.1)
    int centerMode = 0; // 0..5; 3..5 run the advanced centre

    // Unit slots: current, and pending (installed by other threads, promoted
    // at the start of the next block). Slot i serves effect group i.
    std::array<CEffBase*, kNumEffectGroups> tapDelays{};
    std::array<CEffBase*, kNumEffectGroups> pendingTapDelays{};
    std::array<CEffBase*, kNumEffectGroups> convolutions{};
    std::array<CEffBase*, kNumEffectGroups> pendingConvolutions{};
    CEffBase* advCenter = nullptr;
    CEffBase* centerFilter = nullptr;
    CEffBase* pendingAdvCenter = nullptr;
    CEffBase* pendingCenterFilter = nullptr;
    CEffBase* late = nullptr;
    CEffBase* pendingLate = nullptr;

    bool mutedByParameter = true; // recomputed by every block

    CFixedUnits fixedUnits{this}; // filters and delays created by prepareToPlay
    CProcessorRamps ramps;        // group gains, final gain, Volume

    // Meters (read by the editor on the message thread).
    PeakSustainer inputMeter;
    std::array<std::atomic<float>, kNumRoutedChannels> inputPeaks{};
    std::array<std::atomic<float>, kNumLabels> outputPeaks{};
    std::array<PeakSustainer, kNumLabels> outputMeters;

    // Routing mirrors (-1 for none).
    std::array<int, kNumLabels> labelToInput;
    std::array<int, kNumLabels> labelToOutput;
    std::array<int, kNumRoutedChannels> inputToLabel;
    std::array<int, kNumRoutedChannels> outputToLabel;
    int lfeInputChannel = -1; // DAW input carrying the LFE, -1 for none

    // The DAW buffer of the block in progress (null outside a block).
    juce::AudioBuffer<float>* hostBuffer = nullptr;
    int hostChannels = 0;

    // Latency and link state used by the block frame.
    int engineLatency = 0;      // samples the engine delays by (4095 with the advanced centre)
    int preparedBlockSize = 0;  // block size of the last prepareToPlay
    int hdxAuxTrack = 0;        // state key "HdxAuxTrackInsert"
    int followDAWvolume = 1;    // state key "FollowDAWvolume"
    std::atomic<int> faderLinkFlags{0}; // non-zero while the DAW fader drives the Volume

    // Transport watch.
    int movingBlocks = 0;                           // blocks in a row at a new play position
    juce::AudioPlayHead::PositionInfo lastPosition; // position of the last block
    bool resetPending = false;  // the transport started or jumped: reset under the lock
    int pulseRequest = 1;       // pending calibration token
    int lastPulseToken = 1;     // last token seen
    int pulseCount = 0;         // blocks since the own calibration pulse started

    std::atomic<int> resetCount{0};    // Reset() calls
    std::atomic<int> lockMissCount{0}; // blocks that found the processor lock taken

    MessageThreadTimer messageTimer{*this};

    // Audio storage, last so that the members above stay close together.
    alignas(64) std::array<Block, kMaxInputCopies> inputCopies;     // DAW inputs with the Volume
    alignas(64) std::array<Block, kNumWorkBuffers> workBuffers;     // prepared chain inputs
    alignas(64) std::array<Block, kNumEffectBuffers> effectBuffers; // see g_EffChannels
    alignas(64) std::array<Block, kNumExtraSends> extraSendBuffers; // outputs beyond the DAW's
    alignas(64) std::array<Block, kNumScratch> scratchBuffers;      // written in place of missing channels
    alignas(64) Block discardBuffer;                                // outputs nobody reads (this instance's sink)
};
