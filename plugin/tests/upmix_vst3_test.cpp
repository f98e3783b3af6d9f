// The mono, 5.1 and 7.1 chains end to end through the real VST3 binary in our
// own JUCE-based host. The inputs come in the order the host announces; the
// VST3's default input routing on Linux takes them in the WAV order, L R C
// LFE Ls Rs (7.1: L R C LFE Lb Rb Ls Rs), as JUCE hands a 5.1 bus over.
#include "layouts.h"
#include "lv2_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace upmix_vst3_test {

using namespace qptest;

#ifdef QP_VST3RENDER

namespace
{

const float kMinus3dB = std::pow(10.0f, -3.0f / 20.0f);

// Routing attributes: label l to output outputs[l] (-1 none), and the inputs
// given (label, channel).
std::string routing(const std::vector<int>& outputs, const std::vector<std::pair<int, int>>& inputs)
{
    std::string attrs;
    for (int l = 0; l < kLabels; ++l)
        attrs += " OutputRouting_" + std::to_string(l) + "=\"" + std::to_string(outputs[static_cast<size_t>(l)]) + "\"";
    for (const auto& [label, channel] : inputs)
        attrs += " InputRouting_" + std::to_string(label) + "=\"" + std::to_string(channel) + "\"";
    return attrs;
}

} // namespace

TEST(UpmixVST3, MonoInputIsTheCentreOutput)
{
    const Channels in = noise(1, kRate, 31);
    const Channels out = renderVst3(in, static_cast<int>(kOutputs), "");
    ASSERT_EQ(out.size(), kOutputs);
    // Default routing: the single input feeds C, which sounds on output 2.
    for (size_t i = kSettled; i < in[0].size(); ++i)
        ASSERT_EQ(out[2][i], in[0][i]) << i;
    // The mono source also feeds the effects of the front pair and the heights.
    for (size_t c : {0, 1, 6, 8, 9, 10})
        EXPECT_GT(energy(out[c], kSettled), 1.0) << c;
}

// VST3 hosts offer output buses as speaker arrangements: every count the
// layouts use, including those JUCE has no plain name for (9, 13, 15),
// renders with the plug-in's default routing on its first outputs.
TEST(UpmixVST3, EveryOutputCountOfTheLayoutsRenders)
{
    const Channels in = noise(2, kRate, 37);
    for (const int outputs : {9, 10, 11, 12, 13, 14, 15, 16})
    {
        SCOPED_TRACE(outputs);
        const Channels out = renderVst3(in, outputs, "");
        ASSERT_EQ(out.size(), static_cast<size_t>(outputs));
        // L and R pass on outputs 0 and 1 (plus their effects).
        for (size_t c : {0, 1})
            EXPECT_GT(energy(out[c], kSettled), 1.0) << c;
    }
}

TEST(UpmixVST3, SurroundInputsReachTheirOutputsInTheHostsOrder)
{
    // 5.1 with the default routing: direct outputs 0..5 (L R C LFE Ls Rs)
    // carry inputs 0..5, the speakers of JUCE's 5.1 bus in its order.
    const Channels in = noise(6, kRate, 32);
    const Channels out = renderVst3(in, static_cast<int>(kOutputs), "");
    ASSERT_EQ(out.size(), kOutputs);
    const size_t source[6] = {0, 1, 2, 3, 4, 5};
    for (size_t o = 0; o < 6; ++o)
        for (size_t i = kSettled; i < in[0].size(); ++i)
            ASSERT_EQ(out[o][i], in[source[o]][i]) << "output " << o << " sample " << i;
    // The LFE passes untouched from the first sample (no ramp).
    for (size_t i = 0; i < kSettled; ++i)
        ASSERT_EQ(out[3][i], in[3][i]) << i;
    // The surround chain feeds the heights.
    for (size_t c : {6, 8, 9, 10})
        EXPECT_GT(energy(out[c], kSettled), 1.0) << c;
}

TEST(UpmixVST3, SevenOneKeepsItsBacksInLayoutsWithBacksAndFoldsThemOtherwise)
{
    // Inputs L R Ls Rs C LFE Lb Rb, routed the way the settings page would,
    // the outputs laid out per mode.
    const Channels in = noise(8, kRate, 33);
    const std::vector<std::pair<int, int>> backs = {{L, 0}, {R, 1},   {Ls, 2}, {Rs, 3},
                                                    {C, 4}, {LFE, 5}, {Lb, 6}, {Rb, 7}};

    // Kivo 13.1 (7+5+1): L R C LFE Ls Rs Lb Rb HL HR HLs HRs T HC on 0..13.
    std::vector<int> withBacks(kLabels, -1);
    const int order6[] = {L, R, C, LFE, Ls, Rs, Lb, Rb, HL, HR, HLs, HRs, T, HC};
    for (int o = 0; o < 14; ++o)
        withBacks[static_cast<size_t>(order6[o])] = o;
    Channels out = renderVst3(in, static_cast<int>(kOutputs), "Output_Mode=\"6\"" + routing(withBacks, backs));
    ASSERT_EQ(out.size(), kOutputs);
    for (size_t i = kSettled; i < in[0].size(); ++i)
    {
        ASSERT_EQ(out[4][i], in[2][i]) << i; // Ls
        ASSERT_EQ(out[5][i], in[3][i]) << i; // Rs
        ASSERT_EQ(out[6][i], in[6][i]) << i; // Lb
        ASSERT_EQ(out[7][i], in[7][i]) << i; // Rb
    }

    // Kivo 11.1: no backs; L R C LFE Ls Rs HL HR HLs HRs T HC on 0..11.
    std::vector<int> noBacks(kLabels, -1);
    const int order3[] = {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs, T, HC};
    for (int o = 0; o < 12; ++o)
        noBacks[static_cast<size_t>(order3[o])] = o;
    out = renderVst3(in, static_cast<int>(kOutputs), "Output_Mode=\"3\"" + routing(noBacks, backs));
    ASSERT_EQ(out.size(), kOutputs);
    for (size_t i = kSettled; i < in[0].size(); ++i)
    {
        ASSERT_NEAR(out[4][i], kMinus3dB * in[2][i] + kMinus3dB * in[6][i], 1e-6f) << i;
        ASSERT_NEAR(out[5][i], kMinus3dB * in[3][i] + kMinus3dB * in[7][i], 1e-6f) << i;
    }
    for (size_t c = 12; c < kOutputs; ++c)
        EXPECT_EQ(peak(out[c]), 0.0f) << c;
}

TEST(UpmixVST3, EachInputLayoutSoundsOnlyOnItsLayoutsChannels)
{
    // Kivo 10.1 with its eleven labels on outputs 0..10: outputs 11..13 stay
    // digital silence for every input layout.
    std::vector<int> outputs(kLabels, -1);
    const int order[] = {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs, T};
    for (int o = 0; o < 11; ++o)
        outputs[static_cast<size_t>(order[o])] = o;
    for (size_t channels : {1, 2, 6, 8})
    {
        const Channels in = noise(channels, kRate / 2, 34);
        const Channels out = renderVst3(in, static_cast<int>(kOutputs), "Output_Mode=\"2\"" + routing(outputs, {}));
        ASSERT_EQ(out.size(), kOutputs) << channels;
        for (size_t c = 0; c < 11; ++c)
        {
            const bool fed = c != 3 || channels >= 6; // the LFE needs a surround input
            if (fed)
                EXPECT_GT(energy(out[c], kSettled), 1.0) << channels << " in, output " << c;
            else
                EXPECT_EQ(peak(out[c]), 0.0f) << channels << " in, output " << c;
        }
        for (size_t c = 11; c < kOutputs; ++c)
            EXPECT_EQ(peak(out[c]), 0.0f) << channels << " in, output " << c;
    }
}

// Hosts stop processing a silent track once the tail the plug-in reports
// has passed (getTailSamples): the tail of the room in force covers what an
// impulse really rings, to -90 dB of its peak, with the late reverberation
// (Large, tap delays) and with the convolution room (Large).
TEST(UpmixVST3, TheTailItReportsCoversTheRoomsRinging)
{
    for (const char* ambience : {"0.6875", "0.5625"})
    {
        SCOPED_TRACE(ambience);
        Channels in(1, std::vector<float>(6 * kRate, 0.0f));
        in[0][0] = 1.0f;
        const auto report = scratchDir() / ("tail" + std::string(ambience) + ".txt");
        const Channels out =
            renderVst3(in, static_cast<int>(kOutputs), "",
                       std::string("--param 2=") + ambience + " --print-tail > '" + report.string() + "'");
        ASSERT_EQ(out.size(), kOutputs);
        long long tail = -1;
        std::ifstream text(report);
        std::string word;
        text >> word >> tail;
        ASSERT_EQ(word, "tail");
        float top = 0.0f;
        for (const auto& channel : out)
            top = std::max(top, peak(channel));
        ASSERT_GT(top, 0.0f);
        size_t rings = 0;
        for (const auto& channel : out)
            for (size_t i = channel.size(); i-- > rings;)
                if (std::abs(channel[i]) > top * 3.1622776e-5f)
                {
                    rings = i + 1;
                    break;
                }
        EXPECT_GT(rings, kRate) << "the room rings for more than a second";
        EXPECT_GE(tail, static_cast<long long>(rings));
    }
}

// A host reads the latency a restored state sets before the first block:
// the LV2's latency port and the VST3's getLatencySamples equal the delay
// the outputs then play with (4095 samples for an advanced centre mode on a
// stereo input, 0 otherwise), in both formats.
TEST(UpmixVST3, ARestoredCentreModeReportsTheDelayItsOutputsPlayWith)
{
    struct SCase
    {
        const char* attributes;
        long long latency;
    };
    const SCase cases[] = {{"Center_Mode=\"3\"", 4095}, {"Center_Mode=\"5\" Output_Mode=\"6\"", 4095},
                           {"Center_Mode=\"1\"", 0}};
    constexpr size_t kImpulseAt = 1000;
    Channels in(2, std::vector<float>(12000, 0.0f));
    in[0][kImpulseAt] = 0.5f; // the left input: L sounds in every centre mode
    int n = 0;
    for (const SCase& c : cases)
        for (const bool vst3 : {false, true})
        {
            SCOPED_TRACE(std::string(c.attributes) + (vst3 ? ", VST3" : ", LV2"));
            const auto report = scratchDir() / ("latency" + std::to_string(n++) + ".txt");
            const std::string print = " --print-latency > '" + report.string() + "'";
            const Channels out = vst3 ? renderVst3(in, static_cast<int>(kOutputs), c.attributes, print)
                                      : renderWithState(in, print, c.attributes);
            ASSERT_EQ(out.size(), kOutputs);
            std::ifstream text(report);
            std::string word;
            long long latency = -1;
            text >> word >> latency;
            ASSERT_EQ(word, "latency");
            std::string more;
            EXPECT_FALSE(std::getline(text >> std::ws, more)) << "the latency changed: " << more;
            // The delay: where the first of L, R and C reaches a thousandth of their peak.
            float top = 0.0f;
            for (size_t o = 0; o < 3; ++o)
                top = std::max(top, peak(out[o]));
            ASSERT_GT(top, 0.0f);
            size_t first = out[0].size();
            for (size_t o = 0; o < 3; ++o)
                for (size_t i = 0; i < first; ++i)
                    if (std::abs(out[o][i]) >= 1e-3f * top)
                    {
                        first = i;
                        break;
                    }
            EXPECT_EQ(latency, c.latency);
            EXPECT_EQ(static_cast<long long>(first) - static_cast<long long>(kImpulseAt), latency);
        }
}

#endif

} // namespace upmix_vst3_test
