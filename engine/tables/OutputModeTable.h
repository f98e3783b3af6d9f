#pragma once
// What each output mode (0..6) does with the internal labels, in one table:
// - needed: the labels that get an output channel when the routing is
//   completed (the free-output walk of COutputRouting::PlanOutputChannels);
// - written: the effect labels the block writes to the outputs besides the
//   input mode's own (L and R with mono input, Ls and Rs with mono or stereo
//   input);
// - silenced: the labels whose output channels are zeroed (Lb and Rb apart:
//   they carry the 7.1 input's backs only in the modes with side backs);
// - the effect groups the mode's own stages serve (3 up to lastGroup): the
//   late reverberation's outputs and the mixed centres' gains.
//
// The sets differ on purpose where a mode routes a label it does not
// produce: "Kivo 11.1 (7+4)" (mode 5) gives T an output channel but writes
// nothing there and silences it, as it does HC in "Kivo 13.1 (7+5+1)"
// (mode 6), which writes HC after silencing it.
//
// Any output mode outside 0..6 answers as mode 0 (the plain 5.1 layout), and
// an input mode outside 0..3 has no input-mode labels. Constant tables; any
// thread may read them.

#include "Channels.h"
#include "EffectBuffers.h"

namespace OutputModeTable {

// The late reverberation's output list is at most this long: each group
// output buffer once.
inline constexpr int kMaxLateOutputs = kNumGroupBuffers;

// Whether the output mode needs an output channel for a label.
bool IsLabelNeeded(int outputMode, int label) noexcept;
// Whether a block writes a label's effect buffer to its output (the input
// mode's labels included).
bool IsLabelWritten(int inputMode, int outputMode, int label) noexcept;
// Whether the modes zero a label's output channel.
bool IsLabelSilenced(int inputMode, int outputMode, int label) noexcept;
// The output mode has side backs (Lb, Rb): "Kivo 11.1 (7+4)" and
// "Kivo 13.1 (7+5+1)".
bool HasSideBacks(int outputMode) noexcept;

// The effect groups whose gains the mode stages apply and whose buffers the
// late reverberation writes, for an input and output mode: the input
// mode's groups (L/R with mono input, Ls/Rs with mono or stereo input), then
// the mode's own groups in group order. Writes at most kNumEffectGroups
// entries to `groups`; returns the count.
int StageGroups(int inputMode, int outputMode, int* groups) noexcept;

// The late reverberation's output list: the effect buffers of StageGroups,
// each group's channels in order. `list` holds kMaxLateOutputs entries;
// returns the count.
int LateOutList(int inputMode, int outputMode, int* list) noexcept;

} // namespace OutputModeTable
