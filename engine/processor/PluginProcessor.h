#pragma once
// CQPProcessor: the audio processor that the DAW's plug-in wrapper creates
// once per plug-in instance: the core (ProcessorCore.h: buffers, units, the
// block state, the blocks) with the control model that drives it, the
// parameter applier that hands the model the host's changes, and the host's
// surface that reaches the model (preparation, layouts, the state chunk,
// parameters, the editor and the message thread's service).
//
// The calls go one way: CQPProcessor calls the control model, the model
// calls the core through CControlLink (IQPControlProcessor), and the core
// never calls the model. What the block frame owes the model (an offline
// block's wait, the applier's gap, the fader link's Volume) goes through
// the core's virtual hooks, which this class fills.
//
// Thread tags as ProcessorCore.h explains them.
//
// Files, by thread:
// - PluginProcessor.cpp: construction, preparation, layouts, state, the
//   output mode and the editor's page (the host's and the message thread).
// - PluginProcessorParameters.cpp: setParameter (any thread) and the
//   applier thread.
// - PluginProcessorEditor.cpp: the editor and the message-thread service.

#include "ProcessorCore.h"
#include "QPControl.h"
#include "WaitingTimer.h"

#include <semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class CQPProcessor : public CQPProcessorCore
{
public:
    // Tests: called on the message thread inside every service pass, before
    // it touches the instance (a test parks the pass there while the
    // instance is freed elsewhere).
    static inline std::atomic<void (*)(CQPProcessor*)> inServiceForTests{nullptr};

    // What the processor is built with: the control model that applies the
    // engine state and follows the parameters (what the wrappers get), or
    // nothing but the processor (tests that drive the setters themselves).
    enum class EControl
    {
        withControl,
        bare,
    };

    // [host]
    explicit CQPProcessor(EControl control = EControl::withControl);
    ~CQPProcessor() override;

    // --- the host's surface (juce::AudioProcessor) ------------------------------
    // [host]
    void prepareToPlay(double sampleRate, int blockSize) override;
    void releaseResources() override;
    // Neither waits for what the control model builds: while blocks play in
    // real time a restore's model part (modes, routing, the units and room
    // they ask for) is made on the control thread, with the parameter values
    // it sets, as one switch; a save right after holds the restored state.
    void getStateInformation(juce::MemoryBlock& block) override;
    void setStateInformation(const void* data, int size) override;
    void numChannelsChanged() override;
    // A layout change that keeps the channel counts (5.1 to six discrete
    // channels) still moves the LFE input.
    void processorLayoutsChanged() override;
    // Inputs: mono, stereo, 5.1 or 7.1 (or any set of 1, 2, 6 or 8 channels);
    // outputs: 1 to 16 channels. Both buses enabled.
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    // [message]
    juce::AudioProcessorEditor* createEditor() override;
    // [control]
    const juce::String getName() const override;

    // --- parameters (PluginProcessorParameters.cpp) --------------------------------
    // [any] Ignored while the fader link drives the Volume (index 0) and when
    // it repeats the previous call exactly (the first call is compared with
    // Volume at 0.0). On the audio thread of a real-time render it never
    // blocks and never allocates: the control model gets the change from
    // the applier thread. The message thread applies at once.
    void setParameter(int index, float value) override;
    // [control] Waits until the applier thread has applied every change that
    // the audio thread left for it; false when that took longer than
    // timeoutMs.
    bool waitForParameterApplier(int timeoutMs);

    // --- what the editor drives ------------------------------------------------------
    // [any] The control model; null for a bare processor.
    CQPControl* getControl() const noexcept { return control.get(); }
    // [control] The editor's and the state's output mode: hands it to the
    // control model (which keeps the mode copy, completes the routing and
    // has the layout announced: offline parameter 32 and the layout's
    // channels).
    void SetOutputMode(int mode);
    // [control] The default routing of the modes the core's copy holds,
    // through the routing of record (the control model's, else the core's
    // own maps): free outputs for the labels the output mode needs (see
    // COutputRouting::PlanOutputChannels), and the input mode's inputs.
    void setOutputChannels();
    void setInputChannelsFromMode();
    // [control] The editor's page, kept by the control model (saved with the
    // state).
    void SetPanelIndex(int index);
    int GetPanelIndex() const;

private:
    // The tests' narrow way in (engine/processor/tests/proc_test_access.h).
    friend struct CQPProcessorTestAccess;

    // [audio] The core's hooks (ProcessorCore.h).
    void _SetVolumeFromLink(float position) noexcept override;
    void _ControlAtBlockStart() override;
    void _BlockEndedForControl() noexcept override;

    // [message] What the 40 ms timer does: deletes retired units, publishes
    // latencies and the room's tail, and hands pending editor notifications
    // to the current editor.
    void _ServiceMessageThread();
    // [DAW] Tells the host every parameter's value, the way the format lets
    // the plug-in: under LV2 through the wrapper's listener, which sends
    // each as a patch:Set on the plug-in's output after the next block (a
    // host learns the values no other way). Other formats read the values
    // themselves after a restore and at instantiation.
    void _AnnounceParameterValues();
    IRoutingControl& _RoutingControl() noexcept
    {
        return control ? static_cast<IRoutingControl&>(*control) : static_cast<IRoutingControl&>(ownRouting);
    }

    // Parameter changes left by the audio thread, one slot per index, and
    // the thread that applies them through the control model in index order.
    class ParameterApplier
    {
    public:
        explicit ParameterApplier(CQPProcessor& owner);
        ~ParameterApplier();
        ParameterApplier(const ParameterApplier&) = delete;
        ParameterApplier& operator=(const ParameterApplier&) = delete;

        void start();
        void stop();
        // Stores the value in the index's slot; wakes the thread when asked.
        // Wait-free: atomics and a semaphore post.
        void post(int index, float value, bool wake) noexcept;
        // Applies what is waiting, on the calling thread. Not the audio thread.
        void applyPending();
        // The same, waiting for a pass under way no longer than `budget`:
        // past it the thread, woken, takes what waits right after that pass.
        void applyPendingWithin(std::chrono::microseconds budget);
        // An offline block's wait for the passes of the changes set before it.
        bool waitUntilApplied(int timeoutMs);
        // Audio thread, at the end of every block: lets a pass that waits for
        // the gap between two blocks go (an atomic and a semaphore post).
        void blockEnded() noexcept;
        // Audio thread: the thread asks the control model for its deferred
        // preset application (CQPControl::StartDeferredPreset). Wait-free.
        void startDeferredPreset() noexcept;
        // The thread runs (it does not when it could not be started).
        bool running() const noexcept { return active.load(std::memory_order_relaxed); }

    private:
        void run();
        // A pass, passMutex held.
        void applyLocked();
        // While blocks run in real time: waits (bounded) until the block in
        // progress has ended, so that the pass works between two blocks.
        void waitForGap();

        CQPProcessor& processor;
        std::array<std::atomic<float>, kNumQPParameters> values{};
        std::atomic<std::uint32_t> pendingMask{0}; // bit i: values[i] waits
        std::timed_mutex passMutex;                // one pass at a time, so no older value lands last
        sem_t wakeUp{};
        sem_t gap{};                        // posted by the block end a pass waits for
        std::atomic<bool> gapWanted{false}; // a pass waits for the next block end
        bool semaphoreReady = false;
        std::atomic<bool> stopping{false};
        std::atomic<bool> presetWanted{false}; // startDeferredPreset was called, not yet served
        std::atomic<bool> active{false};
        std::thread thread;
    };

    // What the control model reaches of the processor: the core, through
    // CControlLink (ControlLink.h).
    std::unique_ptr<IQPControlProcessor> controlLink;
    std::unique_ptr<CQPControl> control; // the control model (null for a bare processor)
    ParameterApplier parameterApplier{*this}; // runs while the control model exists

    // The 40 ms service; stopped first when the processor goes, whichever
    // thread frees it, and a service in progress is waited for.
    CWaitingTimer messageTimer{[this] { _ServiceMessageThread(); }};
};
