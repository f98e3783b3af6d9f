#pragma once
// CEffConvolution: the measured room of one effect group.
//
// The unit convolves the one or two source sides of its group with room
// impulse responses (IRs) and writes one to three outputs. A room is an IR
// container ("QPSmall.zir", "QPMedium.zir", "QPLarge.zir" or "QPOpen.zir"):
// a file of that name next to the plug-in bundle when there is one, else the
// embedded container. A room holds 2 source sides x 9 output positions (L, R,
// C, LS, RS, HL, HR, HLS, HRS); IR p + s x 9 is side s heard at position p.
// From these the unit takes the ones its group needs (ResponseIndex): of an
// embedded room, from the one deciphered copy the process shares at the
// unit's rate (CRoomResponses: resampled from the stored 48000 Hz, loaded
// again on a rate change); of a placed file, from a container of its own. It
// builds one convolution engine per configuration:
//   set(inputs, inputs x outputs, outputs, host block size, 4, IR length,
//       IRs, 1, true, latency mode 0, or 12 with the 4K latency)
// so that IR o x inputs + i carries input i into output o.
//
// Engines travel: built (control side, outside every lock, primed with one
// silent block) -> pending (an atomic slot) -> active (taken by the next block
// on the audio thread) -> fading (the engine it replaced keeps running: at
// each output in full until the new engine can first sound there (the
// leading silence of its responses, plus 4096 with the 4K latency: a new
// engine has no input history, and its input fades in over kInputFadeMs),
// then for kEngineFadeMs under a linear crossfade, so a room change never
// cuts, leaves no gap and the new room's first arrival sets in without a
// step; its later reflections, which the replaced engine no longer gives,
// build up from the faded input instead of stepping in) ->
// retired (a fixed-size list) -> freed (by the unit's 40 ms timer on the
// message thread, or by the destructor). A pending engine replaced before a
// block took it is retired unused; one published during a crossfade waits for
// its end; one taken right after Reset (no history) replaces at once.
//
// Input that is not trusted (a container placed next to the bundle, a room
// name from a state chunk) is checked before anything changes: a container
// must hold 2 inputs x at least 9 outputs, IR count = inputs x outputs, an IR
// length of 1 .. kMaxResponseLength and a full buffer for every IR the group
// needs, and the engine must accept the configuration. A refused room leaves
// the unit as it was: the previous room keeps sounding, or the unit stays
// silent.
//
// Threading:
// - Audio thread: ProcessBlock, TriggerProcessBlock, WaitForDone, Reset.
//   They never allocate, free, log, wait or call a lock, not even a try: the
//   engines, the crossfade and the gain glide belong to the audio thread
//   alone, the engine swap is an atomic exchange, retiring is a wait-free
//   push (when the list is full the swap waits for a later block and the
//   engine in force plays on), and Reset only leaves a request that the next
//   block carries out. So no control-side call ever costs a silent block.
// - Control side (control thread, message thread, DAW thread): LoadIR,
//   SetAddCenter, Set4KLatency, CreateConvolution, serialised among
//   themselves by a configuration mutex that the audio thread never takes.
//   SetGain is a lock-free store; the next block glides to it over
//   kGainGlideMs (a block without history, the first or one after Reset,
//   takes it at once).
// - Message thread: the timer frees retired engines. A unit made while no
//   message manager exists has no timer; its control-side calls free them.
//
// Engine block: the first engine takes the announced block (held to 1 ..
// 4096); where SetFollowArrivingBlocks is on (the processor's units), the
// blocks that arrive choose it (EngineBlock.h). The audio
// thread leaves the block it wants in an atomic; the unit's own thread
// ("EffEngine3Threa", which computes no block) looks every kAdaptPollMs
// (every kAdaptIdlePollMs once nothing has been asked for a while), builds
// an engine of the same room and configuration at that block and publishes
// it as a hand-over: the block that takes it feeds the replaced
// engine silence until it has rung out and adds what it gives, so the
// output goes on as one convolution (the same to float rounding) with the
// same latency. A crossfade to another configuration (a room, the centre,
// the latency) fades the ringing with the rest of the replaced one, and it
// stops when that crossfade ends, also where a further change is taken
// right then. Later engines of the unit take the chosen
// block. The 4K latency's stages do not follow the block,
// so while it is on the block stays.

#include "EffBase.h"
#include "EngineBlock.h"
#include "LinearGlide.h"

#include "convolution/zir_container.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SConvolution;
class CRoomResponses;

class CEffConvolution : public CEffBase, public juce::Thread
{
public:
    static constexpr int kMaxInputs = 2;
    static constexpr int kMaxOutputs = 3;
    static constexpr int kMaxResponses = kMaxInputs * kMaxOutputs;
    static constexpr int kRoomInputs = 2;            // source sides of a room
    static constexpr int kRoomPositions = 9;         // output positions of a room
    static constexpr int kMaxResponseLength = 1 << 20; // samples (about 22 s at 48 kHz)
    static constexpr int kPrimeBlock = 4096;         // longest priming block
    static constexpr int kLatency4K = 4095;          // samples the 4K latency delays by
    static constexpr int kTimerMs = 40;              // period of the retired-engine timer
    static constexpr int kRetiredCapacity = 16;      // engines waiting to be freed
    static constexpr float kEngineFadeMs = 15.0f;    // crossfade from a replaced engine to its successor
    static constexpr float kInputFadeMs = 15.0f;     // a new unit's input fade (StartWithInputFade)
    static constexpr float kGainGlideMs = 10.0f;     // a changed gain moves there linearly over this time
    static constexpr int kMaxOnset = 16384;          // longest wait for a new engine's first sound (samples)
    static constexpr float kOnsetLevel = 1e-5f;      // a response sounds from -100 dB of its peak on
    static constexpr float kBaseGain = 0.0749894f;   // -22.5 dB
    static constexpr int kAdaptPollMs = 20;          // the unit's thread looks for a wanted block this often
    static constexpr int kAdaptIdlePollMs = 250;     // and this often after kAdaptBusyPolls looks without a request
    static constexpr int kAdaptBusyPolls = 50;

    // Output positions of a room, in IR order.
    enum ERoomPosition : int
    {
        kPosL = 0,
        kPosR,
        kPosC,
        kPosLS,
        kPosRS,
        kPosHL,
        kPosHR,
        kPosHLS,
        kPosHRS
    };

    // Starts the timer and the unit's thread. hostBlockSize is the announced
    // maximum (held to 1 .. 4096): the first engines' block and the most any
    // later one takes.
    CEffConvolution(CKivoProcessor* owner, int sampleRate, int hostBlockSize, int group);
    // Not on the audio thread. Frees every engine the unit holds.
    ~CEffConvolution() override;

    CEffConvolution(const CEffConvolution&) = delete;
    CEffConvolution& operator=(const CEffConvolution&) = delete;

    // --- control side ---------------------------------------------------------
    // Loads room `name` (a plain file name) for numIn (1 mono, 2) inputs and
    // publishes a new engine. The same name and numIn as the last successful
    // load again: true, nothing changes. False, and nothing changes, for a
    // group of 7 or more, a name that is not a plain file name, a name without
    // a placed file that is none of the four rooms, numIn other than 1 or 2, a
    // container that cannot be read or does not fit, or an engine that cannot
    // be built. A placed file that cannot be used is not replaced by the
    // embedded room of the same name.
    bool LoadIR(const char* name, int numIn);
    // Third output (groups 3 and 4 only: HC and T from the same room). On a
    // change, publishes an engine with the new output count; the responses
    // are not reloaded.
    void SetAddCenter(bool on);
    // Delay of 4095 samples (the IRs without their first sample, delayed by
    // 4096). On a change, publishes an engine with the same outputs.
    void Set4KLatency(bool on);
    // Builds and publishes an engine for `outputs` outputs from the loaded
    // responses; -1 takes the group's output count. False, nothing published,
    // before any room, for an output count the group cannot have, or when the
    // engine refuses the configuration.
    bool CreateConvolution(int outputs);

    // Linear gain on every output (the control model sets base gain x its dB
    // factor). Lock-free, any thread; non-finite values are ignored. A change
    // glides (see kGainGlideMs).
    void SetGain(float gain) noexcept;
    float GetGain() const noexcept { return gain.load(std::memory_order_relaxed); }
    static constexpr float GetBaseGain() noexcept { return kBaseGain; }

    // --- audio thread ---------------------------------------------------------
    // One block: takes a pending engine over, convolves in[0 .. inputs - 1]
    // into out[0 .. outputs - 1] and applies the gain. Without an engine, or
    // with numIn / numOut below the engine's counts, every one of the numOut
    // outputs is cleared. Outputs beyond the engine's count are left alone.
    // Inputs and outputs may share channels.
    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;
    // The processor's pair: ProcessBlock, then outputs beyond the engine's
    // count are cleared; the block is complete when it returns and
    // WaitForDone returns at once.
    void TriggerProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept;
    void WaitForDone() noexcept {}
    // Forgets the audio history of the active engine at the start of the
    // next block. Any thread; lock-free.
    void Reset() noexcept override;
    // The unit's input fades in over 15 ms from its next block on, so that a
    // unit that starts while the user listens sets in without a step where
    // its responses begin (hundreds to thousands of samples later, after
    // the take-over's own fade). Any thread. A unit that has played since
    // its last reset ignores it: its history holds the input, and a fade
    // from nothing would splice it, a step in every reflection.
    void StartWithInputFade() noexcept override { inputFadeRequest.store(true, std::memory_order_release); }
    // At the next block, if a block has run since construction or the last
    // reset: forgets the history and fades the input in. A switch that gives
    // the unit another input restarts it at silence, or the splice of old and
    // new input would come out of every reflection of the room after the fade
    // in, a small step each. Any thread; lock-free.
    void RestartInput() noexcept override { restartRequested.store(true, std::memory_order_release); }

    // --- message thread -------------------------------------------------------
    // What the timer does: frees the retired engines; returns how many. Any
    // thread but the audio thread.
    int DeleteOldConvolutions();
    void timerCallback() { DeleteOldConvolutions(); }

    // --- tables and read-back -------------------------------------------------
    // The IR number of a room with `half` IRs per side (9) that response k of
    // the engine's order takes for a group and input count, or -1 when the
    // group has no such response. k = output x numIn + input.
    static int ResponseIndex(int group, int numIn, int k, int half = kRoomPositions) noexcept;
    // Outputs of the group's engine: 2 for groups 0 and 2, 2 or 3 (add-centre)
    // for 3 and 4, 1 for 1, 5 and 6, 0 for the others.
    static int GroupOutputs(int group, bool addCenter) noexcept;
    // The embedded container of one of the four room names (exact match), or
    // null with size 0.
    static const unsigned char* GetZirResource(const char* name, int& size) noexcept;

    int GetGroup() const noexcept { return group; }
    int GetHostBlockSize() const noexcept { return hostBlockSize; }
    // Control side: the block the next engine is built for.
    int GetEngineBlock() const noexcept { return engineBlock.load(std::memory_order_relaxed); }
    // Whether the engine block follows the blocks that arrive (off until
    // set; the processor sets it).
    void SetFollowArrivingBlocks(bool on) noexcept { followBlocks.store(on, std::memory_order_relaxed); }
    // Any thread but the audio thread: builds the engine the audio thread
    // asked for now, as the unit's thread does when it looks. True when one
    // was published.
    bool AdaptEngineBlock();
    // The start of a render that follows real-time blocks (a thread that may
    // wait, not the units' own): where a hand-over landed then depends on a
    // thread's timing, so each convolution unit among `units` goes back to
    // an engine of its announced block, which its next block without history
    // takes. Returns once every one has published it (or has it), or after
    // waitMs.
    static void ReturnToAnnouncedBlock(CEffBase* const* units, int count, int waitMs) noexcept;
    // Control side: of the last successful load / the last published engine.
    const std::string& GetRoomFileName() const noexcept { return roomFileName; }
    bool IsRoomFromFile() const noexcept { return roomFromFile; }
    int GetInputCount() const noexcept { return inputCount; }
    int GetOutputCount() const noexcept { return outputCount; }
    int GetResponseLength() const noexcept { return responseLength; }
    bool GetAddCenter() const noexcept { return addCenter; }
    bool Get4KLatency() const noexcept { return latency4K; }
    // Samples by which the published engine delays: 0, or 4095.
    int GetLatency() const noexcept { return latency4K ? kLatency4K : 0; }
    // How long the room in force rings: until the last sample of its
    // responses above -90 dB of their peak, plus the unit's delay, in seconds
    // at the unit's rate; 0 before a room. Set by each load, off the audio
    // thread; any thread may read it.
    float GetTailSeconds() const noexcept { return tailSeconds.load(std::memory_order_relaxed); }
    // Response k of the engine's order as loaded (deciphered), or null.
    const float* GetResponse(int k) const noexcept;
    // Snapshots (tests): engines waiting to be freed, an engine waiting to be
    // taken over.
    int GetRetiredCount() const noexcept;
    bool HasPendingEngine() const noexcept { return pendingEngine.load() != nullptr; }

protected:
    // An embedded room is loaded again at the new rate (CRoomResponses
    // resamples it); a placed file keeps its stored rate.
    bool _OnSampleRate(int oldRate) override;

private:
    struct SEngine;
    class CReaper;

    void run() override;
    // A primed engine for the given responses, or null.
    std::unique_ptr<SEngine> _BuildEngine(const std::array<float*, kMaxResponses>& list, int inputs, int outputs,
                                          int length, bool delayed);
    // Makes an engine the pending one; a pending engine not taken yet retires.
    // A hand-over carries on the configuration in force at another block;
    // any other engine starts a new configuration.
    void _Publish(std::unique_ptr<SEngine> engine, bool handOver = false);
    void _Retire(SEngine* engine) noexcept;
    bool _HasRoom() const noexcept { return container != nullptr || sharedRoom != nullptr; }
    // Audio thread: the number of outputs written, 0 when all were cleared.
    int _Process(float** in, float** out, int numIn, int numOut, int numSamples) noexcept;
    // Audio thread: takes a pending engine over (see the engines' travel).
    void _TakePending() noexcept;
    // The pending slot marks a hand-over in the pointer's low bit.
    static SEngine* _Untag(SEngine* p) noexcept;
    static bool _IsHandOver(const SEngine* p) noexcept;

    const int hostBlockSize; // the announced block, 1 .. 4096
    const int group;         // effect group 0 .. 8

    std::recursive_mutex configMutex; // serialises the control side (a rate change reloads under it)

    // Control side (configMutex).
    std::string roomFileName;                       // name of the last successful load
    bool roomFromFile = false;                      // it came from a placed file
    int roomRate = 0;                               // the unit's rate when it was loaded (Hz)
    int inputCount = 0;                             // 1 or 2 after a load
    int outputCount = 0;                            // of the last published engine
    bool addCenter = false;
    bool latency4K = false;
    std::unique_ptr<ZirContainer> container;        // the room in force from a placed file (its IRs deciphered)
    std::shared_ptr<CRoomResponses> sharedRoom;     // the embedded room in force, shared by the process
    std::array<float*, kMaxResponses> responses{};  // into either, engine order, 3 outputs' worth
    int responseLength = 0;                         // IR length of the room in force
    std::vector<float> primeIn, primeOut;           // silence and scratch for priming

    std::atomic<int> engineBlock{1};  // block of the engines built from now on (configMutex to change)
    std::atomic<int> wantedBlock{0};  // audio thread: the block it asks for (0: none)
    std::atomic<bool> followBlocks{false}; // the blocks that arrive choose the engine block
    CEngineHome home;                      // ReturnToAnnouncedBlock: the unit's thread has not served it yet
    std::atomic<bool> ringing{false}; // audio thread: a replaced engine rings out
    unsigned configSerial = 0;        // configMutex: counts the configurations published

    std::atomic<float> gain{kBaseGain}; // linear, every output
    std::atomic<float> tailSeconds{0.0f}; // see GetTailSeconds

    // Engines.
    std::atomic<SEngine*> pendingEngine{nullptr}; // published, not taken yet
    SEngine* activeEngine = nullptr;              // the engine that plays (audio thread)
    SEngine* fadingEngine = nullptr;              // the replaced engine while it fades out (audio thread)
    int fadePosition = 0;                         // samples since the take-over
    int fadeLength = 1;                           // samples of each output's crossfade
    int fadeEnd = 1;                              // samples after the take-over when the last crossfade ends
    int successorFade = 0; // samples of the successor's input fade (0: none), before its crossfade
    std::vector<float> fadeCopy;                  // the fading engine's outputs for one block
    bool freshStart = false;                      // reset since the last block: an engine taken now does not fade
    std::atomic<bool> resetRequested{false};      // a Reset for the next block to carry out
    std::atomic<bool> inputFadeRequest{false};    // StartWithInputFade for the next block
    std::atomic<bool> restartRequested{false};    // RestartInput for the next block
    bool heard = false;                           // audio thread: input convolved since the last reset
    int inputFadePosition = 0;                    // samples of the input fade done
    int inputFadeLength = 0;                      // 0: no input fade
    CLinearGlide<1> gainGlide;                    // the gain applied (audio thread)
    CReaper* reaper = nullptr;                    // retired list and its timer; owned
    std::vector<float> aliasCopy;                 // inputs that share a channel with an output
    std::vector<float> fadeInCopy;                // the inputs under the input fade
    std::vector<float> successorIn;               // the successor's inputs under its input fade
    std::vector<float> spareOut;                  // where outputs beyond those given go
    SEngine* ringingEngine = nullptr;             // replaced by a hand-over, ringing out (audio thread)
    CEngineRingOut ringOut;                       // its ringing
    CBlockWatch blockWatch;                       // the blocks that arrive (audio thread)
};

// The processor's convolution stage over its unit slots and effect buffers
// (laid out as EffectBuffers.h says).
struct SConvolutionStage
{
    CEffBase* const* units = nullptr; // the convolution slots, one per effect group
    int numUnits = 0;                 // slots available (9)
    float* effectBuffers = nullptr;   // effect buffer k starts at effectBuffers + k x kMaxBlockSize
    int numEffectBuffers = 0;         // buffers available (75)
    int inputMode = 1;                // 0 mono, 1 stereo, 2 5.1, 3 7.1
    int outputMode = 0;               // 0 .. 6
};

// Audio thread; the processor's convolution stage is this function. Runs
// the units of groups 0, 2, 3 and 4 (convolution units through
// TriggerProcessBlock / WaitForDone, any other unit through ProcessBlock,
// every output cleared first): each reads in0 / in1,
// or when those are null its group's input buffers, and writes its group's
// effect buffers (then T for group 4 from output mode 2, HC for group 3 from
// output mode 3), directly (addToOutputs 0) or through the accumulation
// copies added into them (1). A group without a unit has its buffers cleared
// when addToOutputs is 0. Nothing happens for a block outside 1 .. 4096
// samples or buffers too few for the stage.
void ProcessConvolutionStage(const SConvolutionStage& stage, int addToOutputs, int numSamples, float* in0,
                             float* in1) noexcept;
