#pragma once
// CEffTapDelay: the early reflections of one effect group.
//
// From one or two inputs (the sides of a stereo source, or a mono signal) the
// unit computes one to three outputs ("sets"), each the sum of up to two
// direct taps and up to 47 early taps of the inputs' recent history. The taps
// come from an ambience tap table (AmbienceTable.h): a text file next to the
// plug-in bundle, else the embedded copy. Delays are scaled from 48000 Hz to
// the unit's rate and by the spread; direct and early taps are weighed by the
// gains the control model sets, times fixed factors of the group.
//
// Two ways to compute a block, chosen at construction by the host block size
// (a unit on the engine path may move to the per-sample one, see below):
// - up to 511 samples, every tap is read sample by sample from the drum (the
//   input history, one lane of 52254 places per input; two lanes are
//   allocated with the first table, so a change of input count never
//   reallocates), after a peaking filter on the inputs;
// - above 511, the direct taps still come from the drum while the early taps
//   are sparse impulse responses run through the convolution engine, and the
//   filter runs on the outputs.
// Both give the same output to float accuracy; the only difference is that
// two early taps of one section scaling to the same place both sound on the
// per-sample path, while the later one wins in a sparse response.
//
// Threading: ProcessBlock, TriggerProcessBlock, WaitForDone and Reset take
// no lock, allocate nothing and free nothing. The reader, the setters and
// _OnSampleRate run on control threads, serialised among themselves by a
// configuration mutex the audio thread never touches. They build a new
// coefficient table in the free copy of three and publish it with one atomic
// exchange; a rebuilt engine goes out through an atomic slot the same way.
// At the start of a block the audio thread takes the newest of each (the
// engine only while a retire slot is free, else it plays on with the one it
// has); the engine it replaces goes back through a retire slot, and only
// the control side (next rebuild, destructor) frees it. A Reset only leaves
// a request that the next block carries out, from whichever thread it came.
// The gain setters are lock-free stores; from the next block on the gains
// glide to the new ones over kGainGlideMs, across block edges.
//
// A unit on the convolution path whose table has no two early taps of a set
// on one place takes the per-sample path at its first block, before it has
// heard anything: that path costs less at every block size (the vector runs
// of its taps against the engine's transforms), and a render takes it as
// real time does. So the engine path serves the tables that need it
// (KeepEngineAtStart turns this off, for the tests of that path).
//
// A unit on the convolution path whose blocks all fit the per-sample path (a
// host that announced more than 511 and sends less) moves to the per-sample
// path, which is cheaper there: at a block start, when nothing is in
// transition, it filters the drum's history with the input filter (the
// engine path keeps the inputs unfiltered and filters the outputs; the filter
// is linear and time-invariant, so from then on the output is the same to
// float rounding) and stays there. Tables with two early taps of a set on one
// place keep the engine, whose sparse response holds only one of them.
//
// On the convolution path the engine's block starts at the host's (at most
// kMaxEngineBlock) and then follows the blocks that arrive (EngineBlock.h):
// the audio thread asks for a block, the unit's own thread ("Engine3 Main
// Th", which computes no block) builds the engine of the same responses at
// that block and publishes it as a hand-over, and the block that takes it
// lets the replaced engine ring out under silence beside it: the same
// output to float rounding, no step. Its three workers ("EffEarlyThread")
// exist and stay idle: every block is computed on the calling thread.

#include "AmbienceTable.h"
#include "EffEQ.h"
#include "EngineBlock.h"
#include "LinearGlide.h"
#include "RingBuffer.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class SConvolution;

// A direct tap: drum place and gain.
struct _STDAdrCoeff
{
    int offset = 0;    // drum place
    float gain = 0.0f; // 0 for an unused place
};

// The coefficient tables of one table, rate, spread and add-centre setting.
struct STapCoeffs
{
    static constexpr int kMaxEarly = 72;

    int sets = 0;   // output channels these tables fill
    int inputs = 0; // table input count they were built for
    int reach = 0;  // drum places from a lane's start that the taps read (all below it)
    _STDAdrCoeff direct[Ambience::kSets][2];
    int earlyCounts[Ambience::kSets] = {};
    int earlyOffsets[Ambience::kSets][kMaxEarly] = {};
    float earlyGains[Ambience::kSets][kMaxEarly] = {};
    bool coincident = false; // two early taps of a set read one place (the paths then differ)
};

// An idle worker of the unit: started with the unit, never given work.
class CEffTapDelayThread : public juce::Thread
{
public:
    CEffTapDelayThread();
    ~CEffTapDelayThread() override;

private:
    void run() override;
};

class CEffTapDelay : public CEffDelayBase, public juce::Thread
{
public:
    static constexpr int kTapLimit = 24;          // taps used per section
    static constexpr int kLaneOffset = 52254;     // drum places per input
    static constexpr int kResponseLength = 48040; // places of a sparse response
    static constexpr int kResponses = 6;
    static constexpr int kMaxPerSampleBlock = 511; // larger host blocks use the engine
    // The engine's block: first the host's, at most kMaxEngineBlock, then
    // the one the blocks that arrive choose. Its cost per call follows its
    // block, not the call's: an engine of the announced block fed small
    // ones (a validator; a host that splits its cycle) would pay for the
    // announced one on every call; longer host blocks run as several of its
    // blocks in one call.
    static constexpr int kMaxEngineBlock = 2048;
    static constexpr int kAdaptPollMs = 20;      // the unit's thread looks for a wanted block this often
    static constexpr int kAdaptIdlePollMs = 250; // and this often after kAdaptBusyPolls looks without a request
    static constexpr int kAdaptBusyPolls = 50;
    int EnginePartition() const noexcept { return engineBlock.load(std::memory_order_relaxed); }
    // Control side: builds the engine the audio thread asked for now, as the
    // unit's thread does when it looks. True when one was published.
    bool AdaptEngineBlock();
    // The start of a render that follows real-time blocks (a thread that may
    // wait, not the units' own): where a hand-over landed then depends on a
    // thread's timing, so each tap-delay unit among `units` on the engine
    // path goes back to an engine of its announced block, which its next
    // block without history takes. Returns once every one has published it
    // (or has it), or after waitMs.
    static void ReturnToAnnouncedBlock(CEffBase* const* units, int count, int waitMs) noexcept;
    static constexpr int kReferenceRate = 48000;   // rate of the table delays
    static constexpr int kMaxSampleRate = 192000;
    static constexpr int kChunk = 4096;            // samples per inner pass
    static constexpr int kRun = 256;               // samples per run of the taps
    static constexpr int kWorkers = 3;
    static constexpr float kMinSpread = 0.5f;
    static constexpr float kMaxSpread = 3.0f;
    static constexpr float kInputFadeMs = 15.0f;
    static constexpr float kGainGlideMs = 10.0f; // a new dry or early gain is reached over this time

    // hostBlockSize selects the path (above 511: engine; blocks that arrive
    // shorter may move the unit to the per-sample path for the rest of its life).
    CEffTapDelay(CKivoProcessor* owner, int sampleRate, int hostBlockSize, int group);
    ~CEffTapDelay() override;

    CEffTapDelay(const CEffTapDelay&) = delete;
    CEffTapDelay& operator=(const CEffTapDelay&) = delete;

    // Reads table "QPAmbience<tableIndex>.txt" (see the next form).
    bool ReadAmbienceFile(int tableIndex, int numIn, bool rebuildResponses);
    // Reads the sections of the unit's group for numIn (1 or 2) table inputs
    // from the file `name` next to the plug-in bundle, or, when there is none
    // or it cannot be read, from the embedded table ("QPAmbience1.txt" takes
    // table 1, any other name table 2), and applies them. True when a table
    // was applied. False, and the unit silent, for a group without a table or
    // another numIn. The same name and numIn again without rebuildResponses
    // changes nothing. The block that takes tables of another numIn clears
    // the history as Reset(true) does: a history cut the listener hears,
    // unless the output is silent then (a switch replaces the unit instead).
    bool ReadAmbienceFile(const char* name, int numIn, bool rebuildResponses);
    // Sizes the drum for numIn inputs when that changed, then rebuilds the
    // sparse responses (when asked) and the coefficient tables.
    void _ApplyAmbienceFile(int numIn, bool rebuildResponses);

    // Linear gains; a new value reaches the audio at the next block, which
    // glides to it linearly from the old value over its length (the first
    // block takes the values as they are). Non-finite values are ignored.
    void SetDry(float gain);
    void SetEarly(float gain);
    void SetGlobalDry(float gain);
    void SetGlobalEarly(float gain);
    // Spread of the delays, clamped to 0.5 .. 3.0.
    void SetSpread(float spread, bool rebuildResponses);
    // Third output for groups 3 (HC) and 4 (T).
    void SetAddCenter(bool on, bool rebuildResponses);

    // Audio thread. Needs numIn >= the table input count and numOut >= the
    // set count, else every output is cleared; writes outputs 0 .. sets - 1
    // and clears the rest. On the per-sample path in and out may be the same
    // channels.
    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;
    // The processor's pair: the block is complete when TriggerProcessBlock
    // returns, and WaitForDone returns at once.
    void TriggerProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept;
    void WaitForDone() noexcept {}
    // Clears the history (drum, filter, engine state) at the start of the
    // next block; any thread. With fadeInput, that block also starts the
    // input fade (StartWithInputFade), so the echoes set in smoothly again;
    // what the history held still stops at once.
    void Reset() noexcept override;
    void Reset(bool fadeInput) noexcept;
    // Reset(true) if a block has written the history since it was last
    // cleared; nothing otherwise.
    void RestartInput() noexcept override;
    // The next block starts to fade what goes into the history in, linearly
    // over kInputFadeMs, so that every tap sets in without a step: for a unit
    // that takes over from another while audio plays. Any thread, lock-free;
    // call it before the unit is installed. A unit whose history a block has
    // written since its last clear ignores it (its fade would cut the input).
    void StartWithInputFade() noexcept override;

    // The number of sets the group and add-centre give.
    int _NumOut() const noexcept;
    // A table delay (48000 Hz) as drum places at the unit's rate and spread.
    int _ScaleDelay(int delay) const noexcept;

    // Read back (tests, the developer view). Control side.
    int GetGroup() const noexcept { return group; }
    int GetTableInputCount() const noexcept { return tableInputs; }
    int GetSetCount() const noexcept { return setCount; }
    bool IsConvolutionPath() const noexcept { return convolutionPath; }
    // Any thread: the unit has moved from the convolution path to the
    // per-sample one for the blocks that arrive.
    bool HasMovedToPerSample() const noexcept { return movedToPerSample.load(std::memory_order_relaxed); }
    // Any thread, for the tests of the engine path: true keeps the units on
    // the convolution path on their engine from the first block (they move
    // only as small blocks ask). Returns the previous setting.
    static bool KeepEngineAtStart(bool keep) noexcept;
    float GetSpread() const noexcept { return spread; }
    bool GetAddCenter() const noexcept { return addCenter; }
    const juce::String& GetTableName() const noexcept { return tableName; }
    const SAmbienceTable& GetTapTable() const noexcept { return tapTable; }
    // A copy of the coefficient tables last published.
    STapCoeffs GetCoeffs();
    // Length of the sparse responses last built (convolution path).
    int GetResponseLength() const noexcept { return responseLength; }
    // Engines built so far (convolution path; tests).
    int GetEngineBuildCount() const noexcept { return engineBuilds.load(std::memory_order_relaxed); }
    // The gain factors of the group: dry A, early A, dry B, early B.
    const std::array<float, 4>& GetGainFactors() const noexcept { return gainFactors; }

protected:
    // False, tables unchanged, above 192000 Hz; else rebuilds them.
    bool _OnSampleRate(int oldRate) override;
    // One sample of the per-sample path, input filter included.
    void _ProcessSample(float** in, float** out, int numIn, int numOut, int index) noexcept override;

private:
    enum EGain
    {
        kDryA = 0,
        kEarlyA = 1,
        kDryB = 2,
        kEarlyB = 3
    };

    void run() override;
    void _CalcDelays();
    void _CalcIRs();
    void _UpdateTargets() noexcept;
    // Control side: publishes the spare coefficient copy, keeps the one
    // handed back as the next spare.
    void _PublishCoeffs() noexcept;
    // Control side: frees the engines the audio thread has handed back.
    void _FreeRetired() noexcept;
    // Audio thread, start of a block: the newest coefficients and engine,
    // then the requested clears and fades.
    void _TakeUpdates() noexcept;
    // Audio thread: the gain targets for a block of n; true when they glide.
    bool _TakeGains() noexcept;
    // The gain g stands at once the glide is over (its target).
    float _GainAfter(size_t g) const noexcept { return gainGlide.Target()[g]; }
    // Audio thread: x[0 .. inputs - 1][0 .. n - 1] in place times the input
    // fade's next n steps.
    void _FadeInput(float* const* x, int inputs, int n) noexcept;
    bool _CanProcess(const STapCoeffs& c, int numIn, int numOut) const noexcept;
    // One output sample of every set from the drum as it stands (the
    // sample's inputs already written).
    void _TapSample(const STapCoeffs& c, float** out, int index) noexcept;
    // m such samples at once (2 <= m <= kRun), their inputs written at the
    // m places the drum passes, the drum not yet moved.
    void _TapRun(const STapCoeffs& c, float** out, int index, int m) noexcept;
    // The dry and early gains of set s at sample p of the block.
    float _DryAt(int s, int p) const noexcept;
    float _EarlyAt(int s, int p) const noexcept;
    // Longest run (1 .. kRun) whose drum writes cannot meet the taps' reads.
    int _RunLimit(const STapCoeffs& c, bool directOnly) const noexcept;
    // Before the drum moves n places: zeroes what the taps of c would read
    // beyond cleanReach in each lane, then counts the n places written.
    void _CleanForTaps(const STapCoeffs& c) noexcept;
    void _Written(int n) noexcept { cleanReach = std::min(cleanReach + n, kLaneOffset); }
    void _ProcessPerSample(const STapCoeffs& c, float** in, float** out, int numSamples) noexcept;
    void _ProcessEngine(const STapCoeffs& c, float** in, float** out, int numIn, int numSamples) noexcept;
    // Audio thread, block start: moves to the per-sample path when the
    // blocks that arrive fit it and nothing is in transition.
    void _MaybeMoveToPerSample(const STapCoeffs& c) noexcept;

    // Calls f(set, side, tap, isDirect) for every tap the tables use.
    template <typename F>
    void _ForEachTap(int sets, F&& f) const;

    const int hostBlockSize;             // the engine's block size
    const int group;                     // effect group 0 .. 8
    const bool convolutionPath;          // host block size above 511
    int tableInputs = 0;                 // 0 until a table is applied, then 1 or 2 (control side)
    int setCount = 1;                    // sets of the coefficients last published (control side)
    bool addCenter = false;
    float spread = 1.0f;                 // 0.5 .. 3.0
    juce::String tableName;              // file name of the table last read
    SAmbienceTable tapTable;             // the taps as read

    std::recursive_mutex configMutex; // serialises the control-side calls; never the audio thread

    // Requests the next block carries out.
    enum ERequest : unsigned
    {
        kRequestClear = 1u,
        kRequestFade = 2u,
        kRequestRestart = 4u // clear and fade when the history holds something
    };
    std::atomic<unsigned> requests{0};

    // Gains: control values, and the targets the audio thread takes over.
    std::atomic<float> dry{0.0f}, early{0.0f}, globalDry{0.0f}, globalEarly{0.0f};
    std::array<float, 4> gainFactors{1.0f, 1.0f, 1.0f, 1.0f};
    std::array<std::atomic<float>, 4> targetGains;
    // Audio thread: the gains played, gliding to new targets over
    // kGainGlideMs across block edges (the first block takes them as they
    // are), so that a block of a few samples steps no more than a long one.
    CLinearGlide<4> gainGlide;
    bool gainRamp = false;         // the present block glides
    bool earlyDropPending = false; // the early gain glides to 0: drop the engine's tail at its end

    // Input fade (audio thread): samples done of fadeLength.
    int fadePosition = 0;
    int fadeLength = 0;
    bool drumDirty = false; // a block has written the drum since it was last cleared
    // Places from each lane's start that hold nothing written before the
    // last clear. A clear only sets it to 0: the places a tap reads beyond it
    // are zeroed when the taps first reach them (_CleanForTaps), not the
    // whole drum (800 KB) in the block of a switch.
    int cleanReach = kLaneOffset;

    // Coefficient tables, three copies: the audio thread reads `front`, the
    // control side fills `back`, and the third waits in `coeffSlot` (its
    // index, with kFresh while the audio thread has not taken it).
    static constexpr int kFresh = 4;
    std::unique_ptr<STapCoeffs[]> coeffs; // three
    std::atomic<int> coeffSlot{1};
    int frontCoeffs = 0; // audio thread
    int backCoeffs = 2;  // control side
    int lastCoeffs = 1;  // the copy last published (control side)

    // Convolution path.
    // One early tap in the sparse responses: response, place, gain.
    struct STapWrite
    {
        int response;
        int index;
        float gain;
        // The same bits: a zero of the other sign is another response.
        bool operator==(const STapWrite& o) const noexcept
        {
            return response == o.response && index == o.index
                   && std::bit_cast<std::uint32_t>(gain) == std::bit_cast<std::uint32_t>(o.gain);
        }
    };
    // An engine with what it was built from (a null engine: no early taps).
    struct SEnginePack;
    static constexpr int kRetireSlots = 4;
    int responseLength = 0;                // of the responses last built (control side)
    std::atomic<int> engineBuilds{0};      // engines built (tests)
    // What the engine published last was built from (control side).
    struct SBuilt
    {
        bool built = false;
        int sets = 0, inputs = 0;
        std::vector<STapWrite> writes;
    };
    SBuilt lastPack;
    // Control side (configMutex): builds an engine of `built`'s responses
    // (length places) at the engine block and publishes it; a hand-over
    // carries on the configuration in force.
    void _BuildPack(const SBuilt& built, int length, bool handOver);
    // The pending slot marks a hand-over in the pointer's low bit, so that
    // the audio thread can leave it waiting without touching it.
    static SEnginePack* _Untag(SEnginePack* p) noexcept;
    static bool _IsHandOver(const SEnginePack* p) noexcept;
    std::atomic<int> engineBlock{1};    // block of the engines built from now on
    std::atomic<int> wantedBlock{0};    // audio thread: the block it asks for (0: none)
    CEngineHome home;                   // ReturnToAnnouncedBlock: the unit's thread has not served it yet
    std::atomic<bool> ringing{false};   // audio thread: a replaced engine rings out
    unsigned configSerial = 0;          // control side: configurations published
    SEnginePack* ringingPack = nullptr; // audio thread: replaced by a hand-over, ringing out
    CEngineRingOut ringOut{convolutionPath ? kChunk : 0,
                           convolutionPath ? kMaxEngineBlock : 0}; // only the engine path rings
    CBlockWatch blockWatch;                                        // the blocks that arrive (audio thread)
    bool perSampleNow = false; // audio thread: the per-sample path computes the blocks
    std::atomic<bool> movedToPerSample{false};
    std::atomic<SEnginePack*> pendingPack{nullptr};                     // published, not yet taken
    SEnginePack* activePack = nullptr;                                  // audio thread; none before the first
    std::array<std::atomic<SEnginePack*>, kRetireSlots> retiredPacks{}; // replaced, freed on the control side
    std::unique_ptr<float[]> scratch;      // direct taps (3 x kChunk) and input copies (2 x kChunk)

    std::unique_ptr<CEffIIR> inputFilter; // peaking 9000 Hz, -1.5 dB, Q 1
    std::array<std::unique_ptr<CEffTapDelayThread>, kWorkers> workers;
};

// While it lives, the units on the convolution path keep their engine from
// the first block (CEffTapDelay::KeepEngineAtStart): for the tests of that path.
class CKeepTapEngineAtStart
{
public:
    CKeepTapEngineAtStart() noexcept : was(CEffTapDelay::KeepEngineAtStart(true)) {}
    ~CKeepTapEngineAtStart() { CEffTapDelay::KeepEngineAtStart(was); }
    CKeepTapEngineAtStart(const CKeepTapEngineAtStart&) = delete;
    CKeepTapEngineAtStart& operator=(const CKeepTapEngineAtStart&) = delete;

private:
    const bool was;
};
