/*
 * Tests the meter routines computeVU_peak and computeVU_RMS, and undenormalizeBuffer. Peak results
 * are compared with fixed arrays, and bit for bit with a scalar min/max reference across lengths 1
 * to 13 and every position of a special value. Both meters are also checked for zero frames, for
 * more input channels than outputs, and for outputs past the channel count. FakeBuffer gives
 * undenormalizeBuffer a per-channel vector with a count, a length and a write pointer.
 */
#include "lipc/lipc_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace lipc_meter_test {

TEST(Meters, PeakTakesTheLargerMagnitudeOfMinAndMax)
{
    const float a[] = {0.2f, -0.9f, 0.5f};
    const float b[] = {-0.1f, 0.3f, 0.25f};
    const float c[] = {0.0f, 0.0f, 0.0f};
    const float* channels[] = {a, b, c};
    float out[5] = {9, 9, 9, 9, 9};
    // Three channels of three frames into five outputs. Each channel's peak is the larger of |min|
    // and |max|, so -0.9 beats 0.5, and the two outputs past channelCount are zeroed.
    LIPC::computeVU_peak(channels, 3, 3, out, 5);
    EXPECT_EQ(out[0], 0.9f);
    EXPECT_EQ(out[1], 0.3f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.0f); // beyond channelCount
    EXPECT_EQ(out[4], 0.0f);

    // Only the first `frames` samples count.
    LIPC::computeVU_peak(channels, 1, 1, out, 1);
    EXPECT_EQ(out[0], 0.2f);
}

// The peak is the one-sample-at-a-time rule at every length and wherever
// the extreme, a NaN or a signed zero sits (the meter works several samples
// at a time): the same bits.
TEST(Meters, PeakIsTheSampleBySampleRuleWhereverTheExtremeStands)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The rule is folded from the first sample with std::min and std::max, which keep their first
    // argument when a comparison with NaN is false. A NaN in the first sample therefore carries
    // through, while a NaN anywhere later is dropped.
    const auto reference = [](const std::vector<float>& x) {
        float lo = x[0], hi = x[0];
        for (size_t k = 1; k < x.size(); ++k)
        {
            lo = std::min(lo, x[k]);
            hi = std::max(hi, x[k]);
        }
        return std::max(std::fabs(lo), std::fabs(hi));
    };
    struct Special
    {
        const char* what;
        float value;
    };
    const Special specials[] = {
        {"a loud sample", -0.75f}, {"a NaN", nan}, {"minus zero", -0.0f}, {"infinity", inf}, {"-infinity", -inf}};
    for (const bool silent : {false, true}) // around it a signal, or (signed) zeros
        for (const Special& special : specials)
            for (unsigned frames = 1; frames <= 13; ++frames)
                for (unsigned at = 0; at < frames; ++at)
                {
                    std::vector<float> x(frames);
                    for (unsigned k = 0; k < frames; ++k)
                        x[k] = silent ? (k % 2 == 0 ? 0.0f : -0.0f) : 0.25f * std::sin(0.7f * static_cast<float>(k));
                    x[at] = special.value;
                    const float* channels[1] = {x.data()};
                    float out = 9.0f;
                    LIPC::computeVU_peak(channels, 1, frames, &out, 1);
                    const float want = reference(x);
                    // Comparing raw bits makes NaN equal to NaN, while any difference in NaN bits
                    // or in the sign of a zero fails.
                    uint32_t a = 0, b = 0;
                    std::memcpy(&a, &out, sizeof a);
                    std::memcpy(&b, &want, sizeof b);
                    EXPECT_EQ(a, b) << special.what << (silent ? " in zeros" : "") << " at " << at << " of " << frames
                                    << ": " << out << " for " << want;
                }
}

TEST(Meters, ZeroFramesClearsEveryEntry)
{
    const float a[] = {1.0f};
    const float* channels[] = {a};
    float peak[3] = {5, 5, 5};
    // With zero frames all three outputs are reset, not only channel 0's: peaks to 0 and RMS to
    // -144.
    LIPC::computeVU_peak(channels, 1, 0, peak, 3);
    EXPECT_EQ(peak[0], 0.0f);
    EXPECT_EQ(peak[2], 0.0f);
    float rms[3] = {5, 5, 5};
    LIPC::computeVU_RMS(channels, 1, 0, rms, 3);
    EXPECT_EQ(rms[0], -144.0f);
    EXPECT_EQ(rms[2], -144.0f);
}

TEST(Meters, MoreChannelsThanOutputsWritesNothingPastTheOutputs)
{
    // Four channels but room for only two outputs, so only out[0] and out[1] may be written.
    std::vector<float> x(64, -0.5f);
    const float* channels[4] = {x.data(), x.data(), x.data(), x.data()};
    // Exactly-sized heap array: the sanitizer build sees any write past it.
    auto out = std::make_unique<float[]>(2);
    LIPC::computeVU_peak(channels, 4, 64, out.get(), 2);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], 0.5f);
    LIPC::computeVU_RMS(channels, 4, 64, out.get(), 2);
    // A constant -0.5 has mean square 0.25, reported as 10·log10(0.25), about -6.02 dB.
    EXPECT_NEAR(out[1], 10.0f * std::log10(0.25f), 1e-5f);
}

TEST(Meters, RmsInDecibels)
{
    std::vector<float> half(480, 0.5f), silent(480, 0.0f), square(480);
    for (std::size_t k = 0; k < square.size(); ++k)
        square[k] = (k & 1) ? 1.0f : -1.0f;
    const float* channels[] = {half.data(), silent.data(), square.data()};
    float out[4];
    // An all-zero channel gives -inf rather than the floor, while the output past channelCount
    // gets -144. A ±1 square wave has mean square 1, which is 0 dB.
    LIPC::computeVU_RMS(channels, 3, 480, out, 4);
    EXPECT_NEAR(out[0], -6.0206f, 1e-4f);
    EXPECT_EQ(out[1], -std::numeric_limits<float>::infinity());
    EXPECT_NEAR(out[2], 0.0f, 1e-6f);
    EXPECT_EQ(out[3], -144.0f);
}

// Sample count is the first channel's length, or 0 with no channels.
struct FakeBuffer
{
    std::vector<std::vector<float>> data;
    int getNumChannels() const { return int(data.size()); }
    int getNumSamples() const { return data.empty() ? 0 : int(data[0].size()); }
    float* getWritePointer(int c) { return data[std::size_t(c)].data(); }
};

TEST(Meters, UndenormalizeAddsTheTwoOffsetsSeparately)
{
    // volatile keeps each addition in float and in this order, so the expected value rounds once
    // after adding up and again after adding down.
    volatile float up = 0x1p-103f;
    volatile float down = -9.607615e-26f;
    auto expected = [&](float x) {
        volatile float t = x + up;
        return t + down;
    };
    // Zero, normal values, a tiny negative value and 1e-39, which is below float's smallest normal
    // value.
    FakeBuffer buffer{{{0.0f, 1.0f, -1e-20f}, {1e-39f, 0.25f, 0.0f}}};
    const auto before = buffer.data;
    LIPC::undenormalizeBuffer(buffer);
    for (std::size_t c = 0; c < before.size(); ++c)
        for (std::size_t k = 0; k < before[c].size(); ++k)
            EXPECT_EQ(buffer.data[c][k], expected(before[c][k])) << c << "," << k;
    // Silence leaves the denormal range.
    EXPECT_LT(buffer.data[0][0], -9e-26f);
}

} // namespace lipc_meter_test
