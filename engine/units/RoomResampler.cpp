/*
 * Computes the rounded-up output length of a rate change and performs the change in a single
 * libsoxr call, with high quality, linear phase, one thread and float samples. Any tail left
 * unwritten by the resampler is zero-filled, so the caller always gets exactly Length samples.
 */
#include "RoomResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cstdint>

int RoomResampler::Length(int length, int fromRate, int toRate) noexcept
{
    if (length <= 0 || !IsResamplingRate(fromRate) || !IsResamplingRate(toRate))
        return 0;
    // Ceiling division in 64 bits. Example: 1000 samples from 44100 to 48000 gives 48,000,000 plus
    // 44,099, divided by 44,100, which is 1089.
    const std::int64_t n = (static_cast<std::int64_t>(length) * toRate + fromRate - 1) / fromRate;
    return n <= INT32_MAX ? static_cast<int>(n) : 0;
}

bool RoomResampler::Resample(const float* in, int length, int fromRate, int toRate, float* out) noexcept
{
    const int outLength = Length(length, fromRate, toRate);
    if (in == nullptr || out == nullptr || outLength == 0)
        return false;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // The output gain from fromRate / toRate.
    io.scale = static_cast<double>(fromRate) / toRate;
    // soxr_oneshot defaults to its low quality; one thread, never OpenMP's pool.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    size_t used = 0;
    size_t written = 0;
    const soxr_error_t error = soxr_oneshot(fromRate, toRate, 1, in, static_cast<size_t>(length), &used, out,
                                            static_cast<size_t>(outLength), &written, &io, &quality, &runtime);
    // A count beyond the buffer is rejected before the fill, whose range would otherwise run
    // backwards.
    if (error != nullptr || written > static_cast<size_t>(outLength))
        return false;
    // The resampler may stop a sample short of the rounded-up length.
    std::fill(out + written, out + outLength, 0.0f);
    return true;
}
