#pragma once
// The layout of the processor's effect buffers (kMaxBlockSize samples each),
// by index:
//
//   0 .. 14            group outputs, one per output of an effect group
//                      (g_EffChannels' buffers; the top on 11, the height
//                      centre on 12)
//   15 .. 29           accumulation copies: a stage that adds to what an
//                      earlier stage wrote to group output k writes k + 15
//                      first, then adds it into k
//   30 + 5g, 31 + 5g   the left and right inputs of effect group g (0 .. 8);
//                      each group owns five buffers from 30 + 5g
//
// The processor, its stages and the convolution stage address the buffers by
// these names only.

// Group outputs (effect buffers 0 .. 14).
inline constexpr int kNumGroupBuffers = 15;
// The top's and the height centre's group outputs, which the height groups'
// units also write in the layouts that have them.
inline constexpr int kTopGroupBuffer = 11;
inline constexpr int kHeightCentreGroupBuffer = 12;

// Group output k's accumulation copy is k + kAccumulationOffset.
inline constexpr int kAccumulationOffset = kNumGroupBuffers;

// Group inputs: group g's start at kGroupInputBase + kGroupInputSlots * g.
inline constexpr int kGroupInputBase = 2 * kNumGroupBuffers;
inline constexpr int kGroupInputSlots = 5;

constexpr int GroupInputLeft(int group) noexcept { return kGroupInputBase + kGroupInputSlots * group; }
constexpr int GroupInputRight(int group) noexcept { return GroupInputLeft(group) + 1; }

// Effect buffers for `groups` effect groups: the outputs, their copies and
// every group's inputs.
constexpr int EffectBufferCount(int groups) noexcept { return kGroupInputBase + kGroupInputSlots * groups; }
