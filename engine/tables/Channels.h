#pragma once
// The engine's internal channel labels, its effect groups and the small
// constant tables through which the processor maps output modes, LFE inputs and
// the hosts' native channel orders.
//
// The engine computes every channel under one of 17 labels, whatever order the
// DAW uses; routing maps, meters and channel names are indexed by label. The
// effect units treat the channels of one effect group alike; slot i of the
// tap-delay and convolution units serves group i.
//
// All tables are constant-initialised and read-only; any thread may read them.

#include "EffectBuffers.h"

#include <cstddef>
#include <cstdint>

// Internal labels (index into g_szChannelsShort and every per-label map).
enum EChannelLabel : int
{
    kLabelL = 0,
    kLabelR = 1,
    kLabelC = 2,
    kLabelLFE = 3,
    kLabelLs = 4,
    kLabelRs = 5,
    kLabelLb = 6,
    kLabelRb = 7,
    kLabelCs = 8,
    kLabelHL = 9,
    kLabelHR = 10,
    kLabelHC = 11,
    kLabelHLs = 12,
    kLabelHRs = 13,
    kLabelHCs = 14,
    kLabelT = 15,
    kLabelLF2 = 16,
};
inline constexpr int kNumLabels = 17;

// Routed DAW/send channels per direction (the reverse maps have this many).
inline constexpr int kNumRoutedChannels = 16;
// Longest block the engine processes; every internal buffer holds this many.
inline constexpr int kMaxBlockSize = 4096;
// A block's sample count as an index bound: 0 to kMaxBlockSize.
inline constexpr std::size_t BlockSamples(int n) noexcept
{
    return static_cast<std::size_t>(n < 0 ? 0 : (n > kMaxBlockSize ? kMaxBlockSize : n));
}
inline constexpr int kNumEffectGroups = 9;
// Every effect buffer of the processor (EffectBuffers.h).
inline constexpr int kNumEffectBuffers = EffectBufferCount(kNumEffectGroups);
inline constexpr int kNumOutputModes = 7;

// Short text of each label, NUL-padded.
extern const char g_szChannelsShort[kNumLabels][4];

// One effect group: the one or two labels an effect unit serves.
struct SEffChannels
{
    int count;          // channels in the group, 1 or 2
    char names[2][8];   // effect channel names (second empty when count is 1)
    char sources[2][8]; // the two sides of a stereo source: "L" and "R"
    int labels[2];      // internal label of each channel, -1 for none
    int buffers[2];     // effect buffer holding each channel, -1 for none
    int surround;       // 1 for the groups the 5.1 input preparation feeds from the rear
};

// The nine effect groups: 0 L/R, 1 C, 2 LS/RS, 3 HL/HR, 4 HLS/HRS, 5 T, 6 HC,
// 7 HCS, 8 CS.
//
// The surround pair (group 2) lives in effect buffers 3 and 4. Those are the
// buffers the late reverberation writes for it, the group's gain ramp scales,
// the convolution stage clears when the group has no unit and the mixed rear
// centre reads; keeping the units and the output copy on the same pair means
// what the units render for Ls/Rs is what reaches the Ls/Rs outputs, and no
// stage reads a pair that nothing wrote in the block. Effect buffers 5 and 6
// belong to no group.
extern const SEffChannels g_EffChannels[kNumEffectGroups];

enum EEffGroup : int
{
    kGroupLR = 0,
    kGroupC = 1,
    kGroupLsRs = 2,
    kGroupHLHR = 3,
    kGroupHLsHRs = 4,
    kGroupT = 5,
    kGroupHC = 6,
    kGroupHCs = 7,
    kGroupCs = 8,
};

// Highest effect group that may have a tap-delay or convolution unit, per
// output mode 0..6 (the eighth entry is unused).
extern const int g_nMaxEffectChannel[8];

// Layout index (into LSS::cMixLayouts) of each output mode 0..6.
extern const int outputModeLayout[kNumOutputModes];
// Layout index of any output mode; 22 (no layout) outside 0..6.
int OutputModeLayoutIndex(int outputMode) noexcept;

// DAW input carrying the LFE under Pro Tools, by input count 6, 7, 8.
extern const int proToolsLfeInput[3];
// The Pro Tools LFE input for a given input count, -1 when there is none.
int ProToolsLfeInput(int numInputs) noexcept;

// The hosts' native channel orders, by label (-1 for none); the _7x tables
// apply when the plug-in has 7 or more channels on that side.
extern const int s_nProToolsInputs_7x[kNumLabels];
extern const int s_nProToolsInputs[kNumLabels];
extern const int s_nProToolsOutputs_7x[kNumLabels];
extern const int s_nProToolsOutputs[kNumLabels];
extern const int s_nLogicInputs[kNumLabels];
extern const int s_nLogicOutputs[kNumLabels];

// Signs of the late reverberation's output matrix: row r, line j.
extern const float s_fOutputFac[14][16];

// Silence for a missing input and a write sink for a missing output. A channel
// pointer equal to s_fDummyOut means "no channel". Nothing may write
// s_fDummyIn; s_fDummyOut holds garbage by design.
extern float s_fDummyIn[kMaxBlockSize];
extern float s_fDummyOut[kMaxBlockSize];

// The effect group and side (0 or 1) whose buffer carries a label, or false
// when no group carries it (LFE, Lb, Rb and LF2 belong to none).
bool FindEffGroupOfLabel(int label, int& group, int& side) noexcept;
// The effect buffer that carries a label's group output, -1 when none.
int EffectBufferOfLabel(int label) noexcept;

// True when label is a valid internal label.
constexpr bool IsValidLabel(int label) noexcept
{
    return label >= 0 && label < kNumLabels;
}

// Routes a channel (0..15) to a label in a label-to-channel map of
// kNumLabels entries, one label per channel: the channel leaves every other
// label; label -1 only frees it. Other values change nothing. True when the
// map changed.
constexpr bool RouteChannel(int32_t* map, int channel, int label) noexcept
{
    if (channel < 0 || channel >= kNumRoutedChannels || label < -1 || label >= kNumLabels)
        return false;
    bool changed = false;
    for (int l = 0; l < kNumLabels; ++l)
        if (l != label && map[l] == channel)
        {
            map[l] = -1;
            changed = true;
        }
    if (label >= 0 && map[label] != channel)
    {
        map[label] = channel;
        changed = true;
    }
    return changed;
}
