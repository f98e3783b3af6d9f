#pragma once
// The fader link's arithmetic: the calibration pulse grid of a prepared
// block size, the pulse code of one block, where the markers land in a block
// and the link's latency term. Pure functions, any thread (the audio thread
// included: nothing here allocates).
//
// Everything that comes from the DAW values segment (sample offset, block
// phase, link latency) is written by a party outside this system: the
// arithmetic on it runs in 64 bits and every position is reduced into the
// block, so no value there can divide by zero, overflow or write outside
// the buffer.

#include <cstdint>

namespace FaderLink {

// Link states of a slot's DAW value (below 0 the value is no gain).
inline constexpr float kNoLink = -2.0f;      // at or below: no link
inline constexpr float kLinkSeen = -1.1f;    // at or above: flag 2
inline constexpr float kLinkNear = -0.6f;    // at or above (and below 0): flag 8

// faderLinkFlags bits.
inline constexpr int kFlagMarkers = 1; // markers were written this block
inline constexpr int kFlagLinked = 2;  // a DAW value of -1.1 or more was seen
inline constexpr int kFlagGain = 4;    // the DAW value is a gain
inline constexpr int kFlagNear = 8;    // the DAW value lies in -0.6..0

// Pulse codes.
inline constexpr int kPulseNone = 0;
inline constexpr int kPulseWindow = -1; // inside a window, not the slot's turn
inline constexpr int kPulseDone = -2;   // the slot's step after its triple
inline constexpr int kPulseTriple = 2;  // the slot's triple in this block

// Marker positions before the sample offset.
inline constexpr int kChannelMarkerAt = 19;
inline constexpr int kSlotMarkerAt = 5;
inline constexpr int kSlotStride = 59; // samples between slot groups of a pulse
inline constexpr int kSlotsBelowEnd = 8; // a slot of B - 8 or more has no place

inline constexpr int kMaxLinkLatency = 8192;

struct SPulseGrid
{
    int slotsPerGroup = 1; // D
    int windowBlocks = 0;  // W
    int firstBlocks = 0;   // F, blocks before the first pulse
    int stepBlocks = 0;    // S
    int steps = 1;         // q = min(B, 512) / D, at least 1
};

// The grid of a prepared block size B (B <= 0 counts as 64).
SPulseGrid PulseGrid(int blockSize) noexcept;

struct SPulseState
{
    int pulseRequest = 0; // pending token; 0 = none
    int pulseCount = 0;   // blocks since the own triple; 0 = not yet
};

// The pulse code of block b (movingBlocks) for `slot`; counts the block in
// `windowBlocks` when it lies in a window and moves the state's pulseCount.
int PulseCode(int blockSize, int b, int slot, SPulseState& state, int& windowBlocks) noexcept;

// pos reduced into 0..n-1 (n >= 1).
int ReducePosition(std::int64_t pos, int n) noexcept;

// Q, the middle of the slot's triple in a block of n samples (not reduced).
std::int64_t PulseCentre(int slot, int n, int pulseRequest) noexcept;

// The slot marker's block in a cycle of 16: r = 1 when 5 - o is negative and
// the slot is at least o, and the marker goes out when (b - 1) mod 16 equals
// 15 - p - r.
bool SlotMarkerBlock(int movingBlocks, int slot, std::int64_t offset, std::int64_t phase) noexcept;

// The latency the link adds (samples, 0..8192): E - o - q x B with
// q = max(p - (o > s ? 1 : 0), 0).
int LinkLatencyTerm(std::int64_t linkLatency, std::int64_t offset, std::int64_t phase, int slot,
                    int blockSize) noexcept;

} // namespace FaderLink
