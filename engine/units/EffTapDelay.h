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
// Two ways to compute a block, fixed at construction by the host block size:
// - up to 511 samples, every tap is read sample by sample from the drum (the
//   input history, one lane of 52254 places per input), after a peaking
//   filter on the inputs;
// - above 511, the direct taps still come from the drum while the early taps
//   are sparse impulse responses run through the convolution engine, and the
//   filter runs on the outputs.
// Both give the same output to float accuracy; the only difference is that
// two early taps of one section scaling to the same place both sound on the
// per-sample path, while the later one wins in a sparse response.
//
// Threading: ProcessBlock, TriggerProcessBlock and WaitForDone run on the
// audio thread; they only try the unit lock (a control thread holding it costs
// one silent block), allocate nothing and free nothing. The reader, the
// setters and _OnSampleRate run on control threads; they are serialised among
// themselves by a configuration mutex, build new coefficient tables in a
// spare copy and new engines outside the unit lock, and take the lock only to
// publish them. An engine replaced on the audio thread is kept aside and
// freed by the next control-side rebuild or by the destructor. The gain
// setters are lock-free stores that the next block takes over as a step.
//
// The unit's own thread ("Engine3 Main Th", convolution path only) and its
// three workers ("EffEarlyThread") exist and stay idle: every block is
// computed on the calling thread.

#include "AmbienceTable.h"
#include "EffEQ.h"
#include "RingBuffer.h"

#include <juce_core/juce_core.h>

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
    _STDAdrCoeff direct[Ambience::kSets][2];
    int earlyCounts[Ambience::kSets] = {};
    int earlyOffsets[Ambience::kSets][kMaxEarly] = {};
    float earlyGains[Ambience::kSets][kMaxEarly] = {};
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
    static constexpr int kReferenceRate = 48000;   // rate of the table delays
    static constexpr int kMaxSampleRate = 192000;
    static constexpr int kChunk = 4096;            // samples per inner pass
    static constexpr int kRun = 256;               // samples per run of the taps
    static constexpr int kWorkers = 3;
    static constexpr float kMinSpread = 0.5f;
    static constexpr float kMaxSpread = 3.0f;

    // hostBlockSize selects the path for the unit's life (above 511: engine).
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
    // changes nothing.
    bool ReadAmbienceFile(const char* name, int numIn, bool rebuildResponses);
    // Sizes the drum for numIn inputs when that changed, then rebuilds the
    // sparse responses (when asked) and the coefficient tables.
    void _ApplyAmbienceFile(int numIn, bool rebuildResponses);

    // Linear gains; a new value reaches the audio at the next block.
    // Non-finite values are ignored.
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
    // Clears the history (drum, filter, engine state). Only tries the lock
    // (the audio thread calls it): when a control thread holds it, the next
    // block clears the history instead.
    void Reset() noexcept override;

    // The number of sets the group and add-centre give.
    int _NumOut() const noexcept;
    // A table delay (48000 Hz) as drum places at the unit's rate and spread.
    int _ScaleDelay(int delay) const noexcept;

    // Read back (tests, the developer view). Control side.
    int GetGroup() const noexcept { return group; }
    int GetTableInputCount() const noexcept { return tableInputs; }
    int GetSetCount() const noexcept { return setCount; }
    bool IsConvolutionPath() const noexcept { return convolutionPath; }
    float GetSpread() const noexcept { return spread; }
    bool GetAddCenter() const noexcept { return addCenter; }
    const juce::String& GetTableName() const noexcept { return tableName; }
    const SAmbienceTable& GetTapTable() const noexcept { return tapTable; }
    // A copy of the coefficient tables in force.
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
    bool _CanProcess(int numIn, int numOut) const noexcept;
    // One output sample of every set from the drum as it stands (the
    // sample's inputs already written).
    void _TapSample(const STapCoeffs& c, float** out, int index) noexcept;
    // m such samples at once (2 <= m <= kRun), their inputs written at the
    // m places the drum passes, the drum not yet moved.
    void _TapRun(const STapCoeffs& c, float** out, int index, int m) noexcept;
    // Longest run (1 .. kRun) whose drum writes cannot meet the taps' reads.
    int _RunLimit(const STapCoeffs& c, bool directOnly) const noexcept;
    void _ProcessPerSample(float** in, float** out, int numSamples) noexcept;
    void _ProcessEngine(float** in, float** out, int numIn, int numSamples) noexcept;

    // Calls f(set, side, tap, isDirect) for every tap the tables use.
    template <typename F>
    void _ForEachTap(int sets, F&& f) const;

    const int hostBlockSize;             // the engine's block size
    const int group;                     // effect group 0 .. 8
    const bool convolutionPath;          // host block size above 511
    int tableInputs = 0;                 // 0 until a table is applied, then 1 or 2 (lock)
    int setCount = 1;                    // sets of the coefficients in force (lock)
    bool addCenter = false;
    float spread = 1.0f;                 // 0.5 .. 3.0
    juce::String tableName;              // file name of the table last read
    SAmbienceTable tapTable;             // the taps as read

    std::recursive_mutex configMutex;    // serialises the control-side calls
    std::atomic<bool> resetPending{false}; // a Reset found the lock taken: the next block clears

    // Gains: control values, and the targets the audio thread takes over.
    std::atomic<float> dry{0.0f}, early{0.0f}, globalDry{0.0f}, globalEarly{0.0f};
    std::array<float, 4> gainFactors{1.0f, 1.0f, 1.0f, 1.0f};
    std::array<std::atomic<float>, 4> targetGains;
    std::array<float, 4> currentGains{1.0f, 1.0f, 1.0f, 1.0f}; // audio thread

    // Coefficient tables: the one in force and a spare the control side fills.
    std::unique_ptr<STapCoeffs[]> coeffs; // two
    int activeCoeffs = 0;                 // index in force (lock)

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
    int responseLength = 0;                // of the responses last built (control side)
    std::vector<STapWrite> pendingWrites;  // what the pending engine was built from (lock)
    std::atomic<int> engineBuilds{0};      // engines built (tests)
    SConvolution* activeEngine = nullptr;  // owned (lock)
    SConvolution* pendingEngine = nullptr; // owned (lock)
    SConvolution* retiredEngine = nullptr; // replaced on the audio thread, freed on the control side
    bool pendingSet = false;               // a rebuild waits to be taken over (lock)
    bool engineBuilt = false;              // a rebuild has been taken over (lock)
    int pendingSets = 0, pendingInputs = 0;
    int engineSets = 0, engineInputs = 0;  // of the active engine
    std::unique_ptr<float[]> scratch;      // direct taps (3 x kChunk) and input copies (2 x kChunk)

    std::unique_ptr<CEffIIR> inputFilter; // peaking 9000 Hz, -1.5 dB, Q 1
    std::array<std::unique_ptr<CEffTapDelayThread>, kWorkers> workers;
};
