#pragma once
// Rounding, decibel conversions, the 1024-point DAW fader law and linear range
// mappings. All are pure functions: no state, no allocation, safe on any
// thread including the audio thread.

#include <array>

namespace LIPC {

// Rounds to the nearest integer, halves away from zero. NaN gives 0 and values
// beyond the range of long saturate, so a bad parameter never turns into an
// arbitrary number.
long round(float x) noexcept;
// True when round(x) is not 0 (0.49 is false, 0.5 and -0.5 are true).
bool toBool(float x) noexcept;

// Amplitude of -144 dB, the floor of both conversions.
inline constexpr float kMinAmplitude = 6.309576e-8f;
inline constexpr float kMinDb = -144.0f;
inline constexpr float kMaxFaderDb = 12.0f;

// 20 log10(a) above kMinAmplitude, else -144 (also for NaN).
float amplitude2db(float a) noexcept;
// 10^(d/20) above -144 dB, else 0 (also for NaN).
float db2amplitude(float d) noexcept;

// The fader law: gain in dB at fader position i / 1023, strictly increasing
// from -144 dB (index 0) to +12 dB (index 1023), exactly 0 dB at index 767.
inline constexpr int kFaderPoints = 1024;
inline constexpr int kFaderUnityIndex = 767;
extern const std::array<float, kFaderPoints> scPT11GainTodB;

// Fader position (0..1) to dB: -144 at or below 0 and for NaN, +12 above 1,
// exactly 0 at 0.75, else the table interpolated linearly (no interpolation
// past index 1021, so positions from 1022/1023 up to 1 give the last rows).
float PTgainParameterTodB(float p) noexcept;
// dB to fader position: 0 at or below -144 dB and for NaN, exactly 0.75 at
// 0 dB, 1 above +12 dB, else the inverse of the table by binary search.
float dBToPTGainParameter(float d) noexcept;

// Maps x from the range {from[0], from[1]} onto {to[0], to[1]}, unclamped.
// The caller keeps the source range wider than zero.
float linearRescale(float x, const float* from, const float* to) noexcept;
// dB value to 0..1 over {range[0], range[1]} and back.
float db2param(float d, const float* range) noexcept;
float param2db(float p, const float* range) noexcept;

} // namespace LIPC
