#pragma once
// RoomResampler: a room impulse response brought from the rate it was
// measured at to the rate the engine runs at (libsoxr, high quality, linear
// phase, aligned: sample t of the result is time t / toRate of the original).
//
// A response sampled at a lower rate holds fewer samples of the same
// continuous response, so its convolution sum, and with it every level the
// room gives, would fall by toRate / fromRate; the result is scaled by
// fromRate / toRate, which keeps the room's frequency response (and so its
// level and decay per band) as measured, up to the new Nyquist frequency.
//
// Threading: any thread but the audio thread (soxr allocates); no shared
// state.

namespace RoomResampler {
// Rates a response is resampled from or to; a rate outside them leaves the
// response at its stored rate.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 192000;

constexpr bool IsResamplingRate(int rate) noexcept { return rate >= kMinRate && rate <= kMaxRate; }

// Samples a response of `length` samples at fromRate lasts at toRate
// (rounded up); 0 when a rate is outside kMinRate .. kMaxRate or length is
// not positive.
int Length(int length, int fromRate, int toRate) noexcept;

// Writes `in` (length samples at fromRate) resampled to toRate and scaled by
// fromRate / toRate into out[0 .. Length(length, fromRate, toRate) - 1].
// False, out unspecified, when Length gives 0 or the resampler fails.
bool Resample(const float* in, int length, int fromRate, int toRate, float* out) noexcept;
} // namespace RoomResampler
