#pragma once
// Connects the engine's internal labels to the DAW: which DAW input feeds each
// label, which output channel each label is written to, which labels an output
// mode needs, how free outputs are handed out, and how outputs are written,
// cleared, passed through and silenced at the end of every block.
//
// Output channel numbers run from 0 to 15. A number below the DAW's output
// count is that DAW output; from there on it addresses one of 16 extra send
// buffers (number - output count) that are not heard in the DAW but are sent to
// the LIPC session like DAW outputs. Every routing value that comes from
// outside (state chunk, editor, host) is bounded here: out of range means
// unrouted, and nothing is ever written outside a buffer.
//
// The DAW processes in place: DAW input k and DAW output k are the same memory,
// so a label whose output is its own input channel is already in place.
//
// Threading:
// - The map setters (SetInChannel, SetOutChannel, SetRouting) and
//   SetChannelCounts run on control threads under the processor lock; each map
//   entry is an atomic, so the audio thread and the channel-name queries never
//   see a torn value.
// - BeginBlock ... EndBlock and every operation between them run on the audio
//   thread under the processor lock: noexcept, no allocation, no lock.
// - The Plan* functions are pure; setOutputChannels / setInputChannelsFromMode
//   drive the control model through IRoutingControl.
// - The channel names allocate (std::string) and are for the DAW's queries.

#include "Channels.h"

#include <array>
#include <atomic>
#include <string>

class CEffDelay;

// Which host order applies to the default input routing. Wave is the order
// of WAV files and of Linux hosts' tracks, which the LV2's ports have (5.1
// L R C LFE Ls Rs, 7.1 L R C LFE Lb Rb Ls Rs); Speakers is JUCE's order of
// the speakers a VST3 host's bus names (5.1 the same, 7.1 L R C LFE Ls Rs
// Lb Rb, whatever order the host's buffers have them in).
enum class ERoutingHost
{
    Other,
    ProTools,
    Nuendo,
    Wave,
    Speakers,
};

// From the processor's host flags; Pro Tools wins, then Nuendo.
constexpr ERoutingHost RoutingHostFrom(bool proTools, bool nuendo, bool wave = false, bool speakers = false) noexcept
{
    if (proTools)
        return ERoutingHost::ProTools;
    if (nuendo)
        return ERoutingHost::Nuendo;
    return wave ? ERoutingHost::Wave : (speakers ? ERoutingHost::Speakers : ERoutingHost::Other);
}

// What setOutputChannels / setInputChannelsFromMode need from the control
// model: its state's output routing and its two routing setters.
class IRoutingControl
{
public:
    virtual ~IRoutingControl() = default;
    // The label the state routes to output channel h, -1 when none.
    virtual int GetOutChannel(int h) = 0;
    // Routes a DAW channel to a label (label -1 only frees the channel).
    virtual void SetOutChannel(int channel, int label) = 0;
    virtual void SetInChannel(int channel, int label) = 0;
};

// An ordered list of SetInChannel calls.
struct SRoutingPlan
{
    struct Step
    {
        int channel;
        int label; // -1: unroute the channel
    };
    static constexpr int kMaxSteps = 32;
    Step steps[kMaxSteps] = {};
    int count = 0;

    void Add(int channel, int label) noexcept
    {
        if (count < kMaxSteps)
            steps[count++] = {channel, label};
    }
};

class COutputRouting
{
public:
    // Output channel numbers considered by setOutputChannels (the control
    // model accepts 0..15 only, so a label given 16 stays without output).
    static constexpr int kPlanChannels = 17;
    static constexpr int kExtraSendSize = 8192;
    // Magnitude at which a sample counts as clipping (about -0.1 dBFS).
    static constexpr float kClipThreshold = 0.9884962f;

    COutputRouting() noexcept;
    COutputRouting(const COutputRouting&) = delete;
    COutputRouting& operator=(const COutputRouting&) = delete;

    // ---- routing maps (control threads, under the processor lock)

    // Routes DAW input / output channel (0..15) to label (0..16), taking the
    // channel away from every other label; label -1 only frees the channel.
    // Other channel or label values are ignored.
    void SetInChannel(int channel, int label) noexcept;
    void SetOutChannel(int channel, int label) noexcept;
    // Replaces both maps (17 entries each, label -> channel, from a state).
    // Channels outside 0..15 become -1; a channel claimed by two labels stays
    // with the lower label.
    void SetRouting(const int* labelToInput, const int* labelToOutput) noexcept;
    void ClearRouting() noexcept;

    int LabelToInput(int label) const noexcept;  // -1 when none or label invalid
    int LabelToOutput(int label) const noexcept;
    int InputToLabel(int channel) const noexcept; // -1 when none or channel invalid
    int OutputToLabel(int channel) const noexcept;

    // The DAW's channel counts as last seen (numChannelsChanged).
    void SetChannelCounts(int numInputs, int numOutputs) noexcept;
    int GetNumInputs() const noexcept { return mNumInputs.load(std::memory_order_relaxed); }
    int GetNumOutputs() const noexcept { return mNumOutputs.load(std::memory_order_relaxed); }

    // ---- pure planning

    // Whether an output mode needs a label (the walk of setOutputChannels).
    // LF2 is never "needed": it keeps whatever output it has.
    static bool IsLabelNeeded(int outputMode, int label) noexcept;
    // Whether _WriteOutputs copies a label's effect buffer to its output.
    static bool IsLabelWritten(int inputMode, int outputMode, int label) noexcept;
    // Whether _MuteUnusedChannels zeroes the outputs of a label. Besides the
    // heights a layout lacks, the back pair Lb/Rb is silenced unless a 7.1
    // input feeds it in a layout with back channels: nothing else writes it.
    static bool IsLabelSilenced(int inputMode, int outputMode, int label) noexcept;

    // Free-output assignment. outToLabel[h] is the label the state routes to
    // output h (h = 0..16, -1 none). Returns r: the label each output h should
    // carry afterwards. Labels the mode needs and that have no output receive
    // the lowest unused outputs in walk order (L R Ls Rs C Lb Rb LFE HL HR HLs
    // HRs T HC Cs HCs); labels it does not need lose theirs; LF2 keeps its
    // own. When no output is left a label stays unrouted.
    static std::array<int, kPlanChannels> PlanOutputChannels(int outputMode,
                                                             const std::array<int, kPlanChannels>& outToLabel) noexcept;
    // Default input routing of an input mode for a host and input count, as
    // the ordered SetInChannel calls to make.
    static SRoutingPlan PlanInputChannels(int inputMode, int numInputs, ERoutingHost host) noexcept;

    // Apply the plans to the control model: SetOutChannel for every output
    // whose label changes; SetInChannel for every step.
    static void setOutputChannels(IRoutingControl& control, int outputMode);
    static void setInputChannelsFromMode(IRoutingControl& control, int inputMode, int numInputs, ERoutingHost host);

    // ---- the block (audio thread)

    // Starts a block on the DAW's buffer (in place: input k is output k) and
    // the processor's input copies (Volume applied), indexed by DAW input.
    void BeginBlock(float* const* hostChannels, int numHostChannels, float* const* inputCopies,
                    int numInputCopies) noexcept;
    // Ends it: no DAW buffer is addressed until the next BeginBlock.
    void EndBlock() noexcept;

    // The memory of output channel number o: a DAW output, an extra send
    // buffer, or nullptr when o addresses none (or no block is running).
    float* OutputChannel(int o) const noexcept;
    // A label's output channel number, -1 when it has none.
    int _GetOutBuf(int label) const noexcept;
    // A label's output memory, s_fDummyOut when it has none.
    float* _GetOutPtr(int label) const noexcept;
    // A label's DAW input channel when valid (0 <= c < inputs, < DAW buffer
    // channels, < input copies), else -1.
    int _GetInBuf(int label) const noexcept;
    // A label's input: the DAW channel itself (direct) or its copy;
    // s_fDummyIn when the label has no valid input.
    float* _GetInPtr(int label, bool direct) const noexcept;
    // A label's input copy, nullptr when it has no valid input.
    float* InputCopy(int label) const noexcept;

    // Copies the effect buffers of the labels the modes write (order L R Ls Rs
    // HL HR HLs HRs T HC HCs Cs) to their outputs, clip-testing each; returns
    // how many were written. effectBuffers is indexed by effect buffer and
    // holds at least 15 channels of n samples.
    int _WriteOutputs(int n, float* const* effectBuffers, int inputMode, int outputMode) noexcept;
    // Zeroes the routed outputs of the same labels.
    void _ResetOutputs(int n, int inputMode, int outputMode) noexcept;
    // Zeroes every output channel 0..15 that carries no label or a label the
    // modes silence, and any DAW output beyond 15 (no label can reach those).
    void _MuteUnusedChannels(int n, int inputMode, int outputMode) noexcept;
    // Passes one label's input copy to its output unless it is already there
    // (same memory); zeroes the output when the label has no valid input.
    void _ShuffleChannel(int n, int label) noexcept;
    // Passes LFE and LF2 (and Ls, Rs for inputs up to 5.1 in the layouts with
    // back channels) to their outputs. With a delay path (compDelay4 when the
    // advanced centre or constant latency delays everything by 4095 samples)
    // they go through that delay, else straight as _ShuffleChannel. Then the
    // clip test on those outputs.
    void _ShuffleUntouchedChannels(int n, int inputMode, int outputMode, CEffDelay* delayPath) noexcept;

    // Clip test on one channel: sets the clip flag at the first sample whose
    // magnitude reaches kClipThreshold. Once set nothing is tested until the
    // editor clears it. Returns the flag.
    bool _CheckOver(const float* samples, int n) noexcept;
    bool GetClipFlag() const noexcept { return mClipFlag.load(std::memory_order_relaxed); }
    void ClearClipFlag() noexcept { mClipFlag.store(false, std::memory_order_relaxed); }

    // Zeroes n samples of the group effect buffers 0..14. Run at the start of
    // the effect stages so that no later stage or output copy reads audio a
    // previous block left in a buffer that this block's units did not write.
    static void ClearGroupBuffers(float* const* effectBuffers, int n) noexcept;

    // Extra send buffer i (0..15); nullptr outside.
    float* ExtraSendBuffer(int i) noexcept;

    // ---- names (DAW queries)

    // The label text of the channel's label, else its number counted from 1.
    std::string getInputChannelName(int i) const;
    std::string getOutputChannelName(int i) const;

private:
    void _RebuildReverse(std::atomic<int>* labelToChannel, std::atomic<int>* channelToLabel) noexcept;
    static void _SetChannel(std::atomic<int>* labelToChannel, int channel, int label) noexcept;
    void _CopyOrZero(float* out, int label, int n) noexcept;

    std::atomic<int> mLabelToInput[kNumLabels];
    std::atomic<int> mLabelToOutput[kNumLabels];
    std::atomic<int> mInputToLabel[kNumRoutedChannels];
    std::atomic<int> mOutputToLabel[kNumRoutedChannels];
    std::atomic<int> mNumInputs{0};
    std::atomic<int> mNumOutputs{0};
    std::atomic<bool> mClipFlag{false};

    // Block context (audio thread only).
    float* const* mHost = nullptr;   // DAW channels, or none between blocks
    int mHostChannels = 0;
    float* const* mCopies = nullptr; // input copies by DAW input
    int mNumCopies = 0;

    alignas(64) float mExtraSend[kNumRoutedChannels][kExtraSendSize];
};
