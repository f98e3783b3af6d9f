// The stereo upmix end to end through the real LV2 binary (stereo in, 14
// outputs): centre modes, output layouts, rooms and the surround pair. Modes
// the parameters do not reach are set the way a DAW restores a session: with
// the plug-in's state chunk.
#include "lv2_harness.h"
#include "layouts.h"

#include <gtest/gtest.h>

#include <set>

namespace upmix_lv2_test {

using namespace qptest;

namespace
{

std::string ambience(int index) // 0..7: Small 1, Small 2, Medium 1, ..., Open 2
{
    return "--param 2=" + std::to_string((index + 0.5) / 8.0);
}

// Stereo noise for `seconds`, then silence for `tail` seconds.
Channels burst(double seconds, double tail, unsigned seed)
{
    Channels in = noise(2, static_cast<size_t>(seconds * kRate), seed, 0.25f);
    for (auto& c : in)
        c.resize(c.size() + static_cast<size_t>(tail * kRate), 0.0f);
    return in;
}

} // namespace

TEST(UpmixLV2, CentreMode1WritesTheMeanOfLeftAndRightAndPassesThemThrough)
{
    const Channels in = noise(2, kRate, 21);
    const Channels out = renderWithState(in, "--block 256", "Center_Mode=\"1\"");
    ASSERT_EQ(out.size(), kOutputs);
    // Default routing: L, R and C on outputs 0, 1 and 2.
    for (size_t i = kSettled; i < in[0].size(); ++i)
    {
        ASSERT_EQ(out[0][i], in[0][i]) << i;
        ASSERT_EQ(out[1][i], in[1][i]) << i;
        ASSERT_EQ(out[2][i], (in[0][i] + in[1][i]) * 0.5f) << i;
    }
}

TEST(UpmixLV2, AdvancedCentreModesDelayLeftAndRightBy4095Samples)
{
    constexpr size_t kDelay = 4095;
    const Channels in = noise(2, kRate, 22);
    for (int mode : {3, 4, 5})
    {
        const Channels out = renderWithState(in, "--block 512", "Center_Mode=\"" + std::to_string(mode) + "\"");
        ASSERT_EQ(out.size(), kOutputs) << mode;
        if (mode == 3)
        {
            EXPECT_EQ(peak({out[0].begin(), out[0].begin() + kDelay}), 0.0f) << "nothing before the delay";
            EXPECT_EQ(peak({out[1].begin(), out[1].begin() + kDelay}), 0.0f) << "nothing before the delay";
        }
        for (size_t i = kDelay + kSettled; i < in[0].size(); ++i)
        {
            if (mode == 3)
            {
                // "Adv Music" keeps the centre in L and R: they are the inputs, delayed.
                ASSERT_EQ(out[0][i], in[0][i - kDelay]) << i;
                ASSERT_EQ(out[1][i], in[1][i - kDelay]) << i;
            }
            // Whatever centre a mode takes out of L and R, it takes the same
            // out of both: their difference is the input's, delayed.
            ASSERT_NEAR(out[0][i] - out[1][i], in[0][i - kDelay] - in[1][i - kDelay], 2e-6f) << mode << " " << i;
        }
        EXPECT_GT(energy(out[2], kDelay + kSettled), 1.0) << "a centre is derived in mode " << mode;
    }
}

TEST(UpmixLV2, EachOutputModeSoundsOnExactlyTheChannelsItsLayoutUses)
{
    const Channels in = noise(2, kRate, 23);
    for (int mode = 1; mode <= 6; ++mode)
    {
        const Channels out = renderWithState(in, "--block 512", "Output_Mode=\"" + std::to_string(mode) + "\"" + routeLayout(mode));
        ASSERT_EQ(out.size(), kOutputs) << mode;
        const auto& labels = layoutLabels(mode);
        for (size_t c = 0; c < kOutputs; ++c)
        {
            const int label = c < labels.size() ? labels[c] : -1;
            // A stereo input feeds neither the LFE nor the back pair.
            const bool silent = label == -1 || label == LFE || label == Lb || label == Rb;
            if (silent)
                EXPECT_EQ(peak(out[c]), 0.0f) << "mode " << mode << " output " << c << " label " << label;
            else
                EXPECT_GT(energy(out[c], kSettled), 1.0) << "mode " << mode << " output " << c << " label " << label;
        }
    }
}

TEST(UpmixLV2, DefaultRoutingOfKivo13_1)
{
    // The default state keeps LF2 on output 11, so the free-output search
    // gives HC output 12, Cs output 13 and HCs the first send beyond the DAW's
    // outputs.
    const Channels in = noise(2, kRate, 24);
    const Channels out = renderWithState(in, "--block 512", "Output_Mode=\"4\"");
    ASSERT_EQ(out.size(), kOutputs);
    const std::set<size_t> silent = {3, 11}; // LFE and LF2 (no input)
    for (size_t c = 0; c < kOutputs; ++c)
        if (silent.count(c) != 0)
            EXPECT_EQ(peak(out[c]), 0.0f) << c;
        else
            EXPECT_GT(energy(out[c], kSettled), 1.0) << c;
}

TEST(UpmixLV2, EveryRoomAndTheLateReverberationFillTheHeights)
{
    // Ambience 0..7: the four rooms, each as convolution (even) and as late
    // reverberation (odd). Default routing of Kivo 11.1: HL 6, HR 8, HLs 9,
    // HRs 10.
    const Channels in = burst(0.4, 0.8, 25);
    const size_t end = static_cast<size_t>(0.4 * kRate);
    for (int index = 0; index < 8; ++index)
    {
        const Channels out = render(in, "--block 512 " + ambience(index));
        ASSERT_EQ(out.size(), kOutputs) << index;
        for (size_t c : {6, 8, 9, 10})
        {
            EXPECT_GT(energy(out[c], kSettled, end), 1.0) << "Ambience " << index << " output " << c;
            // Reverberant: it carries on after the input stopped.
            EXPECT_GT(energy(out[c], end + kRate / 20, end + kRate / 4), 1e-3) << "Ambience " << index << " output " << c;
        }
        // The dry fronts stop with the input.
        EXPECT_EQ(peak({out[0].begin() + static_cast<long>(end), out[0].end()}), 0.0f) << index;
    }
}

TEST(UpmixLV2, TheSurroundPairCarriesItsEffectOutputAndNothingStale)
{
    // Stereo input has no Ls/Rs of its own: what reaches outputs 4 and 5 is
    // the surround group's effect output, reverberant, and it ends with the
    // room's tail instead of repeating old audio.
    const Channels in = burst(0.4, 2.6, 26);
    const size_t end = static_cast<size_t>(0.4 * kRate);
    for (int index : {2, 3}) // Medium: convolution and late reverberation
    {
        const Channels out = render(in, "--block 256 " + ambience(index));
        ASSERT_EQ(out.size(), kOutputs);
        for (size_t c : {4, 5})
        {
            EXPECT_GT(energy(out[c], kSettled, end), 1.0) << index << " " << c;
            EXPECT_GT(energy(out[c], end + kRate / 20, end + kRate / 4), 1e-3) << index << " " << c;
        }
    }
    // With the convolution room every effect is finite: two seconds after
    // the input, every output is digital silence.
    const Channels out = render(in, "--block 256 " + ambience(2));
    ASSERT_EQ(out.size(), kOutputs);
    const size_t quiet = end + 2 * kRate;
    for (size_t c = 0; c < kOutputs; ++c)
        EXPECT_EQ(peak({out[c].begin() + static_cast<long>(quiet), out[c].end()}), 0.0f) << c;
}

} // namespace upmix_lv2_test
