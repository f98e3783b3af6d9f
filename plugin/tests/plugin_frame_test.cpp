// The block rules of the processor, through the real LV2 (and VST3) binaries.
#include "lv2_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace plugin_frame_test {

using namespace qptest;

// Root of the summed squared difference over the reference's, every channel.
double relativeRms(const Channels& reference, const Channels& other)
{
    double difference = 0.0, level = 0.0;
    for (size_t c = 0; c < reference.size() && c < other.size(); ++c)
        for (size_t i = 0; i < reference[c].size() && i < other[c].size(); ++i)
        {
            const double d = static_cast<double>(reference[c][i]) - other[c][i];
            difference += d * d;
            level += static_cast<double>(reference[c][i]) * reference[c][i];
        }
    return level > 0.0 ? std::sqrt(difference / level) : 1.0;
}

// Blocks over 4096 samples run in pieces: a render with them equals one in
// 512-sample blocks, the room (Large, tap delays and late reverberation)
// playing, through the LV2 (stereo) and the VST3 (mono), each a test of its
// own so that the program's parts share them out.
const std::string kRoom = " --param 2=0.6875";
const char* const kLongBlocks[] = {"--block 4097", "--block 8192", "--block 65536", "--block 8192 --vary 3",
                                   "--block 65536 --vary 7"};

TEST(PluginFrame, BlocksOver4096RenderAsBlocksOf512ThroughTheLV2)
{
    const std::string room = kRoom;
    const Channels stereo = noise(2, 70000, 11);
    const Channels reference = render(stereo, "--block 512" + room);
    ASSERT_EQ(reference.size(), kOutputs);
    for (const char* args : kLongBlocks)
    {
        const Channels out = render(stereo, args + room);
        ASSERT_EQ(out.size(), kOutputs) << args;
        EXPECT_LT(relativeRms(reference, out), 1e-6) << "LV2 " << args;
    }
}

#ifdef QP_VST3RENDER
TEST(PluginFrame, BlocksOver4096RenderAsBlocksOf512ThroughTheVST3)
{
    const std::string room = kRoom;
    const Channels mono = noise(1, 70000, 12);
    const Channels monoReference = renderVst3(mono, static_cast<int>(kOutputs), "", "--block 512" + room);
    ASSERT_EQ(monoReference.size(), kOutputs);
    for (const char* args : kLongBlocks)
    {
        const Channels out = renderVst3(mono, static_cast<int>(kOutputs), "", args + room);
        ASSERT_EQ(out.size(), kOutputs) << args;
        EXPECT_LT(relativeRms(monoReference, out), 1e-6) << "VST3 " << args;
    }
}
#endif

TEST(PluginFrame, UnsupportedSampleRatesSilenceEveryOutput)
{
    const Channels in = noise(2, 4096, 12);
    for (const char* rate : { "0", "48001", "96000", "48000.6" })
    {
        // --any-rate: the render command refuses these rates itself.
        const Channels out = render(in, std::string("--block 512 --any-rate --rate ") + rate);
        ASSERT_EQ(out.size(), kOutputs) << rate;
        for (size_t c = 0; c < kOutputs; ++c)
            EXPECT_EQ(peak(out[c]), 0.0f) << "rate " << rate << " channel " << c;
    }
}

TEST(PluginFrame, MuteSilencesEveryOutput)
{
    const Channels in = noise(2, 4096, 13);
    const Channels out = render(in, "--block 256 --param 12=1");
    ASSERT_EQ(out.size(), kOutputs);
    for (size_t c = 0; c < kOutputs; ++c)
        EXPECT_EQ(peak(out[c]), 0.0f) << "channel " << c;
}

} // namespace plugin_frame_test
